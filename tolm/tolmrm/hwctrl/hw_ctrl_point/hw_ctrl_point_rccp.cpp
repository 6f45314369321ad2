// XELO.HwCtrlPoint's class control point: construction with the default plug-in and the
// stored control points, making and removing control points for the node class, the initial
// poll, the one-node poll, the ordered stop, and the plug-in event callbacks. See
// hw_ctrl_point_rccp.h.
#include "hwctrl/hw_ctrl_point/hw_ctrl_point_rccp.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cu/root.h"
#include "frame/daemon_frame.h"
#include "frame/node_tables.h"
#include "hwctrl/hw_ctrl_point/hw_ctrl_point_attrs.h"
#include "hwctrl/hw_ctrl_point/hw_ctrl_point_rcp.h"
#include "hwctrl/hw_ctrl_point/node_lookup.h"
#include "hwctrl/hw_ctrl_point/power_poll.h"
#include "hwctrl/power/hc_request.h"
#include "hwctrl/vskrm_helpers.h"
#include "qz/select.h"
#include "qz/values.h"
#include "rmf/exceptions.h"

using namespace hw_ctrl_point;
using hwctrl::orNull;

// Stays 0 until DoInitialPoll has joined its poll threads, then becomes 1. Code that must agree
// with the late-joiner lists reads and sets it under controlPointsMutex_.
std::atomic<int> InitialPollComplete{0};
// Borrowed from defaultPlugin, which owns the library, so nothing may close it through this
// handle. Both this and jvmLibInit stay null when the default library could not be bound.
void* jvmLibHandle = nullptr;
hc_init_t jvmLibInit = nullptr;

namespace hwctrl {
namespace {
nimba::Mutex seamsMutex;
HwCtrlSeams seams GUARDED_BY(seamsMutex);
}  // namespace

// Takes effect only for a class control point constructed afterwards, since the constructor takes
// its clock and thread starter from here once. A thread starter passed in is kept as a pointer and
// has to outlive that object.
void setHwCtrlSeams(const HwCtrlSeams& s) {
    nimba::MutexLock lock(seamsMutex);
    seams = s;
}
}  // namespace hwctrl

namespace {

// Resource handles read from a table arrive as heap copies that the reader releases with free(),
// not delete.
struct HandleFree {
    void operator()(qz_resource_handle_t* h) const { free(h); }
};

// The key of one control point: its name and power method.
std::string keyOf(const char* name, const char* method) {
    // The NUL keeps different pairs apart: "ab" with "c" and "a" with "bc" would both give "abc"
    // without it. A null name or method counts as empty. pollDeferredJoins splits the key at its
    // first NUL, so the order of the two parts matters there.
    std::string k = name != nullptr ? name : "";
    k.push_back('\0');
    k += method != nullptr ? method : "";
    return k;
}

// The default plug-in: loaded once per process and never unloaded.
nimba::Mutex defaultPluginMutex;
std::unique_ptr<hwctrl::PowerPlugin> defaultPlugin GUARDED_BY(defaultPluginMutex);

}  // namespace

HwCtrlPointRccp::HwCtrlPointRccp(const char* className, rm_object_type objectType,
                                 ostrel_rmf::RMRmcp* rmcp)
    : tolmrm::FamilyRccp(className, objectType, rmcp, hw_ctrl_point::familyParams) {
    // Used by launchDetachedPoll. Nobody joins a thread started with these attributes, so
    // detachedPolls_ counts them instead.
    pthread_attr_init(&detachedAttr_);
    pthread_attr_setdetachstate(&detachedAttr_, PTHREAD_CREATE_DETACHED);
    traceId(TraceInfo, kTraceRccpCtorEntry);
    // The definitions the base class set from familyParams carry no class action. They are
    // fetched, extended and set again so that the attribute tables already in them stay.
    ostrel_rmf::RMClassDefinitions definitions = getClassDefinitions();
    definitions.classActions = classActions;
    definitions.classActionCount = kClassActionCount;
    setClassDefinitions(definitions);
    {
        // Read once here; an unset clock or thread starter falls back to the system's.
        nimba::MutexLock lock(hwctrl::seamsMutex);
        clock_ = hwctrl::seams.clock ? hwctrl::seams.clock : ostrel_rmf::RMSystemClock::instance();
        threads_ =
            hwctrl::seams.threads != nullptr ? hwctrl::seams.threads : &hwctrl::systemThreads();
    }
    // The destructor does not run for an object whose constructor throws, so the thread attributes
    // are destroyed here. construct() has already undone its own steps by then.
    try {
        construct();
    } catch (...) {
        pthread_attr_destroy(&detachedAttr_);
        throw;
    }
    traceId(TraceInfo, kTraceRccpCtorExit);
}

