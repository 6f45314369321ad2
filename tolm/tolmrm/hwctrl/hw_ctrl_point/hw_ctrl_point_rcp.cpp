// One hardware control point: construction and binding of its plug-in, its lists, its
// getters, the checked attribute write, and the queueing of its polls. See
// hw_ctrl_point_rcp.h.
#include "hwctrl/hw_ctrl_point/hw_ctrl_point_rcp.h"

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "cu/error_ptr.h"
#include "frame/daemon_helpers.h"
#include "frame/tolmrm_ids.h"
#include "hwctrl/hw_ctrl_point/hw_ctrl_point_attrs.h"
#include "hwctrl/hw_ctrl_point/hw_ctrl_point_rccp.h"
#include "hwctrl/hw_ctrl_point/power_poll.h"
#include "hwctrl/power/hc_request.h"
#include "hwctrl/vskrm_helpers.h"
#include "qz/values.h"
#include "rmf/exceptions.h"

using namespace hw_ctrl_point;

namespace {

// Whole seconds are added and the nanoseconds stay: now = 100.5 s with seconds = 30 gives 130.5 s.
timespec after(const timespec& now, uint32_t seconds) {
    timespec t = now;
    t.tv_sec += static_cast<time_t>(seconds);
    return t;
}

// Adds host to a unique list (started when empty): 0 done, 1 no memory.
int addUnique(strent** list, const char* host) {
    // An empty list is a null head, so the first name has to become the head itself.
    if (*list == nullptr) {
        *list = createstrent(host);
        return *list != nullptr ? 0 : 1;
    }
    // Only a negative result counts as failure here; everything else is reported as 0.
    return addstrifuniqtolist(host, *list) < 0 ? 1 : 0;
}

// Unlinks and frees the first element equal to host; true when there was one.
bool removeFirst(strent** list, const char* host) {
    // `at` is the address of the link that leads to the current element, so the head needs no
    // special case. In A, B, C, removing B sets A's next to C, while removing A sets *list to B.
    for (strent** at = list; *at != nullptr; at = &(*at)->next) {
        if (strcmp((*at)->name, host) != 0) continue;
        strent* gone = *at;
        *at = gone->next;
        // freestrlst frees a whole chain. Without this cut, the elements behind the removed one
        // would be freed while still linked into the list.
        gone->next = nullptr;
        freestrlst(gone);
        return true;
    }
    return false;
}

// The names are copied, so a caller that collected them under a list's lock can go on using them
// after releasing it.
std::vector<std::string> namesOf(const strent* list) {
    std::vector<std::string> names;
    for (const strent* e = list; e != nullptr; e = e->next) names.emplace_back(e->name);
    return names;
}

}  // namespace

// The order of the steps matters: bindPlugin needs powerMethod_, the registrations need name_ and
// the bound plug-in, and schedulePowerStatusUpdates needs both the interval and the plug-in. A
// failure in any of these steps is only traced, so the object comes into being even without a
// plug-in, and is then not polled periodically.
HwCtrlPointRcp::HwCtrlPointRcp(const qz_resource_handle_t& handle, HwCtrlPointRccp* rccp,
                               uint32_t variety)
    : tolmrm::FamilyRcp(handle, rccp, variety), hwRccp_(rccp) {
    traceId(TraceInfo, kTraceRcpCtorEntry);
    pollingInterval_.store(getPollingIntervalAttrValue());
    // getCurStrAttrValue hands over a copy to be freed, or null when the row could not be read.
    // Null becomes an empty string below, and an empty power method leaves the control point
    // without a plug-in.
    std::unique_ptr<char, decltype(&free)> method(getCurStrAttrValue(PowerMethodId), &free);
    std::unique_ptr<char, decltype(&free)> name(getCurStrAttrValue(NameId), &free);
    powerMethod_ = method ? method.get() : "";
    name_ = name ? name.get() : "";
    bindPlugin();
    // A plug-in with events gets no periodic poll, whether or not these two registrations succeed.
    if (hasEvents()) {
        if (registerConnectionLost() != 0)
            vskrminfo_trace(
                "HwCtrlPointRcp::HwCtrlPointRcp: Registering for ConnectionLost Failed.");
        if (registerReconnect() != 0)
            vskrminfo_trace("HwCtrlPointRcp::HwCtrlPointRcp: Registering for Reconnect Failed.");
    }
    schedulePowerStatusUpdates();
    constructed_.store(true);
    traceId(TraceInfo, kTraceRcpCtorExit);
}

