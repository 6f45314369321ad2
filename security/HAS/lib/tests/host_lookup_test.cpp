// The read-only look-up of a host's token in the trusted host list: which records it finds
// (active ones only, names compared exactly), that it changes nothing (bytes and mode), that a
// reader elsewhere does not hold it up while a writer does, a list larger than one read, its
// bad arguments, and what it does
// with a list that is missing, damaged or no regular file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "has_internal.h"
#include "has_test_util.h"

using namespace has_test;

namespace {

constexpr uint32_t kRsa1024 = 0x2002;
constexpr uint32_t kEd25519 = 0x4E4B0001;

// The token the look-up hands out, as bytes (empty when it answered an error); the descriptor
// and the value are released as the header says.
int lookUp(const std::string& host, Bytes* out) {
    sec_buffer_t tok = nullptr;
    int rc = sec_get_host_token(host.c_str(), &tok);
    out->clear();
    if (tok != nullptr) {
        const auto* v = static_cast<const uint8_t*>(tok->value);
        out->assign(v, v + tok->length);
        sec__safe_free(tok->value, tok->length);
        free(tok);
    }
    return rc;
}

}  // namespace

TEST(HasHostLookup, FindsOnlyActiveRecordsAndChangesNothing) {
    const std::string path = thlPath();
    // A struck-out slot, an inactive record, a record replaced in a larger slot, another type.
    const Bytes list =
        concat({struckOut(64), slot("old", kRsa1024, keyOf(16, 1), 1),
                slot("node1", kRsa1024, keyOf(16, 2), 2, 200),
                slot("node2", kEd25519, keyOf(32, 3)), slot("node1", kRsa1024, keyOf(16, 4))});
    writeFile(path, list, 0444);
    struct Case {
        const char* host;
        int rc;
        Bytes token;
    };
    const Case cases[] = {
        {"node1", 0, token(kRsa1024, keyOf(16, 2))},  // the first active record of the name
        {"node2", 0, token(kEd25519, keyOf(32, 3))},
        {"old", QZHAS_E_NOHOST, {}},    // inactive
        {"NODE1", QZHAS_E_NOHOST, {}},  // names compare exactly
        {"node", QZHAS_E_NOHOST, {}},
        {"nobody", QZHAS_E_NOHOST, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        Bytes got;
        EXPECT_EQ(lookUp(c.host, &got), c.rc);
        EXPECT_EQ(got, c.token);
        if (c.rc == QZHAS_E_NOHOST) {
            ErrorRecord e = lastError();
            EXPECT_EQ(e.msg, QZHAS_MSG_NOHOST);
            EXPECT_EQ(e.args, std::vector<std::string>{c.host});
        }
    }
    EXPECT_EQ(readFile(path), list);
    EXPECT_EQ(fileMode(path), 0444u);
}

// A list of thousands of hosts is read in pieces: records that straddle a piece, a slot larger
// than a piece and the list's last record are found, and a store or a delete after such a look-up
// changes the record it found, in its place.
TEST(HasHostLookup, AListLargerThanOneReadIsFoundRecordByRecord) {
    const std::string path = thlPath();
    std::vector<Bytes> slots;
    std::vector<std::pair<std::string, Bytes>> hosts;
    std::vector<size_t> offsets;
    size_t at = 0;
    for (int i = 0; i < 3000; ++i) {
        const std::string name = "host" + std::to_string(i);
        // Key lengths vary, so that records begin and end at every place of a piece; one key is
        // larger than a piece.
        Bytes key = keyOf(i == 1500 ? 100000 : 16 + i % 41, static_cast<uint8_t>(i));
        slots.push_back(slot(name, kEd25519, key));
        hosts.emplace_back(name, key);
        offsets.push_back(at);
        at += slots.back().size();
    }
    const Bytes list = concat(slots);
    ASSERT_GT(list.size(), 4u * 64 * 1024);
    writeFile(path, list, 0444);
    for (size_t i = 0; i < hosts.size(); ++i) {
        Bytes got;
        ASSERT_EQ(lookUp(hosts[i].first, &got), 0) << hosts[i].first;
        ASSERT_EQ(got, token(kEd25519, hosts[i].second)) << hosts[i].first;
    }
    Bytes none;
    EXPECT_EQ(lookUp("host3000", &none), QZHAS_E_NOHOST);
    EXPECT_EQ(readFile(path), list);

    // A shorter key for a host past the first pieces goes into its own slot; a delete of the last
    // host marks its record.
    ASSERT_EQ(store("host2999", kEd25519, keyOf(8, 9)), 0);
    ASSERT_EQ(store("host1777", kEd25519, keyOf(16, 7)), 0);
    ASSERT_EQ(sec_delete_host_token("host2998"), 0);
    Bytes after = readFile(path);
    ASSERT_EQ(after.size(), list.size());
    EXPECT_EQ(getBE(after, offsets[2998] + 12), 1u);  // inactive
    Bytes got;
    EXPECT_EQ(lookUp("host2999", &got), 0);
    EXPECT_EQ(got, token(kEd25519, keyOf(8, 9)));
    EXPECT_EQ(lookUp("host1777", &got), 0);
    EXPECT_EQ(got, token(kEd25519, keyOf(16, 7)));
    EXPECT_EQ(getBE(after, offsets[1777] + 4), 28u + 8 + 1 + 16);  // the new record, in place
    EXPECT_EQ(lookUp("host2998", &got), QZHAS_E_NOHOST);
    EXPECT_EQ(lookUp("host2997", &got), 0);
}

TEST(HasHostLookup, AWriterElsewhereHoldsItUpAReaderDoesNot) {
    const std::string path = thlPath();
    writeFile(path, slot("node1", kEd25519, keyOf(32, 1)), 0444);
    for (bool exclusive : {false, true}) {
        SCOPED_TRACE(exclusive ? "exclusive holder" : "shared holder");
        chmod(path.c_str(), 0644);  // the holder opens it as a writer would
        LockHolder holder(path, exclusive);
        chmod(path.c_str(), 0444);
        ASSERT_TRUE(holder.holding());
        Bytes got;
        int rc = lookUp("node1", &got);
        if (exclusive) {
            EXPECT_EQ(rc, QZHAS_E_LOCK);
            EXPECT_EQ(lastError().msg, QZHAS_MSG_NOLOCK);
            EXPECT_TRUE(got.empty());
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(got, token(kEd25519, keyOf(32, 1)));
        }
    }
}

TEST(HasHostLookup, RefusesBadArgumentsAndBadLists) {
    const std::string path = thlPath();
    sec_buffer_desc held{0, nullptr};
    sec_buffer_t set = &held;
    struct ArgCase {
        const char* what;
        std::function<int()> call;
        int position;
    };
    const ArgCase args[] = {
        {"NULL host",
         [] {
             sec_buffer_t t = nullptr;
             return sec_get_host_token(nullptr, &t);
         },
         1},
        {"empty host",
         [] {
             sec_buffer_t t = nullptr;
             return sec_get_host_token("", &t);
         },
         1},
        {"NULL out", [] { return sec_get_host_token("h", nullptr); }, 2},
        {"out already set", [&] { return sec_get_host_token("h", &set); }, 2},
    };
    for (const ArgCase& c : args) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), QZHAS_E_BADARG);
        ErrorRecord e = lastError();
        EXPECT_EQ(e.msg, QZHAS_MSG_BADPARM);
        ASSERT_EQ(e.args.size(), 3u);
        EXPECT_EQ(e.args[1], std::to_string(c.position));
    }
    EXPECT_EQ(set, &held);

    const std::string target = nimba::rooted("/var/qz/cfg/other-list");
    struct FileCase {
        const char* what;
        std::function<void()> make;
        int msg;
    };
    const FileCase files[] = {
        {"missing", [] {}, QZHAS_MSG_ACCESS},
        {"cut short inside a record",
         [&] {
             Bytes b = slot("node1", kRsa1024, keyOf(32, 1));
             b.resize(b.size() - 5);
             writeFile(path, b, 0444);
         },
         QZHAS_MSG_CORRUPT},
        {"a symbolic link to a list",
         [&] {
             writeFile(target, slot("node1", kRsa1024, keyOf(32, 1)), 0444);
             std::filesystem::create_symlink(target, path);
         },
         QZHAS_MSG_ACCESS},
        {"a directory", [&] { std::filesystem::create_directory(path); }, QZHAS_MSG_ACCESS},
    };
    for (const FileCase& c : files) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(path);
        std::filesystem::remove(target);
        c.make();
        Bytes got;
        EXPECT_EQ(lookUp("node1", &got), QZHAS_E_FILE);
        EXPECT_EQ(lastError().msg, c.msg);
        EXPECT_TRUE(got.empty());
    }
}
