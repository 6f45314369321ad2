// The static definitions of the resource class XELO.HwCtrlPoint: its class attributes, its six
// persistent resource attributes and its one dynamic resource attribute, with the family
// parameters that go with them, and the class's fixed values.
#pragma once

#include <cstdint>

#include "frame/family/family_params.h"
#include "rmf/types.h"

namespace hw_ctrl_point {

enum PersAttrId : int32_t {
    ResourceHandleId = 0,
    VarietyId = 1,
    NameId = 2,
    NodeIDsId = 3,
    PowerMethodId = 4,
    PollingIntervalId = 5,
};

enum DynClassAttrId : int32_t {
    ResourceDefinedId = 0,
    ResourceUndefinedId = 1,
    ClassConfigChangedId = 2
};
enum DynResAttrId : int32_t { ConfigChangedId = 0 };

constexpr uint32_t kPersClassAttrCount = 1;
constexpr uint32_t kDynClassAttrCount = 3;
constexpr uint32_t kPersResAttrCount = 6;
constexpr uint32_t kDynResAttrCount = 1;

extern const RMPersAttrDefs persClassAttrs[kPersClassAttrCount];
extern const RMDynAttrDefs dynClassAttrs[kDynClassAttrCount];
extern const RMPersAttrDefs persResAttrs[kPersResAttrCount];
extern const RMDynAttrDefs dynResAttrs[kDynResAttrCount];

extern const tolmrm::FamilyClassParams familyParams;

// The class action HwCtrlAction (index 0).
constexpr uint32_t kClassActionCount = 1;
extern const RMActionDefs classActions[kClassActionCount];

constexpr const char* kClassName = "XELO.HwCtrlPoint";
constexpr const char* kClassTablePath = "/XELO/HwCtrlPoint/Class";
constexpr const char* kResourceTablePath = "/XELO/HwCtrlPoint/Resources";
// The table option word of the hardware daemon's resource tables.
constexpr int kResourceTableOption = 2;

// PollingInterval of a control point the daemon creates; the smallest interval other than 0.
constexpr uint32_t kDefaultPollingInterval = 300;
constexpr uint32_t kMinPollingInterval = 30;
// Delays of a retry poll, in seconds: during the initial poll and after it.
constexpr uint32_t kRetryDelayDuringInitialPoll = 120;
constexpr uint32_t kRetryDelay = 45;

// The default plug-in, loaded once by the class control point.
constexpr const char* kDefaultPluginPath = "/opt/nimba/lib/libquenta_power.so";

// Trace ids (component "_HCD", Info).
constexpr int kTraceRccpCtorEntry = 124;
constexpr int kTraceRccpCtorExit = 125;
constexpr int kTraceDtorEntry = 126;
constexpr int kTraceDtorExit = 127;
constexpr int kTraceRcpCtorEntry = 128;
constexpr int kTraceRcpCtorExit = 129;
constexpr int kTraceRead = 132;
constexpr int kTraceWrite = 133;

}  // namespace hw_ctrl_point
