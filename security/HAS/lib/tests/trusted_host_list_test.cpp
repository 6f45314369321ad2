// The trusted host list through its public calls: the exact bytes a store or a delete
// leaves (also in records another tool wrote with bytes to spare), the modes at rest, no
// error left by a success, the errors of bad arguments, missing files and anything but a
// regular file at the path, a lock held by another process, a file system that fills up in
// the middle of a change, a strike-out written at once, and changes made by another process
// between two passes of this one.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "has_internal.h"
#include "has_test_util.h"

using namespace has_test;

namespace {

constexpr uint32_t kRsa1024 = 0x2002;
constexpr uint32_t kOther = 0x4E4B0001;

struct Op {
    bool store;  // else delete
    std::string host;
    uint32_t type;
    Bytes key;
    int expect;
};

Op put(const std::string& h, uint32_t t, const Bytes& k) { return {true, h, t, k, 0}; }
Op del(const std::string& h, int expect = 0) { return {false, h, 0, {}, expect}; }

struct Case {
    const char* what;
    Bytes initial;
    std::vector<Op> ops;
    Bytes expected;
};

TEST(HasTrustedHostList, StoresAndDeletesByteForByte) {
    const Bytes k32a = keyOf(32, 1), k32b = keyOf(32, 2), k64a = keyOf(64, 3), k64b = keyOf(64, 4),
                k16 = keyOf(16, 5);
    const Bytes n2 = slot("node2", kRsa1024, k32a);
    const uint32_t n1_64 = static_cast<uint32_t>(slot("node1", kRsa1024, k64a).size());
    const uint32_t n1_32 = static_cast<uint32_t>(slot("node1", kRsa1024, k32a).size());
    // A record another tool wrote with bytes to spare after its key (its length word counts
    // them): read as the record it holds.
    Bytes roomy = concat({slot("node1", kRsa1024, k32a), Bytes{9, 9, 9, 9, 9, 9}});
    const uint32_t roomyLen = static_cast<uint32_t>(roomy.size());
    auto setWord = [](Bytes b, size_t off, uint32_t v) {
        Bytes be;
        putBE(be, v);
        std::copy(be.begin(), be.end(), b.begin() + static_cast<long>(off));
        return b;
    };
    roomy = setWord(setWord(roomy, 0, roomyLen), 4, roomyLen);
    const Case cases[] = {
        {"a record with bytes after its key is replaced in its slot",
         concat({roomy, n2}),
         {put("node1", kRsa1024, k32b)},
         concat({slot("node1", kRsa1024, k32b, 2, roomyLen), n2})},
        {"a record with bytes after its key is deleted",
         concat({roomy, n2}),
         {del("node1")},
         concat({setWord(roomy, 12, 1), n2})},
        {"a record with bytes after its key is passed over",
         roomy,
         {put("node3", kRsa1024, k16)},
         concat({roomy, slot("node3", kRsa1024, k16)})},
        {"a new host is appended to an empty list",
         {},
         {put("node1", kRsa1024, k64a)},
         slot("node1", kRsa1024, k64a)},
        {"a new host is appended after the others",
         n2,
         {put("node1", kRsa1024, k64a)},
         concat({n2, slot("node1", kRsa1024, k64a)})},
        {"the same key size is rewritten in its slot",
         concat({slot("node1", kRsa1024, k64a), n2}),
         {put("node1", kRsa1024, k64b)},
         concat({slot("node1", kRsa1024, k64b), n2})},
        {"a shorter key keeps the slot's size and zeroes its tail",
         concat({slot("node1", kRsa1024, k64a), n2}),
         {put("node1", kOther, k16)},
         concat({slot("node1", kOther, k16, 2, n1_64), n2})},
        {"a key that fits the grown slot again goes back into it",
         concat({slot("node1", kOther, k16, 2, n1_64), n2}),
         {put("node1", kRsa1024, k64b)},
         concat({slot("node1", kRsa1024, k64b), n2})},
        {"a longer key is appended and the old slot struck out",
         concat({slot("node1", kRsa1024, k32a), n2}),
         {put("node1", kRsa1024, k64a)},
         concat({struckOut(n1_32), n2, slot("node1", kRsa1024, k64a)})},
        {"a delete marks the record inactive and a second one answers 16",
         concat({slot("node1", kRsa1024, k32a), n2}),
         {del("node1"), del("node1", 16)},
         concat({slot("node1", kRsa1024, k32a, 1), n2})},
        {"storing a deleted host appends a new record",
         slot("node1", kRsa1024, k32a, 1),
         {put("node1", kRsa1024, k32b)},
         concat({slot("node1", kRsa1024, k32a, 1), slot("node1", kRsa1024, k32b)})},
        {"names differ by letter case",
         slot("Node1", kRsa1024, k32a),
         {del("node1", 16), put("node1", kRsa1024, k32b)},
         concat({slot("Node1", kRsa1024, k32a), slot("node1", kRsa1024, k32b)})},
        {"a struck-out slot is passed over and never reused",
         concat({struckOut(n1_32), slot("node1", kRsa1024, k32a)}),
         {put("node1", kRsa1024, k32b), put("node3", kRsa1024, k16)},
         concat({struckOut(n1_32), slot("node1", kRsa1024, k32b), slot("node3", kRsa1024, k16)})},
        {"a delete deactivates only the first active record of a host",
         concat({slot("node1", kRsa1024, k32a), slot("node1", kRsa1024, k32b)}),
         {del("node1"), del("node1"), del("node1", 16)},
         concat({slot("node1", kRsa1024, k32a, 1), slot("node1", kRsa1024, k32b, 1)})},
        {"a host name that prefixes another is a different host",
         slot("node10", kRsa1024, k32a),
         {del("node1", 16), put("node1", kRsa1024, k16)},
         concat({slot("node10", kRsa1024, k32a), slot("node1", kRsa1024, k16)})},
    };
    const std::string path = thlPath();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(path, c.initial, 0444);
        for (const Op& op : c.ops) {
            clearError();
            int rc =
                op.store ? store(op.host, op.type, op.key) : sec_delete_host_token(op.host.c_str());
            EXPECT_EQ(rc, op.expect) << op.host;
            if (op.expect == QZHAS_E_NOHOST) {
                ErrorRecord e = lastError();
                EXPECT_EQ(e.msg, QZHAS_MSG_NOHOST);
                EXPECT_EQ(e.args, std::vector<std::string>{op.host});
            }
            // A success leaves no error behind (a new host's lookup found nothing first).
            if (op.expect == 0) {
                EXPECT_EQ(lastError().id, -1) << op.host;
            }
        }
        EXPECT_EQ(readFile(path), c.expected);
        EXPECT_EQ(fileMode(path), 0444u);
    }
}

