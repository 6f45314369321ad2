// The state and operations behind one registry table: its columns (from the definitions),
// its rows in memory, the hash indexes of its equality selections, and (for a main table) the
// tree's database that every change is written to. A selection's sub-table is a TableCore
// without a database: a read-only snapshot.
//
// Row ids only grow; the rows a table shows are kept in id order, so row number i is the i-th
// id. A change is validated, then written to the database, and only then applied in memory.
// mutex_ guards everything; it is held around database calls (lock order: table, store).
#pragma once

#include "cu/thread_annotations.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "equality_index.h"
#include "owned_value.h"
#include "qz/select.h"
#include "rmf/registry.h"

namespace ostrel_rmf::registry_detail {

class TreeStore;

struct Column {
    std::string name;
    qz_data_type_t type = QZ_UNKNOWN;
    std::optional<OwnedValue> defaultValue;
};

struct Cell {
    bool stored = false;
    OwnedValue value;  // meaningful when stored
};

struct Row {
    int64_t id = 0;
    std::vector<Cell> cells;  // one per column
};

// An RMRowCursor's state: the ids of the rows to read, taken when it is opened, the columns,
// and how far it has come. For a cursor over every row, also the rows themselves, valid while
// no row of the table has been erased since (erasures: the table's count when it was opened).
struct CursorState {
    std::vector<size_t> cols;
    std::vector<int64_t> ids;
    std::vector<const Row*> rows;
    uint64_t erasures = 0;
    size_t next = 0;
};

class TableCore {
  public:
    // A main table: opens (or makes) path in store and loads the rows matching filter. defs
    // slots with a NULL name are skipped. Throws CErrorException.
    TableCore(TreeStore* store, std::string path, std::string keyName, const RMPersAttrDefs* defs,
              uint32_t n, const char* filter);
    ~TableCore();

    const std::string& path() const { return path_; }
    const std::string& keyName() const { return keyName_; }
    bool isSnapshot() const { return store_ == nullptr; }

    uint32_t rowCount();
    // Reads n columns of one row into caller-owned copies (all or nothing).
    void readByIndex(uint32_t row, uint32_t n, const char* const names[], qz_value_t values[],
                     int stored[]);
    void readSlotsByIndex(uint32_t row, uint32_t n, const char* const names[],
                          const OutSlot outs[]);
    void readByKey(qz_data_type_t keyType, qz_value_t key, uint32_t n, const char* const names[],
                   qz_value_t values[], int stored[]);
    void updateByIndex(uint32_t row, uint32_t n, const char* const names[],
                       const qz_value_t* const values[], const qz_data_type_t types[]);
    void updateByKey(qz_data_type_t keyType, qz_value_t key, uint32_t n, const char* const names[],
                     const qz_value_t* const values[], const qz_data_type_t types[]);
    void addRow(uint32_t n, const char* const names[], const qz_value_t* const values[],
                const qz_data_type_t types[]);
    std::unique_ptr<TableCore> select(const char* const columns[], uint32_t nColumns,
                                      const char* selectString, const qz_resource_handle_t* rh);
    uint32_t deleteRows(const char* selectString, const qz_resource_handle_t* rh);
    // The visits of RMBaseTable::visitRows and visitRowsByKey, under mutex_.
    using RowVisit = RMBaseTable::RowVisit;
    using KeyedRowVisit = RMBaseTable::KeyedRowVisit;
    void visit(const char* const columns[], uint32_t n, const char* selectString,
               const qz_resource_handle_t* rh, const RowVisit& visit);
    void visitByKeys(qz_data_type_t keyType, const qz_value_t keys[], uint32_t nKeys,
                     const char* const columns[], uint32_t n, const KeyedRowVisit& visit);
    // The visit of RMBaseTable::visitRowsFolded, under mutex_.
    void visitFolded(const char* column, const char* text, const char* const columns[], uint32_t n,
                     const RowVisit& visit);
    std::unique_ptr<CursorState> openCursor(const char* const columns[], uint32_t n,
                                       const char* selectString, const qz_resource_handle_t* rh);
    // Visits the next maxRows rows of c that still exist; false when none was left.
    bool visitCursor(CursorState& c, uint32_t maxRows, const RowVisit& visit);

    // Makes sure the table has at least one row (a class table's row 0).
    void ensureOneRow();

    void setSyncMode(int mode);
    int syncMode();
    void sync();

  private:
    TableCore() = default;  // a snapshot, filled by select()

