// Power-status polling in one process, with the schedule's clock in the test's hand: the state
// each answer gives, the retry list with and without events, retries after 120 seconds during
// the initial poll and 45 after it, events and lost connections from the plug-in's own thread,
// the initial poll (held by a slow plug-in, a thread that cannot start, nodes that join while
// it runs, an interval of 0), and the one-node poll of a node that joins afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "hwctrl/hw_ctrl_point/hw_ctrl_point_attrs.h"
#include "hwctrl_test_env.h"
#include "rmf/responses.h"

namespace {

using hwctrl_test::HwDaemon;
using hwctrl_test::TestPower;

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

int countOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(PowerPoll, EachAnswerGivesItsStateAndUnknownNodesWaitForARetry) {
    struct Case {
        const char* text;
        bool error;
        int state;
        bool retry;
    };
    const Case cases[] = {
        {"on", false, 1, false},   {"off", false, 0, false},      {"On", false, 127, true},
        {"OFF", false, 127, true}, {"", false, 127, true},        {nullptr, false, 127, true},
        {"on", true, 127, true},   {"standby", false, 127, true},
    };
    for (const char* method : {"testpoll", "testpower"}) {
        SCOPED_TRACE(method);
        InitialPollComplete.store(0);
        HwDaemon d;
        TestPower tp(method);
        tp.reset();
        int i = 0;
        for (const Case& c : cases) {
            const std::string id = "id" + std::to_string(i);
            tp.setAnswer(id.c_str(), c.text, c.error);
            ASSERT_EQ(d.join("n" + std::to_string(i++), "SP1", method, id), 0);
        }
        d.points->DoInitialPoll();
        HwCtrlPointRcp* p = d.point("SP1", method);
        const std::vector<std::string> retry = p->retryList();
        i = 0;
        for (const Case& c : cases) {
            const std::string host = "n" + std::to_string(i++);
            SCOPED_TRACE(host);
            EXPECT_EQ(d.nodes->status(host), c.state);
            // With events a node whose registration succeeds leaves the list: its state comes
            // from events from then on.
            const bool retried = std::string(method) == "testpoll" ? c.retry : c.error;
            EXPECT_EQ(std::find(retry.begin(), retry.end(), host) != retry.end(), retried);
        }
        // One query with every node, in list order, marked as a poll's own request.
        EXPECT_TRUE(has(tp.log(), "query SP1 marker=1 id0,id1,id2,id3,id4,id5,id6,id7\n"))
            << tp.log();
        EXPECT_EQ(d.nodes->outstanding(), 0) << "every looked-up node was released";
        EXPECT_TRUE(
            has(d.trace(), "POWERSTATUSUPDATE: Error polling node: n6, query failed for id6."))
            << d.trace();
    }
}

TEST(PowerPoll, WithoutEventsPollsRepeatAndTheRetryListOnlyGrows) {
    HwDaemon d;
    TestPower tp("testpoll");
    tp.reset();
    tp.setAnswer("1", "on");
    tp.setAnswer("2", nullptr, true);
    ASSERT_EQ(d.join("n1", "SP1", "testpoll", "1"), 0);
    ASSERT_EQ(d.join("n2", "SP1", "testpoll", "2"), 0);
    d.points->DoInitialPoll();
    HwCtrlPointRcp* p = d.point("SP1", "testpoll");
    EXPECT_EQ(p->retryList(), std::vector<std::string>{"n2"});
    EXPECT_TRUE(p->retryScheduled());
    EXPECT_FALSE(has(tp.log(), "register")) << "a plug-in without events is never registered";
    tp.clearLog();

    // The retry queued during the initial poll waits 120 seconds.
    d.advance(119);
    EXPECT_EQ(tp.log(), "");
    tp.setAnswer("2", "off");
    d.advance(1);
    EXPECT_EQ(tp.log(), "query SP1 marker=0 2\n");
    EXPECT_EQ(d.nodes->status("n2"), 0);
    // Without events a known node stays on the retry list; no further retry is queued.
    EXPECT_EQ(p->retryList(), std::vector<std::string>{"n2"});
    EXPECT_FALSE(p->retryScheduled());

    // The periodic poll: 300 seconds after the constructor's, one pending at a time, although
    // the initial poll and the retry each ended with a poll of their own.
    tp.clearLog();
    d.advance(180);
    EXPECT_EQ(tp.log(), "query SP1 marker=1 1,2\n");
    EXPECT_TRUE(p->periodicPollPending());
    EXPECT_EQ(d.points->schedule().pendingCount(), 1u);
    d.advance(300);
    EXPECT_EQ(countOf(tp.log(), "query SP1 marker=1"), 2);

    // A node that fails after the initial poll is retried 45 seconds later, with every name
    // of the list.
    tp.clearLog();
    tp.setAnswer("1", "gone", false);
    d.advance(300);
    EXPECT_EQ(d.nodes->status("n1"), 127);
    tp.clearLog();
    d.advance(44);
    EXPECT_EQ(tp.log(), "");
    d.advance(1);
    EXPECT_EQ(tp.log(), "query SP1 marker=0 2,1\n");
}

TEST(PowerPoll, WithEventsNodesRegisterAndEventsKeepTheirStates) {
    HwDaemon d;
    TestPower tp("testpower");
    tp.reset();
    tp.setAnswer("1", "off");
    tp.setAnswer("2", "on");
    tp.setRegisterResult("2", 3);
    ASSERT_EQ(d.join("n1", "SP1", "testpower", "1"), 0);
    ASSERT_EQ(d.join("n2", "SP1", "testpower", "2"), 0);
    d.nodes->add("n3", "SP1", "", "7*m*s");  // known by its MTMS text
    tp.setAnswer("7*m*s", "on");
    ASSERT_EQ(d.join("n3", "SP1", "testpower", ""), 0);
    d.points->DoInitialPoll();
    HwCtrlPointRcp* p = d.point("SP1", "testpower");
    const std::string log = tp.log();
    EXPECT_TRUE(has(log, "query SP1 marker=1 1,2,7*m*s\nregisterNodePowerChanged SP1 1,2,7*m*s\n"))
        << log;
    EXPECT_EQ(d.nodes->status("n1"), 0);
    EXPECT_EQ(d.nodes->status("n3"), 1);
    EXPECT_FALSE(p->periodicPollPending()) << "events: no periodic poll";
    // A registration that answers a result other than 0 puts the node on the retry list.
    EXPECT_EQ(p->retryList(), std::vector<std::string>{"n2"});
    tp.clearLog();
    tp.setRegisterResult("2", 0);
    d.advance(120);
    EXPECT_EQ(tp.log(), "query SP1 marker=0 2\nregisterNodePowerChanged SP1 2\n");
    EXPECT_TRUE(p->retryList().empty()) << "registered: off the list";
    EXPECT_EQ(d.points->schedule().pendingCount(), 0u);

    // Events from the plug-in's own thread.
    struct Case {
        const char* target;
        const char* state;
        const char* host;
        int status;
    };
    const Case cases[] = {
        {"1", "on", "n1", 1},      {"1", "off", "n1", 0},     {"1", "On", "n1", 127},
        {"7*m*s", "off", "n3", 0}, {"2", nullptr, "n2", 127}, {"9", "on", "n1", 127},
        {"7*m", "on", "n3", 0},  // a part of an MTMS text is no node
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + (c.state ? c.state : "(null)"));
        EXPECT_TRUE(tp.powerEvent("SP1", c.target, c.state));
        EXPECT_EQ(d.nodes->status(c.host), c.status);
    }
    // A NULL host name in an event is traced as "(null)" and never looked up.
    EXPECT_TRUE(has(d.trace(), "\tMTMS: (null)\n")) << d.trace();
    EXPECT_EQ(d.nodes->outstanding(), 0);

