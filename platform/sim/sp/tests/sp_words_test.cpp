// The protocol's words: every text travels as one word and reads back unchanged, and what is
// not a word is refused.
#include "sp_words.h"

#include <gtest/gtest.h>

namespace {

// Checks the word coding in both directions and the port setting read from the environment. Each
// text must encode to the expected word and decode back to the same bytes, and joinLine followed
// by splitLine must return the original list. Malformed lines are refused as a whole, as are port
// values outside the range or with trailing characters.
TEST(SimspWords, TextsTravelAsOneWordAndReadBack) {
    struct Case {
        std::string text, word;
    } cases[] = {
        {"node7", "node7"},
        {"7*9117-570*10ABCDE", "7*9117-570*10ABCDE"},
        {"two words", "two%20words"},
        {"100%", "100%25"},
        {"tab\there\nline", "tab%09here%0Aline"},
        {std::string("nul\0byte", 8), "nul%00byte"},
        {"\x7f", "%7F"},
        {"p\xc3\xa4ss", "p\xc3\xa4ss"},  // UTF-8 stands for itself
    };
    for (const Case& c : cases) {
        EXPECT_EQ(simsp::encodeWord(c.text), c.word) << c.word;
        std::string back;
        ASSERT_TRUE(simsp::decodeWord(c.word, &back)) << c.word;
        EXPECT_EQ(back, c.text) << c.word;
    }
    std::vector<std::string> words;
    // The carriage return added here must vanish: the last word reads back as "p%w", so lines
    // ending in CR LF are taken too.
    ASSERT_TRUE(simsp::splitLine(simsp::joinLine({"LOGIN", "a b", "p%w"}) + "\r", &words));
    EXPECT_EQ(words, (std::vector<std::string>{"LOGIN", "a b", "p%w"}));
    // An empty line is valid and has no words, although an empty word is refused in the next test.
    ASSERT_TRUE(simsp::splitLine("", &words));
    EXPECT_TRUE(words.empty());
}

TEST(SimspWords, WhatIsNotAWordIsRefused) {
    // "%" and "a%2" are escapes cut short, "a%zz" and "%G0" have digits that are not hexadecimal,
    // and a doubled, leading or trailing space would make an empty word.
    for (const char* line : {"%", "a%2", "a%zz", "a  b", " a", "a ", "%G0"}) {
        std::vector<std::string> words;
        EXPECT_FALSE(simsp::splitLine(line, &words)) << line;
    }
    std::string text;
    EXPECT_FALSE(simsp::decodeWord("", &text));
}

TEST(SimspWords, PortSetting) {
    struct Case {
        const char* value;  // nullptr: unset
        bool ok;
        uint16_t port;
    } cases[] = {{nullptr, true, simsp::kDefaultPort},
                 {"", true, simsp::kDefaultPort},
                 {"9000", true, 9000},
                 {"0", false, 0},
                 {"65536", false, 0},
                 {"12x", false, 0}};
    for (const Case& c : cases) {
        if (c.value) {
            setenv(simsp::kPortSetting, c.value, 1);
        } else {
            unsetenv(simsp::kPortSetting);
        }
        uint16_t port = 0;
        EXPECT_EQ(simsp::portSetting(&port), c.ok) << (c.value ? c.value : "unset");
        if (c.ok) {
            EXPECT_EQ(port, c.port);
        }
    }
    // The environment belongs to the whole process, so the last case's value would otherwise reach
    // later tests.
    unsetenv(simsp::kPortSetting);
}

}  // namespace
