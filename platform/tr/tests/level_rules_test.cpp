// Level strings: which items parse, and what levels a sequence of items gives the categories
// of a component.
#include "level_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimba::tr {
namespace {

// The third category has id 7 at index 2, so a mix-up of id and position would show. "Info" is
// also the start of "InfoDetail", which separates exact matches from prefix matches.
const std::vector<CategoryInfo> kCategories = {
    {0, "Errors", 1, 0},
    {1, "Info", 1, 0},
    {7, "InfoDetail", 0, 0},
};

// good is the result for the whole string, while expected holds the levels after the valid items
// were applied, so a row can have good false and still change levels.
struct Case {
    const char* levels;
    const char* component;
    bool good;
    std::vector<unsigned char> expected;  // Errors, Info, InfoDetail; starting from 1, 1, 0
};

TEST(LevelSpec, RulesGiveLevels) {
    // The rows with "*:*=3" and "*:Info=0" differ only in order: with Info last the levels are 3,
    // 0, 3, and with "*:*" last they are 3, 3, 3. "_JTL:*=8" on _JTLX shows that a component
    // without "*" must match in full.
    const Case cases[] = {
        {"", "_TLD", true, {1, 1, 0}},
        {" , ,", "_TLD", true, {1, 1, 0}},
        {"*:*=255", "_TLD", true, {255, 255, 255}},
        {"*:Errors=255,_RMF:Info=2,_TLD:Info=1", "_TLD", true, {255, 1, 0}},
        {"*:Errors=255,_RMF:Info=2,_TLD:Info=1", "_RMF", true, {255, 2, 0}},
        {"*:Errors=255,_RMF:Info=2,_TLD:Info=1", "_JTL", true, {255, 1, 0}},
        {"_JTL:*=8", "_JTL", true, {8, 8, 8}},
        {"_JTL:*=8", "_JTLX", true, {1, 1, 0}},
        {"_T*:Info=9", "_TLD", true, {1, 9, 0}},
        {"_T*:Info=9", "_HCD", true, {1, 1, 0}},
        {"*:Info*=4", "x", true, {1, 4, 4}},
        {"*:Info=4", "x", true, {1, 4, 0}},
        {"*:7=6", "x", true, {1, 1, 6}},
        {"*:*=3,*:Info=0", "x", true, {3, 0, 3}},
        {"*:Info=0,*:*=3", "x", true, {3, 3, 3}},
        {" _TLD : Info = 5 ", "_TLD", true, {1, 5, 0}},
        {"_tld:Info=5", "_TLD", true, {1, 1, 0}},  // ids are case-sensitive
        {"*:info=5", "_TLD", true, {1, 1, 0}},     // and so are category names
        // Malformed items are skipped; the good ones around them still apply.
        {"*:Info=256", "x", false, {1, 1, 0}},
        {"*:Info=-1", "x", false, {1, 1, 0}},
        {"*:Info=", "x", false, {1, 1, 0}},
        {"*:Info=1x", "x", false, {1, 1, 0}},
        {"*Info=3", "x", false, {1, 1, 0}},
        {"*:Info", "x", false, {1, 1, 0}},
        {":Info=3", "x", false, {1, 1, 0}},
        {"*:=3", "x", false, {1, 1, 0}},
        {"*=3:Info", "x", false, {1, 1, 0}},
        {"a*b:Info=3", "axb", false, {1, 1, 0}},
        {"*:Info=3=4", "x", false, {1, 1, 0}},
        {"*:In:fo=3", "x", false, {1, 1, 0}},
        {"*:Errors=9,garbage,*:Info=7", "x", false, {9, 7, 0}},
        {"*:Errors=99999999999", "x", false, {1, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("levels \"") + c.levels + "\" on " + c.component);
        std::vector<LevelRule> rules;
        // An EXPECT rather than an ASSERT, so the levels of the row, and the rows after it, are
        // still checked when the result is wrong.
        EXPECT_EQ(parseLevels(c.levels, &rules), c.good);
        // Set afresh for each row, to the same values as the defaultLevel fields; applyRules does
        // not read those fields itself.
        std::vector<unsigned char> levels = {1, 1, 0};
        applyRules(rules, c.component, kCategories, &levels);
        EXPECT_EQ(levels, c.expected);
    }
}

TEST(LevelSpec, LaterStringsOverrideEarlierOnes) {
    std::vector<LevelRule> rules;
    ASSERT_TRUE(parseLevels("*:*=255", &rules));
    // parseLevels appends, so this rule comes after the one from the first string. Applied in that
    // order, all three levels become 255 and then Info alone drops to 8.
    ASSERT_TRUE(parseLevels("_JTL:Info=8", &rules));
    std::vector<unsigned char> levels = {1, 1, 0};
    applyRules(rules, "_JTL", kCategories, &levels);
    EXPECT_EQ(levels, (std::vector<unsigned char>{255, 8, 255}));
}

}  // namespace
}  // namespace nimba::tr
