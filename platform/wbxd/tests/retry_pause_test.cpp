// The pauses before a failing node is tried again: doubled with each failure in a row up to the
// cap, started over by a success, and each one shortened at random by no more than a quarter.
#include "retry_pause.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace nimba::wbxd {
namespace {

using ms = std::chrono::milliseconds;

TEST(RetryPause, DoublesUpToTheCapAndStartsOverAfterASuccess) {
    struct Case {
        ms first, cap;
        std::vector<ms> pauses;  // after each failure in a row
    };
    const Case cases[] = {
        {ms(5000), ms(60000),
         {ms(5000), ms(10000), ms(20000), ms(40000), ms(60000), ms(60000), ms(60000)}},
        {ms(300), ms(1000), {ms(300), ms(600), ms(1000), ms(1000)}},
        // A cap below the first pause is the first pause.
        {ms(500), ms(100), {ms(500), ms(500)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first.count());
        RetryPause p(c.first, c.cap);
        for (int round = 0; round < 2; ++round) {
            for (size_t i = 0; i < c.pauses.size(); ++i) {
                EXPECT_EQ(p.failed(), c.pauses[i]) << "failure " << i + 1 << ", round " << round;
                EXPECT_EQ(p.failures(), i + 1);
            }
            p.succeeded();
            EXPECT_EQ(p.failures(), 0u);
        }
    }
}

TEST(RetryPause, ShortenedAtRandomByAQuarterAtMost) {
    std::minstd_rand random(7);
    std::set<int64_t> seen;
    for (int i = 0; i < 1000; ++i) {
        RetryPause p(ms(4000), ms(60000));
        ms full = ms(4000);
        for (int k = 0; k < 6; ++k) {
            ms got = p.failed(random);
            EXPECT_LE(got, full);
            EXPECT_GE(got, full * 3 / 4);
            if (k == 0) seen.insert(got.count());
            full = std::min(full * 2, ms(60000));
        }
    }
    // Nodes that failed together are tried again at many different times.
    EXPECT_GT(seen.size(), 100u);
}

}  // namespace
}  // namespace nimba::wbxd
