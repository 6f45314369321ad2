// The simulated managed nodes against a real wbxd under the test's fresh root: the nodes' names
// and addresses in the simulator's block of the root's hosts file, each node's WBX listener
// reached at its own address by name, its faults (slow, silent), and its requests, which come
// from the node's own address and prove the node's host with its own key pair: refused while the
// trusted host list does not hold the key, root@<node> once it does, UNAUTHENT with a stranger's
// key. A node takes the host proof of a server only with the key a management answer gave it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "control_client.h"
#include "cu/root.h"
#include "hosts_block.h"
#include "mc/mc.h"
#include "qz_has.h"
#include "sec/host_proof.h"
#include "wbx_harness.h"

using namespace wbxtest;

namespace {

std::vector<std::string> ask(const std::vector<std::string>& words) {
    return simnodes::askSimulator("t", words);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST(SimNodes, NodesLiveOnTheirOwnAddressesAndCallFromThem) {
    WBX_NEED_TCP();
    // A silent node's session gives up after this (the test's own calls wait it plus 5 s).
    ::setenv("WBX_REQUEST_TIMEOUT_MS", "400", 1);
    const std::string thl = nimba::rooted("/var/qz/cfg/qz_has.thl");
    std::filesystem::create_directories(std::filesystem::path(thl).parent_path());
    std::ofstream(thl).close();
    ::chmod(thl.c_str(), 0444);
    const std::string log = nimba::rooted("/wbxd.log");
    auto wbxd = startWbxd({"WBX_REQUEST_TIMEOUT_MS=400"}, {0, log});
    Process sim({SIMNODES_PATH, "--count", "3", "--name", "t", "--server", "127.0.0.1"},
                {"WBX_REQUEST_TIMEOUT_MS=400"});
    ASSERT_TRUE(waitUntil([] { return ask({"PING"})[0] == "OK"; }));

    // The block: three names, three addresses of 127.0.0.0/8 outside 127.0.0.0/24.
    std::vector<simhosts::HostsLine> block = simhosts::readBlock("simnodes:t");
    ASSERT_EQ(block.size(), 3u);
    std::set<std::string> addresses;
    for (size_t i = 0; i < block.size(); ++i) {
        EXPECT_EQ(block[i].names, std::vector<std::string>{"node" + std::to_string(i + 1)});
        EXPECT_EQ(block[i].address.rfind("127.", 0), 0u);
        EXPECT_NE(block[i].address.rfind("127.0.0.", 0), 0u);
        EXPECT_EQ(ask({"ADDRESS", block[i].names[0]}),
                  (std::vector<std::string>{"OK", block[i].address}));
        addresses.insert(block[i].address);
    }
    EXPECT_EQ(addresses.size(), 3u);

    // A node's listener, by name: the hello, its identity for the caller, no class but its
    // management-server entry served, and a server proof refused while the node knows no
    // server's key.
    int32_t classError = 0;
    EXPECT_EQ(namedSessionIdentity("node2", "XELO.ManagementServer", &classError), "UNAUTHENT");
    EXPECT_EQ(classError, 0);
    EXPECT_EQ(namedSessionIdentity("node2", "XELO.ManagedNode", &classError), "UNAUTHENT");
    EXPECT_EQ(classError, MC_ERM_NOT_RUNNING);

    // Faults: a slow node answers late, a silent one not at all.
    EXPECT_EQ(ask({"FAULT", "node2", "slow", "100"})[0], "OK");
    EXPECT_EQ(namedSessionIdentity("node2"), "UNAUTHENT");
    EXPECT_EQ(ask({"FAULT", "node2", "silent"})[0], "OK");
    EXPECT_EQ(namedSessionIdentity("node2"), "");
    EXPECT_EQ(ask({"FAULT", "node2", "none"})[0], "OK");
    EXPECT_EQ(namedSessionIdentity("node2"), "UNAUTHENT");

    // Requests come from the node's address and prove its host: refused while the list holds
    // no key of it, root@node1 once it does; a stranger's key stays UNAUTHENT.
    const std::string node1 = block[0].address;
    std::vector<std::string> s = ask({"SESSION", "node1"});
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[1], "UNAUTHENT");
    EXPECT_TRUE(waitUntil([&] {
        return readFile(log).find("refused " + node1 + ":") != std::string::npos;
    })) << readFile(log);
    EXPECT_NE(readFile(log).find("holds no key of node1"), std::string::npos);

    std::vector<std::string> keys = ask({"KEYS", "node1"});
    ASSERT_EQ(keys.size(), 3u);
    std::string token = nimba::sec::HostKey::load(keys[1], keys[2]).publicToken();
    sec_buffer_desc b{token.size(), token.data()};
    ASSERT_EQ(sec_store_host_token("node1", &b), 0);
    s = ask({"SESSION", "node1"});
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[1], "root@node1");
    s = ask({"SESSION", "node1", "stranger"});
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[1], "UNAUTHENT");

    // Asking to be managed reaches the server from the node (no class serves it here).
    std::vector<std::string> m = ask({"MANAGE", "node3", "0"});
    ASSERT_GE(m.size(), 2u);
    EXPECT_EQ(m[1], std::to_string(MC_ERM_NOT_RUNNING));
    EXPECT_EQ(ask({"SERVERKEY", "node3"}), (std::vector<std::string>{"OK", "0"}));
    EXPECT_EQ(ask({"MALFORMED", "node3", "nullkey"})[1], std::to_string(MC_ERM_NOT_RUNNING));

    EXPECT_EQ(ask({"STOP"})[0], "OK");
    EXPECT_EQ(sim.wait(), 0);
    EXPECT_TRUE(simhosts::readBlock("simnodes:t").empty());
}

