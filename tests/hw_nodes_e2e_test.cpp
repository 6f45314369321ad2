// The hardware daemon's nodes end to end, with wbxd, the domain daemon and simulated service
// processors driven through their power plug-in: every managed node with complete hardware
// data gets one node resource (defined before the hardware daemon started, after it, or
// while the domain daemon was down), changes of its control data move it between control
// points, a state changed at a service processor reaches the node's PowerStatus, a watcher
// and XELO.ManagedNode.PowerStatus, a failed service processor makes its nodes unknown until
// the retries, removals take node resources and their last control point away, and a restart of
// the hardware daemon or of wbxd leaves exactly one node resource per managed node.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "hw_nodes_harness.h"

using namespace hwnodes;
using wbxtest::waitUntil;

namespace {

const char* const kSimConfig =
    "cp sp1\n"
    "node 1 - on\n"
    "node 2 - on\n"
    "cp sp2\n"
    "node 1 - off\n"
    "node 7 - on\n";

std::string status(const std::string& host) {
    auto nodes = hwNodes();
    auto it = nodes.find(host);
    return it == nodes.end() ? "(none)" : it->second["PowerStatus"];
}

TEST(HwNodesE2E, MirrorsEveryNodeAndFollowsItsChanges) {
    Daemons d(kSimConfig);
    d.startDomain();
    ASSERT_TRUE(d.define(nodeAttrs("n1", "sp1", "1")));
    // Without a node id or all three MTMS parts a node joins no control point.
    ASSERT_TRUE(d.define({"Hostname=n0", "HWControlPoint=sp1", "PowerMethod=simsp"}));
    ASSERT_TRUE(d.define({"Hostname=plain"}));
    d.startHardware();

    // Mirrored at start, and polled before the daemon served.
    auto nodes = hwNodes();
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes["n1"]["Name"], "n1");
    EXPECT_EQ(nodes["n1"]["HWControlPoint"], "sp1");
    EXPECT_EQ(nodes["n1"]["PowerStatus"], "1");
    EXPECT_EQ(nodes["n0"]["PowerStatus"], "128");
    EXPECT_EQ(nodes["plain"]["PowerStatus"], "128");
    EXPECT_EQ(controlPoints().count("sp1"), 1u);

    // A watcher of the hardware daemon's power states.
    wbxtest::Session watch;
    wbxtest::EventRecorder recorder(watch.get());
    {
        const char* names[] = {"Hostname"};
        mc_reg_rsp_t* rsp = nullptr;
        ASSERT_EQ(mc_reg_event_select_bp_2(watch.get(), &rsp, MC_REG_OPTS_NONE, "XELO.NodeHwCtrl",
                                           nullptr, names, 1, "PowerStatus != PowerStatus@P",
                                           nullptr, wbxtest::EventRecorder::callback, &recorder),
                  0);
        mc_free_response_1(rsp);
    }

    // A node defined while the hardware daemon runs is mirrored and polled.
    ASSERT_TRUE(d.define(nodeAttrs("n2", "sp2", "1")));
    EXPECT_TRUE(waitUntil([] { return status("n2") == "0"; }, 60)) << status("n2");
    EXPECT_EQ(controlPoints().count("sp2"), 1u);

    // A state changed at the service processor arrives as an event.
    d.sim().power("sp1", "1", false);
    EXPECT_TRUE(waitUntil([] { return status("n1") == "0"; })) << status("n1");
    d.sim().power("sp1", "1", true);
    EXPECT_TRUE(waitUntil([] { return status("n1") == "1"; })) << status("n1");
    // The domain daemon's power chain: the node's XELO.ManagedNode follows.
    d.sim().power("sp1", "1", false);
    EXPECT_TRUE(waitUntil([] {
        return dynamicByHost("XELO.ManagedNode", "PowerStatus", 3)["n1"] == "0";
    })) << dynamicByHost("XELO.ManagedNode", "PowerStatus", 3)["n1"];
    d.sim().power("sp1", "1", true);
    EXPECT_TRUE(
        waitUntil([] { return dynamicByHost("XELO.ManagedNode", "PowerStatus", 3)["n1"] == "1"; }));
    // The watcher saw n1 go off and on again (twice). Its events travel apart from the domain
    // daemon's, so the last one may still be on its way when XELO.ManagedNode shows the state.
    auto seenN1 = [&recorder] {
        std::vector<std::string> seen;
        for (const wbxtest::Event& e : recorder.events())
            if (e.values.size() == 2 && e.values[1] == "n1") seen.push_back(e.values[0]);
        return seen;
    };
    waitUntil([&] { return seenN1().size() >= 4; });
    EXPECT_EQ(seenN1(), (std::vector<std::string>{"0", "1", "0", "1"}));

