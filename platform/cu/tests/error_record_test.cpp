// Error records: the thread's current record, packaging, copies, and the message text taken
// from the catalog when it has an agreeing text and from the default text otherwise.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "cu/cu.h"
#include "cu/error_ptr.h"
#include "test_messages.h"

namespace {

struct RecordPtr {
    cu_error_t* p = nullptr;
    ~RecordPtr() { cu_rel_error_1(p); }
};

std::string textOf(const cu_error_t* err) {
    char* msg = nullptr;
    EXPECT_EQ(cu_get_errmsg_1(err, &msg), CU_OK);
    std::string out = msg ? msg : "<none>";
    cu_rel_errmsg_1(msg);
    return out;
}

// Message 2 of the test catalog, as the default texts of the table, and filled in.
const char* const kMsg2Default = cu_mesgtbl_CUTEST_set[2];
const char kMsg2Text[] =
    "2655-902 Node n7 has 12 disks of  3.25 GB, id 0xdeadbeef00, flags 0x2a; n7 again.\n";

TEST(CuErrorRecord, CurrentRecordIsSetCopiedAndCleared) {
    cu_clear_error_1();
    cu_error_t* none = reinterpret_cast<cu_error_t*>(1);
    ASSERT_EQ(cu_get_error_1(&none), CU_OK);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(cu_get_error_1(nullptr), CU_EINVAL);

    EXPECT_EQ(cu_set_error_1(23, "ffdc-1", CUTEST_CATALOG, CUTEST_SET, 6, "Count %1$d of %2$s.", 5,
                             "apples"),
              23);
    RecordPtr a, b;
    ASSERT_EQ(cu_get_error_1(&a.p), CU_OK);
    ASSERT_EQ(cu_get_error_1(&b.p), CU_OK);
    ASSERT_NE(a.p, nullptr);
    EXPECT_NE(a.p, b.p);  // each call hands out a copy of its own
    EXPECT_EQ(a.p->cu_error_id, 23);
    EXPECT_STREQ(a.p->cu_ffdc_id, "ffdc-1");
    EXPECT_STREQ(a.p->cu_msg_cat, CUTEST_CATALOG);
    EXPECT_EQ(a.p->cu_msg_set, CUTEST_SET);
    EXPECT_EQ(a.p->cu_msg_num, 6);
    EXPECT_STREQ(a.p->cu_msg_default, "Count %1$d of %2$s.");
    ASSERT_EQ(a.p->cu_arg_cnt, 2u);
    EXPECT_EQ(a.p->cu_args[0].cu_arg_value.cu_arg_int32, 5);
    EXPECT_STREQ(a.p->cu_args[1].cu_arg_value.cu_arg_char_ptr, "apples");
    EXPECT_NE(a.p->cu_args[1].cu_arg_value.cu_arg_char_ptr,
              b.p->cu_args[1].cu_arg_value.cu_arg_char_ptr);

    // A new error replaces the old one; clearing leaves none.
    cu_set_error_1(9, nullptr, nullptr, 0, -1, "second");
    RecordPtr c;
    ASSERT_EQ(cu_get_error_1(&c.p), CU_OK);
    EXPECT_EQ(c.p->cu_error_id, 9);
    EXPECT_EQ(c.p->cu_ffdc_id, nullptr);
    EXPECT_EQ(c.p->cu_arg_cnt, 0u);
    cu_clear_error_1();
    RecordPtr d;
    ASSERT_EQ(cu_get_error_1(&d.p), CU_OK);
    EXPECT_EQ(d.p, nullptr);
    EXPECT_EQ(cu_rel_error_1(nullptr), CU_OK);
}

TEST(CuErrorRecord, PackagingLeavesTheCurrentRecordAlone) {
    cu_set_error_1(1, nullptr, nullptr, 0, -1, "current");
    RecordPtr pkg;
    ASSERT_EQ(cu_pkg_error_1(&pkg.p, 2, nullptr, nullptr, 0, -1, "packaged %1$s", "x"), CU_OK);
    EXPECT_EQ(textOf(pkg.p), "packaged x");
    RecordPtr cur;
    ASSERT_EQ(cu_get_error_1(&cur.p), CU_OK);
    EXPECT_EQ(cur.p->cu_error_id, 1);
    EXPECT_EQ(cu_pkg_error_1(nullptr, 2, nullptr, nullptr, 0, -1, "x"), CU_EINVAL);
}

TEST(CuErrorRecord, DuplicateIsDeep) {
    RecordPtr orig, copy;
    ASSERT_EQ(cu_pkg_error_1(&orig.p, 5, "f", "c.cat", 1, 2, "%1$s and %2$s", "one", "two"), CU_OK);
    ASSERT_EQ(cu_dup_error_1(orig.p, &copy.p), CU_OK);
    cu_rel_error_1(orig.p);
    orig.p = nullptr;  // the copy must not point into the released record
    EXPECT_EQ(copy.p->cu_error_id, 5);
    EXPECT_STREQ(copy.p->cu_msg_cat, "c.cat");
    EXPECT_EQ(textOf(copy.p), "one and two");
    EXPECT_EQ(cu_dup_error_1(nullptr, &orig.p), CU_EINVAL);
}

TEST(CuErrorRecord, MessageTextFromCatalogOrDefault) {
    // Arguments as the table's message 2 names them: %1$s %2$d %3$5.2f %4$llx %5$x.
#define MSG2_ARGS "n7", 12, 3.25, 0xdeadbeef00ULL, 0x2au
    struct Case {
        const char* name;
        const char* catalog;
        int num;
        const char* dflt;
        const char* expected;
    };
    const Case cases[] = {
        {"the catalog's text", CUTEST_CATALOG, 2, "DEFAULT %1$s %2$d %3$5.2f %4$llx %5$x",
         kMsg2Text},
        {"the built-in default when the catalog is missing", "NOSUCH.cat", 2, kMsg2Default,
         kMsg2Text},
        {"the default when the catalog lacks the message", CUTEST_CATALOG, 5,
         "DEFAULT %1$s %2$d %3$5.2f %4$llx %5$x", "DEFAULT n7 12  3.25 deadbeef00 2a"},
        {"the default for an entry left out of the catalog", CUTEST_CATALOG, 4,
         "DEFAULT %1$s %2$d %3$5.2f %4$llx %5$x", "DEFAULT n7 12  3.25 deadbeef00 2a"},
        {"the default for message number -1", CUTEST_CATALOG, -1,
         "DEFAULT %1$s %2$d %3$5.2f %4$llx %5$x", "DEFAULT n7 12  3.25 deadbeef00 2a"},
        {"the default when the catalog's text disagrees with the arguments", CUTEST_CATALOG, 6,
         "DEFAULT %1$s %2$d %3$5.2f %4$llx %5$x", "DEFAULT n7 12  3.25 deadbeef00 2a"},
    };
    for (const Case& c : cases) {
        RecordPtr e;
        ASSERT_EQ(cu_pkg_error_1(&e.p, 1, nullptr, c.catalog, CUTEST_SET, c.num, c.dflt, MSG2_ARGS),
                  CU_OK);
        EXPECT_EQ(textOf(e.p), c.expected) << c.name;
    }
#undef MSG2_ARGS
}

TEST(CuErrorRecord, CatalogTextNamingMoreArgumentsIsNotUsed) {
    // Message 7 of the catalog names %4$s; the record has three arguments.
    RecordPtr e;
    ASSERT_EQ(cu_pkg_error_1(&e.p, 1, nullptr, CUTEST_CATALOG, CUTEST_SET, 7, "%1$s %2$s %3$s", "a",
                             "b", "c"),
              CU_OK);
    EXPECT_EQ(textOf(e.p), "a b c");

    // A record built by hand whose arguments disagree with its own default text is shown
    // as the text stands, never read beyond what it holds.
    cu_error_t manual{};
    manual.cu_msg_num = -1;
    manual.cu_msg_default = const_cast<char*>("%1$s then %2$s");
    EXPECT_EQ(textOf(&manual), "%1$s then %2$s");
    char* msg = nullptr;
    EXPECT_EQ(cu_get_errmsg_1(nullptr, &msg), CU_EINVAL);
}

TEST(CuErrorRecord, EachThreadHasItsOwnRecord) {
    cu_set_error_1(100, nullptr, nullptr, 0, -1, "main %1$d", 100);
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &failures] {
            cu_error_t* none = nullptr;
            cu_get_error_1(&none);
            if (none != nullptr) ++failures[t];  // a new thread starts without a record
            cu_rel_error_1(none);
            for (int i = 0; i < 200; ++i) {
                int id = t * 1000 + i;
                cu_set_error_1(id, nullptr, nullptr, 0, -1, "thread %1$d step %2$d", t, i);
                cu_error_t* e = nullptr;
                cu_get_error_1(&e);
                char* msg = nullptr;
                cu_get_errmsg_1(e, &msg);
                std::string want = "thread " + std::to_string(t) + " step " + std::to_string(i);
                if (e == nullptr || e->cu_error_id != id || msg == nullptr || want != msg)
                    ++failures[t];
                cu_rel_errmsg_1(msg);
                cu_rel_error_1(e);
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
    RecordPtr mine;
    ASSERT_EQ(cu_get_error_1(&mine.p), CU_OK);
    EXPECT_EQ(mine.p->cu_error_id, 100);
    EXPECT_EQ(textOf(mine.p), "main 100");
}

}  // namespace

// A holder filled through ErrorOut owns exactly what the call left: a record replaces (and
// releases) what it held, a call that leaves nothing empties it. The leak checker of the
// sanitizer build sees a record that is lost on the way.
TEST(CuErrorRecord, HolderTakesWhatTheCallLeft) {
    auto package = [](cu_error_t** out, int id) {
        if (id == 0) return 0;
        return cu_pkg_error_1(out, id, nullptr, nullptr, 0, -1, "error %1$d", id);
    };
    nimba::ErrorPtr err;
    package(nimba::ErrorOut(err), 7);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->cu_error_id, 7);
    package(nimba::ErrorOut(err), 8);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->cu_error_id, 8);
    package(nimba::ErrorOut(err), 0);
    EXPECT_EQ(err, nullptr);

    // Handing a record over: release() leaves the holder empty and the receiver owning it.
    package(nimba::ErrorOut(err), 9);
    cu_error_t* handedOver = err.release();
    EXPECT_EQ(err, nullptr);
    nimba::ErrorPtr receiver(handedOver);
    EXPECT_EQ(receiver->cu_error_id, 9);
}
