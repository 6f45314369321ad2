// The node table in one process: what a define stores and answers, every define error in its
// order, no orphan row after a refused define, undefine and internal removal, the lookups
// (the five cases of hostExists, names holding select-language characters), the cluster row
// filter, a restart, and the delayed disk write "TableSync" driven by a manual clock.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "cu/root.h"
#include "domain/managed_node/tests/managed_node_fixture.h"

namespace {

using namespace mn_test;

// Only Hostname is given, so what else the row holds comes from the define itself: Name copies
// Hostname, Mode is PreManaged, Variety is 1, and NodeIDs is a list of one, this node's own id.
TEST(ManagedNodeTable, DefineWithOnlyAHostnameStoresTheDefaults) {
    Stage s;
    s.monitorClass({ResourceDefinedClassId});
    // Whatever starting the monitoring reported is dropped here, so that the two events counted
    // below come from the define alone.
    s.log.take();
    qz_resource_handle_t h = s.define({str(HostnameId, "alpha")});
    ManagedNodeRcp* r = s.rcp(h);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(s.text(h, HostnameId), "alpha");
    EXPECT_EQ(s.text(h, NameId), "alpha");
    EXPECT_EQ(s.text(h, ModeId), "PreManaged");
    EXPECT_EQ(r->getAttrValue(VarietyId).val_uint32, 1u);
    // getAttrValue hands its caller an own copy for pointer types, so each one is freed with the
    // data type it was read as; the plain integers read here need no release.
    qz_value_t ids = r->getAttrValue(NodeIDsId);
    ASSERT_NE(ids.ptr_array, nullptr);
    ASSERT_EQ(ids.ptr_array->element_count, 1u);
    EXPECT_EQ(ids.ptr_array->elements[0].val_uint64, s.rmcp->getNodeId());
    qz_value_free(QZ_UINT64_ARRAY, ids);
    qz_value_t stored = r->getAttrValue(ResourceHandleId);
    ASSERT_NE(stored.ptr_rsrc_handle, nullptr);
    EXPECT_TRUE(qz_handle_equal(stored.ptr_rsrc_handle, &h));
    qz_value_free(QZ_RSRC_HANDLE_PTR, stored);
    EXPECT_EQ(r->getStatus(), 127u);
    EXPECT_EQ(r->getPowerStatus(), 127u);
    // One define makes one "add" callback. Stage::start() has already drained the callback of the
    // start-up chain, so nothing else can be in this list.
    EXPECT_EQ(s.groups->take(), std::vector<std::string>{"add"});
    // ResourceDefined, then the new node reported like a changed one.
    auto events = s.log.take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].what, "classDynamic");
    EXPECT_EQ(events[0].id, ResourceDefinedClassId);
    EXPECT_EQ(events[1].what, "dynamic");
    EXPECT_EQ(events[1].id, ChangedAttributesDynId);
    EXPECT_EQ(events[1].strings, std::vector<std::string>{"Hostname"});

    // ChangedAttributes names what the request gave, not what the define filled in: the first node
    // reported just Hostname although Name, Mode and NodeIDs were stored too, and this one reports
    // its three given attributes.
    s.define({str(HostnameId, "beta"), str(UserCommentId, "c"), u64(UniversalIdId, 4)});
    // The log was emptied by the take() above, and of() copies without removing, so the single
    // "dynamic" event found here belongs to the second define.
    events = s.log.of("dynamic");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].strings,
              (std::vector<std::string>{"Hostname", "UserComment", "UniversalId"}));
}

// The given list replaces the default instead of extending it: two ids go in, this node's own and
// 42, and two come back, not three.
TEST(ManagedNodeTable, DefineStoresGivenNodeIDsAndModeInsteadOfDefaults) {
    Stage s;
    // A qz_array_t is followed in memory by its elements, so the buffer is sized for the header
    // plus two values and aligned for the header. It has to outlive the define, because the
    // attribute only points at it.
    alignas(qz_array_t) unsigned char buf[sizeof(qz_array_t) + 2 * sizeof(qz_value_t)];
    auto* list = reinterpret_cast<qz_array_t*>(buf);
    list->element_count = 2;
    list->elements[0].val_uint64 = s.rmcp->getNodeId();
    list->elements[1].val_uint64 = 42;
    rm_attribute_value_t nodeIds{NodeIDsId, QZ_UINT64_ARRAY, {}};
    nodeIds.rm_value.ptr_array = list;
    qz_resource_handle_t h = s.define({str(HostnameId, "beta"), nodeIds, str(ModeId, "Managed")});
    EXPECT_EQ(s.text(h, ModeId), "Managed");
    qz_value_t ids = s.rcp(h)->getAttrValue(NodeIDsId);
    ASSERT_NE(ids.ptr_array, nullptr);
    EXPECT_EQ(ids.ptr_array->element_count, 2u);
    qz_value_free(QZ_UINT64_ARRAY, ids);
}

