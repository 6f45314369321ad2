// routefrom, run as a program: what it prints and its exit statuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cu/root.h"
#include "fresh_root.h"
#include "golden.h"
#include "run_program.h"

namespace {

// Runs the built routefrom program with different arguments and compares its standard output and
// exit status. The expected usage text comes from a golden file into which the program's name is
// filled.
std::string usageOf(const std::string& name) {
    return nimba::testing::goldenText(std::string(ROUTEFROM_GOLDEN_DIR) + "/routefrom_usage.txt",
                                      name);
}

TEST(Routefrom, PrintsAndEndsWithItsStatuses) {
    std::filesystem::create_directories(nimba::rooted("/etc"));
    std::ofstream(nimba::rooted("/etc/hosts")) << "127.0.0.1 node-a\n";
    const std::string program = nimba::testing::binaryDir() + "/common/routefrom";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    // The error messages are expected on standard output, the only stream compared here. Status 1
    // covers too few and too many arguments alike; the usage names the program by the full path it
    // was started with.
    const Case cases[] = {
        {{"127.0.0.1"}, 0, "127.0.0.1\n"},
        {{"node-a"}, 0, "127.0.0.1\n"},
        {{"unknown-node.invalid"}, 2, "no such host found\n"},
        {{"255.255.255.255"}, 3, "socket/connect error\n"},
        {{}, 1, usageOf(program)},
        {{"127.0.0.1", "node-a"}, 1, usageOf(program)},
    };
    for (const Case& c : cases) {
        nimbatest::ProgramResult r = nimbatest::runProgram(program, c.args);
        std::string what = c.args.empty() ? "(no argument)" : c.args[0];
        EXPECT_EQ(c.status, r.status) << what;
        EXPECT_EQ(c.out, r.out) << what;
    }
}

}  // namespace