// The plug-in is still bound here only if unbindPlugin has not run; after it, plugin() is null and
// the cleanup is not run a second time.
HwCtrlPointRcp::~HwCtrlPointRcp() {
    traceId(TraceInfo, kTraceDtorEntry);
    if (plugin() != nullptr) {
        const int rc = hwctrl::runWorker(hwRccp_->threads(), cleanupActionStart, this);
        if (rc != 0)
            vskrminfo_trace(
                "HwCtrlPointRcp::~HwCtrlPointRcp: Could not create CleanupActionthread for hwcp: "
                "%s. rc = %d",
                name_.c_str(), rc);
        // The raw pointer is cleared before its owner frees the object, so plugin() does not
        // return a freed one.
        plugin_.store(nullptr);
        pluginOwner_.reset();  // the library stays mapped (RTLD_NODELETE)
    }
    {
        nimba::MutexLock lock(nodeListMutex_);
        freestrlst(nodeList_);
        nodeList_ = nullptr;
    }
    {
        nimba::MutexLock lock(retryListMutex_);
        freestrlst(retryList_);
        retryList_ = nullptr;
    }
    traceId(TraceInfo, kTraceDtorExit);
}

// ---- the plug-in -----------------------------------------------------------------------------

void HwCtrlPointRcp::bindPlugin() {
    // Without a power method no library can be chosen. The control point stays unbound, which
    // schedulePowerStatusUpdates later treats as a reason not to poll.
    if (powerMethod_.empty()) {
        vskrminfo_trace("HwCtrlPointRcp::HwCtrlPointRcp: PowerMethod not Set");
        return;
    }
    std::unique_ptr<hwctrl::PowerPlugin> p;
    int rc = 0;
    // Every outcome that returns from the switch leaves plugin_ null. InitFailed and Bound go on
    // to the binding below; rc carries the init result for the trace.
    const hwctrl::PluginLoad r = hwctrl::PowerPlugin::loadMethod(powerMethod_.c_str(), {}, &p, &rc);
    switch (r) {
        case hwctrl::PluginLoad::NotPlainName:
            // Refused before any path is formed.
            vskrminfo_trace("HwCtrlPointRcp::HwCtrlPointRcp: PowerMethod is not a plain name: %s",
                            powerMethod_.c_str());
            return;
        case hwctrl::PluginLoad::NoLibrary:
            vskrminfo_trace("HwCtrlPointRcp::HwCtrlPointRcp: could not open library: %s",
                            hwctrl::pluginPathOf(powerMethod_.c_str()).c_str());
            return;
        case hwctrl::PluginLoad::MissingSymbol:
            vskrminfo_trace(
                "HwCtrlPointRcp::HwCtrlPointRcp: one or more library function does not exist: "
                "hc_action, hc_cleanup, or hc_init");
            return;
        case hwctrl::PluginLoad::InitFailed:
            // Only traced: the plug-in stays bound and answers its commands with errors.
            vskrminfo_trace("HwCtrlPointRcp::HwCtrlPointRcp: pfuncInit for %s failed with rc=%d",
                            p->path().c_str(), rc);
            break;
        case hwctrl::PluginLoad::Bound:
            break;
    }
    // Ownership is taken first and the pointer is published second, so whoever reads plugin()
    // without a lock sees either null or an object that is already owned.
    pluginOwner_ = std::move(p);
    plugin_.store(pluginOwner_.get());
}

// The pointer is read once into p, so the one tested for null is the one asked for its events,
// even if unbindPlugin clears plugin_ in between.
bool HwCtrlPointRcp::hasEvents() const {
    const hwctrl::PowerPlugin* p = plugin();
    return p != nullptr && p->events() != 0;
}

