// The service-processor plug-in in the hardware daemon: XELO.VESKRMd with a real wbxd, the
// power method "brannoc" for nodes on simulated service processors, the Java class in the
// daemon's virtual machine. The initial poll answers the nodes' states through it, a state
// changed at a service processor comes back as an event on a Java thread and reaches the
// node's PowerStatus, and a wrong password in the credential store makes the login fail with
// its message and the control point's nodes 127. PowerAction "on" and "off" through the
// plug-in change the states at the service processors and answer one line per node.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cu/root.h"
#include "fresh_root.h"
#include "hosts_block.h"
#include "plugin_harness.h"
#include "simulator.h"
#include "wbx_harness.h"

namespace {

using namespace wbxtest;

constexpr char kClass[] = "XELO.NodeHwCtrl";

CommandRun wbx(std::vector<std::string> args) {
    args.insert(args.begin(), wbxCliPath());
    return runCommand(args);
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string traceText() {
    std::ifstream in(nimba::rooted("/var/ct/trace/_HCD.trc"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every node's PowerStatus now (a watch evaluated at once), by host name.
std::map<std::string, std::string> powerStates(int nodes) {
    CommandRun r = runCommand({"/usr/bin/timeout", "20", wbxCliPath(), "watch", kClass,
                               "PowerStatus!=PowerStatus@P", "-i", "-a", "Hostname", "-n",
                               std::to_string(nodes)});
    std::map<std::string, std::string> states;
    std::istringstream in(r.out);
    std::string line, value;
    while (std::getline(in, line)) {
        if (line.rfind("\tPowerStatus = ", 0) == 0) value = line.substr(15);
        if (line.rfind("\tHostname = ", 0) == 0) states[line.substr(12)] = value;
    }
    return states;
}

void defineNode(const std::string& host, const std::string& cp, const std::string& nodeId, int n) {
    char ref[64];
    snprintf(ref, sizeof ref, "00000001-%032x", n);
    CommandRun r =
        wbx({"define", kClass, "Hostname=" + host, std::string("RefNodeRsrcHndl=") + ref,
             "HWControlPoint=" + cp, "HWControlNodeId=" + nodeId, "PowerMethod=brannoc"});
    ASSERT_EQ(r.status, 0) << r.err;
}

TEST(BrannocE2E, PowerStatesThroughTheJavaClassInTheDaemon) {
    BRANNOC_NEED_JVM();
    simsp::testing::useFreePort();
    simsp::testing::Simulator sim(brannoc_test::kTwoControlPoints);
    ASSERT_TRUE(brannoc_test::storeCredentials(sim.address("sp1"), "admin", "s3cret"));
    ASSERT_TRUE(brannoc_test::storeCredentials(sim.address("sp2"), "admin", "not the password"));
    auto wbxd = startWbxd();
    auto daemon =
        std::make_unique<Process>(std::vector<std::string>{BRANNOC_TEST_DAEMON},
                                  std::vector<std::string>{brannoc_test::withoutExitLeakCheck()});
    ASSERT_TRUE(waitUntil([&] { return classServed(kClass) || !daemon->running(); }));
    ASSERT_TRUE(daemon->running());

    defineNode("node1", "sp1", "n1", 1);
    defineNode("node2", "sp1", "n2", 2);
    defineNode("node3", "sp2", "m1", 3);
    const std::map<std::string, std::string> polled = {
        {"node1", "1"}, {"node2", "0"}, {"node3", "127"}};
    EXPECT_TRUE(waitUntil([&] { return powerStates(3) == polled; }, 60)) << traceText();

    // The login refused at sp2 is in the trace, with the plug-in's message.
    EXPECT_TRUE(contains(traceText(),
                         "Error polling node: node3, 2651-692 [node3] Java interface error for "
                         "method \"query\": userid/password not found"))
        << traceText();

    // Changes at the service processor come back as events, once the nodes are registered
    // for them (a poll registers its nodes after their query).
    ASSERT_TRUE(waitUntil([] {
        const std::string trace = traceText();
        return contains(trace, "Registration successful for HWCP: sp1, Node: node1") &&
               contains(trace, "Registration successful for HWCP: sp1, Node: node2");
    }));
    sim.power("sp1", "n1", false);
    sim.power("sp1", "n2", true);
    const std::map<std::string, std::string> changed = {
        {"node1", "0"}, {"node2", "1"}, {"node3", "127"}};
    EXPECT_TRUE(waitUntil([&] { return powerStates(3) == changed; }, 60)) << traceText();
    EXPECT_TRUE(contains(traceText(), "NodePowerChangedCB entering")) << traceText();

    // PowerAction through the plug-in: the nodes' names resolve in the root's hosts file.
    simhosts::writeBlock(
        "test:brannoc",
        {{"127.0.201.1", {"node1"}}, {"127.0.201.2", {"node2"}}, {"127.0.201.3", {"node3"}}});
    CommandRun on = wbx({"invoke", kClass, "PowerAction", "ActionCode=on",
                         "HostnameList=node1,node2", "DebugFlag=0", "ActionArgs="});
    EXPECT_EQ(on.status, 0) << on.err;
    EXPECT_TRUE(contains(on.out, "node1") && contains(on.out, "node2")) << on.out;
    EXPECT_EQ(sim.state("sp1", "n1"), "on");
    EXPECT_EQ(sim.state("sp1", "n2"), "on");
    CommandRun off = wbx({"invoke", kClass, "PowerAction", "ActionCode=off",
                          "HostnameList=node2,node3", "DebugFlag=0", "ActionArgs="});
    EXPECT_NE(off.status, 0) << "the login at sp2 fails";
    EXPECT_TRUE(contains(off.out, "node2")) << off.out;
    EXPECT_TRUE(contains(off.err, "2651-692 [node3]")) << off.err;
    EXPECT_EQ(sim.state("sp1", "n2"), "off");
    const std::map<std::string, std::string> powered = {
        {"node1", "1"}, {"node2", "0"}, {"node3", "127"}};
    EXPECT_TRUE(waitUntil([&] { return powerStates(3) == powered; }, 60)) << traceText();

    EXPECT_EQ(daemon->stop(SIGTERM), 0);
}

}  // namespace
