// The registry's public objects: the tree (a directory, its database and the tables made on
// it), the tables' operations (forwarded to their TableCore) and the two table factories.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

#include "cu/cu.h"
#include "cu/root.h"
#include "registry_error.h"
#include "rmf/announcements.h"
#include "rmf/exceptions.h"
#include "rmf/registry.h"
#include "table_core.h"
#include "tree_store.h"

namespace ostrel_rmf {

namespace registry_detail {

// What an RMTree holds. mutex guards the store's creation, the mount count and the table sets;
// it is never held while a table is made, synced or destroyed (lock order: table, store;
// the tree's mutex stands alone).
struct TreeState {
    std::string dir;
    nimba::Mutex mutex;
    std::unique_ptr<TreeStore> store GUARDED_BY(mutex);
    int mounts GUARDED_BY(mutex) = 0;
    std::unordered_set<RMBaseTable*> tables GUARDED_BY(mutex);
    std::unordered_set<std::string> openPaths GUARDED_BY(mutex);

    // The store is made on first use, after its directory. If either step throws, store stays
    // empty and the next call tries again.
    TreeStore& storeLocked() REQUIRES(mutex) {
        if (!store) {
            makeDirectories(dir);
            store = std::make_unique<TreeStore>(dir);
        }
        return *store;
    }

    // The reference is used after the lock is gone; that holds because nothing resets store while
    // this TreeState lives.
    TreeStore& openStore() {
        nimba::MutexLock lock(mutex);
        return storeLocked();
    }

    // Registers a new main table at path, refusing a path already open on this tree.
    void claimPath(const std::string& path) {
        nimba::MutexLock lock(mutex);
        // Test and claim are one insert under the mutex, so of two threads opening the same path
        // one gets it and the other gets the error.
        if (!openPaths.insert(path).second) {
            throwRegistryError(RM_REGISTRY_EARG, "registry: table %s is open already",
                               path.c_str());
        }
    }
    void releasePath(const std::string& path) {
        nimba::MutexLock lock(mutex);
        openPaths.erase(path);
    }
    // From here the tree owns the table: closeTable or the tree's destructor deletes it.
    void adopt(RMBaseTable* table) {
        nimba::MutexLock lock(mutex);
        tables.insert(table);
    }

    static void makeDirectories(const std::string& dir) {
        // Each missing component is made private to the owner; existing ones are left as they are.
        for (size_t pos = 1; pos <= dir.size(); ++pos) {
            // Cuts dir at each slash and at its end: for "/a/b" the parts are "/a" (pos 2) and
            // "/a/b" (pos 4). Starting at 1 skips the empty part before a leading slash.
            if (pos != dir.size() && dir[pos] != '/') continue;
            std::string part = dir.substr(0, pos);
            // EEXIST is the usual case for upper components, and also covers another process
            // making the directory in between.
            if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
                throwRegistryError(RM_REGISTRY_ESTORAGE, "registry: cannot make %s: %s",
                                   part.c_str(), std::strerror(errno));
            }
        }
        // EEXIST is also given for a plain file, so the end result is checked. An empty dir makes
        // no component and fails here too.
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            throwRegistryError(RM_REGISTRY_ESTORAGE, "registry: %s is not a directory",
                               dir.c_str());
        }
    }
};

namespace {

// Reports an error of a call that must not throw as the thread's current error record.
void reportAsCurrentError(const ostrel_base::CErrorException& e) {
    const cu_error_t* err = e.getError();
    char* msg = nullptr;
    // The record's own message is preferred; e.what() stands in when there is no record or no text
    // can be had from it.
    if (err != nullptr && cu_get_errmsg_1(err, &msg) == 0 && msg != nullptr) {
        // The text goes through "%s", so percent signs in it are not taken for conversions, and
        // msg is released after it has been used.
        cu_set_error_1(err->cu_error_id, nullptr, nullptr, 0, -1, "%s", msg);
        cu_rel_errmsg_1(msg);
    } else {
        cu_set_error_1(RM_REGISTRY_ESTORAGE, nullptr, nullptr, 0, -1, "%s", e.what());
    }
}

// Syncs (a main cached table) and destroys a table the tree no longer lists.
void destroyTable(RMBaseTable* table) {
    // Selections are plain RMBaseTable objects, so the cast fails for them and they are deleted
    // without a sync. Class tables are made as RMCachedTable and are synced, although their
    // factory returns the base type.
    if (auto* cached = dynamic_cast<RMCachedTable*>(table)) {
        try {
            cached->sync();
        } catch (const ostrel_base::CErrorException& e) {
            reportAsCurrentError(e);
        }
    }
    delete table;
}

}  // namespace
}  // namespace registry_detail

using registry_detail::TableCore;
using registry_detail::throwRegistryError;
using registry_detail::TreeState;

// ---- RMTree ------------------------------------------------------------------------------

