// Row operations of the node table, each paired with the distributed node table: add (undone
// when the distributed table refuses), update (old values put back when it refuses), removal
// (distributed row first; put back when the registry delete fails) and delete by host name;
// and the delayed disk write "TableSync", at most one pending: every writer cancels it before
// its write and schedules a new one after, so a burst reaches the disk once.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "domain/domain_classes.h"
#include "domain/managed_node/identity_lock.h"
#include "domain/managed_node/managed_node_rccp.h"
#include "domain/managed_node/managed_node_rcp.h"
#include "domain/managed_node/managed_node_support.h"
#include "qz/values.h"

using namespace ostrel_rmf;
using namespace managed_node;

namespace {

const char* const kByHandle = "ResourceHandle == $RH";

// Values read for a rollback, freed at scope end.
struct SavedValues {
    qz_value_t values[PersResAttrCount] = {};
    const qz_value_t* pointers[PersResAttrCount] = {};
    qz_data_type_t types[PersResAttrCount] = {};
    unsigned n = 0;
    ~SavedValues() {
        for (unsigned i = 0; i < n; ++i) qz_value_free(types[i], values[i]);
    }
};

timespec plusSeconds(timespec t, unsigned seconds) {
    t.tv_sec += static_cast<time_t>(seconds);
    return t;
}

bool notBefore(const timespec& a, const timespec& b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}

}  // namespace

// ---- add -----------------------------------------------------------------------------------

int ManagedNodeRccp::addResourceData(const char* hostname, const rm_attribute_value_t* attrs,
                                     unsigned count, const char* const* names,
                                     const qz_value_t* const* values, const qz_data_type_t* types,
                                     unsigned n, cu_error_t** error) {
    (void)attrs;
    (void)count;
    nimba::ErrorPtr err = _addResourceData(hostname, names, values, types, n, nullptr);
    if (err == nullptr) return 0;
    *error = err.release();
    return -1;
}

nimba::ErrorPtr ManagedNodeRccp::_addResourceData(const char* hostname, const char* const* names,
                                                  const qz_value_t* const* values,
                                                  const qz_data_type_t* types, unsigned n,
                                                  IdentityLock* held) {
    removeTableSyncOp();
    nimba::ErrorPtr err;
    try {
        resourceTable_->addRow(n, names, values, types);
        if (held != nullptr && held->owns_lock()) held->unlock();
        // -1: no node has the name any more (a request renamed or removed the new node
        // meanwhile, and published that change itself): nothing of this define to publish.
        const int published = addNodeWBXD(hostname);
        if (published != 0 && published != -1) {
            err.reset(pkg_error(kErrDistributedInfo, kMsgDistributedInfoFailed, "addResourceData",
                                nullptr));
            nimba::ErrorPtr derr;
            if (deleteCacheRow(hostname, nimba::ErrorOut(derr)) != 0)
                err.reset(
                    pkg_error(kErrRollbackFailed, kMsgRollbackFailed, "addResourceData", nullptr));
            // A whole table published between the row write and the refusal may name the
            // node: the whole table is published again without it.
            scheduleDWBXUpdate();
        }
    } catch (const std::exception& e) {
        err = logCaughtError("ManagedNodeRccp::addResourceData", e);
    }
    scheduleTableSync();
    return err;
}

// ---- delete by host name -------------------------------------------------------------------

int ManagedNodeRccp::deleteCacheRow(const char* hostname, cu_error_t** error) {
    try {
        ManagedNodeRcp* rcp = getRcpByHostname(hostname);
        if (rcp == nullptr) {
            *error = pkg_common_error(RM_COMMON_ERR_BAD_HANDLE, "deleteCacheRow", nullptr);
            return -1;
        }
        qz_resource_handle_t handle = *rcp->getResourceHandle();
        rcp->unreserve();
        resourceTable_->deleteRows(kByHandle, &handle);
        return 0;
    } catch (const std::exception& e) {
        *error = logCaughtError("ManagedNodeRccp::deleteCacheRow", e).release();
        return -1;
    }
}

// ---- update --------------------------------------------------------------------------------

