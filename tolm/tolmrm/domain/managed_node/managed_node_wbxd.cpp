// The node table's side of the distributed node table and of its two WBX sessions: the whole
// table and single rows (all under the publication lock, so a row published while the whole
// table is built is not overwritten by it), the start-up chain "InitDWBXInfo" (distinguished
// daemon, whole table, management-domain session, "ConfigChanged" registration, dispatch
// thread), the local chain "PowerStatusEventReg" (local session, PowerStatus registration,
// dispatch thread), and their end at stop.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "domain/domain_classes.h"
#include "domain/managed_node/managed_node_rccp.h"
#include "domain/managed_node/managed_node_rcp.h"
#include "domain/managed_node/managed_node_support.h"
#include "domain/node_group/node_group_callbacks.h"
#include "domain/node_wbx/local_wbx_cb_thread.h"
#include "domain/node_wbx/node_wbx_client.h"
#include "domain/node_wbx/node_wbx_iface.h"
#include "domain/node_wbx/wbx_cb_thread.h"

using namespace ostrel_rmf;
using namespace managed_node;

namespace {

// Delay before a run of the start-up chain. scheduleDWBXUpdate takes no delay of its own, so a
// retry after a failure and a rerun for an unresolved host both wait these 20 seconds.
constexpr unsigned kDWBXRetrySeconds = 20;
constexpr unsigned kLocalRetrySeconds = 30;

// A refresh that reports kDiUnchanged is accepted, because publishing a row or table that already
// stands as wanted must not look like a failure and start a retry.
bool isRefreshSuccess(int rc) { return rc == 0 || rc == NodeWBXClient::kDiUnchanged; }

// Adds whole seconds and leaves tv_nsec alone, so a normalised time stays normalised.
timespec plus(timespec t, unsigned seconds) {
    t.tv_sec += static_cast<time_t>(seconds);
    return t;
}

// A table object freed at scope end.
struct TableGuard {
    NodeWBXClient& client;
    NodeWBXClient::DiTable table = nullptr;
    // Runs on all return paths, including an exception out of the row loop. The null test matters
    // because a failed di_init_table_1 leaves its caller with table reset to null.
    ~TableGuard() {
        if (table != nullptr) client.di_free_table_1(table);
    }
};

// Owns the names and addresses that getNameAndIpAddrList fills in. They are freed at scope end,
// also after a failed lookup, so pointers into the list must not be kept beyond the block.
struct HostIds {
    HostIdList list;
    ~HostIds() { NodeWBXIface::freeHostIdsContent(list); }
};

}  // namespace

// ---- rows ------------------------------------------------------------------------------------

int ManagedNodeRccp::updateWBXNodeInfo(uint32_t op, unsigned long long uid, const char* host,
                                       const char* const* names, unsigned n,
                                       const char* const* addresses, unsigned m) {
    TableGuard t{*wbxClient_};
    // The operation is fixed here, when the table is made; the row call below is the same for
    // kDiAdd and kDiRemove.
    int rc = wbxClient_->di_init_table_1(op, &t.table);
    if (rc != 0) {
        tolmrminfo_trace("updateWBXNodeInfo: di_init_table_1(%u) returned %d", op, rc);
        // Whatever the failed call left in the pointer must not reach di_free_table_1 through the
        // guard.
        t.table = nullptr;
        return rc;
    }
    rc = wbxClient_->di_mn_table_entry_1(t.table, uid, host, names, n, addresses, m);
    if (rc != 0) {
        tolmrminfo_trace("updateWBXNodeInfo: di_mn_table_entry_1 returned %d", rc);
        // The table is freed without a refresh, so a refused row ends the update here and the
        // caller gets the code.
        return rc;
    }
    rc = wbxClient_->di_refresh_table_1(t.table);
    if (!isRefreshSuccess(rc)) {
        tolmrminfo_trace("updateWBXNodeInfo: di_refresh_table_1 returned %d", rc);
        return rc;
    }
    return 0;
}