// Opens the two tables, binds the default plug-in and builds one object per stored row. It either
// completes or, through the catch block, leaves no table open and no control point behind before
// passing the exception on.
void HwCtrlPointRccp::construct() {
    ostrel_rmf::RMTree* tree = getRmcp()->getTree();
    std::unique_ptr<ostrel_rmf::RMRowSelection> rows;
    std::unique_ptr<qz_resource_handle_t, HandleFree> storedHandle;
    try {
        if (tree == nullptr)
            throw ostrel_rmf::RMOperError("HwCtrlPointRccp::HwCtrlPointRccp", __LINE__, __FILE__,
                                          "no registry tree");
        schedule_ = std::make_unique<ostrel_rmf::RMSchedule>(clock_);
        const tolmrm::ClassTables tables = tolmrm::openLocalClassTables(
            *getRmcp(), {kClassTablePath, persClassAttrs, kPersClassAttrCount, kResourceTablePath,
                         persResAttrs, kPersResAttrCount, kResourceTableOption});
        classTable_ = tables.classTable;
        resourceTable_ = tables.resourceTable;
        setResourceTable(resourceTable_);

        rows.reset(resourceTable_->getMetadata());
        bindDefaultPlugin();
        for (uint32_t i = 0; i < rows->getCount(); ++i) {
            qz_resource_handle_t* h = nullptr;
            uint32_t variety = 1;
            resourceTable_->getFieldsByIndexV(i, 2, "ResourceHandle", &h, "Variety", &variety);
            // The smart pointer lives outside the try block and takes over each row's handle, so
            // the copy is freed even when the control point's constructor throws.
            storedHandle.reset(h);
            // A row without a handle cannot name an object; it is skipped and the remaining rows
            // still load.
            if (h == nullptr) continue;
            new HwCtrlPointRcp(*h, this, variety);  // owned by the framework from here on
            storedHandle.reset();
        }
        rows.reset();
        clearClassBitmaps();
    } catch (...) {
        // Leave nothing open behind a failed construction, then pass the failure on.
        deleteAllRcps();
        if (schedule_) schedule_->stop();
        delete monitor_;
        monitor_ = nullptr;
        rows.reset();
        storedHandle.reset();
        closeTables();
        // The throw below bypasses the constructor's own exit trace, so the pair of entry and exit
        // is completed here.
        traceId(TraceInfo, kTraceRccpCtorExit);
        throw;
    }
}

// A missing or unusable library is no error: the reason is traced and construction goes on.
// defaultPlugin then stays empty, so the next class control point constructed in this process
// tries again.
void HwCtrlPointRccp::bindDefaultPlugin() {
    nimba::MutexLock lock(defaultPluginMutex);
    if (defaultPlugin) return;  // once per process, before any control point binds its own
    const std::string path = nimba::rooted(kDefaultPluginPath);
    std::unique_ptr<hwctrl::PowerPlugin> p;
    // With callInit off, the load itself does not initialise the library. The call to jvmLibInit
    // below does that, after the plug-in has been stored and both globals have been set.
    const hwctrl::PluginLoad r =
        hwctrl::PowerPlugin::load(path, {.requireAll = false, .callInit = false}, &p);
    if (r == hwctrl::PluginLoad::NoLibrary) {
        vskrminfo_trace("HwCtrlPointRccp::HwCtrlPointRccp: could not open library: %s",
                        path.c_str());
        return;
    }
    if (r != hwctrl::PluginLoad::Bound) {
        vskrminfo_trace("HwCtrlPointRccp::HwCtrlPointRccp: no hc_init in library: %s",
                        path.c_str());
        return;
    }
    defaultPlugin = std::move(p);
    jvmLibHandle = defaultPlugin->handle();
    jvmLibInit = defaultPlugin->initFunction();
    jvmLibInit();  // its result is not used
}

// Serves both a failed construction and the destructor. The framework's pointer to the resource
// table is cleared before the table closes, so that it does not keep a closed one.
void HwCtrlPointRccp::closeTables() {
    ostrel_rmf::RMTree* tree = getRmcp()->getTree();
    setResourceTable(nullptr);
    if (tree != nullptr) {
        tree->closeTable(resourceTable_);
        tree->closeTable(classTable_);
    }
    resourceTable_ = nullptr;
    classTable_ = nullptr;
}

HwCtrlPointRccp::~HwCtrlPointRccp() {
    traceId(TraceInfo, kTraceDtorEntry);
    // Has to come first: a running poll uses control points, tables and thread attributes, and all
    // of these are torn down below. When stopPolling has already run, this call does nothing.
    stopPolling();
    deleteAllRcps();  // the control points go while their class is whole
    schedule_.reset();
    pthread_attr_destroy(&detachedAttr_);
    delete monitor_;
    monitor_ = nullptr;
    closeTables();
    traceId(TraceInfo, kTraceDtorExit);
}

ostrel_rmf::RMBaseTable* HwCtrlPointRccp::getClassTable() { return classTable_; }
ostrel_rmf::RMMonitor* HwCtrlPointRccp::getMonitor() { return monitor_; }

// ---- looking up, making and removing control points -------------------------------------------