// Request, command and QueryStruct all live on this stack frame, which works because runWorker
// returns only when its worker is done with them.
void HwCtrlPointRcp::sendUnregister() {
    hwc request{};
    cmd_t cmd{};
    // The name is lent, not copied, so this request must not go through freeRequest as those made
    // by newRequest do.
    request.hcp_hostname = const_cast<char*>(name_.c_str());  // the request lives here
    request.cmd_list = &cmd;
    QueryStruct q{&request, this};
    const int rc = hwctrl::runWorker(hwRccp_->threads(), unRegisterStart, &q);
    if (rc != 0)
        vskrminfo_trace(
            "HwCtrlPointRcp::~HwCtrlPointRcp: Could not create UnRegister thread for hwcp: %s. "
            "rc = %d",
            name_.c_str(), rc);
    // Only what the plug-in attached to the command is released; the command itself belongs to the
    // stack.
    hwctrl::releaseAnswers(&cmd);
}

// Order: unregister, then cleanup, then the pointers. Events must be ended while the plug-in is
// still initialised, and both workers need plugin_ to be set. A second call finds no plug-in and
// returns, so each binding is cleaned up once.
void HwCtrlPointRcp::unbindPlugin() {
    // Held across both plug-in calls, so a concurrent second caller waits until the plug-in is
    // gone instead of cleaning it up as well.
    nimba::MutexLock lock(bindingMutex_);
    if (plugin() == nullptr) return;
    if (hasEvents()) sendUnregister();
    const int rc = hwctrl::runWorker(hwRccp_->threads(), cleanupActionStart, this);
    if (rc != 0)
        vskrminfo_trace(
            "HwCtrlPointRcp::~HwCtrlPointRcp: Could not create CleanupActionthread for hwcp: %s. "
            "rc = %d",
            name_.c_str(), rc);
    plugin_.store(nullptr);
    pluginOwner_.reset();
}

int HwCtrlPointRcp::registerConnectionLost() { return registerForConnectionEvents(true); }
int HwCtrlPointRcp::registerReconnect() { return registerForConnectionEvents(false); }

// Registers one of the two connection callbacks through a worker and waits for it. The result is 1
// only when memory runs out; a thread that could not start, or an error answered by the plug-in,
// is traced and still gives 0.
int HwCtrlPointRcp::registerForConnectionEvents(bool lost) {
    const char* fn = lost ? "registerConnectionLost" : "registerReconnect";
    hwc* request = hwctrl::newRequest(name_.c_str());
    if (request == nullptr) {
        vskrminfo_trace("HwCtrlPointRcp::%s: Could not allocate space for hwcp_t.", fn);
        return 1;
    }
    // The callbacks are static functions, so cb_context is what carries this control point along
    // with the request.
    request->cb_func = lost ? HwCtrlPointRccp::ConnectionLostCB : HwCtrlPointRccp::ReconnectCB;
    request->cb_context = this;
    // The command has no text; it is there to give the plug-in a place for its error, which is
    // read back after the worker has ended.
    request->cmd_list = hwctrl::newCommand(nullptr, nullptr);
    if (request->cmd_list == nullptr) {
        hwctrl::freeRequest(request);
        vskrminfo_trace("HwCtrlPointRcp::%s: Could not allocate space for cmd_t", fn);
        return 1;
    }
    auto* q = static_cast<QueryStruct*>(malloc(sizeof(QueryStruct)));
    if (q == nullptr) {
        hwctrl::freeRequest(request);
        vskrminfo_trace("HwCtrlPointRcp::%s: Could not allocate space for QueryStruct", fn);
        return 1;
    }
    *q = QueryStruct{request, this};
    const int rc = hwctrl::runWorker(
        hwRccp_->threads(), lost ? registerConnectionLostStart : registerReconnectStart, q);
    if (rc != 0)
        vskrminfo_trace("HwCtrlPointRcp::%s: Could not create thread. Registration incomplete", fn);
    // The error hangs on the request's command, so its text has to be traced before freeRequest.
    if (const cu_error_t* err = request->cmd_list->error) {
        vskrminfo_trace("HwCtrlPointRcp::%s failed", fn);
        if (const std::string text = hwctrl::messageOf(err); !text.empty())
            vskrminfo_trace("\tError: %s", text.c_str());
    }
    hwctrl::freeRequest(request);
    free(q);
    return 0;
}

// ---- getters -----------------------------------------------------------------------------------

