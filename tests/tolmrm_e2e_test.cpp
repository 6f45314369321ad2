// End-to-end tests of the domain daemon XELO.TOLMRMd under a fresh root, with a real wbxd and
// the simulated audit-log manager: XELO.TolmCtrl listed with its defaults and found again after
// a restart (a stored empty RemoteShell repaired), every value check of a write through WBX
// with its error id and message, the ConfigChanged pulse reaching a watching client only while
// it watches, the audit-log entries the daemon writes, the start without the audit-log
// manager, and the stop by the subsystem controller's request.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cu/root.h"
#include "domain/tolm_ctrl/tolm_ctrl_attrs.h"
#include "mc/mc.h"
#include "rmf/registry.h"
#include "vorl/vorl.h"
#include "wbx_harness.h"

namespace {

using namespace wbxtest;

const char* const kClass = "XELO.TolmCtrl";
const char* const kAll =
    "AddUnrecognizedNodes,RemoteShell,ClusterTM,ClusterSNum,"
    "SetupRemoteShell,RegSyncDelay";

std::unique_ptr<Process> startAuditRm() {
    auto p = std::make_unique<Process>(std::vector<std::string>{TOLMRM_TEST_AUDITRM});
    EXPECT_TRUE(waitUntil([&] { return classServed("XELO.AuditLog") || !p->running(); }));
    return p;
}

std::unique_ptr<Process> startDaemon() {
    auto p = std::make_unique<Process>(std::vector<std::string>{TOLMRM_TEST_DAEMON});
    EXPECT_TRUE(waitUntil([&] { return classServed(kClass) || !p->running(); }))
        << "XELO.TOLMRMd did not register its class";
    EXPECT_TRUE(p->running());
    return p;
}

CommandRun wbx(std::vector<std::string> args) {
    args.insert(args.begin(), wbxCliPath());
    return runCommand(args);
}

CommandRun change(std::vector<std::string> assignments) {
    std::vector<std::string> args = {"change", kClass, "-s", "Variety==1"};
    args.insert(args.end(), assignments.begin(), assignments.end());
    return wbx(args);
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string traceText() {
    std::ifstream in(nimba::rooted("/var/ct/trace/_TLD.trc"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The texts of the audit-log records, oldest first.
std::vector<std::string> auditTexts() {
    CommandRun r = wbx({"--json", "invoke", "XELO.AuditLog", "GetRecords", "-s", "Name==\"JOTL\"",
                        "First=0", "Count=0"});
    std::vector<std::string> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const size_t end = line.rfind("\"]");
        const size_t start = line.rfind(", \"", end);
        if (end == std::string::npos || start == std::string::npos) continue;
        out.push_back(line.substr(start + 3, end - start - 3));
    }
    return out;
}

qz_resource_handle_t theHandle(mc_sess_hndl_t s) {
    mc_enumerate_rsp_t* rsp = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(mc_enumerate_resources_bp_1(s, &rsp, &n, kClass, nullptr), 0);
    qz_resource_handle_t h{};
    if (rsp != nullptr && rsp->mc_count == 1) h = rsp->mc_rsrc_hndls[0];
    EXPECT_TRUE(rsp != nullptr && rsp->mc_count == 1);
    mc_free_response_1(rsp);
    return h;
}

// One write through the client library: the first error id of the answer.
int32_t setOne(mc_sess_hndl_t s, const qz_resource_handle_t& h, const char* name, int32_t id,
               qz_data_type_t type, qz_value_t value) {
    mc_attribute_t a{};
    a.mc_at_name = const_cast<char*>(name);
    a.mc_at_id = id;
    a.mc_at_dtype = type;
    a.mc_at_value = value;
    mc_set_rsp_t* rsp = nullptr;
    EXPECT_EQ(mc_set_handle_bp_1(s, &rsp, &h, &a, 1), 0);
    int32_t err = rsp != nullptr ? rsp->mc_error.mc_errnum : -1;
    mc_free_response_1(rsp);
    return err;
}
int32_t setDelay(mc_sess_hndl_t s, const qz_resource_handle_t& h, uint32_t delay) {
    qz_value_t v{};
    v.val_uint32 = delay;
    return setOne(s, h, "RegSyncDelay", -1, QZ_UINT32, v);
}

class TolmrmE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        wbxd_ = startWbxd();
        auditRm_ = startAuditRm();
        daemon_ = startDaemon();
    }
    std::unique_ptr<Process> wbxd_, auditRm_, daemon_;
};

TEST_F(TolmrmE2E, ListsItsOneResourceWithDefaultsAndFindsItAfterARestart) {
    CommandRun first = wbx({"list", kClass, "-a", kAll});
    ASSERT_EQ(first.status, 0) << first.err;
    for (const char* line : {"\tAddUnrecognizedNodes = 0\n", "\tRemoteShell = /usr/bin/ssh\n",
                             "\tClusterTM = 5512-300\n", "\tClusterSNum = (null)\n",
                             "\tSetupRemoteShell = 1\n", "\tRegSyncDelay = 1\n"})
        EXPECT_TRUE(contains(first.out, line)) << line << first.out;
    const std::string handleLine = first.out.substr(0, first.out.find('\n'));

    // Stopped by the subsystem controller's request; then a stored empty shell.
    char host[VORL_HOST_LEN] = "";
    char subsystem[VORL_SUBSYS_LEN] = "XELO.TOLMRM";
    vorl_request request{};
    request.object = VORL_OBJ_SUBSYSTEM;
    request.action = VORL_ACTION_STOP;
    std::memcpy(request.object_name, subsystem, std::strlen(subsystem));
    char reply[128] = "";
    int replyLen = sizeof reply, continuation = 3;
    ASSERT_EQ(vorlsrqt(host, subsystem, 0, &request, &replyLen, reply, 0, &continuation), 0);
    EXPECT_EQ(daemon_->wait(), 0);
    {
        ostrel_rmf::RMTree tree("/var/qz/KX/registry/local_tree");
        ostrel_rmf::RMCachedTable* table = ostrel_rmf::RMCreateResourceTable(
            &tree, tolm_ctrl::kResourceTablePath, tolm_ctrl::persResAttrs,
            tolm_ctrl::kPersResAttrCount, "ResourceHandle", nullptr, 1);
        qz_value_t empty{};
        empty.ptr_char = const_cast<char*>("");
        const char* names[] = {"RemoteShell"};
        const qz_value_t* values[] = {&empty};
        const qz_data_type_t types[] = {QZ_CHAR_PTR};
        table->updateFieldsByIndex(0, 1, names, values, types);
        tree.closeTable(table);
    }
    daemon_ = startDaemon();
    CommandRun again = wbx({"list", kClass, "-a", kAll});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out.substr(0, again.out.find('\n')), handleLine) << "the same resource";
    EXPECT_TRUE(contains(again.out, "\tRemoteShell = /usr/bin/ssh\n")) << again.out;
    size_t resources = 0;
    std::istringstream lines(again.out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '\t') ++resources;
    EXPECT_EQ(resources, 1u) << again.out;
}

TEST_F(TolmrmE2E, EveryValueCheckThroughWbx) {
    struct Case {
        std::vector<std::string> assignments;
        int status;
        std::string stderrPart;  // message and error id the client shows
    } cases[] = {
        {{"RegSyncDelay=0"},
         1,
         "2655-065 RegSyncDelay attribute value should be greater than 0 and less than 60. "
         "(error 0x10b)"},
        {{"RegSyncDelay=1"}, 0, ""},
        {{"RegSyncDelay=59"}, 0, ""},
        {{"RegSyncDelay=60"}, 1, "2655-065 RegSyncDelay attribute value"},
        {{"AddUnrecognizedNodes=2"},
         1,
         "2655-054 AddUnrecognizedNode attribute value should be 1 or 0. (error 0x10b)"},
        {{"AddUnrecognizedNodes=1"}, 0, ""},
        {{"SetupRemoteShell=2"}, 1, "2655-059 SetupRemoteShell attribute value should be 1 or 0."},
        {{"RemoteShell="}, 1, "2655-058 The value provided to the RemoteShell attribute"},
        {{"RemoteShell=/usr/bin/rsh"}, 0, ""},
        {{"ClusterSNum=SN-1", "ClusterTM=7040-681"}, 0, ""},
        {{"Variety=2"}, 1, "(error 0x10005)"},
        {{"NodeIDs=1"}, 1, "(error 0x10005)"},
        {{"ClusterTM=a", "ClusterTM=b"},
         1,
         "2655-002 Attribute ClusterTM appears in request more than once. (error 0x18004)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.assignments.front());
        CommandRun r = change(c.assignments);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (!c.stderrPart.empty()) {
            EXPECT_TRUE(contains(r.err, c.stderrPart)) << r.err;
        }
    }
    CommandRun shown = wbx({"list", kClass, "-a", kAll});
    for (const char* line :
         {"\tAddUnrecognizedNodes = 1\n", "\tRemoteShell = /usr/bin/rsh\n", "\tClusterTM = a\n",
          "\tClusterSNum = SN-1\n", "\tSetupRemoteShell = 1\n", "\tRegSyncDelay = 59\n"})
        EXPECT_TRUE(contains(shown.out, line)) << line << shown.out;

    // Ids and types a client library can send: unassigned ids and a wrong type.
    Session s;
    const qz_resource_handle_t h = theHandle(s.get());
    qz_value_t one{};
    one.val_uint32 = 1;
    qz_value_t text{};
    text.ptr_char = const_cast<char*>("5");
    EXPECT_EQ(setOne(s.get(), h, nullptr, 4, QZ_UINT32, one), 65542);
    EXPECT_EQ(setOne(s.get(), h, nullptr, 9, QZ_UINT32, one), 65542);
    EXPECT_EQ(setOne(s.get(), h, "RegSyncDelay", -1, QZ_CHAR_PTR, text), 65556);
    EXPECT_EQ(setOne(s.get(), h, nullptr, 3, QZ_UINT32, one), 0) << "an id without a name";
}

TEST_F(TolmrmE2E, ConfigChangedReachesAWatcherOnlyWhileItWatches) {
    Session s;
    const qz_resource_handle_t h = theHandle(s.get());
    EventRecorder events(s.get());
    const char* names[] = {"RegSyncDelay"};
    mc_reg_rsp_t* reg = nullptr;
    ASSERT_EQ(
        mc_reg_event_select_bp_2(s.get(), &reg, MC_REG_OPTS_NONE, kClass, nullptr, names, 1,
                                 "ConfigChanged == 1", nullptr, EventRecorder::callback, &events),
        0);
    const mc_reg_id_t regId = reg->mc_registration_id;
    ASSERT_EQ(reg->mc_error.mc_errnum, 0);
    mc_free_response_1(reg);

    // Monitoring starts on the daemon's side shortly after registration: writes are repeated
    // until the first pulse is seen.
    uint32_t delay = 2;
    ASSERT_TRUE(waitUntil([&] {
        EXPECT_EQ(setDelay(s.get(), h, delay), 0);
        ++delay;
        return events.waitFor(1);
    }));
    const size_t seen = events.events().size();
    // A refused write pulses nothing; the next accepted one pulses once, after its value is
    // stored.
    EXPECT_EQ(setDelay(s.get(), h, 0), 267);
    EXPECT_EQ(setDelay(s.get(), h, 42), 0);
    ASSERT_TRUE(events.waitFor(seen + 1));
    auto all = events.events();
    ASSERT_EQ(all.size(), seen + 1);
    const Event& e = all.back();
    EXPECT_EQ(e.reg, regId);
    ASSERT_EQ(e.count, 2u);
    EXPECT_EQ(e.names, (std::vector<std::string>{"ConfigChanged", "RegSyncDelay"}));
    EXPECT_EQ(e.values, (std::vector<std::string>{"1", "42"}));

    mc_unreg_rsp_t* unreg = nullptr;
    ASSERT_EQ(mc_unreg_event_bp_1(s.get(), &unreg, regId), 0);
    mc_free_response_1(unreg);
    EXPECT_EQ(setDelay(s.get(), h, 43), 0);
    // A second watcher sees the next pulse; the first one gets nothing more.
    Session s2;
    EventRecorder later(s2.get());
    mc_reg_rsp_t* reg2 = nullptr;
    ASSERT_EQ(
        mc_reg_event_select_bp_2(s2.get(), &reg2, MC_REG_OPTS_NONE, kClass, nullptr, names, 1,
                                 "ConfigChanged == 1", nullptr, EventRecorder::callback, &later),
        0);
    mc_free_response_1(reg2);
    delay = 44;
    ASSERT_TRUE(waitUntil([&] {
        EXPECT_EQ(setDelay(s2.get(), h, delay), 0);
        ++delay;
        return later.waitFor(1);
    }));
    EXPECT_EQ(events.events().size(), seen + 1);
}

// Registers expr on the class with RegSyncDelay requested; the registration id.
mc_reg_id_t watch(mc_sess_hndl_t s, EventRecorder& events, const char* select, const char* expr) {
    const char* names[] = {"RegSyncDelay"};
    mc_reg_rsp_t* reg = nullptr;
    EXPECT_EQ(mc_reg_event_select_bp_2(s, &reg, MC_REG_OPTS_NONE, kClass, select, names, 1, expr,
                                       nullptr, EventRecorder::callback, &events),
              0);
    mc_reg_id_t id = 0;
    if (reg != nullptr) {
        EXPECT_EQ(reg->mc_error.mc_errnum, 0);
        id = reg->mc_registration_id;
    }
    mc_free_response_1(reg);
    return id;
}

TEST_F(TolmrmE2E, PersistentChangeReachesAWatcherBeforeThePulseAndOnlyWhileItWatches) {
    Session s;
    const qz_resource_handle_t h = theHandle(s.get());
    EventRecorder events(s.get());
    const mc_reg_id_t changed = watch(s.get(), events, nullptr, "RegSyncDelay != RegSyncDelay@P");
    const mc_reg_id_t pulse = watch(s.get(), events, nullptr, "ConfigChanged == 1");

    // Both registrations take effect on the daemon's side shortly after they are answered:
    // writes are repeated until one write is seen by both.
    auto bothSeen = [&] {
        auto all = events.events();
        for (size_t i = 0; i + 1 < all.size(); ++i) {
            if (all[i].reg == changed && all[i + 1].reg == pulse) return true;
        }
        return false;
    };
    // The warm-up writes alternate between 2 and 3, so that however many it takes, none of
    // them is one of the values counted below.
    uint32_t delay = 2;
    ASSERT_TRUE(waitUntil([&] {
        EXPECT_EQ(setDelay(s.get(), h, delay), 0);
        delay = delay == 2 ? 3 : 2;
        return bothSeen();
    }));
    // Let the warm-up writes' events arrive before counting: the change to 30 (its first value
    // is the reported one) and the pulse after it. A warm-up pulse may already carry 30, since
    // an event's requested attributes are read when it is sent.
    EXPECT_EQ(setDelay(s.get(), h, 30), 0);
    ASSERT_TRUE(waitUntil([&] {
        auto all = events.events();
        return all.size() >= 2 && all.back().reg == pulse && all[all.size() - 2].reg == changed &&
               all[all.size() - 2].values.front() == "30";
    }));
    size_t seen = events.events().size();

    // An accepted write: the change of the attribute first, then the pulse, each carrying the
    // stored value. A refused write reports nothing.
    EXPECT_EQ(setDelay(s.get(), h, 0), 267);
    EXPECT_EQ(setDelay(s.get(), h, 31), 0);
    ASSERT_TRUE(events.waitFor(seen + 2));
    auto all = events.events();
    ASSERT_EQ(all.size(), seen + 2);
    EXPECT_EQ(all[seen].reg, changed);
    EXPECT_EQ(all[seen].errnum, 0);
    EXPECT_EQ(all[seen].names, (std::vector<std::string>{"RegSyncDelay", "RegSyncDelay"}));
    EXPECT_EQ(all[seen].values, (std::vector<std::string>{"31", "31"}));
    EXPECT_EQ(all[seen + 1].reg, pulse);
    EXPECT_EQ(all[seen + 1].names, (std::vector<std::string>{"ConfigChanged", "RegSyncDelay"}));
    EXPECT_EQ(all[seen + 1].values, (std::vector<std::string>{"1", "31"}));

    // After unregistering, the next write's pulse comes alone: the change it reports before the
    // pulse would have come first.
    mc_unreg_rsp_t* unreg = nullptr;
    ASSERT_EQ(mc_unreg_event_bp_1(s.get(), &unreg, changed), 0);
    mc_free_response_1(unreg);
    seen = events.events().size();
    EXPECT_EQ(setDelay(s.get(), h, 32), 0);
    ASSERT_TRUE(events.waitFor(seen + 1));
    all = events.events();
    ASSERT_EQ(all.size(), seen + 1);
    EXPECT_EQ(all[seen].reg, pulse);
    EXPECT_EQ(all[seen].values, (std::vector<std::string>{"1", "32"}));

    // Watching again enables the notification again.
    const mc_reg_id_t again = watch(s.get(), events, nullptr, "RegSyncDelay != RegSyncDelay@P");
    delay = 40;
    ASSERT_TRUE(waitUntil([&] {
        EXPECT_EQ(setDelay(s.get(), h, delay), 0);
        ++delay;
        for (const auto& e : events.events()) {
            if (e.reg == again) return true;
        }
        return false;
    }));
}

TEST_F(TolmrmE2E, AResourceTheSelectionRejectedIsWatchedOnceAWriteMakesItMatch) {
    Session s;
    const qz_resource_handle_t h = theHandle(s.get());
    ASSERT_EQ(setDelay(s.get(), h, 5), 0);
    EventRecorder events(s.get());
    const mc_reg_id_t reg = watch(s.get(), events, "RegSyncDelay == 50", "ConfigChanged == 1");
    // The resource does not match at first; writing 50 makes it match, and the pulses of the
    // writes after that reach the watcher.
    ASSERT_TRUE(waitUntil([&] {
        EXPECT_EQ(setDelay(s.get(), h, 50), 0);
        return !events.events().empty();
    }));
    for (const auto& e : events.events()) {
        EXPECT_EQ(e.reg, reg);
        EXPECT_EQ(e.values, (std::vector<std::string>{"1", "50"}));
    }
}

TEST_F(TolmrmE2E, RefusedWritesAreAuditedWithTheirOwnText) {
    ASSERT_NE(change({"ClusterTM=x", "ClusterTM=y"}).status, 0);
    ASSERT_NE(change({"RegSyncDelay=0"}).status, 0);
    ASSERT_NE(change({"Variety=3"}).status, 0);
    const auto texts = auditTexts();
    ASSERT_GE(texts.size(), 3u);
    const std::vector<std::string> last(texts.end() - 3, texts.end());
    EXPECT_EQ(last[0], "2655-002 Attribute ClusterTM appears in request more than once.\\n");
    EXPECT_EQ(
        last[1],
        "2655-065 RegSyncDelay attribute value should be greater than 0 and less than 60.\\n");
    EXPECT_EQ(last[2].rfind("2655-049 The following error message was returned by function "
                            "setAttributeValues: ",
                            0),
              0u)
        << last[2];
}

TEST(TolmrmE2EStart, WithoutTheAuditLogManagerTheDaemonRunsWithoutLogging) {
    auto wbxd = startWbxd();
    auto daemon = startDaemon();
    const std::string trace = traceText();
    EXPECT_TRUE(contains(trace, "TOLMRM main: error 267")) << trace;
    EXPECT_TRUE(contains(trace,
                         "2655-048 An error occurred when initializing the logging "
                         "facility. The return code was "))
        << trace;
    CommandRun refused = change({"RegSyncDelay=0"});
    EXPECT_NE(refused.status, 0);
    EXPECT_TRUE(contains(refused.err, "2655-065")) << refused.err;
    // The audit-log manager comes later: still nothing was written.
    auto auditRm = startAuditRm();
    EXPECT_TRUE(auditTexts().empty());
    EXPECT_EQ(daemon->stop(SIGTERM), 0);
}

}  // namespace
