// The static definitions of the resource class XELO.ManagedNode: its persistent and dynamic
// attribute tables, its one resource action "SyncData" with its structured-data layouts, and
// the two bit arrays the define request checks. The position of a definition in its table is
// the attribute id (action index); the persistent attributes' ids and names are an interface
// towards the hardware daemon and the nodes, so they live in the frame
// (frame/managed_node_attr_ids.h) and persResAttrs takes each name from there by id.
#pragma once

#include <cstdint>

#include "frame/family/family_params.h"
#include "frame/managed_node_attr_ids.h"
#include "rmf/types.h"

namespace managed_node {

// Ids of the dynamic resource attributes (positions in dynResAttrs).
enum DynAttrId : int32_t {
    ConfigChangedDynId = 0,
    StatusDynId = 1,
    PowerStatusDynId = 2,
    ChangedAttributesDynId = 3,
    InstallStatusDynId = 4,
};

// Ids of the dynamic class attributes (positions in dynClassAttrs).
enum DynClassAttrId : int32_t {
    ResourceDefinedClassId = 0,
    ResourceUndefinedClassId = 1,
    ConfigChangedClassId = 2,
};

constexpr uint32_t DynResAttrCount = 5;
constexpr uint32_t PersClassAttrCount = 1;
constexpr uint32_t DynClassAttrCount = 3;
constexpr uint32_t ResActionCount = 1;
constexpr int32_t SyncDataActionIndex = 0;

// Bytes of a bit array with one bit per persistent resource attribute (bit n of byte n/8).
constexpr uint32_t AttrBitBytes = 5;

// The variety of every node and the class's Variety default.
constexpr uint32_t DefResVariety = 1;
constexpr uint32_t DefVariety = 1;

// Status and PowerStatus of a node nothing has reported on yet.
constexpr uint32_t UnknownStatus = 127;

extern const RMPersAttrDefs persResAttrs[PersResAttrCount];
extern const RMPersAttrDefs persClassAttrs[PersClassAttrCount];
extern const RMDynAttrDefs dynClassAttrs[DynClassAttrCount];
extern const RMDynAttrDefs dynResAttrs[DynResAttrCount];
extern const RMSDDefs SyncData_in_ra;
extern const RMSDDefs SyncData_out_ra;
extern const RMActionDefs resActions[ResActionCount];

// The class's parameters of the request-handler family.
extern const tolmrm::FamilyClassParams familyParams;

// Required at define: Hostname alone. Refused at define: ResourceHandle, Variety, Name.
extern const unsigned char ManagedNodeReqdAttrList[AttrBitBytes];
extern const unsigned char ManagedNodeInvAttrList[AttrBitBytes];

// Bit n of a bit array of AttrBitBytes bytes.
inline bool testAttrBit(const unsigned char* bits, int32_t id) {
    return id >= 0 && id < static_cast<int32_t>(AttrBitBytes * 8) &&
           (bits[id / 8] & (1u << (id % 8))) != 0;
}
inline void setAttrBit(unsigned char* bits, int32_t id) {
    bits[id / 8] = static_cast<unsigned char>(bits[id / 8] | (1u << (id % 8)));
}

// The key of a node's row: its handle, as a QZ_RSRC_HANDLE_PTR value.
inline qz_value_t handleKey(const qz_resource_handle_t* handle) {
    qz_value_t key{};
    key.ptr_rsrc_handle = const_cast<qz_resource_handle_t*>(handle);
    return key;
}

// True for an id of persResAttrs.
inline bool isPersResAttrId(int32_t id) {
    return id >= 0 && id < static_cast<int32_t>(PersResAttrCount);
}

// True for the attributes a node may report about itself (in its management request, and in
// its answer to "SyncData"): what its hardware and its installation say. Identity, permission
// and administration attributes (Hostname, UniversalId, AllowManageRequest, Mode, NodeIDs,
// the hardware control and console attributes, PowerMethod, UserComment) and the read-only
// ones are the administrator's and the server's, never the node's.
constexpr bool isNodeSystemDataAttr(int32_t id) {
    switch (id) {
        case InstallAdapterMacaddrId:
        case HWTypeId:
        case HWModelId:
        case HWSerialNumId:
        case LParIDId:
        case InstallOSNameId:
        case InstallDistributionVersionId:
        case InstallDistributionNameId:
        case InstallKernelVersionId:
        case InstallDiskTypeId:
        case InstallDiskId:
        case InstallMethodId:
        case LastGZTUpdateTimeId:
        case ManagementServerId:
        case InstallPkgArchitectureId:
        case InstallNIMBAVersionId:
        case InstallAdapterTypeId:
        case InstallAdapterSpeedId:
        case InstallAdapterDuplexId:
        case NIMBAVersionId:
        case MolvaneFailedId:
            return true;
        default:
            return false;
    }
}

}  // namespace managed_node