// Most requests here carry one fault and pin its error; the ones named "before" or "wins" carry
// two and pin which is found first. Attribute ids out of range come before repeats, repeats before
// wrong types, and wrong types before attributes refused at define. Value checks then follow the
// order of the request, so AllowManageRequest 2 placed ahead of a taken Hostname gives the
// AllowManageRequest error.
TEST(ManagedNodeTable, DefineErrorsComeInTheirOrderAndStoreNothing) {
    struct Case {
        const char* what;
        std::vector<rm_attribute_value_t> attrs;
        ErrorSays expected;
    };
    // Name may not be given at define and is also no UINT32, so this one attribute has two faults;
    // the expected answer is the data type error.
    rm_attribute_value_t wrongTypedName = u32(NameId, 1);
    // The handle pointer stays NULL: the attribute is refused for its id, so its value does not
    // matter.
    rm_attribute_value_t handleGiven{ResourceHandleId, QZ_RSRC_HANDLE_PTR, {}};
    const std::vector<Case> cases = {
        {"id 38", {str(HostnameId, "n1"), str(38, "x")}, {RM_COMMON_ERR_BAD_ATTR_ID, 0, ""}},
        {"id -1", {str(-1, "x"), str(HostnameId, "n1")}, {RM_COMMON_ERR_BAD_ATTR_ID, 0, ""}},
        {"Hostname twice",
         {str(HostnameId, "n1"), str(HostnameId, "n2")},
         {kErrAttrRepeated, kMsgAttrRepeated, "Hostname"}},
        {"repeat before type",
         {str(HostnameId, "n1"), u32(HostnameId, 2)},
         {kErrAttrRepeated, kMsgAttrRepeated, "Hostname"}},
        {"range before repeat",
         {str(HostnameId, "n1"), str(38, "x"), str(38, "y")},
         {RM_COMMON_ERR_BAD_ATTR_ID, 0, ""}},
        {"wrong type before refused id",
         {str(HostnameId, "n1"), wrongTypedName},
         {RM_COMMON_ERR_DATA_TYPE, 0, ""}},
        {"Hostname of the wrong type", {u32(HostnameId, 3)}, {RM_COMMON_ERR_DATA_TYPE, 0, ""}},
        {"Name given",
         {str(HostnameId, "n1"), str(NameId, "n1")},
         {RM_COMMON_ERR_BAD_ATTR_ID, kMsgAttrNotAtDefine, "Name"}},
        {"Variety given",
         {u32(VarietyId, 1), str(HostnameId, "n1")},
         {RM_COMMON_ERR_BAD_ATTR_ID, kMsgAttrNotAtDefine, "Variety"}},
        {"ResourceHandle given",
         {handleGiven},
         {RM_COMMON_ERR_BAD_ATTR_ID, kMsgAttrNotAtDefine, "ResourceHandle"}},
        {"no Hostname",
         {str(UserCommentId, "c")},
         {kErrAttrRequired, kMsgAttrRequired, "Hostname"}},
        {"empty Hostname", {str(HostnameId, "")}, {kErrInvalidRequest, kMsgInvalidHostname, ""}},
        {"NULL Hostname",
         {str(HostnameId, nullptr)},
         {kErrInvalidRequest, kMsgInvalidHostname, ""}},
        {"Hostname defined",
         {str(HostnameId, "taken")},
         {kErrInvalidRequest, kMsgHostnameExists, "taken"}},
        {"UniversalId of another node",
         {str(HostnameId, "n1"), u64(UniversalIdId, 77)},
         {kErrInvalidRequest, kMsgUniversalIdExists, ""}},
        {"AllowManageRequest 2",
         {str(HostnameId, "n1"), u32(AllowManageRequestId, 2)},
         {kErrDomainFailure, kMsgBadAllowManageRequest, ""}},
        {"the first failure wins",
         {u32(AllowManageRequestId, 2), str(HostnameId, "taken")},
         {kErrDomainFailure, kMsgBadAllowManageRequest, ""}},
    };
    Stage s;
    // This node is what the "Hostname defined" and "UniversalId of another node" cases collide
    // with. It is also the one row and one control point that must remain after each refused
    // define.
    s.define({str(HostnameId, "taken"), u64(UniversalIdId, 77)});
    // Drops the "add" of the node above, so that the check after the loop sees only callbacks made
    // by refused defines.
    s.groups->take();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ErrorSays got = s.defineError(c.attrs);
        EXPECT_EQ(got.id, c.expected.id);
        // A message number of 0 in the table means that the case does not pin the number; id and
        // argument are compared in each case.
        if (c.expected.msg != 0) {
            EXPECT_EQ(got.msg, c.expected.msg);
        }
        EXPECT_EQ(got.arg, c.expected.arg);
        // Row and control point are counted separately, since a refused define could leave one
        // behind without the other.
        EXPECT_EQ(s.rowCount(), 1u);
        EXPECT_EQ(s.nodes->rcpCount(), 1u);
    }
    EXPECT_TRUE(s.groups->take().empty());
}

