// The message set TOLMRM_set: every slot in place (the ids of the later messages depend on the
// empty slots before them), the line-end rule, and the built catalog giving back every text
// byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "cu/cu.h"
#include "frame/tolmrm_ids.h"
#include "frame/tolmrm_messages.h"

namespace {

// The message id expected at an index: 2655-001..065 at 1..65, 2655-200..210 at 66..76.
std::string expectedId(int index) {
    // Index 65 gives 2655-065, 66 gives 200 + 0 = 2655-200, and 70 gives 200 + 4 = 2655-204.
    char buf[16];
    snprintf(buf, sizeof buf, "2655-%03d", index <= 65 ? index : 200 + (index - 66));
    return buf;
}

TEST(TolmrmMessages, EverySlotHoldsItsMessage) {
    // An empty slot still uses up its number: 69 stands where 2655-203 would be, so that 70 is
    // 2655-204. Giving one of these slots a text means taking it out of this set.
    const std::set<int> withoutText = {9,  10, 11, 12, 18, 20, 21, 31, 34,
                                       37, 39, 51, 61, 62, 63, 64, 69};
    // Slot 0 has a text without an id, so it is checked apart and the loop starts at 1.
    EXPECT_STREQ(cu_mesgtbl_TOLMRM_set[0], "Reserved: DO NOT USE!");
    for (int i = 1; i < TOLMRM_SET_COUNT; ++i) {
        SCOPED_TRACE(i);
        const std::string text = cu_mesgtbl_TOLMRM_set[i];
        if (withoutText.count(i)) {
            EXPECT_EQ(text, "");
            continue;
        }
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The added space makes sure the id ends there.
        EXPECT_EQ(text.rfind(expectedId(i) + " ", 0), 0u) << text;
        const bool endsWithLineEnd = !text.empty() && text.back() == '\n';
        // Message 49 ends with a period and no line end.
        EXPECT_EQ(endsWithLineEnd, i != 49) << text;
    }
    EXPECT_STREQ(cu_badid_TOLMRM_set, "Bad message id for message set TOLMRM_set");
}

// The doubled spaces in 15 and 23 and the space before the line end in 43 are part of the texts;
// tidying them in the table fails here.
TEST(TolmrmMessages, TextsKeepTheirExactSpacing) {
    struct Case {
        int index;
        const char* text;
    } cases[] = {
        {2, "2655-002 Attribute %1$s appears in request more than once.\n"},
        {15, "2655-015  Duplicate member names in list.\n"},
        {23,
         "2655-023  The node group %1$s cannot be added as a  member of the node group "
         "because it leads to cyclic dependency between the node groups.\n"},
        {43,
         "2655-043 The management server is not authorized to accept the manage request "
         "from node %1$s. \n"},
        {49, "2655-049 The following error message was returned by function %1$s: %2$s."},
        {65,
         "2655-065 RegSyncDelay attribute value should be greater than 0 and less than "
         "60.\n"},
        {66, "2655-200 Bad or missing parameters to invocation of class action.\n"},
        {76, "2655-210 [%1$s] Could not allocate system resources to perform action.\n"},
    };
    for (const auto& c : cases) EXPECT_STREQ(cu_mesgtbl_TOLMRM_set[c.index], c.text) << c.index;
}

// Every named index holds the message its name says (its phrase is in the text), and every
// message of the table has exactly one name.
TEST(TolmrmMessages, EveryMessageHasTheNameOfItsText) {
    struct Named {
        const char* name;
        int index;
        const char* phrase;
    };
    // Each entry of the message list becomes one row. The index is taken from the value of the
    // name itself, and the number given in the list is not used.
    static const Named named[] = {
#define TOLMRM_MESSAGE_NAMED(name, index, phrase) {#name, name, phrase},
        TOLMRM_MESSAGES(TOLMRM_MESSAGE_NAMED)
#undef TOLMRM_MESSAGE_NAMED
    };
    std::set<int> seen;
    for (const Named& n : named) {
        SCOPED_TRACE(n.name);
        ASSERT_GT(n.index, 0);
        ASSERT_LT(n.index, TOLMRM_SET_COUNT);
        // The insertion reports false for an index already in the set, which catches two names
        // with one value.
        EXPECT_TRUE(seen.insert(n.index).second) << "index named twice";
        EXPECT_NE(std::string(cu_mesgtbl_TOLMRM_set[n.index]).find(n.phrase), std::string::npos)
            << cu_mesgtbl_TOLMRM_set[n.index];
    }
    // The other direction: a slot with text needs a name, an empty slot does not.
    for (int i = 1; i < TOLMRM_SET_COUNT; ++i)
        EXPECT_TRUE(cu_mesgtbl_TOLMRM_set[i][0] == '\0' || seen.count(i)) << "no name for " << i;
    EXPECT_EQ(kMsgInvalidHostname, 35);
}

TEST(TolmrmMessages, CatalogMatchesTheBuiltInTable) {
    nl_catd cat = cu_catopen_1(TOLMRM_MESSAGE_CATALOG, 0);
    ASSERT_NE(cat, (nl_catd)-1) << "the staged catalog opens under the test's root";
    // This default comes back when the catalog has no such message, and it differs from every text
    // in the table. Empty slots must give it too.
    const char* missing = "<missing>";
    for (int i = 1; i < TOLMRM_SET_COUNT; ++i) {
        const std::string builtIn = cu_mesgtbl_TOLMRM_set[i];
        const char* fromCatalog = cu_catgets_1(cat, TOLMRM_MESSAGE_SET, i, missing);
        if (builtIn.empty())
            EXPECT_STREQ(fromCatalog, missing) << i;
        else
            EXPECT_EQ(builtIn, fromCatalog) << i;
    }
    // Index 0 is absent from the catalog although the table has its reserved text, and 77 is the
    // first index past the end.
    EXPECT_STREQ(cu_catgets_1(cat, TOLMRM_MESSAGE_SET, 0, missing), missing);
    EXPECT_STREQ(cu_catgets_1(cat, TOLMRM_MESSAGE_SET, 77, missing), missing);
    catclose(cat);
}

}  // namespace