    // A lost connection makes every node unknown and queues one retry; reconnect is traced.
    EXPECT_TRUE(tp.connectionLost("SP1"));
    for (const char* h : {"n1", "n2", "n3"}) EXPECT_EQ(d.nodes->status(h), 127) << h;
    EXPECT_EQ(p->retryList(), (std::vector<std::string>{"n1", "n2", "n3"}));
    EXPECT_EQ(d.points->schedule().pendingCount(), 1u);
    EXPECT_TRUE(tp.reconnect("SP1"));
    EXPECT_TRUE(has(d.trace(), "HwCtrlPointRccp::ReconnectCB leaving"));
    tp.clearLog();
    d.advance(45);
    EXPECT_TRUE(has(tp.log(), "query SP1 marker=0 1,2,7*m*s\n")) << tp.log();
    EXPECT_EQ(d.nodes->status("n2"), 1);
    EXPECT_TRUE(p->retryList().empty());
}

TEST(PowerPoll, AFailingHcInitStillPollsAndItsErrorsMakeNodesUnknown) {
    HwDaemon d;
    ASSERT_EQ(d.join("n1", "SP1", "initfail", "1"), 0);
    d.points->DoInitialPoll();
    EXPECT_EQ(d.nodes->status("n1"), 127);
    TestPower tp("initfail");
    EXPECT_TRUE(has(tp.log(), "query SP1 marker=1 1\n")) << tp.log();
    EXPECT_EQ(d.point("SP1", "initfail")->retryList(), std::vector<std::string>{"n1"});
}