// A UniversalId of 0 counts as not set, so the uniqueness check passes over it and two nodes may
// both hold it. For the same reason getRcpByUniversalId(0) finds no node.
TEST(ManagedNodeTable, UniversalIdZeroNeverConflicts) {
    Stage s;
    s.define({str(HostnameId, "a"), u64(UniversalIdId, 0)});
    s.define({str(HostnameId, "b"), u64(UniversalIdId, 0)});
    EXPECT_EQ(s.rowCount(), 2u);
}

// The distributed table refuses the new node, and the define must then leave neither a local row
// nor a control point, nor tell the node groups. The same request is repeated with the refusal
// lifted, which works only if Hostname and UniversalId are free again.
TEST(ManagedNodeTable, RefusedDistributedRowLeavesNoRowAndARetryWorks) {
    Stage s;
    s.client->refuseAdd = true;
    ErrorSays got = s.defineError({str(HostnameId, "gamma"), u64(UniversalIdId, 3)});
    EXPECT_EQ(got.id, kErrDistributedInfo);
    EXPECT_EQ(got.msg, kMsgDistributedInfoFailed);
    EXPECT_EQ(s.rowCount(), 0u);
    EXPECT_EQ(s.nodes->rcpCount(), 0u);
    EXPECT_TRUE(s.groups->take().empty());
    s.client->refuseAdd = false;
    s.define({str(HostnameId, "gamma"), u64(UniversalIdId, 3)});
    // The restart builds the control points anew from the stored table. A row left over from the
    // refused define would show up here as a second gamma.
    s.restart();
    EXPECT_EQ(s.rowCount(), 1u);
    EXPECT_EQ(s.nodes->rcpCount(), 1u);
}

// The node-group callback runs after the row is stored, so an exception from it exercises the undo
// path, unlike a refusal by the distributed table.
TEST(ManagedNodeTable, AFailureAfterTheRowWasStoredUndoesTheRow) {
    Stage s;
    s.groups->throwOnAdd = true;
    ErrorSays got = s.defineError({str(HostnameId, "delta"), u64(UniversalIdId, 12)});
    // Only the presence of an error is checked, because its id depends on how the exception is
    // turned into an error record.
    EXPECT_NE(got.id, 0);
    EXPECT_EQ(s.rowCount(), 0u);
    EXPECT_EQ(s.nodes->rcpCount(), 0u);
    cu_error_t* err = nullptr;
    // Both lookups must answer 0, not found. If the row survived, the name and the id would stay
    // taken and the retry below would be refused.
    EXPECT_EQ(s.nodes->hostnameExists("delta", &err), 0);
    EXPECT_EQ(s.nodes->universalIdExists(12, &err), 0);
    s.groups->throwOnAdd = false;
    s.define({str(HostnameId, "delta"), u64(UniversalIdId, 12)});
    s.restart();
    EXPECT_EQ(s.rowCount(), 1u);
}

