// The static definitions of the resource class XELO.NodeGroup: its persistent and dynamic
// attribute tables, the structured data of MembershipChanged, its three resource actions with
// their layouts, the define bit arrays and the family parameters. The position of a
// definition in its table is the attribute id (action index), part of the class's interface.
#pragma once

#include <cstdint>

#include "frame/family/family_params.h"
#include "rmf/types.h"

namespace node_group {

inline constexpr const char* kClassName = "XELO.NodeGroup";

// Ids of the persistent resource attributes.
enum PersAttrId : int32_t {
    ResourceHandleId = 0,
    VarietyId = 1,
    NameId = 2,
    ValidateNodesId = 3,
    MemberListId = 4,
    SelectStrId = 5,
    ExpMemberListId = 6,
    NodeIDsId = 7,
};
constexpr uint32_t PersResAttrCount = 8;

// Ids of the dynamic resource attributes.
enum DynAttrId : int32_t {
    ConfigChangedDynId = 0,
    MembershipChangedDynId = 1,
};
constexpr uint32_t DynResAttrCount = 2;

// Ids of the dynamic class attributes.
enum DynClassAttrId : int32_t {
    ResourceDefinedClassId = 0,
    ResourceUndefinedClassId = 1,
    ConfigChangedClassId = 2,
};
constexpr uint32_t DynClassAttrCount = 3;
constexpr uint32_t PersClassAttrCount = 1;

// Resource actions, in their order.
enum ActionIndex : int32_t {
    GetMembersAction = 0,
    AddMembersAction = 1,
    RemMembersAction = 2,
};
constexpr uint32_t ResActionCount = 3;

// Elements of MembershipChanged's structured data.
enum MembershipElement : uint32_t {
    AddCountElement = 0,
    DelCountElement = 1,
    AddListElement = 2,
    DelListElement = 3,
    CurrentListElement = 4,
};
constexpr uint32_t MembershipElementCount = 5;

// The variety of every group and the class's Variety default.
constexpr uint32_t DefResVariety = 1;

// Trace ids of the class.
enum TraceIds : int {
    kTraceRccpEnter = 83,
    kTraceRccpLeave = 84,
    kTraceDestroyEnter = 85,
    kTraceDestroyLeave = 86,
    kTraceRcpEnter = 87,
    kTraceRcpLeave = 88,
    kTraceRead = 91,
    kTraceWrite = 92,
};

extern const RMPersAttrDefs persResAttrs[PersResAttrCount];
extern const RMPersAttrDefs persClassAttrs[PersClassAttrCount];
extern const RMDynAttrDefs dynClassAttrs[DynClassAttrCount];
extern const RMDynAttrDefs dynResAttrs[DynResAttrCount];
extern const RMSDDefs MembershipChanged_sd;
extern const RMSDDefs Members_sd;
extern const RMActionDefs resActions[ResActionCount];

// The class's parameters of the request-handler family.
extern const tolmrm::FamilyClassParams familyParams;

// One-byte bit arrays indexed by attribute id: required at define {Name}; refused at define
// {ResourceHandle, Variety, ExpMemberList}.
extern const unsigned char NodeGroupReqdAttrList[1];
extern const unsigned char NodeGroupInvAttrList[1];

inline bool testAttrBit(const unsigned char* bits, int32_t id) {
    return id >= 0 && id < 8 && (bits[0] & (1u << id)) != 0;
}

inline bool isPersResAttrId(int32_t id) {
    return id >= 0 && id < static_cast<int32_t>(PersResAttrCount);
}

}  // namespace node_group
