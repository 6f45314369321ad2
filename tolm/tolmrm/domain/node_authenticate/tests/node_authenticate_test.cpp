// XELO.NodeAuthenticate in one process: the start-up entries and the answers of a class
// without resources; every way a management request is refused (shape, missing and NULL
// values, permission, versions, a signed request without a console key) with nothing stored;
// the replies of 7 and 11 elements with the node managed, its key under all its names in
// order, the one-shot permission used and the remote-shell program run once; the permission
// given back by a request that ends early and reset on the matched node after a failed
// rename; many requests releasing the server's token whole; and "setACL" and "clearACL"
// refusing every node while no console key exists.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "domain/managed_node/managed_node_attrs.h"
#include "domain/node_authenticate/host_auth_calls.h"
#include "frame/testing/recording_jotl.h"
#include "frame/tolmrm_ids.h"
#include "node_authenticate_fixture.h"
#include "rmf/responses.h"

namespace {

using namespace na_test;
using namespace managed_node;

// The bytes are a magic, a type word and the key. The trusted host list keeps them without the
// magic, which is why a later check compares from the fifth byte on.
const Bytes kKey = nodeKey(1);
// An empty binary is a value that is present but has no bytes. A NULL binary is built with
// bin(nullptr) instead, and the tests expect different answers for the two.
const Bytes kEmpty;

// Builds one access entry as the list prints it: the identity right-aligned in 30 columns, the
// level padded to two characters, and the comment after " # ". With a NULL comment both trailing
// strings are empty, so the line ends right after the level. "UNAUTHENT" has 9 characters and so
// gets 21 spaces in front of it.
std::string entryLine(const char* identity, const char* type, const char* level,
                      const char* comment) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "\t%30s\t%s %-2s%s%s\n", identity, type, level,
                  comment ? " # " : "", comment ? comment : "");
    return buf;
}