char* HwCtrlPointRcp::getCurStrAttrValue(int id) {
    // Only these two ids are accepted, both string attributes. For another type, reading ptr_char
    // from the value below would be meaningless.
    if (id != NameId && id != PowerMethodId) return nullptr;
    const char* names[] = {persResAttrs[id].name};
    qz_value_t value{};
    try {
        readOwnRow(1, names, &value);
    } catch (const std::exception& e) {
        vskrminfo_trace("HwCtrlPointRcp::getCurStrAttrValue: %s", e.what());
        return nullptr;
    }
    return value.ptr_char;  // a copy of the registry's, freed by the caller
}

// When the row cannot be read, the default interval is used, so the control point is still polled.
// A stored value is returned as it is: 0 means no polling, and no minimum is applied here.
uint32_t HwCtrlPointRcp::getPollingIntervalAttrValue() {
    const char* names[] = {persResAttrs[PollingIntervalId].name};
    qz_value_t value{};
    try {
        readOwnRow(1, names, &value);
    } catch (const std::exception& e) {
        vskrminfo_trace("HwCtrlPointRcp::getPollingIntervalAttrValue: %s", e.what());
        return kDefaultPollingInterval;
    }
    return value.val_uint32;
}

// ---- lists -------------------------------------------------------------------------------------

int HwCtrlPointRcp::addNodeToList(const char* hostname) {
    // A null name is ignored and reported as success, as in the other three list methods that add
    // or remove a node.
    if (hostname == nullptr) return 0;
    nimba::MutexLock lock(nodeListMutex_);
    if (addUnique(&nodeList_, hostname) != 0) {
        vskrminfo_trace("HwCtrlPointRcp::addNodeToList: Could not add node, %s, to nodeHwCtrlList",
                        hostname);
        return 1;
    }
    return 0;
}

int HwCtrlPointRcp::addNodeToRetryList(const char* hostname) {
    if (hostname == nullptr) return 0;
    // The lock stays held while the retry is queued, which takes pollOpMutex_. The order is
    // therefore retryListMutex_, then pollOpMutex_; taking them the other way round elsewhere
    // could deadlock.
    nimba::MutexLock lock(retryListMutex_);
    if (addUnique(&retryList_, hostname) != 0) {
        vskrminfo_trace("HwCtrlPointRcp::addNodeToList: Could not add node, %s, to nodeRetryList",
                        hostname);
        return 1;
    }
    // Also when the name was on the list already: a retry is queued whenever none is.
    if (!retryScheduled_.load()) scheduleRetryPowerStatusUpdates();
    vskrminfo_trace("addNodeToRetryList: Added node, %s, to retry list", hostname);
    return 0;
}

int HwCtrlPointRcp::removeNodeFromList(const char* hostname) {
    if (hostname == nullptr) return 0;
    nimba::MutexLock lock(nodeListMutex_);
    // A name that is not on the list is no error: the wanted state, node absent, holds already.
    removeFirst(&nodeList_, hostname);
    return 0;
}

int HwCtrlPointRcp::removeNodeFromRetryList(const char* hostname) {
    if (hostname == nullptr) return 0;
    nimba::MutexLock lock(retryListMutex_);
    if (removeFirst(&retryList_, hostname))
        vskrminfo_trace("removeNodeFromRetryList: removed node, %s, from retryList", hostname);
    return 0;
}

std::vector<std::string> HwCtrlPointRcp::nodeList() const {
    nimba::MutexLock lock(nodeListMutex_);
    return namesOf(nodeList_);
}

std::vector<std::string> HwCtrlPointRcp::retryList() const {
    nimba::MutexLock lock(retryListMutex_);
    return namesOf(retryList_);
}

bool HwCtrlPointRcp::nodeListEmpty() const {
    nimba::MutexLock lock(nodeListMutex_);
    return nodeList_ == nullptr;
}

// ---- the initial poll --------------------------------------------------------------------------

std::vector<std::string> HwCtrlPointRcp::takeInitialSnapshot() {
    // Flag and copy change under one lock, so a join is either in the copy or noted as late. This
    // holds as long as a join adds its node to the list before calling noteJoinDuringInitialPoll;
    // a join that straddles the snapshot may then appear in both, but never in neither.
    nimba::MutexLock lock(nodeListMutex_);
    initialSnapshotTaken_ = true;
    return namesOf(nodeList_);
}

