// The framework's registry: persistent tables of attribute values, kept in one SQLite database
// per tree (a directory) and in memory while a table is open.
//
//   RMTree             a directory holding "registry.db"; owns every table made on it
//   RMBaseTable        rows of typed cells under the columns of an attribute definition table
//   RMCachedTable      a resource table; with sync mode 1 changes reach the disk at sync()
//   RMRowSelection     the answer of getMetadata: how many rows a table shows
//
// Every table keeps its rows in memory; reads and selections never touch the database. A
// change is one SQLite transaction: it is in the database before the call returns, and memory
// changes only after the transaction committed, so a failed write changes nothing. A plain
// table (sync mode 0) commits each change to disk (synchronous=FULL). A cached table in sync
// mode 1 commits each change to the write-ahead log without waiting for the disk, so a process
// killed at any moment loses no change already answered, and sync() is the one disk write
// (log flush and checkpoint) of a burst of changes. A change never leaves a torn row.
//
// Cells are stored per (table, row, column name) in the codec's encoding of the value. A
// column never written reads as its definition's default, or as "not stored" (a NULL pointer
// or 0) when the definition has none; a stored empty string stays apart from both. Columns a
// definition table no longer names keep their stored cells, columns it newly names read as
// their defaults, so a class gaining attributes loses no stored row.
//
// Selections are strings of the select language (qz/select.h); `$RH` stands for a bound
// resource handle. A selection that is one `name == literal` comparison or a conjunction of
// them is answered from an in-memory hash index of the compared column (built at first use,
// kept up to date by every change); any other selection is evaluated on every row.
//
// Every operation is safe to call from several threads at once (one mutex per table). Every
// failure throws ostrel_base::CErrorException whose record's id is one of RM_REGISTRY_E*.
// A table is owned by one process at a time: two processes may share a tree, not a table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "qz/types.h"
#include "rmf/types.h"

namespace ostrel_rmf {

// Error ids of the registry's CErrorException records.
enum : int32_t {
    RM_REGISTRY_EBADSELECT = 0x20001,  // the selection is not a valid select string
    RM_REGISTRY_ENOROW = 0x20002,      // no row with that number or key
    RM_REGISTRY_ENOCOLUMN = 0x20003,   // the table has no column of that name
    RM_REGISTRY_ETYPE = 0x20004,       // a value's type is not its column's type
    RM_REGISTRY_EDUPKEY = 0x20005,     // a row with that key exists already
    RM_REGISTRY_EREADONLY = 0x20006,   // a selection's sub-table cannot be changed
    RM_REGISTRY_ESTORAGE = 0x20007,    // the database failed (or holds a malformed cell)
    RM_REGISTRY_EARG = 0x20008,        // a missing or inconsistent argument
};

class RMBaseTable;
class RMCachedTable;
class RMRowCursor;

namespace registry_detail {
class TableCore;
struct CursorState;
class TreeStore;
struct TreeState;

// One output of getFieldsByIndexV: where to put the value and what the caller's variable is.
struct OutSlot {
    void* target;
    qz_data_type_t want;  // QZ_UNKNOWN: a qz_value_t, any column type
    bool anyArray;        // a qz_array_t*: any array column type
};

template <typename T>
constexpr OutSlot outSlot(T* target) {
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<U, qz_value_t>)
        return {target, QZ_UNKNOWN, false};
    else if constexpr (std::is_same_v<U, int32_t>)
        return {target, QZ_INT32, false};
    else if constexpr (std::is_same_v<U, uint32_t>)
        return {target, QZ_UINT32, false};
    else if constexpr (std::is_same_v<U, int64_t>)
        return {target, QZ_INT64, false};
    else if constexpr (std::is_same_v<U, uint64_t>)
        return {target, QZ_UINT64, false};
    else if constexpr (std::is_same_v<U, float>)
        return {target, QZ_FLOAT32, false};
    else if constexpr (std::is_same_v<U, double>)
        return {target, QZ_FLOAT64, false};
    else if constexpr (std::is_same_v<U, char*>)
        return {target, QZ_CHAR_PTR, false};
    else if constexpr (std::is_same_v<U, qz_binary_t*>)
        return {target, QZ_BINARY_PTR, false};
    else if constexpr (std::is_same_v<U, qz_resource_handle_t*>)
        return {target, QZ_RSRC_HANDLE_PTR, false};
    else if constexpr (std::is_same_v<U, qz_structured_data_t*>)
        return {target, QZ_SD_PTR, false};
    else if constexpr (std::is_same_v<U, qz_sbs_t*>)
        return {target, QZ_SBS_PTR, false};
    else if constexpr (std::is_same_v<U, qz_array_t*>)
        return {target, QZ_UNKNOWN, true};
    else
        static_assert(sizeof(T) == 0, "getFieldsByIndexV: unsupported output variable type");
}

template <typename... Args>
void collectPairs(const char** names, OutSlot* outs, Args... args);

inline void collectPairs(const char**, OutSlot*) {}

template <typename N, typename T, typename... Rest>
void collectPairs(const char** names, OutSlot* outs, N name, T* out, Rest... rest) {
    static_assert(std::is_convertible_v<N, const char*>,
                  "getFieldsByIndexV: each value pointer follows a column name");
    *names = name;
    *outs = outSlot(out);
    collectPairs(names + 1, outs + 1, rest...);
}
}  // namespace registry_detail

