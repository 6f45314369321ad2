// String lists: appending, uniqueness, look-up and splitting.
#include "strent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Flattens a list into a vector so that its order and its duplicates can be checked in one
// comparison. A null list gives an empty vector. The nodes are only read, so the caller must still
// free them.
std::vector<std::string> items(const strent* list) {
    std::vector<std::string> out;
    for (; list != nullptr; list = list->next) out.push_back(list->name);
    return out;
}

TEST(Strent, ParsestrSplitsOnTheSeparator) {
    struct Case {
        const char* input;
        char sep;
        std::vector<std::string> expected;
    };
    // Empty pieces are kept before and between separators, but a final separator opens no further
    // piece: "a**" gives "a" and "", while "*" gives a single empty string.
    const Case cases[] = {
        {"a*b", '*', {"a", "b"}},
        {"a**b", '*', {"a", "", "b"}},
        {"*a", '*', {"", "a"}},
        {"a*", '*', {"a"}},
        {"a**", '*', {"a", ""}},
        {"*", '*', {""}},
        {"**", '*', {"", ""}},
        {"abc", '*', {"abc"}},
        {"KVZ*9117-MMA*10ABCDE", '*', {"KVZ", "9117-MMA", "10ABCDE"}},
        {"a,b*c", ',', {"a", "b*c"}},
        {"abc", '\0', {"abc"}},
    };
    for (const Case& c : cases) {
        strent* list = parsestr(c.input, c.sep);
        EXPECT_EQ(c.expected, items(list)) << c.input;
        freestrlst(list);
    }
    // Null and empty input produce no list at all, unlike "*", so callers must accept a null
    // result.
    EXPECT_EQ(nullptr, parsestr("", '*'));
    EXPECT_EQ(nullptr, parsestr(nullptr, '*'));
}

TEST(Strent, ListsKeepOrderOwnCopiesAndCompareCaseSensitively) {
    EXPECT_EQ(nullptr, createstrent(nullptr));
    std::string source = "node1";
    strent* list = createstrent(source.c_str());
    ASSERT_NE(nullptr, list);
    source[0] = 'X';  // the list holds its own copy
    // The result is 0 when the string is already present and 1 when it was appended.
    EXPECT_EQ(0, addstrifuniqtolist("node1", list));
    EXPECT_EQ(1, addstrifuniqtolist("NODE1", list));
    EXPECT_EQ(1, addstrifuniqtolist("node2", list));
    EXPECT_EQ(0, addstrifuniqtolist("node2", list));
    addstrtolst(list, createstrent("node1"));  // no uniqueness check here
    EXPECT_EQ((std::vector<std::string>{"node1", "NODE1", "node2", "node1"}), items(list));

    struct Case {
        const char* s;
        int expected;
    };
    // Only a whole, case-exact match counts, so the prefix "node" is not found, and a null string
    // is simply absent.
    const Case cases[] = {{"node1", 1}, {"NODE1", 1}, {"Node1", 0},
                          {"node", 0},  {"", 0},      {nullptr, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, checkstrinlist(c.s, list)) << (c.s ? c.s : "NULL");
    freestrlst(list);
}

TEST(Strent, EmptyListsAreNeverCreatedImplicitly) {
    EXPECT_EQ(0, checkstrinlist("a", nullptr));
    // The head is passed by value, so a list started here could not reach the caller; the call
    // reports -1 instead.
    EXPECT_EQ(-1, addstrifuniqtolist("a", nullptr));
    strent* e = createstrent("a");
    addstrtolst(nullptr, e);  // nothing happens: the caller still owns e
    EXPECT_EQ(nullptr, e->next);
    EXPECT_EQ(-1, addstrifuniqtolist(nullptr, e));
    freestrlst(e);
    freestrlst(nullptr);
}

}  // namespace