// Deleting by a name without a row, or by NULL, answers -1 with an error record that the caller
// releases. The row of the known host must stay untouched in both cases.
TEST(ManagedNodeTable, DeletingTheRowOfAnUnknownHostIsAnError) {
    Stage s;
    s.define({str(HostnameId, "known")});
    cu_error_t* err = nullptr;
    EXPECT_EQ(s.nodes->deleteCacheRow("unknown", &err), -1);
    EXPECT_NE(err, nullptr);
    cu_rel_error_1(err);
    // The record was just released, so the pointer is cleared before it is passed on again.
    err = nullptr;
    EXPECT_EQ(s.nodes->deleteCacheRow(nullptr, &err), -1);
    cu_rel_error_1(err);
    EXPECT_EQ(s.rowCount(), 1u);
}

// One request mixes known and unknown handles. The unknown one gets its own error without stopping
// the others, so b, which stands after it, is still removed.
TEST(ManagedNodeTable, UndefineRemovesKnownHandlesAndAnswersTheUnknownOne) {
    Stage s;
    qz_resource_handle_t a = s.define({str(HostnameId, "a"), u64(UniversalIdId, 5)});
    qz_resource_handle_t b = s.define({str(HostnameId, "b")});
    qz_resource_handle_t unknown = b;
    // Inverting one byte of b's id gives a handle that differs from b's and from a's but keeps the
    // rest of its form.
    unknown.id[15] ^= 0xff;
    s.monitorClass({ResourceUndefinedClassId});
    s.groups->take();
    s.log.take();
    RMUndefineResourcesResponse resp;
    qz_resource_handle_t handles[] = {a, unknown, b};
    s.nodes->undefineResources(&resp, nullptr, handles, 3);
    auto elements = resp.takeElements();
    // The answer holds one element for each handle, in request order, and a closing Done: three
    // handles make four elements.
    ASSERT_EQ(elements.size(), 4u);
    EXPECT_EQ(elements[0].error, nullptr);
    ASSERT_NE(elements[1].error, nullptr);
    EXPECT_EQ(elements[1].error->cu_error_id, RM_COMMON_ERR_BAD_HANDLE);
    EXPECT_EQ(elements[2].error, nullptr);
    EXPECT_EQ(elements[3].op, RMResponseOp::Done);
    EXPECT_EQ(s.rowCount(), 0u);
    EXPECT_EQ(s.nodes->rcpCount(), 0u);
    auto events = s.log.take();
    // The removals are reported once for the request, not once for each handle: first the class
    // attribute, then one "undefined" event with both removed handles. The unknown handle is left
    // out.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].what, "classDynamic");
    EXPECT_EQ(events[0].id, ResourceUndefinedClassId);
    EXPECT_EQ(events[1].what, "undefined");
    ASSERT_EQ(events[1].handles.size(), 2u);
    EXPECT_TRUE(qz_handle_equal(&events[1].handles[0], &a));
    EXPECT_TRUE(qz_handle_equal(&events[1].handles[1], &b));
    EXPECT_EQ(s.groups->take(),
              (std::vector<std::string>{"delOrChange a (null)", "delOrChange b (null)"}));
}

// When the distributed table refuses the removal, the local row, the control point and its
// attributes stay, and no "undefined" report goes out. The two would otherwise disagree about the
// node.
TEST(ManagedNodeTable, RefusedDistributedRemovalKeepsTheNode) {
    Stage s;
    qz_resource_handle_t a = s.define({str(HostnameId, "a"), u64(UniversalIdId, 4)});
    s.client->refuseRemove = true;
    RMUndefineResourcesResponse resp;
    s.nodes->undefineResources(&resp, nullptr, &a, 1);
    auto elements = resp.takeElements();
    // One element for the handle and the closing Done.
    ASSERT_EQ(elements.size(), 2u);
    ASSERT_NE(elements[0].error, nullptr);
    EXPECT_EQ(elements[0].error->cu_error_id, kErrDistributedInfo);
    EXPECT_EQ(elements[0].error->cu_msg_num, kMsgDistributedInfoFailed);
    EXPECT_EQ(s.rowCount(), 1u);
    EXPECT_EQ(s.text(a, HostnameId), "a");
    EXPECT_TRUE(s.log.of("undefined").empty());
}

