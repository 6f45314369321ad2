// XELO.ManagedNode through WBX against the running domain daemon: what a define stores and
// answers, every define error with its id and message, attribute writes and their checks, the
// ChangedAttributes events a watcher receives after each write and after a define, undefine,
// a restart and a SIGKILL right after a batch of answered defines, and sixteen clients defining
// and renaming nodes at once without ever producing two nodes of one Hostname or UniversalId.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cu/cu.h"
#include "mc/mc.h"
#include "qz/values.h"
#include "test_hosts.h"
#include "wbx_harness.h"

using namespace wbxtest;

namespace {

// Drives the node class along two paths: the command-line tool, run as a child process by wbx(),
// and the client library, called in-process through defineNode, setAttrs, identities and
// watchChanges. The command path checks exit status and printed text; the library path gives
// handles, error numbers and events, and can send input the command cannot express. Each test
// starts wbxd first and the domain daemon second, holding both in locals, so they are destroyed in
// reverse order. startDaemon and stopDaemon wait on whether the class is served, and so a test
// acts on a daemon that is attached or really gone.
const char* kClass = "XELO.ManagedNode";

// The daemon resolves the Hostname it is given: every name a test gives goes into the root's
// hosts file first.
void nameHosts(const std::vector<mc_attribute_t>& attrs) {
    // Both guards matter to callers here: one test passes an attribute with no name, only an id,
    // which strcmp must not see, and another passes a Hostname of type QZ_UINT32, whose value must
    // not be read as a string pointer.
    for (const mc_attribute_t& a : attrs)
        if (a.mc_at_name != nullptr && std::strcmp(a.mc_at_name, "Hostname") == 0 &&
            a.mc_at_dtype == QZ_CHAR_PTR && a.mc_at_value.ptr_char != nullptr &&
            *a.mc_at_value.ptr_char != '\0')
            nimba::testing::addHosts({a.mc_at_value.ptr_char});
}

CommandRun wbx(std::vector<std::string> args) {
    // rfind with position 0 is a prefix test, and "Hostname=" is 9 characters, so "Hostname=alpha"
    // adds "alpha" while an empty "Hostname=" adds nothing. Selections such as "Hostname == ..."
    // have a space after the name and do not match.
    for (const std::string& a : args)
        if (a.rfind("Hostname=", 0) == 0 && a.size() > 9) nimba::testing::addHosts({a.substr(9)});
    args.insert(args.begin(), wbxCliPath());
    return runCommand(args);
}

bool contains(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

// The wait also ends when the process exits, so a daemon that dies at start fails at the running()
// check rather than after the full timeout. EXPECT is used because the function returns a value,
// which gtest's ASSERT macros do not allow.
std::unique_ptr<Process> startDaemon() {
    auto p = std::make_unique<Process>(std::vector<std::string>{MN_TEST_DAEMON});
    EXPECT_TRUE(waitUntil([&] { return classServed(kClass) || !p->running(); }))
        << "the domain daemon did not attach";
    EXPECT_TRUE(p->running());
    return p;
}

// Waits until the class is no longer served; otherwise a startDaemon right after could take the
// old daemon's registration for the new one's and return too early.
void stopDaemon(std::unique_ptr<Process>& p, int sig) {
    p->stop(sig);
    p.reset();
    EXPECT_TRUE(waitUntil([] { return !classServed(kClass); }));
}

// Defines a node through the client library; the handle, or the error number.
struct Defined {
    qz_resource_handle_t handle{};
    // 0 for success, -1 when the call itself failed or gave no response, else the number in the
    // response. The handle is of use only when this is 0.
    int32_t errnum = 0;
    std::string msg;
};
Defined defineNode(mc_sess_hndl_t s, const std::vector<mc_attribute_t>& attrs) {
    nameHosts(attrs);
    mc_define_rsp_t* rsp = nullptr;
    Defined d;
    if (mc_define_resource_bp_1(s, &rsp, kClass, attrs.data(), attrs.size(), nullptr) != 0 ||
        rsp == nullptr) {
        d.errnum = -1;
        return d;
    }
    d.handle = rsp->mc_rsrc_hndl;
    d.errnum = rsp->mc_error.mc_errnum;
    // The text is copied into a std::string because it is reached through rsp, which is freed on
    // the next line; a null message becomes an empty one.
    d.msg = rsp->mc_error.mc_error_msg ? rsp->mc_error.mc_error_msg : "";
    mc_free_response_1(rsp);
    return d;
}
// Answers like defineNode's errnum: -1 for a call without a response, else the response's number,
// read before the response is freed.
int32_t setAttrs(mc_sess_hndl_t s, const qz_resource_handle_t& h,
                 const std::vector<mc_attribute_t>& attrs) {
    nameHosts(attrs);
    mc_set_rsp_t* rsp = nullptr;
    if (mc_set_handle_bp_1(s, &rsp, &h, attrs.data(), attrs.size()) != 0 || rsp == nullptr)
        return -1;
    int32_t e = rsp->mc_error.mc_errnum;
    mc_free_response_1(rsp);
    return e;
}

// Every node's Hostname and UniversalId, as the daemon answers them.
std::vector<std::pair<std::string, uint64_t>> identities(mc_sess_hndl_t s) {
    // One query is made per enumerated handle. A node whose query fails or does not give three
    // attributes is left out, and so shows up as missing when a test compares the result with what
    // it expects.
    std::vector<std::pair<std::string, uint64_t>> out;
    mc_enumerate_rsp_t* e = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(mc_enumerate_resources_bp_1(s, &e, &n, kClass, nullptr), 0);
    if (e == nullptr) return out;
    for (uint32_t i = 0; i < e->mc_count; ++i) {
        // The values are read back by position: 0 is Hostname, 1 UniversalId, 2 Name. A change of
        // order here must be made in the reads below too.
        const char* names[] = {"Hostname", "UniversalId", "Name"};
        mc_query_rsp_t* q = nullptr;
        if (mc_query_p_handle_bp_1(s, &q, &e->mc_rsrc_hndls[i], names, 3) == 0 && q &&
            q->mc_attr_count == 3) {
            std::string host =
                q->mc_attrs[0].mc_at_value.ptr_char ? q->mc_attrs[0].mc_at_value.ptr_char : "";
            std::string name =
                q->mc_attrs[2].mc_at_value.ptr_char ? q->mc_attrs[2].mc_at_value.ptr_char : "";
            // Name must equal Hostname on every node, so each test that calls this function checks
            // it as well, also after renames and restarts.
            EXPECT_EQ(name, host);
            out.push_back({host, q->mc_attrs[1].mc_at_value.val_uint64});
        }
        mc_free_response_1(q);
    }
    mc_free_response_1(e);
    return out;
}

// Registers a watcher of every node's ChangedAttributes with Hostname requested; the
// registration id (0 when refused).
mc_reg_id_t watchChanges(mc_sess_hndl_t s, EventRecorder& rec) {
    // An event carries the attribute of the expression first and the requested ones after it, so a
    // recorded event holds ChangedAttributes at index 0 and Hostname at index 1.
    const char* names[] = {"Hostname"};
    mc_reg_rsp_t* reg = nullptr;
    // The null selection covers the whole class, including nodes defined later. Options are 0,
    // without immediate evaluation, so nodes that already exist cause no event and a test can
    // count events from zero.
    EXPECT_EQ(mc_reg_event_select_bp_2(s, &reg, 0, kClass, nullptr, names, 1,
                                       "ChangedAttributes not in {\"\"}", nullptr,
                                       EventRecorder::callback, &rec),
              0);
    mc_reg_id_t id = 0;
    if (reg != nullptr) {
        EXPECT_EQ(reg->mc_error.mc_errnum, 0);
        if (reg->mc_error.mc_errnum == 0) id = reg->mc_registration_id;
    }
    mc_free_response_1(reg);
    return id;
}

// Gives the form the command prints in its error text: 98304 becomes "0x18000" and 267 becomes
// "0x10b". The longest result is 10 characters and a terminator, within the 16 bytes.
std::string hex(int32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%x", static_cast<unsigned>(v));
    return b;
}

}  // namespace

TEST(ManagedNodeE2E, DefineStoresTheDefaultsAndAnswersTheHandle) {
    auto wbxd = startWbxd();
    auto daemon = startDaemon();
    CommandRun def = wbx({"define", kClass, "Hostname=alpha"});
    ASSERT_EQ(def.status, 0) << def.err;
    ASSERT_EQ(def.out.rfind("defined ", 0), 0u) << def.out;
    // "defined " is 8 characters and the printed handle 41, so this takes the handle without what
    // follows it.
    std::string handle = def.out.substr(8, 41);
    uint64_t nodeId = 0;
    ASSERT_EQ(cu_get_node_id_1(&nodeId), 0);
    // The whole JSON line is compared, which also pins the order of the attributes to the order
    // given after -a. NodeIDs must hold just this machine's own node id.
    CommandRun list =
        wbx({"--json", "list", kClass, "-a", "Hostname,Name,Variety,NodeIDs,Mode,ResourceHandle"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, "{\"handle\": \"" + handle +
                            "\", \"attrs\": {\"Hostname\": \"alpha\", \"Name\": \"alpha\", "
                            "\"Variety\": 1, \"NodeIDs\": [" +
                            std::to_string(nodeId) + "], \"Mode\": \"PreManaged\", " +
                            "\"ResourceHandle\": \"" + handle + "\"}}\n");
}

TEST(ManagedNodeE2E, DefineErrorsComeWithTheirIdsAndMessages) {
    auto wbxd = startWbxd();
    auto daemon = startDaemon();
    // The name "taken" and the id 77 are what later cases collide with; without this node those
    // two defines would succeed.
    ASSERT_EQ(wbx({"define", kClass, "Hostname=taken", "UniversalId=77"}).status, 0);
    struct Case {
        std::vector<std::string> attrs;
        int32_t errnum;
        const char* message;
    };
    // Three of the cases share the number 98304, so the number alone cannot tell a taken name from
    // a taken id or an empty name; the message id does that.
    const Case cases[] = {
        {{"Hostname=n1", "Name=n1"}, 65542, "2655-001"},
        {{"Hostname=n1", "Hostname=n2"}, 98308, "2655-002"},
        {{"UserComment=c"}, 98310, "2655-005"},
        {{"Hostname=taken"}, 98304, "2655-006"},
        {{"Hostname=n1", "UniversalId=77"}, 98304, "2655-032"},
        {{"Hostname="}, 98304, "2655-035"},
        {{"Hostname=n1", "AllowManageRequest=2"}, 267, "2655-055"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"define", kClass};
        args.insert(args.end(), c.attrs.begin(), c.attrs.end());
        SCOPED_TRACE(c.message);
        CommandRun r = wbx(args);
        EXPECT_EQ(r.status, 1);
        // The closing parenthesis makes the match cover the whole number, for example "(error
        // 0x18000)".
        EXPECT_TRUE(contains(r.err, "(error " + hex(c.errnum) + ")")) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    }
    // What the command cannot say: a value of the wrong type, an id the class does not have.
    Session s;
    // Selected by name, with the id set to -1; the daemon must refuse it for its type. The value
    // stays zero from the initialisation.
    mc_attribute_t wrongType{};
    wrongType.mc_at_name = const_cast<char*>("Hostname");
    wrongType.mc_at_id = -1;
    wrongType.mc_at_dtype = QZ_UINT32;
    EXPECT_EQ(defineNode(s.get(), {wrongType}).errnum, 65556);
    // The name stays null here, so only the id 38 says which attribute is meant. The valid
    // Hostname beside it ensures the refusal is not for a missing name.
    mc_attribute_t noSuchId{};
    noSuchId.mc_at_id = 38;
    noSuchId.mc_at_dtype = QZ_CHAR_PTR;
    noSuchId.mc_at_value.ptr_char = const_cast<char*>("x");
    EXPECT_EQ(defineNode(s.get(), {strAttr("Hostname", "n1"), noSuchId}).errnum, 65542);
    // One listed node is a 41-character handle and a newline, 42 in all. A second node left behind
    // by a refused define would make the output longer.
    EXPECT_EQ(wbx({"list", kClass}).out.size(), 42u);  // still the one node
}

TEST(ManagedNodeE2E, UndefineRefusesAnUnknownHandleAndRemovesTheOthers) {
    auto wbxd = startWbxd();
    auto daemon = startDaemon();
    Session s;
    Defined a = defineNode(s.get(), {strAttr("Hostname", "a")});
    Defined b = defineNode(s.get(), {strAttr("Hostname", "b")});
    ASSERT_EQ(a.errnum, 0);
    ASSERT_EQ(b.errnum, 0);
    // Flipping the bits of one byte of a real handle leaves the rest of it as WBX gave it, so the
    // refusal comes from the handle being unknown and not from a malformed one.
    qz_resource_handle_t unknown = b.handle;
    unknown.id[15] ^= 0xff;
    struct Case {
        qz_resource_handle_t handle;
        bool known;
    };
    // The unknown handle stands between the two known ones, so the test also shows that a refusal
    // does not hinder the undefine after it.
    for (Case c : {Case{a.handle, true}, Case{unknown, false}, Case{b.handle, true}}) {
        mc_undefine_rsp_t* rsp = nullptr;
        ASSERT_EQ(mc_undefine_resource_bp_1(s.get(), &rsp, &c.handle, nullptr), 0);
        ASSERT_NE(rsp, nullptr);
        // WBX refuses a handle no resource has before the class sees it.
        if (c.known) {
            EXPECT_EQ(rsp->mc_error.mc_errnum, 0);
        } else {
            EXPECT_NE(rsp->mc_error.mc_errnum, 0);
        }
        mc_free_response_1(rsp);
    }
    EXPECT_EQ(wbx({"list", kClass}).out, "");
}

TEST(ManagedNodeE2E, OneUndefineOfSeveralHandlesAnswersEachAndAnnouncesTheRemovedOnce) {
    auto wbxd = startWbxd();
    auto daemon = startDaemon();
    Session s;
    std::vector<qz_resource_handle_t> handles;
    for (const char* host : {"u1", "u2", "u3"}) {
        Defined d = defineNode(s.get(), {strAttr("Hostname", host)});
        ASSERT_EQ(d.errnum, 0);
        handles.push_back(d.handle);
    }
    qz_resource_handle_t unknown = handles[2];
    unknown.id[15] ^= 0xff;
    // This node is never undefined. Its writes serve as markers in the event stream: first to show
    // that the watcher is registered, later to show that the removals have been delivered.
    Defined kept = defineNode(s.get(), {strAttr("Hostname", "kept")});
    ASSERT_EQ(kept.errnum, 0);

    // A watcher of the nodes, which is told of each node that goes.
    Session watch;
    EventRecorder rec(watch.get());
    const mc_reg_id_t nodes = watchChanges(watch.get(), rec);
    ASSERT_NE(nodes, 0u);
    // The registration is in place once a write of the kept node is seen.
    ASSERT_TRUE(waitUntil([&] {
        // The write is repeated at each poll because one made before the registration takes effect
        // would not be reported. The number of events of the kept node is therefore not fixed, and
        // the checks below count only events of other handles.
        EXPECT_EQ(setAttrs(s.get(), kept.handle, {strAttr("UserComment", "w")}), 0);
        return !rec.events().empty();
    }));
    // The unknown handle is at index 1, which is where the loop below expects 65544; the handles
    // after it must still be removed.
    const std::vector<qz_resource_handle_t> asked = {handles[0], unknown, handles[1], handles[2]};
    mc_undefine_rsp_t* rsp = nullptr;
    uint32_t n = 0;
    // The response is an array with one element per handle, in the order asked, and is freed once
    // as a whole.
    ASSERT_EQ(mc_undefine_resources_bp_1(s.get(), &rsp, &n, kClass, asked.data(),
                                         static_cast<uint32_t>(asked.size()), nullptr),
              0);
    ASSERT_NE(rsp, nullptr);
    ASSERT_EQ(n, asked.size());
    for (uint32_t i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::memcmp(&rsp[i].mc_rsrc_hndl, &asked[i], sizeof(asked[i])), 0);
        EXPECT_EQ(rsp[i].mc_error.mc_errnum, i == 1 ? 65544 : 0);
    }
    mc_free_response_1(rsp);
    // Looking for a bare "u" is enough to find u1, u2 or u3, as neither "Hostname" nor "kept"
    // contains that letter.
    EXPECT_EQ(wbx({"list", kClass, "-a", "Hostname"}).out.find("u"), std::string::npos);
    // The kept node was defined without a UniversalId, which reads back as 0.
    EXPECT_EQ(identities(s.get()), (std::vector<std::pair<std::string, uint64_t>>{{"kept", 0}}));

    // One announcement of the three removed nodes, nothing for the unknown one; a later write
    // of the kept node shows that nothing else is on its way.
    EXPECT_EQ(setAttrs(s.get(), kept.handle, {strAttr("UserComment", "after")}), 0);
    auto isKept = [&](const Event& e) {
        return std::memcmp(&e.handle, &kept.handle, sizeof(e.handle)) == 0;
    };
    ASSERT_TRUE(waitUntil([&] {
        // One copy is used for both the count and the last event, as the callback may add events
        // in between. back() is reached only when others is at least 3, so the vector is not empty
        // there.
        auto all = rec.events();
        size_t others = 0;
        for (const Event& e : all) others += isKept(e) ? 0 : 1;
        return others >= 3 && isKept(all.back());
    }));
    std::set<std::string> gone;
    // The set alone would hide a node announced twice, and the count alone would not say which
    // nodes were meant; together they show each removed node exactly once.
    size_t goneEvents = 0;
    for (const Event& e : rec.events()) {
        if (isKept(e)) continue;
        ++goneEvents;
        EXPECT_EQ(e.reg, nodes);
        EXPECT_EQ(e.errnum, MC_ERSRC_GONE);
        EXPECT_TRUE(e.flags & MC_EVENT_UNASSIGN_UNDEF);
        // The raw bytes of the handle are put in a string, which gives the set an ordering and an
        // equality over the full handle.
        gone.insert(std::string(reinterpret_cast<const char*>(&e.handle), sizeof(e.handle)));
    }
    EXPECT_EQ(goneEvents, 3u);
    std::set<std::string> want;
    for (const auto& h : handles) {
        want.insert(std::string(reinterpret_cast<const char*>(&h), sizeof(h)));
    }
    EXPECT_EQ(gone, want);
}

TEST(ManagedNodeE2E, WbxRemoveOfASelectionRemovesEveryMatch) {
    auto wbxd = startWbxd();
    auto daemon = startDaemon();
    for (const char* host : {"r1", "r2", "r3", "stay"}) {
        ASSERT_EQ(wbx({"define", kClass, std::string("Hostname=") + host}).status, 0);
    }
    CommandRun r = wbx({"remove", kClass, "-s", "Hostname != \"stay\""});
    EXPECT_EQ(r.status, 0) << r.err;
    size_t removed = 0;
    // The command prints one "removed " per node; the search resumes one character after each hit,
    // so every occurrence is counted once.
    for (size_t at = r.out.find("removed "); at != std::string::npos;
         at = r.out.find("removed ", at + 1)) {
        ++removed;
    }
    EXPECT_EQ(removed, 3u) << r.out;
    Session s;
    EXPECT_EQ(identities(s.get()), (std::vector<std::pair<std::string, uint64_t>>{{"stay", 0}}));
}

// A selection that does not parse is answered with the error number of every such selection
// of WBX, for a listing as for a registration, and a removal by such a selection removes
// nothing.
TEST(ManagedNodeE2E, ASelectionThatDoesNotParseIsAnsweredWith0x40006) {
    auto wbxd = startWbxd();
    auto daemon = startDaemon();
    ASSERT_EQ(wbx({"define", kClass, "Hostname=keep"}).status, 0);
    Session s;
    EventRecorder rec(s.get());
    // The four selections lack, in turn, the right operand, the closing quote, the closing
    // parenthesis and the operand after "|".
    for (const char* select :
         {"Hostname ==", "Hostname == \"keep", "(Hostname == \"keep\"", "Hostname == \"keep\" |"}) {
        SCOPED_TRACE(select);
        mc_enumerate_rsp_t* e = nullptr;
        uint32_t n = 0;
        // The call itself returns 0, since a response did arrive; the refusal is inside the
        // response, which must therefore exist and hold no resources.
        ASSERT_EQ(mc_enumerate_resources_bp_1(s.get(), &e, &n, kClass, select), 0);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(hex(e->mc_error.mc_errnum), hex(MC_EBADEXPR));
        EXPECT_EQ(e->mc_count, 0u);
        mc_free_response_1(e);

        const char* names[] = {"Hostname"};
        mc_reg_rsp_t* reg = nullptr;
        ASSERT_EQ(mc_reg_event_select_bp_2(s.get(), &reg, 0, kClass, select, names, 1,
                                           "ChangedAttributes not in {\"\"}", nullptr,
                                           EventRecorder::callback, &rec),
                  0);
        EXPECT_EQ(hex(reg->mc_error.mc_errnum), hex(MC_EBADEXPR));
        mc_free_response_1(reg);

        CommandRun r = wbx({"remove", kClass, "-s", select});
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(contains(r.err, "(error 0x40006)")) << r.err;
    }
    // Three of the four selections mention "keep", so a parser that accepted the readable part of
    // one could have removed this node.
    EXPECT_EQ(identities(s.get()), (std::vector<std::pair<std::string, uint64_t>>{{"keep", 0}}));
}

// Immediate evaluation of an expression on a dynamic attribute: each node's current value is
// asked when monitoring starts and evaluated with no previous value, so X != X@P holds once
// for every existing node.
TEST(ManagedNodeE2E, WatchWithImmediateEvaluationGivesEveryNodesCurrentDynamicValue) {
    auto wbxd = startWbxd();
    auto daemon = startDaemon();
    for (const char* host : {"n1", "n2"}) {
        ASSERT_EQ(wbx({"define", kClass, std::string("Hostname=") + host}).status, 0);
    }
    struct Case {
        const char* expr;
        const char* value;  // every node's value now
    };
    const Case cases[] = {{"Status!=Status@P", "127"}, {"PowerStatus!=PowerStatus@P", "127"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expr);
        // The command ends by itself after two events (-n 2), one per node. If fewer come, timeout
        // stops it after 20 seconds with a nonzero status, so the test fails instead of hanging.
        CommandRun r = runCommand({"/usr/bin/timeout", "20", wbxCliPath(), "watch", kClass, c.expr,
                                   "-i", "-a", "Hostname", "-n", "2"});
        EXPECT_EQ(r.status, 0) << r.err;
        // The attribute is the text before the "!": "Status!=Status@P" gives "Status".
        const std::string attr = std::string(c.expr).substr(0, std::string(c.expr).find('!'));
        for (const char* host : {"n1", "n2"}) {
            // The leading tab keeps "Status = 127" from matching inside "PowerStatus = 127". Each
            // host is searched for separately, so the two events may come in either order.
            EXPECT_TRUE(contains(r.out, "\t" + attr + " = " + c.value + "\n\tHostname = " + host))
                << r.out;
        }
    }
}

TEST(ManagedNodeE2E, WritesAreCheckedAndNameFollowsHostname) {
    auto wbxd = startWbxd();
    auto daemon = startDaemon();
    // Holds the name and the id that the writes to the second node must not be able to take.
    ASSERT_EQ(wbx({"define", kClass, "Hostname=other", "UniversalId=200"}).status, 0);
    CommandRun def = wbx({"define", kClass, "Hostname=node", "UniversalId=100"});
    ASSERT_EQ(def.status, 0);
    std::string handle = def.out.substr(8, 41);
    struct Case {
        std::vector<std::string> attrs;
        int32_t errnum;  // 0: written
        const char* message;
    };
    // The cases run in order against one node, so each sees what the earlier ones wrote. Writing
    // UniversalId=100 again succeeds because a node's own id does not count as taken.
    const Case cases[] = {
        {{"Name=x"}, 65541, ""},
        {{"NodeIDs=5"}, 65541, ""},
        {{"Variety=1"}, 65541, ""},
        {{"AllowManageRequest=2"}, 267, "2655-055"},
        {{"AllowManageRequest=1"}, 0, ""},
        {{"Hostname=other"}, 98304, "2655-006"},
        {{"Hostname="}, 98304, "2655-035"},
        {{"UniversalId=200"}, 98304, "2655-032"},
        {{"UniversalId=100"}, 0, ""},
        {{"UserComment=a", "UserComment=b"}, 98308, "2655-002"},
        {{"Hostname=renamed"}, 0, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"change", kClass, "-r", handle};
        args.insert(args.end(), c.attrs.begin(), c.attrs.end());
        SCOPED_TRACE(c.attrs[0]);
        CommandRun r = wbx(args);
        if (c.errnum == 0) {
            EXPECT_EQ(r.status, 0) << r.err;
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(contains(r.err, "(error " + hex(c.errnum) + ")")) << r.err;
            // For the cases with an empty message this holds for any text, since an empty string
            // is found at position 0; there only the number is checked.
            EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        }
    }
    // Finding the node by id 100 shows that the refused 200 was not stored. UserComment is
    // expected to be "a": the write that named it twice is answered with 98308, yet its first
    // value stays.
    CommandRun list = wbx(
        {"--json", "list", kClass, "-s", "UniversalId == 100", "-a", "Hostname,Name,UserComment"});
    EXPECT_EQ(list.out, "{\"handle\": \"" + handle +
                            "\", \"attrs\": {\"Hostname\": \"renamed\", \"Name\": \"renamed\", "
                            "\"UserComment\": \"a\"}}\n");
}

TEST(ManagedNodeE2E, AWatcherGetsTheWrittenNamesAfterEachWriteAndDefine) {
    auto wbxd = startWbxd();
    auto daemon = startDaemon();
    Session s;
    Defined first = defineNode(s.get(), {strAttr("Hostname", "first")});
    ASSERT_EQ(first.errnum, 0);

    Session watch;
    EventRecorder rec(watch.get());
    ASSERT_NE(watchChanges(watch.get(), rec), 0u);

    // changed is the exact text expected in ChangedAttributes, and host the Hostname the same
    // event must carry, which after a rename is the new name.
    struct Step {
        const char* what;
        std::function<void()> act;
        std::string changed;
        std::string host;
    };
    qz_resource_handle_t second{};
    // The order matters: the last step's refusal needs the node "second" from the step before. A
    // rename lists Name too, though only Hostname was written, while a define lists just the
    // attributes it was given.
    const std::vector<Step> steps = {
        {"a write",
         [&] { EXPECT_EQ(setAttrs(s.get(), first.handle, {strAttr("UserComment", "x")}), 0); },
         "{UserComment}", "first"},
        {"a rename",
         [&] {
             EXPECT_EQ(setAttrs(s.get(), first.handle,
                                {strAttr("Hostname", "renamed"), strAttr("UserComment", "y")}),
                       0);
         },
         "{Hostname,Name,UserComment}", "renamed"},
        {"a define",
         [&] {
             Defined d = defineNode(
                 s.get(), {strAttr("Hostname", "second"), strAttr("HWControlPoint", "cp1")});
             EXPECT_EQ(d.errnum, 0);
             second = d.handle;
         },
         "{Hostname,HWControlPoint}", "second"},
        {"a refused write reports nothing, the next one its names",
         [&] {
             EXPECT_NE(setAttrs(s.get(), first.handle, {strAttr("Hostname", "second")}), 0);
             EXPECT_EQ(setAttrs(s.get(), first.handle, {strAttr("PowerMethod", "pm")}), 0);
         },
         "{PowerMethod}", "renamed"},
    };
    size_t expected = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        ++expected;
        ASSERT_TRUE(rec.waitFor(expected));
        auto events = rec.events();
        // Exactly one event per step is allowed. An event for the refused write would break either
        // this count or the comparison of the names below.
        ASSERT_EQ(events.size(), expected);
        const Event& ev = events.back();
        ASSERT_EQ(ev.names.size(), 2u);
        EXPECT_EQ(ev.names[0], "ChangedAttributes");
        EXPECT_EQ(ev.values[0], step.changed);
        EXPECT_EQ(ev.names[1], "Hostname");
        EXPECT_EQ(ev.values[1], step.host);
    }
}

