// The log of recurring conditions: one line per condition and interval, the suppressed count
// with the next line, conditions independent of each other. Time is passed in, not slept.
#include "throttled_log.h"

#include <gtest/gtest.h>

#include <vector>

namespace nimba::wbxd {
namespace {

TEST(ThrottledLog, OneLinePerConditionAndInterval) {
    std::vector<std::string> lines;
    ThrottledLog log(std::chrono::seconds(60), [&](const std::string& l) { lines.push_back(l); });
    auto t0 = ThrottledLog::Clock::time_point{} + std::chrono::hours(1);

    EXPECT_TRUE(log.note("fds", "out of descriptors", t0));
    for (int i = 0; i < 10000; ++i) {
        EXPECT_FALSE(log.note("fds", "out of descriptors", t0 + std::chrono::milliseconds(i)));
    }
    EXPECT_TRUE(log.note("tcp", "TCP full", t0 + std::chrono::seconds(1)));
    EXPECT_FALSE(log.note("fds", "out of descriptors", t0 + std::chrono::seconds(59)));
    EXPECT_TRUE(log.note("fds", "out of descriptors", t0 + std::chrono::seconds(60)));
    EXPECT_TRUE(log.note("fds", "out of descriptors", t0 + std::chrono::seconds(200)));

    EXPECT_EQ(lines,
              (std::vector<std::string>{"out of descriptors", "TCP full",
                                        "out of descriptors (10001 more since the last report)",
                                        "out of descriptors"}));
}

}  // namespace
}  // namespace nimba::wbxd
