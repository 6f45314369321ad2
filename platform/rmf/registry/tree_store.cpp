// The SQLite database of a registry tree (see tree_store.h).
#include "tree_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "registry_error.h"
#include "rmf/registry.h"

namespace ostrel_rmf::registry_detail {

namespace {

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS rm_tables(id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE,"
    " key_column TEXT NOT NULL, syncs INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS rm_rows(tbl INTEGER NOT NULL, row INTEGER NOT NULL,"
    " PRIMARY KEY(tbl, row)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS rm_cells(tbl INTEGER NOT NULL, row INTEGER NOT NULL,"
    " col TEXT NOT NULL, val BLOB NOT NULL, PRIMARY KEY(tbl, row, col)) WITHOUT ROWID;";

// Log sizes (pages) at which a change is followed by a checkpoint: small after durable
// changes, large after logged ones, whose checkpoint is normally sync()'s.
constexpr int kCheckpointAfterDurable = 1000;
constexpr int kCheckpointAfterLogged = 65536;

// How long a writer waits for another process holding the database's write lock.
constexpr int kBusyTimeoutMs = 30000;

// The pauses between a waiting writer's tries: 50 us, doubled up to 1 ms. The other writer
// holds the lock for one commit (a disk sync at most), so the lock is taken soon after it is
// free, where SQLite's own handler sleeps a growing pause of up to 100 ms.
constexpr auto kFirstBusyPause = std::chrono::microseconds(50);
constexpr auto kLongestBusyPause = std::chrono::microseconds(1000);

// Resets a statement when a step sequence ends, whatever way it ends.
class StmtGuard {
  public:
    explicit StmtGuard(sqlite3_stmt* s) : s_(s) {}
    ~StmtGuard() {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    StmtGuard(const StmtGuard&) = delete;
    StmtGuard& operator=(const StmtGuard&) = delete;

  private:
    sqlite3_stmt* s_;
};

}  // namespace

// One write transaction: BEGIN IMMEDIATE at construction, ROLLBACK unless committed. Made
// and ended with the store's mutex held.
class TreeStore::Txn {
  public:
    explicit Txn(TreeStore& s) REQUIRES(s.dbMutex_) : s_(s) { s_.exec("BEGIN IMMEDIATE"); }
    ~Txn() NO_THREAD_SAFETY_ANALYSIS {
        if (!done_) sqlite3_exec(s_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    // Under the store's mutex, as the constructor was (the analysis cannot name it here).
    void commit() NO_THREAD_SAFETY_ANALYSIS {
        s_.exec("COMMIT");
        done_ = true;
    }
    Txn(const Txn&) = delete;
    Txn& operator=(const Txn&) = delete;

  private:
    TreeStore& s_;
    bool done_ = false;
};

TreeStore::TreeStore(const std::string& dir)
    : TreeStore(dir, std::chrono::milliseconds(kBusyTimeoutMs)) {}

TreeStore::TreeStore(const std::string& dir, std::chrono::milliseconds busyTimeout)
    : busyTimeout_(busyTimeout) {
    nimba::MutexLock lock(dbMutex_);  // nobody else sees the store yet; the helpers need it
    std::string file = dir + "/registry.db";
    int rc =
        sqlite3_open_v2(file.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throwRegistryError(RM_REGISTRY_ESTORAGE, "registry: cannot open %s: %s", file.c_str(),
                           msg.c_str());
    }
    try {
        sqlite3_busy_handler(
            db_,
            // Called inside a statement, under the store's mutex.
            [](void* self, int tries) NO_THREAD_SAFETY_ANALYSIS {
                return static_cast<TreeStore*>(self)->waitWhileBusy(tries) ? 1 : 0;
            },
            this);
        // Two processes making the database at once (both daemons' first start): while one
        // switches it to WAL, the other's switch answers "locked" at once, without the busy
        // handler's wait, so it is tried again until the busy time-out.
        execWhileBusy("PRAGMA journal_mode=WAL");
        // Checkpoints are ours (see maybeCheckpoint): SQLite's own would sync the disk inside
        // a burst of logged changes.
        exec("PRAGMA wal_autocheckpoint=0");
        sqlite3_wal_hook(
            db_,
            // Called inside a commit, under the store's mutex.
            [](void* self, sqlite3*, const char*, int pages) NO_THREAD_SAFETY_ANALYSIS {
                static_cast<TreeStore*>(self)->walPages_ = pages;
                return SQLITE_OK;
            },
            this);
        exec("PRAGMA synchronous=FULL");
        durable_ = true;
        exec(kSchema);
        insCell_ = prepare("INSERT OR REPLACE INTO rm_cells(tbl, row, col, val) VALUES(?,?,?,?)");
        delCell_ = prepare("DELETE FROM rm_cells WHERE tbl=? AND row=? AND col=?");
        insRow_ = prepare("INSERT INTO rm_rows(tbl, row) VALUES(?,?)");
        delRowCells_ = prepare("DELETE FROM rm_cells WHERE tbl=? AND row=?");
        delRow_ = prepare("DELETE FROM rm_rows WHERE tbl=? AND row=?");
        bumpSyncs_ = prepare("UPDATE rm_tables SET syncs=syncs+1 WHERE id=?");
    } catch (...) {
        for (sqlite3_stmt* s : {insCell_, delCell_, insRow_, delRowCells_, delRow_, bumpSyncs_})
            sqlite3_finalize(s);
        sqlite3_close(db_);
        throw;
    }
}

TreeStore::~TreeStore() {
    nimba::MutexLock lock(dbMutex_);
    for (sqlite3_stmt* s : {insCell_, delCell_, insRow_, delRowCells_, delRow_, bumpSyncs_})
        sqlite3_finalize(s);
    sqlite3_close(db_);
}

void TreeStore::fail(const char* what) {
    throwRegistryError(RM_REGISTRY_ESTORAGE, "registry: %s: %s", what, sqlite3_errmsg(db_));
}

sqlite3_stmt* TreeStore::prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) fail(sql);
    return s;
}

void TreeStore::exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sql);
}

bool TreeStore::waitWhileBusy(int tries) {
    const auto now = std::chrono::steady_clock::now();
    if (tries == 0) busySince_ = now;
    // Past the bound the statement fails with "busy": the change is reported as failed and
    // nothing of it is applied.
    if (now - busySince_ >= busyTimeout_) return false;
    auto pause = kFirstBusyPause * (1 << std::min(tries, 5));
    if (pause > kLongestBusyPause) pause = kLongestBusyPause;
    std::this_thread::sleep_for(pause);
    return true;
}

void TreeStore::execWhileBusy(const char* sql) {
    const auto end = std::chrono::steady_clock::now() + busyTimeout_;
    for (;;) {
        const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) return;
        if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= end)
            fail(sql);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void TreeStore::setDurable(bool durable) {
    if (durable_ == durable) return;
    exec(durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
    durable_ = durable;
}

int64_t TreeStore::openTable(const std::string& path, const std::string& keyColumn,
                             Contents* contents) {
    nimba::MutexLock lock(dbMutex_);
    setDurable(true);
    Txn txn(*this);
    int64_t id = 0;
    {
        sqlite3_stmt* s = prepare("INSERT OR IGNORE INTO rm_tables(path, key_column) VALUES(?,?)");
        sqlite3_bind_text(s, 1, path.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 2, keyColumn.c_str(), -1, SQLITE_TRANSIENT);
        int rc = sqlite3_step(s);
        sqlite3_finalize(s);
        if (rc != SQLITE_DONE) fail("registering a table");
        s = prepare("SELECT id FROM rm_tables WHERE path=?");
        sqlite3_bind_text(s, 1, path.c_str(), -1, SQLITE_TRANSIENT);
        rc = sqlite3_step(s);
        if (rc == SQLITE_ROW) id = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
        if (rc != SQLITE_ROW) fail("finding a table");
    }
    sqlite3_stmt* s = prepare("SELECT row FROM rm_rows WHERE tbl=? ORDER BY row");
    sqlite3_bind_int64(s, 1, id);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW)
        contents->rows.push_back(sqlite3_column_int64(s, 0));
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) fail("reading rows");
    s = prepare("SELECT row, col, val FROM rm_cells WHERE tbl=? ORDER BY row");
    sqlite3_bind_int64(s, 1, id);
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        StoredCell c;
        c.row = sqlite3_column_int64(s, 0);
        c.column.assign(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)),
                        static_cast<size_t>(sqlite3_column_bytes(s, 1)));
        const void* blob = sqlite3_column_blob(s, 2);
        int size = sqlite3_column_bytes(s, 2);
        if (blob != nullptr && size > 0) c.value.assign(static_cast<const char*>(blob), size);
        contents->cells.push_back(std::move(c));
    }
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) fail("reading cells");
    contents->nextRow = contents->rows.empty() ? 0 : contents->rows.back() + 1;
    txn.commit();
    return id;
}