TEST(ManagedNodeE2E, ARestartAndAKillLoseNoAnsweredDefine) {
    auto wbxd = startWbxd();
    auto daemon = startDaemon();
    std::set<std::string> hosts;
    {
        Session s;
        for (int i = 0; i < 40; ++i) {
            std::string host = "n" + std::to_string(i);
            // The temporary string behind UserComment lives until the end of this full expression,
            // and so through the define.
            Defined d = defineNode(
                s.get(), {strAttr("Hostname", host.c_str()), u64Attr("UniversalId", 1000 + i),
                          strAttr("UserComment", ("c" + host).c_str())});
            ASSERT_EQ(d.errnum, 0);
            hosts.insert(host);
        }
        // A rename is the last write before the kill, so an answered write must survive as well:
        // after the restart "last" has to be there and "x" must not.
        ASSERT_EQ(setAttrs(s.get(), defineNode(s.get(), {strAttr("Hostname", "x")}).handle,
                           {strAttr("Hostname", "last")}),
                  0);
        hosts.insert("last");
    }
    // Killed before any delayed disk write could run.
    stopDaemon(daemon, SIGKILL);
    daemon = startDaemon();
    {
        Session s;
        auto ids = identities(s.get());
        std::set<std::string> found;
        for (auto& [h, uid] : ids) found.insert(h);
        EXPECT_EQ(found, hosts);
        // Node n7 was given the id 1000 + 7 and the comment "c" + "n7", so its other attributes
        // are checked along with its name.
        CommandRun one = wbx({"--json", "list", kClass, "-s", "Hostname == \"n7\"", "-a",
                              "UserComment,UniversalId"});
        EXPECT_TRUE(contains(one.out, "\"UserComment\": \"cn7\", \"UniversalId\": 1007"))
            << one.out;
    }
    stopDaemon(daemon, SIGTERM);
    daemon = startDaemon();
    Session s;
    // 40 numbered nodes and "last" make 41. Comparing the number of nodes, not a set of names,
    // also catches a node loaded twice.
    EXPECT_EQ(identities(s.get()).size(), hosts.size());
}

