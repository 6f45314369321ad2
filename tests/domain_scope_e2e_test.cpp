// Sessions of the management-domain scope against 100 simulated nodes: wbxd reaches every node
// of the published node table over a link that proves this host's key, and a domain session
// enumerates, queries and invokes actions on all of them; its event registration is answered
// at once and reaches every node; a node that stops answering gives one MC_ENOT_RESPONDING
// event within the deadline and is registered again when it answers; nodes that join or leave
// the table join or leave the registrations. Only root or wbxd's user may open such a session.
// A domain client that does not read is dropped over the output limit, and wbxd goes on.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "control_client.h"
#include "cu/root.h"
#include "di/di.h"
#include "host_keygen.h"
#include "hosts_block.h"
#include "mc/mc.h"
#include "sec/host_proof.h"
#include "wbx/wire.h"
#include "wbx_harness.h"

using namespace wbxtest;

namespace {

constexpr int kNodes = 100;

std::vector<std::string> ask(const std::vector<std::string>& words) {
    return simnodes::askSimulator("dm", words);
}

// Publishes the nodes of the simulator's hosts block (all but those left out) as the table, and
// "ghost", at an address where nothing listens.
void publish(const std::vector<simhosts::HostsLine>& block, const std::set<std::string>& without) {
    di_table_t t = nullptr;
    ASSERT_EQ(di_init_table_1(DI_OP_WHOLE, &t), DI_OK);
    ASSERT_EQ(di_mn_null_table_1(t), DI_OK);
    const char* ghost[] = {"ghost"};
    const char* nowhere[] = {"127.0.0.253"};
    ASSERT_EQ(di_mn_table_entry_1(t, 0x5200000000000001ull, "ghost", ghost, 1, nowhere, 1), DI_OK);
    for (size_t i = 0; i < block.size(); ++i) {
        const std::string& host = block[i].names[0];
        if (without.count(host)) continue;
        const char* names[] = {host.c_str()};
        const char* addrs[] = {block[i].address.c_str()};
        ASSERT_EQ(
            di_mn_table_entry_1(t, 0x5100000000000000ull + i + 1, host.c_str(), names, 1, addrs, 1),
            DI_OK);
    }
    EXPECT_EQ(di_refresh_table_1(t), DI_OK);
    di_free_table_1(t);
}

std::vector<qz_resource_handle_t> enumerate(mc_sess_hndl_t s, int32_t* errnum) {
    mc_enumerate_rsp_t* r = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(
        mc_enumerate_resources_bp_1(s, &r, &n, "XELO.ManagementServer", "ManagerType == \"NIMBA\""),
        0);
    if (r == nullptr) return {};
    *errnum = r->mc_error.mc_errnum;
    std::vector<qz_resource_handle_t> out(r->mc_rsrc_hndls, r->mc_rsrc_hndls + r->mc_count);
    mc_free_response_1(r);
    return out;
}

std::string queryHostname(mc_sess_hndl_t s, const qz_resource_handle_t& h) {
    mc_query_rsp_t* r = nullptr;
    const char* names[] = {"Hostname"};
    if (mc_query_p_handle_bp_1(s, &r, &h, names, 1) != 0 || r == nullptr) return "?";
    std::string out = r->mc_error.mc_errnum != 0 ? "error " + std::to_string(r->mc_error.mc_errnum)
                      : r->mc_attr_count == 1 && r->mc_attrs[0].mc_at_dtype == QZ_CHAR_PTR
                          ? r->mc_attrs[0].mc_at_value.ptr_char
                          : "?";
    mc_free_response_1(r);
    return out;
}

size_t count(const std::vector<Event>& evs, const std::string& node, int32_t errnum,
             uint32_t flags = 0) {
    return std::count_if(evs.begin(), evs.end(), [&](const Event& e) {
        return e.node == node && e.errnum == errnum && e.flags == flags;
    });
}

}  // namespace

