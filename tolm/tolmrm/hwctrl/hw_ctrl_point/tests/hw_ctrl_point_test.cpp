// XELO.HwCtrlPoint in one process: binding a control point's plug-in by power method (a table
// of cases over real libraries), making control points for nodes and removing them with their
// last node (the "unregister" order, the class pulses, the destruction at the last release),
// the attribute write with its PollingInterval rules and refused ids, and a restart that
// rebuilds the stored control points.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "frame/daemon_helpers.h"
#include "hwctrl/hw_ctrl_point/hw_ctrl_point_attrs.h"
#include "hwctrl_test_env.h"
#include "rmf/responses.h"

namespace {

using namespace hw_ctrl_point;
using hwctrl_test::HwDaemon;
using hwctrl_test::TestPower;

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The response elements of a write, as text.
std::vector<std::string> write(HwCtrlPointRcp* p, std::vector<rm_attribute_value_t> v) {
    ostrel_rmf::RMAttributeIdResponse r;
    p->setAttributeValues(&r, v.data(), static_cast<uint32_t>(v.size()));
    return tolmrm_test::describeAll(r.takeElements());
}

uint32_t storedInterval(HwCtrlPointRcp* p) { return p->getPollingIntervalAttrValue(); }

TEST(HwCtrlPoint, ThePowerMethodDecidesThePluginItsEventsAndItsPolls) {
    struct Case {
        const char* method;
        bool bound;
        bool events;
        bool periodicPending;  // after construction
        const char* traced;
    };
    const Case cases[] = {
        {"", false, false, false, "HwCtrlPointRcp::HwCtrlPointRcp: PowerMethod not Set"},
        {"a/b", false, false, false, "PowerMethod is not a plain name: a/b"},
        {"..", false, false, false, "PowerMethod is not a plain name: .."},
        {"missing", false, false, false, "could not open library: "},
        {"nocleanup", false, false, false,
         "one or more library function does not exist: hc_action, hc_cleanup, or hc_init"},
        {"initfail", true, false, true, "pfuncInit for "},
        {"testpoll", true, false, true, "Scheduled and Leaving"},
        {"testpower", true, true, false, "Rcp using events - Polling not scheduled."},
    };
    HwDaemon d;
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        const std::string cp = "SP" + std::to_string(i), host = "n" + std::to_string(i++);
        ASSERT_EQ(d.join(host, cp, c.method, "id-" + host), 0);
        HwCtrlPointRcp* p = d.point(cp, c.method);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->plugin() != nullptr, c.bound);
        EXPECT_EQ(p->hasEvents(), c.events);
        EXPECT_EQ(p->periodicPollPending(), c.periodicPending);
        EXPECT_EQ(p->nodeList(), std::vector<std::string>{host});
        EXPECT_TRUE(has(d.trace(), c.traced)) << d.trace();
    }
    // The event plug-in got both connection registrations for its control point, and no
    // plug-in was called for the others.
    TestPower events("testpower");
    const std::string log = events.log();
    EXPECT_TRUE(has(log, "registerConnectionLost SP7 -\n")) << log;
    EXPECT_TRUE(has(log, "registerReconnect SP7 -\n")) << log;
    TestPower polled("testpoll");
    EXPECT_FALSE(has(polled.log(), "register")) << polled.log();
    // The stage's default plug-in was bound once, and only its hc_init called.
    EXPECT_NE(jvmLibHandle, nullptr);
    EXPECT_NE(jvmLibInit, nullptr);
}