namespace {

qz_structured_data_t* syncInput(uint32_t count) {
    auto* sd = static_cast<qz_structured_data_t*>(
        ::calloc(1, sizeof(qz_structured_data_t) + count * sizeof(qz_structured_data_element_t)));
    sd->element_count = count;
    sd->elements[0].data_type = QZ_UINT32;
    sd->elements[0].value.val_uint32 = 1;
    for (uint32_t i = 1; i < count; i += 2) {
        sd->elements[i].data_type = QZ_INT32;
        sd->elements[i].value.val_int32 = 10 + static_cast<int32_t>(i);
        if (i + 1 < count) {
            sd->elements[i + 1].data_type = QZ_CHAR_PTR;
            sd->elements[i + 1].value.ptr_char = const_cast<char*>("x");
        }
    }
    return sd;
}

// The handles of node's entries that the selection finds, over a session to the node.
std::vector<qz_resource_handle_t> entries(mc_sess_hndl_t s, const char* select) {
    mc_enumerate_rsp_t* r = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(mc_enumerate_resources_bp_1(s, &r, &n, "XELO.ManagementServer", select), 0);
    std::vector<qz_resource_handle_t> out;
    if (r != nullptr && r->mc_error.mc_errnum == 0) {
        out.assign(r->mc_rsrc_hndls, r->mc_rsrc_hndls + r->mc_count);
    }
    mc_free_response_1(r);
    return out;
}

}  // namespace

