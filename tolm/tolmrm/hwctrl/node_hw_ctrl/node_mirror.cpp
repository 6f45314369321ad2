// The mirror of XELO.ManagedNode in XELO.NodeHwCtrl: the enumeration at construction and its
// catch-ups, the change-event registration, its dispatch thread's work and the event callback.
// See node_hw_ctrl_rccp.h.
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "frame/managed_node_attr_ids.h"
#include "frame/tolmrm_ids.h"
#include "hwctrl/hw_ctrl_point/hw_ctrl_point_rccp.h"
#include "hwctrl/hwctrl_classes.h"
#include "hwctrl/node_hw_ctrl/mirror_queries.h"
#include "hwctrl/node_hw_ctrl/node_hw_ctrl_attrs.h"
#include "hwctrl/node_hw_ctrl/node_hw_ctrl_rccp.h"
#include "hwctrl/node_hw_ctrl/wbx_cb_thread.h"
#include "hwctrl/vskrm_helpers.h"
#include "rmf/exceptions.h"

using namespace node_hw_ctrl;

namespace {

// The attribute this expression names comes ahead of the registered names in an event, which is
// why handleNodeEvent steps over one element before reading values.
constexpr const char* kChangedExpression = "ChangedAttributes not in {\"\"}";
constexpr const char* kQueryFunction = "NodeHwCtrlRccp::queryAndCreateNodeResource";
// The threads that query the nodes of an enumeration ahead, and how far ahead they may be.
constexpr unsigned kMirrorQueryThreads = 4;
constexpr size_t kMirrorQueryWindow = 256;

// The query and the event registration both ask for this one list, so createNodeHwCtrlData can
// read the answers of either.
const char* const* mirroredNames() { return managed_node::kMirroredAttrNames; }
constexpr uint32_t kMirroredCount = managed_node::kMirroredAttrCount;

// The handle's raw bytes, with the length given so that zero bytes inside it are kept. Two keys
// are equal only when the handles match byte for byte.
std::string handleKey(const qz_resource_handle_t& h) {
    return std::string(reinterpret_cast<const char*>(&h), sizeof h);
}

// Traces the calling thread's WBX error and, with a function name, writes it to the audit log.
void traceWbxFailure(const char* label, const char* logFunction) {
    // The error belongs to the calling thread, so this has to run on the thread whose call failed.
    // The error is released here after its last use.
    cu_error_t* err = nullptr;
    cu_get_error_1(&err);
    traceError(label, __FILE__, __LINE__, err);
    if (logFunction != nullptr) vskrmlog_error(logFunction, err);
    cu_rel_error_1(err);
}

// The 2655-049 record of a response that carries an error (traced and logged as it is made).
void responseError(const char* functionName, const char* operation, const mc_errnum_t& e) {
    cu_error_t* err = pkg_error(kErrHwCtrlFailure, kMsgFunctionError, functionName, nullptr,
                                operation, e.mc_error_msg != nullptr ? e.mc_error_msg : "");
    cu_rel_error_1(err);
}

// unique_ptr does not call its deleter on null, so an owner that has released its session ends
// nothing.
struct SessionEnd {
    void operator()(void* s) const { mc_end_session_1(s); }
};
using OwnedSession = std::unique_ptr<void, SessionEnd>;

template <typename T>
struct ResponseFree {
    void operator()(T* r) const { mc_free_response_1(r); }
};
template <typename T>
using Response = std::unique_ptr<T, ResponseFree<T>>;

// Ends the event session from the schedule (the dispatch thread then returns).
void endEventSessionOp(void* argument) {
    // Run by the schedule rather than by the event callback, which is itself running inside the
    // dispatch of the session to be ended.
    auto* rccp = static_cast<NodeHwCtrlRccp*>(argument);
    rccp->endEventSession();
}

}  // namespace

// ---- enumeration -------------------------------------------------------------------------

