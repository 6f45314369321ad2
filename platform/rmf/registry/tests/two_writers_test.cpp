// Two writers on one database, as the two daemons of a management server share their tree:
// while one holds the write lock the other waits and then writes; every change answered as
// done is in the database, and a change that could not get the lock in time is answered as
// failed and applied nowhere.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "cu/root.h"
#include "registry_fixture.h"
#include "tree_store.h"

using namespace regtest;

namespace {

constexpr const char* kFirst = "/XELO/First/Resources";
constexpr const char* kSecond = "/XELO/Second/Resources";

std::string databaseFile() { return nimba::rooted(kTreePath) + "/registry.db"; }

std::string hostOf(const char* table, uint32_t i) {
    return std::string(table) + "#" + std::to_string(i);
}

// A connection of its own holding the database's write lock until release().
class LockHolder {
  public:
    LockHolder() {
        EXPECT_EQ(sqlite3_open(databaseFile().c_str(), &db_), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    void release() {
        if (db_ == nullptr) return;
        EXPECT_EQ(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db_);
        db_ = nullptr;
    }
    ~LockHolder() { release(); }

  private:
    sqlite3* db_ = nullptr;
};

// Each tree object is a store (a connection) of its own, as each daemon has; both write their
// own table at once, durably or logged and synced now and then.
TEST(RegistryTwoWriters, BothWriteAtOnceAndEveryAnsweredChangeIsStored) {
    constexpr uint32_t kRows = 120;
    struct Case {
        int firstMode, secondMode;
    };
    for (const Case c : {Case{0, 0}, Case{0, 1}, Case{1, 1}}) {
        SCOPED_TRACE(std::to_string(c.firstMode) + "/" + std::to_string(c.secondMode));
        std::atomic<int> ready{0};
        auto write = [&](const char* path, int mode, uint32_t base) {
            try {
                ostrel_rmf::RMTree tree(kTreePath);
                tree.mountTree();
                ostrel_rmf::RMCachedTable* t = ostrel_rmf::RMCreateResourceTable(
                    &tree, path, kNodeDefs, kNodeDefCount, "ResourceHandle", nullptr, 1);
                tree.unmountTree();
                t->deleteRows("Hostname?=\"*\"");
                t->setSyncMode(mode);
                ++ready;
                while (ready.load() < 2) {
                }
                for (uint32_t i = 0; i < kRows; ++i) {
                    addRow(t, node(base + i, hostOf(path, i), i));
                    updateByKey(t, handle(base + i),
                                Cells().set("Mode", Value::str(hostOf(path, i).c_str())));
                    if (mode == 1 && i % 16 == 15) t->sync();
                }
                tree.closeTable(t);
            } catch (const std::exception& e) {
                ADD_FAILURE() << path << ": " << e.what();
            }
        };
        std::thread a(write, kFirst, c.firstMode, 0);
        std::thread b(write, kSecond, c.secondMode, 10000);
        a.join();
        b.join();
        // A new store reads what the database holds.
        ostrel_rmf::RMTree tree(kTreePath);
        tree.mountTree();
        for (const auto& [path, base] : {std::pair{kFirst, 0u}, std::pair{kSecond, 10000u}}) {
            ostrel_rmf::RMCachedTable* t = ostrel_rmf::RMCreateResourceTable(
                &tree, path, kNodeDefs, kNodeDefCount, "ResourceHandle", nullptr, 1);
            EXPECT_EQ(t->getRowCount(), kRows) << path;
            for (uint32_t i = 0; i < kRows; ++i) {
                Value mode = readByKey(t, handle(base + i), "Mode", QZ_CHAR_PTR);
                ASSERT_NE(mode.v().ptr_char, nullptr) << path << " " << i;
                EXPECT_EQ(std::string(mode.v().ptr_char), hostOf(path, i));
            }
            tree.closeTable(t);
        }
        tree.unmountTree();
    }
}

// A change made while another connection holds the lock is answered only once it is written.
TEST(RegistryTwoWriters, AWriteWaitsForTheOtherWriterThenIsStored) {
    OpenNodes t;
    t->deleteRows("Hostname?=\"*\"");
    addRow(t.table, node(1, "n1", 1));
    LockHolder other;
    std::atomic<bool> answered{false};
    std::thread writer([&] {
        try {
            updateByKey(t.table, handle(1), Cells().set("Mode", Value::str("Managed")));
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        answered.store(true);
    });
    // The writer cannot finish while the lock is held, whether it waits a moment or long.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(answered.load());
    other.release();
    writer.join();
    EXPECT_TRUE(answered.load());
    t.tree->closeTable(t.table);
    t.table = nullptr;
    OpenNodes again;
    Value after = readByKey(again.table, handle(1), "Mode", QZ_CHAR_PTR);
    EXPECT_STREQ(after.v().ptr_char, "Managed");
}

// Past the busy time-out the change fails; the database does not hold it.
TEST(RegistryTwoWriters, AWriteThatCannotGetTheLockInTimeFailsAndIsNotStored) {
    using ostrel_rmf::registry_detail::TreeStore;
    const std::string dir = nimba::rooted(kTreePath);
    {
        ostrel_rmf::RMTree tree(kTreePath);  // makes the directory and the database
        tree.mountTree();
        tree.unmountTree();
    }
    TreeStore store(dir, std::chrono::milliseconds(100));
    TreeStore::Contents contents;
    const int64_t table = store.openTable("/XELO/Timed/Resources", "ResourceHandle", &contents);
    const std::string value = "v";
    {
        LockHolder other;
        for (bool durable : {true, false}) {
            SCOPED_TRACE(durable);
            EXPECT_EQ(errorIdOf([&] {
                          store.addRow(table, contents.nextRow, {{"Hostname", value}}, durable);
                      }),
                      ostrel_rmf::RM_REGISTRY_ESTORAGE);
        }
    }
    TreeStore::Contents now;
    TreeStore(dir).openTable("/XELO/Timed/Resources", "ResourceHandle", &now);
    EXPECT_TRUE(now.rows.empty());
    EXPECT_TRUE(now.cells.empty());
    // Free again, the same store writes.
    store.addRow(table, contents.nextRow, {{"Hostname", value}}, true);
    TreeStore::Contents written;
    TreeStore(dir).openTable("/XELO/Timed/Resources", "ResourceHandle", &written);
    EXPECT_EQ(written.rows.size(), 1u);
}

}  // namespace
