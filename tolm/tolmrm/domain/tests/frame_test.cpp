// The shared daemon frame: class factories by exact name, the start-up failure text and
// status without a request loop, a failed logging start that the daemon survives, and the
// asynchronous-error levels. Each start runs the frame in a child process (one daemon object
// per process) and looks at its status, its standard error and its trace file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cu/root.h"
#include "domain/domain_classes.h"
#include "domain/tolm_ctrl/tolm_ctrl_attrs.h"
#include "domain/tolm_ctrl/tolm_ctrl_rccp.h"
#include "domain/tolmrm_daemon.h"
#include "frame/daemon_frame.h"
#include "frame/daemon_helpers.h"
#include "frame/testing/recording_jotl.h"
#include "frame/testing/tolmrm_test_support.h"
#include "rmf/rcp.h"

namespace {

using tolmrm::DaemonProfile;

// Always throws, so creating XELO.Throwing shows what the frame makes of an exception from a class
// constructor. createRCCP turns it into kErrClassInitFailed and a null result; it does not let it
// out.
ostrel_rmf::RMRccp* initThrowing(const char*, rm_object_type, tolmrm::DaemonRmcp*) {
    throw std::runtime_error("constructor failed");
}

constexpr tolmrm::ClassRow kTolmCtrl{"XELO.TolmCtrl", initTolmCtrl, "new TolmCtrl"};
constexpr tolmrm::ClassRow kThrowing{"XELO.Throwing", initThrowing, "new Throwing"};
// The null factory is not reached: the name is looked up in the resource table first, and kClasses
// lacks this row. The third member is the text that a failed start prints, here "main: new Bogus".
constexpr tolmrm::ClassRow kBogus{"XELO.Bogus", nullptr, "new Bogus"};  // in no table
constexpr const tolmrm::ClassRow* kClasses[] = {&kTolmCtrl, &kThrowing};

// The domain daemon's profile with another class table and creation order.
DaemonProfile profileWith(std::span<const tolmrm::ClassRow* const> creationOrder) {
    // The table is where names are looked up, and the order is what a start creates. Setting them
    // apart lets a test ask for a class that the table does not hold.
    DaemonProfile p = tolmrm::domainDaemonProfile();
    p.resourceClasses = kClasses;
    p.creationOrder = creationOrder;
    return p;
}

// What the parent learns of a finished child. The status stays -1 until the child has been waited
// for.
struct ChildResult {
    int status = -1;
    std::string stderrText;
};

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the frame with the profile in a child process.
ChildResult runInChild(const DaemonProfile& profile, const tolmrm::DaemonHooks& hooks,
                       int jotlInitResult = 0) {
    // Worked out before the fork, so the child writes and the parent reads the same path.
    const std::string errPath = nimba::rooted("/child.stderr");
    // The child works on copies of the profile, the hooks and whatever they capture. Changes it
    // makes in memory do not reach the parent, so results must travel by exit status, standard
    // error or the trace file.
    pid_t pid = fork();
    if (pid == 0) {
        // Status 90 marks a failed redirection, apart from the statuses the tests expect. Leaving
        // by _exit keeps the child from running the test program's own exit handlers.
        if (freopen(errPath.c_str(), "w", stderr) == nullptr) _exit(90);
        // Must come before runDaemon, which starts the logging. Set after the fork, it leaves the
        // parent's recorder as it was.
        recording_jotl::setInitResult(jotlInitResult);
        int rc = tolmrm::runDaemon(
            profile, hooks,
            [&] {
                return std::make_unique<TOLMRMDaemon>(profile.rmName, 0x40000, 0x500000,
                                                      profile.traceLevels, profile.traceSpec);
            },
            [&] { return std::make_unique<tolmrm::DaemonRmcp>(profile, profile.rmName, 1); });
        // _exit does not flush stdio buffers, so text still held for stderr is pushed out first;
        // the parent compares it exactly.
        fflush(stderr);
        _exit(rc);
    }
    ChildResult r;
    int ws = 0;
    waitpid(pid, &ws, 0);
    // A child ended by a signal gives 100 plus the signal number, for example 106 for SIGABRT (6),
    // which cannot be mistaken for the 0, 1, 3 or 5 of a normal end.
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 100 + WTERMSIG(ws);
    r.stderrText = readFile(errPath);
    return r;
}

// Plain substring search. Callers keep the blank before "id" and the newline after the number, so
// " id 9\n" does not match a record with id 95.
bool traced(const std::string& text) {
    return tolmrm_test::traceText().find(text) != std::string::npos;
}

TolmCtrlRccp* tolmCtrlOf(tolmrm::DaemonRmcp& rmcp) { return domain::tolmCtrl(&rmcp); }

TEST(TolmrmFrame, CreateRccpMatchesNamesExactly) {
    tolmrm_test::ensureTrace();
    recording_jotl::clear();
    // The creation order is empty because this test creates each class by hand, in its own process
    // and without a daemon object.
    const DaemonProfile profile = profileWith({});
    tolmrm::DaemonRmcp rmcp(profile, "XELO.TOLMRM", 1);
    struct Case {
        const char* name;
        int errorId;
        std::string text;
    } cases[] = {
        {"XELO.Managednode", RM_COMMON_ERR_BAD_CLASS,
         "2655-003 Class name XELO.Managednode is not recognized by this resource manager.\n"},
        {"XELO.tolmctrl", RM_COMMON_ERR_BAD_CLASS,
         "2655-003 Class name XELO.tolmctrl is not recognized by this resource manager.\n"},
        {"XELO.HwCtrlPoint", RM_COMMON_ERR_BAD_CLASS,
         "2655-003 Class name XELO.HwCtrlPoint is not recognized by this resource manager.\n"},
        {"XELO.Throwing", kErrClassInitFailed,
         "2655-004 Could not initialize control point for class XELO.Throwing.\n"},
        {"XELO.TolmCtrl", 0, ""},
    };
    // XELO.tolmctrl differs from a table row in letter case alone and must still be refused. An
    // errorId of 0 marks the case that must succeed, with a control point and no error.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nimba::ErrorPtr err;
        ostrel_rmf::RMRccp* rccp = rmcp.createRCCP(c.name, nimba::ErrorOut(err));
        if (c.errorId == 0) {
            EXPECT_NE(rccp, nullptr);
            EXPECT_EQ(err, nullptr);
            continue;
        }
        EXPECT_EQ(rccp, nullptr);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(err->cu_error_id, c.errorId);
        EXPECT_EQ(tolmrm_test::errorText(err.get()), c.text);
    }
    // Neither record was logged by createRCCP.
    EXPECT_TRUE(recording_jotl::entries().empty());
    // The failures do leave trace records, unlike log entries.
    EXPECT_TRUE(traced(" id 8\n"));
    EXPECT_TRUE(traced(" id 9\n"));
}

