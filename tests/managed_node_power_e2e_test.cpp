// The domain daemon follows the hardware daemon's power states: its local registration on
// XELO.NodeHwCtrl PowerStatus (made 15 s after its start, here at 60 times speed) copies
// each node's state into XELO.ManagedNode's PowerStatus, a state changed at a service processor
// arrives there, and when the hardware daemon goes the nodes' PowerStatus becomes 127 until it
// is back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw_nodes_harness.h"
#include "qz/select.h"

using namespace hwnodes;
using wbxtest::waitUntil;

namespace {

const char* const kSimConfig =
    "cp sp1\n"
    "node 1 - on\n"
    "cp sp2\n"
    "node 1 - off\n";

// The node's XELO.ManagedNode PowerStatus now, as a registration with immediate evaluation
// gives it ("" when none came).
std::string managedPower(const std::string& host) {
    wbxtest::Session s;
    wbxtest::EventRecorder recorder(s.get());
    const char* names[] = {"Hostname"};
    const std::string select = "Hostname == " + qz::select::quote(host);
    mc_reg_rsp_t* rsp = nullptr;
    if (mc_reg_event_select_bp_2(s.get(), &rsp, MC_REG_OPTS_IMMED_EVAL, "XELO.ManagedNode",
                                 select.c_str(), names, 1, "PowerStatus != PowerStatus@P", nullptr,
                                 wbxtest::EventRecorder::callback, &recorder) != 0)
        return "";
    mc_free_response_1(rsp);
    if (!recorder.waitFor(1)) return "";
    auto events = recorder.events();
    return events.empty() || events[0].values.empty() ? "" : events[0].values[0];
}

TEST(ManagedNodePowerE2E, PowerStatesOfTheHardwareDaemonReachTheManagedNodes) {
    Daemons d(kSimConfig);
    d.startDomain({"RMF_TIME_SCALE=60"});
    ASSERT_TRUE(d.define(nodeAttrs("n1", "sp1", "1")));
    ASSERT_TRUE(d.define(nodeAttrs("n2", "sp2", "1")));
    ASSERT_TRUE(d.define({"Hostname=plain"}));
    EXPECT_EQ(managedPower("n1"), "127") << "not known before the hardware daemon";
    d.startHardware();

    EXPECT_TRUE(waitUntil([] { return managedPower("n1") == "1"; }, 120)) << managedPower("n1");
    EXPECT_TRUE(waitUntil([] { return managedPower("n2") == "0"; })) << managedPower("n2");
    EXPECT_TRUE(waitUntil([] { return managedPower("plain") == "128"; })) << managedPower("plain");

    d.sim().power("sp1", "1", false);
    EXPECT_TRUE(waitUntil([] { return managedPower("n1") == "0"; })) << managedPower("n1");
    d.sim().power("sp1", "1", true);
    EXPECT_TRUE(waitUntil([] { return managedPower("n1") == "1"; })) << managedPower("n1");

    // The hardware daemon goes: its nodes' states are not known any more.
    d.stopHardware();
    EXPECT_TRUE(waitUntil([] { return managedPower("n1") == "127"; })) << managedPower("n1");
    // It comes back: the registration is made again (30 s later, at 60 times speed).
    d.startHardware();
    EXPECT_TRUE(waitUntil([] { return managedPower("n1") == "1"; }, 120)) << managedPower("n1");
    EXPECT_TRUE(waitUntil([] { return managedPower("n2") == "0"; })) << managedPower("n2");
}

}  // namespace
