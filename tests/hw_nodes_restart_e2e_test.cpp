// The node mirror against restarts and against every mirrored attribute: each of the thirteen
// hardware attributes of XELO.ManagedNode lands in its own attribute of XELO.NodeHwCtrl; a
// restart of the hardware daemon with 1,000 nodes leaves exactly 1,000 node resources, and so
// does a restart of wbxd while nodes keep changing, with every change mirrored in the end.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "hw_nodes_harness.h"
#include "mc/mc.h"

using namespace hwnodes;
using wbxtest::waitUntil;

namespace {

const char* const kSimConfig =
    "cp sp1\n"
    "node 1 - on\n";

// XELO.ManagedNode name -> XELO.NodeHwCtrl name of each mirrored attribute.
const std::vector<std::pair<std::string, std::string>> kMirrored = {
    {"Hostname", "Hostname"},
    {"HWControlPoint", "HWControlPoint"},
    {"HWControlNodeId", "HWControlNodeId"},
    {"PowerMethod", "PowerMethod"},
    {"HWType", "HWType"},
    {"HWModel", "HWModel"},
    {"HWSerialNum", "HWSerialNum"},
    {"LParID", "LParID"},
    {"ConsoleServerName", "ConsoleServerName"},
    {"ConsoleServerNumber", "ConsoleServerNumber"},
    {"ConsoleMethod", "ConsoleMethod"},
    {"ConsolePortNum", "ConsolePortNum"},
    {"InstallAdapterMacaddr", "InstallAdapterMacaddr"},
};

std::string allNames() {
    std::string s;
    for (const auto& [mn, hw] : kMirrored) s += (s.empty() ? "" : ",") + hw;
    return s;
}

// Defines count managed nodes "node<i>" through the client library; odd ones on sp1.
void defineMany(int count) {
    wbxtest::Session s;
    for (int i = 0; i < count; ++i) {
        const std::string host = "node" + std::to_string(i);
        std::vector<std::pair<const char*, std::string>> v = {{"Hostname", host}, {"HWType", "t0"}};
        if (i % 2 == 1) {
            v.push_back({"HWControlPoint", "sp1"});
            v.push_back({"PowerMethod", "simsppoll"});
            v.push_back({"HWControlNodeId", "1"});
        }
        std::vector<mc_attribute_t> attrs = nimba::testing::stringAttributes(v);
        mc_define_rsp_t* rsp = nullptr;
        ASSERT_EQ(mc_define_resource_bp_1(s.get(), &rsp, "XELO.ManagedNode", attrs.data(),
                                          attrs.size(), nullptr),
                  0);
        ASSERT_EQ(rsp->mc_error.mc_errnum, 0) << rsp->mc_error.mc_error_msg;
        mc_free_response_1(rsp);
    }
}

size_t nodeResources() { return listBy("XELO.NodeHwCtrl", "Hostname", "Hostname").size(); }

size_t nodeRows() {
    CommandRun r = wbx({"--json", "list", "XELO.NodeHwCtrl", "-a", "Hostname"});
    size_t n = 0;
    for (char c : r.out) n += c == '\n';
    return n;
}

TEST(HwNodesRestartE2E, EveryMirroredAttributeLandsInItsOwn) {
    Daemons d(kSimConfig);
    d.startDomain();
    std::vector<std::string> define;
    for (const auto& [mn, hw] : kMirrored) define.push_back(mn + "=v-" + mn);
    define[0] = "Hostname=h0";
    ASSERT_TRUE(d.define(define));
    d.startHardware();
    auto check = [&](const std::string& host, const std::map<std::string, std::string>& want) {
        return waitUntil([&] {
            auto nodes = listBy("XELO.NodeHwCtrl", allNames(), "Hostname");
            if (nodes.size() != 1 || nodes.count(host) == 0 || nodeRows() != 1) return false;
            for (const auto& [name, value] : want)
                if (nodes[host][name] != value) return false;
            return true;
        });
    };
    std::map<std::string, std::string> want;
    for (const auto& [mn, hw] : kMirrored) want[hw] = "v-" + mn;
    want["Hostname"] = "h0";
    ASSERT_TRUE(check("h0", want));
    // Each attribute changed alone reaches its own attribute, and only it.
    std::string host = "h0";
    for (const auto& [mn, hw] : kMirrored) {
        const std::string value = mn == "Hostname" ? "h1" : "w-" + mn;
        ASSERT_TRUE(d.change(host, {mn + "=" + value}));
        want[hw] = value;
        if (mn == "Hostname") host = value;
        EXPECT_TRUE(check(host, want))
            << mn << "\n"
            << wbx({"--json", "list", "XELO.NodeHwCtrl", "-a", allNames()}).out
            << wbx({"--json", "list", "XELO.ManagedNode", "-a", allNames()}).out;
    }
}

TEST(HwNodesRestartE2E, RestartsLeaveOneNodeResourcePerNode) {
    Daemons d(kSimConfig);
    d.startDomain();
    defineMany(1000);
    d.startHardware();
    EXPECT_EQ(nodeResources(), 1000u);
    d.stopHardware();
    d.startHardware();
    EXPECT_EQ(nodeResources(), 1000u);
    EXPECT_EQ(nodeRows(), 1000u);

    // wbxd restarted while nodes keep changing, once the mirror's registration is in force:
    // every change is mirrored in the end.
    ASSERT_TRUE(d.change("node0", {"HWType=before"}));
    ASSERT_TRUE(waitUntil([] {
        return listBy("XELO.NodeHwCtrl", "Hostname,HWType", "Hostname")["node0"]["HWType"] ==
               "before";
    }));
    std::atomic<bool> stop{false};
    std::atomic<size_t> changes{0};
    std::map<std::string, std::string> last;
    std::thread load([&] {
        for (int round = 1; !stop.load(); ++round) {
            for (int i = 0; i < 1000 && !stop.load(); i += 37) {
                const std::string host = "node" + std::to_string(i);
                CommandRun r =
                    wbx({"change", "XELO.ManagedNode", "-s", "Hostname==\"" + host + "\"",
                         "HWType=t" + std::to_string(round)});
                if (r.status == 0) {
                    last[host] = "t" + std::to_string(round);
                    ++changes;
                }
            }
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    d.restartWbxd();
    // The daemons attach again; the load goes on against them for a while.
    EXPECT_TRUE(waitUntil([] {
        return wbxtest::classServed("XELO.ManagedNode") && wbxtest::classServed("XELO.NodeHwCtrl");
    }));
    const size_t before = changes.load();
    EXPECT_TRUE(waitUntil([&] { return changes.load() > before + 20; }));
    stop.store(true);
    load.join();
    ASSERT_FALSE(last.empty());
    // The domain daemon may have lost a change that wbxd never answered: what it stores is
    // what the mirror must hold.
    EXPECT_TRUE(waitUntil(
        [&] {
            auto domain = listBy("XELO.ManagedNode", "Hostname,HWType", "Hostname");
            auto mirror = listBy("XELO.NodeHwCtrl", "Hostname,HWType", "Hostname");
            if (mirror.size() != 1000 || domain.size() != 1000) return false;
            for (const auto& [host, attrs] : domain)
                if (mirror[host]["HWType"] != attrs.at("HWType")) return false;
            return true;
        },
        150));
    EXPECT_EQ(nodeResources(), 1000u);
    EXPECT_TRUE(d.hardwareRunning());
}

}  // namespace
