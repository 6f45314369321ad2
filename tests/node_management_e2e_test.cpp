// Simulated managed nodes (a real simnodes process, each node on its own address with its own
// key pair) ask the running domain daemon, through wbxd over TCP, to be managed: with version 0
// while unknown nodes are not added (refused naming the node) and then added (the reply of 7
// elements, the node "Managed", its key in the trusted host list under each of its names, no
// access entry of its own), with version 1 and the one-shot permission (11 elements, the
// permission used, the stand-in remote-shell program run once for the node), with versions 2
// and 514 (refused). The node then takes the server's proof of its host (with the key the
// answer gave it), and the node's own sessions prove its host: root@<node>, which reaches
// XELO.NodeAuthenticate and is refused XELO.ManagedNode (traced with the node's address and
// identity) until a stanza grants it; a session proving a stranger's key stays UNAUTHENT, and
// a recorded proof sent again fails. Two requests that share one permission manage the node
// once, and requests a node may not make (NULL values, empty keys, other nodes' and the
// server's names, random ones) are refused over the wire while the daemon stays up. Nodes asking
// all at once and refused ask again after a pause until the server admits them; a second
// simulator numbered on from the first adds nodes to the same cluster. Every
// process ends cleanly (under AddressSanitizer: without a leak).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "acl_file.h"
#include "control_client.h"
#include "cu/root.h"
#include "domain/node_authenticate/tests/node_authenticate_fixture.h"
#include "host_keygen.h"
#include "mc/mc.h"
#include "refresh_wbx.h"
#include "sec/host_proof.h"
#include "wbx_harness.h"
#include "wbx_raw_connection.h"

