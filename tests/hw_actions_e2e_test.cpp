// The power and hardware-control actions end to end, with wbxd, both daemons and simulated
// service processors: PowerAction through wbx on nodes of three control points (one worker
// each, one answer per node, the per-node refusals), HwCtrlAction on a control point and on a
// name that is none, and the refused action codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hosts_block.h"
#include "hw_nodes_harness.h"

using namespace hwnodes;
using wbxtest::waitUntil;

namespace {

const char* const kSimConfig =
    "cp sp1\n"
    "node 1 - off\n"
    "node 2 - off\n"
    "cp sp2\n"
    "node 1 - off\n"
    "cp sp3\n"
    "node 1 - off\n";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

int lines(const std::string& text) {
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

class HwActionsE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        // Every listed name resolves in the root's hosts file (never through DNS).
        std::vector<simhosts::HostsLine> hosts;
        int i = 1;
        for (const char* h : {"a1", "a2", "b1", "c1", "inc", "ghost", "moved", "sp9"})
            hosts.push_back({"127.0.200." + std::to_string(i++), {h}});
        simhosts::writeBlock("test:nodes", hosts);
        d = std::make_unique<Daemons>(kSimConfig);
        d->startDomain();
        ASSERT_TRUE(d->define(nodeAttrs("a1", "sp1", "1")));
        ASSERT_TRUE(d->define(nodeAttrs("a2", "sp1", "2")));
        ASSERT_TRUE(d->define(nodeAttrs("b1", "sp2", "1")));
        ASSERT_TRUE(d->define(nodeAttrs("c1", "sp3", "1")));
        ASSERT_TRUE(d->define(nodeAttrs("moved", "sp3", "1")));
        ASSERT_TRUE(d->define({"Hostname=inc", "HWControlPoint=sp1", "PowerMethod=simsp"}));
        d->startHardware();
        ASSERT_EQ(hwNodes().size(), 6u);
        // A client's write of HWControlPoint changes the stored value only: no such control
        // point exists.
        CommandRun r = wbx({"change", "XELO.NodeHwCtrl", "-s", "Hostname==\"moved\"",
                            "HWControlPoint=nowhere"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    std::unique_ptr<Daemons> d;
};

TEST_F(HwActionsE2E, PowerActionAnswersEveryNodeAndPowersThemOn) {
    CommandRun r = wbx({"invoke", "XELO.NodeHwCtrl", "PowerAction", "ActionCode=on",
                        "HostnameList=a1,inc,a2,ghost,b1,moved,c1", "DebugFlag=0", "ActionArgs="});
    EXPECT_NE(r.status, 0) << "some nodes are refused";
    // One line per node that the plug-in answered...
    EXPECT_EQ(lines(r.out), 4) << r.out;
    for (const char* host : {"a1", "a2", "b1", "c1"}) EXPECT_TRUE(contains(r.out, host)) << r.out;
    // ... and one error per node refused before.
    EXPECT_TRUE(contains(r.err, "2655-208 [inc]")) << r.err;
    EXPECT_TRUE(contains(r.err, "2655-209 [ghost]")) << r.err;
    EXPECT_TRUE(contains(r.err, "2655-206")) << r.err;
    EXPECT_EQ(lines(r.err), 3) << r.err;
    // The three control points got their commands.
    EXPECT_EQ(d->sim().state("sp1", "1"), "on");
    EXPECT_EQ(d->sim().state("sp1", "2"), "on");
    EXPECT_EQ(d->sim().state("sp2", "1"), "on");
    EXPECT_EQ(d->sim().state("sp3", "1"), "on");
    // And the events brought the new states back.
    EXPECT_TRUE(waitUntil([] {
        auto n = hwNodes();
        return n["a1"]["PowerStatus"] == "1" && n["b1"]["PowerStatus"] == "1" &&
               n["c1"]["PowerStatus"] == "1";
    }));
    // A plug-in failure for one node is that node's answer.
    d->sim().fault("sp2", "refuse");
    r = wbx({"invoke", "XELO.NodeHwCtrl", "PowerAction", "ActionCode=off",
             "HostnameList=a1,b1", "DebugFlag=1", "ActionArgs="});
    EXPECT_EQ(lines(r.out), 1) << r.out;
    EXPECT_TRUE(contains(r.out, "a1")) << r.out;
    EXPECT_TRUE(contains(r.err, "2659-007")) << r.err;
    EXPECT_EQ(d->sim().state("sp1", "1"), "off");
}

TEST_F(HwActionsE2E, HwCtrlActionAndRefusedCodes) {
    // A control point: the action on all its nodes, one answer under the name as given.
    CommandRun r = wbx({"invoke", "XELO.HwCtrlPoint", "HwCtrlAction", "ActionCode=on",
                        "HostnameList=sp1", "PowerMethod=simsp", "DebugFlag=0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out), 1) << r.out;
    EXPECT_TRUE(contains(r.out, "sp1")) << r.out;
    EXPECT_EQ(d->sim().state("sp1", "1"), "on");
    EXPECT_EQ(d->sim().state("sp1", "2"), "on");
    // The same control point twice: two workers, two answers.
    r = wbx({"invoke", "XELO.HwCtrlPoint", "HwCtrlAction", "ActionCode=off",
             "HostnameList=sp1,sp1", "PowerMethod=simsp", "DebugFlag=0"});
    EXPECT_EQ(lines(r.out), 2) << r.out;
    // A name that is no control point: the plug-in is loaded for the call and runs the action
    // there (nothing answers at that address).
    r = wbx({"invoke", "XELO.HwCtrlPoint", "HwCtrlAction", "ActionCode=query",
             "HostnameList=sp9", "PowerMethod=simsp", "DebugFlag=0"});
    EXPECT_TRUE(contains(r.err, "2659-007 Control point sp9")) << r.out << r.err;
    // A power method that is no plain name loads nothing.
    r = wbx({"invoke", "XELO.HwCtrlPoint", "HwCtrlAction", "ActionCode=on",
             "HostnameList=sp9", "PowerMethod=../x", "DebugFlag=0"});
    EXPECT_TRUE(contains(r.err, "2655-207")) << r.err;
    // The plug-in's registration commands are not a client's.
    for (const char* code : {"unregister", "registerNodePowerChanged", "registerConnectionLost",
                             "registerReconnect"}) {
        r = wbx({"invoke", "XELO.NodeHwCtrl", "PowerAction", std::string("ActionCode=") + code,
                 "HostnameList=a1", "DebugFlag=0", "ActionArgs="});
        EXPECT_TRUE(contains(r.err, "2655-205")) << code << ": " << r.err;
        r = wbx({"invoke", "XELO.HwCtrlPoint", "HwCtrlAction", std::string("ActionCode=") + code,
                 "HostnameList=sp1", "PowerMethod=simsp", "DebugFlag=0"});
        EXPECT_TRUE(contains(r.err, "2655-205")) << code << ": " << r.err;
    }
    // The events still arrive.
    d->sim().power("sp3", "1", true);
    EXPECT_TRUE(waitUntil([] { return hwNodes()["c1"]["PowerStatus"] == "1"; }));
}

}  // namespace