// Returns 0 both for a published row and for one that was skipped; a caller that must tell them
// apart passes unresolved. The callers here hold publicationMutex_.
int ManagedNodeRccp::_publishRow(unsigned long long uid, const char* host, bool* unresolved) {
    if (uid == 0 || host == nullptr) return 0;
    HostIds ids;
    // A row needs at least one name and one address: a host with two names and no address counts
    // as unresolved, just like a failed lookup.
    if (wbxIface_->getNameAndIpAddrList(host, &ids.list) != 0 || ids.list.nameCount == 0 ||
        ids.list.addressCount == 0) {
        tolmrminfo_trace("The host %s has no names or addresses: not published", host);
        if (unresolved != nullptr) *unresolved = true;
        return 0;
    }
    return updateWBXNodeInfo(NodeWBXClient::kDiAdd, uid, host, ids.list.names,
                             static_cast<unsigned>(ids.list.nameCount), ids.list.addresses,
                             static_cast<unsigned>(ids.list.addressCount));
}

// The universal id alone identifies the row to remove, so host, names and addresses stay empty. A
// node with id 0 was not published and has no row.
int ManagedNodeRccp::_removeRow(unsigned long long uid) {
    if (uid == 0) return 0;
    return updateWBXNodeInfo(NodeWBXClient::kDiRemove, uid, nullptr, nullptr, 0, nullptr, 0);
}

int ManagedNodeRccp::sendAllManagedNodesWBXD() {
    nimba::MutexLock pub(publicationMutex_);
    TableGuard t{*wbxClient_};
    int rc = wbxClient_->di_init_table_1(NodeWBXClient::kDiWhole, &t.table);
    if (rc != 0) {
        tolmrminfo_trace("sendAllManagedNodesWBXD: di_init_table_1 returned %d", rc);
        t.table = nullptr;
        return rc;
    }
    rc = wbxClient_->di_mn_null_table_1(t.table);
    if (rc != 0) {
        tolmrminfo_trace("sendAllManagedNodesWBXD: di_mn_null_table_1 returned %d", rc);
        return rc;
    }
    // Counted locally and stored after the loop, so an exception half way leaves the previous
    // count in place.
    unsigned unresolved = 0;
    try {
        std::unique_ptr<RMRowSelection> rows(resourceTable_->getMetadata());
        for (uint32_t i = 0; i < rows->getCount(); ++i) {
            char* host = nullptr;
            uint64_t uid = 0;
            resourceTable_->getFieldsByIndexV(i, 2, "Hostname", &host, "UniversalId", &uid);
            // The returned string is released with free. The guard is taken before the test below,
            // so a skipped row with id 0 does not leak its host name.
            std::unique_ptr<char, decltype(&std::free)> hostGuard(host, &std::free);
            // A node without a universal id has no place in the distributed table. It is not
            // counted as unresolved, since running the chain again would not change that.
            if (uid == 0 || host == nullptr) continue;
            HostIds ids;
            if (wbxIface_->getNameAndIpAddrList(host, &ids.list) != 0 || ids.list.nameCount == 0 ||
                ids.list.addressCount == 0) {
                tolmrminfo_trace("The host %s has no names or addresses: not published", host);
                // One unresolved host does not hold back the others. The count makes _initDWBXInfo
                // schedule another run once this table is out.
                ++unresolved;
                continue;
            }
            const int erc = wbxClient_->di_mn_table_entry_1(
                t.table, uid, host, ids.list.names, static_cast<unsigned>(ids.list.nameCount),
                ids.list.addresses, static_cast<unsigned>(ids.list.addressCount));
            // A refused row is traced and the loop goes on, so the remaining nodes are still
            // entered; it changes neither the return value nor the unresolved count.
            if (erc != 0)
                tolmrminfo_trace("sendAllManagedNodesWBXD: the row of %s was refused (%d)", host,
                                 erc);
        }
    } catch (const std::exception& e) {
        logCaughtError("ManagedNodeRccp::sendAllManagedNodesWBXD", e);
        // Nothing was refreshed at this point; the non-zero result makes _initDWBXInfo schedule
        // the chain again.
        return -1;
    }
    // Replaces the count rather than adding to it, which also absorbs the increments made by
    // single-row updates since the last whole table.
    unresolvedHosts_ = unresolved;
    rc = wbxClient_->di_refresh_table_1(t.table);
    if (!isRefreshSuccess(rc)) {
        tolmrminfo_trace("sendAllManagedNodesWBXD: di_refresh_table_1 returned %d", rc);
        return rc;
    }
    return 0;
}