bool NodeHwCtrlRccp::initNodeResources() {
    // The first reading removes no nodes, as catchUp is false; the flag set below makes the first
    // dispatch read them again, this time with removals.
    const bool answered = enumerateNodes(false, "NodeHwCtrlRccp::initNodeResources");
    needEnumeration_.store(true);  // the changes made until the registration is in force
    return answered;
}

// Lists the managed nodes, mirrors each one and, on a catch-up, removes the mirrored nodes no
// longer listed. Returns false when the session or the list could not be had, or when a stop cut
// the run short; a single node's failed query does not make it false.
bool NodeHwCtrlRccp::enumerateNodes(bool catchUp, const char* functionName) {
    mc_sess_hndl_t raw = nullptr;
    if (mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, &raw) != 0) {
        traceWbxFailure(functionName, nullptr);
        return false;
    }
    OwnedSession session(raw);
    mc_enumerate_rsp_t* rawRsp = nullptr;
    uint32_t entries = 0;
    if (mc_enumerate_resources_bp_1(raw, &rawRsp, &entries, managed_node::kManagedNodeClassName,
                                    nullptr) != 0) {
        traceWbxFailure(functionName, functionName);
        return false;
    }
    Response<mc_enumerate_rsp_t> rsp(rawRsp);
    // An error in the first element ends the run before any join poll is deferred or any node
    // touched.
    if (rsp != nullptr && entries > 0 && rsp.get()[0].mc_error.mc_errnum != 0) {
        responseError(functionName, "initNodeResources", rsp.get()[0].mc_error);
        return false;
    }
    std::set<std::string> present;
    HwCtrlPointRccp* points = hwctrl::hwCtrlPoints(getRmcp());
    // Nodes that join control points after the initial poll are polled once per control point.
    if (points != nullptr) points->deferJoinPolls();
    // Cleared only by a stop. A partly filled set of present nodes would make the unread ones look
    // gone, so both removals below depend on this flag.
    bool complete = true;
    WriteBurst burst(this);
    // The handles are copied out of the response into one flat list, so that a single index names
    // the same node here and in the queries that run ahead.
    std::vector<qz_resource_handle_t> handles;
    for (uint32_t e = 0; rsp != nullptr && e < entries; ++e)
        for (uint32_t i = 0; i < rsp.get()[e].mc_count; ++i)
            handles.push_back(rsp.get()[e].mc_rsrc_hndls[i]);
    {
        // The queries run ahead on their own sessions; the nodes are made in list order.
        MirrorQueries ahead(handles, kMirrorQueryThreads, kMirrorQueryWindow,
                            [] { traceWbxFailure(kQueryFunction, kQueryFunction); });
        // A stop is looked for before every node, so stopMirror waits for the node in hand and not
        // for the whole list.
        for (size_t i = 0; i < handles.size(); ++i) {
            if (stopRequested_.load()) {
                complete = false;
                break;
            }
            const qz_resource_handle_t& h = handles[i];
            MirrorQueries::Answer a = ahead.take(i);
            Queried q = Queried::Unknown;
            switch (a.kind) {
                case MirrorQueries::Answer::Kind::Fetched:
                    q = createFromQuery(a.response);
                    break;
                case MirrorQueries::Answer::Kind::Failed:
                    break;
                case MirrorQueries::Answer::Kind::NotFetched:
                    // No answer was fetched ahead for this node, so it is queried here on the
                    // enumeration's own session.
                    q = queryAndCreateNodeResource(raw, h);
                    break;
            }
            // Only a node reported gone is left out. With three handles where the first answers,
            // the second's query fails and the third is gone, the set holds two keys, and a
            // catch-up removes the third node but keeps the second.
            if (q != Queried::Gone) present.insert(handleKey(h));
        }
    }
    session.reset();
    burst.end();
    // Comes before the control points are tidied, so that those whose last node is removed here
    // can be found without nodes below.
    if (complete && catchUp) removeNodesNotIn(present);
    if (points != nullptr) {
        // Also done after a stop, because the join polls were deferred above whatever the outcome.
        points->pollDeferredJoins();
        if (complete) points->removeControlPointsWithoutNodes();
    }
    return complete;
}

