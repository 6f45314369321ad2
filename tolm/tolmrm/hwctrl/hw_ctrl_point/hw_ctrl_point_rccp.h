// The class control point of XELO.HwCtrlPoint, the hardware control points. The daemon makes
// the control points itself: the node class hands it every node with complete control data
// (createOrUpdateHwCtrlPointRsrc makes the control point of a name and power method, or adds
// the node to it) and takes nodes away (removeNodeFromHwCtrlPoint removes the control point
// with its last node). It owns the schedule on which the polls of all its control points are
// queued, binds the default plug-in once, and runs the initial poll (DoInitialPoll).
//
// Construction opens "/XELO/HwCtrlPoint/Class" and "/XELO/HwCtrlPoint/Resources" (the latter
// with the selection "NodeIDs==0x<node id>" when the cluster is not "KX"), binds the default
// plug-in "/opt/nimba/lib/libquenta_power.so" and calls its hc_init once, and rebuilds one
// control point per stored row.
//
// Look up, then create or remove. One class lock (controlPointsMutex_) covers every "look up,
// then create" and "look up, then remove"; it is never held while a plug-in runs. A control
// point being made or removed is marked busy under the lock and worked on outside it; another
// caller for the same name and power method waits until it is done and looks again, so no
// control point is made twice and no node joins one that is being removed.
//
// Stop (stopPolling, also from the destructor): no new poll starts, the schedule is stopped
// (its queued polls release their reservations), the detached one-node polls are awaited,
// then every bound plug-in gets "unregister" (events) and hc_cleanup, so that no plug-in
// thread calls back into a destroyed object.
//
// Test seams (setHwCtrlSeams, before the class is made): the schedule's clock and the thread
// starter.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cu/thread_annotations.h"
#include "frame/family/family_rccp.h"
#include "hwctrl/power/plugin_loader.h"
#include "hwctrl/power/worker_thread.h"
#include "rmf/registry.h"
#include "rmf/schedule.h"

class HwCtrlPointRcp;
struct QueryStruct;

namespace tolmrm {
class DaemonRmcp;
}

namespace hwctrl {
struct HwCtrlSeams {
    std::shared_ptr<ostrel_rmf::RMClock> clock;  // NULL: the system's clock
    ThreadStarter* threads = nullptr;            // NULL: the system's threads
};
// The seams the next HwCtrlPointRccp takes.
void setHwCtrlSeams(const HwCtrlSeams& seams);
}  // namespace hwctrl

// 0 until the initial poll has ended, then 1.
extern std::atomic<int> InitialPollComplete;
// The default plug-in (the process's Java virtual machine library), never unloaded.
extern void* jvmLibHandle;
extern hc_init_t jvmLibInit;

class HwCtrlPointRccp : public tolmrm::FamilyRccp {
  public:
    HwCtrlPointRccp(const char* className, rm_object_type objectType, ostrel_rmf::RMRmcp* rmcp);
    ~HwCtrlPointRccp() override;

    ostrel_rmf::RMBaseTable* getClassTable() override;
    ostrel_rmf::RMMonitor* getMonitor() override;
    // Index 0 is HwCtrlAction; any other answers the common error for a bad action index.
    void invokeClassAction(ostrel_rmf::RMActionResponse* response, int32_t index,
                           const qz_structured_data_t* input) override;
    // HwCtrlAction (hw_ctrl_action.cpp): input {ActionCode, HostnameList, PowerMethod[,
    // DebugFlag]}; one worker and one answer per listed name ({Hostname as given, ReturnCode,
    // Result} or an error). A known control point gets the action on all its nodes through its
    // plug-in, under its stored Name; any other name gets one empty command through the
    // plug-in of PowerMethod, loaded for the call. The plug-in's registration commands are
    // refused. Who may invoke it is the access-control file's business.
    void HwCtrlPointAction(int32_t index, ostrel_rmf::RMActionResponse* response,
                           const qz_structured_data_t* input);

    // The node joins the control point (name, power method), made first when there is none.
    // 0 when the node belongs to it afterwards; -1 with a record in *err when the lookup or
    // the creation failed.
    int createOrUpdateHwCtrlPointRsrc(const char* name, const char* powerMethod,
                                      const char* hostname, cu_error_t** err);
    // The node leaves the control point; the control point goes with its last node. 0 when
    // the node is not on it afterwards (also when there is no such control point); -1 with a
    // record in *err on failure.
    int removeNodeFromHwCtrlPoint(const char* name, const char* powerMethod, const char* hostname,
                                  cu_error_t** err);
    // The control point of (name, power method), reserved (the caller unreserves it), or NULL;
    // *err gets a record when the lookup failed.
    HwCtrlPointRcp* hwCtrlPointExists(const char* name, const char* powerMethod, cu_error_t** err);
    // hwCtrlPointExists of many (name, power method) pairs in one pass over the control
    // points' rows instead of a selection each: out[i] for keys[i], reserved, or NULL; when
    // the pass fails, *err gets a record and every out[i] is NULL.
    std::vector<HwCtrlPointRcp*> hwCtrlPointsExist(
        const std::vector<std::pair<std::string, std::string>>& keys, cu_error_t** err);

