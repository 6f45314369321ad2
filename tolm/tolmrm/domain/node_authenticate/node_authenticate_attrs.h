// The static definitions of the resource class XELO.NodeAuthenticate, a class without
// resources: its one persistent class attribute (Variety), its one dynamic class attribute
// (ConfigChanged), its four class actions with their structured-data layouts, the family
// parameters, and the named numbers of the protocol the managed nodes speak with it.
#pragma once

#include <cstdint>

#include "frame/family/family_params.h"
#include "rmf/types.h"

namespace node_authenticate {

inline constexpr const char* kClassName = "XELO.NodeAuthenticate";
inline constexpr const char* kClassTablePath = "/XELO/NodeAuthenticate/Class";

constexpr uint32_t kPersClassAttrCount = 1;
constexpr uint32_t kDynClassAttrCount = 1;
constexpr int32_t kConfigChangedClassId = 0;

// Class actions: the index is the action number WBX passes.
enum ClassActionIndex : int32_t {
    SetACLAction = 0,
    ClearACLAction = 1,
    RequestNodeManagementAction = 2,
    GetSupportedProtocolsAction = 3,
};
constexpr uint32_t kClassActionCount = 4;

extern const RMPersAttrDefs persClassAttrs[kPersClassAttrCount];
extern const RMDynAttrDefs dynClassAttrs[kDynClassAttrCount];
extern const RMActionDefs classActions[kClassActionCount];
extern const tolmrm::FamilyClassParams familyParams;

// ---- the management request ------------------------------------------------------------------

// ParameterVersion: 0 and 1 unsigned, 512 and 513 signed with the console secret key of the
// node's machine; 1 and 513 get the extended reply.
enum ProtocolVersion : uint32_t {
    kVersionUnsigned = 0,
    kVersionUnsignedExtended = 1,
    kVersionSigned = 512,
    kVersionSignedExtended = 513,
};
// The answer of "getSupportedProtocols".
constexpr uint64_t supportedProtocols = 15;

// The six fixed elements of "RequestNodeManagement"; tagged pairs follow them.
enum RequestElement : uint32_t {
    kElemVersion = 0,
    kElemDigest = 1,
    kElemHostname = 2,
    kElemNodeId = 3,
    kElemMTMS = 4,
    kElemPublicKey = 5,
    kFixedRequestElements = 6,
};
// The signed elements of a signed request: host name, node id, MTMS, public key.
constexpr uint32_t kSignedFirstElement = kElemHostname;
constexpr int kSignedElementCount = 4;

// Keys of the tagged pairs: host-name lists of the request, and the reply's extra pairs.
enum PairKey : int32_t {
    kKeyPrimaryHostnames = 9,      // reply: this server's canonical host name
    kKeyClusterTM = 10,            // reply
    kKeyClusterSNum = 11,          // reply
    kKeyConnectivityNames = 1000,  // request: names for the node's key; reply: this server's
                                   // name on the way to the node
    kKeyMoreHostnames = 1001,      // request: further names for the node's key
};

// Reply sizes, and its signed elements (node id, public key).
constexpr uint32_t kReplyElements = 7;
constexpr uint32_t kExtendedReplyElements = 11;
constexpr uint32_t kReplySignedFirstElement = 1;
constexpr int kReplySignedElementCount = 2;

// ---- access entries and programs ------------------------------------------------------------

inline constexpr const char* kAclStanzaClass = "XELO.NodeAuthenticate";
inline constexpr const char* kAclStanzaNodes = "XELO.ManagedNode";
inline constexpr const char* kAclStanzaOther = "OTHER";

// The remote-shell set-up program (a system path, put under the root).
inline constexpr const char* kRemoteShellProgram = "/opt/nimba/nimbabin/vantrope.expect";
// The console marker file, tested once at construction (trace only).
inline constexpr const char* kConsoleMarkerFile = "/opt/plq/bin/lsplq";

// Or'ed into updateACLFile's result when WBX did not accept the refresh of the edited file.
constexpr int kAclRefreshFailed = 16;

// The longest host name of a node: "root@" and the name fit the 128 characters of an entry
// of the access-control file.
constexpr size_t kMaxNodeHostname = 123;

}  // namespace node_authenticate