// The server's public host token, as the reply carries it (hex).
std::string serverTokenHex() {
    node_authenticate::HostToken token;
    EXPECT_EQ(node_authenticate::HostAuthCalls::getLocalhostToken(SEC_LOCALHOST_PUBLIC, &token), 0);
    std::string s;
    // Two hex digits and the terminating NUL for one byte. The "%02x" format keeps a leading zero,
    // so 0x0a becomes "0a" and the text has twice as many characters as the token has bytes.
    char b[3];
    const auto* p = static_cast<const unsigned char*>(token->value);
    for (size_t i = 0; i < token->length; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

TEST(NodeAuthenticate, StartsWithTheClassEntriesAndAnswersAsAClassWithoutResources) {
    Stage s;
    const std::string acl = Stage::aclText();
    const std::string stanza = "XELO.NodeAuthenticate\n" +
                               entryLine("*", "C", "rw", "Everyone has access to the class") +
                               entryLine("UNAUTHENT", "C", "rw", nullptr);
    // The search is for the whole stanza as one piece, so the two entries must follow the class
    // name directly and in this order. Other stanzas may stand before or after it.
    EXPECT_NE(acl.find(stanza), std::string::npos) << acl;

    ostrel_rmf::RMEnumResourcesResponse list;
    s.auth->enumerateResources(&list);
    auto elements = list.takeElements();
    ASSERT_EQ(elements.size(), 1u);
    EXPECT_EQ(elements[0].op, ostrel_rmf::RMResponseOp::Done);

    // Actions 0 to 3 exist, so -1 and 4 are the nearest indexes outside the range on either side,
    // and 99 is one far beyond it.
    for (int32_t index : {-1, 4, 99}) {
        SCOPED_TRACE(index);
        Answer a = s.ask(nullptr, index);
        EXPECT_EQ(a.errorId, RM_COMMON_ERR_ACTION_INDEX);
        EXPECT_TRUE(a.done);
    }
    // Action 3 answers the same whatever it is given: no input, a string with a number, or a
    // single UINT64.
    Sd any;
    any.str("anything").u32(3);
    Sd protocolsInput;
    protocolsInput.u64(7);
    // The cast gives the list one element type. A bare nullptr beside two Sd pointers would leave
    // the type of the braced list undeducible.
    for (Sd* input : {static_cast<Sd*>(nullptr), &any, &protocolsInput}) {
        Answer a = input ? s.ask(*input, 3) : s.ask(nullptr, 3);
        ASSERT_TRUE(a.answered);
        EXPECT_EQ(a.types, (std::vector<qz_data_type_t>{QZ_UINT64, QZ_UINT64}));
        EXPECT_EQ(a.scalars, (std::vector<uint64_t>{1, 15}));
        EXPECT_TRUE(a.done);
    }
}

// One row of the table of refused requests. The Sd is held by value and owns its strings and
// binaries, so a row does not depend on the variable it was copied from. A NULL arg means that the
// error's argument is not compared.
struct Refusal {
    const char* what;
    Sd input;
    uint32_t addUnrecognized;
    int32_t errorId;
    int32_t msg;
    const char* arg;
};

TEST(NodeAuthenticate, RefusedRequestsStoreNothing) {
    // All cases share this stage, so anything that one of them stored would still show in the
    // counts taken after the loop.
    Stage s;
    // The valid name comes before the NULL one, so a request that stored names while still
    // checking them would leave "alias1" behind.
    const std::vector<const char*> withNull = {"alias1", nullptr};
    // The six fixed elements with a wrong type at one position.
    auto typed = [](int position) {
        Sd sd;
        for (int i = 0; i < 6; ++i) {
            // The wrong element replaces the right one and is not left out. The count stays at
            // six, so the type check is what refuses, not the count check. For example, typed(3)
            // gives version 0, an empty digest, "t1", an element of no type, an empty MTMS and the
            // key.
            if (i == position) {
                sd.none();
                continue;
            }
            switch (i) {
                case 0:
                    sd.u32(0);
                    break;
                case 1:
                    sd.bin(&kEmpty);
                    break;
                case 2:
                    sd.str("t1");
                    break;
                case 3:
                    sd.u64(5);
                    break;
                case 4:
                    sd.str("");
                    break;
                default:
                    sd.bin(&kKey);
                    break;
            }
        }
        return sd;
    };
    // Only the MTMS is NULL here, and the digest is empty but present. Version 512 with both
    // merely empty gets as far as the signature check and another message, so this input separates
    // a NULL value from an empty one.
    Sd signedNoMtms;
    signedNoMtms.u32(512).bin(&kEmpty).str("s1").u64(5).str(nullptr).bin(&kKey);
    Sd signedNoDigest;
    signedNoDigest.u32(512).bin(nullptr).str("s2").u64(5).str("m").bin(&kKey);
    // The same NULL values under version 0, where neither is needed. The request passes the value
    // checks and is refused only because unknown nodes are not added in its case.
    Sd unsignedNulls;
    unsignedNulls.u32(0).bin(nullptr).str("u1").u64(5).str(nullptr).bin(&kKey);
    Sd five;
    five.u32(0).bin(&kEmpty).str("f1").u64(5).str("");

    // Rows with 1 in the third column let unknown nodes in, so the missing permission cannot be
    // what hides the tested refusal. The two rows with 0 test the permission itself. Versions 2
    // and 514 are refused even with 1, and 514 (512 + 2) gets the permission message and not the
    // signature one, so its version is turned down before any signature is checked.
    Refusal cases[] = {
        {"five elements", five, 1, kErrBadActionInput, kMsgActionFieldCount,
         "RequestNodeManagement"},
        {"version not UINT32", typed(0), 1, kErrBadActionInput, kMsgActionFieldType, nullptr},
        {"digest not binary", typed(1), 1, kErrBadActionInput, kMsgActionFieldType, nullptr},
        {"host not a string", typed(2), 1, kErrBadActionInput, kMsgActionFieldType, nullptr},
        {"node id not UINT64", typed(3), 1, kErrBadActionInput, kMsgActionFieldType, nullptr},
        {"MTMS not a string", typed(4), 1, kErrBadActionInput, kMsgActionFieldType, nullptr},
        {"key not binary", typed(5), 1, kErrBadActionInput, kMsgActionFieldType, nullptr},
        {"NULL host", request(0, nullptr, 5, &kKey), 1, kErrBadActionInput, kMsgBadActionInput,
         nullptr},
        {"empty host", request(0, "", 5, &kKey), 1, kErrBadActionInput, kMsgBadActionInput,
         nullptr},
        {"node id 0", request(0, "z1", 0, &kKey), 1, kErrBadActionInput, kMsgBadActionInput,
         nullptr},
        {"NULL key", request(0, "k1", 5, nullptr), 1, kErrBadActionInput, kMsgBadActionInput,
         nullptr},
        {"empty key", request(0, "k2", 5, &kEmpty), 1, kErrBadActionInput, kMsgBadActionInput,
         nullptr},
        {"a NULL name in list 1000", request(0, "l1", 5, &kKey).u32(1000).names(&withNull), 1,
         kErrBadActionInput, kMsgBadActionInput, nullptr},
        {"a NULL name in list 1001", request(0, "l2", 5, &kKey).u32(1001).names(&withNull), 1,
         kErrBadActionInput, kMsgBadActionInput, nullptr},
        {"a signed request without MTMS", signedNoMtms, 1, kErrBadActionInput, kMsgBadActionInput,
         nullptr},
        {"a signed request without digest", signedNoDigest, 1, kErrBadActionInput,
         kMsgBadActionInput, nullptr},
        {"unsigned, NULL MTMS and digest: only the permission refuses", unsignedNulls, 0,
         kErrDomainFailure, kMsgManageNotAuthorized, "u1"},
        {"an unknown node while unknown nodes are not added", request(0, "n0", 5, &kKey), 0,
         kErrDomainFailure, kMsgManageNotAuthorized, "n0"},
        {"version 2", request(2, "v2", 5, &kKey), 1, kErrDomainFailure, kMsgManageNotAuthorized,
         "v2"},
        {"version 514", request(514, "v514", 5, &kKey), 1, kErrDomainFailure,
         kMsgManageNotAuthorized, "v514"},
        {"version 512 without a console key", request(512, "v512", 5, &kKey), 1, kErrDomainFailure,
         kMsgRequestNotVerified, nullptr},
        {"version 513 without a console key", request(513, "v513", 5, &kKey), 1, kErrDomainFailure,
         kMsgRequestNotVerified, nullptr},
    };
    for (Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        // Set again for each case, because the setting stays on the shared stage from one request
        // to the next.
        s.setAddUnrecognized(c.addUnrecognized);
        Answer a = s.ask(c.input);
        EXPECT_FALSE(a.answered);
        EXPECT_EQ(a.errorId, c.errorId);
        EXPECT_EQ(a.msg, c.msg);
        if (c.arg) {
            EXPECT_EQ(a.arg, c.arg);
        }
        EXPECT_TRUE(a.done);
    }
    // A request with no input at all is reported like one with the wrong number of elements.
    Answer none = s.ask(nullptr);
    EXPECT_EQ(none.msg, kMsgActionFieldCount);
    EXPECT_EQ(Stage::thl().size(), 0u) << "nothing was stored";
    EXPECT_EQ(s.nodes->getTable()->getRowCount(), 0u);
}

TEST(NodeAuthenticate, ASignedRequestWithoutAConsoleKeyLogsTheFailedVerification) {
    Stage s;
    // Cleared after the stage is up, so entries written while it started do not count among those
    // compared below.
    recording_jotl::clear();
    Answer a = s.ask(request(512, "v512", 5, &kKey));
    EXPECT_EQ(a.msg, kMsgRequestNotVerified);
    std::vector<int> messages;
    for (const auto& [msg, text] : auditEntries()) messages.push_back(msg);
    // The whole list is compared, so the order matters and an extra entry fails the test. The last
    // entry carries the same message as the answer to the node.
    const std::vector<int> expected = {kMsgVerifySignatureFailed, kMsgFunctionError,
                                       kMsgRequestNotVerified};
    EXPECT_EQ(messages, expected);
}

TEST(NodeAuthenticate, AnUnknownNodeIsManagedWithTheSevenElementReply) {
    Stage s;
    s.setAddUnrecognized(1);
    s.setSetupRemoteShell(1);  // an unsigned request runs the remote shell: the stand-in records
    const std::vector<const char*> more = {"alias1"}, conn = {"conn1", "conn2"};
    // The six fixed elements are followed by pairs of an id and its value. Ids 1001 and 1000 take
    // name arrays, the other two take strings.
    Sd input = request(0, "node1", 77, &kKey)
                   .u32(1001)
                   .names(&more)
                   .u32(1000)
                   .names(&conn)
                   .u32(HWTypeId)
                   .str("p7")
                   .u32(UserCommentId)
                   .str("planted");
    Answer a = s.ask(input);
    // Stops the test here when there is no result, because the checks below index into vectors
    // that would then be too short.
    ASSERT_TRUE(a.answered) << a.errorId << "/" << a.msg;
    // Three fixed elements (digest, server's node id, server's token) come first, then two pairs
    // of an INT32 id and a string: 3 + 2 * 2 = 7.
    EXPECT_EQ(a.types, (std::vector<qz_data_type_t>{QZ_BINARY_PTR, QZ_UINT64, QZ_BINARY_PTR,
                                                    QZ_INT32, QZ_CHAR_PTR, QZ_INT32, QZ_CHAR_PTR}));
    EXPECT_EQ(a.texts[0], "") << "an unsigned reply has an empty digest";
    EXPECT_EQ(a.scalars[1], s.rmcp.getNodeId());
    EXPECT_EQ(a.texts[2], serverTokenHex());
    EXPECT_EQ(a.scalars[3], 10u);
    EXPECT_EQ(a.texts[4], "5512-300");
    EXPECT_EQ(a.scalars[5], 11u);
    EXPECT_EQ(a.texts[6], "");

    EXPECT_EQ(s.text("node1", ModeId), "Managed");
    EXPECT_EQ(s.number("node1", UniversalIdId), 77u);
    EXPECT_EQ(s.text("node1", HWTypeId), "p7");
    // The request is not refused for carrying this attribute. The value is dropped while the
    // hardware type beside it is stored.
    EXPECT_EQ(s.text("node1", UserCommentId), "<unset>") << "not the node's to say";

    // The key under list 1001, then list 1000, then the host name, in that order.
    std::vector<std::string> names;
    for (const ThlRecord& r : Stage::thl()) {
        names.push_back(r.name);
        // Skips the four bytes of the magic, since a record's token starts at the type word. One
        // request leaves the same key under four names.
        EXPECT_EQ(r.token, Bytes(kKey.begin() + 4, kKey.end())) << r.name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"alias1", "conn1", "conn2", "node1"}));
    EXPECT_EQ(Stage::aclText().find("XELO.ManagedNode"), std::string::npos)
        << "no access entry for the node";
    // The program's record may appear after the answer has come, so the test waits for it before
    // comparing the runs.
    ASSERT_TRUE(Stage::waitForShellRuns(1));
    EXPECT_EQ(Stage::shellRuns(), std::vector<std::string>{"-n node1"});
}

