// One hardware control point (a resource of XELO.HwCtrlPoint): a service processor or console
// that powers nodes, driven through the power plug-in of its PowerMethod. It keeps in memory
// what the polls need: the bound plug-in, the host names of its nodes (node list), the nodes
// waiting for a retry poll (retry list), the polling interval, and its Name and PowerMethod.
//
// Life cycle. The constructor binds the plug-in (an empty or non-plain PowerMethod, a missing
// library or entry point leave it without one; a failing hc_init is traced and the plug-in
// stays bound), registers for connection events when the plug-in has events, and queues its
// first periodic poll. The destructor runs hc_cleanup on a worker thread when a plug-in is
// still bound. At the daemon's stop, unbindPlugin() sends "unregister" (events) and
// hc_cleanup while every class is whole.
//
// Reservations. Every queued operation (periodic poll, retry poll) and every detached poll
// thread holds one reservation of the control point and releases it when it ran or was
// dropped, so a deleted control point is destroyed at its last release and nothing ever
// points at a destroyed one.
//
// One periodic poll. At most one periodic poll is pending per control point: a poll that ends
// queues the next one only when none is pending, and a write that takes PollingInterval from
// 0 to another value replaces a pending one by one at now plus the new interval.
//
// Locks: the node-list lock before the retry-list lock where both are held; the poll-operation
// lock alone. None is held while a plug-in runs or while the node class is called.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "cu/thread_annotations.h"
#include "frame/family/family_rcp.h"
#include "hwctrl/power/plugin_loader.h"
#include "rmf/schedule.h"
#include "strent.h"

class HwCtrlPointRccp;

class HwCtrlPointRcp : public tolmrm::FamilyRcp {
  public:
    HwCtrlPointRcp(const qz_resource_handle_t& handle, HwCtrlPointRccp* rccp, uint32_t variety);
    ~HwCtrlPointRcp() override;

    // The family's class write applied to this resource, with the PollingInterval rules
    // (1 to 29 stored as 30; 0 stops the periodic poll; from 0 to n a poll at now + n) and
    // Name refused as read-only (RM_COMMON_ERR_READ_ONLY).
    void setAttributeValues(ostrel_rmf::RMAttributeIdResponse* response,
                            const rm_attribute_value_t* values, uint32_t count) override;

    // A malloc'd copy of string attribute id (NameId, PowerMethodId) read from the row; NULL
    // when it is not stored, for any other id, or when the read throws.
    char* getCurStrAttrValue(int id);
    // PollingInterval read from the row; 300 when the read throws.
    uint32_t getPollingIntervalAttrValue();

    // List operations: 0 done (also for a NULL host name), 1 no memory.
    int addNodeToList(const char* hostname);
    // Also queues a retry poll when none is queued.
    int addNodeToRetryList(const char* hostname);
    int removeNodeFromList(const char* hostname);
    int removeNodeFromRetryList(const char* hostname);
    std::vector<std::string> nodeList() const;
    std::vector<std::string> retryList() const;
    bool nodeListEmpty() const;

    // Registrations for connection events (0 done, also when the registration failed; 1 no
    // memory).
    int registerConnectionLost();
    int registerReconnect();

    // Queue the next periodic poll (when polled and none is pending) or a retry poll.
    void schedulePowerStatusUpdates();
    void scheduleRetryPowerStatusUpdates();
    // Removes the pending periodic and retry polls (their reservations go with them).
    void cancelPendingPolls();

    // The bound plug-in, or NULL.
    const hwctrl::PowerPlugin* plugin() const { return plugin_.load(); }
    bool hasEvents() const;
    // "unregister" (when the plug-in has events), then hc_cleanup, and the plug-in is unbound.
    // The caller makes sure no poll runs. Idempotent.
    void unbindPlugin();
    // "unregister" on a worker thread, with a request on this function's stack.
    void sendUnregister();
    // Whether the constructor has ended (a control point being made is left to its maker).
    bool isConstructed() const { return constructed_.load(); }

    const std::string& name() const { return name_; }
    const std::string& powerMethod() const { return powerMethod_; }
    uint32_t pollingInterval() const { return pollingInterval_.load(); }
    void setPollingInterval(uint32_t seconds) { pollingInterval_.store(seconds); }
    HwCtrlPointRccp* hwRccp() const { return hwRccp_; }

    // The retry-scheduled flag (1 while a retry poll is queued).
    bool retryScheduled() const { return retryScheduled_.load(); }
    void clearRetryScheduled() { retryScheduled_.store(false); }
    // Whether a periodic poll is pending.
    bool periodicPollPending() const;

    // The initial poll: the node list as its request takes it (the initial snapshot is taken
    // from then on), nodes that joined after that (polled when the initial poll ends), and
    // the snapshot taken without a poll (control points made or skipped during it).
    std::vector<std::string> takeInitialSnapshot();
    void markInitialSnapshotTaken();
    void noteJoinDuringInitialPoll(const char* hostname);
    std::vector<std::string> takeLateJoiners();

    // Schedule operations (their argument is a PendingPoll of this control point).
    struct PendingPoll {
        HwCtrlPointRcp* rcp;
    };
    static void runPeriodicPoll(void* arg);
    static void releasePeriodicPoll(void* arg);
    static void runRetryPoll(void* arg);
    static void releaseRetryPoll(void* arg);

  private:
    void bindPlugin();
    int registerForConnectionEvents(bool lost);
    // Queues a periodic poll at now + delay seconds unless one is pending.
    void queuePeriodicPoll(uint32_t delaySeconds);
    // Forgets op as the pending periodic poll or retry (it runs or was dropped).
    void periodicPollTaken(PendingPoll* op);
    void retryTaken(PendingPoll* op);
    // A write took PollingInterval from 0: a pending periodic poll is replaced by one at now
    // plus the new interval.
    void replacePeriodicPoll();

    HwCtrlPointRccp* hwRccp_;
    std::string name_;
    std::string powerMethod_;
    std::atomic<uint32_t> pollingInterval_{0};
    std::atomic<bool> constructed_{false};

    std::unique_ptr<hwctrl::PowerPlugin> pluginOwner_;
    std::atomic<const hwctrl::PowerPlugin*> plugin_{nullptr};
    nimba::Mutex bindingMutex_;  // makes unbindPlugin one step

    mutable nimba::Mutex nodeListMutex_;
    strent* nodeList_ GUARDED_BY(nodeListMutex_) = nullptr;
    std::vector<std::string> lateJoiners_ GUARDED_BY(nodeListMutex_);
    bool initialSnapshotTaken_ GUARDED_BY(nodeListMutex_) = false;
    mutable nimba::Mutex retryListMutex_;
    strent* retryList_ GUARDED_BY(retryListMutex_) = nullptr;
    std::atomic<bool> retryScheduled_{false};

    mutable nimba::Mutex pollOpMutex_;
    PendingPoll* pendingPoll_ GUARDED_BY(pollOpMutex_) = nullptr;
    ostrel_rmf::RMScheduleHandle pendingPollHandle_ GUARDED_BY(pollOpMutex_) = nullptr;
    PendingPoll* pendingRetry_ GUARDED_BY(pollOpMutex_) = nullptr;
    ostrel_rmf::RMScheduleHandle pendingRetryHandle_ GUARDED_BY(pollOpMutex_) = nullptr;
};
