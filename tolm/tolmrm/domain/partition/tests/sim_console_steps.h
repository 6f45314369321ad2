// The simulated console from a test: simconsole run under the test's root (installing the
// console's programs, adding machines and partitions, switching faults). SIMCONSOLE is the
// path of the built control command.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"

namespace console_test {

// Runs simconsole with these words; its output (the test fails when it fails).
inline std::string console(std::vector<std::string> words) {
    words.insert(words.begin(), SIMCONSOLE);
    nimba::testing::CommandRun r = nimba::testing::runCommand(words);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// Installs the console's programs and gives it `machines` machines "M<i>*S<i>" with
// `partitions` active partitions each ("<p>*M<i>*S<i>", p from 1).
inline void consoleWith(int machines, int partitions, bool plq = true) {
    console({"install"});
    if (plq) console({"plq", "on"});
    for (int m = 1; m <= machines; ++m) {
        const std::string mtms = "M" + std::to_string(m) + "*S" + std::to_string(m);
        console({"machine", "add", mtms});
        for (int p = 1; p <= partitions; ++p)
            console({"partition", "add", mtms, std::to_string(p)});
    }
}

}  // namespace console_test
