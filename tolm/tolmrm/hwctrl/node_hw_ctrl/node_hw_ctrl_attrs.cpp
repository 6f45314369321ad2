// Definition tables of XELO.NodeHwCtrl. Every attribute exists for variety 1 (mask 0x2); no
// resource attribute has a default. The properties words are handed to the framework as they
// stand (0x20 read-only, 0x10 refused, 0x08 optional, 0x04 required at define).
#include "hwctrl/node_hw_ctrl/node_hw_ctrl_attrs.h"

#include "frame/managed_node_attr_ids.h"

namespace node_hw_ctrl {

namespace {
// Constant tables describe the attributes and the one action of the node class, and familyParams
// bundles the attribute tables with the trace ids for the shared family base class. The position
// of a row is its attribute id, so the tables, the enums and the counts in the header have to
// change together. mirroredId translates ids of the managed node class into positions in
// persResAttrs, which is how mirrored values find their column here.
constexpr uint32_t kVariety1 = 0x2;
// Static storage is needed here: the Variety row below keeps a pointer to this value as its
// default.
const qz_value_t kOne = {.val_uint32 = 1};

// DebugFlag QZ_UINT32 (QZ_INT32 is accepted too), ReturnCode QZ_INT32.
const RMSDElementDef kPowerActionIn[] = {{QZ_CHAR_PTR, "ActionCode"},
                                         {QZ_CHAR_PTR_ARRAY, "HostnameList"},
                                         {QZ_UINT32, "DebugFlag"},
                                         {QZ_CHAR_PTR, "ActionArgs"}};
const RMSDElementDef kPowerActionOut[] = {
    {QZ_CHAR_PTR, "Hostname"}, {QZ_INT32, "ReturnCode"}, {QZ_CHAR_PTR, "Result"}};
const RMSDDefs PowerAction_in_ca = {4, kPowerActionIn};
// The element counts, 4 and 3, are written by hand and have to follow the two arrays above.
const RMSDDefs PowerAction_out_ca = {3, kPowerActionOut};
}  // namespace

const RMActionDefs classActions[kClassActionCount] = {
    {"PowerAction", &PowerAction_in_ca, &PowerAction_out_ca, 1, kVariety1, 0},
};

const RMPersAttrDefs persClassAttrs[kPersClassAttrCount] = {
    {"Variety", QZ_UINT32, 0, &kOne, 1, RM_ATTR_READ_ONLY, kVariety1, 0},
};

// The positions follow DynClassAttrId; familyParams names ConfigChanged by its id 2, so moving
// that row would report the wrong attribute.
const RMDynAttrDefs dynClassAttrs[kDynClassAttrCount] = {
    {"ResourceDefined", QZ_NONE, nullptr, RM_DYN_LEVEL_CLASS, 1, kVariety1, 0},
    {"ResourceUndefined", QZ_NONE, nullptr, RM_DYN_LEVEL_CLASS, 1, kVariety1, 0},
    {"ConfigChanged", QZ_NONE, nullptr, RM_DYN_LEVEL_CLASS, 1, kVariety1, 0},
};

// createResource indexes this table with the caller's attribute id to get the name and the
// expected type, so a moved row needs the same move in PersAttrId and in the two define bitmaps.
// Hostname, for example, is row 3: its word 0x07 contains 0x04 (required), and bit 3 is set in the
// first byte of NodeHwCtrlReqdAttrList (0x08).
const RMPersAttrDefs persResAttrs[kPersResAttrCount] = {
    {"ResourceHandle", QZ_RSRC_HANDLE_PTR, 0, nullptr, 0, 0x32, kVariety1, 0},
    {"Variety", QZ_UINT32, 0, nullptr, 0, 0x32, kVariety1, 0},
    {"Name", QZ_CHAR_PTR, 0, nullptr, 0, 0x32, kVariety1, 0},
    {"Hostname", QZ_CHAR_PTR, 0, nullptr, 0, 0x07, kVariety1, 0},
    {"HWControlPoint", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVariety1, 0},
    {"HWControlNodeId", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVariety1, 0},
    {"PowerMethod", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVariety1, 0},
    {"HWType", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVariety1, 0},
    {"HWModel", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVariety1, 0},
    {"HWSerialNum", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVariety1, 0},
    {"LParID", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVariety1, 0},
    {"ConsoleServerName", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVariety1, 0},
    {"ConsoleServerNumber", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVariety1, 0},
    {"ConsoleMethod", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVariety1, 0},
    {"ConsolePortNum", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVariety1, 0},
    {"InstallAdapterMacaddr", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, kVariety1, 0},
    {"NodeIDs", QZ_UINT64_ARRAY, 0, nullptr, 0, 0x2b, kVariety1, 0},
    {"RefNodeRsrcHndl", QZ_RSRC_HANDLE_PTR, 0, nullptr, 0, 0x06, kVariety1, 0},
};

const RMDynAttrDefs dynResAttrs[kDynResAttrCount] = {
    {"ConfigChanged", QZ_UINT32, nullptr, RM_DYN_LEVEL_RESOURCE, 1, kVariety1, 0},
    {"PowerStatus", QZ_UINT32, nullptr, RM_DYN_LEVEL_RESOURCE, 1, kVariety1, 0},
};

// The class action is not part of these parameters; NodeHwCtrlRccp::construct adds it to the class
// definitions itself.
const tolmrm::FamilyClassParams familyParams = {
    .rccpLogName = "NodeHwCtrlRccp",
    .rcpLogName = "NodeHwCtrlRcp",
    .persClassAttrs = persClassAttrs,
    .persClassAttrCount = kPersClassAttrCount,
    .dynClassAttrs = dynClassAttrs,
    .dynClassAttrCount = kDynClassAttrCount,
    .persResAttrs = persResAttrs,
    .persResAttrCount = kPersResAttrCount,
    .dynResAttrs = dynResAttrs,
    .dynResAttrCount = kDynResAttrCount,
    .traceClassRead = kTraceRead,
    .traceClassWrite = kTraceWrite,
    .traceResRead = kTraceRead,
    .classConfigChangedId = ClassConfigChangedId,
    // Only the resource read writes a caught exception to the audit log.
    .logCaughtExceptions = false,
};

// Thirteen ids are translated, and the others give -1. That value is no valid index:
// createResource refuses it as a bad id, and isControlAttr and inAttrList answer false for it, so
// a caller has to test for it before indexing a table.
int32_t mirroredId(int32_t managedNodeId) {
    using namespace managed_node;
    // Both namespaces use the same id names, and a bare HostnameId would mean this class's own id,
    // so the case labels need their qualifier.
    switch (managedNodeId) {
        case managed_node::HostnameId:
            return node_hw_ctrl::HostnameId;
        case managed_node::InstallAdapterMacaddrId:
            return node_hw_ctrl::InstallAdapterMacaddrId;
        case managed_node::HWTypeId:
            return node_hw_ctrl::HWTypeId;
        case managed_node::HWModelId:
            return node_hw_ctrl::HWModelId;
        case managed_node::HWSerialNumId:
            return node_hw_ctrl::HWSerialNumId;
        case managed_node::LParIDId:
            return node_hw_ctrl::LParIDId;
        case managed_node::ConsolePortNumId:
            return node_hw_ctrl::ConsolePortNumId;
        case managed_node::ConsoleServerNameId:
            return node_hw_ctrl::ConsoleServerNameId;
        case managed_node::HWControlPointId:
            return node_hw_ctrl::HWControlPointId;
        case managed_node::HWControlNodeIdId:
            return node_hw_ctrl::HWControlNodeIdId;
        case managed_node::ConsoleMethodId:
            return node_hw_ctrl::ConsoleMethodId;
        case managed_node::ConsoleServerNumberId:
            return node_hw_ctrl::ConsoleServerNumberId;
        case managed_node::PowerMethodId:
            return node_hw_ctrl::PowerMethodId;
        default:
            return -1;
    }
}

}  // namespace node_hw_ctrl
