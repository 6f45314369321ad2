// Robustness runs of the daemons killed with SIGKILL at random moments of a define-and-change
// load and started again: every change answered as done is there after the restart, none
// answered "not done" is, no node is stored twice, and the daemon answers. The hardware daemon
// is killed while the domain daemon's nodes change: after each restart it mirrors every node
// once, on its control point. Half of the
// restarts happen while the load goes on, so that the daemon also starts under requests.
// The seed of the moments is printed (NIMBA_ROBUST_SEED repeats it; NIMBA_ROBUST_ROUNDS sets
// the number of kills).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "robust_load.h"
#include "test_plugins.h"
#include "wbx_harness.h"

namespace {

using namespace wbxtest;

const char* const kNodes = "XELO.ManagedNode";
const char* const kHwNodes = "XELO.NodeHwCtrl";
const char* const kPoints = "XELO.HwCtrlPoint";

std::unique_ptr<Process> startDomainDaemon() {
    auto p = std::make_unique<Process>(std::vector<std::string>{ROBUST_TOLMRM_DAEMON});
    EXPECT_TRUE(waitUntil([&] { return classServed(kNodes) || !p->running(); }, 120))
        << "XELO.TOLMRMd did not attach";
    EXPECT_TRUE(p->running()) << "XELO.TOLMRMd ended at start";
    return p;
}

std::unique_ptr<Process> startHardwareDaemon() {
    // Its mirror registers five seconds after the start; the clock runs sixty times faster.
    auto p = std::make_unique<Process>(std::vector<std::string>{ROBUST_VESKRM_DAEMON},
                                       std::vector<std::string>{"RMF_TIME_SCALE=60"});
    EXPECT_TRUE(waitUntil([&] { return classServed(kPoints) || !p->running(); }, 120))
        << "XELO.VESKRMd did not attach";
    EXPECT_TRUE(p->running()) << "XELO.VESKRMd ended at start";
    return p;
}

// The named attributes of every resource of cls, one row each.
std::vector<std::vector<std::string>> rows(mc_sess_hndl_t s, const char* cls,
                                           const std::vector<const char*>& names) {
    std::vector<std::vector<std::string>> out;
    std::vector<qz_resource_handle_t> hs;
    std::string why;
    if (!robust::enumerate(s, cls, hs, why)) return out;
    for (const auto& h : hs) {
        std::vector<std::string> v;
        if (robust::query(s, h, names, v)) out.push_back(v);
    }
    return out;
}

// How the hardware daemon's mirror differs from the domain daemon's nodes: a line per node
// resource missing, doubled, left over or on another control point, and per control point
// doubled, missing or without a node ("" when they agree).
std::string mirrorDifference(mc_sess_hndl_t s) {
    std::map<std::string, std::string> want;  // Hostname -> HWControlPoint
    std::set<std::string> points;
    for (const auto& r : rows(s, kNodes, {"Hostname", "HWControlPoint"})) {
        want[r[0]] = r[1];
        if (!r[1].empty()) points.insert(r[1]);
    }
    std::string diff;
    std::map<std::string, std::string> have;
    for (const auto& r : rows(s, kHwNodes, {"Hostname", "HWControlPoint"})) {
        if (!have.emplace(r[0], r[1]).second) diff += "two node resources of " + r[0] + "\n";
    }
    for (const auto& [host, point] : want) {
        auto it = have.find(host);
        if (it == have.end()) {
            diff += "no node resource of " + host + "\n";
        } else if (it->second != point) {
            diff += host + " on " + it->second + " instead of " + point + "\n";
        }
    }
    for (const auto& [host, point] : have)
        if (want.count(host) == 0) diff += "node resource " + host + " of no node\n";
    std::set<std::string> seen;
    for (const auto& r : rows(s, kPoints, {"Name", "PowerMethod"})) {
        if (!seen.insert(r[0] + "/" + r[1]).second) diff += "two control points " + r[0] + "\n";
        if (points.count(r[0]) == 0) diff += "control point " + r[0] + " of no node\n";
    }
    for (const std::string& p : points)
        if (seen.count(p + "/testpoll") == 0) diff += "no control point " + p + "\n";
    return diff;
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
    robust::printTotals("XELO.TOLMRMd killed under load", kills, kills, survived, kills, load);
    EXPECT_EQ(survived, kills);
    EXPECT_GT(load.done(), 0u);
}

TEST(RobustKill, HardwareDaemonKilledUnderNodeChangesMirrorsEachNodeOnce) {
    const uint32_t seed = robust::runSeed("XELO.VESKRMd killed under node changes");
    std::mt19937 rng(seed);
    const int kills = robust::rounds(12, 4);
    hwctrl_test::installTestPlugins();
    auto wbxd = startWbxd();
    auto domain = startDomainDaemon();
    auto hardware = startHardwareDaemon();
    robust::NodeLoad load(seed, 3, false, true);
    int survived = 0;
    for (int round = 0; round < kills; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        load.start();
        pause(rng, 30, 400);
        EXPECT_EQ(hardware->stop(SIGKILL), 128 + SIGKILL);
        ASSERT_TRUE(waitUntil([] { return !classServed(kPoints); })) << "wbxd kept the class";
        const bool underLoad = rng() % 2 == 0;
        if (!underLoad) load.stop();
        hardware = startHardwareDaemon();
        ASSERT_TRUE(hardware->running());
        if (underLoad) {
            pause(rng, 20, 300);
            load.stop();
        }
        std::vector<std::string> faults;
        bool ok = load.check(faults);
        for (const std::string& f : faults) ADD_FAILURE() << f;
        // Once the changes stop, the mirror catches up: one node resource per node, on its
        // control point, and one control point per name that nodes use.
        Session s;
        std::string diff;
        const bool agreed =
            waitUntil([&] { return (diff = mirrorDifference(s.get())).empty(); }, 60);
        EXPECT_TRUE(agreed) << diff;
        EXPECT_TRUE(domain->running());
        if (ok && agreed) ++survived;
    }
    robust::printTotals("XELO.VESKRMd killed under node changes", kills, kills, survived, kills,
                        load);
    EXPECT_EQ(survived, kills);
}

}  // namespace