TEST(HwCtrlPoint, NodesJoinTheirControlPointAndTheLastOneTakesItAway) {
    HwDaemon d;
    // The class pulses reach clients that monitor them.
    ostrel_rmf::RMAttributeValueResponse monitor;
    rm_monitoring_data_t items[2] = {};
    items[0].rm_attribute_id = ResourceDefinedId;
    items[1].rm_attribute_id = ResourceUndefinedId;
    d.points->startMonitoringClassAttrs(&monitor, items, 2);

    ASSERT_EQ(d.join("n1", "SP1", "testpower", "1"), 0);
    ASSERT_EQ(d.join("n2", "SP1", "testpower", "2"), 0);
    ASSERT_EQ(d.join("n2", "SP1", "testpower", "2"), 0);  // already there: one entry
    ASSERT_EQ(d.join("n3", "SP1", "testpoll", "3"), 0);   // same name, another method
    TestPower tp("testpower");
    EXPECT_EQ(tp.initCount(), 1) << "a second node is no second load";
    HwCtrlPointRcp* events = d.point("SP1", "testpower");
    HwCtrlPointRcp* polled = d.point("SP1", "testpoll");
    ASSERT_NE(events, nullptr);
    ASSERT_NE(polled, nullptr);
    EXPECT_NE(events, polled);
    // Many pairs looked up at once answer as one at a time: the same name under another power
    // method is another control point; an unknown name or method, none.
    {
        cu_error_t* err = nullptr;
        const std::vector<HwCtrlPointRcp*> found = d.points->hwCtrlPointsExist(
            {{"SP1", "testpoll"}, {"SP9", "testpower"}, {"SP1", "testpower"}, {"SP1", "other"}},
            &err);
        EXPECT_EQ(err, nullptr) << tolmrm_test::errorText(err);
        cu_rel_error_1(err);
        EXPECT_EQ(found, (std::vector<HwCtrlPointRcp*>{polled, nullptr, events, nullptr}));
        for (HwCtrlPointRcp* p : found)
            if (p != nullptr) p->unreserve();
    }
    EXPECT_EQ(events->nodeList(), (std::vector<std::string>{"n1", "n2"}));
    EXPECT_EQ(d.points->getResourceTable()->getRowCount(), 2u);

    // A node that is not on it, and a control point that does not exist: nothing to do.
    EXPECT_EQ(d.leave("n9", "SP1", "testpower"), 0);
    EXPECT_EQ(d.leave("n1", "SP9", "testpower"), 0);

    tp.clearLog();
    EXPECT_EQ(d.leave("n1", "SP1", "testpower"), 0);
    EXPECT_NE(d.point("SP1", "testpower"), nullptr);
    EXPECT_EQ(d.leave("n2", "SP1", "testpower"), 0);
    EXPECT_EQ(d.point("SP1", "testpower"), nullptr);
    // "unregister" went out before the plug-in was cleaned up by the destroyed object.
    EXPECT_EQ(tp.log(), "unregister SP1 -\ncleanup\n");
    EXPECT_EQ(tp.initCount(), 0);
    TestPower poll("testpoll");
    poll.clearLog();
    EXPECT_EQ(d.leave("n3", "SP1", "testpoll"), 0);
    EXPECT_EQ(poll.log(), "cleanup\n") << "a polled plug-in gets no unregister";
    EXPECT_EQ(d.points->getResourceTable()->getRowCount(), 0u);

    const std::vector<std::string> n = d.notifications();
    EXPECT_EQ(std::count(n.begin(), n.end(), "dyn-class 0=1"), 2) << testing::PrintToString(n);
    EXPECT_EQ(std::count(n.begin(), n.end(), "dyn-class 1=1"), 2) << testing::PrintToString(n);
}

TEST(HwCtrlPoint, WritesFollowThePollingIntervalRulesAndRefuseWhatMayNotChange) {
    HwDaemon d;
    ASSERT_EQ(d.join("n1", "SP1", "testpoll", "1"), 0);
    HwCtrlPointRcp* p = d.point("SP1", "testpoll");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(storedInterval(p), 300u);

    struct Case {
        std::vector<rm_attribute_value_t> values;
        std::vector<std::string> answer;
        uint32_t stored;
    };
    const Case cases[] = {
        {{tolmrm_test::u32(PollingIntervalId, 10)}, {"done"}, 30},
        {{tolmrm_test::u32(PollingIntervalId, 29)}, {"done"}, 30},
        {{tolmrm_test::u32(PollingIntervalId, 31)}, {"done"}, 31},
        {{tolmrm_test::str(NameId, "SP2")}, {"result 2 READ_ONLY", "done"}, 31},
        {{tolmrm_test::str(PowerMethodId, "testpower")}, {"result 4 READ_ONLY", "done"}, 31},
        {{tolmrm_test::u32(VarietyId, 1)}, {"result 1 READ_ONLY", "done"}, 31},
        {{tolmrm_test::u32(6, 1), tolmrm_test::u32(-1, 1)},
         {"result 6 BAD_ATTR_ID", "result -1 BAD_ATTR_ID", "done"},
         31},
        {{tolmrm_test::str(PollingIntervalId, "x")}, {"result 5 DATA_TYPE", "done"}, 31},
        {{tolmrm_test::u32(PollingIntervalId, 60), tolmrm_test::u32(PollingIntervalId, 90)},
         {"result 5 AttrRepeated", "done"},
         60},
        {{tolmrm_test::u32(PollingIntervalId, 0)}, {"done"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.answer));
        EXPECT_EQ(write(p, c.values), c.answer);
        EXPECT_EQ(storedInterval(p), c.stored);
        EXPECT_EQ(p->pollingInterval(), c.stored);
    }
    char* name = p->getCurStrAttrValue(NameId);
    EXPECT_STREQ(name, "SP1");
    free(name);
    EXPECT_EQ(p->getCurStrAttrValue(PollingIntervalId), nullptr);
    EXPECT_EQ(p->getCurStrAttrValue(-1), nullptr);
    EXPECT_EQ(p->getCurStrAttrValue(6), nullptr);
}

