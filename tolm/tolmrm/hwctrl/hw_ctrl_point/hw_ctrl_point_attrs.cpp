// Definition tables of XELO.HwCtrlPoint. Property bit 0x20 makes an attribute read-only; the
// other bits are handed to the framework as they stand. No resource attribute has a default;
// every attribute exists for variety 1 (mask 0x2).
#include "hwctrl/hw_ctrl_point/hw_ctrl_point_attrs.h"

namespace hw_ctrl_point {

namespace {
constexpr uint32_t kVariety1 = 0x2;
const qz_value_t kOne = {.val_uint32 = 1};

// DebugFlag QZ_UINT32 (QZ_INT32 is accepted too), ReturnCode QZ_INT32.
const RMSDElementDef kHwCtrlActionIn[] = {{QZ_CHAR_PTR, "ActionCode"},
                                          {QZ_CHAR_PTR_ARRAY, "HostnameList"},
                                          {QZ_CHAR_PTR, "PowerMethod"},
                                          {QZ_UINT32, "DebugFlag"}};
const RMSDElementDef kHwCtrlActionOut[] = {
    {QZ_CHAR_PTR, "Hostname"}, {QZ_INT32, "ReturnCode"}, {QZ_CHAR_PTR, "Result"}};
const RMSDDefs HwCtrlAction_in_ca = {4, kHwCtrlActionIn};
const RMSDDefs HwCtrlAction_out_ca = {3, kHwCtrlActionOut};
}  // namespace

const RMActionDefs classActions[kClassActionCount] = {
    {"HwCtrlAction", &HwCtrlAction_in_ca, &HwCtrlAction_out_ca, 1, kVariety1, 0},
};

const RMPersAttrDefs persClassAttrs[kPersClassAttrCount] = {
    {"Variety", QZ_UINT32, 0, &kOne, 1, RM_ATTR_READ_ONLY, kVariety1, 0},
};

const RMDynAttrDefs dynClassAttrs[kDynClassAttrCount] = {
    {"ResourceDefined", QZ_NONE, nullptr, RM_DYN_LEVEL_CLASS, 1, kVariety1, 0},
    {"ResourceUndefined", QZ_NONE, nullptr, RM_DYN_LEVEL_CLASS, 1, kVariety1, 0},
    {"ConfigChanged", QZ_NONE, nullptr, RM_DYN_LEVEL_CLASS, 1, kVariety1, 0},
};

const RMPersAttrDefs persResAttrs[kPersResAttrCount] = {
    {"ResourceHandle", QZ_RSRC_HANDLE_PTR, 0, nullptr, 0, 0x32, kVariety1, 0},
    {"Variety", QZ_UINT32, 0, nullptr, 0, 0x32, kVariety1, 0},
    {"Name", QZ_CHAR_PTR, 0, nullptr, 0, 0x07, kVariety1, 0},
    {"NodeIDs", QZ_UINT64_ARRAY, 0, nullptr, 0, 0x2b, kVariety1, 0},
    {"PowerMethod", QZ_CHAR_PTR, 0, nullptr, 0, 0x2b, kVariety1, 0},
    {"PollingInterval", QZ_UINT32, 0, nullptr, 0, 0x0b, kVariety1, 0},
};

const RMDynAttrDefs dynResAttrs[kDynResAttrCount] = {
    {"ConfigChanged", QZ_UINT32, nullptr, RM_DYN_LEVEL_RESOURCE, 1, kVariety1, 0},
};

const tolmrm::FamilyClassParams familyParams = {
    .rccpLogName = "HwCtrlPointRccp",
    .rcpLogName = "HwCtrlPointRcp",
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

}  // namespace hw_ctrl_point