HwCtrlPointRcp* HwCtrlPointRccp::hwCtrlPointExists(const char* name, const char* powerMethod,
                                                   cu_error_t** err) {
    // A control point that is found comes back reserved, and the caller must unreserve() it. Null
    // with no error means there is no such control point, while null with *err set means the
    // lookup failed. Callers that create on null must tell the two apart, or a failed lookup would
    // lead to a second row.
    if (err != nullptr) *err = nullptr;
    // A null name or method matches nothing and is not reported as an error.
    if (name == nullptr || powerMethod == nullptr) return nullptr;
    // Both values enter as string literals: nothing in them is read as the expression.
    const std::string selection = "Name==" + qz_select_quote(std::string(name)) +
                                  " && PowerMethod==" + qz_select_quote(std::string(powerMethod));
    const char* columns[] = {"ResourceHandle", "Name", "PowerMethod"};
    ostrel_rmf::RMTree* tree = getRmcp()->getTree();
    ostrel_rmf::RMBaseTable* sub = nullptr;
    HwCtrlPointRcp* found = nullptr;
    try {
        sub = resourceTable_->select(columns, 3, selection.c_str());
        std::unique_ptr<ostrel_rmf::RMRowSelection> rows(sub->getMetadata());
        // If several rows match, the first one counts; hwCtrlPointsExist keeps to the same choice.
        if (rows->getCount() > 0) {
            qz_resource_handle_t* h = nullptr;
            sub->getFieldsByIndexV(0, 1, "ResourceHandle", &h);
            std::unique_ptr<qz_resource_handle_t, HandleFree> handle(h);
            if (h != nullptr) found = static_cast<HwCtrlPointRcp*>(findAndReserveRcp(h));
        }
    } catch (const std::exception& e) {
        // The result is dropped on failure, so its reservation has to go too; the caller sees only
        // null and would have nothing to release.
        if (found != nullptr) found->unreserve();
        found = nullptr;
        if (err != nullptr) *err = ostrel_rmf::RMMapExceptionToError(e);
    }
    // The selection is a table of its own and is closed on success and failure alike. The object
    // found does not depend on it.
    tree->closeTable(sub);
    return found;
}

std::vector<HwCtrlPointRcp*> HwCtrlPointRccp::hwCtrlPointsExist(
    const std::vector<std::pair<std::string, std::string>>& keys, cu_error_t** err) {
    // The bulk form of hwCtrlPointExists: one pass over the table instead of one selection per
    // pair. Slot i of the result answers keys[i], is null when nothing matches, and otherwise
    // holds a reservation the caller must release.
    if (err != nullptr) *err = nullptr;
    std::vector<HwCtrlPointRcp*> out(keys.size(), nullptr);
    // Name and power method joined by NUL, which neither holds: the first row of each pair,
    // in row order, as a selection's first row would be.
    auto joined = [](std::string_view name, std::string_view method) {
        std::string key(name);
        key += '\0';
        key += method;
        return key;
    };
    // An entry without a value is a wanted pair whose row has not been seen yet. Pairs listed
    // twice share one entry here, but each gets its own slot in the result.
    std::unordered_map<std::string, std::optional<qz_resource_handle_t>> first;
    try {
        for (const auto& [name, method] : keys) first.emplace(joined(name, method), std::nullopt);
        static const char* const kColumns[] = {"ResourceHandle", "Name", "PowerMethod"};
        resourceTable_->visitRows(kColumns, 3, nullptr, [&](const qz_value_t* const v[]) {
            // Such a row can match no pair, and building a string_view from a null pointer is
            // undefined, so this test must precede joined().
            if (v[0] == nullptr || v[0]->ptr_rsrc_handle == nullptr || v[1] == nullptr ||
                v[1]->ptr_char == nullptr || v[2] == nullptr || v[2]->ptr_char == nullptr)
                return;
            auto it = first.find(joined(v[1]->ptr_char, v[2]->ptr_char));
            // Only an entry still without a value is filled, which makes the first matching row
            // win over later ones.
            if (it != first.end() && !it->second) it->second = *v[0]->ptr_rsrc_handle;
        });
        // Runs in step with the vector below. With three pairs of which only 0 and 2 are stored,
        // there are two handles and the slots {0, 2}, so found[1] ends up in out[2].
        std::vector<qz_resource_handle_t> handles;
        std::vector<size_t> of;  // the pair of each handle
        for (size_t i = 0; i < keys.size(); ++i) {
            // Cannot throw for a missing key, since each pair was entered in the map before the
            // table was visited.
            const auto& h = first.at(joined(keys[i].first, keys[i].second));
            if (!h) continue;
            handles.push_back(*h);
            of.push_back(i);
        }
        const std::vector<ostrel_rmf::RMRcp*> found =
            findAndReserveRcps(handles.data(), handles.size());
        for (size_t k = 0; k < found.size(); ++k)
            out[of[k]] = static_cast<HwCtrlPointRcp*>(found[k]);
    } catch (const std::exception& e) {
        // All or nothing: a failure part-way gives back the reservations already placed in the
        // result, so the caller has none to release after an error.
        for (HwCtrlPointRcp*& p : out)
            if (p != nullptr) p->unreserve(), p = nullptr;
        if (err != nullptr) *err = ostrel_rmf::RMMapExceptionToError(e);
    }
    return out;
}

// Call with controlPointsMutex_ held; the wait gives it up while sleeping, so work on other keys
// goes on. A key is not re-entrant: a thread that acquires one it already holds waits for itself
// forever.
void HwCtrlPointRccp::acquireKey(const std::string& key) {
    keyFreed_.wait(controlPointsMutex_,
                   [&]() REQUIRES(controlPointsMutex_) { return busyKeys_.count(key) == 0; });
    busyKeys_.insert(key);
}

// Needs controlPointsMutex_ as well. Waiters for different keys share one condition variable, so
// all are woken; waking a single one could pick a thread whose key is still busy and leave the
// right one asleep.
void HwCtrlPointRccp::releaseKey(const std::string& key) {
    busyKeys_.erase(key);
    keyFreed_.notify_all();
}