NodeHwCtrlRccp::Queried NodeHwCtrlRccp::queryAndCreateNodeResource(
    mc_sess_hndl_t session, const qz_resource_handle_t& handle) {
    mc_query_rsp_t* raw = nullptr;
    if (mc_query_p_handle_bp_1(session, &raw, &handle, const_cast<const char**>(mirroredNames()),
                               kMirroredCount) != 0) {
        traceWbxFailure(kQueryFunction, kQueryFunction);
        return Queried::Unknown;
    }
    // The response passes to createFromQuery, which frees it on every path.
    return createFromQuery(raw);
}

// Takes ownership of the response. Gone is returned only for MC_ERSRC_GONE; a missing response or
// another error gives Unknown. Once the managed node has answered the result is Present, even if
// its mirror could not be made, so that a local failure never leads to its removal.
NodeHwCtrlRccp::Queried NodeHwCtrlRccp::createFromQuery(mc_query_rsp_t* raw) {
    static const char* const kFn = kQueryFunction;
    Response<mc_query_rsp_t> rsp(raw);
    if (rsp == nullptr) return Queried::Unknown;
    if (rsp->mc_error.mc_errnum != 0) {
        if (rsp->mc_error.mc_errnum == MC_ERSRC_GONE) return Queried::Gone;
        responseError(kFn, "queryAndCreateNodeResource", rsp->mc_error);
        return Queried::Unknown;
    }
    const char* host = nullptr;
    uint32_t n = 0;
    // The list borrows the handle and the strings of the response. It is declared after rsp and so
    // destroyed first, and free releases the array alone.
    std::unique_ptr<rm_attribute_value_t, decltype(&free)> list(
        createNodeHwCtrlData(rsp->mc_rsrc_hndl, rsp->mc_attrs, rsp->mc_attr_count, &host, &n),
        &free);
    if (list == nullptr) {
        vskrminfo_trace("%s: no memory for the node value list", kFn);
        return Queried::Present;
    }
    // A node already mirrored is found by its managed node, so that one renamed meanwhile is
    // renamed here rather than made a second time.
    std::unique_ptr<char, decltype(&free)> known(getHostnameFromRefRsrcHndl(rsp->mc_rsrc_hndl),
                                                 &free);
    // The row is addressed by the name it has now, while the list still carries the Hostname just
    // reported.
    if (known != nullptr) host = known.get();
    nimba::ErrorPtr err;
    if (createOrUpdateNodeHwCtrlRsrc(host, list.get(), n, nimba::ErrorOut(err)) != 0) {
        vskrmlog_info(kMsgNodeHwCtrlCreateFailed);
        traceError("queryAndCreateNodeResource", __FILE__, __LINE__, err.get());
    }
    return Queried::Present;
}