// Takes the publication lock, under which the count is written, so a call made while the whole
// table is being built waits for it to finish.
unsigned ManagedNodeRccp::getUnresolvedHostCount() const {
    nimba::MutexLock pub(publicationMutex_);
    return unresolvedHosts_;
}

int ManagedNodeRccp::_addNodeWBXD(const char* host) {
    ManagedNodeRcp* rcp = getRcpByHostname(host);
    if (rcp == nullptr) return -1;
    // The lookup returns a reserved object. The id is copied out and the reservation given back
    // before the table calls, so none is held while the host is resolved.
    const uint64_t uid = rcp->getHostUniversalId();
    rcp->unreserve();
    bool unresolved = false;
    const int rc = _publishRow(uid, host, &unresolved);
    // A host that does not resolve now is published by a later run of the start-up chain.
    if (unresolved) {
        ++unresolvedHosts_;
        // This takes sessionMutex_ while publicationMutex_ is held. The order is publication lock
        // first, session lock second; taking them the other way round elsewhere could deadlock.
        scheduleDWBXUpdate();
    }
    return rc;
}

int ManagedNodeRccp::addNodeWBXD(const char* host) {
    nimba::MutexLock pub(publicationMutex_);
    return _addNodeWBXD(host);
}

int ManagedNodeRccp::_removeNodeWBXD(const char* host) {
    ManagedNodeRcp* rcp = getRcpByHostname(host);
    // Unlike _addNodeWBXD, an unknown host is no error here. The id comes from the node object, so
    // the node must still be found by its name when its row is to be removed.
    if (rcp == nullptr) return 0;
    const uint64_t uid = rcp->getHostUniversalId();
    rcp->unreserve();
    return _removeRow(uid);
}

int ManagedNodeRccp::removeNodeWBXD(const char* host) {
    nimba::MutexLock pub(publicationMutex_);
    return _removeNodeWBXD(host);
}

// Tells whether the node now found under this host name still carries this id. It is how
// updateNodeWBXD notices that another write overtook it.
bool ManagedNodeRccp::_nodeStands(unsigned long long uid, const char* host) {
    ManagedNodeRcp* rcp = getRcpByHostname(host);
    if (rcp == nullptr) return false;
    const bool stands = rcp->getHostUniversalId() == uid;
    rcp->unreserve();
    return stands;
}

// The id may have passed to another node since the change was made; the lookup is by id alone,
// whatever the host name.
bool ManagedNodeRccp::_idTaken(unsigned long long uid) {
    ManagedNodeRcp* rcp = getRcpByUniversalId(uid);
    if (rcp == nullptr) return false;
    rcp->unreserve();
    return true;
}

int ManagedNodeRccp::updateNodeWBXD(const char* oldHost, unsigned long long oldUid,
                                    const char* newHost, unsigned long long newUid) {
    nimba::MutexLock pub(publicationMutex_);
    // The node's row is published as the node stands now: when a later write of the same node
    // got there first (its identity is not this change's any more), that write publishes
    // its own change, and this one leaves the table alone.
    bool unresolved = false;
    int rc = 0;
    // The change falls into cases by id. With 5 kept and "a" renamed to "b", row 5 is removed and
    // published again under "b". From 5 to 7, row 5 goes and row 7 comes. From 5 to 0, row 5 goes
    // and nothing follows. From 0 to 7, row 7 is simply published.
    if (oldUid == newUid) {
        if (newHost == nullptr || newUid == 0 ||
            (oldHost != nullptr && std::strcmp(oldHost, newHost) == 0))
            return 0;
        // Tested before the removal, so an overtaken rename does not take away the row that the
        // later write published.
        if (!_nodeStands(newUid, newHost)) return 0;
        (void)_removeRow(oldUid);
        rc = _publishRow(newUid, newHost, &unresolved);
    } else {
        // Rows are keyed by id: if another node has taken the old id in the meantime, the row
        // under it is that node's and must stay.
        if (oldUid != 0 && !_idTaken(oldUid)) {
            rc = _removeRow(oldUid);
            // The new row is not tried when the old one could not be removed, so the node does not
            // end up listed under two ids.
            if (rc != 0) return rc;
        }
        if (newUid == 0) return 0;
        // A change that carries no new name keeps the old one, as when just the id changes.
        const char* host = newHost != nullptr ? newHost : oldHost;
        if (!_nodeStands(newUid, host)) return 0;
        rc = _publishRow(newUid, host, &unresolved);
    }
    // An unresolved new host leaves rc at 0, so it does not bring the old row back: the node stays
    // without a row until the scheduled run. After a refusal, rc keeps the code of the refusal
    // even if the old row is restored.
    if (rc != 0 && oldUid != 0) {
        // The old row was removed and the new one refused: the old row comes back, so that the
        // distributed table still names the node while the caller restores its old values.
        if (_publishRow(oldUid, oldHost) != 0)
            tolmrminfo_trace("updateNodeWBXD: the old row of %s could not be put back",
                             oldHost != nullptr ? oldHost : "");
    }
    if (unresolved) {
        ++unresolvedHosts_;
        scheduleDWBXUpdate();
    }
    return rc;
}