TEST(DomainScopeE2E, HundredNodesEnumerateQueryActOnEventsAndFollowTheTable) {
    WBX_NEED_TCP();
    // This host's key pair: the nodes are told its public token, as being managed tells them.
    nimba::sec::HostKeyPaths paths = nimba::sec::HostKeyPaths::fromEnvironment();
    ASSERT_EQ(nimba::sec::runKeygen(nimba::sec::HostKeyType::Ed25519, false, paths).status, 0);
    std::string token = nimba::sec::HostKey::load(paths.priv, paths.pub).publicToken();

    const std::vector<std::string> env = {"WBX_DM_PROBE_MS=200", "WBX_DM_DEADLINE_MS=3000",
                                          "WBX_DM_RECONNECT_MS=300"};
    auto wbxd = startWbxd(env, {0, nimba::rooted("/wbxd.log")});
    Process sim(
        {SIMNODES_PATH, "--count", std::to_string(kNodes), "--name", "dm", "--server", "server1"});
    ASSERT_TRUE(waitUntil([] { return ask({"PING"})[0] == "OK"; }, 120));
    std::vector<simhosts::HostsLine> block = simhosts::readBlock("simnodes:dm");
    ASSERT_EQ(block.size(), size_t(kNodes));
    EXPECT_EQ(ask({"TRUST", "*", simnodes::tokenWord(token)}),
              (std::vector<std::string>{"OK", "100"}));
    EXPECT_EQ(ask({"ENTRY", "*", "define"}), (std::vector<std::string>{"OK", "100"}));
    EXPECT_EQ(ask({"ENTRY", "node3", "show"}),
              (std::vector<std::string>{"OK", "1", "server1", "0", "0"}));

    // No table yet: no domain.
    mc_sess_hndl_t dm = nullptr;
    EXPECT_EQ(mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_DM_SCOPE, &dm), MC_ENOTSUP);
    publish(block, {"node100"});
    ASSERT_EQ(mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_DM_SCOPE, &dm), 0);

    // Every node's entry, at once after the session opened (parts wait for their links); the
    // node that cannot be reached is named in the answer's error.
    int32_t errnum = -1;
    std::vector<qz_resource_handle_t> handles = enumerate(dm, &errnum);
    EXPECT_EQ(errnum, MC_ENODE_UNREACHABLE);
    ASSERT_EQ(handles.size(), size_t(kNodes - 1));
    for (size_t i : {size_t(0), size_t(41), size_t(98)}) {
        EXPECT_EQ(queryHostname(dm, handles[i]), "server1");
    }

    // The same through the command: each resource with its node; the ghost's error is told
    // and makes the status 1, the others are listed all the same.
    CommandRun listed = runCommand(
        {wbxCliPath(), "--dm", "--json", "list", "XELO.ManagementServer", "-a", "Hostname"});
    EXPECT_EQ(listed.status, 1);
    EXPECT_NE(listed.err.find("ghost"), std::string::npos) << listed.err;
    size_t lines = 0;
    for (size_t pos = 0; (pos = listed.out.find("\"node\": \"node", pos)) != std::string::npos;
         ++pos) {
        ++lines;
    }
    EXPECT_EQ(lines, size_t(kNodes - 1)) << listed.out;
    EXPECT_NE(listed.out.find("\"Hostname\": \"server1\""), std::string::npos) << listed.out;

    // The registration is answered at once; each node's immediate evaluation follows.
    EventRecorder rec(dm);
    watch(dm, rec, "XELO.ManagementServer", "ConfigChanged", {"Hostname"});
    ASSERT_TRUE(waitUntil([&] { return rec.events().size() >= size_t(kNodes); }));
    std::set<std::string> seen;
    for (const Event& e : rec.events()) {
        if (e.node == "ghost") {
            // Down since the start: one event saying it does not answer, no resource, no flag.
            EXPECT_EQ(e.errnum, MC_ENOT_RESPONDING);
            EXPECT_EQ(e.flags, 0u);
            EXPECT_EQ(e.count, 0u);
            continue;
        }
        EXPECT_EQ(e.errnum, 0);
        ASSERT_EQ(e.names, (std::vector<std::string>{"ConfigChanged", "Hostname"}));
        EXPECT_EQ(e.values[1], "server1");
        seen.insert(e.node);
    }
    EXPECT_EQ(seen.size(), size_t(kNodes - 1));
    EXPECT_FALSE(seen.count("node100"));

    // Each handle names its node; an action on node5's handle reaches node5, with its input,
    // and brings its answer.
    std::map<std::string, qz_resource_handle_t> byNode;
    for (const auto& h : handles) {
        char* node = nullptr;
        ASSERT_EQ(mc_handle_node_name_1(dm, &h, &node), 0);
        byNode[node] = h;
        ::free(node);
    }
    EXPECT_EQ(byNode.size(), size_t(kNodes - 1));
    ASSERT_TRUE(byNode.count("node5"));
    EXPECT_EQ(ask({"SYNCANSWER", "node5", "3=s:4.2", "38=u32:7"})[0], "OK");
    auto* in = static_cast<qz_structured_data_t*>(
        ::calloc(1, sizeof(qz_structured_data_t) + 2 * sizeof(qz_structured_data_element_t)));
    in->element_count = 2;
    in->elements[0].data_type = QZ_UINT32;
    in->elements[0].value.val_uint32 = 1;
    in->elements[1].data_type = QZ_INT32;
    in->elements[1].value.val_int32 = 10;
    mc_action_rsp_t* a = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(mc_invoke_action_bp_1(dm, &a, &n, &byNode["node5"], "SyncData", in), 0);
    ::free(in);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(a[0].mc_error.mc_errnum, 0);
    ASSERT_EQ(a[0].mc_count, 1u);
    const qz_structured_data_t* out = a[0].mc_data[0];
    ASSERT_EQ(out->element_count, 5u);
    EXPECT_EQ(out->elements[1].value.val_int32, 3);
    EXPECT_STREQ(out->elements[2].value.ptr_char, "4.2");
    EXPECT_EQ(out->elements[3].value.val_int32, 38);
    EXPECT_EQ(out->elements[4].value.val_uint32, 7u);
    mc_free_response_1(a);
    EXPECT_EQ(ask({"SYNCSEEN", "node5"}),
              (std::vector<std::string>{"OK", "1", "2", "u32:1", "i32:10"}));
    EXPECT_EQ(ask({"SYNCSEEN", "node6"}), (std::vector<std::string>{"OK", "0", "0"}));

    // Changes of entries: a change is a good event, a removal the undefine flags.
    EXPECT_EQ(ask({"ENTRY", "node7", "change"})[1], "1");
    EXPECT_EQ(ask({"ENTRY", "node8", "remove"})[1], "1");
    ASSERT_TRUE(waitUntil([&] {
        auto evs = rec.events();
        return count(evs, "node7", 0) >= 2 &&
               count(evs, "node8", 0, MC_EVENT_UNASSIGN | MC_EVENT_UNASSIGN_UNDEF) == 1;
    }));

    // A node that stops answering: one MC_ENOT_RESPONDING event, however long it stays silent;
    // it is registered again when it answers, and its state comes anew.
    EXPECT_EQ(ask({"FAULT", "node9", "silent"})[0], "OK");
    ASSERT_TRUE(waitUntil([&] { return count(rec.events(), "node9", MC_ENOT_RESPONDING) == 1; }));
    int32_t partial = 0;
    EXPECT_EQ(enumerate(dm, &partial).size(), size_t(kNodes - 3));  // node8 and node9 missing
    EXPECT_TRUE(partial == MC_ENOT_RESPONDING || partial == MC_ENODE_UNREACHABLE) << partial;
    EXPECT_EQ(count(rec.events(), "node9", MC_ENOT_RESPONDING), 1u);
    EXPECT_EQ(ask({"FAULT", "node9", "none"})[0], "OK");
    ASSERT_TRUE(waitUntil([&] { return count(rec.events(), "node9", 0) >= 2; }));

    // A node joins the table: it joins the registration; one that leaves is no longer asked.
    publish(block, {"node10"});
    ASSERT_TRUE(waitUntil([&] { return count(rec.events(), "node100", 0) == 1; }));
    std::vector<qz_resource_handle_t> after = enumerate(dm, &errnum);
    EXPECT_EQ(errnum, MC_ENODE_UNREACHABLE);
    EXPECT_EQ(after.size(), size_t(kNodes - 2));  // node8 removed its entry, node10 left
    EXPECT_EQ(count(rec.events(), "node10", MC_ENOT_RESPONDING), 0u);
    // However often it was tried again, the ghost was reported once.
    EXPECT_EQ(count(rec.events(), "ghost", MC_ENOT_RESPONDING), 1u);

    EXPECT_EQ(mc_end_session_1(dm), 0);
    EXPECT_EQ(rec.dispatchResult(), MC_ESESSENDED);
    EXPECT_EQ(ask({"STOP"})[0], "OK");
}

