// The definition tables of XELO.ManagedNode (see managed_node_attrs.h). Property bits: 0x20
// read-only, 0x10 refused at define, 0x04 required at define, 0x08 optional at define; 0x01
// and 0x02 are handed to the framework as they stand. Every attribute exists for variety 1
// (mask 0x2) and no resource attribute has a default.
#include "domain/managed_node/managed_node_attrs.h"

namespace managed_node {
namespace {

constexpr uint32_t kMask = 0x2;

constexpr RMPersAttrDefs str(const char* name, uint32_t props) {
    return RMPersAttrDefs{name, QZ_CHAR_PTR, 0, nullptr, 0, props, kMask, 0};
}
constexpr RMPersAttrDefs typed(const char* name, qz_data_type_t type, uint32_t props) {
    return RMPersAttrDefs{name, type, 0, nullptr, 0, props, kMask, 0};
}
constexpr RMDynAttrDefs dynRes(const char* name, qz_data_type_t type) {
    return RMDynAttrDefs{name, type, nullptr, RM_DYN_LEVEL_RESOURCE, 1, kMask, 0};
}
constexpr RMDynAttrDefs dynClass(const char* name) {
    return RMDynAttrDefs{name, QZ_NONE, nullptr, RM_DYN_LEVEL_CLASS, 1, kMask, 0};
}

const qz_value_t kDefVariety = {.val_uint32 = DefVariety};

const RMSDElementDef kSyncDataIn[] = {{QZ_UINT32, "OperationFlag"}};
const RMSDElementDef kSyncDataOut[] = {{QZ_UINT32, "Status"}, {QZ_CHAR_PTR, "Hostname"}};

}  // namespace

const RMPersAttrDefs persResAttrs[PersResAttrCount] = {
    typed("ResourceHandle", QZ_RSRC_HANDLE_PTR, 0x32),
    typed("Variety", QZ_UINT32, 0x32),
    str("Hostname", 0x07),
    str("InstallAdapterMacaddr", 0x0b),
    str("HWType", 0x0b),
    str("HWModel", 0x0b),
    str("HWSerialNum", 0x0b),
    str("LParID", 0x0b),
    str("Name", 0x33),
    str("ConsolePortNum", 0x0b),
    str("ConsoleServerName", 0x0b),
    str("HWControlPoint", 0x0b),
    str("HWControlNodeId", 0x0b),
    str("InstallOSName", 0x0b),
    str("InstallDistributionVersion", 0x0b),
    str("InstallDistributionName", 0x0b),
    str("InstallKernelVersion", 0x0b),
    str("InstallDiskType", 0x0b),
    str("InstallDisk", 0x0b),
    str("InstallMethod", 0x0b),
    typed("UniversalId", QZ_UINT64, 0x0a),
    str("ConsoleMethod", 0x0b),
    str("ConsoleServerNumber", 0x0b),
    str("PowerMethod", 0x0b),
    typed("NodeIDs", QZ_UINT64_ARRAY, 0x2a),
    str("LastGZTUpdateTime", 0x0b),
    typed("AllowManageRequest", QZ_UINT32, 0x0b),
    str("ManagementServer", 0x0b),
    str("InstallPkgArchitecture", 0x0b),
    str("InstallNIMBAVersion", 0x0b),
    str("InstallAdapterType", 0x0b),
    str("InstallAdapterSpeed", 0x0b),
    str("InstallAdapterDuplex", 0x0b),
    str("Mode", 0x0b),
    str("NIMBAVersion", 0x0b),
    typed("MolvaneFailed", QZ_INT32, 0x0b),
    str("UserComment", 0x0b),
    str("ConsoleSerialDevice", 0x0b),
};

const RMPersAttrDefs persClassAttrs[PersClassAttrCount] = {
    RMPersAttrDefs{"Variety", QZ_UINT32, 0, &kDefVariety, 1, 0x20, kMask, 0},
};

const RMDynAttrDefs dynClassAttrs[DynClassAttrCount] = {
    dynClass("ResourceDefined"),
    dynClass("ResourceUndefined"),
    dynClass("ConfigChanged"),
};

const RMDynAttrDefs dynResAttrs[DynResAttrCount] = {
    dynRes("ConfigChanged", QZ_UINT32),   dynRes("Status", QZ_UINT32),
    dynRes("PowerStatus", QZ_UINT32),     dynRes("ChangedAttributes", QZ_CHAR_PTR_ARRAY),
    dynRes("InstallStatus", QZ_CHAR_PTR),
};

const RMSDDefs SyncData_in_ra = {1, kSyncDataIn};
const RMSDDefs SyncData_out_ra = {2, kSyncDataOut};

const RMActionDefs resActions[ResActionCount] = {
    RMActionDefs{"SyncData", &SyncData_in_ra, &SyncData_out_ra, 1, 2, 0},
};

const tolmrm::FamilyClassParams familyParams = {
    "ManagedNodeRccp",
    "ManagedNodeRcp",
    persClassAttrs,
    PersClassAttrCount,
    dynClassAttrs,
    DynClassAttrCount,
    persResAttrs,
    PersResAttrCount,
    dynResAttrs,
    DynResAttrCount,
    81,
    82,
    81,
    ConfigChangedClassId,
    true,
};

const unsigned char ManagedNodeReqdAttrList[AttrBitBytes] = {0x04, 0, 0, 0, 0};
const unsigned char ManagedNodeInvAttrList[AttrBitBytes] = {0x03, 0x01, 0, 0, 0};

}  // namespace managed_node
