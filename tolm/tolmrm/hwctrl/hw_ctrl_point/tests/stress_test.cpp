// Many things at once, for the sanitizer builds: nodes joining and leaving control points of
// both plug-ins from several threads, events and lost connections from the plug-ins' threads,
// polls and retries as the clock moves, and control points deleted while their polls are
// queued. Afterwards every looked-up node was released, every polled control point has
// exactly one pending periodic poll, and once the daemon stopped no plug-in is left
// initialised (every control point was destroyed, none leaked a reservation).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "hwctrl_test_env.h"

namespace {

using hwctrl_test::HwDaemon;
using hwctrl_test::TestPower;

TEST(HwCtrlStress, JoinsRemovalsPollsRetriesAndEventsAtOnce) {
    constexpr int kPoints = 4, kNodesPerPoint = 6, kRounds = 30;
    TestPower polled("testpoll"), events("testpower");
    {
        HwDaemon d;
        polled.reset();
        events.reset();
        // Half the nodes answer, half fail and keep the retry list busy.
        for (int n = 0; n < kPoints * kNodesPerPoint; ++n) {
            const std::string id = "id" + std::to_string(n);
            polled.setAnswer(id.c_str(), n % 2 == 0 ? "on" : nullptr, n % 2 != 0);
            events.setAnswer(id.c_str(), n % 2 == 0 ? "off" : "garbage");
        }
        auto method = [](int cp) { return cp % 2 == 0 ? "testpoll" : "testpower"; };
        auto cpName = [](int cp) { return "SP" + std::to_string(cp); };
        for (int cp = 0; cp < kPoints; ++cp)
            for (int k = 0; k < kNodesPerPoint; ++k) {
                const int n = cp * kNodesPerPoint + k;
                d.nodes->add("n" + std::to_string(n), cpName(cp), "id" + std::to_string(n));
            }
        d.points->DoInitialPoll();

        std::atomic<bool> stop{false};
        std::vector<std::thread> workers;
        // Joiners and leavers: every node of a control point leaves and comes back, so
        // control points are deleted (with queued polls) and made again.
        for (int cp = 0; cp < kPoints; ++cp) {
            workers.emplace_back([&, cp] {
                for (int round = 0; round < kRounds; ++round) {
                    for (int k = 0; k < kNodesPerPoint; ++k) {
                        const int n = cp * kNodesPerPoint + k;
                        d.join("n" + std::to_string(n), cpName(cp), method(cp),
                               "id" + std::to_string(n));
                    }
                    if (round % 3 == 2) continue;  // some rounds keep their nodes
                    for (int k = 0; k < kNodesPerPoint; ++k)
                        d.leave("n" + std::to_string(cp * kNodesPerPoint + k), cpName(cp),
                                method(cp));
                }
            });
        }
        // Events and lost connections from the event plug-in's threads.
        workers.emplace_back([&] {
            int i = 0;
            while (!stop.load()) {
                const int cp = 1 + 2 * (i % (kPoints / 2));
                const int n = cp * kNodesPerPoint + i % kNodesPerPoint;
                events.powerEvent(cpName(cp).c_str(), ("id" + std::to_string(n)).c_str(),
                                  i % 3 == 0 ? "on" : "off");
                if (i % 7 == 0) events.connectionLost(cpName(cp).c_str());
                ++i;
            }
        });
        // Time moves: periodic polls and retries run.
        workers.emplace_back([&] {
            while (!stop.load()) {
                d.clock->advance(15000);
                d.points->schedule().waitIdle();
            }
        });
        for (int i = 0; i < kPoints; ++i) workers[i].join();
        stop = true;
        for (size_t i = kPoints; i < workers.size(); ++i) workers[i].join();
        d.settle();

        // Every control point now holds its nodes again; the polled ones have exactly one
        // pending periodic poll each, the event ones none.
        for (int cp = 0; cp < kPoints; ++cp) {
            SCOPED_TRACE(cpName(cp));
            HwCtrlPointRcp* p = d.point(cpName(cp), method(cp));
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->nodeList().size(), static_cast<size_t>(kNodesPerPoint));
            EXPECT_EQ(p->periodicPollPending(), cp % 2 == 0);
        }
        EXPECT_EQ(d.nodes->outstanding(), 0);
        EXPECT_EQ(d.points->getResourceTable()->getRowCount(), static_cast<uint32_t>(kPoints));
    }
    // The daemon stopped in order: every bound plug-in got its hc_cleanup.
    EXPECT_EQ(polled.initCount(), 0);
    EXPECT_EQ(events.initCount(), 0);
}

}  // namespace