// The caller must hold the pair's key and have found no such control point; nothing in here checks
// for a duplicate. The object returned carries a reservation for the caller.
HwCtrlPointRcp* HwCtrlPointRccp::createControlPoint(const char* name, const char* powerMethod) {
    qz_resource_handle_t handle = makeResourceHandles(0, 1, 1);
    const tolmrm::LocalNodeIds nodeIds(getRmcp()->getNodeId());
    qz_value_t vHandle{}, vVariety{}, vName{}, vMethod{}, vInterval{};
    // The values below only point at the handle, the strings and nodeIds, which therefore have to
    // live until addRow has returned.
    vHandle.ptr_rsrc_handle = &handle;
    vVariety.val_uint32 = 1;
    vName.ptr_char = const_cast<char*>(name);
    vMethod.ptr_char = const_cast<char*>(powerMethod);
    vInterval.val_uint32 = kDefaultPollingInterval;
    const char* names[] = {"ResourceHandle", "Variety",     "Name",
                           "NodeIDs",        "PowerMethod", "PollingInterval"};
    // Matched by position with the names above and the types below. A new attribute needs an entry
    // at the same place in all three arrays, and the count passed to addRow has to follow.
    const qz_value_t* values[] = {&vHandle,        &vVariety, &vName,
                                  nodeIds.value(), &vMethod,  &vInterval};
    const qz_data_type_t types[] = {QZ_RSRC_HANDLE_PTR, QZ_UINT32,   QZ_CHAR_PTR,
                                    QZ_UINT64_ARRAY,    QZ_CHAR_PTR, QZ_UINT32};
    // The row goes in before the object is made, because the constructor is handed only the handle
    // and the variety, not the name or the method.
    resourceTable_->addRow(6, names, values, types);
    HwCtrlPointRcp* P = nullptr;
    try {
        P = new HwCtrlPointRcp(handle, this, 1);
    } catch (...) {
        // No row stays behind without its object: it would hide the control point for good.
        try {
            // A failure to delete is only traced, so that the exception passed on below is still
            // the constructor's.
            resourceTable_->deleteRows("ResourceHandle == $RH", &handle);
        } catch (const std::exception& e) {
            vskrminfo_trace("HwCtrlPointRccp::createOrUpdateHwCtrlPointRsrc: %s", e.what());
        }
        throw;
    }
    P->setPollingInterval(kDefaultPollingInterval);
    P->reserve();  // the caller's
    return P;
}

int HwCtrlPointRccp::createOrUpdateHwCtrlPointRsrc(const char* name, const char* powerMethod,
                                                   const char* hostname, cu_error_t** err) {
    // Adds a node to its control point, making the control point first if there is none. Returns 0
    // once the node is listed, even when its poll could not be started, and -1 when the lookup or
    // the creation failed.
    if (err != nullptr) *err = nullptr;
    const std::string key = keyOf(name, powerMethod);
    {
        nimba::MutexLock lock(controlPointsMutex_);
        acquireKey(key);
    }
    // The key is this caller's until released: nobody else makes or removes this control
    // point meanwhile, and no lock is held while its plug-in is bound.
    cu_error_t* lookupError = nullptr;
    HwCtrlPointRcp* P = hwCtrlPointExists(name, powerMethod, &lookupError);
    bool created = false;
    // Creation needs a clean lookup that found nothing; after a failed lookup the row may well
    // exist.
    if (lookupError == nullptr && P == nullptr) {
        try {
            P = createControlPoint(name, powerMethod);
            created = true;
        } catch (const std::exception& e) {
            lookupError = ostrel_rmf::RMMapExceptionToError(e);
        }
    }
    // The error passes to the caller, or is released here when the caller gave no place for it.
    // The key must be given back on this path too, or the next call for the same pair would wait
    // forever.
    if (lookupError != nullptr) {
        if (err != nullptr)
            *err = lookupError;
        else
            cu_rel_error_1(lookupError);
        nimba::MutexLock lock(controlPointsMutex_);
        releaseKey(key);
        return -1;
    }
    P->addNodeToList(hostname);
    bool duringInitialPoll;
    bool deferred;
    {
        // One critical section settles who polls the node. DoInitialPoll sets InitialPollComplete
        // under the same mutex, so a join either sees 0 and is noted before the late joiners are
        // collected, or sees 1 and is polled from here.
        nimba::MutexLock lock(controlPointsMutex_);
        // A control point made after the initial poll chose its control points is left out of
        // that poll: its nodes are polled when it ends.
        if (created && initialSelectionDone_ && InitialPollComplete.load() == 0)
            P->markInitialSnapshotTaken();
        duringInitialPoll = InitialPollComplete.load() == 0;
        if (duringInitialPoll) P->noteJoinDuringInitialPoll(hostname);
        // Deferring applies only once the initial poll is over. If three nodes join one control
        // point while deferDepth_ is 1, the set holds its key once and pollDeferredJoins starts a
        // single poll for all three.
        deferred = !duringInitialPoll && deferDepth_ > 0;
        if (deferred) deferredKeys_.insert(key);
        releaseKey(key);
    }
    if (created) reportResourceDefined();
    // During the initial poll the node is covered by it; afterwards it is polled at once, or
    // with the other nodes of its control point when joins come in bulk.
    if (!duringInitialPoll && !deferred) startOneNodePoll(P, hostname);
    // Released only now because startOneNodePoll needs the object alive; a poll that was started
    // holds a reservation of its own.
    P->unreserve();
    return 0;
}

