// End-to-end tests of the hardware daemon XELO.VESKRMd under a fresh root with a real wbxd: it
// starts with the platform's start script and serves XELO.HwCtrlPoint, its stored control
// points are rebuilt with their plug-ins (real libraries in the root's plug-in directory) and
// answer through WBX, and it stops in order on SIGTERM while a plug-in keeps delivering events
// (the sanitizer builds see any use of a destroyed control point).
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cu/root.h"
#include "fresh_root.h"
#include "hwctrl/hw_ctrl_point/hw_ctrl_point_attrs.h"
#include "qz/values.h"
#include "rmf/registry.h"
#include "test_plugins.h"
#include "wbx_harness.h"

namespace {

using namespace wbxtest;

const char* const kClass = "XELO.HwCtrlPoint";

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

// Stores control points as an earlier run of the daemon left them.
void storeControlPoints(const std::vector<std::pair<std::string, std::string>>& points) {
    uint64_t nodeId = 0;
    ASSERT_EQ(cu_get_node_id_1(&nodeId), 0);
    ostrel_rmf::RMTree tree("/var/qz/KX/registry/local_tree");
    tree.mountTree();
    ostrel_rmf::RMCachedTable* table = ostrel_rmf::RMCreateResourceTable(
        &tree, hw_ctrl_point::kResourceTablePath, hw_ctrl_point::persResAttrs,
        hw_ctrl_point::kPersResAttrCount, "ResourceHandle", nullptr, 2);
    tree.unmountTree();
    unsigned char n = 1;
    for (const auto& [name, method] : points) {
        qz_resource_handle_t handle{};
        for (unsigned char& b : handle.id)
            b = static_cast<unsigned char>(n * 31 + (&b - handle.id));
        ++n;
        qz_array_t* ids = qz_array_new(1);
        ids->elements[0].val_uint64 = nodeId;
        qz_value_t vHandle{}, vVariety{}, vName{}, vNodes{}, vMethod{}, vInterval{};
        vHandle.ptr_rsrc_handle = &handle;
        vVariety.val_uint32 = 1;
        vName.ptr_char = const_cast<char*>(name.c_str());
        vNodes.ptr_array = ids;
        vMethod.ptr_char = const_cast<char*>(method.c_str());
        vInterval.val_uint32 = 300;
        const char* names[] = {"ResourceHandle", "Variety",     "Name",
                               "NodeIDs",        "PowerMethod", "PollingInterval"};
        const qz_value_t* values[] = {&vHandle, &vVariety, &vName, &vNodes, &vMethod, &vInterval};
        const qz_data_type_t types[] = {QZ_RSRC_HANDLE_PTR, QZ_UINT32,   QZ_CHAR_PTR,
                                        QZ_UINT64_ARRAY,    QZ_CHAR_PTR, QZ_UINT32};
        table->addRow(6, names, values, types);
        qz_array_free(QZ_UINT64_ARRAY, ids);
    }
    tree.closeTable(table);
}

// Runs "nimba-start <command>" for wbxd and the hardware daemon; its status and output. The
// daemons it starts keep no descriptor of ours: only the script's standard output is a pipe.
CommandRun nimbaStart(const std::string& command) {
    const std::string line = "NIMBA_START_ONLY='wbxd veskrm' '" + nimba::testing::binaryDir() +
                             "/platform/sim/start/nimba-start' " + command + " 2>&1";
    CommandRun r;
    FILE* p = popen(line.c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

TEST(VeskrmE2E, StartsWithThePlatformAndServesItsClass) {
    CommandRun start = nimbaStart("start");
    ASSERT_EQ(start.status, 0) << start.out;
    EXPECT_TRUE(contains(start.out, "veskrm: ready (pid ")) << start.out;
    CommandRun classes = wbx({"classes"});
    EXPECT_TRUE(contains(classes.out, "XELO.HwCtrlPoint")) << classes.out;
    EXPECT_TRUE(contains(classes.out, "XELO.NodeHwCtrl")) << classes.out;
    EXPECT_EQ(wbx({"list", kClass}).out, "");
    CommandRun status = nimbaStart("status");
    EXPECT_TRUE(contains(status.out, "veskrm: running (pid ")) << status.out;
    CommandRun stop = nimbaStart("stop");
    EXPECT_EQ(stop.status, 0) << stop.out;
    EXPECT_TRUE(contains(stop.out, "veskrm: stopped\n")) << stop.out;
    // The request loop ran between the initial poll and the stop, and ended with status 0.
    const std::string trace = traceText();
    EXPECT_TRUE(contains(trace, "HwCtrlPointRcp::DoInitialPoll Leaving")) << trace;
    EXPECT_TRUE(contains(trace, " id 103\n")) << trace;
    EXPECT_TRUE(contains(trace, " id 104 values 0x00000000")) << trace;
}

TEST(VeskrmE2E, StopsInOrderOnSigtermWhileEventsArrive) {
    hwctrl_test::installTestPlugins();
    storeControlPoints({{"SP1", "testpower"}, {"SP2", "testpower"}, {"SP3", "testpoll"}});
    auto wbxd = startWbxd();
    auto daemon = std::make_unique<Process>(std::vector<std::string>{VESKRM_TEST_DAEMON},
                                            std::vector<std::string>{"TP_EVENT_STORM=1"});
    ASSERT_TRUE(waitUntil([&] { return classServed(kClass) || !daemon->running(); }));
    ASSERT_TRUE(daemon->running());

    // The stored control points are served, with their attributes; a write takes the rules.
    CommandRun list = wbx({"list", kClass, "-a", "Name,PowerMethod,PollingInterval"});
    EXPECT_EQ(list.status, 0) << list.err;
    for (const char* name : {"SP1", "SP2", "SP3"})
        EXPECT_TRUE(contains(list.out, name)) << list.out;
    CommandRun change = wbx({"change", kClass, "-s", "Name==\"SP3\"", "PollingInterval=10"});
    EXPECT_EQ(change.status, 0) << change.err;
    CommandRun renamed = wbx({"change", kClass, "-s", "Name==\"SP3\"", "Name=SP9"});
    EXPECT_NE(renamed.status, 0) << "a control point's name is not written";
    CommandRun shown =
        wbx({"--json", "list", kClass, "-s", "Name==\"SP3\"", "-a", "PollingInterval"});
    EXPECT_TRUE(contains(shown.out, "\"PollingInterval\": 30")) << shown.out;

    // The plug-in's events keep coming while the daemon is told to stop.
    ASSERT_TRUE(waitUntil([] { return contains(traceText(), "ConnectionLostCB entering"); }));
    EXPECT_EQ(daemon->stop(SIGTERM), 0);
    const std::string trace = traceText();
    // Both event control points were told "unregister" before the classes were destroyed.
    const size_t unregister1 = trace.find("UnRegister for SP1:");
    const size_t unregister2 = trace.find("UnRegister for SP2:");
    const size_t destroyed = trace.find(" id 127\n");
    EXPECT_NE(unregister1, std::string::npos) << trace;
    EXPECT_NE(unregister2, std::string::npos) << trace;
    EXPECT_NE(destroyed, std::string::npos);
    EXPECT_LT(unregister1, destroyed);
    EXPECT_LT(unregister2, destroyed);
    EXPECT_TRUE(contains(trace, " id 104 values 0x00000000")) << trace;
}

}  // namespace