TEST(TolmrmFrame, StartFailuresReportAndNeverServe) {
    // Here the first class is made and the second fails by name; in the other order the very first
    // class fails in its constructor. Both must end the start in the same way, with status 1.
    static const tolmrm::ClassRow* const unknown[] = {&kTolmCtrl, &kBogus};
    static const tolmrm::ClassRow* const throwing[] = {&kThrowing};
    struct Case {
        std::span<const tolmrm::ClassRow* const> classes;
        std::string stderrText;
        std::string tracedRecord;
    } cases[] = {
        {unknown,
         "Cannot start resource manager XELO.TOLMRM due to exception main: new Bogus, see trace "
         "fileerror code = 0\n",
         "TOLMRM main: error " + std::to_string(RM_COMMON_ERR_BAD_CLASS)},
        {throwing,
         "Cannot start resource manager XELO.TOLMRM due to exception main: new Throwing, see "
         "trace fileerror code = 0\n",
         "2655-004 Could not initialize control point for class XELO.Throwing."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stderrText);
        const DaemonProfile profile = profileWith(c.classes);
        bool loopReached = false;
        tolmrm::DaemonHooks hooks;
        hooks.afterStart = [&](tolmrm::DaemonRmcp&) { loopReached = true; };
        ChildResult r = runInChild(profile, hooks);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.stderrText, c.stderrText);
        EXPECT_TRUE(traced(c.tracedRecord)) << tolmrm_test::traceText();
        // Id 0 is the record that the serving tests below expect in their traces, so its absence
        // shows that the start gave up before that point.
        EXPECT_FALSE(traced(" id 0\n")) << "the request loop was entered";
    }
}

