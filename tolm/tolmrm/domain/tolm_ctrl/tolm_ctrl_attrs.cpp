// Definition tables of XELO.TolmCtrl. Property bit 0x20 makes an attribute read-only, 0x10
// keeps it out of a define request; the other bits are handed to the framework as they stand.
// Only SetupRemoteShell and RegSyncDelay have a default in their definition (1 each); every
// attribute exists for variety 1 (mask 0x2).
#include "domain/tolm_ctrl/tolm_ctrl_attrs.h"

namespace tolm_ctrl {

namespace {
constexpr uint32_t kVariety1 = 0x2;
const qz_value_t kOne = {.val_uint32 = 1};
}  // namespace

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
    {"NodeIDs", QZ_UINT64_ARRAY, 0, nullptr, 0, 0x2a, kVariety1, 0},
    {"AddUnrecognizedNodes", QZ_UINT32, 0, nullptr, 0, 0x13, kVariety1, 0},
    {nullptr, QZ_UNKNOWN, 0, nullptr, 0, 0, 0, 0},  // 4: unassigned
    {"RemoteShell", QZ_CHAR_PTR, 0, nullptr, 0, 0x13, kVariety1, 0},
    {"ClusterTM", QZ_CHAR_PTR, 0, nullptr, 0, 0x13, kVariety1, 0},
    {"ClusterSNum", QZ_CHAR_PTR, 0, nullptr, 0, 0x13, kVariety1, 0},
    {"SetupRemoteShell", QZ_UINT32, 0, &kOne, 1, 0x0b, kVariety1, 0},
    {nullptr, QZ_UNKNOWN, 0, nullptr, 0, 0, 0, 0},  // 9: unassigned
    {"RegSyncDelay", QZ_UINT32, 0, &kOne, 1, 0x0b, kVariety1, 0},
};

const RMDynAttrDefs dynResAttrs[kDynResAttrCount] = {
    {"ConfigChanged", QZ_UINT32, nullptr, RM_DYN_LEVEL_RESOURCE, 1, kVariety1, 0},
};

const tolmrm::FamilyClassParams familyParams = {
    "TolmCtrlRccp",
    "TolmCtrlRcp",
    persClassAttrs,
    kPersClassAttrCount,
    dynClassAttrs,
    kDynClassAttrCount,
    persResAttrs,
    kPersResAttrCount,
    dynResAttrs,
    kDynResAttrCount,
    101,
    102,
    101,
    ClassConfigChangedId,
    true,
};

}  // namespace tolm_ctrl