void TreeStore::putCells(int64_t table, int64_t row, const std::vector<CellWrite>& cells) {
    for (const CellWrite& c : cells) {
        sqlite3_stmt* s = c.value ? insCell_ : delCell_;
        StmtGuard guard(s);
        sqlite3_bind_int64(s, 1, table);
        sqlite3_bind_int64(s, 2, row);
        sqlite3_bind_text(s, 3, c.column.data(), static_cast<int>(c.column.size()), SQLITE_STATIC);
        if (c.value) {
            sqlite3_bind_blob(s, 4, c.value->data(), static_cast<int>(c.value->size()),
                              SQLITE_STATIC);
        }
        if (sqlite3_step(s) != SQLITE_DONE) fail("writing a cell");
    }
}

void TreeStore::writeCells(int64_t table, int64_t row, const std::vector<CellWrite>& cells,
                           bool durable) {
    nimba::MutexLock lock(dbMutex_);
    setDurable(durable);
    Txn txn(*this);
    putCells(table, row, cells);
    txn.commit();
    maybeCheckpoint(durable);
}

void TreeStore::addRow(int64_t table, int64_t row, const std::vector<CellWrite>& cells,
                       bool durable) {
    nimba::MutexLock lock(dbMutex_);
    setDurable(durable);
    Txn txn(*this);
    {
        StmtGuard guard(insRow_);
        sqlite3_bind_int64(insRow_, 1, table);
        sqlite3_bind_int64(insRow_, 2, row);
        if (sqlite3_step(insRow_) != SQLITE_DONE) fail("adding a row");
    }
    putCells(table, row, cells);
    txn.commit();
    maybeCheckpoint(durable);
}