TEST(ManagedNodeTable, InternalRemovalWithoutNodeGroups) {
    Stage s;
    // The constructor has already built the classes with node groups, and start() alone reads this
    // flag, so it takes effect only through the restart below.
    s.withGroups = false;
    s.restart();
    qz_resource_handle_t a = s.define({str(HostnameId, "a")});
    s.nodes->removeResource(a, 0);
    EXPECT_EQ(s.rowCount(), 0u);
    EXPECT_EQ(s.rcp(a), nullptr);
    // of() leaves the log as it is, so the same count of 1 after the second removal shows that an
    // unknown handle adds no report.
    EXPECT_EQ(s.log.of("undefined").size(), 1u);
    s.nodes->removeResource(a, 0);  // unknown now: nothing happens
    EXPECT_EQ(s.log.of("undefined").size(), 1u);
}

// hostExists matches by UniversalId and by host name and compares the two finds. One find, or two
// that agree, gives the node; two different nodes give an error and no node. Node c has no id, so
// it can be found by name only.
TEST(ManagedNodeTable, HostExistsAnswersItsFiveCases) {
    Stage s;
    qz_resource_handle_t a = s.define({str(HostnameId, "a"), u64(UniversalIdId, 10)});
    qz_resource_handle_t c = s.define({str(HostnameId, "c")});
    struct Case {
        const char* host;
        uint64_t uid;
        const qz_resource_handle_t* expected;  // NULL: none
        int32_t error;
    };
    const Case cases[] = {
        {"nobody", 99, nullptr, 0},             // neither
        {"c", 0, &c, 0},                        // by host name only
        {"a", 10, &a, 0},                       // the same node both ways
        {"b", 10, &a, 0},                       // by id; its host name has changed
        {"c", 10, nullptr, kErrTwoNodesMatch},  // id and name name two nodes
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.host);
        cu_error_t* err = nullptr;
        ManagedNodeRcp* r = s.nodes->hostExists(k.host, k.uid, &err);
        // says() answers id 0 for a NULL record, so the cases without an error and the one with it
        // go through the same comparison.
        EXPECT_EQ(says(err).id, k.error);
        if (k.error) {
            EXPECT_EQ(says(err).msg, kMsgTwoNodesMatch);
        }
        if (err) cu_rel_error_1(err);
        if (k.expected == nullptr) {
            EXPECT_EQ(r, nullptr);
        } else {
            ASSERT_NE(r, nullptr);
            EXPECT_TRUE(qz_handle_equal(r->getResourceHandle(), k.expected));
            // The node comes back reserved. Without this call the removal at the end could not
            // free it at once.
            r->unreserve();
        }
    }
    // Every reservation was given back: a removed node goes at once.
    s.nodes->removeResource(a, 0);
    EXPECT_EQ(s.nodes->findRcpByHandle(&a), nullptr);
}

// Names holding select-language characters are refused today, but rows stored before keep
// them: a lookup finds exactly the node of such a name.
TEST(ManagedNodeTable, LookupsFindNamesWithSelectCharactersExactly) {
    // Each name would change the meaning of a select string if pasted between quotes as it is. The
    // fourth would turn into Hostname == "a" || Hostname == "plain" and match the first node as
    // well; a trailing backslash would swallow the closing quote.
    const std::vector<std::string> names = {
        "plain",  "quote\"d", "back\\slash", "a\" || Hostname == \"plain",
        "x && y", "==",       "trailing\\",  "*",
        "\"",     "a\\\"b"};
    Stage s;
    std::vector<qz_resource_handle_t> handles;
    for (size_t i = 0; i < names.size(); ++i) {
        // A define would refuse most of these names, so the node is defined under a valid one,
        // such as n3, and its row is then rewritten directly in the table.
        const std::string placeholder = "n" + std::to_string(i);
        handles.push_back(s.define({str(HostnameId, placeholder.c_str())}));
        s.storeHostnameAsOfOld(handles.back(), names[i].c_str());
    }
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        ManagedNodeRcp* r = s.nodes->getRcpByHostname(names[i].c_str());
        ASSERT_NE(r, nullptr);
        // Finding some node is not enough: the handle must be that of the node with exactly this
        // name, since a misread condition could still match another row.
        EXPECT_TRUE(qz_handle_equal(r->getResourceHandle(), &handles[i]));
        r->unreserve();
        cu_error_t* err = nullptr;
        EXPECT_EQ(s.nodes->hostnameExists(names[i].c_str(), &err), 1);
    }
    cu_error_t* err = nullptr;
    // A part of a stored name, here the piece of the second name before its quote, does not match.
    // NULL answers 0 without an error, whereas the empty string answers -1 with the
    // invalid-host-name error.
    EXPECT_EQ(s.nodes->hostnameExists("quote", &err), 0);
    EXPECT_EQ(s.nodes->hostnameExists(nullptr, &err), 0);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(s.nodes->hostnameExists("", &err), -1);
    EXPECT_EQ(says(err).msg, kMsgInvalidHostname);
    cu_rel_error_1(err);
    EXPECT_EQ(s.nodes->getRcpByHostname(""), nullptr);
    EXPECT_EQ(s.nodes->getRcpByUniversalId(0), nullptr);
}

