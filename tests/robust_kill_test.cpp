// Robustness runs of the daemons killed with SIGKILL at random moments of a define-and-change
// load and started again: every change answered as done is there after the restart, none
// answered "not done" is, no node is stored twice, and the daemon answers. Half of the
// restarts happen while the load goes on, so that the daemon also starts under requests.
// The seed of the moments is printed (NIMBA_ROBUST_SEED repeats it; NIMBA_ROBUST_ROUNDS sets
// the number of kills).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "robust_load.h"
#include "wbx_harness.h"

namespace {

using namespace wbxtest;

const char* const kNodes = "XELO.ManagedNode";

std::unique_ptr<Process> startDomainDaemon() {
    auto p = std::make_unique<Process>(std::vector<std::string>{ROBUST_TOLMRM_DAEMON});
    EXPECT_TRUE(waitUntil([&] { return classServed(kNodes) || !p->running(); }, 120))
        << "XELO.TOLMRMd did not attach";
    EXPECT_TRUE(p->running()) << "XELO.TOLMRMd ended at start";
    return p;
}

void pause(std::mt19937& rng, int fromMs, int toMs) {
    std::uniform_int_distribution<int> ms(fromMs, toMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms(rng)));
}

TEST(RobustKill, DomainDaemonKilledUnderLoadLosesNoAnsweredChange) {
    const uint32_t seed = robust::runSeed("XELO.TOLMRMd killed under load");
    std::mt19937 rng(seed);
    const int kills = robust::rounds(15, 5);
    auto wbxd = startWbxd();
    auto daemon = startDomainDaemon();
    robust::NodeLoad load(seed, 4, true);
    int survived = 0;
    for (int round = 0; round < kills; ++round) {
        load.start();
        pause(rng, 30, 400);
        EXPECT_EQ(daemon->stop(SIGKILL), 128 + SIGKILL);
        ASSERT_TRUE(waitUntil([] { return !classServed(kNodes); })) << "wbxd kept the class";
        const bool underLoad = rng() % 2 == 0;
        if (!underLoad) load.stop();
        daemon = startDomainDaemon();
        ASSERT_TRUE(daemon->running()) << "round " << round;
        if (underLoad) {
            pause(rng, 20, 200);
            load.stop();
        }
        std::vector<std::string> faults;
        const bool ok = load.check(faults);
        for (const std::string& f : faults) ADD_FAILURE() << "round " << round << ": " << f;
        if (ok) ++survived;
    }
    std::printf("[robust] XELO.TOLMRMd: %d of %d kills and restarts survived; %s\n", survived,
                kills, load.tally().c_str());
    EXPECT_EQ(survived, kills);
    EXPECT_GT(load.done(), 0u);
}

}  // namespace
