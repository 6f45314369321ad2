// The static definitions of the resource class XELO.NodeHwCtrl: its class attributes, its 18
// persistent and 2 dynamic resource attributes, the define lists, the map from the ids of
// XELO.ManagedNode to this class's ids, and the family parameters that go with them.
#pragma once

#include <cstdint>

#include "frame/family/family_params.h"
#include "rmf/types.h"

namespace node_hw_ctrl {

enum PersAttrId : int32_t {
    ResourceHandleId = 0,
    VarietyId = 1,
    NameId = 2,
    HostnameId = 3,
    HWControlPointId = 4,
    HWControlNodeIdId = 5,
    PowerMethodId = 6,
    HWTypeId = 7,
    HWModelId = 8,
    HWSerialNumId = 9,
    LParIDId = 10,
    ConsoleServerNameId = 11,
    ConsoleServerNumberId = 12,
    ConsoleMethodId = 13,
    ConsolePortNumId = 14,
    InstallAdapterMacaddrId = 15,
    NodeIDsId = 16,
    RefNodeRsrcHndlId = 17,
};

enum DynClassAttrId : int32_t {
    ResourceDefinedId = 0,
    ResourceUndefinedId = 1,
    ClassConfigChangedId = 2
};
enum DynResAttrId : int32_t { ConfigChangedId = 0, PowerStatusId = 1 };

constexpr uint32_t kPersClassAttrCount = 1;
constexpr uint32_t kDynClassAttrCount = 3;
constexpr uint32_t kPersResAttrCount = 18;
constexpr uint32_t kDynResAttrCount = 2;

extern const RMPersAttrDefs persClassAttrs[kPersClassAttrCount];
extern const RMDynAttrDefs dynClassAttrs[kDynClassAttrCount];
extern const RMPersAttrDefs persResAttrs[kPersResAttrCount];
extern const RMDynAttrDefs dynResAttrs[kDynResAttrCount];
extern const tolmrm::FamilyClassParams familyParams;

// The class action PowerAction (index 0).
constexpr uint32_t kClassActionCount = 1;
extern const RMActionDefs classActions[kClassActionCount];

// Bitmaps over ids 0-17 (bit i mod 8 of byte i / 8): required at define {Hostname,
// RefNodeRsrcHndl}; refused at define {ResourceHandle, Variety, Name}.
inline constexpr uint8_t NodeHwCtrlReqdAttrList[3] = {0x08, 0x00, 0x02};
inline constexpr uint8_t NodeHwCtrlInvAttrList[3] = {0x07, 0x00, 0x00};
constexpr bool inAttrList(const uint8_t (&list)[3], int32_t id) {
    return id >= 0 && id < 24 && (list[id / 8] & (1u << (id % 8))) != 0;
}

// The eight control attributes: a change of any of them moves the node between control
// points.
constexpr bool isControlAttr(int32_t id) { return id >= HostnameId && id <= LParIDId; }

// The texts of the internal errors of node moves (the argument of the common error's message).
inline constexpr const char* kNoControlPointClass = "the class XELO.HwCtrlPoint is not there";
inline constexpr const char* kNodeNotJoined = "the control point did not take the node";
inline constexpr const char* kNodeNotLeft = "the control point did not let the node go";

// The id in this class of an attribute of XELO.ManagedNode, or -1 for one that is not
// mirrored.
int32_t mirroredId(int32_t managedNodeId);

constexpr uint32_t DefVariety = 1;
constexpr const char* kClassName = "XELO.NodeHwCtrl";
constexpr const char* kClassTablePath = "/XELO/NodeHwCtrl/Class";
constexpr const char* kResourceTablePath = "/XELO/NodeHwCtrl/Resources";
constexpr int kResourceTableOption = 2;

// PowerStatus values.
constexpr uint32_t kPowerOff = 0;
constexpr uint32_t kPowerOn = 1;
constexpr uint32_t kPowerUnknown = 127;
constexpr uint32_t kNotUnderHwCtrl = 128;

// The MTMS text holds at most this many characters.
constexpr size_t kMaxMTMS = 31;

// The mirror's change-event registration: seconds after construction, and after a failure.
constexpr int kFirstRegistrationDelay = 5;
constexpr int kRegistrationRetryDelay = 60;

// Trace ids (component "_HCD", Info).
constexpr int kTraceRead = 122;
constexpr int kTraceWrite = 123;

}  // namespace node_hw_ctrl