// A Hostname must be a host name (letters, digits, dots and hyphens, 1 to 255, not beginning
// with '-' or '.') and none of the access-control file's own identities: a name that could
// forge lines of a listing, carry terminal escapes or bytes that are not text, or stand for
// every caller is refused with 2655-035 at define and at change (both entry points).
TEST(ManagedNodeTable, HostnamesOutsideTheHostNameRuleAreRefusedAtDefineAndChange) {
    // These strings stand on both sides of the length limit, 255 accepted and 256 refused. They
    // must outlive the table below, which keeps only their c_str() pointers.
    const std::string longest(255, 'a');
    const std::string tooLong(256, 'a');
    const std::string huge(1 << 20, 'a');
    struct Case {
        const char* what;
        const char* name;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"one letter", "a", true},
        {"dots, hyphens, digits and capitals", "Node-7.Example.COM", true},
        {"a leading digit", "9lives", true},
        {"255 characters", longest.c_str(), true},
        {"an access-control identity inside a name", "localhost.example", true},
        {"NULL", nullptr, false},
        {"empty", "", false},
        {"a leading hyphen", "-rf", false},
        {"a leading dot", ".hidden", false},
        {"a blank", "a b", false},
        {"a tab", "a\tb", false},
        {"a line end that forges a listing line", "n1\n\tHostname = n2", false},
        {"a carriage return", "n1\rn2", false},
        {"a terminal escape", "\033[2Jn1", false},
        {"a double quote", "a\"b", false},
        {"a backslash", "a\\b", false},
        {"an underscore", "a_b", false},
        {"an at sign", "root@a", false},
        {"the everyone identity", "*", false},
        {"UTF-8 letters", "caf\xc3\xa9", false},
        {"a byte that is not UTF-8", "a\377b", false},
        {"256 characters", tooLong.c_str(), false},
        {"a megabyte", huge.c_str(), false},
        {"LOCALHOST", "LOCALHOST", false},
        {"localhost", "localhost", false},
        {"LocalHost", "LocalHost", false},
        {"UNAUTHENT", "UNAUTHENT", false},
        {"unauthent", "unauthent", false},
    };
    Stage s;
    // This node stays through the whole loop. It is the target of both kinds of change and the
    // single row expected after each case.
    const qz_resource_handle_t h = s.define({str(HostnameId, "node")});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Define.
        cu_error_t* err = nullptr;
        std::vector<rm_attribute_value_t> attrs = {str(HostnameId, c.name)};
        qz_resource_handle_t* made = s.nodes->createResource(nullptr, attrs.data(), 1, &err);
        if (c.valid) {
            ASSERT_NE(made, nullptr) << says(err).msg;
            EXPECT_EQ(s.text(*made, HostnameId), c.name);
            // The accepted node has to go before the next step, which gives the same name to the
            // lasting node and would otherwise meet a name already in use.
            s.nodes->removeResource(*made, 0);
        } else {
            EXPECT_EQ(made, nullptr);
            EXPECT_EQ(says(err).id, kErrInvalidRequest);
            EXPECT_EQ(says(err).msg, kMsgInvalidHostname);
        }
        std::free(made);
        cu_rel_error_1(err);
        EXPECT_EQ(s.rowCount(), 1u);

        // A set request: the name is refused alone, the comment beside it is written.
        RMAttributeIdResponse resp;
        std::vector<rm_attribute_value_t> change = {str(HostnameId, c.name),
                                                    str(UserCommentId, c.what)};
        s.rcp(h)->setAttributeValues(&resp, change.data(), change.size());
        std::vector<int32_t> refused;
        for (auto& e : resp.takeElements())
            if (e.op == RMResponseOp::AttributeResult) {
                refused.push_back(e.id);
                EXPECT_EQ(says(e.error.get()).msg, kMsgInvalidHostname);
            }
        // An AttributeResult element appears only for a refused attribute, so an accepted request
        // leaves this list empty.
        EXPECT_EQ(refused, c.valid ? std::vector<int32_t>{} : std::vector<int32_t>{HostnameId});
        EXPECT_EQ(s.text(h, UserCommentId), c.what);
        EXPECT_EQ(s.text(h, HostnameId), c.valid ? c.name : "node");
        // Name follows Hostname in both outcomes: changed along with it, or left at "node" with
        // it.
        EXPECT_EQ(s.text(h, NameId), c.valid ? c.name : "node");

        // The internal update, all or nothing.
        const std::vector<rm_attribute_value_t> back = {str(HostnameId, "node")};
        const std::vector<rm_attribute_value_t> again = {str(HostnameId, c.name)};
        if (c.valid) {
            // For a valid name the set request has already renamed the node. It is put back to
            // "node" first, so that the update below is a real change and not a repeat of the
            // stored value.
            ASSERT_EQ(s.rcp(h)->updateAttributeValues(back.data(), 1, &err), 0);
        }
        EXPECT_EQ(s.rcp(h)->updateAttributeValues(again.data(), 1, &err), c.valid ? 0 : -1);
        EXPECT_EQ(says(err).msg, c.valid ? 0 : kMsgInvalidHostname);
        cu_rel_error_1(err);
        err = nullptr;
        // Each case has to begin with the node named "node", whichever way the update above ended.
        ASSERT_EQ(s.rcp(h)->updateAttributeValues(back.data(), 1, &err), 0);
    }
}

