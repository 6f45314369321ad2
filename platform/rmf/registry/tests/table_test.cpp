// Rows, defaults and "not stored" across a reopen; reads, writes, adds and deletes by row and
// by key; what each refused call throws; class tables; permanent row filters; schema growth.
#include <gtest/gtest.h>

#include <functional>

#include "cu/cu.h"
#include "registry_fixture.h"

using namespace regtest;
using ostrel_rmf::RMBaseTable;
using ostrel_rmf::RMTree;

namespace {

// The string a read gives ("(null)" for a NULL pointer), with its stored flag.
struct Seen {
    std::string text;
    int stored;
    // Compares text and flag, so a Mode of "Unmanaged" that comes from the default differs from
    // one that was written.
    bool operator==(const Seen&) const = default;
};

// Only for string columns, since the type passed to readByKey also decides how the value is freed.
// The text is copied into Seen before v frees it.
Seen readString(RMBaseTable* t, uint32_t n, const char* col) {
    int stored = -1;
    Value v = readByKey(t, handle(n), col, QZ_CHAR_PTR, &stored);
    return {v.v().ptr_char == nullptr ? "(null)" : v.v().ptr_char, stored};
}

// Row 1 stores an empty RemoteShell, row 2 leaves every column with a default or without a value
// unwritten, and row 3 writes both RemoteShell and Mode. Handles 1 to 3 must be unused.
void fillThree(RMBaseTable* t) {
    addRow(t, node(1, "n1", 11).set("RemoteShell", Value::str("")));
    addRow(t, node(2, "n2", 22));
    addRow(t, node(3, "n3", 33)
                  .set("RemoteShell", Value::str("/usr/bin/ssh"))
                  .set("Mode", Value::str("Managed")));
}

TEST(RegistryTable, DefaultsNotStoredAndEmptyStayApartAcrossReopen) {
    struct Case {
        uint32_t row;
        const char* column;
        Seen expected;
    };
    const Case cases[] = {
        {1, "RemoteShell", {"", 1}},        // a stored empty string
        {2, "RemoteShell", {"(null)", 0}},  // never written, no default: not stored
        {3, "RemoteShell", {"/usr/bin/ssh", 1}},
        {1, "Mode", {"Unmanaged", 0}},  // never written: the default
        {3, "Mode", {"Managed", 1}},
    };
    // Runs on the table just filled and again on the reopened one, so both must give the same
    // values and flags. An ASSERT in it leaves only the lambda, not the test.
    auto check = [&](RMBaseTable* t) {
        for (const Case& c : cases) {
            EXPECT_EQ(readString(t, c.row, c.column), c.expected) << c.row << " " << c.column;
        }
        int stored = -1;
        Value variety = readByKey(t, handle(2), "Variety", QZ_UINT32, &stored);
        EXPECT_EQ(variety.v().val_uint32, 1u);
        EXPECT_EQ(stored, 0);
        // Load has no default, so the value reads as 0.0, and only the flag tells this from a
        // stored zero.
        Value load = readByKey(t, handle(2), "Load", QZ_FLOAT64, &stored);
        EXPECT_EQ(load.v().val_float64, 0.0);
        EXPECT_EQ(stored, 0);
        Value groups = readByKey(t, handle(2), "Groups", QZ_CHAR_PTR_ARRAY, &stored);
        ASSERT_NE(groups.v().ptr_array, nullptr);  // the default is the empty array, not NULL
        EXPECT_EQ(groups.v().ptr_array->element_count, 0u);
        EXPECT_EQ(stored, 0);
        EXPECT_EQ(hostnames(t), (std::vector<std::string>{"n1", "n2", "n3"}));
    };
    {
        OpenNodes t;
        fillThree(t.table);
        check(t.table);
    }
    // The first table was closed at the end of its block, so these reads depend on what the tree
    // kept.
    OpenNodes reopened;
    check(reopened.table);
}

// A visit of many rows gives each value as a read gives it (stored, default, not stored: NULL),
// by selection in row order, by key in the keys' order, and in pieces.
TEST(RegistryTable, VisitsGiveTheValuesReadsGive) {
    OpenNodes t;
    fillThree(t.table);
    const char* cols[] = {"Hostname", "RemoteShell", "Mode", "Variety", "Load"};
    // Turns a row into one line, by position: three strings, then Variety, then whether Load is
    // there. It depends on the order of cols. A null entry means not stored and without default,
    // so row 2 becomes "n2,(null),Unmanaged,1,(null)".
    auto text = [](const qz_value_t* const v[]) {
        std::string s;
        for (int i = 0; i < 3; ++i) s += (v[i] == nullptr ? "(null)" : v[i]->ptr_char) + std::string(",");
        s += v[3] == nullptr ? "(null)" : std::to_string(v[3]->val_uint32);
        return s + (v[4] == nullptr ? ",(null)" : ",stored");
    };
    std::vector<std::string> all;
    // A null selection visits every row.
    t->visitRows(cols, 5, nullptr, [&](const qz_value_t* const v[]) { all.push_back(text(v)); });
    EXPECT_EQ(all, (std::vector<std::string>{"n1,,Unmanaged,1,(null)", "n2,(null),Unmanaged,1,(null)",
                                             "n3,/usr/bin/ssh,Managed,1,(null)"}));
    std::vector<std::string> some;
    t->visitRows(cols, 5, "Mode == \"Unmanaged\"",
                 [&](const qz_value_t* const v[]) { some.push_back(text(v)); });
    // Rows 1 and 2 match through the default Mode; row 3 stores "Managed".
    EXPECT_EQ(some, std::vector<std::string>(all.begin(), all.begin() + 2));

    // Out of row order and with one unknown handle, so the answer shows whether the visit follows
    // the keys.
    qz_resource_handle_t h[] = {handle(3), handle(9), handle(1)};
    qz_value_t keys[3];
    // The keys only point into h, which must outlive the call below.
    for (int i = 0; i < 3; ++i) keys[i].ptr_rsrc_handle = &h[i];
    std::vector<std::string> byKey;
    // The visitor is called once for each key, with the key's position. An unknown key gets a null
    // row instead of an error, so handle 9 gives "1:no row".
    t->visitRowsByKey(QZ_RSRC_HANDLE_PTR, keys, 3, cols, 5,
                      [&](uint32_t i, const qz_value_t* const v[]) {
                          byKey.push_back(std::to_string(i) + ":" + (v ? text(v) : "no row"));
                      });
    EXPECT_EQ(byKey, (std::vector<std::string>{"0:" + all[2], "1:no row", "2:" + all[0]}));

    // In pieces: the rows are those of the moment it opens, their values those of each piece's
    // moment; a row deleted before its piece is passed over, one added later is not read.
    std::unique_ptr<ostrel_rmf::RMRowCursor> cursor = t->openRows(cols, 5, nullptr);
    std::vector<std::string> pieces;
    // Asks for at most max rows and records them as one string, or "end" once next returns false.
    auto piece = [&](uint32_t max) {
        std::string p;
        bool any = cursor->next(max, [&](const qz_value_t* const v[]) { p += "[" + text(v) + "]"; });
        pieces.push_back(any ? p : "end");
    };
    // Reads n1 alone, so the delete, the update and the add that follow all happen between two
    // pieces.
    piece(1);
    qz_resource_handle_t h2 = handle(2);
    t->deleteRows("ResourceHandle == $RH", &h2);
    updateByKey(t.table, handle(3), Cells().set("Mode", Value::str("Unmanaged")));
    addRow(t.table, node(4, "n4", 44));
    // Has room for five rows but gets one: n2 is gone, n3 shows its new Mode, and n4 came after
    // the cursor was opened.
    piece(5);
    piece(5);
    EXPECT_EQ(pieces, (std::vector<std::string>{"[" + all[0] + "]",
                                                "[n3,/usr/bin/ssh,Unmanaged,1,(null)]", "end"}));

    const char* unknown[] = {"Hostname", "NoSuchColumn"};
    int visits = 0;
    EXPECT_EQ(errorIdOf([&] { t->visitRows(unknown, 2, nullptr, [&](auto) { ++visits; }); }),
              ostrel_rmf::RM_REGISTRY_ENOCOLUMN);
    EXPECT_EQ(errorIdOf([&] { t->visitRows(cols, 1, "Hostname ==", [&](auto) { ++visits; }); }),
              ostrel_rmf::RM_REGISTRY_EBADSELECT);
    EXPECT_EQ(errorIdOf([&] { t->openRows(cols, 1, "Hostname =="); }),
              ostrel_rmf::RM_REGISTRY_EBADSELECT);
    // A bad column or selection has to be refused before the first row is handed over, so a
    // visitor never sees part of an answer.
    EXPECT_EQ(visits, 0);
}

TEST(RegistryTable, ReadsHandOutCopiesTheCallerOwns) {
    OpenNodes t;
    fillThree(t.table);
    char* first = nullptr;
    char* second = nullptr;
    t->getFieldsByIndexV(0, 1, "Hostname", &first);
    t->getFieldsByIndexV(0, 1, "Hostname", &second);
    ASSERT_NE(first, nullptr);
    // Compares the pointers, not the text: two reads of one cell must give separate memory.
    EXPECT_NE(first, second);
    // Writing into one copy may change neither the other copy nor the table, which the checks
    // below establish.
    first[0] = 'X';
    std::free(first);
    EXPECT_STREQ(second, "n1");
    std::free(second);
    EXPECT_EQ(hostnames(t.table)[0], "n1");
}

TEST(RegistryTable, TypedOutputsOfGetFieldsByIndexV) {
    OpenNodes t;
    addRow(t.table, node(9, "n9", 99, {7, 8}));
    qz_resource_handle_t* h = nullptr;
    uint32_t variety = 0;
    qz_array_t* ids = nullptr;
    qz_value_t uid{};
    int32_t status = 0;
    // The count is the number of name and output pairs. An output is a pointer of the column's own
    // type or a qz_value_t, as UniversalId shows. Variety and Status were not written, so they
    // give their defaults 1 and -1.
    t->getFieldsByIndexV(0, 5, "ResourceHandle", &h, "Variety", &variety, "NodeIDs", &ids,
                         "UniversalId", &uid, "Status", &status);
    ASSERT_NE(h, nullptr);
    qz_resource_handle_t want = handle(9);
    EXPECT_TRUE(qz_handle_equal(h, &want));
    EXPECT_EQ(variety, 1u);
    ASSERT_NE(ids, nullptr);
    ASSERT_EQ(ids->element_count, 2u);
    EXPECT_EQ(ids->elements[1].val_uint64, 8u);
    EXPECT_EQ(uid.val_uint64, 99u);
    EXPECT_EQ(status, -1);
    // The caller owns pointer results; the handle is one block, while the array has its own
    // release function that takes the element type.
    std::free(h);
    qz_array_free(QZ_UINT64_ARRAY, ids);

    // Variety is a uint32 column, so a string output is refused, and so is a uint64 one: there is
    // no widening.
    char* wrong = nullptr;
    uint64_t alsoWrong = 0;
    EXPECT_EQ(errorIdOf([&] { t->getFieldsByIndexV(0, 1, "Variety", &wrong); }),
              ostrel_rmf::RM_REGISTRY_ETYPE);
    EXPECT_EQ(errorIdOf([&] { t->getFieldsByIndexV(0, 1, "Variety", &alsoWrong); }),
              ostrel_rmf::RM_REGISTRY_ETYPE);
    // Announces two pairs but passes one, which must be reported as a bad argument.
    EXPECT_EQ(errorIdOf([&] { t->getFieldsByIndexV(0, 2, "Variety", &variety); }),
              ostrel_rmf::RM_REGISTRY_EARG);
    EXPECT_EQ(wrong, nullptr);
}

// The calls run one after another on one table, so a refused call that left something behind would
// show in the checks at the end.
TEST(RegistryTable, RefusedCallsThrowAndChangeNothing) {
    OpenNodes t;
    fillThree(t.table);
    qz_resource_handle_t unknown = handle(77);
    struct Case {
        const char* what;
        std::function<void()> call;
        int expected;
    };
    // The lambdas hold references to t and unknown and run only in the loop below.
    const Case cases[] = {
        {"row out of range",
         [&] {
             char* s = nullptr;
             // There are three rows, numbered 0 to 2, so 3 is the first number out of range.
             t->getFieldsByIndexV(3, 1, "Hostname", &s);
         },
         ostrel_rmf::RM_REGISTRY_ENOROW},
        {"unknown key", [&] { readByKey(t.table, unknown, "Hostname", QZ_CHAR_PTR); },
         ostrel_rmf::RM_REGISTRY_ENOROW},
        {"unknown column", [&] { readByKey(t.table, handle(1), "Nope", QZ_CHAR_PTR); },
         ostrel_rmf::RM_REGISTRY_ENOCOLUMN},
        {"wrong key type",
         [&] {
             const char* name = "Hostname";
             qz_value_t out{};
             t->getFieldsByKey(QZ_UINT64, qz_value_t{.val_uint64 = 1}, 1, &name, &out);
         },
         ostrel_rmf::RM_REGISTRY_ETYPE},
        {"duplicate key on add", [&] { addRow(t.table, node(2, "other", 5)); },
         ostrel_rmf::RM_REGISTRY_EDUPKEY},
        {"key of another row",
         [&] {
             // Handle 2 belongs to n2, and a change of key must keep keys unique just as an add
             // does.
             updateByKey(t.table, handle(1), Cells().set("ResourceHandle", Value::hnd(handle(2))));
         },
         ostrel_rmf::RM_REGISTRY_EDUPKEY},
        {"wrong value type, after a good one",
         [&] {
             // Status is int32, so the uint32 value is refused. Mode comes first and is valid, so
             // a write that applied cells one by one would leave "Changed" behind; the read of
             // Mode after the loop would show it.
             updateByKey(t.table, handle(1),
                         Cells().set("Mode", Value::str("Changed")).set("Status", Value::u32(4)));
         },
         ostrel_rmf::RM_REGISTRY_ETYPE},
        {"unknown column in a write, after a good one",
         [&] {
             updateByKey(t.table, handle(1),
                         Cells().set("Mode", Value::str("Changed")).set("Nope", Value::u32(4)));
         },
         ostrel_rmf::RM_REGISTRY_ENOCOLUMN},
        {"write to an unknown key",
         [&] { updateByKey(t.table, unknown, Cells().set("Mode", Value::str("Changed"))); },
         ostrel_rmf::RM_REGISTRY_ENOROW},
        {"delete without a selection", [&] { t->deleteRows(nullptr); },
         ostrel_rmf::RM_REGISTRY_EARG},
        {"sync mode 2", [&] { t->setSyncMode(2); }, ostrel_rmf::RM_REGISTRY_EARG},
        {"table option 3",
         [&] {
             ostrel_rmf::RMCreateResourceTable(t.tree.get(), "/XELO/Other/Resources", kNodeDefs,
                                               kNodeDefCount, "ResourceHandle", nullptr, 3);
         },
         ostrel_rmf::RM_REGISTRY_EARG},
        {"the same table twice",
         [&] {
             // t still has this table open on the same tree.
             ostrel_rmf::RMCreateResourceTable(t.tree.get(), kNodes, kNodeDefs, kNodeDefCount,
                                               "ResourceHandle", nullptr, 1);
         },
         ostrel_rmf::RM_REGISTRY_EARG},
        {"a bad permanent selection",
         [&] {
             // A permanent selection is parsed when the table is opened, so the missing value is
             // reported here and not at the first read.
             ostrel_rmf::RMCreateResourceTable(t.tree.get(), "/XELO/Other/Resources", kNodeDefs,
                                               kNodeDefCount, "ResourceHandle", "NodeIDs==", 1);
         },
         ostrel_rmf::RM_REGISTRY_EBADSELECT},
    };
    // errorIdOf gives 0 when nothing is thrown, so a call that is wrongly accepted fails as well.
    for (const Case& c : cases) EXPECT_EQ(errorIdOf(c.call), c.expected) << c.what;
    // Nothing of the refused writes was applied, in memory or on disk.
    EXPECT_EQ(readString(t.table, 1, "Mode"), (Seen{"Unmanaged", 0}));
    // Neither the refused add nor the refused delete changed the number of rows.
    EXPECT_EQ(t->getRowCount(), 3u);
}

TEST(RegistryTable, WritesByRowAndKeyAndClearingPersist) {
    {
        OpenNodes t;
        fillThree(t.table);
        const char* names[] = {"Mode", "Status"};
        Value mode = Value::str("Managed");
        Value status = Value::i32(3);
        // Names, values and types are parallel arrays. The values are only pointed to, so mode and
        // status must live until the call returns.
        const qz_value_t* values[] = {&mode.v(), &status.v()};
        const qz_data_type_t types[] = {QZ_CHAR_PTR, QZ_INT32};
        t->updateFieldsByIndex(1, 2, names, values, types);  // row 1 is n2
        // A NULL string clears the stored cell: it reads as never written again.
        updateByKey(t.table, handle(3), Cells().set("Mode", Value::str(nullptr)));
        updateByKey(t.table, handle(1), Cells().set("Hostname", Value::str("n1-renamed")));
    }
    // A new table on the same tree, so the checks below see what was kept after closing.
    OpenNodes t;
    EXPECT_EQ(readString(t.table, 2, "Mode"), (Seen{"Managed", 1}));
    EXPECT_EQ(readByKey(t.table, handle(2), "Status", QZ_INT32).v().val_int32, 3);
    // Row 3 stored "Managed" before it was cleared, so the default with flag 0 shows that the
    // clearing itself was kept.
    EXPECT_EQ(readString(t.table, 3, "Mode"), (Seen{"Unmanaged", 0}));
    EXPECT_EQ(hostnames(t.table), (std::vector<std::string>{"n1-renamed", "n2", "n3"}));
}

TEST(RegistryTable, DeleteByBoundHandleRemovesExactlyThatRow) {
    {
        OpenNodes t;
        fillThree(t.table);
        qz_resource_handle_t h2 = handle(2);
        EXPECT_EQ(t->deleteRows("ResourceHandle == $RH", &h2), 1u);
        // Deleting a row that is already gone gives a count of 0 and no error.
        EXPECT_EQ(t->deleteRows("ResourceHandle == $RH", &h2), 0u);
        EXPECT_EQ(t->deleteRows("ResourceHandle == $RH"), 0u);  // unbound: no row matches
        EXPECT_EQ(hostnames(t.table), (std::vector<std::string>{"n1", "n3"}));
        // Row numbers close up; a new row goes last.
        addRow(t.table, node(4, "n4", 44));
        EXPECT_EQ(hostnames(t.table), (std::vector<std::string>{"n1", "n3", "n4"}));
    }
    OpenNodes t;
    // The row order survives the reopen along with the rows.
    EXPECT_EQ(hostnames(t.table), (std::vector<std::string>{"n1", "n3", "n4"}));
    EXPECT_EQ(errorIdOf([&] { readByKey(t.table, handle(2), "Hostname", QZ_CHAR_PTR); }),
              ostrel_rmf::RM_REGISTRY_ENOROW);
}

TEST(RegistryTable, ClassTableHasExactlyOneRow) {
    static const qz_value_t one[] = {{.val_uint32 = 1}};
    // The entry with the null name does not end the list: Note comes after it and is still a
    // usable column. The count of 3 passed below includes that entry.
    static const RMPersAttrDefs classDefs[] = {{"Variety", QZ_UINT32, 0, one, 1, 0x20, 0x2, 0},
                                               {nullptr, QZ_UNKNOWN, 0, nullptr, 0, 0, 0, 0},
                                               {"Note", QZ_CHAR_PTR, 0, nullptr, 0, 0, 0x2, 0}};
    // Round 0 writes Note and round 1 opens the table again and reads it. Round 0 needs a tree in
    // which Note was never written.
    for (int round = 0; round < 2; ++round) {
        RMTree tree(kTreePath);
        tree.mountTree();
        RMBaseTable* cls =
            ostrel_rmf::RMCreateClassTable(&tree, "/XELO/TestNode/Class", classDefs, 3, "Variety");
        tree.unmountTree();
        // No row was added by the test, so opening makes the single row, and the second opening
        // must not add another.
        EXPECT_EQ(cls->getRowCount(), 1u);
        uint32_t variety = 0;
        char* note = nullptr;
        cls->getFieldsByIndexV(0, 2, "Variety", &variety, "Note", &note);
        EXPECT_EQ(variety, 1u);
        if (round == 0) {
            EXPECT_EQ(note, nullptr);
            Value v = Value::str("kept");
            const char* name = "Note";
            // Points into v, which owns the string and has to live through the update.
            const qz_value_t* vp = &v.v();
            qz_data_type_t type = QZ_CHAR_PTR;
            cls->updateFieldsByIndex(0, 1, &name, &vp, &type);
        } else {
            ASSERT_NE(note, nullptr);
            EXPECT_STREQ(note, "kept");
        }
        std::free(note);
        // Must come before the tree goes out of scope at the end of the round.
        tree.closeTable(cls);
    }
}

TEST(RegistryTable, PermanentFilterShowsOnlyMatchingRowsAndKeepsTheOthers) {
    {
        OpenNodes all;
        // Rows 1 and 3 carry node id 7, the one the filter below asks for; row 2 does not.
        addRow(all.table, node(1, "mine", 1, {7}));
        addRow(all.table, node(2, "theirs", 2, {8}));
        addRow(all.table, node(3, "shared", 3, {8, 7}));
    }
    {
        OpenNodes mine("NodeIDs==0x0000000000000007");
        EXPECT_EQ(hostnames(mine.table), (std::vector<std::string>{"mine", "shared"}));
        // Row 2 is stored, but through the filter its key is as unknown as one never added.
        EXPECT_EQ(errorIdOf([&] { readByKey(mine.table, handle(2), "Hostname", QZ_CHAR_PTR); }),
                  ostrel_rmf::RM_REGISTRY_ENOROW);
        // The pattern matches every name, yet only the two visible rows go; "theirs" must survive
        // a delete made through this view.
        EXPECT_EQ(mine->deleteRows("Hostname?=\"*\""), 2u);
        // A row added that does not match is stored but not shown.
        addRow(mine.table, node(4, "elsewhere", 4, {9}));
        EXPECT_EQ(mine->getRowCount(), 0u);
    }
    OpenNodes all;
    // Opened without the filter, the table shows both rows the view had hidden, in the order they
    // were added.
    EXPECT_EQ(hostnames(all.table), (std::vector<std::string>{"theirs", "elsewhere"}));
}

TEST(RegistryTable, SchemaGrowthKeepsStoredRows) {
    // The old table uses the first four definitions, so new columns must be appended to kNodeDefs
    // for this to remain a true prefix.
    const uint32_t oldCount = 4;  // ResourceHandle, Hostname, UniversalId, NodeIDs
    {
        OpenNodes old(nullptr, kNodeDefs, oldCount);
        addRow(old.table, node(1, "n1", 11));
        addRow(old.table, node(2, "n2", 22));
    }
    {
        OpenNodes grown;
        EXPECT_EQ(hostnames(grown.table), (std::vector<std::string>{"n1", "n2"}));
        // The row was written before Mode existed, so it reads as the default and not stored.
        EXPECT_EQ(readString(grown.table, 1, "Mode"), (Seen{"Unmanaged", 0}));
        updateByKey(grown.table, handle(1), Cells().set("Mode", Value::str("Managed")));
    }
    {
        // An older version that does not know Mode leaves its cell alone.
        OpenNodes old(nullptr, kNodeDefs, oldCount);
        updateByKey(old.table, handle(1), Cells().set("Hostname", Value::str("n1b")));
    }
    {
        // A column redefined with another type reads as never written; its cell survives.
        RMPersAttrDefs changed[kNodeDefCount];
        // Works on a copy because kNodeDefs is const and shared. Index 7 must remain the position
        // of Mode.
        std::copy(std::begin(kNodeDefs), std::end(kNodeDefs), changed);
        changed[7].data_type = QZ_UINT32;  // Mode
        // The old default holds a string pointer, which would be meaningless in a uint32 column.
        changed[7].default_value = nullptr;
        changed[7].default_count = 0;
        OpenNodes retyped(nullptr, changed, kNodeDefCount);
        int stored = -1;
        // The stored string "Managed" must not be read as a number: the value is 0 and the flag
        // below says not stored.
        EXPECT_EQ(readByKey(retyped.table, handle(1), "Mode", QZ_UINT32, &stored).v().val_uint32,
                  0u);
        EXPECT_EQ(stored, 0);
    }
    OpenNodes grown;
    EXPECT_EQ(hostnames(grown.table), (std::vector<std::string>{"n1b", "n2"}));
    // "Managed" has outlived both the writer that did not know the column and the opening under
    // another type.
    EXPECT_EQ(readString(grown.table, 1, "Mode"), (Seen{"Managed", 1}));
}

TEST(RegistryTable, SubTablesAreReadOnlySnapshots) {
    OpenNodes t;
    fillThree(t.table);
    const char* cols[] = {"Hostname", "RemoteShell"};
    // Takes n1 and n3, with two columns only; these columns are all the sub-table knows.
    RMBaseTable* sub = t->select(cols, 2, "Hostname != \"n2\"");
    addRow(t.table, node(4, "n4", 44));  // not in the snapshot
    EXPECT_EQ(hostnames(sub), (std::vector<std::string>{"n1", "n3"}));
    int stored[2] = {-1, -1};
    qz_value_t out[2] = {};
    sub->getFieldsByIndex(0, 2, cols, out, stored);
    EXPECT_EQ(stored[1], 1);  // the stored empty RemoteShell of n1
    EXPECT_STREQ(out[1].ptr_char, "");
    // Values read from a sub-table belong to the caller too, so both strings are freed here.
    std::free(out[0].ptr_char);
    std::free(out[1].ptr_char);
    // Mode exists in the full table but was not among the selected columns, so the sub-table
    // reports it as unknown.
    EXPECT_EQ(errorIdOf([&] {
                  char* s;
                  sub->getFieldsByIndexV(0, 1, "Mode", &s);
              }),
              ostrel_rmf::RM_REGISTRY_ENOCOLUMN);
    // Changes go through the full table only; a sub-table refuses adds and deletes alike.
    EXPECT_EQ(errorIdOf([&] { addRow(sub, node(5, "n5", 55)); }),
              ostrel_rmf::RM_REGISTRY_EREADONLY);
    EXPECT_EQ(errorIdOf([&] { sub->deleteRows("Hostname==\"n1\""); }),
              ostrel_rmf::RM_REGISTRY_EREADONLY);
    t.tree->closeTable(sub);
    // Three rows and the later n4: neither the refused calls nor closing the sub-table touched the
    // table it came from.
    EXPECT_EQ(t->getRowCount(), 4u);
}

TEST(RegistryTable, CloseTableNeverThrows) {
    OpenNodes t;
    // Clears any earlier error, so the one read below must come from closeTable.
    cu_clear_error_1();
    int notATable = 0;
    // A pointer that is no table of this tree. The failure is left as the current cu error instead
    // of being thrown, so the test fetches it from there.
    t.tree->closeTable(reinterpret_cast<RMBaseTable*>(&notATable));
    cu_error_t* err = nullptr;
    ASSERT_EQ(cu_get_error_1(&err), 0);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->cu_error_id, ostrel_rmf::RM_REGISTRY_EARG);
    // The fetched error is released by the caller once its id has been checked.
    cu_rel_error_1(err);
    // Null must not throw either.
    t.tree->closeTable(nullptr);
}

}  // namespace