namespace {

using namespace wbxtest;

const char* const kSimulator = "e2e";
constexpr int kNodes = 6;

// One request of the simulator's control socket (each call on a connection of its own, so
// calls from several threads run at once); {"UNREACHABLE", why} when it cannot be asked.
std::vector<std::string> ask(const std::vector<std::string>& words) {
    return simnodes::askSimulator(kSimulator, words);
}

// A node's answer to MANAGE or MALFORMED: "OK <errnum> <message> <n> <element>...".
struct Managed {
    bool answered = false;
    int32_t errnum = -1;
    std::string msg;
    std::vector<std::string> elements;
};

Managed manage(std::vector<std::string> words) {
    std::vector<std::string> a = ask(words);
    Managed m;
    if (a.size() < 4 || a[0] != "OK") {
        m.msg = a.size() > 1 ? a[1] : "no answer";
        return m;
    }
    m.answered = true;
    m.errnum = static_cast<int32_t>(std::stol(a[1]));
    m.msg = a[2];
    m.elements.assign(a.begin() + 4, a.end());
    return m;
}

// A session of the node: its identity, the error numbers of "getSupportedProtocols" and of
// enumerating XELO.ManagedNode.
struct NodeSession {
    std::string identity;
    std::string protocols;
    std::string enumerated;
};

NodeSession session(const std::string& node, const std::string& key = "own") {
    std::vector<std::string> a = ask({"SESSION", node, key});
    if (a.size() != 4 || a[0] != "OK") return {"none: " + (a.size() > 1 ? a[1] : ""), "", ""};
    return {a[1], a[2], a[3]};
}

bool contains(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

CommandRun wbx(std::vector<std::string> args) {
    args.insert(args.begin(), wbxCliPath());
    return runCommand(args);
}

class NodeManagementE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        WBX_NEED_TCP();
        const nimba::sec::KeygenResult keys = nimba::sec::runKeygen(
            nimba::sec::HostKeyType::Ed25519, false, nimba::sec::HostKeyPaths::fromEnvironment());
        ASSERT_EQ(keys.status, 0) << keys.error;
        na_test::writeShellStandIn();
        // The further names the nodes give, on addresses of their own (the simulator takes
        // others), so that no name of the tests asks the machine's resolver.
        const std::string hosts = nimba::rooted("/etc/hosts");
        std::filesystem::create_directories(std::filesystem::path(hosts).parent_path());
        std::ofstream(hosts) << "127.0.8.1 sn1-alias\n127.0.8.2 sn1-other\n";
        wbxd_ = startWbxd({}, {0, nimba::rooted("/wbxd.log")});
        daemon_ = std::make_unique<Process>(std::vector<std::string>{NA_TEST_DAEMON});
        ASSERT_TRUE(
            waitUntil([&] { return classServed("XELO.NodeAuthenticate") || !daemon_->running(); }));
        ASSERT_TRUE(daemon_->running());
        sim_ = std::make_unique<Process>(
            std::vector<std::string>{SIMNODES_PATH, "--count", std::to_string(kNodes), "--name",
                                     kSimulator, "--prefix", "sn", "--server", "127.0.0.1"});
        ASSERT_TRUE(waitUntil([&] { return ask({"PING"})[0] == "OK" || !sim_->running(); }));
        ASSERT_TRUE(sim_->running());
        setting("SetupRemoteShell=0");
    }
    // Each process ends cleanly: under AddressSanitizer a leak (a host token not released
    // whole on the proofs' or the requests' way) fails its exit.
    void TearDown() override {
        if (sim_ && sim_->running()) {
            EXPECT_EQ(ask({"STOP"})[0], "OK");
            EXPECT_EQ(sim_->wait(), 0);
        }
        if (daemon_) {
            ASSERT_TRUE(daemon_->running()) << "the domain daemon ended";
            EXPECT_EQ(daemon_->stop(SIGTERM), 0);
        }
        if (wbxd_) {
            EXPECT_EQ(wbxd_->stop(), 0);
        }
    }
    void setting(const std::string& assignment) {
        CommandRun r = wbx({"change", "XELO.TolmCtrl", "-s", "Variety==1", assignment});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    void allowManageRequest(const std::string& host) {
        CommandRun r = wbx({"change", "XELO.ManagedNode", "-s", "Hostname == \"" + host + "\"",
                            "AllowManageRequest=1"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    std::string node(const std::string& host, const std::string& attrs) {
        return wbx({"list", "XELO.ManagedNode", "-s", "Hostname == \"" + host + "\"", "-a", attrs})
            .out;
    }
    // The public token of the node's own key pair, as the simulator made it.
    static std::string publicToken(const std::string& node) {
        std::vector<std::string> keys = ask({"KEYS", node});
        EXPECT_EQ(keys.size(), 3u);
        if (keys.size() != 3) return "";
        return nimba::sec::HostKey::load(keys[1], keys[2]).publicToken();
    }
    static std::string address(const std::string& node) {
        std::vector<std::string> a = ask({"ADDRESS", node});
        return a.size() == 2 ? a[1] : "";
    }
    std::unique_ptr<Process> wbxd_, daemon_, sim_;
};

TEST_F(NodeManagementE2E, ANodeAsksToBeManagedAndThenProvesItsHost) {
    // Version 0 of an unknown node while unknown nodes are not added: refused, naming it.
    Managed refused = manage({"MANAGE", "sn1", "0"});
    ASSERT_TRUE(refused.answered) << refused.msg;
    EXPECT_EQ(refused.errnum, 267);
    EXPECT_TRUE(contains(refused.msg, "2655-043") && contains(refused.msg, "sn1")) << refused.msg;
    EXPECT_EQ(session("sn1").identity, "UNAUTHENT") << "no key of the node is trusted yet";
    EXPECT_EQ(namedSessionIdentity("sn1"), "UNAUTHENT") << "the node knows no server's key yet";

    // Added: the reply of 7 elements, the node "Managed", its key under each of its names.
    setting("AddUnrecognizedNodes=1");
    Managed seven = manage({"MANAGE", "sn1", "0", "l1000=sn1-alias", "l1001=sn1-other"});
    ASSERT_EQ(seven.errnum, 0) << seven.msg;
    ASSERT_EQ(seven.elements.size(), 7u);
    EXPECT_EQ(seven.elements[0], "b:0") << "an unsigned request gets no digest";
    EXPECT_EQ(seven.elements[3], "i32:10");
    EXPECT_EQ(seven.elements[5], "i32:11");
    EXPECT_NE(ask({"SERVERKEY", "sn1"})[1], "0") << "the node learned the server's key";
    // The server's own sessions to the node (this process, under the server's root and keys)
    // now prove the server's host to the node.
    char self[256] = "";
    ::gethostname(self, sizeof self - 1);
    EXPECT_EQ(namedSessionIdentity("sn1"), std::string("root@") + self);
    EXPECT_TRUE(contains(node("sn1", "Mode"), "Mode = Managed")) << node("sn1", "Mode");
    const std::string token = publicToken("sn1");
    const std::vector<na_test::ThlRecord> thl = na_test::Stage::thl();
    for (const char* name : {"sn1-other", "sn1-alias", "sn1"}) {
        const na_test::ThlRecord* r = na_test::Stage::trusted(thl, name);
        ASSERT_NE(r, nullptr) << name;
        EXPECT_EQ(std::string(r->token.begin(), r->token.end()), token.substr(4)) << name;
    }
    const std::string acl = na_test::Stage::aclText();
    EXPECT_TRUE(contains(acl, "XELO.NodeAuthenticate\n")) << acl;
    EXPECT_FALSE(contains(acl, "sn1")) << acl;
    EXPECT_FALSE(contains(acl, "XELO.ManagedNode")) << acl;

    // Version 1 with the one-shot permission and the remote shell to be set up.
    setting("AddUnrecognizedNodes=0");
    setting("SetupRemoteShell=1");
    allowManageRequest("sn1");
    Managed eleven = manage({"MANAGE", "sn1", "1"});
    ASSERT_EQ(eleven.errnum, 0) << eleven.msg;
    ASSERT_EQ(eleven.elements.size(), 11u);
    EXPECT_EQ(eleven.elements[3], "i32:10");
    EXPECT_EQ(eleven.elements[5], "i32:11");
    EXPECT_EQ(eleven.elements[7], "i32:9");
    EXPECT_EQ(eleven.elements[9], "i32:1000");
    EXPECT_TRUE(contains(node("sn1", "AllowManageRequest"), "AllowManageRequest = 0"));
    ASSERT_TRUE(na_test::Stage::waitForShellRuns(1));

    // The permission is used up; versions 2 and 514 are never accepted.
    for (const char* version : {"1", "2", "514"}) {
        SCOPED_TRACE(version);
        Managed m = manage({"MANAGE", "sn1", version});
        EXPECT_EQ(m.errnum, 267);
        EXPECT_TRUE(contains(m.msg, "2655-043")) << m.msg;
    }
    EXPECT_EQ(na_test::Stage::shellRuns(), std::vector<std::string>{"-n sn1"});

    // The node's sessions now prove its host. root@sn1 reaches XELO.NodeAuthenticate; no stanza
    // grants it XELO.ManagedNode yet. A stranger's key proves nothing, nor does an unknown node.
    NodeSession own = session("sn1");
    EXPECT_EQ(own.identity, "root@sn1");
    EXPECT_EQ(own.protocols, "0");
    EXPECT_EQ(own.enumerated, std::to_string(MC_EPERM));
    const std::string refusal =
        "refused " + address("sn1") + ":";  // then the port, the identity and the reason
    EXPECT_TRUE(waitUntil([&] {
        const std::string log = readFile(nimba::rooted("/wbxd.log"));
        for (size_t at = log.find(refusal); at != std::string::npos;
             at = log.find(refusal, at + 1)) {
            const std::string line = log.substr(at, log.find('\n', at) - at);
            if (contains(line, "(root@sn1): may not read the class XELO.ManagedNode")) return true;
        }
        return false;
    })) << readFile(nimba::rooted("/wbxd.log"));
    NodeSession stranger = session("sn1", "stranger");
    EXPECT_EQ(stranger.identity, "UNAUTHENT");
    EXPECT_EQ(stranger.protocols, "0");
    EXPECT_EQ(session("sn2").identity, "UNAUTHENT");

    // The node's entries, as the console key exchange writes them, decide what it may do.
    StanzaEntry entries[2];
    ASSERT_EQ(entries[0].init("root@sn1", ACLFile::ACL_BOTH, ACLFile::ACL_READWRITE, nullptr), 0);
    ASSERT_EQ(entries[1].init("sn1", ACLFile::ACL_BOTH, ACLFile::ACL_READ, nullptr), 0);
    {
        ACLFile file;
        ASSERT_EQ(file.AddOrUpdateEntries("XELO.ManagedNode", entries, 2), 0);
    }
    ASSERT_EQ(refreshwbx(), 0);
    EXPECT_EQ(session("sn1").enumerated, "0");
    EXPECT_EQ(session("sn1", "stranger").enumerated, std::to_string(MC_EPERM));

    // A recorded proof of the node, sent on another connection, meets another challenge.
    std::vector<std::string> keys = ask({"KEYS", "sn1"});
    ASSERT_EQ(keys.size(), 3u);
    const std::string from = address("sn1");
    RawConnection first(from);
    ASSERT_TRUE(first.hello());
    const nimba::wbx::ProveMsg recorded = proofOf(keys[1], "sn1", first.challenge());
    EXPECT_EQ(first.prove(recorded), 0);
    EXPECT_EQ(first.ping(), "root@sn1");
    RawConnection replay(from);
    ASSERT_TRUE(replay.hello());
    ASSERT_EQ(replay.challenge().size(), nimba::sec::kChallengeBytes);
    EXPECT_EQ(replay.prove(recorded), MC_EPERM);
    EXPECT_EQ(replay.ping(), "UNAUTHENT");
}

TEST_F(NodeManagementE2E, TwoRequestsWithOnePermissionManageTheNodeOnce) {
    // Known nodes, each with its permission set, and no setting that admits them otherwise.
    setting("AddUnrecognizedNodes=1");
    const std::vector<std::string> nodes = {"sn2", "sn3", "sn4", "sn5", "sn6"};
    for (const std::string& n : nodes) ASSERT_EQ(manage({"MANAGE", n, "0"}).errnum, 0) << n;
    setting("AddUnrecognizedNodes=0");
    for (const std::string& n : nodes) allowManageRequest(n);

    // Every node asks twice at once (versions 0 and 1), all ten requests together.
    std::vector<Managed> answers(2 * nodes.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < answers.size(); ++i) {
        threads.emplace_back([&, i] {
            answers[i] = manage({"MANAGE", nodes[i / 2], i % 2 == 0 ? "0" : "1"});
        });
    }
    for (std::thread& t : threads) t.join();
    for (size_t n = 0; n < nodes.size(); ++n) {
        SCOPED_TRACE(nodes[n]);
        const Managed& a = answers[2 * n];
        const Managed& b = answers[2 * n + 1];
        ASSERT_TRUE(a.answered && b.answered) << a.msg << " / " << b.msg;
        EXPECT_EQ((a.errnum == 0) + (b.errnum == 0), 1) << a.msg << " / " << b.msg;
        const Managed& loser = a.errnum == 0 ? b : a;
        EXPECT_TRUE(contains(loser.msg, "2655-043")) << loser.msg;
        EXPECT_TRUE(contains(node(nodes[n], "AllowManageRequest"), "AllowManageRequest = 0"));
    }
}

// Every node asking at once: with retry, a refused node asks again after a pause, as the nodes
// of a real cluster keep asking, so that nodes refused for a while (here: unknown nodes not
// added yet; at scale: wbxd's bound of unauthenticated peers) are managed once the server
// admits them. A request the server cannot read is not asked again.
TEST_F(NodeManagementE2E, RefusedNodesAskAgainUntilTheServerAdmitsThem) {
    setting("AddUnrecognizedNodes=0");
    struct Case {
        std::vector<std::string> words;
        std::string askedAgain;
    };
    for (const Case& c : std::vector<Case>{
             {{"MANAGE", "*", "0", "retry=2", "pause=20"}, std::to_string(2 * kNodes)},
             {{"MANAGE", "*", "0", "key=none", "retry=2", "pause=20"}, "0"},
             {{"MANAGE", "*", "0"}, "0"}}) {
        std::vector<std::string> a = ask(c.words);
        ASSERT_EQ(a.size(), 5u) << a[0] << " " << (a.size() > 1 ? a[1] : "");
        EXPECT_EQ(a[0] + " " + a[1] + " " + a[2] + " " + a[4],
                  "OK 0 " + std::to_string(kNodes) + " " + c.askedAgain)
            << c.words.back();
    }
    EXPECT_EQ(ask({"MANAGE", "*", "0", "retry=x"})[0], "ERR");

    // The nodes ask until the setting admits them: it changes once one was refused meanwhile.
    const auto refusals = [] {
        const std::string log = readFile(nimba::rooted("/wbxd.log"));
        size_t n = 0;
        for (size_t at = 0; (at = log.find("host authentication as sn", at)) != std::string::npos;
             ++at)
            ++n;
        return n;
    };
    const size_t before = refusals();
    std::vector<std::string> managed;
    std::thread asking([&] { managed = ask({"MANAGE", "*", "0", "retry=1000", "pause=50"}); });
    EXPECT_TRUE(waitUntil([&] { return refusals() > before; }));
    setting("AddUnrecognizedNodes=1");
    asking.join();
    ASSERT_EQ(managed.size(), 5u) << managed[0] << " " << (managed.size() > 1 ? managed[1] : "");
    EXPECT_EQ(managed[1] + " " + managed[2], std::to_string(kNodes) + " 0");
    for (int i = 1; i <= kNodes; ++i) {
        const std::string n = "sn" + std::to_string(i);
        EXPECT_TRUE(contains(node(n, "Mode"), "Mode = Managed")) << n << ": " << node(n, "Mode");
    }

    // A second simulator numbered on from the first plays more nodes of the same cluster: its
    // names and node ids follow its first number.
    Process more({SIMNODES_PATH, "--count", "2", "--first", std::to_string(kNodes + 1), "--name",
                  "e2e-more", "--prefix", "sn", "--server", "127.0.0.1"});
    ASSERT_TRUE(waitUntil([] { return simnodes::askSimulator("e2e-more", {"PING"})[0] == "OK"; }));
    EXPECT_EQ(simnodes::askSimulator("e2e-more", {"NODES"}),
              (std::vector<std::string>{"OK", "sn7", "sn8"}));
    EXPECT_EQ(simnodes::askSimulator("e2e-more", {"MANAGE", "*", "0"})[1], "2");
    EXPECT_TRUE(contains(node("sn8", "UniversalId"), "UniversalId = 5836665117072162824"))
        << node("sn8", "UniversalId");
    EXPECT_TRUE(contains(node("sn1", "UniversalId"), "UniversalId = 5836665117072162817"))
        << node("sn1", "UniversalId");
    EXPECT_EQ(simnodes::askSimulator("e2e-more", {"STOP"})[0], "OK");
    EXPECT_EQ(more.wait(), 0);
}

TEST_F(NodeManagementE2E, WhatANodeMayNotSayIsRefusedOverTheWire) {
    setting("AddUnrecognizedNodes=1");
    ASSERT_EQ(manage({"MANAGE", "sn2", "0"}).errnum, 0);  // a managed node, whose name is taken
    char self[256] = "";
    ::gethostname(self, sizeof self - 1);
    // Requests of node sn1 as the wire carries them: NULL values, empty keys, names it may not
    // use. (The names' rules in all their cases are the class's own tests; these show that
    // they hold for what arrives from a node's process.)
    struct Case {
        std::vector<std::string> words;
        int32_t errnum;
        std::string msg;  // a part of the message
    };
    const Case cases[] = {
        {{"MALFORMED", "sn1", "short"}, 266, "2655-028"},
        {{"MALFORMED", "sn1", "types"}, 266, "2655-029"},
        {{"MALFORMED", "sn1", "nullkey"}, 266, "2655-050"},
        {{"MALFORMED", "sn1", "emptykey"}, 266, "2655-050"},
        {{"MALFORMED", "sn1", "nullhost"}, 266, "2655-050"},
        {{"MALFORMED", "sn1", "zeroid"}, 266, "2655-050"},
        {{"MALFORMED", "sn1", "nullinlist"}, 266, "2655-050"},
        {{"MANAGE", "sn1", "0", "key=none"}, 266, "2655-050"},
        {{"MANAGE", "sn1", "0", "key=empty"}, 266, "2655-050"},
        {{"MANAGE", "sn1", "0", "host=sn1\n[OTHER]"}, 266, "2655-050"},
        {{"MANAGE", "sn1", "0", "host=sn 1"}, 266, "2655-050"},
        {{"MANAGE", "sn1", "0", "host=*"}, 266, "2655-050"},
        {{"MANAGE", "sn1", "0", "host=-n"}, 266, "2655-050"},
        {{"MANAGE", "sn1", "0", "host=SN2"}, 266, "2655-050"},
        {{"MANAGE", "sn1", "0", "host=localhost"}, 266, "2655-050"},
        {{"MANAGE", "sn1", "0", std::string("host=") + self}, 266, "2655-050"},
        {{"MANAGE", "sn1", "0", "l1000=sn1-alias,*"}, 267, "2655-040"},
        {{"MANAGE", "sn1", "0", "l1001=-x"}, 267, "2655-040"},
        {{"MANAGE", "sn1", "0", "l1000=sn2"}, 267, "2655-040"},
        {{"MANAGE", "sn1", "0", "l1001=UNAUTHENT"}, 267, "2655-040"},
        {{"MANAGE", "sn1", "0", std::string("l1000=") + self}, 267, "2655-040"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.back());
        Managed m = manage(c.words);
        ASSERT_TRUE(m.answered) << m.msg;
        EXPECT_EQ(m.errnum, c.errnum) << m.msg;
        EXPECT_TRUE(contains(m.msg, c.msg)) << m.msg;
    }
    EXPECT_EQ(na_test::Stage::trusted(na_test::Stage::thl(), "sn1"), nullptr)
        << "no refused request stored the node's key";
    EXPECT_FALSE(contains(node("sn1", "Hostname"), "sn1"));

    // Unsigned requests read no MTMS; a NULL list is no list; odd pairs are not read.
    for (const char* kind : {"nullmtms", "nulllist", "oddpairs"}) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(manage({"MALFORMED", "sn1", kind}).errnum, 0);
    }

    // Random requests from a proven node and from one that proves nothing: every one answered.
    ASSERT_EQ(session("sn1").identity, "root@sn1");
    for (int seed = 0; seed < 300; ++seed) {
        const std::string from = seed % 2 == 0 ? "sn1" : "sn3";
        Managed m = manage({"MALFORMED", from, "random:" + std::to_string(seed)});
        ASSERT_TRUE(m.answered) << "seed " << seed << ": " << m.msg;
    }
    EXPECT_TRUE(daemon_->running());
    EXPECT_EQ(manage({"MANAGE", "sn4", "1"}).errnum, 0) << "the daemon still manages nodes";
    EXPECT_TRUE(contains(node("sn4", "Mode"), "Mode = Managed"));
}

}  // namespace