// A name stored before the rule stays readable and writable as it is, and can be changed to
// a name of the rule.
TEST(ManagedNodeTable, AHostnameStoredBeforeTheRuleStaysUsable) {
    Stage s;
    const qz_resource_handle_t h = s.define({str(HostnameId, "node")});
    s.storeHostnameAsOfOld(h, "old name");
    // After the restart the control point is built from the altered row, as it would be for a node
    // stored long ago.
    s.restart();
    ManagedNodeRcp* r = s.nodes->getRcpByHostname("old name");
    ASSERT_NE(r, nullptr);
    char* host = r->getHostName();
    EXPECT_STREQ(host, "old name");
    std::free(host);
    r->unreserve();

    RMAttributeIdResponse resp;
    // "old name" holds a blank and would be refused as a new name. Here it equals the stored
    // value, so it passes, and the comment sent with it is taken too.
    std::vector<rm_attribute_value_t> same = {str(HostnameId, "old name"), str(UserCommentId, "c")};
    s.rcp(h)->setAttributeValues(&resp, same.data(), same.size());
    for (auto& e : resp.takeElements()) EXPECT_NE(e.op, RMResponseOp::AttributeResult);
    cu_error_t* err = nullptr;
    EXPECT_EQ(s.rcp(h)->updateAttributeValues(same.data(), same.size(), &err), 0);
    EXPECT_EQ(err, nullptr);

    // The exemption covers only the unchanged value; a different name has to meet the rule, as
    // this one does, and Name changes with it.
    std::vector<rm_attribute_value_t> rename = {str(HostnameId, "new-name")};
    s.rcp(h)->setAttributeValues(&resp, rename.data(), rename.size());
    for (auto& e : resp.takeElements()) EXPECT_NE(e.op, RMResponseOp::AttributeResult);
    EXPECT_EQ(s.text(h, HostnameId), "new-name");
    EXPECT_EQ(s.text(h, NameId), "new-name");
}

// Handles come back in the order in which the nodes were defined, so they can be compared index by
// index.
TEST(ManagedNodeTable, AllHandlesInRowOrder) {
    Stage s;
    std::vector<qz_resource_handle_t> handles;
    for (const char* n : {"n0", "n1", "n2"}) handles.push_back(s.define({str(HostnameId, n)}));
    qz_array_t* all = s.nodes->getAllRsrcHandles();
    ASSERT_NE(all, nullptr);
    ASSERT_EQ(all->element_count, 3u);
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_TRUE(qz_handle_equal(all->elements[i].ptr_rsrc_handle, &handles[i]));
    qz_array_free(QZ_RSRC_HANDLE_PTR_ARRAY, all);
}

