// The node table's reach beyond the daemon, on the in-memory client: the names and addresses of
// a row, the whole and single publications of the distributed node table (the state table of a
// change of identity, a failing add that leaves the old row), the start-up and local chains
// with their retries, the "ConfigChanged" and PowerStatus events, the demotion or removal of a
// node whose entry is gone, "SyncData" and its answer rule, the removal of a node's entry, and
// the stop that ends the sessions and waits for their threads.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cu/root.h"
#include "domain/managed_node/tests/managed_node_fixture.h"
#include "domain/node_wbx/node_wbx_iface.h"

namespace {

using namespace mn_test;
using fake_wbx::Event;
using fake_wbx::HostEntry;
using fake_wbx::Pair;
using fake_wbx::Row;

const char* const kServer = "mgmt.example.net";  // the fake's primary host name of this server

uint32_t statusOf(Stage& s, const qz_resource_handle_t& h) { return s.rcp(h)->getStatus(); }

Event configChanged(const std::string& node, const std::string& server, int32_t errnum = 0,
                    uint32_t flags = 0) {
    // The event carries the node it came from in its own field and the server whose entry changed
    // as a string. An empty server leaves that string out altogether, which is how an event
    // without a server name is made.
    Event e;
    e.errnum = errnum;
    e.flags = flags;
    e.node = node;
    e.numbers = {{"ConfigChanged", 1}};
    if (!server.empty()) e.strings = {{"Hostname", server}};
    return e;
}

Event power(const std::string& host, int32_t errnum, uint32_t value) {
    Event e;
    // Here the node is named by the Hostname string and the node field stays empty. Without a host
    // the event speaks of no node at all.
    e.errnum = errnum;
    e.numbers = {{"PowerStatus", value}};
    if (!host.empty()) e.strings = {{"Hostname", host}};
    return e;
}

// Advances the clock and lets the main schedule act on it.
void advance(Stage& s, int64_t ms) {
    s.clock->advance(ms);
    // Waiting until the schedule is idle lets a test check the outcome on its next line instead of
    // racing the schedule's thread.
    s.nodes->getMainSchedule()->waitIdle();
}

// ---- names and addresses -------------------------------------------------------------------

TEST(NodeWBX, NamesAndAddressesOfAHost) {
    // Covers the list of names and addresses of a host: its order, the removal of doubles, the
    // limit on its length and the failure of a name that does not resolve.
    Stage s;
    std::vector<std::string> many;
    // Forty aliases are more than the list takes. Together with the name itself they would give at
    // least 41 entries.
    for (int i = 0; i < 40; ++i) many.push_back("alias" + std::to_string(i));
    s.client->setHost("n1.lab.example",
                      {"n1.lab.example", {"n1", "n1-admin"}, {"10.0.0.1", "10.0.1.1"}});
    s.client->setHost("n2", {"n2.lab.example", {"n2", "n2.lab.example", "n2b"}, {"10.0.0.2"}});
    s.client->setHost("many", {"many.example", many, {"10.0.0.3"}});
    {
        std::lock_guard lock(s.client->mutex);
        s.client->unresolvable = {"ghost"};
    }
    struct Case {
        const char* host;
        int result;
        std::vector<std::string> names;
        std::vector<std::string> addresses;
    };
    const Case cases[] = {
        // The part before the first '.' follows the name; no name is listed twice.
        {"n1.lab.example", 0, {"n1.lab.example", "n1", "n1-admin"}, {"10.0.0.1", "10.0.1.1"}},
        {"n2", 0, {"n2", "n2.lab.example", "n2b"}, {"10.0.0.2"}},
        {"ghost", -1, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        HostIdList l;
        // "n1" is both the short form of "n1.lab.example" and one of its aliases, yet it is
        // expected once. The name that was asked for always leads these lists, even when the
        // primary name is another one, as with "n2".
        EXPECT_EQ(s.nodes->getWBXIface()->getNameAndIpAddrList(c.host, &l), c.result);
        EXPECT_EQ(std::vector<std::string>(l.names, l.names + l.nameCount), c.names);
        EXPECT_EQ(std::vector<std::string>(l.addresses, l.addresses + l.addressCount), c.addresses);
        // The list is freed after the failing host too. The checks above expect both its counts to
        // be 0 then, so the lists compared are empty.
        NodeWBXIface::freeHostIdsContent(l);
    }
    HostIdList l;
    ASSERT_EQ(s.nodes->getWBXIface()->getNameAndIpAddrList("many", &l), 0);
    EXPECT_EQ(l.nameCount, 32);  // bounded
    NodeWBXIface::freeHostIdsContent(l);
    // The returned name belongs to the caller and is released with free.
    char* primary = s.nodes->getWBXIface()->getPrimaryHostname(nullptr);
    EXPECT_STREQ(primary, kServer);
    std::free(primary);
}

// ---- the distributed node table ------------------------------------------------------------

TEST(NodeWBX, TheWholeTableNamesEveryNodeWithAnIdAndAHostThatResolves) {
    // Three nodes stand for the three outcomes: "a" has an id and resolves, "noid" has no id and
    // is left out for good, and "late" has an id but does not resolve yet, so it is left out and
    // remembered.
    Stage s;
    {
        std::lock_guard lock(s.client->mutex);
        s.client->unresolvable = {"late"};
    }
    s.define({str(HostnameId, "a"), u64(UniversalIdId, 11)});
    s.define({str(HostnameId, "noid")});
    s.define({str(HostnameId, "late"), u64(UniversalIdId, 13)});
    s.client->refreshSuccess = 8;  // "held already" is a success too
    s.restart();                   // the start-up chain publishes the whole table
    auto t = s.client->table();
    EXPECT_EQ(t.size(), 1u);
    ASSERT_EQ(t.count(11), 1u);
    EXPECT_EQ(t[11].host, "a");
    // Counts "late" and not "noid": a node without an id has nothing to publish and must not keep
    // the chain running.
    EXPECT_EQ(s.nodes->getUnresolvedHostCount(), 1u);
    // The host that did not resolve is tried again at each run of the chain until it does.
    s.client->clearPublications();
    advance(s, 20000);
    // The publication replaces the table as a whole and is noted with the ids it names. A host
    // that still fails does not keep id 11 from being published again.
    EXPECT_EQ(s.client->publications(), std::vector<std::string>{"whole 11"});
    {
        std::lock_guard lock(s.client->mutex);
        s.client->unresolvable.clear();
    }
    advance(s, 20000);
    EXPECT_EQ(s.client->table().count(13), 1u);
    EXPECT_EQ(s.nodes->getUnresolvedHostCount(), 0u);
    s.client->clearPublications();
    // This is three times the 20 s between two runs, so a chain that went on without need would
    // show itself.
    advance(s, 60000);
    EXPECT_TRUE(s.client->publications().empty()) << "no run once every host resolved";
    // Only one management-domain session was opened by all these runs.
    EXPECT_EQ(s.client->sessionsStarted(MC_SESSION_OPTS_DM_SCOPE), 2);  // one per start
}

// Checks the calls for one node at a time. They differ for an unknown name: adding it is an error,
// while removing it succeeds because there is no row to remove.
TEST(NodeWBX, SingleRows) {
    Stage s;
    s.define({str(HostnameId, "zero"), u64(UniversalIdId, 0)});
    s.client->clearPublications();
    EXPECT_EQ(s.nodes->addNodeWBXD("zero"), 0);  // no id, no row
    EXPECT_EQ(s.nodes->addNodeWBXD("nobody"), -1);
    EXPECT_EQ(s.nodes->removeNodeWBXD("nobody"), 0);
    EXPECT_TRUE(s.client->publications().empty());
    s.define({str(HostnameId, "b"), u64(UniversalIdId, 21)});
    // The define publishes the row by itself. The node without an id did not, so the list starts
    // with id 21.
    EXPECT_EQ(s.client->publications(), std::vector<std::string>{"add 21 b"});
    // A refresh that answers 8 counts as success and is turned into 0 for the caller. A real
    // refusal is handed on with its own code, as the removal below shows.
    s.client->refreshSuccess = 8;
    EXPECT_EQ(s.nodes->addNodeWBXD("b"), 0);
    s.client->refreshSuccess = 0;
    s.client->refuseRemove = true;
    EXPECT_EQ(s.nodes->removeNodeWBXD("b"), fake_wbx::FakeWBXClient::kRefused);
    s.client->refuseRemove = false;
    EXPECT_EQ(s.nodes->removeNodeWBXD("b"), 0);
    EXPECT_TRUE(s.client->table().empty());
}

// Writes a node's identity straight into its row (what a write did before it publishes).
void storeIdentity(Stage& s, const qz_resource_handle_t& h, const char* host, uint64_t uid) {
    // Hostname and Name get the same value because a node's Name follows its Hostname. The three
    // arrays run in parallel, so a new column needs an entry in each of them.
    qz_value_t name{}, id{};
    name.ptr_char = const_cast<char*>(host);
    id.val_uint64 = uid;
    const char* names[] = {"Hostname", "Name", "UniversalId"};
    const qz_value_t* values[] = {&name, &name, &id};
    const qz_data_type_t types[] = {QZ_CHAR_PTR, QZ_CHAR_PTR, QZ_UINT64};
    // Writing to the table directly publishes nothing, so the publications that a test sees
    // afterwards are those of the call it makes next.
    s.nodes->getTable()->updateFieldsByKey(QZ_RSRC_HANDLE_PTR, handleKey(&h), 3, names, values,
                                           types);
}

// The moves of a node's row when its Hostname or UniversalId changes: what is handed to the
// distributed table, what it holds after, and what is answered. The node "a" is stored with
// its old id (and so published), then given its new identity, then the row follows.
TEST(NodeWBX, UpdateNodeWBXDStateTable) {
    // Each row gives the old and the new identity, the refusals to play and three results: the
    // calls made, in their order, the rows left and the answer. Comparing the calls as well
    // catches a move that ends right but passes through a wrong state.
    struct Case {
        const char* what;
        unsigned long long oldUid;
        const char* newHost;  // NULL: the name stays "a"
        unsigned long long newUid;
        const char* refuseAddOf;  // adds of this host's row are refused
        bool refuseRemove;
        int result;
        std::vector<std::string> publications;
        std::map<uint64_t, std::string> after;  // uid -> host
    };
    const int R = fake_wbx::FakeWBXClient::kRefused;
    // A refused removal weighs differently with and without a new id. When the id stays 5, the add
    // replaces the row under the same key, so the refusal is ignored. When 5 becomes 6, going on
    // would leave the node with two rows, so the move ends there and row 5 stands. An add that
    // fails after a removal puts the old row back, noted as "add 5 a".
    const std::vector<Case> cases = {
        {"same id, no new host", 5, nullptr, 5, "", false, 0, {}, {{5, "a"}}},
        {"same id, same host", 5, "a", 5, "", false, 0, {}, {{5, "a"}}},
        {"same id 0, new host", 0, "b", 0, "", false, 0, {}, {}},
        {"same id, new host", 5, "b", 5, "", false, 0, {"remove 5", "add 5 b"}, {{5, "b"}}},
        {"same id, new host, refused removal not looked at",
         5,
         "b",
         5,
         "",
         true,
         0,
         {"remove 5 refused", "add 5 b"},
         {{5, "b"}}},
        {"same id, new host refused: the old row stays",
         5,
         "b",
         5,
         "b",
         false,
         R,
         {"remove 5", "add 5 b refused", "add 5 a"},
         {{5, "a"}}},
        {"id from 0", 0, nullptr, 7, "", false, 0, {"add 7 a"}, {{7, "a"}}},
        {"id from 0, new host", 0, "b", 7, "", false, 0, {"add 7 b"}, {{7, "b"}}},
        {"id from 0, refused", 0, "b", 7, "b", false, R, {"add 7 b refused"}, {}},
        {"id to 0", 5, nullptr, 0, "", false, 0, {"remove 5"}, {}},
        {"new id", 5, nullptr, 6, "", false, 0, {"remove 5", "add 6 a"}, {{6, "a"}}},
        {"new id, refused removal answered at once",
         5,
         "b",
         6,
         "",
         true,
         R,
         {"remove 5 refused"},
         {{5, "a"}}},
        {"new id refused: the old row is put back",
         5,
         "b",
         6,
         "b",
         false,
         R,
         {"remove 5", "add 6 b refused", "add 5 a"},
         {{5, "a"}}},
        {"new host does not resolve: not published", 5, "ghost", 6, "", false, 0, {"remove 5"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Stage s;
        s.removeAll();  // the cases share one root
        const qz_resource_handle_t h =
            s.define({str(HostnameId, "a"), u64(UniversalIdId, c.oldUid)});
        {
            std::lock_guard lock(s.client->mutex);
            s.client->refuseAddOf = {c.refuseAddOf};
            s.client->unresolvable = {"ghost"};
        }
        s.client->refuseRemove = c.refuseRemove;
        // The define has published "add 5 a" for the rows with an id. It is dropped so that the
        // list holds the move alone.
        s.client->clearPublications();
        // The new identity must be in the row before the call, because updateNodeWBXD looks at
        // what the node is now and not merely at its arguments. The test after this one depends on
        // the same rule.
        storeIdentity(s, h, c.newHost != nullptr ? c.newHost : "a", c.newUid);
        EXPECT_EQ(s.nodes->updateNodeWBXD("a", c.oldUid, c.newHost, c.newUid), c.result);
        EXPECT_EQ(s.client->publications(), c.publications);
        std::map<uint64_t, std::string> after;
        for (auto& [uid, row] : s.client->table()) after[uid] = row.host;
        EXPECT_EQ(after, c.after);
    }
}

// A later write of the same node publishes its own change: an earlier one that comes to the
// table after it leaves the table alone.
TEST(NodeWBX, AnOutrunMoveLeavesTheLaterOnesRow) {
    // Two renames are stored one after the other but published in the reverse order. The published
    // row has to end as the stored one, whichever call comes last.
    Stage s;
    const qz_resource_handle_t h = s.define({str(HostnameId, "a"), u64(UniversalIdId, 5)});
    storeIdentity(s, h, "c", 5);  // a -> b, then b -> c, both stored; b -> c published first
    EXPECT_EQ(s.nodes->updateNodeWBXD("b", 5, "c", 5), 0);
    s.client->clearPublications();
    // The late call wants to publish "b", but the node is called "c" by now. Doing as it is told
    // would put an outdated name over the newer row.
    EXPECT_EQ(s.nodes->updateNodeWBXD("a", 5, "b", 5), 0);
    EXPECT_TRUE(s.client->publications().empty());
    EXPECT_EQ(s.client->table().at(5).host, "c");
    storeIdentity(s, h, "c", 5);  // 5 -> 6 -> 5: the id is the node's again, its row stays
    // This move would take away row 5 in favour of row 6. The node holds id 5 again, so the
    // removal has to be left out as well as the add.
    EXPECT_EQ(s.nodes->updateNodeWBXD("c", 5, nullptr, 6), 0);
    EXPECT_EQ(s.client->table().at(5).host, "c");
}

TEST(NodeWBX, ARenameTheTableRefusesKeepsTheNodeAndItsRow) {
    Stage s;
    qz_resource_handle_t h = s.define({str(HostnameId, "a"), u64(UniversalIdId, 5)});
    {
        std::lock_guard lock(s.client->mutex);
        s.client->refuseAddOf = {"b"};
    }
    const rm_attribute_value_t rename = str(HostnameId, "b");
    cu_error_t* err = nullptr;
    // The same refusal seen from the attribute write: the answer is -1 with the message about the
    // distributed table, and both the stored name and the published row are those from before.
    EXPECT_EQ(s.rcp(h)->updateAttributeValues(&rename, 1, &err), -1);
    EXPECT_EQ(says(err).msg, kMsgDistributedInfoFailed);
    cu_rel_error_1(err);
    EXPECT_EQ(s.text(h, HostnameId), "a");
    ASSERT_EQ(s.client->table().count(5), 1u);
    EXPECT_EQ(s.client->table().at(5).host, "a");
}

TEST(NodeWBX, ARowPublishedWhileTheWholeTableIsBuiltIsKept) {
    // Many defines race with whole publications: at the end the table names every node.
    Stage s;
    std::atomic<bool> done{false};
    // Publishes the whole table over and over while the main thread defines and removes nodes. A
    // whole publication built from an older view could drop a row added meanwhile or bring back a
    // removed one.
    std::thread whole([&] {
        while (!done) EXPECT_EQ(s.nodes->sendAllManagedNodesWBXD(), 0);
    });
    for (int i = 1; i <= 60; ++i) {
        std::string name = "r" + std::to_string(i);
        s.define({str(HostnameId, name.c_str()), u64(UniversalIdId, 100 + i)});
        // Each third round removes the node of the round before: round 3 removes r2, round 6
        // removes r5, and so on. Of 60 nodes 20 go and 40 stay.
        if (i % 3 == 0) {
            nimba::ErrorPtr err;
            std::string gone = "r" + std::to_string(i - 1);
            ManagedNodeRcp* r = s.nodes->getRcpByHostname(gone.c_str());
            ASSERT_NE(r, nullptr);
            // The handle is copied while the object is still reserved. After unreserve the pointer
            // into the object must not be used any more.
            qz_resource_handle_t h = *r->getResourceHandle();
            r->unreserve();
            s.nodes->removeResource(h, 0);
        }
    }
    done = true;
    // The thread has to be finished before the table is read, or its last publication could still
    // change the table during the check.
    whole.join();
    auto t = s.client->table();
    EXPECT_EQ(t.size(), 40u);
    // Ids run from 101 to 160. Those of rounds 2, 5, 8 and so on were removed, which are the i
    // with remainder 2.
    for (int i = 1; i <= 60; ++i) EXPECT_EQ(t.count(100 + i), (i % 3 == 2) ? 0u : 1u) << i;
}

// ---- the start-up chain and the sessions ---------------------------------------------------

TEST(NodeWBX, TheStartUpChainRetriesEachFailingStep) {
    struct Case {
        const char* what;
        // Called with true to make the step fail and with false to let it work again, so one loop
        // can serve all steps.
        std::function<void(fake_wbx::FakeWBXClient&, bool)> fail;
    };
    const Case cases[] = {
        {"distinguished daemon", [](auto& c, bool on) { c.setDdResult = on ? 3 : 0; }},
        {"whole table", [](auto& c, bool on) { c.refuseWhole = on; }},
        {"session", [](auto& c, bool on) { c.refuseDomainSession = on; }},
        {"registration refused",
         [](auto& c, bool on) { c.setRegErrnum("XELO.ManagementServer", on ? MC_EPERM : 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Stage s;
        s.removeAll();  // the cases share one root
        // The stage is stopped before the failure is set. The chain runs at the start, and its
        // first run must already meet the failure.
        s.stop();
        c.fail(*s.client, true);
        s.start();
        EXPECT_EQ(s.nodes->getDistributedSession(), nullptr);
        // In the last row the session was opened before its registration was refused. It has to be
        // closed again, or each retry would leave one more open.
        EXPECT_EQ(s.client->openSessions(), 0);
        c.fail(*s.client, false);
        // One millisecond before the end of the 20 s nothing may have happened, and the next step
        // of 1 ms brings the run. Together the two fix the length of the wait.
        advance(s, 19999);
        EXPECT_EQ(s.nodes->getDistributedSession(), nullptr) << "not before 20 s";
        advance(s, 1);
        EXPECT_NE(s.nodes->getDistributedSession(), nullptr);
        EXPECT_NE(s.nodes->getDistributedRegId(), 0u);
        // The session is dispatched on a thread of its own, which may start a little later than
        // the chain ends, so this is waited for and not merely checked.
        EXPECT_TRUE(s.client->waitDispatching("XELO.ManagementServer"));
    }
}

TEST(NodeWBX, ALostSessionIsEndedAndTheChainRunsAgain) {
    Stage s;
    // The dispatch must be running before the session is dropped, since it is the dispatch thread
    // that notices the loss.
    ASSERT_TRUE(s.client->waitDispatching("XELO.ManagementServer"));
    s.client->dropSessions(MC_SESSION_OPTS_DM_SCOPE);
    // The dispatch thread clears the fields and schedules the chain; then it ends.
    for (int i = 0; i < 3000 && s.nodes->getDistributedSession() != nullptr; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(s.nodes->getDistributedSession(), nullptr);
    // The fields are cleared before the thread ends. Joining it makes sure that its session is
    // closed when the open ones are counted.
    s.rmcp->joinCallbackThreads();
    EXPECT_EQ(s.client->openSessions(), 0);
    advance(s, 20000);
    EXPECT_NE(s.nodes->getDistributedSession(), nullptr);
    EXPECT_TRUE(s.client->waitDispatching("XELO.ManagementServer"));
}

TEST(NodeWBX, StopEndsTheSessionsAndWaitsForTheirThreads) {
    Stage s;
    ASSERT_TRUE(s.client->waitDispatching("XELO.ManagementServer"));
    advance(s, 15000);  // the local chain registers on PowerStatus
    ASSERT_TRUE(s.client->waitDispatching("XELO.NodeHwCtrl"));
    // One thread serves the management-domain session and one the local session. Both have to
    // exist, or the stop below would prove less than it seems to.
    EXPECT_EQ(s.rmcp->callbackThreadCount(), 2u);
    // The quiesce comes before the join: it is what makes the dispatch calls return, and the join
    // would otherwise wait for threads that keep running.
    s.nodes->quiesce();
    s.rmcp->joinCallbackThreads();  // the dispatch calls returned 4: the chains stop
    EXPECT_EQ(s.client->openSessions(), 0);
    // An ended dispatch normally schedules its chain again, as after a lost session. During a stop
    // it must not, so no task may be left waiting.
    EXPECT_EQ(s.nodes->getMainSchedule()->pendingCount(), 0u);
    EXPECT_EQ(s.rmcp->callbackThreadCount(), 0u);
    s.stop();
    EXPECT_EQ(s.client->outstanding(), 0u) << "every response and event was freed";
}

// ---- "ConfigChanged" -----------------------------------------------------------------------

TEST(NodeWBX, ConfigChangedEventsSetStatus) {
    struct Case {
        const char* what;
        int32_t errnum;
        uint32_t flags;
        uint32_t status;
    };
    const Case cases[] = {
        {"good", 0, 0, 1},
        {"undefined flag alone is good", 0, MC_EVENT_UNASSIGN_UNDEF, 1},
        {"not responding", MC_ENOT_RESPONDING, 0, 0},
        {"other error", MC_ESERVER_GONE, 0, 127},
    };
    // One stage serves the four rows. Each row defines "n1" anew and removes it at the end, so the
    // status starts at 127 each time and does not carry over.
    Stage s;
    ASSERT_TRUE(s.client->waitDispatching("XELO.ManagementServer"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qz_resource_handle_t h = s.define({str(HostnameId, "n1"), u64(UniversalIdId, 1)});
        EXPECT_EQ(statusOf(s, h), 127u);
        EXPECT_TRUE(s.client->fire("XELO.ManagementServer",
                                   configChanged("n1", kServer, c.errnum, c.flags)));
        // An error maps to one of two values: not responding gives 0, while another error says
        // nothing about the node and gives 127.
        EXPECT_EQ(statusOf(s, h), c.status);
        s.nodes->removeResource(h, 0);
    }
    // An event of a host no node has changes nothing.
    EXPECT_TRUE(s.client->fire("XELO.ManagementServer", configChanged("nobody", kServer)));
}

// An entry that is gone demotes a node only if it was the entry of the node's own server. That is
// the ManagementServer attribute if it is set, and this server's name if it is not.
TEST(NodeWBX, ANodeWhoseEntryIsGoneIsDemoted) {
    struct Case {
        const char* what;
        const char* managementServer;  // the node's attribute ("" none)
        const char* eventServer;
        int32_t errnum;
        uint32_t flags;
        bool demoted;
    };
    // The first three rows name the right server, either by default or by the attribute. In the
    // others the event is about a different server or names none, and the node must stay managed.
    const Case cases[] = {
        {"unassigned", "", kServer, 0, MC_EVENT_UNASSIGN, true},
        {"resource gone", "", kServer, MC_ERSRC_GONE, 0, true},
        {"named server", "srv.other", "srv.other", MC_ERSRC_GONE, 0, true},
        {"another server's entry", "", "srv.other", MC_ERSRC_GONE, 0, false},
        {"another server than the node's", "srv.mine", kServer, 0, MC_EVENT_UNASSIGN, false},
        {"no server name", "", "", MC_ERSRC_GONE, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Stage s;
        s.removeAll();  // the cases share one root
        ASSERT_TRUE(s.client->waitDispatching("XELO.ManagementServer"));
        qz_resource_handle_t h =
            s.define({str(HostnameId, "n1"), u64(UniversalIdId, 3), str(ModeId, "Managed"),
                      str(ManagementServerId, c.managementServer)});
        // A good event first brings the status to 1, so that the fall back to 127 can be seen. It
        // works also in the rows where the node has another server: the status does not depend on
        // whose entry the event is about.
        EXPECT_TRUE(s.client->fire("XELO.ManagementServer", configChanged("n1", kServer)));
        EXPECT_EQ(statusOf(s, h), 1u);
        s.groups->take();
        EXPECT_TRUE(s.client->fire("XELO.ManagementServer",
                                   configChanged("n1", c.eventServer, c.errnum, c.flags)));
        EXPECT_EQ(s.text(h, ModeId), c.demoted ? "PreManaged" : "Managed");
        // The demotion clears the id together with Mode. With id 0 the node has no place in the
        // distributed table, so its row goes as well.
        EXPECT_EQ(s.rcp(h)->getHostUniversalId(), c.demoted ? 0u : 3u);
        EXPECT_EQ(s.client->table().count(3), c.demoted ? 0u : 1u);
        EXPECT_EQ(statusOf(s, h), c.demoted ? 127u : 1u);
        EXPECT_EQ(s.nodes->isTableSyncPending(), true);
        if (c.demoted) {
            EXPECT_EQ(s.groups->take(), std::vector<std::string>{"attr"});
        }
    }
}

// The demotion changes Mode and the id in one write, and that write also takes the node's row out
// of the distributed table. When the removal is refused the write fails as a whole.
TEST(NodeWBX, ARefusedRowRemovalLeavesTheIdWithItsRow) {
    Stage s;
    ASSERT_TRUE(s.client->waitDispatching("XELO.ManagementServer"));
    qz_resource_handle_t h =
        s.define({str(HostnameId, "n1"), u64(UniversalIdId, 3), str(ModeId, "Managed")});
    s.client->refuseRemove = true;
    EXPECT_TRUE(
        s.client->fire("XELO.ManagementServer", configChanged("n1", kServer, MC_ERSRC_GONE)));
    // An id of 0 beside a row that still exists would leave the row without an owner, because
    // later removals find it by the node's id.
    EXPECT_EQ(s.rcp(h)->getHostUniversalId(), 3u);
    EXPECT_EQ(s.client->table().count(3), 1u);
    EXPECT_EQ(s.text(h, ModeId), "Managed") << "one write: none of it stands";
}

TEST(NodeWBX, OnTheConsoleANodeWhoseEntryIsGoneIsRemovedAndItsGroupsToldOnce) {
    Stage s;
    // The marker file and the settings are put in place while the stage is stopped, so the next
    // start is the one that finds them.
    s.stop();
    const std::string marker = nimba::rooted("/opt/plq/bin/lsplq");
    std::filesystem::create_directories(std::filesystem::path(marker).parent_path());
    std::ofstream(marker) << "#!/bin/sh\n";
    s.withSettings = true;
    s.start();
    ASSERT_TRUE(s.client->waitDispatching("XELO.ManagementServer"));
    s.define({str(HostnameId, "n1"), u64(UniversalIdId, 3)});
    qz_resource_handle_t kept = s.define({str(HostnameId, "n2"), u64(UniversalIdId, 4)});
    s.groups->take();
    EXPECT_TRUE(
        s.client->fire("XELO.ManagementServer", configChanged("n1", kServer, MC_ERSRC_GONE)));
    EXPECT_EQ(s.nodes->getRcpByHostname("n1"), nullptr);
    // The second name is "(null)" because a removal has no new name. Comparing with a list of one
    // shows that the groups are not told again by another step of the removal.
    EXPECT_EQ(s.groups->take(), std::vector<std::string>{"delOrChange n1 (null)"});
    EXPECT_EQ(s.client->table().count(3), 0u);
    // A removal that fails leaves the node and its memberships alone.
    s.client->refuseRemove = true;
    EXPECT_TRUE(
        s.client->fire("XELO.ManagementServer", configChanged("n2", kServer, MC_ERSRC_GONE)));
    // The removal of the published row is tried first. If it is refused, the node and its group
    // memberships have not been touched yet.
    EXPECT_NE(s.rcp(kept), nullptr);
    EXPECT_TRUE(s.groups->take().empty());
}

// ---- PowerStatus ---------------------------------------------------------------------------

TEST(NodeWBX, PowerStatusEventsReachTheNodes) {
    Stage s;
    qz_resource_handle_t h = s.define({str(HostnameId, "n1")});
    // The local chain first runs 15 s after the start, and the two steps of 14999 ms and 1 ms fix
    // that moment.
    advance(s, 14999);
    EXPECT_EQ(s.nodes->getLocalSession(), nullptr) << "not before 15 s";
    advance(s, 1);
    ASSERT_TRUE(s.client->waitDispatching("XELO.NodeHwCtrl"));
    struct Case {
        const char* what;
        Event event;
        uint32_t power;
    };
    // The rows run on one node and build on each other. A row that changes nothing expects the
    // value of the row before: "no host" keeps 1, and "other error" keeps 127 although its event
    // carries a 1. The value in an event with an error is not used, so the unreachable node
    // becomes 127 and not 0.
    const Case cases[] = {
        {"on", power("n1", 0, 1), 1},
        {"no host: nothing", power("", 0, 0), 1},
        {"off", power("n1", 0, 0), 0},
        {"unreachable", power("n1", MC_ENODE_UNREACHABLE, 0), 127},
        {"on again", power("n1", 0, 1), 1},
        {"not served", power("n1", MC_ERM_NOT_RUNNING, 0), 127},
        {"other error: nothing", power("n1", MC_ENOT_RESPONDING, 1), 127},
        {"not under hardware control", power("n1", 0, 128), 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(s.client->fire("XELO.NodeHwCtrl", c.event));
        EXPECT_EQ(s.rcp(h)->getPowerStatus(), c.power);
    }
}

// Two nodes with different known states are used, so that a loss applied to one of them, or to one
// value, would be noticed.
TEST(NodeWBX, WhenTheHardwareDaemonGoesThePowerStatesAreUnknownUntilItRegistersAgain) {
    Stage s;
    qz_resource_handle_t a = s.define({str(HostnameId, "n1")});
    qz_resource_handle_t b = s.define({str(HostnameId, "n2")});
    advance(s, 15000);
    ASSERT_TRUE(s.client->waitDispatching("XELO.NodeHwCtrl"));
    EXPECT_TRUE(s.client->fire("XELO.NodeHwCtrl", power("n1", 0, 1)));
    EXPECT_TRUE(s.client->fire("XELO.NodeHwCtrl", power("n2", 0, 0)));
    // The registration ends with its daemon: one event, no resource, no attribute.
    Event gone;
    // The event names no node, unlike the one in the test before that carries the same error and
    // changes a single node. Here the end of the registration itself puts all nodes to 127.
    gone.errnum = MC_ERM_NOT_RUNNING;
    gone.flags = MC_EVENT_UNASSIGN;
    EXPECT_TRUE(s.client->fire("XELO.NodeHwCtrl", gone));
    EXPECT_EQ(s.rcp(a)->getPowerStatus(), 127u);
    EXPECT_EQ(s.rcp(b)->getPowerStatus(), 127u);
    // A registration id of 0 marks that a new registration is due. The session is kept, so the
    // retry has to register and not to open another one.
    EXPECT_EQ(s.nodes->getLocalRegId(), 0u);
    mc_sess_hndl_t session = s.nodes->getLocalSession();
    EXPECT_NE(session, nullptr) << "the session and its dispatch stay";
    advance(s, 30000);
    EXPECT_NE(s.nodes->getLocalRegId(), 0u);
    EXPECT_EQ(s.nodes->getLocalSession(), session);
    EXPECT_EQ(s.client->sessionsStarted(MC_SESSION_OPTS_LOCAL_SCOPE), 1);
    // The second registration is the proof of the retry. The count of sessions above stays at 1
    // because both use the same session.
    EXPECT_EQ(s.client->registrations("XELO.NodeHwCtrl"), 2);  // the fake keeps the old one
}

TEST(NodeWBX, ARefusedPowerStatusRegistrationIsRetried) {
    Logging logging;
    Stage s;
    s.client->setRegErrnum("XELO.NodeHwCtrl", MC_ERM_NOT_RUNNING);
    advance(s, 15000);
    // A session whose registration was refused is not kept. The chain stands as if it had not run
    // and starts from the beginning at the next try.
    EXPECT_EQ(s.nodes->getLocalSession(), nullptr);
    EXPECT_EQ(s.client->registrations("XELO.NodeHwCtrl"), 0);
    advance(s, 30000);  // refused again: traced, not logged again
    // Counts by message and by function name, as other functions may log the same message. Two
    // refusals have happened by now, at 15 s and 45 s, and one entry is expected.
    int logged = 0;
    for (const auto& e : recording_jotl::entries())
        logged += e.messageId == kMsgFunctionError &&
                  e.text.find("regLocalWBXEvent") != std::string::npos;
    EXPECT_EQ(logged, 1);
    s.client->setRegErrnum("XELO.NodeHwCtrl", 0);
    // The wait is counted from the last refusal: 29999 ms after it nothing has happened, and the
    // next millisecond brings the session. The failure before it does not lengthen the wait.
    advance(s, 29999);
    EXPECT_EQ(s.nodes->getLocalSession(), nullptr) << "not before 30 s";
    advance(s, 1);
    EXPECT_NE(s.nodes->getLocalSession(), nullptr);
    EXPECT_TRUE(s.client->waitDispatching("XELO.NodeHwCtrl"));
}

// ---- "SyncData" ----------------------------------------------------------------------------

struct SyncAnswer {
    // Both numbers stay 0 when no error was answered, so a test can compare them directly. A
    // success is shown by result and not by the absence of an error.
    int32_t errorId = 0;
    int32_t msg = 0;
    std::string hostname;  // of the result
    bool result = false;
};

SyncAnswer sync(Stage& s, const qz_resource_handle_t& h, std::vector<uint32_t> input) {
    qz_structured_data_t* in = qz_sd_new(static_cast<uint32_t>(input.size()));
    for (size_t i = 0; i < input.size(); ++i) {
        in->elements[i].data_type = QZ_UINT32;
        in->elements[i].value.val_uint32 = input[i];
    }
    RMActionResponse resp;
    // An empty input is handed over as NULL and not as a structure without elements. The structure
    // is freed right after the call, which is possible because the answer is complete by then.
    s.rcp(h)->invokeAction(&resp, 0, input.empty() ? nullptr : in);
    qz_sd_free(in);
    SyncAnswer a;
    for (auto& e : resp.takeElements()) {
        if (e.op == RMResponseOp::ActionError) {
            a.errorId = says(e.error.get()).id;
            a.msg = says(e.error.get()).msg;
        }
        if (e.op == RMResponseOp::ActionResult) {
            a.result = true;
            const qz_structured_data_t* sd = e.data.value().ptr_sd;
            EXPECT_EQ(sd->element_count, 2u);
            EXPECT_EQ(sd->elements[0].value.val_uint32, 0u);
            // The text is copied into the answer, since the one in the element is gone once the
            // elements are destroyed.
            a.hostname = sd->elements[1].value.ptr_char;
        }
    }
    return a;
}

Pair text(int32_t key, const char* value) { return Pair{key, QZ_CHAR_PTR, 0, value}; }
Pair number(int32_t key, qz_data_type_t type, uint64_t value) {
    return Pair{key, type, value, "", false};
}

TEST(NodeWBX, SyncDataRefusesBadInputAndNodesWithoutAnEntry) {
    Stage s;
    qz_resource_handle_t h = s.define({str(HostnameId, "n1"), u64(UniversalIdId, 1)});
    // The action takes exactly one number, and it must be 0. Two numbers, another number and no
    // input fail with the same message, before the node is contacted.
    EXPECT_EQ(sync(s, h, {0, 0}).msg, kMsgBadActionInput);
    EXPECT_EQ(sync(s, h, {1}).msg, kMsgBadActionInput);
    EXPECT_EQ(sync(s, h, {}).msg, kMsgBadActionInput);
    // The node's WBX cannot be reached; then it has no entry for this server.
    EXPECT_EQ(sync(s, h, {0}).errorId, MC_ECONNECT);
    {
        std::lock_guard lock(s.client->mutex);
        // Neither entry fits: the first belongs to another server, and the second has this
        // server's name but another manager type. Both parts have to match.
        s.client->nodes["n1"].entries = {{"srv.other"}, {kServer, "OTHER"}};
    }
    SyncAnswer a = sync(s, h, {0});
    EXPECT_EQ(a.msg, kMsgNoMgmtSvrResource);
    EXPECT_FALSE(a.result);
}

// Checks both directions of the exchange: what the node's answer may change here, and what this
// server sends to the node.
TEST(NodeWBX, SyncDataSendsThisServersDataAndTakesOnlyTheNodesSystemData) {
    Stage s;
    s.stop();
    s.withSettings = true;
    s.start();
    qz_resource_handle_t h =
        s.define({str(HostnameId, "n1"), u64(UniversalIdId, 1), str(UserCommentId, "mine")});
    {
        std::lock_guard lock(s.client->mutex);
        auto& node = s.client->nodes["n1"];
        node.entries = {{kServer}};
        // The answer has two groups of pairs, and both are applied: InstallOSName comes from the
        // first and NIMBAVersion from the second. A pair that is skipped does not end the reading
        // of those after it.
        node.answer = {{
                           text(InstallOSNameId, "Linux"),
                           text(InstallOSNameId, "Other"),  // a repeated key keeps its first value
                           text(HostnameId, "stolen"),      // identity: skipped
                           number(UniversalIdId, QZ_UINT64, 99),
                           text(PowerMethodId, "evil"),    // hardware control: skipped
                           text(UserCommentId, "theirs"),  // the administrator's: skipped
                           number(38, QZ_UINT32, 1),       // unknown keys
                           number(-1, QZ_UINT32, 1),
                           Pair{HWModelId, QZ_BINARY_PTR, 0, "", false},  // a binary value: skipped
                       },
                       {text(NIMBAVersionId, "2.1")}};
    }
    // The action succeeds although most of the pairs were passed over. A node that sends more than
    // it should does not lose the values that are taken.
    SyncAnswer a = sync(s, h, {0});
    EXPECT_TRUE(a.result) << a.errorId << "/" << a.msg;
    EXPECT_EQ(a.hostname, "n1");
    EXPECT_EQ(s.text(h, InstallOSNameId), "Linux");
    EXPECT_EQ(s.text(h, NIMBAVersionId), "2.1");
    EXPECT_EQ(s.text(h, HostnameId), "n1");
    EXPECT_EQ(s.rcp(h)->getHostUniversalId(), 1u);
    EXPECT_EQ(s.text(h, UserCommentId), "mine");
    EXPECT_EQ(s.text(h, HWModelId), "<unset>");
    // The lock is held to the end of the test because node refers to data inside the client.
    std::lock_guard lock(s.client->mutex);
    const auto& node = s.client->nodes["n1"];
    // One leading number and four pairs of a key and a value make 9 elements. Keys stand at the
    // odd positions 1, 3, 5 and 7, each followed by its value, so element 6 belongs to the key at
    // 5.
    EXPECT_EQ(node.lastInputCount, 9u);
    EXPECT_EQ(node.lastInputTypes, (std::vector<qz_data_type_t>{
                                       QZ_UINT32, QZ_INT32, QZ_CHAR_PTR, QZ_INT32, QZ_CHAR_PTR,
                                       QZ_INT32, QZ_CHAR_PTR_ARRAY, QZ_INT32, QZ_CHAR_PTR_ARRAY}));
    EXPECT_EQ(node.lastInputTexts[1], "10");
    EXPECT_EQ(node.lastInputTexts[5], "8");
    EXPECT_EQ(node.lastInputTexts[6], kServer);
    EXPECT_EQ(node.lastInputTexts[7], "1000");
    EXPECT_EQ(node.lastInputTexts[8], "mgmt-to-n1");
}

// Separates an answer with nothing in it from no answer. A list without usable pairs is a success,
// while a missing answer element is treated as if the node had no entry for the server.
TEST(NodeWBX, SyncDataAnswersThatSayNothing) {
    struct Case {
        const char* what;
        uint32_t replyElements;
        int32_t replyErrnum;
        std::vector<std::vector<Pair>> answer;
        bool result;
        int32_t msg;
    };
    const Case cases[] = {
        {"no answer element", 0, 0, {}, false, kMsgNoMgmtSvrResource},
        {"the node refused", 1, MC_EPERM, {}, false, kMsgFunctionError},
        {"every pair skipped: a success that changes nothing",
         1,
         0,
         {{text(HostnameId, "x"), number(0, QZ_UINT32, 1)}},
         true,
         0},
        {"no pairs", 1, 0, {{}}, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Stage s;
        s.removeAll();  // the cases share one root
        // The node names "srv" as its server, so the entry is looked up under that name and not
        // under this server's own. The entry below is set to match.
        qz_resource_handle_t h = s.define({str(HostnameId, "n1"), str(ManagementServerId, "srv")});
        {
            std::lock_guard lock(s.client->mutex);
            auto& node = s.client->nodes["n1"];
            node.entries = {{"srv"}};
            node.replyElements = c.replyElements;
            node.replyErrnum = c.replyErrnum;
            node.answer = c.answer;
        }
        SyncAnswer a = sync(s, h, {0});
        EXPECT_EQ(a.result, c.result);
        EXPECT_EQ(a.msg, c.msg);
        // The Hostname "x" that the node sent in one of the rows must not have arrived, and the
        // other rows have no reason to touch the name.
        EXPECT_EQ(s.text(h, HostnameId), "n1");
    }
}

TEST(NodeWBX, OnTheConsoleSyncDataSendsFiveElements) {
    Stage s;
    s.stop();
    // The same marker file as in the test of the removed node makes this start a console. The
    // settings are on as well, so the shorter input is not due to missing settings.
    const std::string marker = nimba::rooted("/opt/plq/bin/lsplq");
    std::filesystem::create_directories(std::filesystem::path(marker).parent_path());
    std::ofstream(marker) << "#!/bin/sh\n";
    s.withSettings = true;
    s.start();
    qz_resource_handle_t h = s.define({str(HostnameId, "n1")});
    {
        std::lock_guard lock(s.client->mutex);
        s.client->nodes["n1"].entries = {{kServer}};
    }
    EXPECT_TRUE(sync(s, h, {0}).result);
    std::lock_guard lock(s.client->mutex);
    // Instead of the 9 elements sent elsewhere there are 5: the leading number and four of unknown
    // type. The places are kept and not dropped, so the node still gets a list of fixed length.
    EXPECT_EQ(s.client->nodes["n1"].lastInputCount, 5u);
    EXPECT_EQ(
        s.client->nodes["n1"].lastInputTypes,
        (std::vector<qz_data_type_t>{QZ_UINT32, QZ_UNKNOWN, QZ_UNKNOWN, QZ_UNKNOWN, QZ_UNKNOWN}));
}

TEST(NodeWBX, ServerNamesAreQuotedAndALongOneIsRefused) {
    Stage s;
    // The name holds quotes and a condition of its own. Put into a selection as it stands, it
    // would end the string early and match entries of other servers.
    const std::string sly = "x\" || Hostname != \"";
    qz_resource_handle_t h =
        s.define({str(HostnameId, "n1"), str(ManagementServerId, sly.c_str())});
    {
        std::lock_guard lock(s.client->mutex);
        // "victim" stands first, so a selection that matched too much would find it before the
        // right entry.
        s.client->nodes["n1"].entries = {{"victim"}, {sly}};
    }
    EXPECT_TRUE(sync(s, h, {0}).result);
    {
        std::lock_guard lock(s.client->mutex);
        // The quotes of the name are escaped, which keeps the whole of it inside one string. The
        // manager type is still joined as a second condition.
        EXPECT_EQ(s.client->selections.back(),
                  "Hostname == \"x\\\" || Hostname != \\\"\" && ManagerType == \"NIMBA\"");
    }
    EXPECT_EQ(s.nodes->getWBXIface()->removeMgmtSvrInfo("n1", sly.c_str()), 0);
    {
        std::lock_guard lock(s.client->mutex);
        // The removal builds a selection of its own, so it is checked separately: only the entry
        // with exactly this name may be gone.
        EXPECT_EQ(s.client->nodes["n1"].undefined, std::vector<std::string>{sly});
    }
    const std::string longName(250, 'l');
    char buf[NodeWBXIface::kMaxSelection];
    // A selection that does not fit the buffer is refused and not cut, as a cut one could select
    // something else. The two forms are tried with names of 250 and 260 characters.
    EXPECT_FALSE(NodeWBXIface::syncSelection(longName.c_str(), buf, sizeof buf));
    EXPECT_FALSE(NodeWBXIface::removalSelection(std::string(260, 'l').c_str(), buf, sizeof buf));
    EXPECT_EQ(s.nodes->getWBXIface()->removeMgmtSvrInfo("n1", std::string(260, 'l').c_str()), -1);
}

// ---- removal of a node's entry -------------------------------------------------------------

TEST(NodeWBX, UndefiningANodeRemovesItsEntryAndARefusalIsLogged) {
    struct Case {
        const char* what;
        bool reachable;
        int32_t undefineErrnum;
        std::vector<std::string> undefined;
        bool logged;
    };
    const Case cases[] = {
        {"removed", true, 0, {kServer}, false},
        {"already gone", true, MC_ERSRC_GONE, {}, false},
        {"refused", true, MC_EPERM, {}, true},
        {"unreachable", false, 0, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Logging logging;
        Stage s;
        s.removeAll();
        qz_resource_handle_t h = s.define({str(HostnameId, "n1"), u64(UniversalIdId, 2)});
        // For the unreachable row the client is given no "n1" at all, which is how a node that
        // cannot be contacted is played.
        if (c.reachable) {
            std::lock_guard lock(s.client->mutex);
            auto& node = s.client->nodes["n1"];
            // The entry of the other server has to survive. The list of removed entries is
            // compared as a whole and may hold this server's name alone.
            node.entries = {{"srv.other"}, {kServer}};
            node.undefineErrnum = c.undefineErrnum;
        }
        RMUndefineResourcesResponse resp;
        s.nodes->undefineResources(&resp, nullptr, &h, 1);
        EXPECT_EQ(s.rowCount(), 0u) << "the node goes whatever its entry does";
        std::lock_guard lock(s.client->mutex);
        // For the unreachable row the index operator creates an empty record here, so the
        // comparison finds an empty list and needs no special case.
        EXPECT_EQ(s.client->nodes["n1"].undefined, c.undefined);
        bool logged = false;
        for (const auto& e : recording_jotl::entries())
            logged = logged || e.messageId == kMsgRemoveMgmtSvrFailed;
        EXPECT_EQ(logged, c.logged);
    }
}

}  // namespace
