// Definition tables of XELO.NodeAuthenticate. Variety is read-only with the default 1;
// every definition exists for variety 1 (mask 0x2).
#include "domain/node_authenticate/node_authenticate_attrs.h"

namespace node_authenticate {

namespace {
// Bit 1 set, 1 << 1 = 2: the mask for variety number 1 is 2, not 1.
constexpr uint32_t kVariety1 = 0x2;
// The Variety row keeps the address of this constant, not a copy, so it has to stay an object of
// static lifetime.
const qz_value_t kOne = {.val_uint32 = 1};

const RMSDElementDef kSetACLIn[] = {{QZ_BINARY_PTR, "MessageDigest"},
                                    {QZ_CHAR_PTR, "LParID"},
                                    {QZ_CHAR_PTR, "MTMS"},
                                    {QZ_BINARY_PTR, "NodePublicKey"},
                                    {QZ_CHAR_PTR, "NodeHostname"}};
const RMSDElementDef kSetACLOut[] = {{QZ_BINARY_PTR, "PLQPublicKey"},
                                     {QZ_BINARY_PTR, "MessageDigest"}};
const RMSDElementDef kClearACLIn[] = {{QZ_BINARY_PTR, "MessageDigest"},
                                      {QZ_CHAR_PTR, "LParID"},
                                      {QZ_CHAR_PTR, "MTMS"},
                                      {QZ_CHAR_PTR, "NodeHostname"}};
// RequestElement indexes these six by position, so reordering a row here means renumbering the
// enum. The digest at 1 has to stay outside the signed run, which starts at kElemHostname and
// takes four elements: 2 + 4 gives indexes 2 to 5, host name to public key.
const RMSDElementDef kRequestIn[] = {
    {QZ_UINT32, "ParameterVersion"}, {QZ_BINARY_PTR, "MessageDigest"},
    {QZ_CHAR_PTR, "NodeHostname"},   {QZ_UINT64, "NodeID"},
    {QZ_CHAR_PTR, "MTMS"},           {QZ_BINARY_PTR, "NodePublicKey"}};
// Only the fixed start of the reply is declared; kReplyElements and kExtendedReplyElements count
// the pairs behind it as well. The signed run starts at 1 and has two elements, so the node id and
// the key must stay neighbours after the digest.
const RMSDElementDef kRequestOut[] = {{QZ_BINARY_PTR, "MessageDigest"},
                                      {QZ_UINT64, "MgmtSvrNodeID"},
                                      {QZ_BINARY_PTR, "MgmtSvrPublicKey"}};
const RMSDElementDef kProtocolsIn[] = {{QZ_UINT64, "SupportedClientProtocols"}};
const RMSDElementDef kProtocolsOut[] = {{QZ_UINT64, "SupportedProtocols"}};

// The counts here and below are written by hand and must equal the lengths of the arrays they
// describe.
const RMSDDefs setACL_in = {5, kSetACLIn};
const RMSDDefs setACL_out = {2, kSetACLOut};
const RMSDDefs clearACL_in = {4, kClearACLIn};
const RMSDDefs reqNodeMgmt_in = {6, kRequestIn};
const RMSDDefs reqNodeMgmt_out = {3, kRequestOut};
const RMSDDefs protocols_in = {1, kProtocolsIn};
const RMSDDefs protocols_out = {1, kProtocolsOut};
}  // namespace

// A namespace-scope const is local to its file by default; the extern declarations in the header
// give this table and the ones below external linkage.
const RMPersAttrDefs persClassAttrs[kPersClassAttrCount] = {
    {"Variety", QZ_UINT32, 0, &kOne, 1, RM_ATTR_READ_ONLY, kVariety1, 0},
};

const RMDynAttrDefs dynClassAttrs[kDynClassAttrCount] = {
    {"ConfigChanged", QZ_NONE, nullptr, RM_DYN_LEVEL_CLASS, 1, kVariety1, 0},
};

// Row order must match ClassActionIndex, because invokeClassAction switches on the same numbers.
// clearACL has a null output layout: it declares no structured reply.
const RMActionDefs classActions[kClassActionCount] = {
    {"setACL", &setACL_in, &setACL_out, 1, kVariety1, 0},
    {"clearACL", &clearACL_in, nullptr, 1, kVariety1, 0},
    {"RequestNodeManagement", &reqNodeMgmt_in, &reqNodeMgmt_out, 1, kVariety1, 0},
    {"getSupportedProtocols", &protocols_in, &protocols_out, 1, kVariety1, 0},
};

// The class actions are not among these parameters; the constructor of NodeAuthenticateRccp adds
// them after the family base has taken this structure.
const tolmrm::FamilyClassParams familyParams = {
    "NodeAuthenticateRccp",
    "NodeAuthenticateRcp",
    persClassAttrs,
    kPersClassAttrCount,
    dynClassAttrs,
    kDynClassAttrCount,
    nullptr,
    0,
    nullptr,
    0,
    61,
    62,
    -1,
    kConfigChangedClassId,
    true,
};

}  // namespace node_authenticate
