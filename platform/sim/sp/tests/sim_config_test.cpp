// The simulator's configuration file.
#include "sim_config.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// Runs parseConfig on literal texts and checks both ways it can end. One text gives two control
// points, with the optional address and credentials absent on one and present on the other. A
// table of faulty texts must each end in std::invalid_argument, whose message starts with the
// number of the offending line.
TEST(SimspConfig, ControlPointsWithTheirNodesAndSettings) {
    auto cps = simsp::parseConfig(
        "# two control points\n"
        "cp sp1\n"
        "  creds admin pass%20word\n"
        "  delay 250\n"
        "  node 1 7*9117-570*10ABCDE on\n"
        "  node 2 - off\n"
        "\n"
        "cp sp2 127.1.9.9\n");
    // ASSERT rather than EXPECT: it ends the test here, so cps[0] and cps[1] below are not read
    // out of range.
    ASSERT_EQ(cps.size(), 2u);
    EXPECT_EQ(cps[0].name, "sp1");
    EXPECT_FALSE(cps[0].address);
    ASSERT_TRUE(cps[0].credentials);
    EXPECT_EQ(cps[0].credentials->second, "pass word");
    EXPECT_EQ(cps[0].delayMs, 250);
    ASSERT_EQ(cps[0].nodes.size(), 2u);
    EXPECT_EQ(cps[0].nodes[0].mtms, "7*9117-570*10ABCDE");
    EXPECT_TRUE(cps[0].nodes[0].on);
    // The "-" in the node line stands for no MTMS and reads back as an empty string.
    EXPECT_EQ(cps[0].nodes[1].mtms, "");
    EXPECT_FALSE(cps[0].nodes[1].on);
    ASSERT_TRUE(cps[1].address);
    char text[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, &*cps[1].address, text, sizeof text), "127.1.9.9");
    EXPECT_FALSE(cps[1].credentials);
}

TEST(SimspConfig, WrongLinesAreNamed) {
    struct Case {
        const char* text;
        const char* line;
    } cases[] = {
        {"node 1 - on\n", "line 1"},                        // before any cp
        {"cp sp1\ncp sp1\n", "line 2"},                     // twice
        {"cp sp1\nnode 1 - on\nnode 1 - off\n", "line 3"},  // node twice
        {"cp sp1\nnode 1 m on\nnode 2 m off\n", "line 3"},  // MTMS twice
        {"cp sp1 10.0.0.1\n", "line 1"},                    // not loopback
        {"cp a/b\n", "line 1"},                             // not a plain name
        {"cp sp1\nnode 1 - maybe\n", "line 2"},
        {"cp sp1\ndelay -5\n", "line 2"},
        {"cp sp1\ncreds onlyuser\n", "line 2"},
        {"cp sp1\nwhatever\n", "line 2"},
        {"cp sp1\nnode %ZZ - on\n", "line 2"},
    };
    for (const Case& c : cases) {
        try {
            simsp::parseConfig(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.line, 0), 0u) << e.what();
        }
    }
}

}  // namespace