// ---- the start-up chain ----------------------------------------------------------------------

void initializeDistributedWBXInfo(void* rccp) {
    if (rccp == nullptr) return;
    // The schedule hands back the pointer given to addOperation, so the object must outlive its
    // pending operations.
    static_cast<ManagedNodeRccp*>(rccp)->_initDWBXInfo();
}

// Keeps at most one run pending. A new request replaces the old one and restarts the wait:
// requests at second 0 and second 15 give a single run at second 35.
void ManagedNodeRccp::scheduleDWBXUpdate() {
    if (stopping_.load() || !mainSchedule_) return;
    const timespec when = plus(clock_->now(), kDWBXRetrySeconds);
    nimba::MutexLock lock(sessionMutex_);
    if (initDWBXInfoOp_ != nullptr) mainSchedule_->removeOperation(initDWBXInfoOp_);
    initDWBXInfoOp_ =
        mainSchedule_->addOperation("InitDWBXInfo", initializeDistributedWBXInfo, this, when);
}

void ManagedNodeRccp::_initDWBXInfo() {
    {
        nimba::MutexLock lock(sessionMutex_);
        // Without this, the next scheduleDWBXUpdate would ask the schedule to remove an operation
        // that has already started.
        initDWBXInfoOp_ = nullptr;  // this run is the pending one
    }
    if (stopping_.load()) return;
    // A failed step up to the session set-up ends this run and schedules the chain again from the
    // top, so these steps must bear being repeated.
    if (int rc = wbxClient_->di_set_dd_1(); rc != 0) {
        tolmrminfo_trace(
            "Unable to set WBX subsystem as a distinguished daemon. Return code is %d.", rc);
        scheduleDWBXUpdate();
        return;
    }
    if (sendAllManagedNodesWBXD() != 0) {
        scheduleDWBXUpdate();
        return;
    }
    // A later run (a host that did not resolve, a publication to repair) finds the session
    // open and leaves it.
    if (getDistributedSession() == nullptr) {
        mc_sess_hndl_t session = nullptr;
        if (int rc = wbxIface_->startDistributedSession(nullptr, &session); rc != 0) {
            cu_error_t* err = nullptr;
            cu_get_error_1(&err);
            traceError("initializeDistributedWBXInfo", __FILE__, __LINE__, err);
            cu_rel_error_1(err);
            tolmrminfo_trace("initializeDistributedWBXInfo: no management-domain session (%d)", rc);
            scheduleDWBXUpdate();
            return;
        }
        mc_reg_id_t id = 0;
        if (wbxIface_->regForMgmtSvrConfigChngEvnt(session, mgmtSvrCfgChngEvntCB, this, &id) != 0) {
            // The session is still in a local variable and no field refers to it, so it has to be
            // ended here before the retry opens another.
            wbxIface_->endSession(session);
            scheduleDWBXUpdate();
            return;
        }
        // Refused because the stop has begun, hence no new run is scheduled.
        if (!_installChain(false, session, id)) {
            wbxIface_->endSession(session);
            return;
        }
        // The fields must be filled before the thread starts: _dispatch reads the session from
        // them and returns at once when it finds null.
        createWBXCBThread(&distributedSession_);
    }
    // The node-group class publishes its own table when it is made; on later runs of the
    // chain (the distributed table's daemon may have lost it) it publishes it again.
    if (NodeGroupCallbacks* groups = domain::nodeGroups(getRmcp())) {
        // A failure of the groups is traced and does not repeat the chain by itself.
        if (int rc = groups->sendAllNodeGroupsWBXD(); rc != 0)
            tolmrminfo_trace("initializeDistributedWBXInfo: the node groups answered %d", rc);
    }
    // Repeats the whole chain until a run finds names and addresses for all hosts it looks up.
    if (getUnresolvedHostCount() != 0) scheduleDWBXUpdate();
}

