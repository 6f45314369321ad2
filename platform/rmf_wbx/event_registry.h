// The event registrations a resource-manager daemon serves for WBX clients, evaluated in the
// daemon's own process.
//
// A registration names a class, an optional selection over the resources' persistent
// attributes, the persistent attributes an event carries, and an event expression. On every
// resource that matches the selection (also resources defined later, by a client or by the
// daemon itself: the framework tells of every resource control point made and removed) it
// starts monitoring of the
// dynamic attributes the expression names; every report of an attribute the expression names is
// evaluated (previous values give `X@P`), and when the expression holds an event goes out: the
// expression's first attribute first, the requested attributes after it. With the immediate
// option the expression is evaluated once at registration from the resources' current values,
// with no previous values. An undefined resource sends each registration on it an event with
// MC_ERSRC_GONE and MC_EVENT_UNASSIGN | MC_EVENT_UNASSIGN_UNDEF, carrying the last requested
// values known.
//
// Every report a resource makes before its removal is evaluated, also when the resource is gone
// by the time the worker comes to it (a daemon that reports a last value and removes the
// resource at once, its stored values first): the requested values of every tracked resource
// are kept current in the registry (read when it is taken in, then from its reports), so the
// event carries them as they were at the report, and goes out before the undefine event. A
// report made after the removal is dropped.
//
// Persistent attributes are reported only while notification of them is enabled: the registry
// enables, counted per (resource or class, attribute), the persistent attributes an expression
// names and the requested ones on every resource it tracks, and the ones a selection names on
// every resource of the class, and disables each when the last registration needing it ends.
//
// Threads: the notifications copy what they are given (and whether the resource was still in
// the lookups, looked up with the queue held, so that a report queued before the removal is
// known to be) and queue it; one worker thread of the registry evaluates and calls the handlers
// (getAttributeValues, monitoring), in order, so that no handler runs on a notifying thread.
// mutex_ guards the registrations; it is never held while a handler runs or an event is sent.
// readDynamic runs on request threads: it counts monitoring as the registrations do, and a
// start or stop of resource monitoring happens with its count change under monitoringMutex_.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "cu/thread_annotations.h"
#include "rmf/rmf.h"
#include "wbx/wire.h"

namespace qz::select {
struct ParseError;
}

namespace nimba::wbx {

// The answer to a selection or event expression (`what`) that does not parse: MC_EBADEXPR,
// with the text and where reading it failed.
ErrorInfo unreadable(const char* what, const std::string& text, const qz::select::ParseError& pe);

class EventRegistry {
  public:
    using SendEvent = std::function<void(uint32_t regId, EventMsg&& event)>;

    EventRegistry(ostrel_rmf::RMRmcp& rmcp, SendEvent send, std::string node);
    ~EventRegistry();
    EventRegistry(const EventRegistry&) = delete;
    EventRegistry& operator=(const EventRegistry&) = delete;

    // Registers q (a RegEvent request with its regId). Answers the error when the class, the
    // expression, the selection or an attribute name is wrong (errnum 0: registered).
    ErrorInfo add(const Request& q);
    // Runs the first scan of a registration that add() accepted (monitoring and notification
    // started on the resources it covers, the immediate evaluation) and returns when it has run,
    // so that the registration is in force once it is answered. Call it from a request thread,
    // never from the worker.
    void start(uint32_t regId);
    void remove(uint32_t regId);
    // Ends every registration (the connection to wbxd was lost).
    void clear();
    // Looks for resources of the class that registrations do not know yet.
    void rescan(ostrel_rmf::RMRccp* rccp);

    // Notifications (any thread).
    void dynamicResource(ostrel_rmf::RMRcp* rcp, const rm_attribute_value_t* list, uint32_t n);
    void persistentResource(ostrel_rmf::RMRcp* rcp, const rm_attribute_value_t* list, uint32_t n);
    void dynamicClass(ostrel_rmf::RMRccp* rccp, const rm_attribute_value_t* list, uint32_t n);
    void persistentClass(ostrel_rmf::RMRccp* rccp, const rm_attribute_value_t* list, uint32_t n);
    void undefined(ostrel_rmf::RMRccp* rccp, const qz_resource_handle_t* handles, uint32_t n);
    // A resource control point was made (whole) or removed: the registrations of its class take
    // it in when their selection matches, or let it go.
    void made(ostrel_rmf::RMRccp* rccp, const qz_resource_handle_t& h);
    void removed(ostrel_rmf::RMRccp* rccp, const qz_resource_handle_t& h);

    // Waits until the worker has run everything queued so far (tests, orderly shutdown).
    void drain();

