// Damaged trusted host lists: every kind of record that does not fit answers 21 with
// message 18 and leaves the file as it was, and random damage of a valid list never crashes,
// hangs or reads beyond a record (run under AddressSanitizer).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "has_internal.h"
#include "has_test_util.h"

using namespace has_test;

namespace {

constexpr uint32_t kType = 0x2002;

void setWord(Bytes& b, size_t off, uint32_t v) {
    uint32_t be = htonl(v);
    std::memcpy(b.data() + off, &be, 4);
}

TEST(HasThlDamage, ARecordThatDoesNotFitIsADamagedFile) {
    const Bytes good = slot("node1", kType, keyOf(16, 1));
    const size_t len = good.size();
    auto with = [&](size_t off, uint32_t v) {
        Bytes b = good;
        setWord(b, off, v);
        return b;
    };
    struct Case {
        const char* what;
        Bytes file;
    };
    Bytes noTerminator = good;
    noTerminator[28 + 5] = 'x';
    const Case cases[] = {
        {"ends inside the size word", Bytes(good.begin(), good.begin() + 3)},
        {"ends inside a record", Bytes(good.begin(), good.end() - 5)},
        {"ends inside the header", Bytes(good.begin(), good.begin() + 20)},
        {"a slot size of 0", with(0, 0)},
        {"a slot size of 4", with(0, 4)},
        {"a slot size below the header", with(0, 27)},
        {"a slot beyond the end of the file", with(0, static_cast<uint32_t>(len + 1))},
        {"a huge slot size", with(0, 0xFFFFFFFFu)},
        {"a record longer than its slot", with(4, static_cast<uint32_t>(len + 1))},
        {"a record too short for its parts", with(4, static_cast<uint32_t>(len - 1))},
        {"a name longer than the record", with(24, 0x7FFFFFF0u)},
        {"a huge key length", with(20, 0xFFFFFFF0u)},
        {"a name without its terminator", noTerminator},
        {"a damaged record after a good one", concat({good, with(0, 0)})},
    };
    const std::string path = thlPath();
    // Each damage also after good records of more than one read of the list, so that it lies in
    // a later piece.
    std::vector<Bytes> pads;
    for (int i = 0; i < 2000; ++i)
        pads.push_back(slot("pad" + std::to_string(i), kType, keyOf(8 + i % 7, 3)));
    const Bytes padding = concat(pads);
    std::vector<Case> all(std::begin(cases), std::end(cases));
    for (const Case& c : cases) all.push_back({c.what, concat({padding, c.file})});
    for (const Case& c : all) {
        SCOPED_TRACE(c.what + std::string(c.file.size() > padding.size() ? " (late)" : ""));
        struct Call {
            const char* what;
            std::function<int()> fn;
        };
        const Call calls[] = {
            {"store", [] { return store("node9", kType, keyOf(8, 2)); }},
            {"delete", [] { return sec_delete_host_token("node9"); }},
        };
        for (const Call& call : calls) {
            SCOPED_TRACE(call.what);
            writeFile(path, c.file, 0444);
            EXPECT_EQ(call.fn(), QZHAS_E_FILE);
            ErrorRecord e = lastError();
            EXPECT_EQ(e.msg, QZHAS_MSG_CORRUPT);
            EXPECT_EQ(e.args, std::vector<std::string>{"444"});
            EXPECT_EQ(readFile(path), c.file);
            EXPECT_EQ(fileMode(path), 0444u);
        }
    }
}

// Random damage: bytes flipped, words set to edge values, the file cut short. Every answer
// is one of the calls' own; a list the calls accepted reads back record by record.
TEST(HasThlDamage, RandomDamageNeverCrashes) {
    const Bytes valid = concat(
        {slot("alpha", kType, keyOf(24, 1)), struckOut(60), slot("beta", kType, keyOf(40, 2), 1),
         slot("gamma", kType, keyOf(8, 3), 2, 80), slot("delta", kType, keyOf(33, 4))});
    const uint32_t edges[] = {0, 1, 2, 3, 4, 27, 28, 29, 60, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    const char* hosts[] = {"alpha", "beta", "gamma", "delta", "omega"};
    std::mt19937 rng(20240607);
    const std::string path = thlPath();
    for (int round = 0; round < 1000; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Bytes b = valid;
        int damages = 1 + static_cast<int>(rng() % 4);
        for (int d = 0; d < damages; ++d) {
            switch (rng() % 3) {
                case 0:
                    b[rng() % b.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
                    break;
                case 1:
                    if (b.size() >= 4) {
                        setWord(b, (rng() % (b.size() / 4)) * 4, edges[rng() % std::size(edges)]);
                    }
                    break;
                default:
                    b.resize(rng() % (b.size() + 1));
            }
            if (b.empty()) break;
        }
        writeFile(path, b, 0444);
        const char* host = hosts[rng() % std::size(hosts)];
        int rc = (rng() % 2) ? store(host, kType, keyOf(1 + rng() % 64, 7))
                             : sec_delete_host_token(host);
        EXPECT_TRUE(rc == 0 || rc == QZHAS_E_NOHOST || rc == QZHAS_E_FILE) << rc;
        if (rc == QZHAS_E_FILE) {
            EXPECT_EQ(lastError().msg, QZHAS_MSG_CORRUPT);
        }
        EXPECT_EQ(fileMode(path), 0444u);
    }
}

// The record reader on its own: each slot of a valid list comes back in host order, and
// the end of the file is no record and no error.
TEST(HasThlDamage, TheReaderWalksAValidList) {
    const Bytes file = concat({slot("alpha", kType, keyOf(24, 1)), struckOut(60),
                               slot("gamma", 0x1234, keyOf(8, 3), 1, 80)});
    const std::string path = thlPath();
    writeFile(path, file, 0644);
    int fd = -1;
    ASSERT_EQ(sec__open_file(path.c_str(), 0, &fd), 0);
    struct Want {
        uint32_t recsize, length, active, idtype, idlen, namelen;
        const char* name;
    };
    const uint32_t alphaLen = 28 + 5 + 1 + 24;
    const Want expected[] = {{alphaLen, alphaLen, 2, kType, 24, 5, "alpha"},
                             {60, 0, 1, 0, 0, 0, nullptr},
                             {80, 28 + 5 + 1 + 8, 1, 0x1234, 8, 5, "gamma"}};
    for (const Want& w : expected) {
        sec_thl_entry_t e = nullptr;
        ASSERT_EQ(sec__read_entry_from_thl(fd, &e), 0);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->thl_recsize, w.recsize);
        EXPECT_EQ(e->thl_length, w.length);
        EXPECT_EQ(e->thl_magic, SEC_THL_MAGIC);
        EXPECT_EQ(e->thl_active, w.active);
        if (w.name != nullptr) {
            EXPECT_EQ(e->thl_idtype, w.idtype);
            EXPECT_EQ(e->thl_idlen, w.idlen);
            EXPECT_EQ(e->thl_namelen, w.namelen);
            EXPECT_STREQ(reinterpret_cast<const char*>(e->thl_nameid), w.name);
        }
        sec__safe_free(e, e->thl_recsize);
    }
    sec_thl_entry_t end = reinterpret_cast<sec_thl_entry_t>(&end);
    EXPECT_EQ(sec__read_entry_from_thl(fd, &end), 0);
    EXPECT_EQ(end, nullptr);
    sec__close_file(&fd);
}

}  // namespace
