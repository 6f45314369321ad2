// Runs one of the built programs (directly, no command shell) and collects its standard
// output and exit status, for the tests of the commands.
#pragma once

#include <string>
#include <vector>

#include "process.h"

namespace nimbatest {

struct ProgramResult {
    int status = -1;  // the exit status (128 + signal when killed, -1 when it did not start)
    std::string out;  // standard output
};

inline ProgramResult runProgram(const std::string& path, const std::vector<std::string>& args) {
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    nimba::testing::CommandRun r = nimba::testing::runCommand(argv);
    return {r.status, r.out};
}

}  // namespace nimbatest
