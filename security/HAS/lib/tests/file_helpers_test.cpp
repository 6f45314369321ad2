// The file, lock, seek, write and permission helpers: how each failure of the system maps
// to the library's error ids and messages, that a write counts only once all of it reached
// the disk, and that record locks held by another process are waited for within bounds.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "has_internal.h"
#include "has_test_util.h"

using namespace has_test;
namespace fs = std::filesystem;

namespace {

// Provokes failures of the system on real files, pipes, devices and locks, and checks what the
// sec__ file helpers answer and leave in the thread's error record. The tables pair a call with
// its outcome; Expect holds an error id, message number and message arguments, and expectError
// compares them with the record that lastError copies out. The table loops over error cases call
// clearError first, so a record left by an earlier case cannot satisfy a later one. Steps that
// need lower rights or a process-wide limit run in a forked child, which reports back through its
// exit status.
struct Expect {
    int id;
    int msg;
    std::vector<std::string> args;
};

// The id is checked twice, as the return value and in the thread's record, because a helper could
// return one and record another. Empty want.args means that the arguments are not compared, not
// that there must be none.
void expectError(int rc, const Expect& want) {
    EXPECT_EQ(rc, want.id);
    ErrorRecord e = lastError();
    EXPECT_EQ(e.id, want.id);
    EXPECT_EQ(e.msg, want.msg);
    EXPECT_EQ(e.catalog, "qzhas.cat");
    if (!want.args.empty()) {
        EXPECT_EQ(e.args, want.args);
    }
}

std::string num(int v) { return std::to_string(v); }

// One failing path goes through both helpers, since opening has to report a bad path just as
// testing does.
TEST(HasFileHelpers, TestAndOpenMapTheErrorNumber) {
    const std::string dir = nimba::rooted("/var/qz/cfg");
    fs::create_directories(dir);
    const std::string file = dir + "/present";
    writeFile(file, {1, 2, 3}, 0444);
    const std::string loop = dir + "/loop";
    // The link points at itself, so resolving it ends in ELOOP.
    fs::create_symlink(loop, loop);
    // 300 characters exceed the 255-byte limit on one name in common file systems, which gives
    // ENAMETOOLONG.
    const std::string longName = dir + "/" + std::string(300, 'x');
    struct Case {
        const char* what;
        std::string path;
        Expect test;  // sec__test_file
        Expect open;  // sec__open_file, read-write
    };
    // An id of 0 marks success, and its -1 message number is never compared. The missing path, the
    // loop and the file used as a directory answer 21 with the path and mode, while an unexpected
    // errno answers 23 with the failing call's name. For the long name the open also reports stat
    // in sec__test_file, so it tests the path before opening it. A directory passes that test and
    // fails at open itself with EISDIR.
    const Case cases[] = {
        {"a present file", file, {0, -1, {}}, {0, -1, {}}},
        {"a missing file",
         dir + "/absent",
         {21, 17, {dir + "/absent", "444", num(ENOENT)}},
         {21, 17, {dir + "/absent", "444", num(ENOENT)}}},
        {"a file as a directory",
         file + "/x",
         {21, 17, {file + "/x", "444", num(ENOTDIR)}},
         {21, 17, {file + "/x", "444", num(ENOTDIR)}}},
        {"a symbolic-link loop",
         loop,
         {21, 17, {loop, "444", num(ELOOP)}},
         {21, 17, {loop, "444", num(ELOOP)}}},
        {"a name too long",
         longName,
         {23, 12, {"stat", num(ENAMETOOLONG), "sec__test_file"}},
         {23, 12, {"stat", num(ENAMETOOLONG), "sec__test_file"}}},
        {"a directory opened for writing",
         dir,
         {0, -1, {}},
         {23, 12, {"open", num(EISDIR), "sec__open_htl"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clearError();
        int rc = sec__test_file(c.path.c_str());
        if (c.test.id == 0) {
            EXPECT_EQ(rc, 0);
        } else {
            expectError(rc, c.test);
        }
        // Starting from -1 lets the failure branch show that no descriptor was handed out.
        int fd = -1;
        rc = sec__open_file(c.path.c_str(), 1, &fd);
        if (c.open.id == 0) {
            EXPECT_EQ(rc, 0);
            EXPECT_GE(fd, 0);
        } else {
            expectError(rc, c.open);
            EXPECT_EQ(fd, -1);
        }
        sec__close_file(&fd);
    }
}

TEST(HasFileHelpers, DeniedAccessIs12) {
    // The fresh root is private to its owner: another user may not look inside.
    const std::string file = thlPath();
    writeFile(file, {}, 0444);
    // Without root the child keeps the same user, so access has to be taken from that user by
    // clearing the directory's mode. As root the mode would not matter, and the child changes its
    // user instead.
    if (geteuid() != 0) chmod(fs::path(file).parent_path().c_str(), 0);
    int rc = inChild(
        [&] {
            int r = sec__test_file(file.c_str());
            ErrorRecord e = lastError();
            bool ok = e.msg == 17 && e.args.size() == 3 && e.args[2] == std::to_string(EACCES);
            // The child's record is lost when it exits, so it is checked here. 200 stands for a
            // wrong record and cannot be mistaken for the expected 12.
            return ok ? r : 200;
        },
        true);
    // The mode is put back before the check, so the directory is usable again even when the check
    // fails.
    if (geteuid() != 0) chmod(fs::path(file).parent_path().c_str(), 0755);
    EXPECT_EQ(rc, QZHAS_E_ACCESS);
}

TEST(HasFileHelpers, CloseSetsTheDescriptorToMinusOne) {
    int none = -1;
    EXPECT_EQ(sec__close_file(&none), 0);
    EXPECT_EQ(none, -1);
    EXPECT_EQ(sec__close_file(nullptr), 0);
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    // The helper overwrites fd, so the old number is kept to ask the system whether that
    // descriptor is still open.
    int copy = fd;
    EXPECT_EQ(sec__close_file(&fd), 0);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(fcntl(copy, F_GETFD), -1);  // really closed
}

TEST(HasFileHelpers, BadArgumentsAre23WithMessage10) {
    off_t pos;
    int fd;
    char data = 0;
    struct Case {
        const char* fn;
        int position;
        std::function<int()> call;
    };
    // Each row spoils one argument and leaves the others plausible, so the reported position can
    // come from that argument alone. Positions count from 1: the null result pointer of the seek
    // is its fifth parameter.
    const Case cases[] = {
        {"sec__test_file", 1, [] { return sec__test_file(nullptr); }},
        {"sec__test_file", 1, [] { return sec__test_file(""); }},
        {"sec__open_file", 1, [&] { return sec__open_file(nullptr, 0, &fd); }},
        {"sec__open_file", 2, [&] { return sec__open_file("/dev/null", 2, &fd); }},
        {"sec__open_file", 3, [] { return sec__open_file("/dev/null", 0, nullptr); }},
        {"sec__readlock_file", 1, [] { return sec__readlock_file(-1, "t"); }},
        {"sec__writelock_file", 1, [] { return sec__writelock_file(-1, "t"); }},
        {"sec__unlock_file", 1, [] { return sec__unlock_file(-1, "t"); }},
        {"sec__seek_in_file", 1, [&] { return sec__seek_in_file(-1, 0, SEEK_SET, "t", &pos); }},
        {"sec__seek_in_file", 5, [] { return sec__seek_in_file(0, 0, SEEK_SET, "t", nullptr); }},
        {"sec__write_to_file", 1, [&] { return sec__write_to_file(nullptr, 1, &data, 1, "t"); }},
        {"sec__write_to_file", 2, [&] { return sec__write_to_file("f", -1, &data, 1, "t"); }},
        {"sec__write_to_file", 3, [] { return sec__write_to_file("f", 1, nullptr, 1, "t"); }},
        {"sec__change_file_perms", 1, [] { return sec__change_file_perms(nullptr, 0444); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fn) + " position " + num(c.position));
        clearError();
        EXPECT_EQ(c.call(), QZHAS_E_INTERNAL);
        ErrorRecord e = lastError();
        EXPECT_EQ(e.msg, QZHAS_MSG_BADPARM);
        // An assertion rather than an expectation, because the lines below index the arguments.
        // The third, the offending value, is counted but not compared.
        ASSERT_EQ(e.args.size(), 3u);
        EXPECT_EQ(e.args[0], c.fn);
        EXPECT_EQ(e.args[1], num(c.position));
    }
}

TEST(HasFileHelpers, AFullDeviceIs21WithMessage19) {
    // Writes to this device fail with ENOSPC, which gives a full disk without filling one.
    int fd = open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    const char data[] = "record";
    expectError(sec__write_to_file("/dev/full", fd, data, sizeof data, "caller_fn"),
                {21, 19, {"caller_fn", "/dev/full"}});
    close(fd);
}

TEST(HasFileHelpers, AFailedSynchronisationIsAFailedWrite) {
    // A pipe takes the bytes but cannot be synchronised: the write must not count as done.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // The one byte fits in the pipe, so the write succeeds and fdatasync is the step that fails,
    // with EINVAL.
    expectError(sec__write_to_file("pipe", p[1], "x", 1, "caller_fn"),
                {23, 12, {"fdatasync", num(EINVAL), "caller_fn"}});
    close(p[0]);
    close(p[1]);
}

TEST(HasFileHelpers, AShortWriteGoesOnWithTheRemainder) {
    // A non-blocking pipe takes the bytes a part at a time; the reader must see each byte
    // exactly once, in order.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    fcntl(p[1], F_SETFL, O_NONBLOCK);
    // The data is larger than a pipe's usual 64 KiB capacity, so one write cannot take it whole
    // and the helper has to continue from where it stopped.
    Bytes data(300000);
    // The i / 251 term breaks the 256-byte period of i * 31: byte 0 is 0 and byte 256 is 7936 + 1,
    // stored as 1. A part repeated or lost at a multiple of 256 therefore still shows.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + i / 251);
    Bytes got;
    std::thread reader([&] {
        uint8_t buf[4096];
        ssize_t n;
        while ((n = read(p[0], buf, sizeof buf)) > 0) got.insert(got.end(), buf, buf + n);
    });
    int rc = sec__write_to_file("pipe", p[1], data.data(), data.size(), "caller_fn");
    // The reader's loop ends when read returns 0, which needs the write end closed; joining first
    // would hang. After the join, got can be read without a race.
    close(p[1]);
    reader.join();
    close(p[0]);
    EXPECT_EQ(rc, QZHAS_E_INTERNAL);  // the pipe cannot be synchronised
    EXPECT_EQ(got, data);
}

TEST(HasFileHelpers, AWriteCutShortByTheFileLimitWritesNothingTwice) {
    const std::string file = nimba::rooted("/var/qz/cfg/limited");
    writeFile(file, {}, 0644);
    Bytes data(100);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + 1);
    int rc = inChild(
        [&] {
            // Exceeding the file limit raises SIGXFSZ, which by default kills the process.
            // Ignored, it lets write fail with EFBIG, so the helper can answer.
            signal(SIGXFSZ, SIG_IGN);
            // The limit covers the whole process and lowers the hard value too, so it is set in
            // the child. Of the 100 bytes 40 fit, and the write of the remainder fails.
            struct rlimit rl = {40, 40};
            setrlimit(RLIMIT_FSIZE, &rl);
            int fd = open(file.c_str(), O_WRONLY);
            int r = sec__write_to_file(file.c_str(), fd, data.data(), data.size(), "caller_fn");
            ErrorRecord e = lastError();
            return e.msg == 19 ? r : 200;
        },
        false);
    EXPECT_EQ(rc, QZHAS_E_FILE);
    // The file must hold the values 1 to 40 once and in order, which shows that the part already
    // written was neither repeated nor removed.
    EXPECT_EQ(readFile(file), Bytes(data.begin(), data.begin() + 40));
}

TEST(HasFileHelpers, SeekAnswersTheNewOffset) {
    const std::string file = nimba::rooted("/var/qz/cfg/seek");
    writeFile(file, Bytes(100, 7), 0644);
    int fd = open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct Case {
        off_t offset;
        int whence;
        off_t expect;
    };
    // The rows share one descriptor and depend on their order: 5 from the current offset gives 15
    // because the row before left it at 10. One before the end of 100 bytes is 99.
    const Case cases[] = {{10, SEEK_SET, 10}, {5, SEEK_CUR, 15}, {-1, SEEK_END, 99}};
    for (const Case& c : cases) {
        off_t pos = -1;
        EXPECT_EQ(sec__seek_in_file(fd, c.offset, c.whence, "t", &pos), 0);
        EXPECT_EQ(pos, c.expect);
    }
    off_t pos;
    expectError(sec__seek_in_file(fd, -200, SEEK_SET, "caller_fn", &pos),
                {23, 12, {"lseek", num(EINVAL), "caller_fn"}});
    close(fd);
}

TEST(HasFileHelpers, ChangePermsSetsTheBits) {
    const std::string file = nimba::rooted("/var/qz/cfg/perms");
    writeFile(file, {}, 0444);
    EXPECT_EQ(sec__change_file_perms(file.c_str(), 0644), 0);
    EXPECT_EQ(fileMode(file), 0644u);
    EXPECT_EQ(sec__change_file_perms(file.c_str(), 0444), 0);
    EXPECT_EQ(fileMode(file), 0444u);
    const std::string absent = file + ".absent";
    // The message quotes mode 444 although 0644 was asked for.
    expectError(sec__change_file_perms(absent.c_str(), 0644),
                {21, 17, {absent, "444", num(ENOENT)}});
    EXPECT_FALSE(fs::exists(absent));
}

TEST(HasFileHelpers, LocksExcludeOtherProcessesOnly) {
    const std::string file = nimba::rooted("/var/qz/cfg/locked");
    writeFile(file, Bytes(10, 1), 0644);
    int fd = open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct Case {
        const char* what;
        bool holderExclusive;
        bool wantExclusive;
        int expect;
    };
    const Case cases[] = {
        {"readers share", false, false, 0},
        {"a writer waits for a reader", false, true, QZHAS_E_LOCK},
        {"a reader waits for a writer", true, false, QZHAS_E_LOCK},
        {"a writer waits for a writer", true, true, QZHAS_E_LOCK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A process's own record locks never conflict with each other, so the rival lock has to be
        // held by a second process. It lasts until the end of this iteration.
        LockHolder holder(file, c.holderExclusive);
        ASSERT_TRUE(holder.holding());
        auto t0 = std::chrono::steady_clock::now();
        int rc = c.wantExclusive ? sec__writelock_file(fd, "caller_fn")
                                 : sec__readlock_file(fd, "caller_fn");
        double waited =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(rc, c.expect);
        if (c.expect == QZHAS_E_LOCK) {
            EXPECT_EQ(lastError().msg, QZHAS_MSG_NOLOCK);
            // Slightly under a second, to show that the helper kept trying and did not give up at
            // the first refusal.
            EXPECT_GE(waited, 0.9);
        }
        // Runs after refused attempts too: unlocking a range that this process does not hold
        // succeeds.
        EXPECT_EQ(sec__unlock_file(fd, "caller_fn"), 0);
    }
    // With nobody else holding it, both kinds are had at once, and released.
    EXPECT_EQ(sec__writelock_file(fd, "caller_fn"), 0);
    EXPECT_EQ(sec__unlock_file(fd, "caller_fn"), 0);
    {
        // LockHolder asks for its lock without waiting, so it can hold an exclusive one just when
        // this process has really released its own.
        LockHolder after(file, true);
        EXPECT_TRUE(after.holding());
    }
    close(fd);
}

}  // namespace
