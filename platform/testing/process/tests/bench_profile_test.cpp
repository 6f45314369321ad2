// The processor time of a process read from its stat line: the fields are counted after the
// name's closing parenthesis, so a name holding spaces and parentheses reads the same; a
// process that is gone reads -1.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bench_profile.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
using nimba::testing::cpuSeconds;
using nimba::testing::Process;

TEST(CpuSeconds, ReadsEveryProcessNameAndNothingOfAGoneProcess) {
    const std::string dir = std::string(::getenv("NIMBA_ROOT")) + "/names";
    fs::create_directories(dir);
    // Process names the stat line shows in parentheses, as the kernel keeps them.
    for (const std::string name : {"sleep", "a b c", "x) (y", "((", "1 2 3 4 5 6 7 8 9 10"}) {
        SCOPED_TRACE(name);
        const std::string link = dir + "/" + name;
        fs::create_symlink("/bin/sleep", link);
        Process p({link, "30"});
        const double cpu = cpuSeconds(p.pid());
        EXPECT_GE(cpu, 0);
        EXPECT_LT(cpu, 30);
        p.stop(SIGKILL);
        EXPECT_EQ(cpuSeconds(p.pid()), -1);
    }
    EXPECT_GE(cpuSeconds(::getpid()), 0);
}

}  // namespace
