// The static definitions of the resource class XELO.ManagedNode: its persistent and dynamic
// attribute tables, its one resource action "SyncData" with its structured-data layouts, and
// the two bit arrays the define request checks. The position of a definition in its table is
// the attribute id (action index); the order of persResAttrs is an interface towards the
// hardware daemon and the nodes, so ids never move.
#pragma once

#include <cstdint>

#include "frame/family/family_params.h"
#include "rmf/types.h"

namespace managed_node {

// Ids of the persistent resource attributes (positions in persResAttrs).
enum PersAttrId : int32_t {
    ResourceHandleId = 0,
    VarietyId = 1,
    HostnameId = 2,
    InstallAdapterMacaddrId = 3,
    HWTypeId = 4,
    HWModelId = 5,
    HWSerialNumId = 6,
    LParIDId = 7,
    NameId = 8,
    ConsolePortNumId = 9,
    ConsoleServerNameId = 10,
    HWControlPointId = 11,
    HWControlNodeIdId = 12,
    InstallOSNameId = 13,
    InstallDistributionVersionId = 14,
    InstallDistributionNameId = 15,
    InstallKernelVersionId = 16,
    InstallDiskTypeId = 17,
    InstallDiskId = 18,
    InstallMethodId = 19,
    UniversalIdId = 20,
    ConsoleMethodId = 21,
    ConsoleServerNumberId = 22,
    PowerMethodId = 23,
    NodeIDsId = 24,
    LastGZTUpdateTimeId = 25,
    AllowManageRequestId = 26,
    ManagementServerId = 27,
    InstallPkgArchitectureId = 28,
    InstallNIMBAVersionId = 29,
    InstallAdapterTypeId = 30,
    InstallAdapterSpeedId = 31,
    InstallAdapterDuplexId = 32,
    ModeId = 33,
    NIMBAVersionId = 34,
    MolvaneFailedId = 35,
    UserCommentId = 36,
    ConsoleSerialDeviceId = 37,
};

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

constexpr uint32_t PersResAttrCount = 38;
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

}  // namespace managed_node
