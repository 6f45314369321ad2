// The console end to end, in partition mode: the simulated console (4 machines, 8 partitions
// each), the domain daemon on a quick clock (RMF_TIME_SCALE, so its refreshes come every few
// seconds), wbxd and 32 simulated nodes, one per partition. Every machine gets a key pushed
// through keyplant; the nodes sign their management requests (versions 512 and 513) with their
// machine's key and are managed and tracked; "setACL" and "clearACL" give and take their access
// entries; a wrong signature, an unknown machine and lists naming another node or this server
// are refused before anything is written; a partition that turns inactive reports PowerStatus 0
// and its node is then removed, the node of a vanished partition is removed, a failing poll
// removes nothing, a renamed node that is no partition is never tracked; a failed push is
// retried until it succeeds; the subsystem controller's refresh pushes every key again; and no
// key is found in any trace, log or other file the daemons wrote under the root's var.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "console_state.h"
#include "control_client.h"
#include "cu/root.h"
#include "domain/node_authenticate/tests/node_authenticate_fixture.h"
#include "host_keygen.h"
#include "mc/mc.h"
#include "test_hosts.h"
#include "wbx_harness.h"

namespace {

using namespace wbxtest;

const char* const kSimulator = "console";
constexpr int kMachines = 4;
constexpr int kPartitions = 8;
constexpr int kNodes = kMachines * kPartitions;

std::vector<std::string> ask(const std::vector<std::string>& words) {
    return simnodes::askSimulator(kSimulator, words);
}

// The error number of an answer "OK <errnum> ..." (-1 when there was none).
int errnumOf(const std::vector<std::string>& a) {
    return a.size() >= 2 && a[0] == "OK" ? std::stoi(a[1]) : -1;
}

std::string console(std::vector<std::string> words) {
    words.insert(words.begin(), SIMCONSOLE);
    CommandRun r = runCommand(words);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

CommandRun wbx(std::vector<std::string> args) {
    args.insert(args.begin(), wbxCliPath());
    return runCommand(args);
}

std::string mtmsOf(int machine) {
    return "M" + std::to_string(machine) + "*S" + std::to_string(machine);
}
std::string nodeName(int i) { return "cn" + std::to_string(i); }  // i from 1
int machineOf(int i) { return (i - 1) / kPartitions + 1; }
int partitionOf(int i) { return (i - 1) % kPartitions + 1; }

// The runs of ptnpoll so far.
size_t polls() {
    std::ifstream in(simconsole::consoleDir() + "/ptnpoll.log");
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

size_t pushes() {
    std::ifstream in(simconsole::pushLog());
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ConsoleE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        WBX_NEED_TCP();
        const nimba::sec::KeygenResult keys = nimba::sec::runKeygen(
            nimba::sec::HostKeyType::Ed25519, false, nimba::sec::HostKeyPaths::fromEnvironment());
        ASSERT_EQ(keys.status, 0) << keys.error;
        na_test::writeShellStandIn();
        console({"install"});
        console({"plq", "on"});
        for (int m = 1; m <= kMachines; ++m) {
            console({"machine", "add", mtmsOf(m)});
            for (int p = 1; p <= kPartitions; ++p)
                console({"partition", "add", mtmsOf(m), std::to_string(p)});
        }
        wbxd_ = startWbxd({}, {0, nimba::rooted("/var/wbxd.log")});
        sim_ = std::make_unique<Process>(
            std::vector<std::string>{SIMNODES_PATH, "--count", std::to_string(kNodes), "--name",
                                     kSimulator, "--prefix", "cn", "--server", "127.0.0.1"});
        ASSERT_TRUE(waitUntil([&] { return ask({"PING"})[0] == "OK" || !sim_->running(); }));
        // A minute of the daemon's schedules passes in a second.
        daemon_ = std::make_unique<Process>(std::vector<std::string>{NA_TEST_DAEMON},
                                            std::vector<std::string>{"RMF_TIME_SCALE=60"},
                                            Launch{0, nimba::rooted("/var/daemon.log")});
        ASSERT_TRUE(
            waitUntil([&] { return classServed("XELO.ManagedNode") || !daemon_->running(); }));
        ASSERT_TRUE(daemon_->running());
        CommandRun r = wbx({"change", "XELO.TolmCtrl", "-s", "Variety==1", "SetupRemoteShell=0"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    void TearDown() override {
        if (sim_ && sim_->running()) {
            EXPECT_EQ(ask({"STOP"})[0], "OK");
            sim_->wait();
        }
        if (daemon_) {
            EXPECT_TRUE(daemon_->running()) << "the domain daemon ended";
        }
    }

    bool exists(const std::string& host) {
        CommandRun r = wbx(
            {"list", "XELO.ManagedNode", "-s", "Hostname == \"" + host + "\"", "-a", "Hostname"});
        return r.status == 0 && r.out.find(host) != std::string::npos;
    }
    std::string attr(const std::string& host, const std::string& name) {
        CommandRun r = wbx({"--json", "list", "XELO.ManagedNode", "-s",
                            "Hostname == \"" + host + "\"", "-a", name});
        return r.out;
    }
    // Manages node i with its machine's signature; the answer.
    std::vector<std::string> manage(int i, const std::string& version,
                                    std::vector<std::string> more = {}) {
        std::vector<std::string> w = {"MANAGE",
                                      nodeName(i),
                                      version,
                                      "mtms=" + mtmsOf(machineOf(i)),
                                      "a7=" + std::to_string(partitionOf(i)),
                                      "a5=M" + std::to_string(machineOf(i)),
                                      "a6=S" + std::to_string(machineOf(i))};
        w.insert(w.end(), more.begin(), more.end());
        return ask(w);
    }

    std::unique_ptr<Process> wbxd_, sim_, daemon_;
};

TEST_F(ConsoleE2E, PartitionsKeysAndSignedRequests) {
    // Every machine gets a key at the first refresh (during the daemon's start), pushed.
    ASSERT_TRUE(waitUntil([&] {
        for (int m = 1; m <= kMachines; ++m)
            if (console({"key", mtmsOf(m)}) != "32\n") return false;
        return true;
    }));
    EXPECT_GE(pushes(), static_cast<size_t>(kMachines));

    // The nodes sign their management requests with their machine's key.
    for (int i = 1; i <= kNodes; ++i) {
        std::vector<std::string> a = manage(i, i % 2 == 0 ? "513" : "512");
        ASSERT_EQ(errnumOf(a), 0) << nodeName(i) << ": " << (a.size() > 2 ? a[2] : a[0]);
        EXPECT_EQ(a[3], i % 2 == 0 ? "11" : "7");
    }
    for (int i = 1; i <= kNodes; ++i) {
        EXPECT_NE(attr(nodeName(i), "Mode").find("Managed"), std::string::npos) << nodeName(i);
    }
    // A wrong signature and an unknown machine are refused; nothing is made. The names they ask
    // for resolve, so that only the signature and the machine can be what refuses them.
    nimba::testing::addHosts({"cnx1", "cnx2"});
    EXPECT_NE(errnumOf(ask({"MANAGE", nodeName(1), "512", "mtms=M1*S1", "sign=bad", "host=cnx1"})),
              0);
    EXPECT_NE(errnumOf(ask({"MANAGE", nodeName(1), "513", "mtms=M9*S9", "host=cnx2"})), 0);
    EXPECT_FALSE(exists("cnx1"));
    EXPECT_FALSE(exists("cnx2"));

    // setACL and clearACL with the machine's key: entries given, then taken away.
    const std::string aclPath = nimba::rooted("/var/qz/cfg/qzwbx.acls");
    std::vector<std::string> a = ask({"SETACL", nodeName(1), "mtms=M1*S1"});
    ASSERT_EQ(errnumOf(a), 0) << (a.size() > 2 ? a[2] : a[0]);
    EXPECT_EQ(a.back(), "sig:ok");
    EXPECT_NE(fileText(aclPath).find("root@cn1"), std::string::npos);
    const std::string before = fileText(aclPath);
    for (const std::vector<std::string>& refused :
         {std::vector<std::string>{"SETACL", nodeName(2), "mtms=M1*S1", "sign=bad"},
          std::vector<std::string>{"SETACL", nodeName(2), "mtms=M9*S9"},
          std::vector<std::string>{"SETACL", nodeName(2), "mtms=M1*S1", "la=" + nodeName(3)},
          std::vector<std::string>{"SETACL", nodeName(2), "mtms=M1*S1", "lb=localhost"},
          std::vector<std::string>{"CLEARACL", nodeName(2), "mtms=M1*S1", "la=" + nodeName(1)}}) {
        EXPECT_NE(errnumOf(ask(refused)), 0) << refused[0] << " " << refused.back();
        EXPECT_EQ(fileText(aclPath), before) << refused.back();
    }
    a = ask({"CLEARACL", nodeName(1), "mtms=M1*S1"});
    EXPECT_EQ(errnumOf(a), 0) << (a.size() > 2 ? a[2] : a[0]);
    EXPECT_EQ(fileText(aclPath).find("root@cn1"), std::string::npos);

    // A node that is no partition, renamed: never tracked, never removed.
    CommandRun def = wbx({"define", "XELO.ManagedNode", "Hostname=plain1"});
    ASSERT_EQ(def.status, 0) << def.err;
    CommandRun ren =
        wbx({"change", "XELO.ManagedNode", "-s", "Hostname == \"plain1\"", "Hostname=plain2"});
    ASSERT_EQ(ren.status, 0) << ren.err;

    // Watch for PowerStatus 0 from here on.
    Session s;
    EventRecorder rec(s.get());
    const char* names[] = {"Hostname"};
    mc_reg_rsp_t* reg = nullptr;
    ASSERT_EQ(mc_reg_event_select_bp_2(s.get(), &reg, 0, "XELO.ManagedNode", nullptr, names, 1,
                                       "PowerStatus == 0", nullptr, EventRecorder::callback, &rec),
              0);
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(reg->mc_error.mc_errnum, 0);
    mc_free_response_1(reg);

    // Partition 8 of M1 turns inactive, partition 7 of M2 vanishes.
    console({"partition", "set", "M1*S1", "8", "inactive"});
    console({"partition", "remove", "M2*S2", "7"});
    const std::string inactive = nodeName(8), vanished = nodeName(kPartitions + 7);
    ASSERT_TRUE(waitUntil([&] { return !exists(inactive) && !exists(vanished); }, 60));
    // Both nodes were undefined, each after its PowerStatus 0 event (the vanished partition is
    // no longer active either): the refresh reports the status and removes the node at once.
    auto undefines = [&] {
        size_t n = 0;
        for (const Event& e : rec.events()) n += (e.flags & MC_EVENT_UNASSIGN_UNDEF) != 0;
        return n;
    };
    ASSERT_TRUE(waitUntil([&] { return undefines() >= 2; }, 60));
    std::vector<std::string> zero, undefined, zeroHosts;
    for (const Event& e : rec.events()) {
        const std::string h = handleText(e.handle);
        if ((e.flags & MC_EVENT_UNASSIGN_UNDEF) != 0) {
            undefined.push_back(h);
            continue;
        }
        if (!e.values.empty() && e.values[0] == "0") {
            EXPECT_EQ(std::count(undefined.begin(), undefined.end(), h), 0) << "removed first";
            zero.push_back(h);
            zeroHosts.push_back(e.values.size() > 1 ? e.values[1] : "");
        }
    }
    EXPECT_EQ(undefined.size(), 2u);
    std::sort(zero.begin(), zero.end());
    std::sort(undefined.begin(), undefined.end());
    EXPECT_EQ(zero, undefined) << "one PowerStatus 0 event for each node removed";
    std::sort(zeroHosts.begin(), zeroHosts.end());
    EXPECT_EQ(zeroHosts, (std::vector<std::string>{std::min(inactive, vanished),
                                                   std::max(inactive, vanished)}));
    for (int i = 1; i <= kNodes; ++i) {
        if (nodeName(i) == inactive || nodeName(i) == vanished) continue;
        EXPECT_TRUE(exists(nodeName(i))) << nodeName(i);
    }
    EXPECT_TRUE(exists("plain2"));

    // A failing poll (empty lists, a non-zero status) removes nothing, refresh after refresh.
    console({"fault", "ptnpoll", "fail", "2"});
    console({"machine", "remove", mtmsOf(3)});
    const size_t pushesBefore = pushes();
    const size_t pollsBefore = polls();
    ASSERT_TRUE(waitUntil([&] { return polls() >= pollsBefore + 2; }, 60));
    for (int i = 2 * kPartitions + 1; i <= 3 * kPartitions; ++i)
        EXPECT_TRUE(exists(nodeName(i))) << nodeName(i);
    EXPECT_TRUE(exists("plain2"));
    EXPECT_EQ(pushes(), pushesBefore);  // no machine list from a failed poll: no push

    // A failed push is retried, every minute, until it succeeds.
    console({"fault", "ptnpoll", "ok"});
    console({"machine", "add", mtmsOf(3)});
    console({"fault", "keyplant", "fail", "3"});
    ASSERT_TRUE(waitUntil([&] { return console({"key", mtmsOf(3)}) == "32\n"; }, 60));

    // The subsystem controller's refresh pushes every key again.
    const size_t beforeRefresh = pushes();
    CommandRun refresh = runCommand({SUBSYS_PATH, "refresh", "XELO.TOLMRM"});
    EXPECT_EQ(refresh.status, 0) << refresh.err;
    EXPECT_GE(pushes(), beforeRefresh + kMachines);

    // No key in any trace or log file of the root.
    std::vector<std::string> keys;
    for (int m = 1; m <= kMachines; ++m) {
        std::string key;
        ASSERT_TRUE(simconsole::readMachineKey(mtmsOf(m), &key));
        static const char* digits = "0123456789abcdef";
        std::string hex;
        for (unsigned char c : key) {
            hex += digits[c >> 4];
            hex += digits[c & 15];
        }
        keys.push_back(hex);
    }
    size_t searched = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(nimba::rooted("/var"))) {
        if (!entry.is_regular_file()) continue;
        const std::string path = entry.path().string();
        if (path.find("/var/simconsole/keys/") != std::string::npos) continue;
        const std::string text = fileText(path);
        ++searched;
        for (const std::string& hex : keys) EXPECT_EQ(text.find(hex), std::string::npos) << path;
    }
    EXPECT_GT(searched, 10u);
}

}  // namespace