    // Joins in bulk (the node class's catch-up after a missed stretch of changes): between
    // deferJoinPolls and pollDeferredJoins, a node that joins after the initial poll starts no
    // poll of its own; pollDeferredJoins then polls each control point that nodes joined once,
    // all its nodes in one request, so that a thousand joins never make a thousand threads.
    void deferJoinPolls();
    void pollDeferredJoins();
    // Removes every control point that has no node (stored by an earlier run for nodes that
    // are gone), as if its last node had left. The number removed.
    int removeControlPointsWithoutNodes();

    // The first poll of every stored control point, each on its own thread; returns when all
    // have ended and marks the initial poll complete. Nodes that joined while it ran and that
    // its requests missed are polled then.
    void DoInitialPoll();

    // Ends polling and the plug-ins in order (see above). Idempotent.
    void stopPolling();

    // Plug-in event callbacks (called on the plug-ins' threads).
    static int NodePowerChangedCB(hwc* event);
    static int ConnectionLostCB(hwc* event);
    static int ReconnectCB(hwc* event);

    // ---- for the control points and their polls ---------------------------------------------
    // The schedule (stopped at the daemon's stop: it queues nothing then) and its clock.
    ostrel_rmf::RMSchedule& schedule() { return *schedule_; }
    timespec now() const { return clock_->now(); }
    std::shared_ptr<ostrel_rmf::RMClock> clock() const { return clock_; }
    hwctrl::ThreadStarter& threads() const { return *threads_; }
    // Starts the one-node poll of hostname on P on a detached thread; false when it could not
    // start (the node then goes on P's retry list).
    bool startOneNodePoll(HwCtrlPointRcp* P, const char* hostname);
    // Starts a poll of all of P's nodes on a detached thread; false when it could not start
    // (its nodes then go on P's retry list).
    bool startControlPointPoll(HwCtrlPointRcp* P);
    // A detached poll thread has ended (the last thing it does).
    void detachedPollEnded();
    // Blocks until no detached poll runs.
    void waitForDetachedPolls();
    bool stopping() const { return stopping_.load(); }

  private:
    void construct();
    void bindDefaultPlugin();
    void closeTables();
    // Marks (name, method) busy, waiting while another caller has it busy.
    void acquireKey(const std::string& key) REQUIRES(controlPointsMutex_);
    void releaseKey(const std::string& key) REQUIRES(controlPointsMutex_);
    HwCtrlPointRcp* createControlPoint(const char* name, const char* powerMethod);
    // Runs q on a detached poll thread holding its own reservation of q->rcp: 0 when started,
    // else the thread creation's error (-1 while stopping); q is then freed, its request stays
    // the caller's.
    int launchDetachedPoll(QueryStruct* q);

    ostrel_rmf::RMBaseTable* classTable_ = nullptr;
    ostrel_rmf::RMCachedTable* resourceTable_ = nullptr;
    ostrel_rmf::RMMonitor* monitor_ = nullptr;  // none in this system
    nimba::Mutex resolverMutex_;                // around host look-ups of the class action
    pthread_attr_t detachedAttr_;               // the one-node poll threads
    std::shared_ptr<ostrel_rmf::RMClock> clock_;
    hwctrl::ThreadStarter* threads_;

    std::unique_ptr<ostrel_rmf::RMSchedule> schedule_;

    // Lock order: controlPointsMutex_, then a control point's own locks.
    nimba::Mutex controlPointsMutex_;
    nimba::CondVar keyFreed_;
    std::set<std::string> busyKeys_ GUARDED_BY(controlPointsMutex_);
    bool initialSelectionDone_ GUARDED_BY(controlPointsMutex_) = false;
    int deferDepth_ GUARDED_BY(controlPointsMutex_) = 0;  // deferJoinPolls not yet ended
    std::set<std::string> deferredKeys_ GUARDED_BY(controlPointsMutex_);  // joined meanwhile

    nimba::Mutex detachedMutex_;  // also held for the stopping decision
    nimba::CondVar detachedDone_;
    int detachedPolls_ GUARDED_BY(detachedMutex_) = 0;
    std::atomic<bool> stopping_{false};
    std::once_flag stopOnce_;
};

// The class factory of XELO.HwCtrlPoint.
ostrel_rmf::RMRccp* initHwCtrlPoint(const char* className, rm_object_type objectType,
                                    tolmrm::DaemonRmcp* rmcp);
