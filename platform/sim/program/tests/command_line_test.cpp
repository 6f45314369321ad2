// A simulator's command line: values, flags, the last of a repeated option, help, and the
// usage errors (an unknown word, a value option without its value).
#include "command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const simprogram::OptionSpec kSpec = {{"--name", "--count"}, {"--rsa"}};

struct Case {
    std::vector<const char*> args;  // after the program's name
    int end;                        // -1: goes on
    std::string name, count;
    bool rsa;
    int usages;
};

TEST(SimProgramCommandLine, ReadsOptionsFlagsAndErrors) {
    const Case cases[] = {
        {{}, -1, "dflt", "", false, 0},
        {{"--name", "a", "--count", "7", "--rsa"}, -1, "a", "7", true, 0},
        {{"--name", "a", "--name", "b"}, -1, "b", "", false, 0},
        {{"--name", "--rsa"}, -1, "--rsa", "", false, 0},
        {{"--help"}, 0, "dflt", "", false, 1},
        {{"--rsa", "-h", "--bogus"}, 0, "dflt", "", true, 1},
        {{"--bogus", "--help"}, 2, "dflt", "", false, 1},
        {{"--count"}, 2, "dflt", "", false, 1},
        {{"name"}, 2, "dflt", "", false, 1},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv = {"sim"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::PrintToString(std::vector<std::string>(argv.begin(), argv.end())));
        simprogram::CommandLine line;
        int usages = 0;
        const std::optional<int> end =
            line.read(static_cast<int>(argv.size()), argv.data(), kSpec, [&] { ++usages; });
        EXPECT_EQ(end.value_or(-1), c.end);
        EXPECT_EQ(usages, c.usages);
        if (end) continue;
        EXPECT_EQ(line.value("--name", "dflt"), c.name);
        EXPECT_EQ(line.value("--count"), c.count);
        EXPECT_EQ(line.has("--rsa"), c.rsa);
    }
}

}  // namespace