// A directory of tables: path is a system path ("/var/qz/KX/registry/local_tree"), put under
// NIMBA_ROOT (cu/root.h). The directory (mode 0700) and its database (WAL mode) are made at the
// first mountTree or table creation. The tree owns every table made on it until closeTable;
// destroying the tree closes the tables still open (which every table pointer outlives not).
class RMTree {
  public:
    explicit RMTree(const char* path);
    ~RMTree();
    RMTree(const RMTree&) = delete;
    RMTree& operator=(const RMTree&) = delete;

    // Brackets table creation; calls nest. mountTree opens the database when it is not open
    // (throws CErrorException when it cannot). The database stays open while the tree lives,
    // so tables stay usable after unmountTree.
    void mountTree();
    void unmountTree();

    // Closes a table made on this tree (a main table or a selection's sub-table): a cached
    // table is synced first; then the object is destroyed. Never throws, as callers close
    // tables in destructors: NULL is ignored; a pointer this tree does not own, or a failed
    // final sync (the changes stay in the database log), is reported as the calling thread's
    // current error record (cu_get_error_1) with an RM_REGISTRY_E* id.
    void closeTable(RMBaseTable* table);

    // The rooted directory.
    const char* getPath() const;

  private:
    friend RMBaseTable* RMCreateClassTable(RMTree*, const char*, const RMPersAttrDefs*, uint32_t,
                                           const char*);
    friend RMCachedTable* RMCreateResourceTable(RMTree*, const char*, const RMPersAttrDefs*,
                                                uint32_t, const char*, const char*, int);
    friend class RMBaseTable;
    std::unique_ptr<registry_detail::TreeState> state_;
};

// The answer of getMetadata: the number of rows the table shows. Release it with delete.
class RMRowSelection {
  public:
    explicit RMRowSelection(uint32_t count) : count_(count) {}
    uint32_t getCount() const { return count_; }

  private:
    uint32_t count_;
};

// A table: rows of cells under the named columns of its definitions. Row numbers run from 0
// in the order rows were added; deleting a row moves the later ones up. Every read gives the
// caller copies it owns (free pointer values with qz_value_free, qz/values.h); when a read
// throws, nothing is handed out.
class RMBaseTable {
  public:
    virtual ~RMBaseTable();
    RMBaseTable(const RMBaseTable&) = delete;
    RMBaseTable& operator=(const RMBaseTable&) = delete;

    const char* getPath() const;
    const char* getKeyName() const;

    // Selects every row the table shows; the caller deletes the answer.
    RMRowSelection* getMetadata();
    uint32_t getRowCount();

