// Concurrent management requests: two requests of one node with one one-shot permission, and
// no setting that admits the node otherwise, manage it exactly once; many nodes asking at once
// are all managed, each under its own name (the host authentication library is entered one call
// at a time: run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "domain/managed_node/managed_node_attrs.h"
#include "frame/tolmrm_ids.h"
#include "node_authenticate_fixture.h"

namespace {

using namespace na_test;

const Bytes kKey = nodeKey(3);

TEST(NodeAuthenticateConcurrency, OnePermissionManagesANodeOnce) {
    Stage s;
    for (int round = 0; round < 12; ++round) {
        const std::string host = "race" + std::to_string(round);
        s.define(host.c_str(), 1000 + round, 1);
        std::atomic<int> ready{0};
        Answer answers[2];
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&, t] {
                Sd input = request(t, host.c_str(), 1000 + round, &kKey);
                ++ready;
                while (ready.load() < 2) std::this_thread::yield();
                answers[t] = s.ask(input);
            });
        }
        for (auto& th : threads) th.join();
        SCOPED_TRACE(host);
        EXPECT_EQ(answers[0].answered + answers[1].answered, 1);
        for (const Answer& a : answers)
            if (!a.answered) {
                EXPECT_EQ(a.msg, kMsgManageNotAuthorized);
            }
        EXPECT_EQ(s.number(host.c_str(), managed_node::AllowManageRequestId), 0u);
    }
}

TEST(NodeAuthenticateConcurrency, ManyNodesAskingAtOnceAreAllManaged) {
    Stage s;
    s.setAddUnrecognized(1);
    constexpr int kNodes = 16;
    std::vector<std::thread> threads;
    std::vector<Answer> answers(kNodes);
    for (int i = 0; i < kNodes; ++i) {
        threads.emplace_back([&, i] {
            const std::string host = "many" + std::to_string(i);
            const std::string alias = host + "-alias";
            const std::vector<const char*> names = {alias.c_str()};
            Sd input = request(1, host.c_str(), 2000 + i, &kKey).u32(1000).names(&names);
            answers[i] = s.ask(input);
        });
    }
    for (auto& th : threads) th.join();
    const std::vector<ThlRecord> thl = Stage::thl();
    for (int i = 0; i < kNodes; ++i) {
        const std::string host = "many" + std::to_string(i);
        SCOPED_TRACE(host);
        EXPECT_TRUE(answers[i].answered) << answers[i].msg;
        EXPECT_EQ(s.text(host.c_str(), managed_node::ModeId), "Managed");
        EXPECT_NE(Stage::trusted(thl, host), nullptr);
        EXPECT_NE(Stage::trusted(thl, host + "-alias"), nullptr);
    }
}

}  // namespace