RMTree::RMTree(const char* path) : state_(std::make_unique<TreeState>()) {
    // A NULL path is handled as an empty one. Trailing slashes are cut next, though a path of "/"
    // alone keeps its one.
    state_->dir = nimba::rooted(path == nullptr ? "" : path);
    while (state_->dir.size() > 1 && state_->dir.back() == '/') state_->dir.pop_back();
}

// The set is swapped out so that the tables are destroyed without the mutex. They go before
// state_, whose store their cores still point to and sync into.
RMTree::~RMTree() {
    std::unordered_set<RMBaseTable*> tables;
    {
        nimba::MutexLock lock(state_->mutex);
        tables.swap(state_->tables);
        state_->openPaths.clear();
    }
    for (RMBaseTable* t : tables) registry_detail::destroyTable(t);
}

void RMTree::mountTree() {
    nimba::MutexLock lock(state_->mutex);
    if (state_->dir.empty()) throwRegistryError(RM_REGISTRY_EARG, "registry: tree without a path");
    // Opening the database here makes a bad directory show at mount time. The count goes up after
    // it, so a failed mount is not counted.
    state_->storeLocked();
    ++state_->mounts;
}

void RMTree::unmountTree() {
    nimba::MutexLock lock(state_->mutex);
    // An unmatched unmount is ignored. Reaching zero mounts does not close the store: it goes with
    // the tree's state, not with the count.
    if (state_->mounts > 0) --state_->mounts;
}

void RMTree::closeTable(RMBaseTable* table) {
    if (table == nullptr) return;
    {
        nimba::MutexLock lock(state_->mutex);
        // The pointer is looked up before anything is read through it, so one the tree does not
        // hold is reported without being followed.
        if (state_->tables.erase(table) == 0) {
            cu_set_error_1(RM_REGISTRY_EARG, nullptr, nullptr, 0, -1,
                           "registry: closeTable of a table the tree %s does not hold",
                           state_->dir.c_str());
            return;
        }
        // A snapshot carries its source's path, so releasing it here would let the source, still
        // open, be opened a second time.
        if (!table->core_->isSnapshot()) state_->openPaths.erase(table->core_->path());
    }
    registry_detail::destroyTable(table);
}

const char* RMTree::getPath() const { return state_->dir.c_str(); }

// ---- RMBaseTable -------------------------------------------------------------------------

RMBaseTable::RMBaseTable(std::unique_ptr<TableCore> core, TreeState* tree)
    : core_(std::move(core)), tree_(tree) {}

RMBaseTable::~RMBaseTable() = default;

const char* RMBaseTable::getPath() const { return core_->path().c_str(); }
const char* RMBaseTable::getKeyName() const { return core_->keyName().c_str(); }

RMRowSelection* RMBaseTable::getMetadata() { return new RMRowSelection(core_->rowCount()); }
uint32_t RMBaseTable::getRowCount() { return core_->rowCount(); }

void RMBaseTable::readSlots(uint32_t row, uint32_t n, uint32_t pairs, const char* const names[],
                            const registry_detail::OutSlot outs[]) {
    // A miscounted call is refused before the arrays are walked, since n would otherwise index
    // past the pairs given.
    if (n != pairs) {
        throwRegistryError(RM_REGISTRY_EARG, "registry: %u columns asked with %u name pairs", n,
                           pairs);
    }
    core_->readSlotsByIndex(row, n, names, outs);
}

void RMBaseTable::getFieldsByIndex(uint32_t row, uint32_t n, const char* const names[],
                                   qz_value_t values[], int stored[]) {
    core_->readByIndex(row, n, names, values, stored);
}

void RMBaseTable::getFieldsByKey(qz_data_type_t keyType, qz_value_t key, uint32_t n,
                                 const char* const names[], qz_value_t values[], int stored[]) {
    core_->readByKey(keyType, key, n, names, values, stored);
}

void RMBaseTable::updateFieldsByIndex(uint32_t row, uint32_t n, const char* const names[],
                                      const qz_value_t* const values[],
                                      const qz_data_type_t types[]) {
    core_->updateByIndex(row, n, names, values, types);
    // Runs after the core has returned and let go of its mutex; an update that throws does not get
    // here.
    detail::settleAnnouncements();
}

void RMBaseTable::updateFieldsByKey(qz_data_type_t keyType, qz_value_t key, uint32_t n,
                                    const char* const names[], const qz_value_t* const values[],
                                    const qz_data_type_t types[]) {
    core_->updateByKey(keyType, key, n, names, values, types);
    detail::settleAnnouncements();
}

void RMBaseTable::addRow(uint32_t n, const char* const names[], const qz_value_t* const values[],
                         const qz_data_type_t types[]) {
    core_->addRow(n, names, values, types);
    // A resource control point made just before its row is heard of with the row in place.
    detail::settleAnnouncements();
}