// Builds the value list for createOrUpdateNodeHwCtrlRsrc from a query's or an event's attributes.
// The caller frees the array only: the handle and strings stay with the response or event, which
// must outlive the list. Null means no memory; host stays null when no Hostname was among the
// attributes.
rm_attribute_value_t* NodeHwCtrlRccp::createNodeHwCtrlData(const qz_resource_handle_t& handle,
                                                           const mc_attribute_t* attrs,
                                                           uint32_t count, const char** host,
                                                           uint32_t* listCount) {
    static const char kEmpty[] = "";
    *host = nullptr;
    *listCount = 0;
    // One slot more than the attributes, for the managed node's handle. Thirteen attributes need
    // 14 slots; if two of them are skipped, listCount is 12.
    auto* list =
        static_cast<rm_attribute_value_t*>(calloc(count + 1, sizeof(rm_attribute_value_t)));
    if (list == nullptr) return nullptr;
    uint32_t n = 0;
    list[n].rm_attribute_id = RefNodeRsrcHndlId;
    list[n].rm_data_type = QZ_RSRC_HANDLE_PTR;
    list[n].rm_value.ptr_rsrc_handle = const_cast<qz_resource_handle_t*>(&handle);
    ++n;
    for (uint32_t i = 0; i < count; ++i) {
        // A negative id marks an attribute that is not mirrored. Other ids also index
        // persResAttrs, as the trace below does.
        const int32_t id = mirroredId(attrs[i].mc_at_id);
        if (id < 0) continue;
        // Every mirrored attribute is a string; anything else is not this class's value.
        if (attrs[i].mc_at_dtype != QZ_CHAR_PTR) {
            vskrminfo_trace("NodeHwCtrlRccp::createNodeHwCtrlData: %s has type %d, skipped",
                            persResAttrs[id].name, static_cast<int>(attrs[i].mc_at_dtype));
            continue;
        }
        list[n].rm_attribute_id = id;
        list[n].rm_data_type = QZ_CHAR_PTR;
        list[n].rm_value = attrs[i].mc_at_value;
        // A null string is replaced by a static one, so neither the list nor host gets a null
        // pointer from an attribute. It must not be written to or freed.
        if (list[n].rm_value.ptr_char == nullptr)
            list[n].rm_value.ptr_char = const_cast<char*>(kEmpty);
        if (id == HostnameId) *host = list[n].rm_value.ptr_char;
        ++n;
    }
    *listCount = n;
    return list;
}

// Goes from the managed node's handle to the mirror's row through the index, then reads that row's
// Hostname from the table. The caller frees the result. Null stands for a node not mirrored, a row
// without a name or a failed read.
char* NodeHwCtrlRccp::getHostnameFromRefRsrcHndl(const qz_resource_handle_t& handle) {
    const std::optional<qz_resource_handle_t> row = index_.byRef(handle);
    if (!row) return nullptr;
    const char* names[] = {"Hostname"};
    qz_value_t got{};
    qz_value_t key{};
    key.ptr_rsrc_handle = const_cast<qz_resource_handle_t*>(&*row);
    try {
        resourceTable_->getFieldsByKey(QZ_RSRC_HANDLE_PTR, key, 1, names, &got);
    } catch (const std::exception& e) {
        vskrminfo_trace("NodeHwCtrlRccp::getHostnameFromRefRsrcHndl: %s", e.what());
        return nullptr;
    }
    char* host = got.ptr_char;
    if (host != nullptr && *host == '\0') {
        free(host);
        host = nullptr;
    }
    return host;
}

// Gathers the names first and removes afterwards, so the walk by row index is not disturbed by its
// own removals. If reading the table throws, nothing is removed, not even the names already
// gathered.
void NodeHwCtrlRccp::removeNodesNotIn(const std::set<std::string>& present) {
    std::vector<std::string> gone;
    try {
        std::unique_ptr<ostrel_rmf::RMRowSelection> rows(resourceTable_->getMetadata());
        for (uint32_t i = 0; i < rows->getCount(); ++i) {
            qz_resource_handle_t* ref = nullptr;
            char* host = nullptr;
            resourceTable_->getFieldsByIndexV(i, 2, "RefNodeRsrcHndl", &ref, "Hostname", &host);
            // Both values are this function's to free, including for rows that are kept. A row
            // with no managed node handle counts as gone; one without a host name is passed over,
            // since removal goes by name.
            std::unique_ptr<qz_resource_handle_t, decltype(&free)> refOwned(ref, &free);
            std::unique_ptr<char, decltype(&free)> hostOwned(host, &free);
            if (host != nullptr && *host != '\0' &&
                (ref == nullptr || present.count(handleKey(*ref)) == 0))
                gone.emplace_back(host);
        }
    } catch (const std::exception& e) {
        vskrminfo_trace("NodeHwCtrlRccp::removeNodesNotIn: %s", e.what());
        return;
    }
    // A removal that fails is traced and the remaining names are still tried.
    for (const std::string& host : gone) {
        nimba::ErrorPtr err;
        if (removeNodeHwCtrlRsrc(host.c_str(), nimba::ErrorOut(err)) != 0)
            traceError("NodeHwCtrlRccp::removeNodesNotIn", __FILE__, __LINE__, err.get());
        else
            vskrminfo_trace("NodeHwCtrlRccp: removed node %s, its managed node is gone",
                            host.c_str());
    }
}