    struct Prepared;  // a validated change
    size_t columnOf(const char* name) const;
    const Column* findColumn(const std::string& name) const;
    const qz_value_t* effective(const Row& row, size_t col) const;
    Row& rowAtLocked(uint32_t index) REQUIRES(mutex_);
    Row& rowByKeyLocked(qz_data_type_t keyType, const qz_value_t& key) REQUIRES(mutex_);
    // The row whose key column equals key, or NULL; throws for a table without a key column or
    // a key of another type.
    Row* findByKeyLocked(qz_data_type_t keyType, const qz_value_t& key) REQUIRES(mutex_);
    std::vector<size_t> columnsOf(const char* const columns[], uint32_t n) const;
    void visitIdsLocked(const std::vector<size_t>& cols, const int64_t* ids, size_t count,
                        const RowVisit& visit) REQUIRES(mutex_);
    void visitRowsLocked(const std::vector<size_t>& cols, const Row* const* rows, size_t count,
                         const RowVisit& visit) REQUIRES(mutex_);
    std::vector<OwnedValue> copyCellsLocked(const Row& row, uint32_t n, const char* const names[],
                                            int stored[]) REQUIRES(mutex_);
    Prepared prepare(uint32_t n, const char* const names[], const qz_value_t* const values[],
                     const qz_data_type_t types[]) const;
    void checkKeyLocked(const Prepared& p, const Row* row) REQUIRES(mutex_);
    void applyLocked(Row& row, Prepared& p) REQUIRES(mutex_);
    void updateLocked(Row& row, uint32_t n, const char* const names[],
                      const qz_value_t* const values[], const qz_data_type_t types[])
        REQUIRES(mutex_);
    void requireWritable() const;
    bool matchesFilter(const Row& row) const;
    bool evaluate(const qz::select::Expression& e, const std::vector<int>& slots, const Row& row,
                  const qz::select::Bindings* b) const;
    std::vector<int64_t> matchingLocked(const qz::select::Expression& e,
                                        const qz::select::Bindings* b) REQUIRES(mutex_);
    // The rows an equality selection may hold for, from the indexes; nothing when no term can
    // be looked up. *exact: every term was looked up, so the rows are exactly those it holds
    // for (a key is shared exactly when the language finds two values equal).
    std::optional<std::vector<int64_t>> indexCandidatesLocked(const qz::select::Expression& e,
                                                              const qz::select::Bindings* b,
                                                              bool* exact) REQUIRES(mutex_);
    EqualityIndex& indexLocked(size_t col) REQUIRES(mutex_);
    // The case-folded index of a string column, built at its first use.
    EqualityIndex& foldedIndexLocked(size_t col) REQUIRES(mutex_);
    // Adds or removes the row's keys of column col in every index of that column.
    void keyColumnLocked(const Row& row, size_t col, bool add) REQUIRES(mutex_);
    void indexRowLocked(const Row& row, bool add) REQUIRES(mutex_);
    void eraseRowLocked(int64_t id) REQUIRES(mutex_);
    void insertRowLocked(Row row) REQUIRES(mutex_);
    std::vector<int> slotsOf(const qz::select::Expression& e) const;
    void markChangedLocked() REQUIRES(mutex_);

    TreeStore* store_ = nullptr;  // NULL: a read-only snapshot
    int64_t tableId_ = 0;
    std::string path_;
    std::string keyName_;
    std::vector<Column> columns_;
    std::unordered_map<std::string, size_t> columnIndex_;
    std::optional<size_t> keyColumn_;
    std::optional<qz::select::Expression> filter_;
    std::vector<int> filterSlots_;

    nimba::Mutex mutex_;
    std::vector<int64_t> order_ GUARDED_BY(mutex_);  // ids of the rows shown, ascending
    std::vector<Row*> orderRows_ GUARDED_BY(mutex_);  // the same rows, rows_'s nodes
    std::unordered_map<int64_t, Row> rows_ GUARDED_BY(mutex_);
    // Rows erased from rows_ so far: a Row* taken earlier is valid while it has not moved.
    uint64_t erasures_ GUARDED_BY(mutex_) = 0;
    std::unordered_map<size_t, EqualityIndex> indexes_ GUARDED_BY(mutex_);  // by column
    std::unordered_map<size_t, EqualityIndex> foldedIndexes_ GUARDED_BY(mutex_);  // by column
    int64_t nextRow_ GUARDED_BY(mutex_) = 0;
    int syncMode_ GUARDED_BY(mutex_) = 0;
    bool unsynced_ GUARDED_BY(mutex_) = false;
};

}  // namespace ostrel_rmf::registry_detail