int HwCtrlPointRccp::removeNodeFromHwCtrlPoint(const char* name, const char* powerMethod,
                                               const char* hostname, cu_error_t** err) {
    // Takes a node off its control point and removes the control point when no node is left.
    // removeControlPointsWithoutNodes passes a null hostname to get just the second half, so both
    // list removals below must accept null.
    if (err != nullptr) *err = nullptr;
    const std::string key = keyOf(name, powerMethod);
    {
        nimba::MutexLock lock(controlPointsMutex_);
        acquireKey(key);
    }
    // The exits below go through this, after P has been released where there is one. The key
    // therefore stays held until the removal is over, and a join for the same pair waits and then
    // looks up afresh.
    auto finish = [&](int rc) {
        nimba::MutexLock lock(controlPointsMutex_);
        releaseKey(key);
        return rc;
    };
    cu_error_t* lookupError = nullptr;
    HwCtrlPointRcp* P = hwCtrlPointExists(name, powerMethod, &lookupError);
    if (lookupError != nullptr) {
        if (err != nullptr)
            *err = lookupError;
        else
            cu_rel_error_1(lookupError);
        return finish(-1);
    }
    // A control point that does not exist has nothing to remove, which counts as success.
    if (P == nullptr) return finish(0);
    P->removeNodeFromList(hostname);
    P->removeNodeFromRetryList(hostname);
    if (!P->nodeListEmpty()) {
        P->unreserve();
        return finish(0);
    }
    // The last node is gone: the control point goes.
    const qz_resource_handle_t handle = *P->getResourceHandle();
    // Done while the object and its row are still there, before anything is taken down.
    if (P->hasEvents()) P->sendUnregister();
    try {
        // The row goes before the object. If this throws, deleteRcp() has not been called and the
        // caller gets -1 with the error.
        resourceTable_->deleteRows("ResourceHandle == $RH", &handle);
        if (P->isBoundTo()) notifyResourcesUndefined(&handle, 1);
    } catch (const std::exception& e) {
        if (err != nullptr) *err = ostrel_rmf::RMMapExceptionToError(e);
        P->unreserve();
        return finish(-1);
    }
    P->cancelPendingPolls();  // their reservations go with them
    P->deleteRcp();
    P->unreserve();  // the last holder destroys it (and cleans its plug-in up)
    reportResourceUndefined();
    return finish(0);
}

// Opens a stretch of bulk joins and must be paired with one pollDeferredJoins call. Stretches may
// nest: after two calls here, the first pollDeferredJoins only lowers the depth to 1 and the
// second starts the polls.
void HwCtrlPointRccp::deferJoinPolls() {
    nimba::MutexLock lock(controlPointsMutex_);
    ++deferDepth_;
}

void HwCtrlPointRccp::pollDeferredJoins() {
    std::set<std::string> keys;
    {
        nimba::MutexLock lock(controlPointsMutex_);
        if (deferDepth_ > 0) --deferDepth_;
        if (deferDepth_ > 0) return;
        // Emptying the set under the lock lets the lookups and thread starts below run without it.
        // Joins that arrive from now on are polled on their own.
        keys.swap(deferredKeys_);
    }
    for (const std::string& key : keys) {
        const size_t split = key.find('\0');
        const std::string name = key.substr(0, split);
        const std::string method = split == std::string::npos ? "" : key.substr(split + 1);
        cu_error_t* err = nullptr;
        HwCtrlPointRcp* P = hwCtrlPointExists(name.c_str(), method.c_str(), &err);
        cu_rel_error_1(err);
        // The control point may have been removed since its key was noted, or the lookup may have
        // failed; the other keys are still handled.
        if (P == nullptr) continue;
        startControlPointPoll(P);
        P->unreserve();
    }
}

// Works in two passes. The first copies the names of empty control points and gives the
// reservations back; a reservation kept through the second would hold a removed object alive.
int HwCtrlPointRccp::removeControlPointsWithoutNodes() {
    std::vector<std::pair<std::string, std::string>> empty;
    for (ostrel_rmf::RMRcp* r : reserveAllRcps()) {
        auto* rcp = static_cast<HwCtrlPointRcp*>(r);
        if (rcp->isConstructed() && !rcp->isDeleted() && rcp->nodeListEmpty())
            empty.emplace_back(rcp->name(), rcp->powerMethod());
        rcp->unreserve();
    }
    int removed = 0;
    for (const auto& [name, method] : empty) {
        // Looked up again under the control point's key: a node may have joined meanwhile.
        cu_error_t* err = nullptr;
        // With a null hostname no node is taken off, so a control point that has gained a node
        // since the first pass stays. A failure is traced and the remaining ones are still tried.
        if (removeNodeFromHwCtrlPoint(name.c_str(), method.c_str(), nullptr, &err) != 0) {
            traceError("HwCtrlPointRccp::removeControlPointsWithoutNodes", __FILE__, __LINE__, err);
            cu_rel_error_1(err);
            continue;
        }
        vskrminfo_trace("HwCtrlPointRccp::removeControlPointsWithoutNodes: %s has no node",
                        name.c_str());
        ++removed;
    }
    return removed;
}

// ---- polls -------------------------------------------------------------------------------------