// ---- registration and dispatch ------------------------------------------------------------

void NodeHwCtrlRccp::scheduleChangedAttrEventReg(int seconds) {
    // Without a schedule nothing is registered. The operation takes an absolute time, hence the
    // seconds added to the clock's present one.
    if (!schedule_) return;
    timespec when = clock_->now();
    when.tv_sec += seconds;
    schedule_->addOperation("ChangedAttrEventReg", regForNodeChangedAttrEvent, this, when);
}

void regForNodeChangedAttrEvent(void* argument) {
    if (argument == nullptr) return;
    static_cast<NodeHwCtrlRccp*>(argument)->registerForChanges();
}

// Opens a session, registers for changes on it and hands it to a new dispatch thread. A failure on
// the way schedules another attempt after kRegistrationRetryDelay; a stop does not.
void NodeHwCtrlRccp::registerForChanges() {
    static const char* const kFn = "NodeHwCtrlRccp::regForNodeChangedAttrEvent";
    if (stopRequested_.load()) return;
    mc_sess_hndl_t raw = nullptr;
    if (mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, &raw) != 0) {
        traceWbxFailure(kFn, nullptr);
        scheduleChangedAttrEventReg(kRegistrationRetryDelay);
        return;
    }
    // Until the session is moved to session_, each return ends it through this owner.
    OwnedSession session(raw);
    mc_reg_rsp_t* rawRsp = nullptr;
    const int rc = mc_reg_event_select_bp_2(
        raw, &rawRsp, MC_REG_OPTS_IMMED_EVAL, managed_node::kManagedNodeClassName, nullptr,
        const_cast<const char**>(mirroredNames()), kMirroredCount, kChangedExpression, nullptr,
        nodeChngdAttrEventCB, this);
    Response<mc_reg_rsp_t> rsp(rawRsp);
    bool registered = false;
    if (rc != 0) {
        traceWbxFailure(kFn, kFn);
    } else if (rsp != nullptr && rsp->mc_error.mc_errnum != 0) {
        responseError(kFn, "regForNodeChangedAttrEvent", rsp->mc_error);
    } else {
        registered = true;
    }
    rsp.reset();
    if (registered) {
        {
            // The stop flag is tested and the session published under one mutex, so either
            // stopMirror finds the session and ends it, or it is kept here and ended on return.
            // dispatching_ is set before the thread exists so that a stop in between waits for it.
            nimba::MutexLock lock(sessionMutex_);
            if (!mirrorStopped_) {
                session_ = session.release();
                dispatching_ = true;
            }
        }
        // Null means the session was handed over above, and the thread has to be started for it.
        if (session == nullptr) {
            if (createWBXCBThread() == 0) return;
            vskrminfo_trace("%s: could not start the dispatch thread", kFn);
            nimba::MutexLock lock(sessionMutex_);
            // Taken back under the mutex. If endEventSession took it first, session_ is already
            // null and the session is not ended twice.
            session.reset(session_);
            session_ = nullptr;
            dispatching_ = false;
            dispatchEnded_.notify_all();
        } else {
            return;  // stopping: the session ends here
        }
    }
    // The failed attempt's session ends before the next is scheduled, which opens its own.
    session.reset();
    scheduleChangedAttrEventReg(kRegistrationRetryDelay);
}

// Returns 0 or an error number. The thread object is deleted here only when it could not be
// started.
int NodeHwCtrlRccp::createWBXCBThread() {
    auto* thread = new (std::nothrow) WBXCBThread(this);
    if (thread == nullptr) return ENOMEM;
    thread->start(this);
    const int rc = getRmcp()->startCallbackThread(nullptr, thread);
    if (rc != 0) delete thread;
    return rc;
}