void HwCtrlPointRcp::markInitialSnapshotTaken() {
    // Sets the flag without taking a copy: from here on, every join that is noted counts as late.
    nimba::MutexLock lock(nodeListMutex_);
    initialSnapshotTaken_ = true;
}

void HwCtrlPointRcp::noteJoinDuringInitialPoll(const char* hostname) {
    if (hostname == nullptr) return;
    nimba::MutexLock lock(nodeListMutex_);
    // A node that joined before the snapshot is in it; one after it waits for the end.
    if (initialSnapshotTaken_) lateJoiners_.emplace_back(hostname);
}

std::vector<std::string> HwCtrlPointRcp::takeLateJoiners() {
    nimba::MutexLock lock(nodeListMutex_);
    std::vector<std::string> names;
    // The swap empties the member, so each noted join is handed out once. The snapshot flag stays
    // set, and joins noted afterwards are collected for the next call.
    names.swap(lateJoiners_);
    return names;
}

// ---- queueing polls ----------------------------------------------------------------------------

void HwCtrlPointRcp::schedulePowerStatusUpdates() {
    vskrminfo_trace("HwCtrlPointRcp::schedulePowerStatusUpdates: Entering");
    // Interval, deletion and plug-in are each read once, so the reason traced below matches the
    // decision even if another thread changes them meanwhile.
    const uint32_t interval = pollingInterval_.load();
    const bool deleted = isDeleted();
    const hwctrl::PowerPlugin* p = plugin();
    // A poll is queued only for a live control point with a non-zero interval and a bound plug-in
    // that has no events; a plug-in with events reports changes itself.
    if (!deleted && interval != 0 && p != nullptr && p->events() == 0) {
        queuePeriodicPoll(interval);
        vskrminfo_trace("HwCtrlPointRcp::schedulePowerStatusUpdates: Scheduled and Leaving");
        return;
    }
    if (interval == 0)
        vskrminfo_trace(
            "HwCtrlPointRcp::schedulePowerStatusUpdates: PollingInterval = 0 - Polling not "
            "scheduled.");
    else if (deleted)
        vskrminfo_trace(
            "HwCtrlPointRcp::schedulePowerStatusUpdates: Rcp was deleted - Polling not "
            "scheduled.");
    else if (p == nullptr)
        vskrminfo_trace(
            "HwCtrlPointRcp::schedulePowerStatusUpdates: Rcp hardware library not loaded - "
            "Polling not scheduled.");
    else
        vskrminfo_trace(
            "HwCtrlPointRcp::schedulePowerStatusUpdates: Rcp using events - Polling not "
            "scheduled.");
}

// Queues one periodic poll, due delaySeconds from now: at 1000 s with a delay of 300 it is due at
// 1300 s. The operation owns op and one reservation, both given back by whichever of
// runPeriodicPoll and releasePeriodicPoll gets called.
void HwCtrlPointRcp::queuePeriodicPoll(uint32_t delaySeconds) {
    auto* op = new PendingPoll{this};
    {
        nimba::MutexLock lock(pollOpMutex_);
        if (pendingPoll_ != nullptr) {
            delete op;  // one is pending: the control point never has two
            return;
        }
        // Claimed before the schedule knows of the operation, so of two callers at the same time
        // only one gets to queue.
        pendingPoll_ = op;
        pendingPollHandle_ = nullptr;
    }
    // Taken before addOperation, because the poll may run and unreserve before that call has even
    // returned.
    reserve();  // the operation's own reservation
    // Called without pollOpMutex_, which both callbacks take.
    ostrel_rmf::RMScheduleHandle h =
        hwRccp_->schedule().addOperation("powerStatusUpdate", runPeriodicPoll, op,
                                         after(hwRccp_->now(), delaySeconds), releasePeriodicPoll);
    if (h == nullptr) {  // the schedule is stopped
        // Neither callback will be called for a refused operation, so claim, memory and
        // reservation are undone here.
        periodicPollTaken(op);
        delete op;
        unreserve();  // never the last: the caller holds the control point
        return;
    }
    nimba::MutexLock lock(pollOpMutex_);
    // The poll may have run already and freed op, so op is only compared, never dereferenced. If
    // it is no longer the pending one, its handle is of no use and is dropped.
    if (pendingPoll_ == op) pendingPollHandle_ = h;
}

