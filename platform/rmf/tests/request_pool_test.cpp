// The request pool: work that waits for work posted after it runs beside it, however the work
// was posted and however long the threads slept; work posted to the front runs before what is
// queued, and work posted behind the next runs right after it, and only when something is.
#include "../request_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace {

using ostrel_rmf::RMRequestPool;

// Members wait until `count` of them wait at once (a minute at most, which only a pool that
// does not run them all together reaches).
class Meeting {
  public:
    explicit Meeting(int count) : count_(count) {}
    void attend() {
        std::unique_lock lock(mutex_);
        ++arrived_;
        changed_.notify_all();
        if (changed_.wait_for(lock, std::chrono::seconds(60), [&] { return arrived_ >= count_; }))
            ++met_;
        ++left_;
        changed_.notify_all();
    }
    // Waits until every member has left; how many met the others.
    int waitForAll() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return left_ >= count_; });
        return met_;
    }

  private:
    const int count_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0, met_ = 0, left_ = 0;
};

TEST(RmfRequestPool, WorkThatWaitsForLaterWorkRunsBesideIt) {
    struct Case {
        const char* name;
        unsigned threads;
        int members;
        bool fromPoolThread;  // posted by the first member, which then waits
        int rounds;           // meetings one after another on the same pool
    };
    const Case cases[] = {
        {"a burst from outside takes every thread", 8, 8, false, 1},
        {"a burst from a pool thread that then waits", 8, 8, true, 1},
        {"a few of many threads", 8, 3, true, 1},
        {"two threads", 2, 2, true, 1},
        {"many meetings on threads that slept in between", 8, 8, false, 200},
        {"many meetings posted from the pool", 4, 4, true, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RMRequestPool pool(c.threads);
        for (int round = 0; round < c.rounds; ++round) {
            Meeting meeting(c.members);
            auto member = [&meeting] { meeting.attend(); };
            if (c.fromPoolThread) {
                ASSERT_TRUE(pool.post([&pool, member, n = c.members] {
                    for (int i = 1; i < n; ++i) EXPECT_TRUE(pool.post(member));
                    member();
                }));
            } else {
                for (int i = 0; i < c.members; ++i) ASSERT_TRUE(pool.post(member));
            }
            ASSERT_EQ(meeting.waitForAll(), c.members) << "round " << round;
        }
    }
}

TEST(RmfRequestPool, WorkGoesToTheFrontOrBehindTheNext) {
    RMRequestPool pool(1);
    std::vector<std::string> order;  // touched by the pool's one thread only
    std::promise<void> done;
    auto note = [&](const char* what) { return [&order, what] { order.push_back(what); }; };
    ASSERT_TRUE(pool.post([&] {
        EXPECT_FALSE(pool.postAfterNext(note("not queued")));  // nothing queued to go behind
        EXPECT_TRUE(pool.post(note("queued")));
        EXPECT_TRUE(pool.post(note("queued second")));
        EXPECT_TRUE(pool.postAfterNext(note("after the next")));
        EXPECT_TRUE(pool.postFront(note("front")));
        EXPECT_TRUE(pool.post([&] {
            order.push_back("posted later");
            done.set_value();
        }));
        order.push_back("first");
    }));
    done.get_future().wait();
    pool.stop();
    EXPECT_EQ(order, (std::vector<std::string>{"first", "front", "queued", "after the next",
                                               "queued second", "posted later"}));
    EXPECT_FALSE(pool.post([] {}));
    EXPECT_FALSE(pool.postFront([] {}));
    EXPECT_FALSE(pool.postAfterNext([] {}));
}

}  // namespace