// The dispatch thread's work for one session: catch up if needed, dispatch until the session ends,
// then decide whether to register again. The mutex is not held during the enumeration or the
// dispatch, so endEventSession can take the session meanwhile.
void NodeHwCtrlRccp::dispatchEvents() {
    mc_sess_hndl_t s = nullptr;
    {
        nimba::MutexLock lock(sessionMutex_);
        s = session_;
    }
    // A session already taken by endEventSession is treated like one that ended during dispatch.
    int rc = MC_ESESSENDED;
    if (s != nullptr) {
        // The registration is in force: what changed before it is read now, and the events
        // that arrive meanwhile wait in the session.
        if (needEnumeration_.exchange(false)) {
            vskrminfo_trace("NodeHwCtrlRccp: catching up with the managed nodes");
            const bool caughtUp =
                enumerateNodes(true, "NodeHwCtrlRccp::regForNodeChangedAttrEvent");
            vskrminfo_trace("NodeHwCtrlRccp: catch-up %s", caughtUp ? "done" : "failed");
            // Kept for the next dispatch, which then reads the nodes again.
            if (!caughtUp) needEnumeration_.store(true);
        }
        rc = mc_dispatch_1(s, MC_DISPATCH_OPTS_ASSIGN);
    }
    bool endIt = false;
    bool again = false;
    {
        nimba::MutexLock lock(sessionMutex_);
        // Whoever clears session_ ends the session. If it no longer equals s, endEventSession has
        // taken it and this thread must leave it alone.
        if (rc != MC_ESESSENDED && s != nullptr && session_ == s) {
            session_ = nullptr;
            endIt = true;
        }
        // An ended session alone is no reason to register again; it takes registrationGone_ as
        // well. Any other result is reason enough, and after stopMirror has set mirrorStopped_
        // nothing is.
        again = !mirrorStopped_ && (rc != MC_ESESSENDED || registrationGone_.exchange(false));
    }
    vskrminfo_trace("NodeHwCtrlRccp: event dispatch ended (%d)", rc);
    if (endIt) mc_end_session_1(s);
    if (again) {
        // Changes made until the next registration bring no event, so its dispatch has to begin
        // with an enumeration.
        needEnumeration_.store(true);
        scheduleChangedAttrEventReg(kRegistrationRetryDelay);
    }
    // Comes after the work above because stopMirror returns once dispatching_ is false.
    nimba::MutexLock lock(sessionMutex_);
    dispatching_ = false;
    dispatchEnded_.notify_all();
}

// Takes the session under the mutex, so of several callers only one ends it and the others find
// null. The ending itself is done outside the mutex, which the dispatch thread needs as soon as
// its dispatch returns.
void NodeHwCtrlRccp::endEventSession() {
    mc_sess_hndl_t s = nullptr;
    {
        nimba::MutexLock lock(sessionMutex_);
        s = session_;
        session_ = nullptr;
    }
    if (s != nullptr) mc_end_session_1(s);
}

// The order matters: the request cuts a running enumeration short, the stopped schedule starts no
// new registration, mirrorStopped_ keeps the dispatch thread from asking for one, and ending the
// session lets its dispatch return. Must not be called from the event callback, as it would wait
// for its own thread.
void NodeHwCtrlRccp::stopMirror() {
    stopRequested_.store(true);
    if (schedule_) schedule_->stop();  // a running registration ends first
    {
        nimba::MutexLock lock(sessionMutex_);
        mirrorStopped_ = true;
    }
    endEventSession();
    nimba::MutexLock lock(sessionMutex_);
    dispatchEnded_.wait(sessionMutex_, [this]() REQUIRES(sessionMutex_) { return !dispatching_; });
}

// ---- events -------------------------------------------------------------------------------

void nodeChngdAttrEventCB(mc_sess_hndl_t, mc_event_2_t* event, void* argument) {
    if (argument != nullptr && event != nullptr) {
        // Exceptions are traced here so that they do not pass into the library that calls back.
        try {
            static_cast<NodeHwCtrlRccp*>(argument)->handleNodeEvent(event);
        } catch (const std::exception& e) {
            vskrminfo_trace("nodeChngdAttrEventCB: %s", e.what());
        }
    }
    // The event is freed whether or not it was handled, so handleNodeEvent must not keep pointers
    // into it.
    mc_free_response_1(event);
}