TEST(TolmrmFrame, StopStepRunsAfterServingAndBeforeTheClassesGo) {
    static const tolmrm::ClassRow* const served[] = {&kTolmCtrl};
    // XELO.TolmCtrl comes first in both orders, so it exists in the stop step even when the next
    // class fails. The step must therefore run after a broken start as well.
    static const tolmrm::ClassRow* const failing[] = {&kTolmCtrl, &kBogus};
    struct Case {
        std::span<const tolmrm::ClassRow* const> classes;
        int status;
    } cases[] = {{served, 0}, {failing, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        tolmrm::DaemonHooks hooks;
        // The value given to stop becomes the exit status. Asking from the hook ends the loop
        // without any outside signal, so waitpid in the parent returns.
        hooks.afterStart = [](tolmrm::DaemonRmcp&) { ostrel_rmf::RMDaemon::stop(0); };
        hooks.beforeCleanup = [](tolmrm::DaemonRmcp& rmcp) {
            // No request is served any more, and the class is still whole.
            const bool serving = rmcp.post([] {});
            // The hook runs in the child, so its findings go through the trace file. A post that
            // is refused gives serving=0.
            tolmrminfo_trace("stop step: serving=%d class=%d", serving ? 1 : 0,
                             tolmCtrlOf(rmcp) != nullptr ? 1 : 0);
        };
        ChildResult r = runInChild(profileWith(c.classes), hooks);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(traced("stop step: serving=0 class=1")) << tolmrm_test::traceText();
    }
}

// The control point's stop is bracketed by its two trace ids: 6 before serving stops and the
// classes go (the stop step and the settings class's destructor, 95 and 96, in between), 7 after
// them, and the exit status (1) last.
TEST(TolmrmFrame, StopIsTracedBeforeTheClassesGoAndAfter) {
    static const tolmrm::ClassRow* const classes[] = {&kTolmCtrl};
    tolmrm::DaemonHooks hooks;
    hooks.afterStart = [](tolmrm::DaemonRmcp&) { ostrel_rmf::RMDaemon::stop(0); };
    hooks.beforeCleanup = [](tolmrm::DaemonRmcp&) { tolmrminfo_trace("the stop step"); };
    ChildResult r = runInChild(profileWith(classes), hooks);
    ASSERT_EQ(r.status, 0);
    const std::string trace = tolmrm_test::traceText();
    std::vector<size_t> at;
    for (const char* item : {" id 0\n", " id 6\n", "the stop step", " id 95\n", " id 96\n",
                             " id 7\n", " id 1 values"}) {
        at.push_back(trace.find(item));
        // Stops here if an item is missing: npos is the largest size_t, so a missing last item
        // would otherwise pass the order check below.
        ASSERT_NE(at.back(), std::string::npos) << item << " missing from\n" << trace;
    }
    // find gives the first match of each item, so strictly rising positions prove the order of the
    // records.
    for (size_t i = 1; i < at.size(); ++i) EXPECT_LT(at[i - 1], at[i]) << i << "\n" << trace;
}

TEST(TolmrmFrame, FailedLoggingStartIsTracedAndTheDaemonRunsOn) {
    static const tolmrm::ClassRow* const classes[] = {&kTolmCtrl};
    const DaemonProfile profile = profileWith(classes);
    tolmrm::DaemonHooks hooks;
    hooks.afterStart = [](tolmrm::DaemonRmcp& rmcp) {
        // A refused write packages (and would log) an error; nothing may be written.
        TolmCtrlRccp* tc = tolmCtrlOf(rmcp);
        auto rcps = tc->reserveAllRcps();
        rm_attribute_value_t v{};
        v.rm_attribute_id = tolm_ctrl::RegSyncDelayId;
        v.rm_data_type = QZ_UINT32;
        // 0 lies outside the accepted 1 to 59, so the write is refused and an error is built.
        v.rm_value.val_uint32 = 0;
        ostrel_rmf::RMAttributeIdResponse response;
        rcps.at(0)->setAttributeValues(&response, &v, 1);
        // Each resource that reserveAllRcps handed out is reserved and has to be released, before
        // the stop is requested.
        for (auto* r : rcps) r->unreserve();
        // Checked inside the child, where the recorder's entries live. The answer leaves as status
        // 0 or 3, and 3 differs from the 1 of a failed start.
        const bool quiet = jotlHandle == nullptr && recording_jotl::entries().empty();
        ostrel_rmf::RMDaemon::stop(quiet ? 0 : 3);
    };
    ChildResult r = runInChild(profile, hooks, JOTL_WBX_CONN_ERROR);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.stderrText, "");
    EXPECT_TRUE(traced("TOLMRM main: error " + std::to_string(kErrDomainFailure)));
    EXPECT_TRUE(
        traced("2655-048 An error occurred when initializing the logging facility. The "
               "return code was 9."));
    EXPECT_TRUE(traced(" id 0\n"));
    EXPECT_TRUE(traced(" id 1 values 0x00000000"));
}