void TreeStore::deleteRows(int64_t table, const std::vector<int64_t>& rows, bool durable) {
    nimba::MutexLock lock(dbMutex_);
    setDurable(durable);
    Txn txn(*this);
    for (int64_t row : rows) {
        for (sqlite3_stmt* s : {delRowCells_, delRow_}) {
            StmtGuard guard(s);
            sqlite3_bind_int64(s, 1, table);
            sqlite3_bind_int64(s, 2, row);
            if (sqlite3_step(s) != SQLITE_DONE) fail("deleting a row");
        }
    }
    txn.commit();
    maybeCheckpoint(durable);
}

void TreeStore::checkpoint() {
    // Readers of another process may keep a part of the log from being copied; it stays
    // durable in the log and is copied at a later checkpoint.
    int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) fail("checkpoint");
    walPages_ = 0;
}

void TreeStore::maybeCheckpoint(bool durable) {
    if (walPages_ < (durable ? kCheckpointAfterDurable : kCheckpointAfterLogged)) return;
    // The change has committed: a checkpoint that fails now must not report it as failed (the
    // caller would drop a change the database holds). The log keeps every page, and the next
    // sync() checkpoints again and reports its own failure.
    int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (rc == SQLITE_OK) walPages_ = 0;
}

void TreeStore::flush(int64_t table) {
    nimba::MutexLock lock(dbMutex_);
    setDurable(true);
    {
        // A durable commit syncs the log file, and with it every change logged before.
        Txn txn(*this);
        StmtGuard guard(bumpSyncs_);
        sqlite3_bind_int64(bumpSyncs_, 1, table);
        if (sqlite3_step(bumpSyncs_) != SQLITE_DONE) fail("syncing");
        txn.commit();
    }
    // Copy the log into the database file (synced).
    checkpoint();
}

}  // namespace ostrel_rmf::registry_detail