void ManagedNodeRccp::createWBXCBThread(void* sessionField) {
    // A thread that cannot be started is treated like a dispatch that ended with an error: the
    // session is taken out of its field, ended, and a new run scheduled.
    if (!_startDispatch(new WBXCBThread(this), sessionField))
        _distributedDispatchEnded(getDistributedSession(), -1);
}

// Takes ownership of the runnable: it is deleted here if no thread starts, and must not be touched
// by the caller in either case.
bool ManagedNodeRccp::_startDispatch(RMRunnable* runnable, void* sessionField) {
    // Hands the runnable its session field before the thread exists, so the thread finds it set.
    runnable->start(sessionField);
    pthread_t tid;
    if (getRmcp()->startCallbackThread(&tid, runnable) == 0) return true;
    delete runnable;
    tolmrminfo_trace("The dispatch thread of a session could not be started");
    return false;
}

bool ManagedNodeRccp::_installChain(bool local, mc_sess_hndl_t session, mc_reg_id_t id) {
    nimba::MutexLock lock(sessionMutex_);
    // Tested under the lock on purpose. quiesce sets the flag before _endWBXSessions takes this
    // lock, so either this sees the flag, or the session is in its field in time to be ended
    // there.
    if (stopping_.load()) return false;  // quiesce came first: the caller ends the session
    (local ? localSession_ : distributedSession_) = session;
    (local ? localRegId_ : distributedRegId_) = id;
    return true;
}

// Takes the session out of its field if it is still the one there. True goes to one caller alone,
// which then has to end the session; this keeps a session from being ended twice.
bool ManagedNodeRccp::_clearChain(bool local, mc_sess_hndl_t session) {
    nimba::MutexLock lock(sessionMutex_);
    void*& field = local ? localSession_ : distributedSession_;
    if (session == nullptr || field != session) return false;
    field = nullptr;
    (local ? localRegId_ : distributedRegId_) = 0;
    return true;
}

void ManagedNodeRccp::_distributedDispatchEnded(mc_sess_hndl_t session, int rc) {
    const bool mine = _clearChain(false, session);
    if (rc == MC_ESESSENDED) return;  // ended here (stop): the chain stops
    // When the stop has already emptied the field, mine is false and the session is left to
    // _endWBXSessions; the scheduling call below then returns without effect.
    if (mine) wbxIface_->endSession(session);
    scheduleDWBXUpdate();
}

// ---- the local chain -------------------------------------------------------------------------

void regLocalWBXEvent(void* rccp) {
    if (rccp == nullptr) return;
    static_cast<ManagedNodeRccp*>(rccp)->_regLocalWBXEvent();
}

void ManagedNodeRccp::scheduleLocalWBXEventReg(unsigned seconds) {
    if (stopping_.load() || !mainSchedule_) return;
    const timespec when = plus(clock_->now(), seconds);
    // Same rule as for the start-up chain: one pending registration at most, the newest request
    // deciding the time.
    nimba::MutexLock lock(sessionMutex_);
    if (localRegOp_ != nullptr) mainSchedule_->removeOperation(localRegOp_);
    localRegOp_ = mainSchedule_->addOperation("PowerStatusEventReg", regLocalWBXEvent, this, when);
}

