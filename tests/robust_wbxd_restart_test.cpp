// Robustness run of wbxd restarted (killed with SIGKILL or stopped with SIGTERM, at random
// moments) under a define-and-change load on the domain daemon while the hardware daemon
// mirrors its nodes: after each restart both daemons serve their classes again by themselves, every
// change answered as done is there (and none answered "not done"), no node is stored twice, a write
// of the hardware daemon's control point answered before the restart holds, and a watcher can
// register again on each daemon and gets its event. The seed is printed (NIMBA_ROBUST_SEED
// repeats it; NIMBA_ROBUST_ROUNDS sets the number of restarts).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "robust_load.h"
#include "test_hosts.h"
#include "test_plugins.h"
#include "wbx_harness.h"

namespace {

using namespace wbxtest;
using robust::Answer;

const char* const kNodes = "XELO.ManagedNode";
const char* const kPoints = "XELO.HwCtrlPoint";
const char* const kHwNodes = "XELO.NodeHwCtrl";

std::unique_ptr<Process> startServing(const char* program, const char* cls) {
    auto p = std::make_unique<Process>(std::vector<std::string>{program});
    EXPECT_TRUE(waitUntil([&] { return classServed(cls) || !p->running(); }, 120))
        << program << " did not attach";
    EXPECT_TRUE(p->running()) << program << " ended at start";
    return p;
}

// Registers expr on cls (with `names` requested) and repeats change until the watcher's first
// event arrives; the error of the registration's answer, or -1 when no event came.
int32_t watcherSees(const char* cls, const char* expr, const char* name,
                    const std::function<void()>& change) {
    Session s;
    EventRecorder events(s.get());
    const char* names[] = {name};
    mc_reg_rsp_t* reg = nullptr;
    if (mc_reg_event_select_bp_2(s.get(), &reg, MC_REG_OPTS_NONE, cls, nullptr, names, 1, expr,
                                 nullptr, EventRecorder::callback, &events) != 0 ||
        reg == nullptr)
        return -2;
    const int32_t err = reg->mc_error.mc_errnum;
    mc_free_response_1(reg);
    if (err != 0) return err;
    const bool seen = waitUntil([&] {
        change();
        return !events.events().empty();
    });
    return seen ? 0 : -1;
}

// The one handle of cls that the selection names (zero when there is not exactly one).
qz_resource_handle_t theOne(mc_sess_hndl_t s, const char* cls, const char* select) {
    std::vector<qz_resource_handle_t> hs;
    std::string why;
    if (!robust::enumerate(s, cls, hs, why, select) || hs.size() != 1) return {};
    return hs[0];
}

TEST(RobustWbxdRestart, BothDaemonsRejoinAndKeepEveryAnsweredChange) {
    const uint32_t seed = robust::runSeed("wbxd restarted under load");
    std::mt19937 rng(seed);
    const int restarts = robust::rounds(12, 5);
    hwctrl_test::installTestPlugins();
    auto wbxd = startWbxd();
    auto domain = startServing(ROBUST_TOLMRM_DAEMON, kNodes);
    // A node with hardware data: the hardware daemon mirrors it and makes its control point.
    robust::NodeLoad load(seed, 4, true);
    load.otherNode("hw0");
    nimba::testing::addHosts({"hw0"});
    {
        Session s;
        Answer node = robust::defineResource(
            s.get(), kNodes,
            {robust::strAttr("Hostname", "hw0"), robust::strAttr("HWControlPoint", "cp0"),
             robust::strAttr("PowerMethod", "testpoll"), robust::strAttr("HWControlNodeId", "1"),
             robust::strAttr("HWType", "t1")});
        ASSERT_EQ(node.outcome(), robust::Outcome::Done) << node.text();
    }
    auto hardware = startServing(ROBUST_VESKRM_DAEMON, kPoints);
    qz_resource_handle_t point{};
    {
        Session s;
        ASSERT_TRUE(waitUntil([&] {
            point = theOne(s.get(), kPoints, "Name == \"cp0\"");
            return !robust::sameHandle(point, qz_resource_handle_t{});
        })) << "the control point of node hw0";
    }
    int survived = 0, kills = 0, made = 0;  // made: restarts made
    for (int round = 0; round < restarts; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const uint32_t interval = 30 + static_cast<uint32_t>(round);
        {
            Session s;
            Answer a =
                robust::setAttrs(s.get(), point, {robust::u32Attr("PollingInterval", interval)});
            ASSERT_EQ(a.outcome(), robust::Outcome::Done) << a.text();
        }
        load.start();
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + rng() % 370));
        const int sig = rng() % 2 == 0 ? SIGKILL : SIGTERM;
        wbxd->stop(sig);
        if (sig == SIGKILL) ++kills;
        if (rng() % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
        wbxd = startWbxd();
        ASSERT_TRUE(wbxd->running());
        ++made;
        // Both daemons attach again by themselves, while the load goes on.
        const bool back = waitUntil([] { return classServed(kNodes) && classServed(kPoints); }, 60);
        EXPECT_TRUE(back) << "a daemon did not rejoin wbxd";
        EXPECT_TRUE(domain->running());
        EXPECT_TRUE(hardware->running());
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 100));
        load.stop();
        if (!back) break;

        std::vector<std::string> faults;
        bool ok = load.check(faults);
        for (const std::string& f : faults) ADD_FAILURE() << f;
        Session s;
        std::vector<std::string> v;
        ASSERT_TRUE(robust::query(s.get(), point, {"PollingInterval"}, v));
        EXPECT_EQ(v[0], std::to_string(interval)) << "the control point's answered write";
        ok = ok && v[0] == std::to_string(interval);
        const qz_resource_handle_t hw0 = theOne(s.get(), kHwNodes, "Hostname == \"hw0\"");
        EXPECT_FALSE(robust::sameHandle(hw0, qz_resource_handle_t{})) << "node hw0";

        // A watcher registers again with each daemon and is told of the next change.
        uint32_t next = 1000;
        const qz_resource_handle_t ctrl = theOne(s.get(), "XELO.TolmCtrl", nullptr);
        const int32_t domainWatch =
            watcherSees("XELO.TolmCtrl", "ClusterTM != ClusterTM@P", "ClusterTM", [&] {
                robust::setAttrs(s.get(), ctrl,
                                 {robust::strAttr("ClusterTM", "tm-" + std::to_string(next++))});
            });
        const int32_t hardwareWatch =
            watcherSees(kPoints, "PollingInterval != PollingInterval@P", "PollingInterval", [&] {
                robust::setAttrs(s.get(), point, {robust::u32Attr("PollingInterval", next++)});
            });
        EXPECT_EQ(hardwareWatch, 0) << "a watcher of XELO.HwCtrlPoint";
        if (ok && domainWatch == 0 && hardwareWatch == 0) ++survived;
    }
    robust::printTotals("wbxd restarted under load", kills, made, survived, restarts, load);
    EXPECT_EQ(survived, restarts);
}

}  // namespace
