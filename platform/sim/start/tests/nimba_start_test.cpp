// Tests of nimba-start against real processes under the test's fresh root: a daemon that has
// ended but is not yet reaped by its parent (a zombie) counts as not running, when it is asked
// about, when it is started again and when it is being stopped.
//
// The test process makes itself the reaper of its orphaned descendants and reaps none of them
// while a case runs, so a daemon that nimba-start started (and left behind when it ended)
// becomes a zombie of this process as soon as it exits: the state a daemon is in when its
// parent has not yet collected it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "fresh_root.h"

namespace {

struct ScriptRun {
    int status = -1;
    std::string output;  // standard output and standard error together
};

// Runs "nimba-start <command>" with only wbxd selected.
ScriptRun nimbaStart(const std::string& command) {
    std::string line = "NIMBA_START_ONLY=wbxd '" NIMBA_START "' " + command + " 2>&1";
    ScriptRun r;
    FILE* p = popen(line.c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string pidFile() { return nimba::testing::currentRoot().file("/var/run/nimba/wbxd.pid"); }

// The process state letter of /proc/<pid>/stat ('Z' for a zombie), or "" when there is none.
std::string stateOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? "" : stat.substr(close + 2, 1);
}

class NimbaStart : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
    void TearDown() override {
        nimbaStart("stop");
        if (wbxd_ > 0) kill(wbxd_, SIGKILL);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    // Starts wbxd; its pid.
    pid_t start() {
        ScriptRun r = nimbaStart("start");
        EXPECT_EQ(r.status, 0) << r.output;
        const std::string head = "wbxd: ready (pid ", tail = ")\n";
        const bool shaped = r.output.size() > head.size() + tail.size() &&
                            r.output.compare(0, head.size(), head) == 0 &&
                            r.output.compare(r.output.size() - tail.size(), tail.size(), tail) == 0;
        EXPECT_TRUE(shaped) << r.output;
        if (!shaped) return -1;
        const std::string digits =
            r.output.substr(head.size(), r.output.size() - head.size() - tail.size());
        EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << r.output;
        return static_cast<pid_t>(atoi(digits.c_str()));
    }
    pid_t wbxd_ = -1;
};

TEST_F(NimbaStart, ADaemonThatEndedButIsNotReapedIsNotRunning) {
    wbxd_ = start();
    ASSERT_GT(wbxd_, 0);

    // Stopped, wbxd stays a zombie of this process: the stop sees it end.
    ScriptRun stop = nimbaStart("stop");
    EXPECT_EQ(stop.status, 0);
    EXPECT_EQ(stop.output, "wbxd: stopped\n");
    ASSERT_EQ(stateOf(wbxd_), "Z");

    // A pid file that still names the zombie (as after a kill): not running, and a start
    // starts a new one.
    std::ofstream(pidFile()) << wbxd_ << "\n";
    ScriptRun status = nimbaStart("status");
    EXPECT_EQ(status.output, "wbxd: not running\nauditrm: not running\ntolmrm: not running\n"
                             "veskrm: not running\n");
    std::ofstream(pidFile()) << wbxd_ << "\n";
    pid_t again = start();
    EXPECT_GT(again, 0);
    EXPECT_NE(again, wbxd_);
    EXPECT_EQ(nimbaStart("stop").output, "wbxd: stopped\n");
    if (again > 0) kill(again, SIGKILL);
}

}  // namespace
