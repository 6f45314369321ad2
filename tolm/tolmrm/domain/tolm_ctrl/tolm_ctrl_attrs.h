// The static definitions of the resource class XELO.TolmCtrl: its class attributes, its eleven
// persistent resource attributes (ids 4 and 9 are unassigned slots with a NULL name) and its
// one dynamic resource attribute, with the family parameters that go with them.
#pragma once

#include <cstdint>

#include "frame/family/family_params.h"
#include "rmf/types.h"

namespace tolm_ctrl {

enum PersAttrId : int32_t {
    ResourceHandleId = 0,
    VarietyId = 1,
    NodeIDsId = 2,
    AddUnrecognizedNodesId = 3,
    RemoteShellId = 5,
    ClusterTMId = 6,
    ClusterSNumId = 7,
    SetupRemoteShellId = 8,
    RegSyncDelayId = 10,
};

enum DynClassAttrId : int32_t {
    ResourceDefinedId = 0,
    ResourceUndefinedId = 1,
    ClassConfigChangedId = 2
};
enum DynResAttrId : int32_t { ConfigChangedId = 0 };

constexpr uint32_t kPersClassAttrCount = 1;
constexpr uint32_t kDynClassAttrCount = 3;
constexpr uint32_t kPersResAttrCount = 11;
constexpr uint32_t kDynResAttrCount = 1;

extern const RMPersAttrDefs persClassAttrs[kPersClassAttrCount];
extern const RMDynAttrDefs dynClassAttrs[kDynClassAttrCount];
extern const RMPersAttrDefs persResAttrs[kPersResAttrCount];
extern const RMDynAttrDefs dynResAttrs[kDynResAttrCount];

extern const tolmrm::FamilyClassParams familyParams;

constexpr const char* kClassName = "XELO.TolmCtrl";
constexpr const char* kClassTablePath = "/XELO/TolmCtrl/Class";
constexpr const char* kResourceTablePath = "/XELO/TolmCtrl/Resources";
constexpr const char* kDefaultRemoteShell = "/usr/bin/ssh";
constexpr const char* kDefaultClusterTM = "5512-300";

}  // namespace tolm_ctrl