TEST(NodeAuthenticate, ThePermissionGetsTheElevenElementReplyAndIsUsedOnce) {
    Stage s;
    s.setSetupRemoteShell(1);
    // Unknown nodes are not switched on in this test. The permission given here as the last
    // argument is what lets the request in.
    s.define("node2", 78, 1);
    Answer a = s.ask(request(1, "node2", 78, &kKey));
    ASSERT_TRUE(a.answered) << a.errorId << "/" << a.msg;
    // The checks below read up to index 10, so a shorter reply must end the test here.
    ASSERT_EQ(a.elements, 11u);
    EXPECT_EQ(a.types[8], QZ_CHAR_PTR_ARRAY);
    EXPECT_EQ(a.types[10], QZ_CHAR_PTR_ARRAY);
    // The ids stand at positions 3, 5, 7 and 9, each followed by its value. Version 1 adds the
    // pairs 9 and 1000 to the seven elements of version 0, and both have string arrays as values.
    EXPECT_EQ((std::vector<uint64_t>{a.scalars[3], a.scalars[5], a.scalars[7], a.scalars[9]}),
              (std::vector<uint64_t>{10, 11, 9, 1000}));
    EXPECT_FALSE(a.texts[8].empty()) << "this server's canonical name";
    EXPECT_FALSE(a.texts[10].empty()) << "this server's name on the way to node2";
    EXPECT_EQ(s.number("node2", AllowManageRequestId), 0u);
    EXPECT_EQ(s.text("node2", ModeId), "Managed");
    ASSERT_TRUE(Stage::waitForShellRuns(1));

    // The identical request is sent again. Only the spent permission has changed the outcome, and
    // the list of runs still holds the single line of the first request.
    Answer again = s.ask(request(1, "node2", 78, &kKey));
    EXPECT_EQ(again.msg, kMsgManageNotAuthorized) << "the permission was used";
    EXPECT_EQ(Stage::shellRuns(), std::vector<std::string>{"-n node2"});
}