void HwCtrlPointRccp::DoInitialPoll() {
    // Blocks until the initial poll of every chosen control point has ended: it chooses them under
    // the lock, runs one joinable thread for each, joins them, marks the poll complete and then
    // polls the late joiners.
    vskrminfo_trace("HwCtrlPointRcp::DoInitialPoll Entering");
    std::vector<HwCtrlPointRcp*> points;  // reserved
    {
        // Held for the whole choice and for setting initialSelectionDone_. A control point being
        // made at the same time can then tell, in createOrUpdateHwCtrlPointRsrc, whether the
        // choice is already over.
        nimba::MutexLock lock(controlPointsMutex_);
        std::unique_ptr<ostrel_rmf::RMRowSelection> rows;
        try {
            rows.reset(resourceTable_->getMetadata());
            for (uint32_t i = 0; i < rows->getCount(); ++i) {
                qz_resource_handle_t* h = nullptr;
                char* name = nullptr;
                resourceTable_->getFieldsByIndexV(i, 2, "ResourceHandle", &h, "Name", &name);
                std::unique_ptr<qz_resource_handle_t, HandleFree> handle(h);
                std::unique_ptr<char, decltype(&free)> nameCopy(name, &free);
                auto* rcp =
                    h != nullptr ? static_cast<HwCtrlPointRcp*>(findAndReserveRcp(h)) : nullptr;
                if (rcp == nullptr) continue;
                if (!rcp->isConstructed()) {  // being made: its maker covers it
                    rcp->unreserve();
                    continue;
                }
                vskrminfo_trace(
                    "HwCtrlPointRccp::DoInitialPoll: got HCP for row %d of Registry table",
                    static_cast<int>(i));
                points.push_back(rcp);
            }
        } catch (const std::exception& e) {
            // The control points collected before the failure keep their reservations and are
            // still polled below.
            cu_error_t* err = ostrel_rmf::RMMapExceptionToError(e);
            traceError("HwCtrlPointRccp::DoInitialPoll", __FILE__, __LINE__, err);
            cu_rel_error_1(err);
        }
        initialSelectionDone_ = true;
    }

    struct Started {
        pthread_t thread;
        QueryStruct* q;
    };
    std::vector<Started> started;
    for (HwCtrlPointRcp* rcp : points) {
        auto* q = static_cast<QueryStruct*>(malloc(sizeof(QueryStruct)));
        pthread_t t{};
        // Lets a failed malloc take the same path as a thread that could not be created.
        int rc = ENOMEM;
        if (q != nullptr) {
            *q = QueryStruct{nullptr, rcp};
            // Null attributes make the thread joinable, unlike the detached polls, since the loop
            // further down waits for it. The query carries no request; the poll builds that from
            // the node list.
            rc = threads_->create(&t, nullptr, powerStatusUpdateThreadStart, q);
        }
        if (rc == 0) {
            // The query and the reservation on rcp now wait in this list and are released after
            // the join, not by this loop.
            started.push_back({t, q});
            vskrminfo_trace(
                "HwCtrlPointRccp::DoInitialPoll: pthread_create HWCP NAME: %s thread id: %lu",
                rcp->name().c_str(), static_cast<unsigned long>(t));
            continue;
        }
        vskrminfo_trace("HwCtrlPointRccp::DoInitialPoll: Could NOT create thread for HWCP NAME: %s",
                        rcp->name().c_str());
        // Its nodes wait for a retry poll; later joiners for the end of the initial poll.
        rcp->markInitialSnapshotTaken();
        for (const std::string& host : rcp->nodeList()) rcp->addNodeToRetryList(host.c_str());
        free(q);
        rcp->unreserve();
    }
    for (const Started& s : started) {
        pthread_join(s.thread, nullptr);
        vskrminfo_trace("HwCtrlPointRccp::DoInitialPoll: pthread_join thread id: %lu",
                        static_cast<unsigned long>(s.thread));
        // The thread uses the query until it ends, so it may be read and freed only after the join
        // above.
        HwCtrlPointRcp* rcp = s.q->rcp;
        free(s.q);
        rcp->unreserve();
    }
    {
        // A join that took this mutex earlier has been noted and is collected below; one that
        // takes it later finds 1 and polls its node itself.
        nimba::MutexLock lock(controlPointsMutex_);
        InitialPollComplete.store(1);
    }
    // Nodes that joined after their control point's request was built.
    for (ostrel_rmf::RMRcp* r : reserveAllRcps()) {
        auto* rcp = static_cast<HwCtrlPointRcp*>(r);
        for (const std::string& host : rcp->takeLateJoiners()) startOneNodePoll(rcp, host.c_str());
        rcp->unreserve();
    }
    vskrminfo_trace("HwCtrlPointRcp::DoInitialPoll Leaving");
}