void ManagedNodeRccp::_regLocalWBXEvent() {
    static const char* const kLog = "ManagedNodeRccp::regLocalWBXEvent";
    {
        nimba::MutexLock lock(sessionMutex_);
        localRegOp_ = nullptr;
    }
    if (stopping_.load()) return;
    // A session whose registration ended (the hardware daemon went away) is kept, with its
    // dispatch thread, and registered on again.
    mc_sess_hndl_t session = getLocalSession();
    // Three states are possible: session and registration both stand, and nothing is to do; a
    // session without a registration, which is registered on again; or no session, and one is
    // opened.
    if (session != nullptr && getLocalRegId() != 0) return;
    const bool fresh = session == nullptr;
    if (fresh && wbxIface_->startLocalSession(nullptr, &session) != 0) {
        cu_error_t* err = nullptr;
        cu_get_error_1(&err);
        traceError(kLog, __FILE__, __LINE__, err);
        cu_rel_error_1(err);
        scheduleLocalWBXEventReg(kLocalRetrySeconds);
        return;
    }
    const char* names[] = {"Hostname"};
    mc_reg_rsp_t* response = nullptr;
    // The expression compares PowerStatus with its previous value, so events report changes. The
    // call can succeed while the registration is refused, which is why both rc and the error
    // inside the response are checked below.
    const int rc = wbxClient_->mc_reg_event_select_bp_2(
        session, &response, MC_REG_OPTS_IMMED_EVAL, "XELO.NodeHwCtrl", nullptr, names, 1,
        "PowerStatus!=PowerStatus@P", nullptr, powerStatusEventCB, this);
    mc_reg_id_t id = 0;
    bool registered = false;
    if (rc != 0) {
        cu_error_t* err = nullptr;
        cu_get_error_1(&err);
        traceError(kLog, __FILE__, __LINE__, err);
        tolmrmlog_error(kLog, err);
        cu_rel_error_1(err);
    } else if (response == nullptr || response->mc_error.mc_errnum != 0) {
        // A refused registration (the hardware daemon is not up yet) is a failure: retried.
        // The first refusal of a run is logged, the next ones traced, so that a domain without
        // a hardware daemon does not fill the audit log every 30 seconds.
        const char* text = response != nullptr && response->mc_error.mc_error_msg != nullptr
                               ? response->mc_error.mc_error_msg
                               : "";
        // exchange returns the old value, so the first refusal sees false and logs, and the
        // following ones see true until a registration succeeds.
        if (!localRefusalLogged_.exchange(true)) {
            nimba::ErrorPtr err(pkg_error(kErrDomainFailure, kMsgFunctionError, "regLocalWBXEvent",
                                          nullptr, "regLocalWBXEvent", text));
        } else {
            tolmrminfo_trace("regLocalWBXEvent: refused again: %s", text);
        }
    } else {
        id = response->mc_registration_id;
        registered = true;
        // Lets the first refusal after this success be logged again.
        localRefusalLogged_.store(false);
    }
    // Must stay below the branches above: text points into the response, and the registration id
    // is read from it.
    if (response != nullptr) wbxClient_->mc_free_response_1(response);
    if (!registered) {
        // A session opened by this run is in no field yet and is ended here. A kept one still has
        // its dispatch thread and serves the next attempt.
        if (fresh) wbxIface_->endSession(session);
        scheduleLocalWBXEventReg(kLocalRetrySeconds);
        return;
    }
    if (!fresh) {
        nimba::MutexLock lock(sessionMutex_);
        // The session may have ended while the registration was under way; its id would then
        // belong to no current session and is dropped. No thread is started, since the kept
        // session has its own.
        if (localSession_ == session) localRegId_ = id;
        return;
    }
    if (!_installChain(true, session, id)) {
        wbxIface_->endSession(session);
        return;
    }
    createLocalWBXCBThread(&localSession_);
}

void ManagedNodeRccp::_localRegistrationEnded(mc_reg_id_t id) {
    {
        nimba::MutexLock lock(sessionMutex_);
        // Without the comparison, a late notice for an earlier registration would wipe out the id
        // of the one that replaced it.
        if (localRegId_ != id) return;  // an older registration's end
        localRegId_ = 0;
    }
    // The hardware daemon went away: no node's power state is known until it is back.
    tolmrminfo_trace("The PowerStatus registration ended; registering again in %u seconds",
                     kLocalRetrySeconds);
    // Runs after the lock is released. The objects come reserved, and each is given back once its
    // status is set.
    for (RMRcp* r : reserveAllRcps()) {
        static_cast<ManagedNodeRcp*>(r)->setPowerStatus(UnknownStatus);
        r->unreserve();
    }
    // The next run finds the session with registration id 0 and so registers on it again instead
    // of opening a new one.
    scheduleLocalWBXEventReg(kLocalRetrySeconds);
}