TEST(HasTrustedHostList, NamesThePathFromTheEnvironment) {
    const std::string other = nimba::rooted("/elsewhere/test.thl");
    writeFile(other, {}, 0444);
    writeFile(thlPath(), {}, 0444);
    setenv("QZSEC_TESTING_THL_FILE", other.c_str(), 1);
    EXPECT_EQ(store("node1", kRsa1024, keyOf(8, 1)), 0);
    unsetenv("QZSEC_TESTING_THL_FILE");
    EXPECT_EQ(readFile(other), slot("node1", kRsa1024, keyOf(8, 1)));
    EXPECT_TRUE(readFile(thlPath()).empty());
}

TEST(HasTrustedHostList, RefusesBadArguments) {
    Bytes t = token(kRsa1024, keyOf(4, 1));
    sec_buffer_desc good{t.size(), t.data()}, empty{0, t.data()}, novalue{t.size(), nullptr},
        shorter{7, t.data()};
    struct Case {
        const char* what;
        std::function<int()> call;
        int position;
    };
    const Case cases[] = {
        {"store, NULL host", [&] { return sec_store_host_token(nullptr, &good); }, 1},
        {"store, empty host", [&] { return sec_store_host_token("", &good); }, 1},
        {"store, NULL token", [&] { return sec_store_host_token("h", nullptr); }, 2},
        {"store, zero length", [&] { return sec_store_host_token("h", &empty); }, 2},
        {"store, NULL value", [&] { return sec_store_host_token("h", &novalue); }, 2},
        {"store, token without its header", [&] { return sec_store_host_token("h", &shorter); }, 2},
        {"delete, NULL host", [&] { return sec_delete_host_token(nullptr); }, 1},
        {"delete, empty host", [&] { return sec_delete_host_token(""); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clearError();
        EXPECT_EQ(c.call(), QZHAS_E_BADARG);
        ErrorRecord e = lastError();
        EXPECT_EQ(e.msg, QZHAS_MSG_BADPARM);
        EXPECT_EQ(e.catalog, "qzhas.cat");
        ASSERT_EQ(e.args.size(), 3u);
        EXPECT_EQ(e.args[1], std::to_string(c.position));
    }
    // None of them touched a file: the list does not even exist.
    EXPECT_FALSE(std::filesystem::exists(thlPath()));
}

TEST(HasTrustedHostList, AMissingListIsNeverCreated) {
    const std::string path = thlPath();
    for (bool storing : {true, false}) {
        SCOPED_TRACE(storing ? "store" : "delete");
        int rc = storing ? store("node1", kRsa1024, keyOf(8, 1)) : sec_delete_host_token("node1");
        EXPECT_EQ(rc, QZHAS_E_FILE);
        ErrorRecord e = lastError();
        EXPECT_EQ(e.msg, QZHAS_MSG_ACCESS);
        EXPECT_EQ(e.args, (std::vector<std::string>{path, "444", std::to_string(ENOENT)}));
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

TEST(HasTrustedHostList, ALockHeldElsewhereAnswers30AndLeavesTheFile) {
    const std::string path = thlPath();
    const Bytes initial = slot("node1", kRsa1024, keyOf(32, 1));
    writeFile(path, initial, 0444);
    struct Case {
        const char* what;
        bool exclusive;
        bool storing;
    };
    const Case cases[] = {{"exclusive holder, store", true, true},
                          {"shared holder, store", false, true},
                          {"exclusive holder, delete", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        chmod(path.c_str(), 0644);  // the holder opens it as a writer would
        LockHolder holder(path, c.exclusive);
        chmod(path.c_str(), 0444);
        ASSERT_TRUE(holder.holding());
        auto t0 = std::chrono::steady_clock::now();
        int rc =
            c.storing ? store("node1", kRsa1024, keyOf(32, 9)) : sec_delete_host_token("node1");
        double waited =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(rc, QZHAS_E_LOCK);
        EXPECT_EQ(lastError().msg, QZHAS_MSG_NOLOCK);
        // The attempt is given up once the wall-clock second is two past the first try's.
        EXPECT_GE(waited, 0.9);
        EXPECT_EQ(readFile(path), initial);
        EXPECT_EQ(fileMode(path), 0444u);
    }
}

// Runs a store in a child whose files may grow to at most limit bytes, so a write past it
// fails as on a full file system. Answers the store's result, or 99 when the message was
// not the one of a full file system.
int storeWithFileLimit(rlim_t limit, const std::string& host, const Bytes& key) {
    return inChild(
        [&] {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit rl = {limit, limit};
            if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 98;
            int rc = store(host, kRsa1024, key);
            if (rc == QZHAS_E_FILE && lastError().msg != QZHAS_MSG_NOSPACE) return 99;
            return rc;
        },
        false);
}

TEST(HasTrustedHostList, AFullFileSystemLosesNoActiveRecord) {
    const std::string path = thlPath();
    const Bytes initial =
        concat({slot("node1", kRsa1024, keyOf(32, 1)), slot("node2", kRsa1024, keyOf(32, 2))});
    struct Case {
        const char* what;
        std::string host;
        Bytes key;
    };
    const Case cases[] = {
        {"a new host", "node3", keyOf(32, 3)},
        {"a replacement larger than its slot", "node1", keyOf(200, 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(path, initial, 0444);
        // Room for a few bytes more: the append is cut short, then refused.
        EXPECT_EQ(storeWithFileLimit(initial.size() + 10, c.host, c.key), QZHAS_E_FILE);
        EXPECT_EQ(readFile(path), initial);
        EXPECT_EQ(fileMode(path), 0444u);
        // Both hosts still have their active records.
        EXPECT_EQ(sec_delete_host_token("node1"), 0);
        EXPECT_EQ(sec_delete_host_token("node2"), 0);
    }
}

TEST(HasTrustedHostList, AnInPlaceReplacementNeedsNoRoomToGrow) {
    const std::string path = thlPath();
    const Bytes initial = slot("node1", kRsa1024, keyOf(64, 1));
    writeFile(path, initial, 0444);
    EXPECT_EQ(storeWithFileLimit(initial.size(), "node1", keyOf(48, 2)), 0);
    EXPECT_EQ(readFile(path),
              slot("node1", kRsa1024, keyOf(48, 2), 2, static_cast<uint32_t>(initial.size())));
}

TEST(HasTrustedHostList, OnlyARegularFileAtThePathIsChanged) {
    const std::string path = thlPath();
    const std::string target = nimba::rooted("/var/qz/cfg/private-file");
    const Bytes secret = slot("node1", kRsa1024, keyOf(32, 1));
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string errorCode;  // message 17's
    };
    const Case cases[] = {
        {"a symbolic link to a private file",
         [&] {
             writeFile(target, secret, 0600);
             std::filesystem::create_symlink(target, path);
         },
         std::to_string(ELOOP)},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0444), 0); }, "0"},
        {"a directory", [&] { std::filesystem::create_directory(path); }, "0"},
    };
    for (const Case& c : cases) {
        for (bool storing : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (storing ? ", store" : ", delete"));
            std::filesystem::remove_all(path);
            std::filesystem::remove(target);
            c.make();
            struct stat before;
            ASSERT_EQ(lstat(path.c_str(), &before), 0);
            // In a child, so that a read that blocks ends as a failure rather than a hang.
            int rc = inChild(
                [&] {
                    alarm(20);
                    int r = storing ? store("node1", kRsa1024, keyOf(32, 9))
                                    : sec_delete_host_token("node1");
                    ErrorRecord e = lastError();
                    bool named = e.msg == QZHAS_MSG_ACCESS &&
                                 e.args == std::vector<std::string>{path, "444", c.errorCode};
                    return named ? r : 200;
                },
                false);
            EXPECT_EQ(rc, QZHAS_E_FILE);
            // Nothing at the path or behind it was written or had its mode changed.
            struct stat after;
            ASSERT_EQ(lstat(path.c_str(), &after), 0);
            EXPECT_EQ(after.st_mode, before.st_mode);
            if (std::filesystem::exists(target)) {
                EXPECT_EQ(readFile(target), secret);
                EXPECT_EQ(fileMode(target), 0600u);
            }
        }
    }
    std::filesystem::remove_all(path);
}

// A pass finds a host through what this process knows of the list from its own last pass;
// whatever another process changed in between, appended or in place, is seen: the bytes after
// each step are those of a read of the list from the start.
TEST(HasTrustedHostList, ChangesMadeElsewhereBetweenTwoPassesAreSeen) {
    const std::string path = thlPath();
    const Bytes k32a = keyOf(32, 1), k32b = keyOf(32, 2), k32c = keyOf(32, 3), k64 = keyOf(64, 4);
    auto rec = [&](const char* host, const Bytes& key, uint32_t active = 2) {
        return slot(host, kRsa1024, key, active);
    };
    const Bytes n1 = rec("node1", k32a), n2 = rec("node2", k32a);
    writeFile(path, concat({n1, n2}), 0444);
    // The slots the list comes to hold, in file order.
    const Bytes n1off = rec("node1", k32a, 1), n3 = rec("node3", k32a), n1b = rec("node1", k32b);
    const Bytes n4 = rec("node4", k32a), n4c = rec("node4", k32c), n5 = rec("node5", k32a),
                n5b = rec("node5", k32b), n2gone = struckOut(static_cast<uint32_t>(n2.size())),
                n2big = rec("node2", k64), n2bigOff = rec("node2", k64, 1),
                n3b = rec("node3", k32b);
    struct Step {
        const char* what;
        bool elsewhere;  // in another process
        Op op;
        Bytes expected;
    };
    const Step steps[] = {
        {"a new host appended here", false, put("node3", kRsa1024, k32a), concat({n1, n2, n3})},
        {"a host deleted elsewhere, in place", true, del("node1"), concat({n1off, n2, n3})},
        {"the deleted host stored again here is appended", false, put("node1", kRsa1024, k32b),
         concat({n1off, n2, n3, n1b})},
        {"a host appended elsewhere", true, put("node4", kRsa1024, k32a),
         concat({n1off, n2, n3, n1b, n4})},
        {"that host replaced here, in its slot", false, put("node4", kRsa1024, k32c),
         concat({n1off, n2, n3, n1b, n4c})},
        {"another host appended elsewhere after a pass here", true, put("node5", kRsa1024, k32a),
         concat({n1off, n2, n3, n1b, n4c, n5})},
        {"that host replaced here, in its slot, too", false, put("node5", kRsa1024, k32b),
         concat({n1off, n2, n3, n1b, n4c, n5b})},
        {"a host moved elsewhere to a larger slot", true, put("node2", kRsa1024, k64),
         concat({n1off, n2gone, n3, n1b, n4c, n5b, n2big})},
        {"the moved host deleted here", false, del("node2"),
         concat({n1off, n2gone, n3, n1b, n4c, n5b, n2bigOff})},
        {"a host replaced here after a pass here", false, put("node3", kRsa1024, k32b),
         concat({n1off, n2gone, n3b, n1b, n4c, n5b, n2bigOff})},
    };
    auto run = [](const Op& op) {
        return op.store ? store(op.host, op.type, op.key) : sec_delete_host_token(op.host.c_str());
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(step.elsewhere ? inChild([&] { return run(step.op); }, false) : run(step.op), 0);
        EXPECT_EQ(readFile(path), step.expected);
    }
    // Another file put at the path (a new inode) is read as the list it is.
    const std::string other = path + ".new";
    writeFile(other, concat({n2, n1}), 0444);
    ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
    EXPECT_EQ(store("node1", kRsa1024, k32c), 0);
    EXPECT_EQ(readFile(path), concat({n2, slot("node1", kRsa1024, k32c)}));
    EXPECT_EQ(sec_delete_host_token("node3"), QZHAS_E_NOHOST);
}

// The write calls this process has made so far, or -1 when the system does not count them.
long writeCalls() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long value;
    while (io >> key >> value)
        if (key == "syscw:") return value;
    return -1;
}

TEST(HasTrustedHostList, AStruckOutSlotIsZeroedInOneWrite) {
    const std::string path = thlPath();
    const Bytes n2 = slot("node2", kRsa1024, keyOf(32, 2));
    const Bytes old = slot("node1", kRsa1024, keyOf(1000, 1));
    writeFile(path, concat({old, n2}), 0444);
    long before = writeCalls();
    if (before < 0) GTEST_SKIP() << "no count of write calls here";
    ASSERT_EQ(store("node1", kRsa1024, keyOf(2000, 3)), 0);
    long writes = writeCalls() - before;
    // A handful (the append, the deactivation, the length word and the zeroed span, and what
    // a sanitizer's runtime may write), never one per byte of the 1,000-byte slot.
    EXPECT_GE(writes, 4);
    EXPECT_LT(writes, 50);
    EXPECT_EQ(readFile(path), concat({struckOut(static_cast<uint32_t>(old.size())), n2,
                                      slot("node1", kRsa1024, keyOf(2000, 3))}));
}

}  // namespace