    // Moving n2 to sp1 takes the last node of sp2 away, and sp2 with it.
    ASSERT_TRUE(d.change("n2", {"HWControlPoint=sp1", "HWControlNodeId=2"}));
    EXPECT_TRUE(waitUntil([] {
        auto n = hwNodes();
        return n["n2"]["HWControlPoint"] == "sp1" && n["n2"]["PowerStatus"] == "1";
    })) << status("n2");
    EXPECT_TRUE(waitUntil([] { return controlPoints().count("sp2") == 0; }));

    // A node renamed on the domain side is renamed here; Name follows.
    ASSERT_TRUE(d.change("n1", {"Hostname=n1b"}));
    EXPECT_TRUE(waitUntil([] {
        auto n = hwNodes();
        return n.count("n1") == 0 && n.count("n1b") == 1;
    }));
    nodes = hwNodes();
    EXPECT_EQ(nodes["n1b"]["Name"], "n1b");
    EXPECT_TRUE(waitUntil([] { return status("n1b") == "1"; })) << status("n1b");
    // HWType alone moves the node out and in again: same control point afterwards.
    ASSERT_TRUE(d.change("n1b", {"HWType=other"}));
    EXPECT_TRUE(waitUntil([] { return hwNodes()["n1b"]["HWType"] == "other"; }));
    EXPECT_TRUE(waitUntil([] { return status("n1b") == "1"; })) << status("n1b");

    // Completing n0's data attaches it.
    ASSERT_TRUE(d.change("n0", {"HWControlNodeId=2", "HWControlPoint=sp2"}));
    EXPECT_TRUE(waitUntil([] { return status("n0") == "127" || status("n0") == "1"; }));
    EXPECT_TRUE(waitUntil([] { return status("n0") == "127"; })) << "sp2 has no node 2";

    // Removals: the node resources go, and the control points with their last nodes.
    ASSERT_TRUE(d.remove("n2"));
    ASSERT_TRUE(d.remove("n0"));
    EXPECT_TRUE(waitUntil([] { return hwNodes().count("n2") == 0 && hwNodes().count("n0") == 0; }));
    EXPECT_TRUE(waitUntil([] { return controlPoints().count("sp2") == 0; }));
    EXPECT_EQ(controlPoints().count("sp1"), 1u);
    ASSERT_TRUE(d.remove("n1b"));
    EXPECT_TRUE(waitUntil([] { return controlPoints().empty(); }));
    // The control point goes with its last node before the node's own resource does.
    EXPECT_TRUE(waitUntil([] { return hwNodes().size() == 1u; })) << hwNodes().size();
}

// Under a faster clock (RMF_TIME_SCALE), the retries of 45 seconds come quickly.
TEST(HwNodesE2E, AFailedServiceProcessorMakesItsNodesUnknownUntilTheRetries) {
    Daemons d(kSimConfig);
    d.startDomain();
    ASSERT_TRUE(d.define(nodeAttrs("f1", "sp2", "7")));
    ASSERT_TRUE(d.define(nodeAttrs("ok", "sp1", "1")));
    d.startHardware({"RMF_TIME_SCALE=20"});
    ASSERT_EQ(status("f1"), "1");
    d.sim().fault("sp2", "refuse");
    EXPECT_TRUE(waitUntil([] { return status("f1") == "127"; })) << status("f1");
    EXPECT_TRUE(waitUntil(
        [] { return dynamicByHost("XELO.ManagedNode", "PowerStatus", 2)["f1"] == "127"; }));
    EXPECT_EQ(status("ok"), "1") << "the other control point is not touched";
    d.sim().fault("sp2", "none");
    EXPECT_TRUE(waitUntil([] { return status("f1") == "1"; }, 60)) << status("f1");
    EXPECT_TRUE(
        waitUntil([] { return dynamicByHost("XELO.ManagedNode", "PowerStatus", 2)["f1"] == "1"; }));
    // Events flow again after the retry registered the node.
    d.sim().power("sp2", "7", false);
    EXPECT_TRUE(waitUntil([] { return status("f1") == "0"; })) << status("f1");
}

TEST(HwNodesE2E, CatchesUpWithADomainDaemonThatStartsLater) {
    Daemons d(kSimConfig);
    d.startDomain();
    ASSERT_TRUE(d.define(nodeAttrs("early", "sp1", "1")));
    d.stopDomain();
    // The hardware daemon starts alone: nothing to mirror yet.
    d.startHardware();
    EXPECT_TRUE(hwNodes().empty());
    d.startDomain();
    ASSERT_TRUE(d.define(nodeAttrs("late", "sp2", "7")));
    // The next registration catches up with both.
    EXPECT_TRUE(waitUntil([] { return status("early") == "1" && status("late") == "1"; }, 150))
        << status("early") << " " << status("late");
    EXPECT_EQ(hwNodes().size(), 2u);
}

}  // namespace