// Returns true only when a poll thread is running. The caller must hold P reserved. The request
// built here passes to the thread on success and is freed here on every failure.
bool HwCtrlPointRccp::startOneNodePoll(HwCtrlPointRcp* P, const char* hostname) {
    if (hostname == nullptr || stopping_.load()) return false;
    hwc* request = hwctrl::newRequest(P->name().c_str());
    if (request == nullptr) {
        vskrminfo_trace(
            "HwCtrlPointRccp::createOrUpdateHwCtrlPointRsrc: Could not allocate space for hwcp_t.");
        return false;
    }
    hwctrl::NodeLookup* lookup = hwctrl::nodeLookupOf(getRmcp());
    cu_error_t* lookupError = nullptr;
    hwctrl::HwNode* node =
        lookup != nullptr ? lookup->hostnameExists(hostname, &lookupError) : nullptr;
    cu_rel_error_1(lookupError);
    // A host without a node object is not put on the retry list; the caller just gets false.
    if (node == nullptr) {
        vskrminfo_trace("Couldn't get NodeRcp!!!!!!!!");
        hwctrl::freeRequest(request);
        return false;
    }
    request->cmd_list = commandForNode(node);
    node->release();
    auto* q = static_cast<QueryStruct*>(malloc(sizeof(QueryStruct)));
    // Either allocation may have failed. freeRequest is given the request with whatever command it
    // has, and free accepts a null q.
    if (request->cmd_list == nullptr || q == nullptr) {
        vskrminfo_trace(
            "HwCtrlPointRccp::createOrUpdateHwCtrlPointRsrc: Could not allocate space for cmdp_t.");
        hwctrl::freeRequest(request);
        free(q);
        return false;
    }
    // NodePowerChangedCB reads this pointer as a class control point and reaches the node lookup
    // through it.
    request->cb_context = hwctrl::nodeClassOf(getRmcp());
    *q = QueryStruct{request, P};
    const int rc = launchDetachedPoll(q);
    if (rc == 0) return true;
    // A positive value is a thread creation error, and the node gets another chance through the
    // retry list. The value -1 means that polling is being stopped, so nothing is queued.
    if (rc > 0) {
        vskrminfo_trace(
            "HwCtrlPointRccp::createOrUpdateHwCtrlPointRsrc: Could not create "
            "powerStatusUpdateThread for node: %s. pthread_rc = %d",
            hostname, rc);
        P->addNodeToRetryList(hostname);
    }
    // launchDetachedPoll frees the query when it fails but leaves the request inside it to its
    // caller.
    hwctrl::freeRequest(request);
    return false;
}

// Takes over q whatever the outcome. Returns 0 when the thread runs, -1 when polling is stopping,
// or the positive error of the thread creation. P is read first because q may be gone later.
int HwCtrlPointRccp::launchDetachedPoll(QueryStruct* q) {
    HwCtrlPointRcp* P = q->rcp;
    // Reserved and counted before the thread exists: a short poll can finish, release its
    // reservation and lower the count before create() has even returned.
    P->reserve();  // the detached poll's own
    {
        nimba::MutexLock lock(detachedMutex_);
        // Tested under the mutex that stopPolling sets the flag under. No poll can be counted
        // after that, so a wait that sees zero really is the last one.
        if (stopping_.load()) {
            free(q);
            P->unreserve();  // never the last: the caller holds P
            return -1;
        }
        ++detachedPolls_;
    }
    pthread_t t;
    const int rc = threads_->create(&t, &detachedAttr_, detachedPollThreadStart, q);
    if (rc == 0) return 0;
    free(q);
    P->unreserve();
    detachedPollEnded();
    return rc;
}

// Polls all nodes of one control point in a single detached thread. The caller must hold P
// reserved. The test here only saves work; the one that counts is in launchDetachedPoll.
bool HwCtrlPointRccp::startControlPointPoll(HwCtrlPointRcp* P) {
    if (stopping_.load()) return false;
    auto* q = static_cast<QueryStruct*>(malloc(sizeof(QueryStruct)));
    if (q == nullptr) {
        // With no poll to cover them, the nodes are left to the retry poll.
        for (const std::string& host : P->nodeList()) P->addNodeToRetryList(host.c_str());
        return false;
    }
    *q = QueryStruct{nullptr, P};  // the poll builds its request from the node list
    const int rc = launchDetachedPoll(q);
    if (rc == 0) return true;
    if (rc > 0) {
        vskrminfo_trace(
            "HwCtrlPointRccp::startControlPointPoll: Could not create powerStatusUpdateThread "
            "for hwcp: %s. pthread_rc = %d",
            P->name().c_str(), rc);
        // Skipped for -1, when polling is stopping and a retry would be pointless.
        for (const std::string& host : P->nodeList()) P->addNodeToRetryList(host.c_str());
    }
    return false;
}

// Notifies with the mutex held, so a waiter cannot return and destroy the condition variable
// before the call is through. After this a poll thread must not touch the class control point, as
// the destructor may go on.
void HwCtrlPointRccp::detachedPollEnded() {
    nimba::MutexLock lock(detachedMutex_);
    --detachedPolls_;
    detachedDone_.notify_all();
}

void HwCtrlPointRccp::waitForDetachedPolls() {
    nimba::MutexLock lock(detachedMutex_);
    detachedDone_.wait(detachedMutex_,
                       [this]() REQUIRES(detachedMutex_) { return detachedPolls_ == 0; });
}

void HwCtrlPointRccp::stopPolling() {
    // Later calls do nothing, and a call made while the first is still running waits for it to
    // finish, so every caller returns with polling stopped.
    std::call_once(stopOnce_, [this] {
        {
            nimba::MutexLock lock(detachedMutex_);
            // Set under detachedMutex_ although it is atomic: a launch is then either counted
            // already, and waited for below, or sees the flag and gives up.
            stopping_.store(true);
        }
        // Queued polls are dropped (each releases its reservation); a running one ends first.
        if (schedule_) schedule_->stop();
        waitForDetachedPolls();
        // No poll runs now: every plug-in is told, while every class is whole.
        for (ostrel_rmf::RMRcp* r : reserveAllRcps()) {
            auto* rcp = static_cast<HwCtrlPointRcp*>(r);
            rcp->unbindPlugin();
            rcp->unreserve();
        }
    });
}

