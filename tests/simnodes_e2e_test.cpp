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

#include "cu/root.h"
#include "hosts_block.h"
#include "mc/mc.h"
#include "node_control.h"
#include "qz_has.h"
#include "sec/host_proof.h"
#include "sp_control.h"
#include "wbx_harness.h"

using namespace wbxtest;

namespace {

std::vector<std::string> ask(const std::vector<std::string>& words) {
    simsp::ControlClient c;
    std::string why;
    std::vector<std::string> answer;
    if (!c.connectPath(simnodes::controlSocketPath("t"), &why) ||
        !c.request(words, &answer, &why, std::chrono::seconds(120))) {
        return {"UNREACHABLE", why};
    }
    return answer;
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

    // A node's listener, by name: the hello, its identity for the caller, no class served yet,
    // and a server proof refused while the node knows no server's key.
    int32_t classError = 0;
    EXPECT_EQ(namedSessionIdentity("node2", "XELO.ManagementServer", &classError), "UNAUTHENT");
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