    // Reads n columns of row `row`: getFieldsByIndexV(i, 2, "ResourceHandle", &v1, "Variety",
    // &v2). Each output is a qz_value_t* (any column) or a pointer to a variable of the
    // column's own type (uint32_t* for QZ_UINT32, char** for QZ_CHAR_PTR, qz_resource_handle_t**,
    // qz_array_t** for any array type, ...); another type throws RM_REGISTRY_ETYPE. n must be
    // the number of pairs (else RM_REGISTRY_EARG).
    template <typename... Args>
    void getFieldsByIndexV(uint32_t row, uint32_t n, Args... namesAndOutputs) {
        static_assert(sizeof...(Args) % 2 == 0, "getFieldsByIndexV: name and output pairs");
        constexpr std::size_t k = sizeof...(Args) / 2;
        const char* names[k == 0 ? 1 : k];
        registry_detail::OutSlot outs[k == 0 ? 1 : k];
        registry_detail::collectPairs(names, outs, namesAndOutputs...);
        readSlots(row, n, static_cast<uint32_t>(k), names, outs);
    }

    // Reads n columns of row `row` into values[0..n-1]. stored (optional) gets 1 for a cell
    // that was written and 0 for one that reads as its default or as "not stored".
    void getFieldsByIndex(uint32_t row, uint32_t n, const char* const names[], qz_value_t values[],
                          int stored[] = nullptr);
    // The same for the row whose key column equals key (keyType: the key column's type,
    // QZ_RSRC_HANDLE_PTR for "ResourceHandle"). No such row: RM_REGISTRY_ENOROW.
    void getFieldsByKey(qz_data_type_t keyType, qz_value_t key, uint32_t n,
                        const char* const names[], qz_value_t values[], int stored[] = nullptr);

    // Writes n (name, value, type) triples into one row as one change. Each type must be its
    // column's type. A NULL pointer value clears the cell (it reads as its default again). The
    // key column may be written only with a key no other row holds. A row that no longer
    // matches the table's permanent selection leaves the table's view (it stays stored).
    void updateFieldsByIndex(uint32_t row, uint32_t n, const char* const names[],
                             const qz_value_t* const values[], const qz_data_type_t types[]);
    void updateFieldsByKey(qz_data_type_t keyType, qz_value_t key, uint32_t n,
                           const char* const names[], const qz_value_t* const values[],
                           const qz_data_type_t types[]);

    // Adds a row holding the n given cells (the others read as their defaults). A key another
    // row holds throws RM_REGISTRY_EDUPKEY.
    void addRow(uint32_t n, const char* const names[], const qz_value_t* const values[],
                const qz_data_type_t types[]);

    // A read-only sub-table of the rows matching selectString (NULL: every row) with the
    // given columns (columns NULL or nColumns 0: all), a snapshot of this moment. boundRH is
    // the value of `$RH`. Close it with RMTree::closeTable. A bad selection throws
    // RM_REGISTRY_EBADSELECT.
    RMBaseTable* select(const char* const columns[], uint32_t nColumns, const char* selectString,
                        const qz_resource_handle_t* boundRH = nullptr);

    // Deletes the rows matching selectString ("ResourceHandle == $RH" with boundRH) as one
    // change; answers how many. A NULL selection throws RM_REGISTRY_EARG.
    uint32_t deleteRows(const char* selectString, const qz_resource_handle_t* boundRH = nullptr);

