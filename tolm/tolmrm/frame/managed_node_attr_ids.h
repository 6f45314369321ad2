// The attribute ids and names of the resource class XELO.ManagedNode, which both daemons must
// agree on: the domain daemon defines the class with its persistent attributes in this order
// (domain/managed_node/managed_node_attrs.cpp), the hardware daemon's mirror queries the
// thirteen hardware attributes by name and maps what it gets back by id, and the nodes answer
// "SyncData" and the management request with attributes by id. An id is a position in the
// class's attribute table, so no id ever moves; a new attribute goes at the end.
#pragma once

#include <cstddef>
#include <cstdint>

namespace managed_node {

inline constexpr const char* kManagedNodeClassName = "XELO.ManagedNode";

// Ids of the persistent resource attributes (positions in the class's attribute table).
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

constexpr uint32_t PersResAttrCount = 38;

// The name of each persistent resource attribute, indexed by its id.
inline constexpr const char* kPersAttrNames[PersResAttrCount] = {
    "ResourceHandle",
    "Variety",
    "Hostname",
    "InstallAdapterMacaddr",
    "HWType",
    "HWModel",
    "HWSerialNum",
    "LParID",
    "Name",
    "ConsolePortNum",
    "ConsoleServerName",
    "HWControlPoint",
    "HWControlNodeId",
    "InstallOSName",
    "InstallDistributionVersion",
    "InstallDistributionName",
    "InstallKernelVersion",
    "InstallDiskType",
    "InstallDisk",
    "InstallMethod",
    "UniversalId",
    "ConsoleMethod",
    "ConsoleServerNumber",
    "PowerMethod",
    "NodeIDs",
    "LastGZTUpdateTime",
    "AllowManageRequest",
    "ManagementServer",
    "InstallPkgArchitecture",
    "InstallNIMBAVersion",
    "InstallAdapterType",
    "InstallAdapterSpeed",
    "InstallAdapterDuplex",
    "Mode",
    "NIMBAVersion",
    "MolvaneFailed",
    "UserComment",
    "ConsoleSerialDevice",
};

// The name of an attribute id (nullptr outside the table).
constexpr const char* persAttrName(int32_t id) {
    return id >= 0 && id < static_cast<int32_t>(PersResAttrCount) ? kPersAttrNames[id] : nullptr;
}

// The hardware attributes the hardware daemon mirrors, in the order it queries them and
// registers for their changes.
constexpr size_t kMirroredAttrCount = 13;
inline constexpr PersAttrId kMirroredAttrIds[kMirroredAttrCount] = {
    HostnameId,
    HWControlPointId,
    HWControlNodeIdId,
    PowerMethodId,
    HWTypeId,
    HWModelId,
    HWSerialNumId,
    LParIDId,
    ConsoleServerNameId,
    ConsoleServerNumberId,
    ConsoleMethodId,
    ConsolePortNumId,
    InstallAdapterMacaddrId,
};
inline constexpr const char* kMirroredAttrNames[kMirroredAttrCount] = {
    kPersAttrNames[HostnameId],
    kPersAttrNames[HWControlPointId],
    kPersAttrNames[HWControlNodeIdId],
    kPersAttrNames[PowerMethodId],
    kPersAttrNames[HWTypeId],
    kPersAttrNames[HWModelId],
    kPersAttrNames[HWSerialNumId],
    kPersAttrNames[LParIDId],
    kPersAttrNames[ConsoleServerNameId],
    kPersAttrNames[ConsoleServerNumberId],
    kPersAttrNames[ConsoleMethodId],
    kPersAttrNames[ConsolePortNumId],
    kPersAttrNames[InstallAdapterMacaddrId],
};

}  // namespace managed_node