void HwCtrlPointRcp::periodicPollTaken(PendingPoll* op) {
    nimba::MutexLock lock(pollOpMutex_);
    // Clears the record only if it still belongs to op, so a late call cannot wipe out a newer
    // poll.
    if (pendingPoll_ != op) return;
    pendingPoll_ = nullptr;
    pendingPollHandle_ = nullptr;
}

bool HwCtrlPointRcp::periodicPollPending() const {
    nimba::MutexLock lock(pollOpMutex_);
    return pendingPoll_ != nullptr;
}

// Removal must come first: the release of the old poll clears pendingPoll_, and while that is set
// queuePeriodicPoll drops any new poll. The new delay comes from pollingInterval_, so the caller
// stores it beforehand.
void HwCtrlPointRcp::replacePeriodicPoll() {
    ostrel_rmf::RMScheduleHandle h;
    {
        nimba::MutexLock lock(pollOpMutex_);
        h = pendingPollHandle_;
    }
    // Outside the lock: the release of the removed poll takes it.
    if (h != nullptr) hwRccp_->schedule().removeOperation(h);
    schedulePowerStatusUpdates();
}

void HwCtrlPointRcp::scheduleRetryPowerStatusUpdates() {
    vskrminfo_trace("HwCtrlPointRcp::scheduleRetryPowerStatusUpdates: Entering");
    if (isDeleted()) {
        vskrminfo_trace(
            "HwCtrlPointRcp::scheduleRetryPowerStatusUpdates: Rcp was deleted - Polling not "
            "scheduled.");
        return;
    }
    // Test and set in one step: of several callers at once, exactly one sees false and goes on to
    // queue the retry.
    if (retryScheduled_.exchange(true)) return;  // one retry is queued already
    const uint32_t delay =
        InitialPollComplete.load() != 0 ? kRetryDelay : kRetryDelayDuringInitialPoll;
    auto* op = new PendingPoll{this};
    {
        nimba::MutexLock lock(pollOpMutex_);
        // No check for an earlier entry as in queuePeriodicPoll: retryScheduled_ has already let
        // just one caller through.
        pendingRetry_ = op;
        pendingRetryHandle_ = nullptr;
    }
    reserve();
    ostrel_rmf::RMScheduleHandle h = hwRccp_->schedule().addOperation(
        "retryPowerStatusUpdate", runRetryPoll, op, after(hwRccp_->now(), delay), releaseRetryPoll);
    if (h == nullptr) {
        retryTaken(op);
        // Without this reset the flag would claim a queued retry that does not exist, and later
        // calls would all return early.
        retryScheduled_.store(false);
        delete op;
        unreserve();  // never the last: the caller holds the control point
        return;
    }
    {
        nimba::MutexLock lock(pollOpMutex_);
        if (pendingRetry_ == op) pendingRetryHandle_ = h;
    }
    vskrminfo_trace("HwCtrlPointRcp::scheduleRetryPowerStatusUpdates: Scheduled and Leaving");
}

void HwCtrlPointRcp::retryTaken(PendingPoll* op) {
    nimba::MutexLock lock(pollOpMutex_);
    if (pendingRetry_ != op) return;
    pendingRetry_ = nullptr;
    pendingRetryHandle_ = nullptr;
}

void HwCtrlPointRcp::cancelPendingPolls() {
    ostrel_rmf::RMScheduleHandle poll, retry;
    {
        // Both handles are copied out under the lock and used after it, since the release
        // callbacks take pollOpMutex_ themselves.
        nimba::MutexLock lock(pollOpMutex_);
        poll = pendingPollHandle_;
        retry = pendingRetryHandle_;
    }
    // A removed operation releases its reservation; one that runs meanwhile finds the control
    // point deleted and ends.
    if (poll != nullptr) hwRccp_->schedule().removeOperation(poll);
    if (retry != nullptr) hwRccp_->schedule().removeOperation(retry);
}