void ManagedNodeRccp::createLocalWBXCBThread(void* sessionField) {
    // As on the distributed side, a failed thread start goes through the end-of-dispatch path,
    // which ends the session and retries.
    if (!_startDispatch(new LocalWBXCBThread(this), sessionField))
        _localDispatchEnded(getLocalSession(), -1);
}

void ManagedNodeRccp::_localDispatchEnded(mc_sess_hndl_t session, int rc) {
    const bool mine = _clearChain(true, session);
    if (rc == MC_ESESSENDED) return;
    if (mine) wbxClient_->mc_end_session_1(session);
    scheduleLocalWBXEventReg(kLocalRetrySeconds);
}

// ---- sessions: accessors and stop ------------------------------------------------------------

mc_sess_hndl_t ManagedNodeRccp::getDistributedSession() const {
    nimba::MutexLock lock(sessionMutex_);
    return distributedSession_;
}
mc_sess_hndl_t ManagedNodeRccp::getLocalSession() const {
    nimba::MutexLock lock(sessionMutex_);
    return localSession_;
}
mc_reg_id_t ManagedNodeRccp::getDistributedRegId() const {
    nimba::MutexLock lock(sessionMutex_);
    return distributedRegId_;
}
mc_reg_id_t ManagedNodeRccp::getLocalRegId() const {
    nimba::MutexLock lock(sessionMutex_);
    return localRegId_;
}

void ManagedNodeRccp::quiesce() {
    // Set first, so that a chain step still running can neither schedule a new run nor install a
    // session behind the stop.
    stopping_.store(true);
    // No chain step runs or is pending after this; then the sessions end, which makes their
    // dispatch threads return (4) without touching the fields again.
    if (mainSchedule_) mainSchedule_->stop();
    if (partitionSchedule_) partitionSchedule_->stop();
    _endWBXSessions();
}

// Handles are moved out of the fields under the lock and ended after it is released. A dispatch
// thread returning meanwhile finds its field empty, so it does not end the session a second time.
void ManagedNodeRccp::_endWBXSessions() {
    mc_sess_hndl_t distributed = nullptr;
    mc_sess_hndl_t local = nullptr;
    mc_reg_id_t distributedId = 0;
    {
        nimba::MutexLock lock(sessionMutex_);
        distributed = distributedSession_;
        distributedId = distributedRegId_;
        local = localSession_;
        distributedSession_ = nullptr;
        distributedRegId_ = 0;
        localSession_ = nullptr;
        localRegId_ = 0;
    }
    if (distributed != nullptr && wbxIface_) {
        // The registration is withdrawn while its session is still open; a failure here does not
        // keep the session from being ended.
        if (distributedId != 0) {
            mc_unreg_rsp_t* response = nullptr;
            if (wbxClient_->mc_unreg_event_bp_1(distributed, &response, distributedId) == 0 &&
                response != nullptr)
                wbxClient_->mc_free_response_1(response);
        }
        wbxIface_->endSession(distributed);
    }
    if (local != nullptr) wbxClient_->mc_end_session_1(local);
}

int ManagedNodeRccp::_dispatch(bool local) {
    // Read once, so that the session handed to the end handler is the one that was dispatched,
    // even if the field has changed since.
    mc_sess_hndl_t session = local ? getLocalSession() : getDistributedSession();
    // The stop can empty the field before the thread gets here; there is then nothing to dispatch
    // and no retry to schedule.
    if (session == nullptr) return 0;
    // Its return is taken as the end of this session's dispatching, and the result code decides
    // below whether the chain is started again.
    const int rc = wbxClient_->mc_dispatch_1(session, MC_DISPATCH_OPTS_ASSIGN);
    tolmrminfo_trace("The dispatch of the %s session returned %d", local ? "local" : "distributed",
                     rc);
    if (local)
        _localDispatchEnded(session, rc);
    else
        _distributedDispatchEnded(session, rc);
    return 0;
}
