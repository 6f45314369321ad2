// The daemon frame: handleVORL serves until SIGTERM or SIGINT (answering 0) or until the stop
// request (answering its status); a stop that came before the loop is not lost, nor is a
// signal that arrives during start-up.
#include "rmf/daemon.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <thread>
#include <vector>

#include "rmf/exceptions.h"

namespace {

using ostrel_rmf::RMDaemon;

// The thread that serves the loop.
pthread_t g_main;

TEST(RmfDaemon, StopsOnSignalsAndStopRequests) {
    struct Case {
        const char* name;
        void (*trigger)();
        bool beforeLoop;
        int status;
    };
    const Case cases[] = {
        {"SIGTERM in the loop", [] { ::kill(::getpid(), SIGTERM); }, false, 0},
        {"SIGINT in the loop", [] { ::kill(::getpid(), SIGINT); }, false, 0},
        {"SIGTERM to the serving thread", [] { ::pthread_kill(g_main, SIGTERM); }, false, 0},
        {"SIGTERM during start-up", [] { ::raise(SIGTERM); }, true, 0},
        {"stop request", [] { RMDaemon::stop(3); }, false, 3},
        {"stop before the loop", [] { RMDaemon::stop(7); }, true, 7},
    };
    g_main = ::pthread_self();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RMDaemon d("XELO.TestRM", 0x40000, 0x500000, "*:Errors=255", "*:*=255", 0);
        if (c.beforeLoop) {
            c.trigger();
            EXPECT_EQ(d.handleVORL(0), c.status);
        } else {
            std::thread t(c.trigger);  // may fire before or during the loop: both must work
            EXPECT_EQ(d.handleVORL(0), c.status);
            t.join();
        }
    }
}

// A failure status reported to the loop is the one it answers, whatever else asks it to stop
// before it has answered: a stop request with 0 or a stop signal.
TEST(RmfDaemon, AFailureStatusIsNeverReplacedByZero) {
    struct Case {
        const char* name;
        std::vector<void (*)()> triggers;  // in order, all before the loop
        int status;
    };
    auto stop0 = [] { RMDaemon::stop(0); };
    auto stop1 = [] { RMDaemon::stop(1); };
    auto term = [] { ::raise(SIGTERM); };
    const Case cases[] = {
        {"failure, then a stop request", {stop1, stop0}, 1},
        {"failure, then SIGTERM", {stop1, term}, 1},
        {"SIGTERM, then a failure", {term, stop1}, 1},
        {"a stop request, then a failure", {stop0, stop1}, 1},
        {"two stop requests", {stop0, stop0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RMDaemon d("XELO.TestRM", 0x40000, 0x500000, "", "", 0);
        for (auto t : c.triggers) t();
        EXPECT_EQ(d.handleVORL(0), c.status);
    }
    // A failure while the loop waits, with a stop request racing it.
    RMDaemon d("XELO.TestRM", 0x40000, 0x500000, "", "", 0);
    std::thread t([] {
        RMDaemon::stop(1);
        RMDaemon::stop(0);
    });
    EXPECT_EQ(d.handleVORL(0), 1);
    t.join();
}

TEST(RmfDaemon, OneDaemonPerProcess) {
    RMDaemon d("XELO.TestRM", 0x40000, 0x500000, "", "", 0);
    EXPECT_STREQ(d.getName(), "XELO.TestRM");
    EXPECT_THROW(RMDaemon("XELO.Other", 0, 0, "", "", 0), ostrel_rmf::RMOperError);
}

TEST(RmfDaemon, SignalsGoBackToTheirOldHandlingAfterTheDaemon) {
    { RMDaemon d("XELO.TestRM", 0, 0, "", "", 0); }
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    EXPECT_FALSE(sigismember(&mask, SIGTERM));
    EXPECT_FALSE(sigismember(&mask, SIGINT));
}

}  // namespace