int ManagedNodeRccp::updateResourceData(const char* oldHostname, uint64_t oldUniversalId,
                                        const char* newHostname, uint64_t newUniversalId,
                                        const rm_attribute_value_t* attrs, const char* const* names,
                                        const qz_value_t* const* values,
                                        const qz_data_type_t* types, unsigned n,
                                        cu_error_t** error) {
    (void)attrs;
    nimba::ErrorPtr err = _updateResourceData(nullptr, oldHostname, oldUniversalId, newHostname,
                                              newUniversalId, names, values, types, n, nullptr);
    if (err == nullptr) return 0;
    *error = err.release();
    return -1;
}

nimba::ErrorPtr ManagedNodeRccp::_updateResourceData(
    const qz_resource_handle_t* handle, const char* oldHostname, uint64_t oldUniversalId,
    const char* newHostname, uint64_t newUniversalId, const char* const* names,
    const qz_value_t* const* values, const qz_data_type_t* types, unsigned n, IdentityLock* held) {
    if (n > PersResAttrCount)
        return nimba::ErrorPtr(
            pkg_common_error(RM_COMMON_ERR_BAD_ATTR_ID, "updateResourceData", nullptr));
    SavedValues saved;
    bool cancelled = false;
    nimba::ErrorPtr result;
    try {
        qz_resource_handle_t key{};
        if (handle != nullptr) {
            key = *handle;
        } else {
            ManagedNodeRcp* rcp = getRcpByHostname(oldHostname);
            if (rcp == nullptr)
                return nimba::ErrorPtr(
                    pkg_common_error(RM_COMMON_ERR_BAD_HANDLE, "updateResourceData", nullptr));
            key = *rcp->getResourceHandle();
            rcp->unreserve();
        }
        resourceTable_->getFieldsByKey(QZ_RSRC_HANDLE_PTR, handleKey(&key), n, names, saved.values);
        saved.n = n;
        for (unsigned i = 0; i < n; ++i) {
            saved.types[i] = types[i];
            saved.pointers[i] = &saved.values[i];
        }

        removeTableSyncOp();
        cancelled = true;
        resourceTable_->updateFieldsByKey(QZ_RSRC_HANDLE_PTR, handleKey(&key), n, names, values,
                                          types);
        if (held != nullptr && held->owns_lock()) held->unlock();

        const bool identityMoved =
            oldUniversalId != newUniversalId ||
            (newHostname != nullptr &&
             (oldHostname == nullptr || std::strcmp(oldHostname, newHostname) != 0));
        if (updateNodeWBXD(oldHostname, oldUniversalId, newHostname, newUniversalId) != 0) {
            nimba::ErrorPtr err;
            try {
                // Put the old values back. The old identity may have been taken by another
                // node since the write: then it cannot come back, and the data disagree.
                IdentityLock identity(identityMutex_);
                bool taken = false;
                if (identityMoved) {
                    ManagedNodeRcp* other = nullptr;
                    if (newHostname != nullptr) other = getRcpByHostname(oldHostname);
                    if (other == nullptr && oldUniversalId != newUniversalId)
                        other = getRcpByUniversalId(oldUniversalId);
                    if (other != nullptr) {
                        taken = std::memcmp(other->getResourceHandle(), &key, sizeof key) != 0;
                        other->unreserve();
                    }
                }
                if (taken)
                    throw RMOperError("updateResourceData", __LINE__, __FILE__,
                                      "the old identity is in use");
                resourceTable_->updateFieldsByKey(QZ_RSRC_HANDLE_PTR, handleKey(&key), n, names,
                                                  saved.pointers, saved.types);
                err.reset(pkg_error(kErrDistributedInfo, kMsgDistributedInfoFailed,
                                    "updateResourceData", nullptr));
            } catch (const std::exception& e) {
                logCaughtError("ManagedNodeRccp::updateResourceData", e);
                err.reset(pkg_error(kErrRollbackFailed, kMsgRollbackFailed, "updateResourceData",
                                    nullptr));
            }
            // The distributed table may hold the new row (a whole table published meanwhile)
            // or have dropped the old one: the restored node is published again under its old
            // identity, and when that fails too, the whole table follows later.
            if (identityMoved && err != nullptr && err->cu_error_id == kErrDistributedInfo) {
                nimba::MutexLock pub(publicationMutex_);
                int rc = 0;
                if (newUniversalId != oldUniversalId) rc = _removeRow(newUniversalId);
                if (rc != 0 || _addNodeWBXD(oldHostname) != 0) scheduleDWBXUpdate();
            }
            result = std::move(err);
        }
    } catch (const std::exception& e) {
        result = logCaughtError("ManagedNodeRccp::updateResourceData", e);
    }
    if (cancelled) scheduleTableSync();
    return result;
}

