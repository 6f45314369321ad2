// A simulator's stop signals: each of them, sent to the process while other threads run,
// reaches the waiting main thread only; a stop requested from another thread ends the wait;
// SIGPIPE does not end the process.
#include "stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

std::atomic<int> handled{0};

TEST(SimProgramStopSignals, StopSignalsReachTheWaitOnly) {
    simprogram::StopSignals stop;
    // A handler would count a signal delivered instead of taken by the wait.
    struct sigaction sa {};
    sa.sa_handler = [](int) { ++handled; };
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        std::thread other([sig] { ::kill(::getpid(), sig); });  // the signals are blocked here
        EXPECT_EQ(stop.wait(), sig);
        other.join();
    }
    std::thread stopper(simprogram::StopSignals::requestStop);
    EXPECT_EQ(stop.wait(), SIGTERM);
    stopper.join();
    ::kill(::getpid(), SIGPIPE);
    EXPECT_EQ(handled.load(), 0);
}

}  // namespace