void HwCtrlPointRcp::runPeriodicPoll(void* arg) {
    auto* op = static_cast<PendingPoll*>(arg);
    HwCtrlPointRcp* P = op->rcp;
    // The record is cleared before polling, so that a next poll queued while this one runs is
    // accepted instead of being taken for a duplicate.
    P->periodicPollTaken(op);
    // The poll starts without a request. If one was stored in q when an exception ended the poll,
    // the handler below frees it.
    QueryStruct q{nullptr, P};
    // An exception must not get past this point, or op and the reservation would be lost and the
    // control point could never be freed.
    try {
        powerStatusUpdate(&q);
    } catch (const std::exception& e) {
        vskrminfo_trace("powerStatusUpdate: %s", e.what());
        hwctrl::freeRequest(q.request);
    }
    delete op;
    // Comes last and uses P, not op: this may be the last reservation, after which the control
    // point must not be touched.
    P->unreserve();
}

// Called instead of runPeriodicPoll when the operation leaves the schedule without running; it
// gives everything back but does not poll.
void HwCtrlPointRcp::releasePeriodicPoll(void* arg) {
    auto* op = static_cast<PendingPoll*>(arg);
    HwCtrlPointRcp* P = op->rcp;
    P->periodicPollTaken(op);
    delete op;
    P->unreserve();
}

void HwCtrlPointRcp::runRetryPoll(void* arg) {
    auto* op = static_cast<PendingPoll*>(arg);
    HwCtrlPointRcp* P = op->rcp;
    // Only the pending record is cleared. retryScheduled_ is still true at this point, and until
    // it is cleared no further retry is queued.
    P->retryTaken(op);
    try {
        retryPowerStatusUpdate(P);
    } catch (const std::exception& e) {
        vskrminfo_trace("retryPowerStatusUpdate: %s", e.what());
    }
    delete op;
    P->unreserve();
}

void HwCtrlPointRcp::releaseRetryPoll(void* arg) {
    auto* op = static_cast<PendingPoll*>(arg);
    HwCtrlPointRcp* P = op->rcp;
    P->retryTaken(op);
    // This retry will never run, so the flag is cleared here; the next addNodeToRetryList can then
    // queue a new one.
    P->retryScheduled_.store(false);
    delete op;
    P->unreserve();
}

// ---- the attribute write -----------------------------------------------------------------------

void HwCtrlPointRcp::setAttributeValues(ostrel_rmf::RMAttributeIdResponse* response,
                                        const rm_attribute_value_t* values, uint32_t count) {
    std::vector<rm_attribute_value_t> written;  // copies: PollingInterval may be raised
    // Indexed by attribute id and set only for accepted elements. The access seen[id] further down
    // relies on checkWrite having refused ids outside the table.
    std::vector<bool> seen(kPersResAttrCount, false);
    written.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        rm_attribute_value_t element = values[i];
        const int32_t id = element.rm_attribute_id;
        traceIdValue(TraceInfo, kTraceWrite, static_cast<uint32_t>(id));
        nimba::ErrorPtr err(checkWrite(seen, element, "setAttributeValues"));
        // Nodes name their control point: a renamed one would no longer be found.
        if (!err && id == NameId)
            err.reset(pkg_common_error(RM_COMMON_ERR_READ_ONLY, "setAttributeValues", 0));
        if (err) {
            // A refused element is answered at once and the loop goes on, so one bad attribute
            // does not keep the others from being written.
            response->result(id, err.get());
            continue;
        }
        if (id == PollingIntervalId) {
            // A reference into the copy: raising v here also changes the value that is stored in
            // the row, while the caller's array stays untouched.
            uint32_t& v = element.rm_value.val_uint32;
            // 0 is left alone because it switches polling off; a value of 1, for example, becomes
            // kMinPollingInterval.
            if (v > 0 && v < kMinPollingInterval) v = kMinPollingInterval;
            const uint32_t old = pollingInterval_.load();
            // Stored before replacePeriodicPoll, which reads it for the delay. A change from one
            // non-zero interval to another leaves a queued poll at its old time.
            pollingInterval_.store(v);
            // From 0 to an interval: the poll follows after the new interval.
            if (old == 0 && v != 0) replacePeriodicPoll();
        }
        seen[id] = true;
        written.push_back(element);
    }
    // Reached even when every element was refused and the list is empty, so the response is
    // completed in that case too.
    writeAndComplete(response, std::move(written));
}