void NodeHwCtrlRccp::handleNodeEvent(const mc_event_2_t* event) {
    static const char* const kFn = "nodeChngdAttrEventCB";
    // Events name a node by handle but removal goes by host name, so the name is looked up first.
    // It is null for a node not mirrored, and then there is nothing to remove.
    std::unique_ptr<char, decltype(&free)> known(getHostnameFromRefRsrcHndl(event->mc_rsrc_hndl),
                                                 &free);
    const int32_t errnum = event->mc_error.mc_errnum;
    auto remove = [&] {
        nimba::ErrorPtr err;
        if (removeNodeHwCtrlRsrc(known.get(), nimba::ErrorOut(err)) != 0)
            traceError(kFn, __FILE__, __LINE__, err.get());
    };
    // An error event never reaches the update below; each kind is dealt with here.
    if (errnum != 0) {
        if (errnum == MC_ERSRC_GONE) {
            if (known != nullptr) remove();
        } else if (errnum == MC_EEVENTS_LOST) {
            // The session dropped events: read every node again.
            vskrminfo_trace("%s: events were lost; enumerating the managed nodes again", kFn);
            // Cleared before the reading, as this one serves any request still open; a failure
            // sets it again for the start of the next dispatch.
            needEnumeration_.store(false);
            if (!enumerateNodes(true, "NodeHwCtrlRccp::nodeChngdAttrEventCB"))
                needEnumeration_.store(true);
        } else if (errnum == MC_ERM_NOT_RUNNING) {
            // The domain daemon went away with the registration: register again later.
            vskrminfo_trace("%s: the registration ended (0x%x); registering again", kFn,
                            static_cast<unsigned>(errnum));
            // Set before the session's end is scheduled, since the dispatch thread looks at the
            // flag as soon as its dispatch returns.
            registrationGone_.store(true);
            if (schedule_)
                schedule_->addOperation("ChangedAttrEventEnd", endEventSessionOp, this,
                                        clock_->now());
        } else {
            vskrminfo_trace(
                "%s: error event 0x%x: %s", kFn, static_cast<unsigned>(errnum),
                event->mc_error.mc_error_msg != nullptr ? event->mc_error.mc_error_msg : "");
        }
        return;
    }
    if ((event->mc_event_flags & MC_EVENT_UNASSIGN_UNDEF) != 0) {
        if (known != nullptr) remove();
        return;
    }
    // Element 0 is the expression's attribute (ChangedAttributes); the thirteen follow.
    const uint32_t count = event->mc_attr_count > 0 ? event->mc_attr_count - 1 : 0;
    // With 14 attributes, count is 13 and attrs starts at element 1. With none, count is 0 and
    // attrs is null, and the list holds the handle alone.
    const mc_attribute_t* attrs = event->mc_attr_count > 0 ? event->mc_attrs + 1 : nullptr;
    const char* host = nullptr;
    uint32_t n = 0;
    std::unique_ptr<rm_attribute_value_t, decltype(&free)> list(
        createNodeHwCtrlData(event->mc_rsrc_hndl, attrs, count, &host, &n), &free);
    if (list == nullptr) {
        vskrminfo_trace("%s: no memory for the node value list", kFn);
        return;
    }
    // For a node mirrored as nodeA whose event reports nodeB, host is nodeA and the list's
    // Hostname is nodeB, so the existing row is updated.
    if (known != nullptr) host = known.get();
    nimba::ErrorPtr err;
    // A failed update is logged and traced but not tried again here.
    if (createOrUpdateNodeHwCtrlRsrc(host, list.get(), n, nimba::ErrorOut(err)) != 0) {
        vskrmlog_info(kMsgNodeHwCtrlCreateFailed);
        traceError(kFn, __FILE__, __LINE__, err.get());
    }
}