TEST(ManagedNodeE2E, SixteenClientsNeverMakeTwoNodesOfOneIdentity) {
    auto wbxd = startWbxd();
    auto daemon = startDaemon();
    constexpr int kClients = 16;
    constexpr int kSteps = 40;
    std::atomic<int> defined{0};
    auto client = [&](int c) {
        mc_sess_hndl_t s = nullptr;
        // Each client has a session of its own. A failed ASSERT returns from this lambda only, so
        // the other clients go on.
        ASSERT_EQ(mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, &s), 0);
        // Gives each client its own repeatable sequence. The state must not be 0, where the shifts
        // and xors below would stay for good; an odd factor times 1 to 16 is never 0 modulo 2^32.
        uint32_t x = 2654435761u * (c + 1);
        auto pick = [&](uint32_t n) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            return x % n;
        };
        std::vector<qz_resource_handle_t> mine;
        for (int i = 0; i < kSteps; ++i) {
            // 640 steps draw from 24 names and 16 ids, so collisions are certain. As ids run from
            // 1 to 16 and must differ, at most 16 nodes can exist at a time.
            std::string host = "h" + std::to_string(pick(24));
            uint64_t uid = 1 + pick(16);
            // With no node of its own a client has to define one; this also keeps pick() below
            // from taking a remainder by zero.
            if (mine.empty() || pick(2) == 0) {
                Defined d =
                    defineNode(s, {strAttr("Hostname", host.c_str()), u64Attr("UniversalId", uid)});
                if (d.errnum == 0) {
                    mine.push_back(d.handle);
                    ++defined;
                }
            } else {
                // The result is not checked because a refusal for a taken name or id is a normal
                // outcome here; only the final state counts.
                setAttrs(s, mine[pick(mine.size())],
                         {strAttr("Hostname", host.c_str()), u64Attr("UniversalId", uid)});
            }
        }
        mc_end_session_1(s);
    };
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) threads.emplace_back(client, c);
    for (auto& t : threads) t.join();
    Session s;
    auto ids = identities(s.get());
    // Nothing is undefined in this test, so the nodes left must equal the defines answered with 0.
    // A refused define that left a node, or an answered one that was lost, breaks the equality.
    EXPECT_EQ(ids.size(), static_cast<size_t>(defined.load()));
    std::set<std::string> hosts;
    std::set<uint64_t> uids;
    for (auto& [h, uid] : ids) {
        EXPECT_TRUE(hosts.insert(h).second) << "two nodes named " << h;
        // 0 is the value of a node without a given id, and several nodes may share it.
        if (uid != 0) {
            EXPECT_TRUE(uids.insert(uid).second) << "two nodes with id " << uid;
        }
    }
}