// ---- plug-in event callbacks -------------------------------------------------------------------

int HwCtrlPointRccp::NodePowerChangedCB(hwc* event) {
    // The plug-in calls this, so exceptions are caught and traced here rather than passed into its
    // code. Returns 1 when the event names no known node and 0 otherwise, also after an exception.
    try {
        vskrminfo_trace("HwCtrlPointRccp::NodePowerChangedCB entering");
        const cmd_t* cmd = event != nullptr ? event->cmd_list : nullptr;
        const char* cp = event != nullptr ? event->hcp_hostname : nullptr;
        const char* host = cmd != nullptr ? cmd->hostname : nullptr;
        const char* target = cmd != nullptr ? cmd->target_name : nullptr;
        const char* info = cmd != nullptr ? cmd->action_info : nullptr;
        vskrminfo_trace(
            "NodePowerChangedCB: \n\tHCP Hostname: %s\n\tMTMS: %s\n\tNode HwCtrlNodeId: "
            "%s\n\tresult: %d\n\taction_info: %s\n",
            orNull(cp), orNull(host), orNull(target), cmd != nullptr ? cmd->result : 0,
            orNull(info));
        if (event != nullptr && event->cb_context != nullptr && cp != nullptr && cmd != nullptr) {
            auto* rccp = static_cast<ostrel_rmf::RMRccp*>(event->cb_context);
            hwctrl::NodeLookup* lookup = hwctrl::nodeLookupOf(rccp->getRmcp());
            // Looked up by target_name first and by hostname only if that finds nothing, both
            // times within the control point the event names.
            hwctrl::HwNode* node = nullptr;
            cu_error_t* err = nullptr;
            // A NULL or empty name never goes into a lookup.
            if (lookup != nullptr && target != nullptr && target[0] != '\0')
                node = lookup->nodeExists(cp, target, &err);
            // The first error is released and cleared before the second lookup reuses the
            // variable, or it would leak or be released twice.
            cu_rel_error_1(err);
            err = nullptr;
            if (node == nullptr && lookup != nullptr && host != nullptr && host[0] != '\0')
                node = lookup->nodeExists(cp, host, &err);
            cu_rel_error_1(err);
            if (node == nullptr) return 1;
            node->updatePowerStatus(hwctrl::powerStateOf(info));
            node->release();
        }
        vskrminfo_trace("HwCtrlPointRccp::NodePowerChangedCB leaving");
    } catch (const std::exception& e) {
        vskrminfo_trace("HwCtrlPointRccp::NodePowerChangedCB: %s", e.what());
    }
    return 0;
}

int HwCtrlPointRccp::ConnectionLostCB(hwc* event) {
    // As in NodePowerChangedCB, no standard exception may reach the plug-in. The result is 0 in
    // each case.
    try {
        vskrminfo_trace("HwCtrlPointRccp::ConnectionLostCB entering");
        if (event != nullptr && event->cb_context != nullptr) {
            // Here the context is the control point itself, not a class control point as in
            // NodePowerChangedCB. The two callbacks must therefore be registered with different
            // contexts.
            auto* P = static_cast<HwCtrlPointRcp*>(event->cb_context);
            hwctrl::NodeLookup* lookup = hwctrl::nodeLookupOf(P->getRmcp());
            for (const std::string& name : P->nodeList()) {
                cu_error_t* err = nullptr;
                hwctrl::HwNode* node =
                    lookup != nullptr ? lookup->hostnameExists(name.c_str(), &err) : nullptr;
                cu_rel_error_1(err);
                // One unknown node does not end the loop; the others still lose their status.
                if (node == nullptr) {
                    vskrminfo_trace("HwCtrlPointRccp::ConnectionLostCB: Node, %s, not found",
                                    name.c_str());
                    continue;
                }
                vskrminfo_trace("HwCtrlPointRccp::ConnectionLostCB: Forcing PowerStatus=127 for %s",
                                name.c_str());
                // The status set below is only a placeholder: the retry list is what gets the node
                // polled again.
                P->addNodeToRetryList(name.c_str());
                node->updatePowerStatus(hwctrl::kPowerUnknown);
                node->release();
            }
        }
        vskrminfo_trace("HwCtrlPointRccp::ConnectionLostCB leaving");
    } catch (const std::exception& e) {
        vskrminfo_trace("HwCtrlPointRccp::ConnectionLostCB: %s", e.what());
    }
    return 0;
}

// Changes no state. Nodes that ConnectionLostCB marked unknown are left to the retry list.
int HwCtrlPointRccp::ReconnectCB(hwc*) {
    vskrminfo_trace("HwCtrlPointRccp::ReconnectCB entering");
    vskrminfo_trace("HwCtrlPointRccp::ReconnectCB leaving");
    return 0;
}

// The new object belongs to the caller. An exception from the constructor passes straight through,
// with its tables already closed.
ostrel_rmf::RMRccp* initHwCtrlPoint(const char* className, rm_object_type objectType,
                                    tolmrm::DaemonRmcp* rmcp) {
    return new HwCtrlPointRccp(className, objectType, rmcp);
}