TEST(NodeAuthenticate, ARequestThatEndsBeforeTheNodeIsStoredGivesThePermissionBack) {
    Stage s;
    s.define("node3", 79, 1);
    // A name of this server itself, sent as one of the node's names. The key cannot be stored
    // under it, which ends the request after the permission was accepted but before the node is
    // updated.
    const std::vector<const char*> server = {"localhost"};
    Answer refused = s.ask(request(0, "node3", 79, &kKey).u32(1000).names(&server));
    EXPECT_EQ(refused.msg, kMsgStoreNodeKeyFailed);
    EXPECT_EQ(refused.arg, "localhost");
    EXPECT_EQ(s.number("node3", AllowManageRequestId), 1u);
    // No key stays behind under any name, "node3" included.
    EXPECT_EQ(Stage::thl().size(), 0u);

    // Without the bad name the same node gets in on the permission that was given back, and this
    // time it is used up.
    Answer managed = s.ask(request(0, "node3", 79, &kKey));
    EXPECT_TRUE(managed.answered);
    EXPECT_EQ(s.number("node3", AllowManageRequestId), 0u);
}

TEST(NodeAuthenticate, ThePermissionIsResetOnTheMatchedNodeWhenItsRenameFails) {
    Stage s;
    // The request below names "new1" but carries the same node id, 55, so it matches this node by
    // id and has to rename it.
    s.define("old1", 55, 1);
    // Makes the distributed table refuse the new entry, so the rename fails after the node was
    // matched.
    s.client->refuseAdd = true;
    Answer a = s.ask(request(0, "new1", 55, &kKey));
    EXPECT_EQ(a.msg, kMsgNodeCreateOrUpdateFailed);
    EXPECT_FALSE(s.exists("new1"));
    EXPECT_EQ(s.number("old1", AllowManageRequestId), 0u) << "used by the request that matched it";
    // The table accepts entries again, so the refusal that follows can only come from the
    // permission being gone.
    s.client->refuseAdd = false;
    EXPECT_EQ(s.ask(request(0, "new1", 55, &kKey)).msg, kMsgManageNotAuthorized);
}

