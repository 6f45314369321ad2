// The distributed-information library without a WBX daemon: rows are checked when they are
// put into a table object, so a bad row never reaches wbxd, and a refresh without a daemon
// says so.
#include "di/di.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Owns one table object for a scope. The field initializer sets t to null before the constructor
// body runs, and EXPECT_EQ does not stop the test, so after a failed init the destructor still
// runs and frees whatever t holds. Don't copy a Table: both copies would free the same handle.
struct Table {
    explicit Table(di_table_op_t op) { EXPECT_EQ(di_init_table_1(op, &t), DI_OK); }
    ~Table() { di_free_table_1(t); }
    di_table_t t = nullptr;
};

}  // namespace

TEST(DiTable, RowsAreCheckedWhenPut) {
    const char* one[] = {"node1"};
    const char* addr[] = {"10.0.0.1"};
    // manyp points into the strings of many, so many must outlive it and must not be changed once
    // the pointers are taken.
    std::vector<std::string> many(33, "n");
    std::vector<const char*> manyp;
    for (auto& s : many) manyp.push_back(s.c_str());
    std::string longName(256, 'a');
    const char* longp[] = {longName.c_str()};
    const char* nulls[] = {nullptr};
    struct Case {
        const char* what;
        di_table_op_t op;
        uint64_t uid;
        const char* host;
        const char* const* names;
        unsigned n;
        const char* const* addrs;
        unsigned m;
        int rc;
    };
    const char* badAddr1[] = {"10.0.0"};
    const char* badAddr2[] = {"::1"};
    // Differs from the accepted address only by the trailing blank, so parsing a valid prefix is
    // not enough.
    const char* badAddr3[] = {"10.0.0.1 "};
    const Case cases[] = {
        {"a good row", DI_OP_ADD, 7, "node1", one, 1, addr, 1, DI_OK},
        {"a row without lists", DI_OP_ADD, 7, "node1", nullptr, 0, nullptr, 0, DI_OK},
        {"node id 0", DI_OP_ADD, 0, "node1", one, 1, addr, 1, DI_EINVAL},
        {"no host", DI_OP_ADD, 7, nullptr, one, 1, addr, 1, DI_EINVAL},
        {"an empty host", DI_OP_WHOLE, 7, "", one, 1, addr, 1, DI_EINVAL},
        {"an overlong host", DI_OP_ADD, 7, longName.c_str(), one, 1, addr, 1, DI_EINVAL},
        {"an overlong name", DI_OP_ADD, 7, "node1", longp, 1, addr, 1, DI_EINVAL},
        {"33 names", DI_OP_ADD, 7, "node1", manyp.data(), 33, addr, 1, DI_EINVAL},
        {"a NULL name", DI_OP_ADD, 7, "node1", nulls, 1, addr, 1, DI_EINVAL},
        {"names counted but NULL", DI_OP_ADD, 7, "node1", nullptr, 2, addr, 1, DI_EINVAL},
        {"a short address", DI_OP_ADD, 7, "node1", one, 1, badAddr1, 1, DI_EINVAL},
        {"an IPv6 address", DI_OP_ADD, 7, "node1", one, 1, badAddr2, 1, DI_EINVAL},
        {"an address with a blank", DI_OP_ADD, 7, "node1", one, 1, badAddr3, 1, DI_EINVAL},
        {"a removal by id alone", DI_OP_REMOVE, 7, nullptr, nullptr, 0, nullptr, 0, DI_OK},
        {"a removal of id 0", DI_OP_REMOVE, 0, nullptr, nullptr, 0, nullptr, 0, DI_EINVAL},
    };
    // Each case gets a fresh table, freed at the end of its pass, so no earlier row or operation
    // can sway the result.
    for (const Case& c : cases) {
        Table t(c.op);
        EXPECT_EQ(di_mn_table_entry_1(t.t, c.uid, c.host, c.names, c.n, c.addrs, c.m), c.rc)
            << c.what;
    }
}

TEST(DiTable, ObjectsHoldOneTableAndKnownOperations) {
    di_table_t t = nullptr;
    for (di_table_op_t bad : {0u, 3u, 16u}) {
        EXPECT_EQ(di_init_table_1(bad, &t), DI_EINVAL) << bad;
        EXPECT_EQ(t, nullptr);
    }
    EXPECT_EQ(di_init_table_1(DI_OP_WHOLE, nullptr), DI_EINVAL);

    const char* members[] = {"node1", "node2"};
    Table nodes(DI_OP_WHOLE);
    // This call makes the object a node table. The group calls below then fail for that reason
    // alone: the same "g" row is accepted by groups further down.
    EXPECT_EQ(di_mn_null_table_1(nodes.t), DI_OK);
    EXPECT_EQ(di_ngn_table_entry_1(nodes.t, "g", members, 2), DI_EINVAL);
    EXPECT_EQ(di_ngn_null_table_1(nodes.t), DI_EINVAL);

    Table groups(DI_OP_ADD);
    EXPECT_EQ(di_ngn_table_entry_1(groups.t, "g", members, 2), DI_OK);
    EXPECT_EQ(di_ngn_table_entry_1(groups.t, "", members, 2), DI_EINVAL);
    EXPECT_EQ(di_ngn_table_entry_1(groups.t, nullptr, members, 2), DI_EINVAL);
    EXPECT_EQ(di_ngn_table_entry_1(groups.t, "g", nullptr, 1), DI_EINVAL);
    // The same arguments are accepted on a fresh DI_OP_ADD table in the test above; here the group
    // row already put in rules them out.
    EXPECT_EQ(di_mn_table_entry_1(groups.t, 7, "node1", nullptr, 0, nullptr, 0), DI_EINVAL);
    EXPECT_EQ(di_mn_null_table_1(nullptr), DI_EINVAL);
    di_free_table_1(nullptr);
}

TEST(DiTable, RefreshWithoutDaemonFailsAndNamelessTableHasNothingToSend) {
    // The fresh root has no wbxd socket.
    Table t(DI_OP_WHOLE);
    // Must come before di_mn_null_table_1: with no table named yet the answer is DI_UNCHANGED,
    // while the same refresh after that call needs the daemon and gives DI_ECONNECT.
    EXPECT_EQ(di_refresh_table_1(t.t), DI_UNCHANGED);
    EXPECT_EQ(di_mn_null_table_1(t.t), DI_OK);
    EXPECT_EQ(di_refresh_table_1(t.t), DI_ECONNECT);
    EXPECT_EQ(di_set_dd_1(), DI_ECONNECT);
    di_node_row_t* rows = nullptr;
    // Starts non-zero so that the check for 0 proves the failing call reset it.
    uint32_t n = 9;
    EXPECT_EQ(di_read_node_table_1(&rows, &n, nullptr), DI_ECONNECT);
    EXPECT_EQ(rows, nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(di_refresh_table_1(nullptr), DI_EINVAL);
}
