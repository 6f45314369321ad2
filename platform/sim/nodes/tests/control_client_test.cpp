// The token word of the control socket: every byte value survives the round trip, either case
// is read, and a word that is not whole hexadecimal bytes is refused without touching the
// token.
#include "control_client.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SimNodesControlClient, TokenWordsCarryEveryByte) {
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    const std::string word = simnodes::tokenWord(all);
    EXPECT_EQ(word.substr(0, 8), "00010203");
    EXPECT_EQ(word.substr(word.size() - 4), "feff");
    std::string back;
    ASSERT_TRUE(simnodes::tokenOfWord(word, &back));
    EXPECT_EQ(back, all);
}

TEST(SimNodesControlClient, TokenOfWordReadsHexBytesOnly) {
    struct Case {
        const char* word;
        bool ok;
        std::string token;
    } cases[] = {
        {"", true, ""},
        {"0aFf", true, std::string("\x0a\xff", 2)},
        {"00", true, std::string(1, '\0')},
        {"abc", false, "kept"},
        {"0g", false, "kept"},
        {"+1", false, "kept"},
        {" 1", false, "kept"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        std::string token = "kept";
        EXPECT_EQ(simnodes::tokenOfWord(c.word, &token), c.ok);
        EXPECT_EQ(token, c.token);
    }
}

}  // namespace