TEST(SimNodes, ManagementServerEntrySelectionsSyncDataUndefineAndEvents) {
    WBX_NEED_TCP();
    auto wbxd = startWbxd();
    Process sim({SIMNODES_PATH, "--count", "2", "--name", "t", "--server", "server1"});
    ASSERT_TRUE(waitUntil([] { return ask({"PING"})[0] == "OK"; }));
    qz_contact_t contact{};
    contact.contact_type = QZ_CONTACT_IP;
    contact.host = "node1";
    mc_sess_hndl_t s = nullptr;
    ASSERT_EQ(mc_start_session_2(&contact, 1, MC_SESSION_OPTS_LOCAL_SCOPE, &s), 0);
    EventRecorder rec(s);
    watch(s, rec, "XELO.ManagementServer", "ConfigChanged", {"Hostname"});

    // No entry before the node is managed (or told to define one).
    EXPECT_TRUE(entries(s, nullptr).empty());
    EXPECT_EQ(ask({"ENTRY", "node1", "define"}), (std::vector<std::string>{"OK", "1"}));
    const char* mine = "Hostname == \"server1\" && ManagerType == \"NIMBA\"";
    std::vector<qz_resource_handle_t> h = entries(s, mine);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_TRUE(entries(s, "Hostname == \"server2\"").empty());
    ASSERT_TRUE(waitUntil([&] { return rec.events().size() == 1; }));
    EXPECT_EQ(rec.events()[0].values, (std::vector<std::string>{"0", "server1"}));

    // SyncData: the input is kept as it came, the answer is the pairs set (or nothing).
    EXPECT_EQ(ask({"SYNCANSWER", "node1", "3=s:4.2", "-1=u32:5", "8=sa:a,b"})[0], "OK");
    for (uint32_t count : {9u, 5u}) {
        qz_structured_data_t* in = syncInput(count);
        mc_action_rsp_t* a = nullptr;
        uint32_t n = 0;
        ASSERT_EQ(mc_invoke_action_bp_1(s, &a, &n, &h[0], "SyncData", in), 0);
        ::free(in);
        ASSERT_EQ(n, 1u);
        ASSERT_EQ(a[0].mc_count, 1u);
        const qz_structured_data_t* out = a[0].mc_data[0];
        ASSERT_EQ(out->element_count, 7u);
        EXPECT_EQ(out->elements[0].data_type, QZ_UINT32);
        EXPECT_EQ(out->elements[3].value.val_int32, -1);
        EXPECT_EQ(out->elements[6].data_type, QZ_CHAR_PTR_ARRAY);
        mc_free_response_1(a);
        std::vector<std::string> seen = ask({"SYNCSEEN", "node1"});
        ASSERT_GE(seen.size(), 4u);
        EXPECT_EQ(seen[2], std::to_string(count));
        EXPECT_EQ(seen[3], "u32:1");
        EXPECT_EQ(seen[3 + count - 2], count == 9 ? "i32:17" : "i32:13");
    }
    EXPECT_EQ(ask({"SYNCANSWER", "node1", "none"})[0], "OK");
    {
        qz_structured_data_t* in = syncInput(9);
        mc_action_rsp_t* a = nullptr;
        uint32_t n = 7;
        ASSERT_EQ(mc_invoke_action_bp_1(s, &a, &n, &h[0], "SyncData", in), 0);
        ::free(in);
        EXPECT_EQ(n, 0u);
        mc_free_response_1(a);
    }
    EXPECT_EQ(ask({"SYNCANSWER", "node1", "3"})[0], "ERR");

    // A change is an event; a garbled entry is found by no host name and says nonsense.
    EXPECT_EQ(ask({"ENTRY", "node1", "change", "server1"})[1], "1");
    EXPECT_EQ(ask({"ENTRY", "node1", "garble"})[1], "1");
    EXPECT_TRUE(entries(s, mine).empty());
    ASSERT_TRUE(waitUntil([&] { return rec.events().size() == 3; }));
    EXPECT_EQ(rec.events()[1].values, (std::vector<std::string>{"1", "server1"}));
    EXPECT_EQ(rec.events()[2].values, (std::vector<std::string>{"2", "3735928559"}));
    EXPECT_EQ(ask({"ENTRY", "node1", "change"})[1], "1");
    h = entries(s, mine);
    ASSERT_EQ(h.size(), 1u);

    // Undefined over WBX with its options: gone, and the registration hears of it.
    qz_structured_data_t* opts = syncInput(1);
    mc_undefine_rsp_t* u = nullptr;
    ASSERT_EQ(mc_undefine_resource_bp_1(s, &u, &h[0], opts), 0);
    ::free(opts);
    EXPECT_EQ(u->mc_error.mc_errnum, 0);
    mc_free_response_1(u);
    EXPECT_EQ(ask({"ENTRY", "node1", "show"})[1], "0");
    EXPECT_TRUE(entries(s, nullptr).empty());
    ASSERT_TRUE(waitUntil([&] { return rec.events().size() == 5; }));
    Event gone = rec.events()[4];
    EXPECT_EQ(gone.flags, MC_EVENT_UNASSIGN | MC_EVENT_UNASSIGN_UNDEF);
    EXPECT_EQ(gone.values, (std::vector<std::string>{"3", "server1"}));
    ASSERT_EQ(mc_undefine_resource_bp_1(s, &u, &h[0], nullptr), 0);
    EXPECT_EQ(u->mc_error.mc_errnum, MC_ERSRC_GONE);
    mc_free_response_1(u);
    EXPECT_EQ(ask({"ENTRY", "node1", "change"})[1], "0");
    EXPECT_EQ(ask({"ENTRY", "node2", "show"})[1], "0");  // the other node untouched
    mc_end_session_1(s);
    EXPECT_EQ(ask({"STOP"})[0], "OK");
}