TEST(TolmrmFrame, OnlyASevereAsyncErrorStopsTheDaemon) {
    static const tolmrm::ClassRow* const classes[] = {&kTolmCtrl};
    const DaemonProfile profile = profileWith(classes);
    struct Case {
        rm_async_error_level level;
        int status;
    } cases[] = {{RM_ASYNC_ERROR_WARNING, 5}, {RM_ASYNC_ERROR_SEVERE, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        tolmrm::DaemonHooks hooks;
        hooks.afterStart = [&](tolmrm::DaemonRmcp& rmcp) {
            // A stored setting before the error must survive the stop.
            TolmCtrlRccp* tc = tolmCtrlOf(rmcp);
            auto rcps = tc->reserveAllRcps();
            rm_attribute_value_t v{};
            v.rm_attribute_id = tolm_ctrl::RegSyncDelayId;
            v.rm_data_type = QZ_UINT32;
            v.rm_value.val_uint32 = 17;
            ostrel_rmf::RMAttributeIdResponse response;
            rcps.at(0)->setAttributeValues(&response, &v, 1);
            for (auto* r : rcps) r->unreserve();
            // The loop is asked to end with 5; an error that stops the daemon makes it 1.
            ostrel_rmf::RMDaemon::stop(5);
            rmcp.reportAsyncError(c.level, 77, nullptr);
        };
        ChildResult r = runInChild(profile, hooks);
        EXPECT_EQ(r.status, c.status);
        // 0x4d is 77, the error code reported by the hook.
        EXPECT_TRUE(traced(" id 10 values 0x0000004d"));
        EXPECT_TRUE(traced(" id 96\n")) << "the classes were destroyed in order";
    }
    // The setting written before the severe error is stored.
    tolmrm_test::ensureTrace();
    // A new control point in the parent reads what the children stored. 17 is not the default of
    // 1, so a freshly made row could not pass for the stored one.
    tolmrm::DaemonRmcp rmcp(profile, "XELO.TOLMRM", 1);
    cu_error_t* err = nullptr;
    ASSERT_NE(rmcp.createRCCP("XELO.TolmCtrl", &err), nullptr);
    TolmCtrlRccp* tc = tolmCtrlOf(rmcp);
    ASSERT_NE(tc, nullptr);
    EXPECT_EQ(tc->getRegSyncDelay(), 17u);
}

}  // namespace