    // The current values of the dynamic resource attributes ids of rcp (reserved by the
    // caller), as the resource answers them while they are monitored: monitoring starts for
    // the ids nobody monitors (counted as a registration's is), the values come from that
    // start or from a report with a response, and the monitoring this started stops again.
    // Ids the resource answers no value for are missing. Any thread but the worker's.
    std::map<int32_t, OwnedValue> readDynamic(ostrel_rmf::RMRcp* rcp,
                                              const std::vector<int32_t>& ids);

    struct Reg;

  private:
    struct Report;
    static std::shared_ptr<Report> copyReport(const rm_attribute_value_t* list, uint32_t n);
    void post(std::function<void()> job);
    // Queues a report of rcp, noting whether the resource was still in the lookups.
    void postReport(ostrel_rmf::RMRcp* rcp, bool dynamic, std::shared_ptr<Report> report);
    void workerLoop();
    void scan(const std::shared_ptr<Reg>& reg, bool immediate);
    void consider(const std::shared_ptr<Reg>& reg, ostrel_rmf::RMRcp* rcp, bool immediate);
    void onReport(ostrel_rmf::RMRccp* rccp, const qz_resource_handle_t& h, bool dynamic,
                  const std::shared_ptr<Report>& values);
    void onClassReport(ostrel_rmf::RMRccp* rccp, bool dynamic,
                       const std::shared_ptr<Report>& values);
    void startClass(const std::shared_ptr<Reg>& reg);
    void onUndefined(ostrel_rmf::RMRccp* rccp, const std::vector<qz_resource_handle_t>& handles);
    void onMade(ostrel_rmf::RMRccp* rccp, const qz_resource_handle_t& h);
    void onRemoved(ostrel_rmf::RMRccp* rccp, const qz_resource_handle_t& h);
    // Drops the monitoring and notification counts a registration holds for resource k,
    // without calling the resource (it is gone).
    void dropCounts(const std::shared_ptr<Reg>& reg, const std::string& k);
    void release(const std::shared_ptr<Reg>& reg);
    static std::string classKey(ostrel_rmf::RMRccp* rccp);
    // Counts ids up (or down) for k and answers those whose count left (or reached) 0.
    std::vector<int32_t> countUp(const std::string& k, const std::vector<int32_t>& ids)
        EXCLUDES(mutex_);
    std::vector<int32_t> countDown(const std::string& k, const std::vector<int32_t>& ids)
        EXCLUDES(mutex_);
    // Answers the values the resource answered to a first enable (of the ids whose count left 0).
    std::map<int32_t, OwnedValue> enablePers(ostrel_rmf::RMRcp* rcp,
                                             const std::vector<int32_t>& ids);
    // rcp may be null (the resource is gone): then only the counts drop.
    void disablePers(ostrel_rmf::RMRcp* rcp, const std::string& k, const std::vector<int32_t>& ids);
    void watchSelection(const std::shared_ptr<Reg>& reg, ostrel_rmf::RMRcp* rcp);
    std::vector<std::shared_ptr<Reg>> regsOf(ostrel_rmf::RMRccp* rccp);
    // The requested attributes, in the registration's order, with the values of known.
    static void appendRequested(const std::shared_ptr<Reg>& reg,
                                const std::map<int32_t, OwnedValue>& known, EventMsg& ev);
    void emit(const std::shared_ptr<Reg>& reg, const qz_resource_handle_t* h,
              ostrel_rmf::RMRcp* rcp, std::map<std::string, OwnedValue>& current,
              const struct timeval* at = nullptr);

    ostrel_rmf::RMRmcp& rmcp_;
    SendEvent send_;
    std::string node_;

    // Held across a change of resource monitoring counts and the handler call it leads to
    // (start or stop), so that a registration's start and a read's stop never cross. Lock
    // order: monitoringMutex_, then mutex_.
    nimba::Mutex monitoringMutex_;
    nimba::Mutex mutex_;
    std::map<uint32_t, std::shared_ptr<Reg>> regs_ GUARDED_BY(mutex_);
    // How many registrations monitor (resource or class, attribute id); monitoring starts at the
    // first and stops at the last.
    std::map<std::pair<std::string, int32_t>, int> monitors_ GUARDED_BY(mutex_);
    // How many registrations need notification of (resource or class, persistent attribute id);
    // it is enabled at the first and disabled at the last.
    std::map<std::pair<std::string, int32_t>, int> notifies_ GUARDED_BY(mutex_);

    nimba::Mutex jobsMutex_;
    nimba::CondVar jobsChanged_;
    std::deque<std::function<void()>> jobs_ GUARDED_BY(jobsMutex_);
    bool busy_ GUARDED_BY(jobsMutex_) = false;
    bool stop_ GUARDED_BY(jobsMutex_) = false;
    std::thread worker_;
};

}  // namespace nimba::wbx
