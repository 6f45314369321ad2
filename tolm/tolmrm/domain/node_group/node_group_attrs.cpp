// The definition tables of XELO.NodeGroup (see node_group_attrs.h). Property bits: 0x20
// read-only, 0x10 refused at define, 0x08 optional at define, 0x04 required at define; 0x01 and
// 0x02 are handed to the framework as they stand. Every attribute exists for variety 1 (mask
// 0x2); ValidateNodes has the table default 0, the other resource attributes none.
#include "domain/node_group/node_group_attrs.h"

namespace node_group {
namespace {

// 0x2 is bit 1, so variety 1 is expressed as 1 << 1. The helpers below put this mask into each
// attribute they build, and the hand-written entries repeat it.
constexpr uint32_t kMask = 0x2;

const qz_value_t kDefVariety = {.val_uint32 = DefResVariety};
const qz_value_t kDefValidateNodes = {.val_uint32 = 0};

// The default count follows from the pointer: ValidateNodes passes &kDefValidateNodes and gets 1,
// while Name passes nothing and gets 0. The pointer is stored as given, so the default must have
// static storage.
constexpr RMPersAttrDefs pers(const char* name, qz_data_type_t type, uint32_t props,
                              const qz_value_t* def = nullptr) {
    return RMPersAttrDefs{name, type, 0, def, def != nullptr ? 1u : 0u, props, kMask, 0};
}
constexpr RMDynAttrDefs dynClass(const char* name) {
    return RMDynAttrDefs{name, QZ_NONE, nullptr, RM_DYN_LEVEL_CLASS, 1, kMask, 0};
}

// The order must match MembershipElement, because its values are the positions here: DelList is at
// index 3, as DelListElement says.
const RMSDElementDef kMembershipChanged[MembershipElementCount] = {
    {QZ_INT32, "AddCount"},
    {QZ_INT32, "DelCount"},
    {QZ_CHAR_PTR_ARRAY, "AddList"},
    {QZ_CHAR_PTR_ARRAY, "DelList"},
    {QZ_CHAR_PTR_ARRAY, "CurrentList"},
};
const RMSDElementDef kMembers[] = {{QZ_CHAR_PTR_ARRAY, "Members"}};

}  // namespace

// Rows must stay in PersAttrId order, since the write path looks names up by id, as in
// persResAttrs[NameId].name. Swapping two rows would attach the wrong properties to an id. Leaving
// one out would still compile and leave a zeroed entry at the end.
const RMPersAttrDefs persResAttrs[PersResAttrCount] = {
    pers("ResourceHandle", QZ_RSRC_HANDLE_PTR, 0x32),
    pers("Variety", QZ_UINT32, 0x32),
    pers("Name", QZ_CHAR_PTR, 0x07),
    pers("ValidateNodes", QZ_UINT32, 0x2b, &kDefValidateNodes),
    pers("MemberList", QZ_CHAR_PTR_ARRAY, 0x0b),
    pers("SelectStr", QZ_CHAR_PTR, 0x0b),
    pers("ExpMemberList", QZ_CHAR_PTR_ARRAY, 0x31),
    pers("NodeIDs", QZ_UINT64_ARRAY, 0x2a),
};

const RMPersAttrDefs persClassAttrs[PersClassAttrCount] = {
    pers("Variety", QZ_UINT32, 0x20, &kDefVariety),
};

const RMDynAttrDefs dynClassAttrs[DynClassAttrCount] = {
    dynClass("ResourceDefined"),
    dynClass("ResourceUndefined"),
    dynClass("ConfigChanged"),
};

const RMSDDefs MembershipChanged_sd = {MembershipElementCount, kMembershipChanged};
// The element count is a literal here, so it must be raised by hand if kMembers gains an element.
const RMSDDefs Members_sd = {1, kMembers};

// Positions are DynAttrId values. ConfigChanged is id 0 here but id 2 in the class table above, so
// the two ids are not interchangeable.
const RMDynAttrDefs dynResAttrs[DynResAttrCount] = {
    RMDynAttrDefs{"ConfigChanged", QZ_UINT32, nullptr, RM_DYN_LEVEL_RESOURCE, 1, kMask, 0},
    RMDynAttrDefs{"MembershipChanged", QZ_SD_PTR, &MembershipChanged_sd, RM_DYN_LEVEL_RESOURCE, 1,
                  kMask, 0},
};

// All three actions share one layout, but GetMembers carries it in a different slot from
// AddMembers and RemMembers. The order must follow ActionIndex.
const RMActionDefs resActions[ResActionCount] = {
    RMActionDefs{"GetMembers", nullptr, &Members_sd, 1, kMask, 0},
    RMActionDefs{"AddMembers", &Members_sd, nullptr, 1, kMask, 0},
    RMActionDefs{"RemMembers", &Members_sd, nullptr, 1, kMask, 0},
};

// The fields are filled by position, so an inserted or reordered parameter shifts everything after
// it. Each table is followed by its own count.
const tolmrm::FamilyClassParams familyParams = {
    "NodeGroupRccp",   "NodeGroupRcp", persClassAttrs,   PersClassAttrCount,   dynClassAttrs,
    DynClassAttrCount, persResAttrs,   PersResAttrCount, dynResAttrs,          DynResAttrCount,
    kTraceRead,        kTraceWrite,    kTraceRead,       ConfigChangedClassId, true,
};

// Bit n stands for attribute id n: 0x04 is 1 << 2, which is NameId.
const unsigned char NodeGroupReqdAttrList[1] = {0x04};
// 0x43 is 0x40 + 0x02 + 0x01, that is ids 6, 1 and 0. These are the attributes carrying 0x10 in
// persResAttrs, so both places must change together. One byte covers ids 0 to 7.
const unsigned char NodeGroupInvAttrList[1] = {0x43};

}  // namespace node_group
