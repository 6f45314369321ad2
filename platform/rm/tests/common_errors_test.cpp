// The common-error table: every id the framework and the daemons package has its own message
// number and a text whose conversions match the arguments callers pass (none, except the
// internal error's one string); an unknown id never leaves the caller without an entry.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "cu/cu.h"
#include "rm/rm.h"

namespace {

int conversions(const char* text) {
    int n = 0;
    for (const char* p = text; *p; ++p) {
        if (*p == '%' && p[1] == '%') {
            ++p;
        } else if (*p == '%') {
            ++n;
        }
    }
    return n;
}

TEST(RmCommonErrors, EveryCommonIdHasItsOwnEntry) {
    struct Case {
        int id;
        int args;
    };
    const Case cases[] = {
        {65537, 1}, {65541, 0}, {65542, 0}, {65543, 0}, {65544, 0},
        {65545, 0}, {65550, 0}, {65556, 0}, {65557, 0},
    };
    std::set<int> numbers;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const rm_common_error_t* e = rm_get_common_error(c.id);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->error_id, c.id);
        EXPECT_STREQ(e->msg_cat, "qzrm.cat");
        EXPECT_EQ(e->msg_set, 1);
        EXPECT_GT(e->msg_num, 0);
        EXPECT_TRUE(numbers.insert(e->msg_num).second) << "message number used twice";
        ASSERT_NE(e->msg_default, nullptr);
        EXPECT_GT(std::strlen(e->msg_default), 10u);
        EXPECT_EQ(conversions(e->msg_default), c.args);
    }
}

TEST(RmCommonErrors, InstalledCatalogHoldsTheBuiltInTexts) {
    nl_catd cat = cu_catopen_1("qzrm.cat", 0);
    ASSERT_NE(cat, (nl_catd)-1) << "qzrm.cat is not installed under the root";
    for (int id : {65537, 65541, 65542, 65543, 65544, 65545, 65550, 65556, 65557}) {
        SCOPED_TRACE(id);
        const rm_common_error_t* e = rm_get_common_error(id);
        EXPECT_STREQ(cu_catgets_1(cat, e->msg_set, e->msg_num, "missing"), e->msg_default);
    }
    catclose(cat);
}

TEST(RmCommonErrors, UnknownIdAnswersTheFallback) {
    for (int id : {0, -1, 65540, 98308, 1 << 30}) {
        SCOPED_TRACE(id);
        const rm_common_error_t* e = rm_get_common_error(id);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->error_id, 0);
        EXPECT_EQ(conversions(e->msg_default), 0);
    }
}

}  // namespace
