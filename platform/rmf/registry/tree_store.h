// The database of one registry tree: "registry.db" in the tree's directory, in WAL mode, with
// three tables:
//   rm_tables(id, path, key_column, syncs)   one entry per registry table ever made
//   rm_rows(tbl, row)                        the rows of every table (row numbers only grow)
//   rm_cells(tbl, row, col, val)             the stored cells: the codec's encoding of a value
// A cell is keyed by its column's name, so definition tables may grow or shrink across
// versions without touching stored data.
//
// A writer that finds the database's write lock held by another connection (another process
// sharing the tree) tries again after short pauses (50 us to 1 ms) until the busy time-out
// (30 s); then the change fails and nothing of it is applied.
//
// Each change is one transaction. A durable change commits with synchronous=FULL (on disk when
// it returns); a logged change with synchronous=NORMAL (in the log, in the system's page cache:
// it survives the process, not a power loss) until flush() writes the log to disk and copies it
// into the database (a checkpoint; also made when the log grows large). One mutex
// guards the connection; callers may hold their table's mutex around a call (lock order:
// table, then store).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cu/thread_annotations.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ostrel_rmf::registry_detail {

class TreeStore {
  public:
    // Opens (creating when needed) dir/registry.db; dir must exist. Throws CErrorException
    // RM_REGISTRY_ESTORAGE.
    explicit TreeStore(const std::string& dir);
    // The same with another busy time-out.
    TreeStore(const std::string& dir, std::chrono::milliseconds busyTimeout);
    ~TreeStore();
    TreeStore(const TreeStore&) = delete;
    TreeStore& operator=(const TreeStore&) = delete;

    struct StoredCell {
        int64_t row;
        std::string column;
        std::string value;  // encoded
    };
    struct Contents {
        std::vector<int64_t> rows;  // ascending
        std::vector<StoredCell> cells;
        int64_t nextRow = 0;  // above every row ever stored
    };

    // The id of the table at path (made on first use) and what it holds.
    int64_t openTable(const std::string& path, const std::string& keyColumn, Contents* contents);

    // One cell to write: an encoded value, or nothing to delete the stored cell.
    struct CellWrite {
        std::string_view column;
        std::optional<std::string> value;
    };

    // Writes cells of an existing row; adds a row with its cells; deletes rows and their
    // cells. Each is one transaction.
    void writeCells(int64_t table, int64_t row, const std::vector<CellWrite>& cells, bool durable);
    void addRow(int64_t table, int64_t row, const std::vector<CellWrite>& cells, bool durable);
    void deleteRows(int64_t table, const std::vector<int64_t>& rows, bool durable);

    // Writes every change logged so far to disk: one durable commit (which flushes the whole
    // log) and a checkpoint of the log into the database.
    void flush(int64_t table);

  private:
    class Txn;
    sqlite3_stmt* prepare(const char* sql) REQUIRES(dbMutex_);
    void exec(const char* sql) REQUIRES(dbMutex_);
    // exec, tried again while the database is locked, up to the busy time-out.
    void execWhileBusy(const char* sql) REQUIRES(dbMutex_);
    // The busy handler: false (give up) once the wait that began at try 0 reached the busy
    // time-out, else true after a short pause.
    bool waitWhileBusy(int tries) REQUIRES(dbMutex_);
    void setDurable(bool durable) REQUIRES(dbMutex_);
    [[noreturn]] void fail(const char* what) REQUIRES(dbMutex_);
    void putCells(int64_t table, int64_t row, const std::vector<CellWrite>& cells) REQUIRES(dbMutex_);
    void checkpoint() REQUIRES(dbMutex_);
    void maybeCheckpoint(bool durable) REQUIRES(dbMutex_);

    const std::chrono::milliseconds busyTimeout_;
    nimba::Mutex dbMutex_;
    sqlite3* db_ GUARDED_BY(dbMutex_) = nullptr;
    std::optional<bool> durable_ GUARDED_BY(dbMutex_);
    int walPages_ GUARDED_BY(dbMutex_) = 0;  // size of the log after the last commit
    std::chrono::steady_clock::time_point busySince_ GUARDED_BY(dbMutex_);
    sqlite3_stmt* insCell_ GUARDED_BY(dbMutex_) = nullptr;
    sqlite3_stmt* delCell_ GUARDED_BY(dbMutex_) = nullptr;
    sqlite3_stmt* insRow_ GUARDED_BY(dbMutex_) = nullptr;
    sqlite3_stmt* delRowCells_ GUARDED_BY(dbMutex_) = nullptr;
    sqlite3_stmt* delRow_ GUARDED_BY(dbMutex_) = nullptr;
    sqlite3_stmt* bumpSyncs_ GUARDED_BY(dbMutex_) = nullptr;
};

}  // namespace ostrel_rmf::registry_detail