// ---- removal -------------------------------------------------------------------------------

int ManagedNodeRccp::removeResourceData(qz_resource_handle_t handle, cu_error_t** error) {
    char* hostname = nullptr;
    bool cancelled = false;
    bool distributedRemoved = false;
    int result = 0;
    // The distributed row and the registry row go under the publication lock, so that no
    // whole table built in between publishes the node again.
    nimba::MutexLock pub(publicationMutex_);
    try {
        static const char* const kHost[] = {"Hostname"};
        qz_value_t v{};
        resourceTable_->getFieldsByKey(QZ_RSRC_HANDLE_PTR, handleKey(&handle), 1, kHost, &v);
        hostname = v.ptr_char;
        tolmrminfo_trace("Removing node %s", hostname ? hostname : "");
        if (_removeNodeWBXD(hostname) != 0) {
            *error = pkg_error(kErrDistributedInfo, kMsgDistributedInfoFailed, "removeResourceData",
                               nullptr);
            result = -1;
        } else {
            distributedRemoved = true;
            removeTableSyncOp();
            cancelled = true;
            resourceTable_->deleteRows(kByHandle, &handle);
        }
    } catch (const std::exception& e) {
        *error = logCaughtError("ManagedNodeRccp::removeResourceData", e).release();
        result = -1;
        // The node stays defined: its distributed row comes back with it.
        if (distributedRemoved && _addNodeWBXD(hostname) != 0) scheduleDWBXUpdate();
    }
    if (cancelled) scheduleTableSync();
    std::free(hostname);
    return result;
}

// ---- table sync ----------------------------------------------------------------------------

void ManagedNodeRccp::scheduleTableSync() {
    TolmCtrlRccp* settings = domain::tolmCtrl(getRmcp());
    const unsigned delay = settings != nullptr ? settings->getRegSyncDelay() : 1;
    const timespec when = plusSeconds(clock_->now(), delay);
    nimba::MutexLock lock(tableSyncMutex_);
    if (!mainSchedule_) return;
    if (tableSyncOp_ != nullptr) mainSchedule_->removeOperation(tableSyncOp_);
    tableSyncOp_ = mainSchedule_->addOperation("TableSync", tableSync, this, when);
    tableSyncDue_ = when;
}

void ManagedNodeRccp::removeTableSyncOp() {
    nimba::MutexLock lock(tableSyncMutex_);
    if (tableSyncOp_ != nullptr && mainSchedule_) mainSchedule_->removeOperation(tableSyncOp_);
    tableSyncOp_ = nullptr;
}

void ManagedNodeRccp::resetTableSyncOp() {
    nimba::MutexLock lock(tableSyncMutex_);
    tableSyncOp_ = nullptr;
}

bool ManagedNodeRccp::isTableSyncPending() const {
    nimba::MutexLock lock(tableSyncMutex_);
    return tableSyncOp_ != nullptr;
}

uint64_t ManagedNodeRccp::getTableSyncCount() const {
    nimba::MutexLock lock(tableSyncMutex_);
    return tableSyncCount_;
}

void tableSync(void* classControlPoint) {
    if (classControlPoint == nullptr) return;
    auto* self = static_cast<ManagedNodeRccp*>(classControlPoint);
    try {
        self->resourceTable_->sync();
    } catch (const std::exception& e) {
        logCaughtError("ManagedNodeRccp::tableSync", e);
    }
    const timespec now = self->clock_->now();
    nimba::MutexLock lock(self->tableSyncMutex_);
    ++self->tableSyncCount_;
    // Forget the handle only when it is this operation's: a writer may have scheduled the
    // next one (due later) while this one ran.
    if (self->tableSyncOp_ != nullptr && notBefore(now, self->tableSyncDue_))
        self->tableSyncOp_ = nullptr;
}