TEST(PowerPoll, TheInitialPollHoldsUntilItsSlowestControlPointAnswers) {
    HwDaemon d;
    TestPower tp("testpoll");
    tp.reset();
    tp.setAnswer("1", "on");
    tp.setAnswer("2", "on");
    ASSERT_EQ(d.join("n1", "SP1", "testpoll", "1"), 0);
    tp.holdQueries(true);
    std::atomic<bool> done{false};
    std::thread initial([&] {
        d.points->DoInitialPoll();
        done = true;
    });
    while (tp.heldQueries() == 0) std::this_thread::yield();
    EXPECT_FALSE(done.load());
    EXPECT_EQ(InitialPollComplete.load(), 0);
    // A node that joins now, after its control point's request was built, is left to the
    // end of the initial poll.
    ASSERT_EQ(d.join("n2", "SP1", "testpoll", "2"), 0);
    EXPECT_EQ(countOf(tp.log(), "query"), 1);
    tp.holdQueries(false);
    initial.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(InitialPollComplete.load(), 1);
    d.settle();
    EXPECT_TRUE(has(tp.log(), "query SP1 marker=0 2\n")) << tp.log();
    EXPECT_EQ(d.nodes->status("n2"), 1);
    // Afterwards a joining node is polled at once, on its own.
    tp.setAnswer("3", "off");
    ASSERT_EQ(d.join("n3", "SP1", "testpoll", "3"), 0);
    d.settle();
    EXPECT_TRUE(has(tp.log(), "query SP1 marker=0 3\n")) << tp.log();
    EXPECT_EQ(d.nodes->status("n3"), 0);
    EXPECT_EQ(d.point("SP1", "testpoll")->nodeList(), (std::vector<std::string>{"n1", "n2", "n3"}));
}

TEST(PowerPoll, InitialPollCases) {
    {
        SCOPED_TRACE("no control points");
        HwDaemon d;
        d.points->DoInitialPoll();
        EXPECT_EQ(InitialPollComplete.load(), 1);
    }
    InitialPollComplete.store(0);
    {
        SCOPED_TRACE("a poll thread that cannot start");
        HwDaemon d;
        TestPower tp("testpoll");
        tp.reset();
        ASSERT_EQ(d.join("n1", "SP1", "testpoll", "1"), 0);
        ASSERT_EQ(d.join("n2", "SP1", "testpoll", "2"), 0);
        d.threads.failNext(1);
        d.points->DoInitialPoll();
        HwCtrlPointRcp* p = d.point("SP1", "testpoll");
        EXPECT_EQ(p->retryList(), (std::vector<std::string>{"n1", "n2"}));
        EXPECT_TRUE(has(d.trace(), "Could NOT create thread for HWCP NAME: SP1"));
        EXPECT_EQ(tp.log(), "init\n");
        tp.setAnswer("1", "on");
        tp.setAnswer("2", "off");
        d.advance(119);
        EXPECT_EQ(countOf(tp.log(), "query"), 0);
        d.advance(1);  // queued during the initial poll: 120 seconds
        EXPECT_EQ(d.nodes->status("n1"), 1);
        EXPECT_EQ(d.nodes->status("n2"), 0);
    }
    InitialPollComplete.store(0);
    {
        SCOPED_TRACE("interval 0");
        HwDaemon d;
        ASSERT_EQ(d.join("n1", "SP1", "testpoll", "1"), 0);
        HwCtrlPointRcp* p = d.point("SP1", "testpoll");
        ostrel_rmf::RMAttributeIdResponse r;
        rm_attribute_value_t v = tolmrm_test::u32(hw_ctrl_point::PollingIntervalId, 0);
        p->setAttributeValues(&r, &v, 1);
        TestPower tp("testpoll");
        tp.reset();
        d.points->DoInitialPoll();
        ASSERT_EQ(d.join("n2", "SP1", "testpoll", "2"), 0);
        d.settle();
        d.advance(3600);
        EXPECT_EQ(countOf(tp.log(), "query"), 0) << tp.log();
        EXPECT_EQ(d.nodes->status("n1"), 127);
    }
}

TEST(PowerPoll, AOneNodePollThatCannotStartLeavesTheNodeForARetry) {
    HwDaemon d;
    TestPower tp("testpoll");
    tp.reset();
    d.points->DoInitialPoll();
    d.threads.failNext(1);
    tp.setAnswer("1", "on");
    ASSERT_EQ(d.join("n1", "SP1", "testpoll", "1"), 0);
    HwCtrlPointRcp* p = d.point("SP1", "testpoll");
    EXPECT_EQ(p->retryList(), std::vector<std::string>{"n1"});
    EXPECT_TRUE(has(d.trace(), "Could not create powerStatusUpdateThread for node: n1"));
    d.advance(45);
    EXPECT_EQ(d.nodes->status("n1"), 1);
    // A retry whose nodes are all gone polls nothing and queues nothing.
    tp.setAnswer("1", nullptr, true);
    d.advance(300);
    d.nodes->remove("n1");
    tp.clearLog();
    d.advance(45);
    EXPECT_EQ(countOf(tp.log(), "query"), 0) << tp.log();
    EXPECT_FALSE(p->retryScheduled());
}

}  // namespace