TEST(NodeAuthenticate, ManyRequestsReleaseTheServerTokenWhole) {
    // Run under AddressSanitizer: a token released without its descriptor is a leak per
    // request.
    Stage s;
    s.setAddUnrecognized(1);
    // Alternates versions 0 and 1, so both reply forms are built 30 times. The first request
    // creates the node and the later ones find it already there.
    for (int i = 0; i < 60; ++i) {
        Answer a = s.ask(request(i % 2, "node4", 80, &kKey));
        ASSERT_TRUE(a.answered) << i;
    }
}

TEST(NodeAuthenticate, SetACLAndClearACLAuthenticateNoNodeWithoutConsoleKeys) {
    Stage s;
    Sd setAcl;
    // "setACL" takes five elements in this order: binary, three strings with a key binary before
    // the last, so the key is the fourth. "clearACL" takes the same without the key, which makes
    // four.
    setAcl.bin(&kEmpty).str("lpar").str("mtms").bin(&kKey).str("n1");
    Sd setAclNulls;
    setAclNulls.bin(nullptr).str(nullptr).str(nullptr).bin(nullptr).str(nullptr);
    Sd setAclShort;
    setAclShort.bin(&kEmpty).str("lpar").str("mtms").bin(&kKey);
    Sd clearAcl;
    clearAcl.bin(&kEmpty).str("lpar").str("mtms").str("n1");
    Sd clearAclNulls;
    clearAclNulls.bin(nullptr).str(nullptr).str(nullptr).str(nullptr);
    Sd clearAclTypes;
    // A string stands where the first binary belongs, while the count is right.
    clearAclTypes.str("x").str("lpar").str("mtms").str("n1");
    struct Case {
        // The table holds pointers to the inputs above, and NULL stands for a call without input.
        const char* what;
        Sd* input;
        int32_t index;
        int32_t msg;
    } cases[] = {
        {"setACL", &setAcl, 0, kMsgNodeNotAuthenticated},
        {"setACL with NULL values", &setAclNulls, 0, kMsgBadActionParams},
        {"setACL of four elements", &setAclShort, 0, kMsgBadActionParams},
        {"setACL without input", nullptr, 0, kMsgBadActionParams},
        {"clearACL", &clearAcl, 1, kMsgNodeNotAuthenticated},
        {"clearACL with NULL values", &clearAclNulls, 1, kMsgBadActionParams},
        {"clearACL with a wrong type", &clearAclTypes, 1, kMsgBadActionParams},
    };
    // Shape and NULL values are checked before the node is authenticated, so only the two
    // well-formed inputs get the message about authentication. All cases share one error id, and
    // the message number tells them apart.
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        Answer a = c.input ? s.ask(*c.input, c.index) : s.ask(nullptr, c.index);
        EXPECT_FALSE(a.answered);
        EXPECT_EQ(a.errorId, kErrInvalidRequest);
        EXPECT_EQ(a.msg, c.msg);
        EXPECT_TRUE(a.done);
    }
}

}  // namespace
