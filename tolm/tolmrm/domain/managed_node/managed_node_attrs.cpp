// The definition tables of XELO.ManagedNode (see managed_node_attrs.h). Property bits: 0x20
// read-only, 0x10 refused at define, 0x04 required at define, 0x08 optional at define; 0x01
// and 0x02 are handed to the framework as they stand. Every attribute exists for variety 1
// (mask 0x2) and no resource attribute has a default.
#include "domain/managed_node/managed_node_attrs.h"

namespace managed_node {
namespace {

constexpr uint32_t kMask = 0x2;

// A persistent resource attribute by its id: the name comes from the shared id table, so a
// row out of place shows as a name that does not match its position.
constexpr RMPersAttrDefs str(PersAttrId id, uint32_t props) {
    return RMPersAttrDefs{kPersAttrNames[id], QZ_CHAR_PTR, 0, nullptr, 0, props, kMask, 0};
}
constexpr RMPersAttrDefs typed(PersAttrId id, qz_data_type_t type, uint32_t props) {
    return RMPersAttrDefs{kPersAttrNames[id], type, 0, nullptr, 0, props, kMask, 0};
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
    typed(ResourceHandleId, QZ_RSRC_HANDLE_PTR, 0x32),
    typed(VarietyId, QZ_UINT32, 0x32),
    str(HostnameId, 0x07),
    str(InstallAdapterMacaddrId, 0x0b),
    str(HWTypeId, 0x0b),
    str(HWModelId, 0x0b),
    str(HWSerialNumId, 0x0b),
    str(LParIDId, 0x0b),
    str(NameId, 0x33),
    str(ConsolePortNumId, 0x0b),
    str(ConsoleServerNameId, 0x0b),
    str(HWControlPointId, 0x0b),
    str(HWControlNodeIdId, 0x0b),
    str(InstallOSNameId, 0x0b),
    str(InstallDistributionVersionId, 0x0b),
    str(InstallDistributionNameId, 0x0b),
    str(InstallKernelVersionId, 0x0b),
    str(InstallDiskTypeId, 0x0b),
    str(InstallDiskId, 0x0b),
    str(InstallMethodId, 0x0b),
    typed(UniversalIdId, QZ_UINT64, 0x0a),
    str(ConsoleMethodId, 0x0b),
    str(ConsoleServerNumberId, 0x0b),
    str(PowerMethodId, 0x0b),
    typed(NodeIDsId, QZ_UINT64_ARRAY, 0x2a),
    str(LastGZTUpdateTimeId, 0x0b),
    typed(AllowManageRequestId, QZ_UINT32, 0x0b),
    str(ManagementServerId, 0x0b),
    str(InstallPkgArchitectureId, 0x0b),
    str(InstallNIMBAVersionId, 0x0b),
    str(InstallAdapterTypeId, 0x0b),
    str(InstallAdapterSpeedId, 0x0b),
    str(InstallAdapterDuplexId, 0x0b),
    str(ModeId, 0x0b),
    str(NIMBAVersionId, 0x0b),
    typed(MolvaneFailedId, QZ_INT32, 0x0b),
    str(UserCommentId, 0x0b),
    str(ConsoleSerialDeviceId, 0x0b),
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
