// Attribute writes of a node in one process: the checks in their order, Name following
// Hostname, the uniqueness of Hostname and UniversalId, per-attribute answers against all or
// nothing, the refused write that leaves the node untouched, the reports in their order and
// only while asked for, the management-request operations and the action dispatcher.
#include <gtest/gtest.h>

#include <cctype>
#include <mutex>
#include <string>
#include <vector>

#include "domain/managed_node/tests/managed_node_fixture.h"
#include "qz/select.h"

namespace {

using namespace mn_test;

// Runs a set request; answers the refused ids with their error ids, in answer order.
std::vector<std::pair<int32_t, int32_t>> set(Stage& s, const qz_resource_handle_t& h,
                                             std::vector<rm_attribute_value_t> attrs) {
    // The response object stays local to the request. Its elements are taken out below, so each
    // call judges the answer to its own request alone.
    RMAttributeIdResponse resp;
    s.rcp(h)->setAttributeValues(&resp, attrs.data(), attrs.size());
    std::vector<std::pair<int32_t, int32_t>> refused;
    auto elements = resp.takeElements();
    EXPECT_FALSE(elements.empty());
    if (!elements.empty()) {
        // Done has to close the answer. A set request that stops half way would otherwise look
        // like one with few refusals.
        EXPECT_EQ(elements.back().op, RMResponseOp::Done);
    }
    // A result element without an error is kept with error id 0, so a success that is answered as
    // an AttributeResult still breaks a comparison with an empty list instead of passing unseen.
    for (auto& e : elements)
        if (e.op == RMResponseOp::AttributeResult)
            refused.push_back({e.id, e.error ? e.error->cu_error_id : 0});
    return refused;
}

// Reads the log without emptying it, which lets a caller count other events afterwards. The result
// has one string per report, so two reports of one name each, {"Hostname", "Name"}, differ from
// one report of both, {"Hostname,Name"}.
std::vector<std::string> changedReports(Stage& s) {
    std::vector<std::string> out;
    for (auto& e : s.log.of("dynamic"))
        if (e.id == ChangedAttributesDynId) {
            std::string joined;
            for (auto& n : e.strings) joined += (joined.empty() ? "" : ",") + n;
            out.push_back(joined);
        }
    return out;
}

// Each row sends one set request to a new node and compares both the refusals and the report.
// Attributes are judged one by one: a refused one does not hold back its neighbours, as the row
// with a used Hostname and a comment that is kept shows.
TEST(ManagedNodeUpdate, SetChecksEachAttributeInOrder) {
    struct Case {
        const char* what;
        std::vector<rm_attribute_value_t> attrs;
        std::vector<std::pair<int32_t, int32_t>> refused;
        std::vector<std::string> changed;  // the one ChangedAttributes report, if any
    };
    // Rows that break two rules at once fix the order of the checks. A number for Name is both
    // read-only and of the wrong type and must answer read-only; a second UserComment of the wrong
    // type must answer repeated. An id counts as repeated once it has been written, not when its
    // first value was refused, and a rename writes Name too, so a Name that follows it is a
    // repeat.
    const std::vector<Case> cases = {
        {"id 38", {str(38, "x")}, {{38, RM_COMMON_ERR_BAD_ATTR_ID}}, {}},
        {"id -1", {str(-1, "x")}, {{-1, RM_COMMON_ERR_BAD_ATTR_ID}}, {}},
        {"ResourceHandle",
         {{ResourceHandleId, QZ_RSRC_HANDLE_PTR, {}}},
         {{0, RM_COMMON_ERR_READ_ONLY}},
         {}},
        {"Variety", {u32(VarietyId, 1)}, {{VarietyId, RM_COMMON_ERR_READ_ONLY}}, {}},
        {"Name", {str(NameId, "x")}, {{NameId, RM_COMMON_ERR_READ_ONLY}}, {}},
        {"NodeIDs", {{NodeIDsId, QZ_UINT64_ARRAY, {}}}, {{NodeIDsId, RM_COMMON_ERR_READ_ONLY}}, {}},
        {"read-only before type", {u32(NameId, 1)}, {{NameId, RM_COMMON_ERR_READ_ONLY}}, {}},
        {"wrong type", {u32(UserCommentId, 1)}, {{UserCommentId, RM_COMMON_ERR_DATA_TYPE}}, {}},
        {"repeat before type",
         {str(UserCommentId, "1"), u32(UserCommentId, 2)},
         {{UserCommentId, kErrAttrRepeated}},
         {"UserComment"}},
        {"repeat of a written id",
         {str(UserCommentId, "1"), str(UserCommentId, "2")},
         {{UserCommentId, kErrAttrRepeated}},
         {"UserComment"}},
        {"repeat of a refused id is checked again",
         {u32(UserCommentId, 1), str(UserCommentId, "2")},
         {{UserCommentId, RM_COMMON_ERR_DATA_TYPE}},
         {"UserComment"}},
        {"AllowManageRequest 2",
         {u32(AllowManageRequestId, 2)},
         {{AllowManageRequestId, kErrDomainFailure}},
         {}},
        {"AllowManageRequest 1", {u32(AllowManageRequestId, 1)}, {}, {"AllowManageRequest"}},
        {"AllowManageRequest 0", {u32(AllowManageRequestId, 0)}, {}, {"AllowManageRequest"}},
        {"Hostname of another node, and a comment",
         {str(HostnameId, "other"), str(UserCommentId, "kept")},
         {{HostnameId, kErrInvalidRequest}},
         {"UserComment"}},
        {"empty Hostname", {str(HostnameId, "")}, {{HostnameId, kErrInvalidRequest}}, {}},
        {"NULL Hostname", {str(HostnameId, nullptr)}, {{HostnameId, kErrInvalidRequest}}, {}},
        {"the same Hostname is written again, without Name",
         {str(HostnameId, "node")},
         {},
         {"Hostname"}},
        {"UniversalId of another node",
         {u64(UniversalIdId, 200)},
         {{UniversalIdId, kErrInvalidRequest}},
         {}},
        {"its own UniversalId", {u64(UniversalIdId, 100)}, {}, {"UniversalId"}},
        {"Name after a rename is a repeat",
         {str(HostnameId, "renamed"), str(NameId, "x")},
         {{NameId, kErrAttrRepeated}},
         {"Hostname,Name"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Stage s;
        // Nodes stored by the row before would still be there, and the two defines below would
        // then meet names and ids already in use.
        s.removeAll();
        // The ids 100 and 200 serve the UniversalId rows: 100 is the node's own and may be written
        // again, 200 belongs to the second node and is refused.
        qz_resource_handle_t h = s.define({str(HostnameId, "node"), u64(UniversalIdId, 100)});
        s.define({str(HostnameId, "other"), u64(UniversalIdId, 200)});
        s.monitor(s.rcp(h), {ChangedAttributesDynId});
        // Drops what the defines and the start of monitoring have logged, so that the reports read
        // below come from the set request.
        s.log.take();
        EXPECT_EQ(set(s, h, c.attrs), c.refused);
        // An empty expectation means that no report came at all. Comparing with a vector that
        // holds one empty string would instead ask for a report without names.
        EXPECT_EQ(changedReports(s), c.changed.empty() ? std::vector<std::string>{}
                                                       : std::vector<std::string>{c.changed});
    }
}

// Follows one rename through each place that knows the name: the attributes, the lookup by name,
// the node groups and the report. Then it repeats the request with the name already held.
TEST(ManagedNodeUpdate, RenameMovesNameWithHostnameAndTellsTheGroups) {
    Stage s;
    qz_resource_handle_t h = s.define({str(HostnameId, "a")});
    s.monitor(s.rcp(h), {ChangedAttributesDynId});
    // The define has told the groups and the log as well. Both are emptied here so that the exact
    // lists below hold the rename alone.
    s.groups->take();
    s.log.take();
    EXPECT_TRUE(set(s, h, {str(HostnameId, "b")}).empty());
    EXPECT_EQ(s.text(h, HostnameId), "b");
    EXPECT_EQ(s.text(h, NameId), "b");
    // A rename reaches the groups as one call with the old and the new name. The plain "attr" call
    // must not come on top of it, which is why the whole list is compared.
    EXPECT_EQ(s.groups->take(), std::vector<std::string>{"delOrChange a b"});
    EXPECT_EQ(changedReports(s), std::vector<std::string>{"Hostname,Name"});
    // The old name has to leave the lookup in the same step. If it stayed, a later define of "a"
    // would be taken for a duplicate.
    EXPECT_EQ(s.nodes->getRcpByHostname("a"), nullptr);
    cu_error_t* err = nullptr;
    EXPECT_EQ(s.nodes->hostnameExists("b", &err), 1);
    // The same name again: written, no Name, no rename callback.
    EXPECT_TRUE(set(s, h, {str(HostnameId, "b")}).empty());
    EXPECT_EQ(s.groups->take(), std::vector<std::string>{"attr"});
}

// Uses the other write path, updateAttributeValues, which answers with a single result and error.
// One refused attribute fails the whole request, and strings equal to the stored ones are left out
// of the write.
TEST(ManagedNodeUpdate, UpdateIsAllOrNothingAndSkipsUnchangedStrings) {
    Stage s;
    qz_resource_handle_t h = s.define({str(HostnameId, "node"), str(UserCommentId, "old")});
    s.define({str(HostnameId, "other")});
    // The rows share this one node, so each starts from what the row before has left.
    ManagedNodeRcp* r = s.rcp(h);
    s.monitor(r, {ChangedAttributesDynId, ConfigChangedDynId});
    s.groups->take();
    s.log.take();

    struct Case {
        const char* what;
        std::vector<rm_attribute_value_t> attrs;
        int result;
        ErrorSays error;
        std::string comment;  // UserComment afterwards
        std::vector<std::string> changed;
    };
    // The order of the rows matters. The first three need UserComment to be still "old", and the
    // last one changes it to "new"; a row added after it has to expect "new". In both failing rows
    // the good comment comes first, so a write done before all checks are finished would show as
    // "new".
    const std::vector<Case> cases = {
        {"a used Hostname fails the whole request",
         {str(UserCommentId, "new"), str(HostnameId, "other")},
         -1,
         {kErrInvalidRequest, kMsgHostnameExists, "other"},
         "old",
         {}},
        {"a refused attribute after a good one",
         {str(UserCommentId, "new"), str(NameId, "x")},
         -1,
         {RM_COMMON_ERR_READ_ONLY, 0, ""},
         "old",
         {}},
        {"only unchanged strings write nothing",
         {str(HostnameId, "node"), str(UserCommentId, "old")},
         0,
         {},
         "old",
         {}},
        {"a changed string among unchanged ones",
         {str(HostnameId, "node"), str(UserCommentId, "new")},
         0,
         {},
         "new",
         {"UserComment"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cu_error_t* err = nullptr;
        EXPECT_EQ(r->updateAttributeValues(c.attrs.data(), c.attrs.size(), &err), c.result);
        ErrorSays got = says(err);
        EXPECT_EQ(got.id, c.error.id);
        // A message number of 0 in the table stands for one that is not compared, as in the
        // read-only row. The error id and the argument are compared for each row.
        if (c.error.msg) {
            EXPECT_EQ(got.msg, c.error.msg);
        }
        EXPECT_EQ(got.arg, c.error.arg);
        if (err) cu_rel_error_1(err);
        EXPECT_EQ(s.text(h, UserCommentId), c.comment);
        EXPECT_EQ(changedReports(s), c.changed.empty() ? std::vector<std::string>{}
                                                       : std::vector<std::string>{c.changed});
        // ConfigChanged must pulse once for a request that stored something and not at all for one
        // that failed or found nothing to change. The take() in the loop also empties the log for
        // the next row.
        size_t pulses = 0;
        for (auto& e : s.log.take())
            if (e.what == "dynamic" && e.id == ConfigChangedDynId) ++pulses;
        EXPECT_EQ(pulses, c.changed.empty() ? 0u : 1u);
    }
}

// The name change fails only when the new row is handed to the distributed table, after the checks
// of the attributes have passed. The test shows that the failure reaches each attribute of the
// request and that neither the node nor its published row has moved.
TEST(ManagedNodeUpdate, ARefusedWriteAnswersEveryAttributeAndLeavesTheNode) {
    Stage s;
    qz_resource_handle_t h =
        s.define({str(HostnameId, "a"), u64(UniversalIdId, 9), str(UserCommentId, "old")});
    s.monitor(s.rcp(h), {ChangedAttributesDynId, ConfigChangedDynId});
    {
        // The client's settings are shared with the threads that dispatch events, so the list is
        // replaced under the client's mutex.
        std::lock_guard lock(s.client->mutex);
        s.client->refuseAddOf = {"b"};
    }
    s.log.take();
    s.groups->take();
    auto refused = set(s, h, {str(HostnameId, "b"), str(UserCommentId, "new")});
    // The rename's removal went through and its add was refused: the old row is back.
    ASSERT_EQ(s.client->table().count(9), 1u);
    EXPECT_EQ(s.client->table().at(9).host, "a");
    // Three refusals answer a request of two attributes: Name was added by the rename and is
    // answered right after Hostname. UserComment is refused too, although nothing is wrong with
    // it, because it belongs to the same write.
    const std::vector<std::pair<int32_t, int32_t>> expected = {
        {HostnameId, kErrDistributedInfo},
        {NameId, kErrDistributedInfo},
        {UserCommentId, kErrDistributedInfo}};
    EXPECT_EQ(refused, expected);
    EXPECT_EQ(s.text(h, HostnameId), "a");
    EXPECT_EQ(s.text(h, NameId), "a");
    EXPECT_EQ(s.text(h, UserCommentId), "old");
    // Nothing was stored, so neither the monitors nor the groups may hear of it. A report here
    // would announce a change that a reader of the node cannot find.
    EXPECT_TRUE(s.log.of("dynamic").empty());
    EXPECT_TRUE(s.groups->take().empty());
    cu_error_t* err = nullptr;
    // Both names are asked for. The lookup must have taken back "a" and must not have kept "b", or
    // a later define of "b" would fail for no visible reason.
    EXPECT_EQ(s.nodes->hostnameExists("a", &err), 1);
    EXPECT_EQ(s.nodes->hostnameExists("b", &err), 0);
}

// Whether a name is another node's Hostname in any mix of cases, as the whole table answers
// it: every row whose Hostname matches the name case-blind, by a pattern selection.
bool takenBySelection(Stage& s, const char* name, const qz_resource_handle_t* self) {
    // Builds a pattern with one bracket pair per character, holding both cases of a letter. "n-2."
    // becomes "^[nN][-][2][.]$": inside brackets the dot stands for itself, and the two anchors
    // keep "node" from matching "node1".
    std::string pattern = "^";
    for (const char* c = name; *c != '\0'; ++c) {
        // The character functions take an int and are undefined for negative values other than
        // EOF, which a plain char above 127 may give.
        const unsigned char u = static_cast<unsigned char>(*c);
        pattern += '[';
        pattern += static_cast<char>(std::isalpha(u) ? std::tolower(u) : u);
        if (std::isalpha(u)) pattern += static_cast<char>(std::toupper(u));
        pattern += ']';
    }
    const std::string select = "Hostname =~ " + qz::select::quote(pattern + "$");
    static const char* const kColumns[] = {"ResourceHandle"};
    bool taken = false;
    s.nodes->getTable()->visitRows(kColumns, 1, select.c_str(), [&](const qz_value_t* const v[]) {
        // Without a node of its own any matching row counts as taken. With one, its own row is
        // passed over, and a row without a handle counts as another node's.
        if (self == nullptr || v[0] == nullptr || !qz_handle_equal(v[0]->ptr_rsrc_handle, self))
            taken = true;
    });
    return taken;
}

// hostnameTakenByOther is checked against a search of the whole table after each kind of change,
// including changes that are undone. Names that are given up must become free and names that are
// kept must stay taken.
TEST(ManagedNodeUpdate, ANameTakenInAnyCaseFollowsEveryChangeOfTheTable) {
    Stage s;
    const qz_resource_handle_t a = s.define({str(HostnameId, "node1"), u64(UniversalIdId, 1)});
    const qz_resource_handle_t b =
        s.define({str(HostnameId, "Node-2.example"), u64(UniversalIdId, 2)});
    // self is the node that asks, whose own name does not count against it. NULL asks on behalf of
    // no node, so each match counts.
    struct Probe {
        const char* name;
        const qz_resource_handle_t* self;
        bool taken;
    };
    // Both answers are compared with the same expected value. When one of them fails alone, it
    // tells whether the name lookup or the table itself is wrong.
    auto check = [&](const char* when, std::vector<Probe> probes) {
        for (const Probe& p : probes) {
            SCOPED_TRACE(std::string(when) + ": " + p.name);
            EXPECT_EQ(s.nodes->hostnameTakenByOther(p.name, p.self), p.taken);
            EXPECT_EQ(takenBySelection(s, p.name, p.self), p.taken);
        }
    };
    // The free names are near misses: "node" and "node10" differ from "node1" in length, and
    // "node-2-example" has a dash where the stored name has a dot.
    check("defined", {{"node1", nullptr, true},
                      {"NODE1", &a, false},  // the node's own name
                      {"NODE1", &b, true},
                      {"node-2.EXAMPLE", &b, false},
                      {"node-2.EXAMPLE", &a, true},
                      {"node2", nullptr, false},
                      {"node", nullptr, false},
                      {"node10", nullptr, false},
                      {"node-2-example", nullptr, false}});

    EXPECT_TRUE(set(s, a, {str(HostnameId, "Alpha1")}).empty());
    check("renamed", {{"node1", nullptr, false}, {"ALPHA1", &b, true}, {"alpha1", &a, false}});

    // A rename the distributed table refuses is undone: the old name stands again.
    {
        std::lock_guard lock(s.client->mutex);
        s.client->refuseAddOf = {"gamma"};
    }
    // The refusals must not be empty here. If the rename went through, the probes for an undone
    // rename would test something else.
    EXPECT_FALSE(set(s, b, {str(HostnameId, "gamma")}).empty());
    check("rename undone", {{"GAMMA", nullptr, false}, {"node-2.example", &a, true}});

    // A define whose row is removed again after the distributed table refused it.
    s.client->refuseAdd = true;
    EXPECT_EQ(s.defineError({str(HostnameId, "delta"), u64(UniversalIdId, 4)}).id,
              kErrDistributedInfo);
    s.client->refuseAdd = false;
    check("define undone", {{"DELTA", nullptr, false}});

    RMUndefineResourcesResponse removed;
    // The handle in b outlives its node. The probes that follow therefore use it merely as a
    // handle that differs from that of a.
    s.nodes->undefineResources(&removed, nullptr, &b, 1);
    check("removed", {{"node-2.example", nullptr, false}, {"Node-2.Example", &a, false}});

    // A removal the distributed table refuses keeps the node and its name.
    s.client->refuseRemove = true;
    RMUndefineResourcesResponse kept;
    s.nodes->undefineResources(&kept, nullptr, &a, 1);
    s.client->refuseRemove = false;
    check("removal refused", {{"alpha1", nullptr, true}, {"Alpha1", &b, true}});

    // What is no host name cannot be shown to be free.
    for (const char* name : {"", "alpha_1", "alpha1 ", "*"}) {
        SCOPED_TRACE(name);
        // The node that asks owns "Alpha1", and still these names are answered as taken. The test
        // for a proper name thus comes before the exemption of the own name.
        EXPECT_TRUE(s.nodes->hostnameTakenByOther(name, &a));
    }
    EXPECT_TRUE(s.nodes->hostnameTakenByOther(nullptr, &a));
}

// A step that follows a stored change fails (the node groups throw): the change is answered as
// done and reported, and the failure is traced and logged under the step's name. The same for
// a removal, whose node is gone.
TEST(ManagedNodeUpdate, AFailingStepAfterAStoredChangeLeavesItDone) {
    struct Case {
        const char* what;
        bool internal;  // updateAttributeValues, else a set request
        std::vector<rm_attribute_value_t> attrs;
        const char* host;
        const char* comment;
        std::string changed;
        const char* step;
    };
    // The four rows pair each write path, the set request and the internal update, with each group
    // callback. A plain attribute change fails in nodeAttrChangeCB, a rename in nodeDelOrChangeCB,
    // and the expected step name follows from that.
    const std::vector<Case> cases = {
        {"set of a comment",
         false,
         {str(UserCommentId, "new")},
         "a",
         "new",
         "UserComment",
         "NodeGroupRccp::nodeAttrChangeCB"},
        {"set of a new name",
         false,
         {str(HostnameId, "b")},
         "b",
         "old",
         "Hostname,Name",
         "NodeGroupRccp::nodeDelOrChangeCB"},
        {"update of a comment",
         true,
         {str(UserCommentId, "new")},
         "a",
         "new",
         "UserComment",
         "NodeGroupRccp::nodeAttrChangeCB"},
        {"update of a new name",
         true,
         {str(HostnameId, "b")},
         "b",
         "old",
         "Hostname,Name",
         "NodeGroupRccp::nodeDelOrChangeCB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Stage s;
        s.removeAll();
        Logging logging;
        const qz_resource_handle_t h = s.define({str(HostnameId, "a"), str(UserCommentId, "old")});
        s.monitor(s.rcp(h), {ChangedAttributesDynId});
        // Set after the define, so that the groups throw for the change under test and not while
        // the node is being created.
        s.groups->throwOnChange = true;
        s.log.take();
        if (c.internal) {
            cu_error_t* err = nullptr;
            EXPECT_EQ(s.rcp(h)->updateAttributeValues(c.attrs.data(), c.attrs.size(), &err), 0);
            EXPECT_EQ(err, nullptr);
            cu_rel_error_1(err);
        } else {
            EXPECT_TRUE(set(s, h, c.attrs).empty());
        }
        // The stored values are read back from the node: a step that fails late must not roll back
        // what the distributed table and the row already hold.
        EXPECT_EQ(s.text(h, HostnameId), c.host);
        EXPECT_EQ(s.text(h, UserCommentId), c.comment);
        EXPECT_EQ(changedReports(s), std::vector<std::string>{c.changed});
        EXPECT_TRUE(Logging::traced(std::string(c.step) + ": error")) << tolmrm_test::traceText();
        EXPECT_TRUE(Logging::logged(c.step));
    }

    // The removal gets a stage of its own, emptied first, because the row count below must reach
    // 0.
    Stage s;
    s.removeAll();
    Logging logging;
    const qz_resource_handle_t h = s.define({str(HostnameId, "a")});
    s.monitorClass({ResourceUndefinedClassId});
    s.groups->throwOnChange = true;
    s.log.take();
    RMUndefineResourcesResponse resp;
    s.nodes->undefineResources(&resp, nullptr, &h, 1);
    auto elements = resp.takeElements();
    // One element for the node and then the closing one. The first carries no error although the
    // groups threw, since the node was really removed.
    ASSERT_EQ(elements.size(), 2u);
    EXPECT_EQ(elements[0].error, nullptr);
    EXPECT_EQ(s.rcp(h), nullptr);
    EXPECT_EQ(s.rowCount(), 0u);
    EXPECT_EQ(s.log.of("undefined").size(), 1u);
    EXPECT_TRUE(Logging::logged("NodeGroupRccp::nodeDelOrChangeCB"));
}

// Fixes the sequence in which a client sees one write: first the end of the answer, then the
// persistent notification, then the dynamic reports. A client that reacts to a report may thus
// rely on its own request having been answered.
TEST(ManagedNodeUpdate, ReportsFollowTheAnswerInTheirOrder) {
    Stage s;
    qz_resource_handle_t h = s.define({str(HostnameId, "a")});
    ManagedNodeRcp* r = s.rcp(h);
    s.monitor(r, {ConfigChangedDynId, ChangedAttributesDynId, InstallStatusDynId});
    s.notifyOn(r, {ModeId});
    s.log.take();
    // This sink writes into the same log as the reports. With a response that kept its elements to
    // itself, the answer could not be placed among them.
    RMAttributeIdResponse resp(std::make_shared<LoggingResponseSink>(s.log));
    std::vector<rm_attribute_value_t> attrs = {str(UserCommentId, "c"), str(ModeId, "Managed")};
    r->setAttributeValues(&resp, attrs.data(), attrs.size());
    auto events = s.log.take();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0].what, "done");
    EXPECT_EQ(events[1].what, "persistent");
    // Two attributes were written, but the notification names Mode alone because that is the one
    // registered with notifyOn. The ChangedAttributes report names both, in the order of the
    // request.
    EXPECT_EQ(events[1].ids, std::vector<int32_t>{ModeId});
    EXPECT_EQ(events[2].what, "dynamic");
    EXPECT_EQ(events[2].id, ConfigChangedDynId);
    EXPECT_EQ(events[2].value, 1u);
    EXPECT_EQ(events[3].id, ChangedAttributesDynId);
    EXPECT_EQ(events[3].strings, (std::vector<std::string>{"UserComment", "Mode"}));
    EXPECT_EQ(events[4].id, InstallStatusDynId);
    EXPECT_EQ(events[4].strings, std::vector<std::string>{"Managed"});

    // Without Mode there is no InstallStatus report; unmonitored, nothing at all.
    attrs = {str(UserCommentId, "d")};
    RMAttributeIdResponse again;
    r->setAttributeValues(&again, attrs.data(), attrs.size());
    for (auto& e : s.log.take()) EXPECT_NE(e.id, InstallStatusDynId);
    // Monitoring does not survive the restart. The node is looked up again by its handle
    // afterwards, since r belongs to the run before it.
    s.restart();
    RMAttributeIdResponse quiet;
    s.rcp(h)->setAttributeValues(&quiet, attrs.data(), attrs.size());
    EXPECT_TRUE(s.log.take().empty());
}

// InstallStatus depends on Mode being in the request and on something having been written, not on
// Mode having changed. The rows tell these conditions apart.
TEST(ManagedNodeUpdate, InstallStatusFollowsAModeInTheRequestEvenWhenUnchanged) {
    Stage s;
    qz_resource_handle_t h = s.define({str(HostnameId, "a")});
    ManagedNodeRcp* r = s.rcp(h);
    s.monitor(r, {ChangedAttributesDynId, InstallStatusDynId});
    s.log.take();
    struct Case {
        const char* what;
        std::vector<rm_attribute_value_t> attrs;
        std::vector<std::string> events;  // dynamic reports: "<id>:<texts>"
    };
    // The rows run on one node and in this order. The new node has Mode "PreManaged", which the
    // first and third rows need as the unchanged value; the last row changes it to "Managed".
    const std::vector<Case> cases = {
        {"Mode unchanged beside a change: the current Mode is reported",
         {str(ModeId, "PreManaged"), str(UserCommentId, "c1")},
         {"3:UserComment", "4:PreManaged"}},
        {"no Mode: no InstallStatus", {str(UserCommentId, "c2")}, {"3:UserComment"}},
        {"only an unchanged Mode: nothing written, nothing reported",
         {str(ModeId, "PreManaged")},
         {}},
        {"a changed Mode", {str(ModeId, "Managed")}, {"3:Mode", "4:Managed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cu_error_t* err = nullptr;
        EXPECT_EQ(r->updateAttributeValues(c.attrs.data(), c.attrs.size(), &err), 0);
        EXPECT_EQ(err, nullptr);
        std::vector<std::string> got;
        for (auto& e : s.log.take()) {
            if (e.what != "dynamic") continue;
            // Writes a report as its id, a colon and its texts, so {"Managed"} under id 4 becomes
            // "4:Managed". One list then compares the kind, the content and the order of the
            // reports.
            std::string joined = std::to_string(e.id) + ":";
            for (size_t i = 0; i < e.strings.size(); ++i) joined += (i ? "," : "") + e.strings[i];
            got.push_back(joined);
        }
        EXPECT_EQ(got, c.events);
    }
}

TEST(ManagedNodeUpdate, AWriteToANodeWhoseRowIsGoneRefusesEveryAttribute) {
    // The row of a node can vanish under a reserved object (a removal racing the request);
    // no attribute of the request may then read as written.
    Stage s;
    qz_resource_handle_t h = s.define({str(HostnameId, "a")});
    ManagedNodeRcp* r = s.rcp(h);
    // The reservation keeps the object usable while its row is taken away, and is given back at
    // the end of the test.
    r->reserve();
    // Deletes the row directly in the table. The regular removal would take the node object out as
    // well, and the state wanted here is an object without a row.
    s.nodes->getTable()->deleteRows("ResourceHandle == $RH", &h);
    RMAttributeIdResponse resp;
    std::vector<rm_attribute_value_t> attrs = {str(UserCommentId, "c"), u32(NameId, 1),
                                               str(HostnameId, "b")};
    r->setAttributeValues(&resp, attrs.data(), attrs.size());
    auto elements = resp.takeElements();
    std::vector<int32_t> refused;
    for (auto& e : elements) {
        if (e.op != RMResponseOp::AttributeResult) continue;
        EXPECT_NE(e.error, nullptr);
        refused.push_back(e.id);
    }
    // Each attribute of the request is answered once and in its order, including the number for
    // Name, which would have been refused in any case. No extra Name is answered for the Hostname,
    // as this rename was never stored.
    EXPECT_EQ(refused, (std::vector<int32_t>{UserCommentId, NameId, HostnameId}));
    ASSERT_FALSE(elements.empty());
    EXPECT_EQ(elements.back().op, RMResponseOp::Done);
    cu_error_t* err = nullptr;
    EXPECT_EQ(r->updateAttributeValues(attrs.data(), 1, &err), -1);
    EXPECT_NE(err, nullptr);
    if (err) cu_rel_error_1(err);
    r->unreserve();
}

// Goes through the answers of isAllowMngReq: 0 for a node not known, 1 for a known one without
// permission, 2 with permission, and 127 with an error when the name and the id point to different
// nodes.
TEST(ManagedNodeUpdate, OneShotPermissionAndManagedMode) {
    Stage s;
    qz_resource_handle_t h = s.define({str(HostnameId, "n"), u64(UniversalIdId, 3)});
    s.define({str(HostnameId, "m")});
    cu_error_t* err = nullptr;
    EXPECT_EQ(s.nodes->isAllowMngReq("unknown", 0, &err), 0);
    EXPECT_EQ(s.nodes->isAllowMngReq("n", 3, &err), 1);
    EXPECT_TRUE(set(s, h, {u32(AllowManageRequestId, 1)}).empty());
    EXPECT_EQ(s.nodes->isAllowMngReq("n", 3, &err), 2);
    s.monitor(s.rcp(h), {ChangedAttributesDynId});
    s.log.take();
    s.nodes->resetAllowManageReqAttr("n");
    EXPECT_EQ(s.nodes->isAllowMngReq("n", 3, &err), 1);
    EXPECT_EQ(changedReports(s), std::vector<std::string>{"AllowManageRequest"});
    // "m" names one node and the id 3 belongs to "n". Neither may win, because the permission of
    // one node would then be used for the other.
    EXPECT_EQ(s.nodes->isAllowMngReq("m", 3, &err), 127);
    EXPECT_EQ(says(err).id, kErrTwoNodesMatch);
    cu_rel_error_1(err);
    err = nullptr;

    s.log.take();
    s.nodes->reqNodeMgmtSuccCB("n");
    EXPECT_EQ(s.text(h, ModeId), "Managed");
    EXPECT_EQ(changedReports(s), std::vector<std::string>{"Mode"});
    // Mode takes any mix of cases. The odd spelling shows in the next step whether the callback
    // writes the value again.
    EXPECT_TRUE(set(s, h, {str(ModeId, "mAnAgEd")}).empty());
    s.log.take();
    s.groups->take();
    s.nodes->reqNodeMgmtSuccCB("n");
    EXPECT_EQ(s.text(h, ModeId), "mAnAgEd");
    // The node counts as managed already, so its Mode keeps the odd spelling and nothing is
    // reported. The groups are told all the same.
    EXPECT_TRUE(changedReports(s).empty());
    EXPECT_EQ(s.groups->take(), std::vector<std::string>{"attr"});
    // One "TableSync", beside the power-status registration due 15 s after the start.
    EXPECT_EQ(s.nodes->getMainSchedule()->pendingCount(), 2u);
}

TEST(ManagedNodeUpdate, CreateOrUpdateAnswersTheNodeId) {
    Stage s;
    std::vector<rm_attribute_value_t> attrs = {str(HostnameId, "fresh"), u64(UniversalIdId, 8),
                                               str(InstallOSNameId, "os1")};
    cu_error_t* err = nullptr;
    EXPECT_EQ(
        s.nodes->createOrUpdateResourceRetNodeId("fresh", 8, attrs.data(), attrs.size(), &err),
        s.rmcp->getNodeId());
    EXPECT_EQ(err, nullptr);
    attrs[2] = str(InstallOSNameId, "os2");
    // The second call finds the node made by the first and changes it. The single row and the new
    // InstallOSName below show that it updated the node and did not define another.
    EXPECT_EQ(
        s.nodes->createOrUpdateResourceRetNodeId("fresh", 8, attrs.data(), attrs.size(), &err),
        s.rmcp->getNodeId());
    EXPECT_EQ(s.rowCount(), 1u);
    ManagedNodeRcp* r = s.nodes->getRcpByUniversalId(8);
    ASSERT_NE(r, nullptr);
    // The string is a copy that belongs to the caller, hence the free. The lookup by id has also
    // reserved the object, which the unreserve gives back.
    char* os = r->getAttrValue(InstallOSNameId).ptr_char;
    EXPECT_STREQ(os, "os2");
    std::free(os);
    r->unreserve();
    attrs[0] = str(HostnameId, "");
    // 0 is the answer of a failed call, told apart from the node id that both good calls return.
    EXPECT_EQ(
        s.nodes->createOrUpdateResourceRetNodeId("fresh", 8, attrs.data(), attrs.size(), &err), 0u);
    EXPECT_EQ(says(err).msg, kMsgInvalidHostname);
    cu_rel_error_1(err);
}

TEST(ManagedNodeUpdate, ActionsAndDynamicSetters) {
    Stage s;
    qz_resource_handle_t h = s.define({str(HostnameId, "n")});
    ManagedNodeRcp* r = s.rcp(h);
    struct Case {
        int32_t index;
        int32_t error;
    };
    // Index 0 is the one action these rows accept as an index; with no input it fails on the input
    // instead. The indexes next to it on both sides, 1 and -1, fail on the index.
    for (Case c : {Case{1, RM_COMMON_ERR_ACTION_INDEX}, Case{-1, RM_COMMON_ERR_ACTION_INDEX},
                   Case{0, kErrBadActionInput}}) {
        RMActionResponse resp;
        r->invokeAction(&resp, c.index, nullptr);
        auto elements = resp.takeElements();
        ASSERT_EQ(elements.size(), 2u);
        EXPECT_EQ(elements[0].op, RMResponseOp::ActionError);
        ASSERT_NE(elements[0].error, nullptr);
        EXPECT_EQ(elements[0].error->cu_error_id, c.error);
        EXPECT_EQ(elements[1].op, RMResponseOp::Done);
    }
    s.monitor(r, {StatusDynId, PowerStatusDynId});
    s.log.take();
    // 127 is what both states hold at the start. Setting a state to the value it has reports
    // nothing, while the changes to 1 and 0 below report once each.
    r->setHeartbeat(127);
    r->setPowerStatus(127);
    EXPECT_TRUE(s.log.take().empty());
    r->setHeartbeat(1);
    r->setPowerStatus(0);
    auto events = s.log.take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].id, StatusDynId);
    EXPECT_EQ(events[0].value, 1u);
    EXPECT_EQ(events[1].id, PowerStatusDynId);
    EXPECT_EQ(events[1].value, 0u);
}

}  // namespace