TEST(DomainScopeE2E, OnlyRootOrWbxdsUserOpensADomainSession) {
    auto wbxd = startWbxd();
    di_table_t t = nullptr;
    ASSERT_EQ(di_init_table_1(DI_OP_WHOLE, &t), DI_OK);
    ASSERT_EQ(di_mn_null_table_1(t), DI_OK);
    ASSERT_EQ(di_refresh_table_1(t), DI_OK);
    di_free_table_1(t);
    mc_sess_hndl_t dm = nullptr;
    ASSERT_EQ(mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_DM_SCOPE, &dm), 0);
    // With no node, an enumeration is empty and a registration is still answered.
    int32_t errnum = -1;
    EXPECT_TRUE(enumerate(dm, &errnum).empty());
    EXPECT_EQ(errnum, 0);
    mc_end_session_1(dm);

    if (::geteuid() != 0) GTEST_SKIP() << "taking another user's identity needs root";
    for (std::string dir : {"/", "/var", "/var/qz", "/var/qz/soc"}) {
        ::chmod(nimba::rooted(dir).c_str(), 0755);
    }
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
        mc_sess_hndl_t s = nullptr;
        int rc = mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_DM_SCOPE, &s);
        ::_exit(rc == MC_ESESSREFUSED ? 0 : 91);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A domain client that never reads: the events of its registrations (one per registration for
// each node found down) outgrow the output limit and its connection ends, which happens in the
// middle of reporting a node down to every registration. wbxd goes on: the client is forgotten
// from the loop, not under the walk of the registrations, and the next session is served.
TEST(DomainScopeE2E, AClientThatDoesNotReadIsDroppedWhileItsNodesAreReportedDown) {
    auto wbxd = startWbxd({"WBX_MAX_OUTPUT_BYTES=4096"});
    constexpr int kDown = 2000;
    di_table_t t = nullptr;
    ASSERT_EQ(di_init_table_1(DI_OP_WHOLE, &t), DI_OK);
    ASSERT_EQ(di_mn_null_table_1(t), DI_OK);
    for (int i = 0; i < kDown; ++i) {
        // Loopback addresses where nothing listens: each node is refused at once.
        const std::string host = "down" + std::to_string(i);
        const std::string addr =
            "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        const char* names[] = {host.c_str()};
        const char* addrs[] = {addr.c_str()};
        ASSERT_EQ(di_mn_table_entry_1(t, 0x5300000000000000ull + i + 1, host.c_str(), names, 1,
                                      addrs, 1),
                  DI_OK);
    }
    ASSERT_EQ(di_refresh_table_1(t), DI_OK);
    di_free_table_1(t);

    // The hello and the registrations in one write: registered before any node is found down.
    namespace wbx = nimba::wbx;
    std::string out = wbx::frame(wbx::Kind::Hello, 1, [](nimba::codec::Writer& w) {
        w.u8(static_cast<uint8_t>(wbx::Role::Client));
        w.u32(MC_SESSION_OPTS_DM_SCOPE);
        w.string(std::string_view("silent"));
    });
    for (uint32_t id = 2; id < 12; ++id) {
        wbx::Request q;
        q.op = wbx::Op::RegEvent;
        q.className = "XELO.ManagementServer";
        q.expression = "ConfigChanged != ConfigChanged@P";
        out += wbx::frame(wbx::Kind::Request, id,
                          [&](nimba::codec::Writer& w) { wbx::encodeRequest(w, q); });
    }
    int fd = wbx::connectLocal();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(wbx::writeFrame(fd, out));
    // Never read: wbxd ends the connection once its queue is over the limit (the stream is hung
    // up while what came before is still unread).
    EXPECT_TRUE(waitUntil([&] {
        pollfd p{fd, POLLRDHUP, 0};
        return ::poll(&p, 1, 100) == 1 && (p.revents & (POLLHUP | POLLRDHUP)) != 0;
    })) << "wbxd never ended the connection of the client that does not read";
    ::close(fd);

    // wbxd still serves, a domain session too (the nodes are tried again for it).
    mc_sess_hndl_t dm = nullptr;
    ASSERT_EQ(mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_DM_SCOPE, &dm), 0);
    EXPECT_EQ(mc_ping_1(dm), 0);
    EXPECT_EQ(mc_end_session_1(dm), 0);
    EXPECT_TRUE(wbxd->running());
}