RMBaseTable* RMBaseTable::select(const char* const columns[], uint32_t nColumns,
                                 const char* selectString, const qz_resource_handle_t* boundRH) {
    // The unique_ptr holds the new table until adopt has listed it, so a failure in between frees
    // it. Once released, it belongs to the tree, and the caller gives it back with closeTable.
    std::unique_ptr<RMBaseTable> sub(
        new RMBaseTable(core_->select(columns, nColumns, selectString, boundRH), tree_));
    tree_->adopt(sub.get());
    return sub.release();
}

void RMBaseTable::visitRows(const char* const columns[], uint32_t n, const char* selectString,
                            const RowVisit& visit, const qz_resource_handle_t* boundRH) {
    // The visitor is called with the core's mutex held and gets pointers into live cells, so it
    // must copy what it wants to keep, and slow work in it holds up other users of the table.
    core_->visit(columns, n, selectString, boundRH, visit);
}

void RMBaseTable::visitRowsByKey(qz_data_type_t keyType, const qz_value_t keys[], uint32_t nKeys,
                                 const char* const columns[], uint32_t n,
                                 const KeyedRowVisit& visit) {
    core_->visitByKeys(keyType, keys, nKeys, columns, n, visit);
}

void RMBaseTable::visitRowsFolded(const char* column, const char* text, const char* const columns[],
                                  uint32_t n, const RowVisit& visit) {
    core_->visitFolded(column, text, columns, n, visit);
}

std::unique_ptr<RMRowCursor> RMBaseTable::openRows(const char* const columns[], uint32_t n,
                                                   const char* selectString,
                                                   const qz_resource_handle_t* boundRH) {
    // The cursor keeps a bare pointer to the core, so it must be dropped before the table is
    // closed.
    return std::unique_ptr<RMRowCursor>(
        new RMRowCursor(core_.get(), core_->openCursor(columns, n, selectString, boundRH)));
}

RMRowCursor::RMRowCursor(TableCore* core, std::unique_ptr<registry_detail::CursorState> cursor)
    : core_(core), cursor_(std::move(cursor)) {}

RMRowCursor::~RMRowCursor() = default;

bool RMRowCursor::next(uint32_t maxRows, const RMBaseTable::RowVisit& visit) {
    return core_->visitCursor(*cursor_, maxRows, visit);
}

uint32_t RMBaseTable::deleteRows(const char* selectString, const qz_resource_handle_t* boundRH) {
    uint32_t n = core_->deleteRows(selectString, boundRH);
    detail::settleAnnouncements();
    return n;
}

// ---- RMCachedTable -----------------------------------------------------------------------

RMCachedTable::RMCachedTable(std::unique_ptr<TableCore> core, TreeState* tree)
    : RMBaseTable(std::move(core), tree) {}

RMCachedTable::~RMCachedTable() = default;

void RMCachedTable::setSyncMode(int mode) { core_->setSyncMode(mode); }
int RMCachedTable::getSyncMode() { return core_->syncMode(); }
void RMCachedTable::sync() { core_->sync(); }

// ---- factories ---------------------------------------------------------------------------

namespace {

RMCachedTable* createTable(RMTree* tree, TreeState* state, const char* path,
                           const RMPersAttrDefs* defs, uint32_t n, const char* keyName,
                           const char* select, bool classTable) {
    // Checked first, as the factories pass a null state for a null tree and state is used right
    // below.
    if (tree == nullptr || path == nullptr || keyName == nullptr) {
        throwRegistryError(RM_REGISTRY_EARG, "registry: table without a tree, path or key");
    }
    registry_detail::TreeStore& store = state->openStore();
    // Claimed before the core is built, so a second open fails without loading anything. What
    // fails after this gives the path back in the handler.
    state->claimPath(path);
    try {
        auto core = std::make_unique<TableCore>(&store, path, keyName, defs, n, select);
        // Comes before adopt, so a class table is listed with its row already there.
        if (classTable) core->ensureOneRow();
        std::unique_ptr<RMCachedTable> table(new RMCachedTable(std::move(core), state));
        state->adopt(table.get());
        return table.release();
    } catch (...) {
        state->releasePath(path);
        throw;
    }
}

}  // namespace

RMBaseTable* RMCreateClassTable(RMTree* tree, const char* path, const RMPersAttrDefs* defs,
                                uint32_t n, const char* keyName) {
    // state_ is read before createTable can test tree, hence the null test here.
    return createTable(tree, tree == nullptr ? nullptr : tree->state_.get(), path, defs, n, keyName,
                       nullptr, true);
}

RMCachedTable* RMCreateResourceTable(RMTree* tree, const char* path, const RMPersAttrDefs* defs,
                                     uint32_t n, const char* keyName, const char* select,
                                     int option) {
    if (option != 1 && option != 2) {
        throwRegistryError(RM_REGISTRY_EARG, "registry: table option %d is not 1 or 2", option);
    }
    return createTable(tree, tree == nullptr ? nullptr : tree->state_.get(), path, defs, n, keyName,
                       select, false);
}

}  // namespace ostrel_rmf