TEST(HwCtrlPoint, ZeroStopsPollingAndAnIntervalAfterZeroStartsItAnew) {
    HwDaemon d;
    TestPower tp("testpoll");
    tp.setAnswer("1", "on");
    ASSERT_EQ(d.join("n1", "SP1", "testpoll", "1"), 0);
    d.points->DoInitialPoll();
    HwCtrlPointRcp* p = d.point("SP1", "testpoll");
    ASSERT_NE(p, nullptr);
    tp.clearLog();

    // 0: the poll that was queued does nothing when it runs, and nothing follows.
    EXPECT_EQ(write(p, {tolmrm_test::u32(PollingIntervalId, 0)}), std::vector<std::string>{"done"});
    d.advance(300);
    EXPECT_EQ(tp.log(), "");
    EXPECT_FALSE(p->periodicPollPending());
    d.advance(3000);
    EXPECT_EQ(tp.log(), "");

    // 0 then 60: a poll 60 seconds later, then every 60 seconds, one pending at a time.
    EXPECT_EQ(write(p, {tolmrm_test::u32(PollingIntervalId, 60)}),
              std::vector<std::string>{"done"});
    EXPECT_TRUE(p->periodicPollPending());
    d.advance(59);
    EXPECT_EQ(tp.log(), "");
    d.advance(1);
    EXPECT_EQ(tp.log(), "query SP1 marker=1 1\n");
    d.advance(60);
    EXPECT_EQ(tp.log(), "query SP1 marker=1 1\nquery SP1 marker=1 1\n");
    EXPECT_TRUE(p->periodicPollPending());

    // 0 while a poll is pending, then 60 again: the pending one is replaced, never doubled.
    write(p, {tolmrm_test::u32(PollingIntervalId, 0)});
    write(p, {tolmrm_test::u32(PollingIntervalId, 60)});
    write(p, {tolmrm_test::u32(PollingIntervalId, 0)});
    write(p, {tolmrm_test::u32(PollingIntervalId, 60)});
    EXPECT_EQ(d.points->schedule().pendingCount(), 1u);
    tp.clearLog();
    d.advance(60);
    EXPECT_EQ(tp.log(), "query SP1 marker=1 1\n");
}

TEST(HwCtrlPoint, ARestartRebuildsTheStoredControlPoints) {
    {
        HwDaemon d;
        ASSERT_EQ(d.join("n1", "SP1", "testpoll", "1"), 0);
        ASSERT_EQ(d.join("n2", "SP2", "testpower", "2"), 0);
        write(d.point("SP1", "testpoll"), {tolmrm_test::u32(PollingIntervalId, 45)});
    }
    HwDaemon d;
    EXPECT_EQ(d.points->getResourceTable()->getRowCount(), 2u);
    HwCtrlPointRcp* polled = d.point("SP1", "testpoll");
    HwCtrlPointRcp* events = d.point("SP2", "testpower");
    ASSERT_NE(polled, nullptr);
    ASSERT_NE(events, nullptr);
    EXPECT_EQ(polled->pollingInterval(), 45u);
    EXPECT_TRUE(events->hasEvents());
    // The node lists live in memory only: the node class gives them back after a restart.
    EXPECT_TRUE(polled->nodeList().empty());
    ASSERT_EQ(d.join("n1", "SP1", "testpoll", "1"), 0);
    EXPECT_EQ(d.points->getResourceTable()->getRowCount(), 2u) << "no second row";
}

}  // namespace