// Control points are rebuilt from the registry tree alone, so attributes, the derived Name and the
// lookup by UniversalId must all work from what was stored.
TEST(ManagedNodeTable, ARestartFindsEveryNodeWithItsAttributes) {
    Stage s;
    qz_resource_handle_t a =
        s.define({str(HostnameId, "a"), str(UserCommentId, "rack 4"), u64(UniversalIdId, 9)});
    qz_resource_handle_t b = s.define({str(HostnameId, "b")});
    s.restart();
    EXPECT_EQ(s.nodes->rcpCount(), 2u);
    EXPECT_EQ(s.text(a, UserCommentId), "rack 4");
    EXPECT_EQ(s.text(b, NameId), "b");
    EXPECT_EQ(s.rcp(a)->getHostUniversalId(), 9u);
    ManagedNodeRcp* byId = s.nodes->getRcpByUniversalId(9);
    ASSERT_NE(byId, nullptr);
    EXPECT_TRUE(qz_handle_equal(byId->getResourceHandle(), &a));
    byId->unreserve();
}

// The node "mine" gets this node's id by default, while "theirs" names only 0x1234. Under another
// cluster name the second row gets no control point, and the lookups by name do not see it either.
TEST(ManagedNodeTable, OutsideClusterKXOnlyRowsNamingThisNodeAreSeen) {
    Stage s;
    alignas(qz_array_t) unsigned char buf[sizeof(qz_array_t) + sizeof(qz_value_t)];
    auto* list = reinterpret_cast<qz_array_t*>(buf);
    list->element_count = 1;
    list->elements[0].val_uint64 = 0x1234;
    rm_attribute_value_t other{NodeIDsId, QZ_UINT64_ARRAY, {}};
    other.rm_value.ptr_array = list;
    qz_resource_handle_t mine = s.define({str(HostnameId, "mine")});
    s.define({str(HostnameId, "theirs"), other});
    s.stop();
    // The temporary stream is closed at the end of this statement, so the name is in the file
    // before start() builds the classes again.
    std::ofstream(nimba::rooted("/var/qz/cfg/cluster_name")) << "cluster7\n";
    s.start();
    EXPECT_EQ(s.nodes->rcpCount(), 1u);
    EXPECT_NE(s.rcp(mine), nullptr);
    EXPECT_EQ(s.nodes->getRcpByHostname("theirs"), nullptr);
    cu_error_t* err = nullptr;
    EXPECT_EQ(s.nodes->hostnameExists("theirs", &err), 0);
}

// The defines are made at 0, 500 and so on up to 4500 on the manual clock, and the single write
// comes at 5500, which is 1000 after the last of them. Gaps of 500 are too short for a write to
// slip in between.
TEST(ManagedNodeTable, ABurstOfDefinesReachesTheDiskOnceAfterTheDelay) {
    Stage s;
    for (int i = 0; i < 10; ++i) {
        std::string name = "burst" + std::to_string(i);
        s.define({str(HostnameId, name.c_str())});
        s.clock->advance(500);
        // Lets the schedule finish whatever the advance made due, so that the counters are not
        // read while work is still running.
        s.nodes->getMainSchedule()->waitIdle();
    }
    EXPECT_EQ(s.nodes->getTableSyncCount(), 0u);
    EXPECT_TRUE(s.nodes->isTableSyncPending());
    // One "TableSync", beside the power-status registration due 15 s after the start.
    EXPECT_EQ(s.nodes->getMainSchedule()->pendingCount(), 2u);
    // The clock stood at 5000 after the loop; this brings it to 5499, one step short of the write,
    // and the next advance of 1 reaches it.
    s.clock->advance(499);
    s.nodes->getMainSchedule()->waitIdle();
    EXPECT_EQ(s.nodes->getTableSyncCount(), 0u);
    s.clock->advance(1);
    s.nodes->getMainSchedule()->waitIdle();
    EXPECT_EQ(s.nodes->getTableSyncCount(), 1u);
    EXPECT_FALSE(s.nodes->isTableSyncPending());
    // The write has left the schedule and only the power-status registration is still waiting, so
    // no second write was queued.
    EXPECT_EQ(s.nodes->getMainSchedule()->pendingCount(), 1u);
}

}  // namespace