    // Reads n columns of many rows in one pass, without copies: visit(values) is called for
    // each row selectString matches (NULL: every row the table shows), in row order, with
    // values[i] the value of columns[i] as a read gives it (the stored cell or the column's
    // default), or NULL for "not stored" (a read gives the zero value then). The values are
    // the table's own and live only during the call, which runs under the table's lock: it
    // must not call into this table, nor into anything that may (a class's handlers, a
    // registry write). A bad selection or column throws before the first visit; an exception
    // out of visit ends the pass and reaches the caller.
    using RowVisit = std::function<void(const qz_value_t* const values[])>;
    void visitRows(const char* const columns[], uint32_t n, const char* selectString,
                   const RowVisit& visit, const qz_resource_handle_t* boundRH = nullptr);
    // The same for the rows whose key column equals keys[0..nKeys-1] (keyType: the key
    // column's type), in the order of the keys: visit(index, values), with values NULL for a
    // key that no row holds.
    using KeyedRowVisit = std::function<void(uint32_t index, const qz_value_t* const values[])>;
    void visitRowsByKey(qz_data_type_t keyType, const qz_value_t keys[], uint32_t nKeys,
                        const char* const columns[], uint32_t n, const KeyedRowVisit& visit);
    // The same for the rows whose string column `column` holds text when ASCII letters are
    // compared without regard to their case ("Node1" finds "node1" and "NODE1"; every other
    // byte compares as it is), in row order. Answered from a case-folded index of the column,
    // built at the first such visit and kept up to date by every change, so it costs the same
    // however many rows the table shows. A column that is not of type QZ_CHAR_PTR throws
    // RM_REGISTRY_ETYPE, a NULL text RM_REGISTRY_EARG.
    void visitRowsFolded(const char* column, const char* text, const char* const columns[],
                         uint32_t n, const RowVisit& visit);
    // visitRows in pieces, so that the table is not held for the whole of a long read: the rows
    // it reads are those selectString matches when it is opened (in row order); each
    // RMRowCursor::next visits the next of them in one pass under the table's lock, reading their
    // values then; a row deleted before its piece is passed over. Throws as visitRows does.
    std::unique_ptr<RMRowCursor> openRows(const char* const columns[], uint32_t n,
                                          const char* selectString,
                                          const qz_resource_handle_t* boundRH = nullptr);

  protected:
    RMBaseTable(std::unique_ptr<registry_detail::TableCore> core, registry_detail::TreeState* tree);
    friend class RMTree;
    std::unique_ptr<registry_detail::TableCore> core_;

  private:
    registry_detail::TreeState* tree_;
    void readSlots(uint32_t row, uint32_t n, uint32_t pairs, const char* const names[],
                   const registry_detail::OutSlot outs[]);
};

// A read of rows in pieces (RMBaseTable::openRows). It must not outlive its table.
class RMRowCursor {
  public:
    ~RMRowCursor();
    RMRowCursor(const RMRowCursor&) = delete;
    RMRowCursor& operator=(const RMRowCursor&) = delete;
    // Visits the next rows, at most maxRows of them (1 at least), as visitRows visits; false
    // when no row was left to visit.
    bool next(uint32_t maxRows, const RMBaseTable::RowVisit& visit);

  private:
    friend class RMBaseTable;
    RMRowCursor(registry_detail::TableCore* core,
                std::unique_ptr<registry_detail::CursorState> cursor);
    registry_detail::TableCore* core_;
    std::unique_ptr<registry_detail::CursorState> cursor_;
};

// A resource table. Sync mode 0 (the initial mode): every change is written to disk before it
// returns. Sync mode 1: changes are kept in memory and in the database log, and sync() writes
// them to disk at once.
class RMCachedTable : public RMBaseTable {
  public:
    ~RMCachedTable() override;
    // 0 or 1 (else RM_REGISTRY_EARG). Leaving mode 1 syncs.
    void setSyncMode(int mode);
    int getSyncMode();
    // Brings the disk copy up to date with every change made so far (one flush of the log).
    void sync();

    // Made by RMCreateClassTable and RMCreateResourceTable only.
    RMCachedTable(std::unique_ptr<registry_detail::TableCore> core,
                  registry_detail::TreeState* tree);
};

// The class table at `path` ("/XELO/ManagedNode/Class") with the n definitions (slots with a
// NULL name are skipped) and the key column keyName ("Variety"). It always has exactly one
// row: made (all defaults) at the first creation.
RMBaseTable* RMCreateClassTable(RMTree* tree, const char* path, const RMPersAttrDefs* defs,
                                uint32_t n, const char* keyName);

// The resource table at `path`, one row per resource, keyed by keyName ("ResourceHandle").
// select (NULL: none) is a permanent row filter: the table shows, selects, reads, writes and
// deletes only rows matching it ("NodeIDs==0x0123456789abcdef"). option is the table option
// word of the callers (1 or 2; both give the same table; other values throw RM_REGISTRY_EARG).
// The answer is always an RMCachedTable in sync mode 0; setSyncMode(1) turns on caching.
RMCachedTable* RMCreateResourceTable(RMTree* tree, const char* path, const RMPersAttrDefs* defs,
                                     uint32_t n, const char* keyName, const char* select,
                                     int option);

}  // namespace ostrel_rmf
