// A benchmark's stage: the root is a copy of the image and this process's NIMBA_ROOT while the
// stage lives; what it started is stopped and the root removed when it goes (or kept when
// asked), and the NIMBA_ROOT found before comes back.
#include "bench_stage.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using nimba::testing::BenchStage;

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Signal 0 only probes. A zombie still answers it, so ESRCH means the process has both ended and
// been reaped.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class BenchStageTest : public ::testing::Test {
  protected:
    // The image lies inside the test's own root. The pid in the name keeps stages of test
    // processes running side by side apart, which the scan of /tmp in the last test relies on.
    void SetUp() override {
        before_ = ::getenv("NIMBA_ROOT");
        image_ = before_ + "/image";
        fs::create_directories(image_ + "/etc");
        std::ofstream(image_ + "/etc/hosts") << "127.0.0.1 localhost\n";
        name_ = "bench-stage-test-" + std::to_string(::getpid());
    }
    std::string before_, image_, name_;
};

TEST_F(BenchStageTest, ARootOfItsOwnThatGoesWithWhatRanInIt) {
    // Declared outside the block so that they can be checked after the stage's destructor has run.
    std::string root;
    pid_t first = -1, second = -1;
    {
        BenchStage stage(image_, name_);
        root = stage.root();
        EXPECT_EQ(root.rfind("/tmp/" + name_ + "-", 0), 0u) << root;
        EXPECT_EQ(readFile(root + "/etc/hosts"), "127.0.0.1 localhost\n");
        EXPECT_EQ(std::string(::getenv("NIMBA_ROOT")), root);
        EXPECT_EQ(stage.logTo("wbxd").stderrPath, root + "/wbxd.log");
        first = stage.start({"/bin/sleep", "60"}).pid();
        second = stage.start({"/bin/sleep", "60"}).pid();
        // A failed start leaves pid -1, and kill(-1, 0) would address many processes instead of
        // one, so the test stops here.
        ASSERT_GT(first, 0);
        ASSERT_GT(second, 0);
    }
    EXPECT_TRUE(gone(first));
    EXPECT_TRUE(gone(second));
    EXPECT_FALSE(fs::exists(root));
    EXPECT_EQ(std::string(::getenv("NIMBA_ROOT")), before_);
}

TEST_F(BenchStageTest, StopEndsOneProcessAndAKeptRootStays) {
    std::string root;
    {
        BenchStage stage(image_, name_);
        root = stage.root();
        nimba::testing::Process& p = stage.start({"/bin/sleep", "60"});
        // Taken before the stop, because the stage forgets the process then and p must not be used
        // afterwards.
        const pid_t pid = p.pid();
        EXPECT_EQ(stage.stop(&p), 128 + SIGTERM);
        EXPECT_TRUE(gone(pid));
        nimba::testing::Process other({"/bin/true"});
        EXPECT_EQ(stage.stop(&other), -1);  // not the stage's
        stage.keepRoot();
    }
    EXPECT_TRUE(fs::exists(root + "/etc/hosts"));
    // The stage has left its root behind as asked, so the test removes it.
    fs::remove_all(root);
}

TEST_F(BenchStageTest, AnImageThatCannotBeCopiedLeavesNothing) {
    // When a constructor throws, the object's destructor does not run, so the constructor itself
    // has to undo the copy and leave NIMBA_ROOT as it was.
    EXPECT_THROW(BenchStage(before_ + "/no-such-image", name_), std::runtime_error);
    for (const auto& e : fs::directory_iterator("/tmp"))
        EXPECT_NE(e.path().filename().string().rfind(name_ + "-", 0), 0u) << e.path();
    EXPECT_EQ(std::string(::getenv("NIMBA_ROOT")), before_);
}

}  // namespace
