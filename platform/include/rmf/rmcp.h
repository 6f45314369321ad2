// The resource manager control point: one per daemon. It owns the daemon's class control points
// (each registers itself here when it is constructed), serves requests on a pool of framework
// threads from start() on, hands notifications to the event sink (the WBX link), answers the
// node id and cluster name, and starts callback threads for runnables.
//
// Threads: start() starts the request pool; post() runs work on it. stopServing() detaches the
// connector and stops the pool (waiting for running requests) and leaves the control points
// whole, so that a daemon can end its own threads while every class still exists. cleanup()
// stops serving (when that has not happened), waits for the callback threads, then deletes every
// resource control point still alive, then every class control point, newest first.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cu/cu.h"
#include "cu/thread_annotations.h"
#include "qz/types.h"
#include "rmf/types.h"

namespace ostrel_rmf {

class RMTree;
class RMRccp;
class RMRcp;
class RMRunnable;
class RMRmcp;
class RMRequestPool;

// Receives the notifications of the daemon's control points, and hears of every resource
// control point made and removed. Called synchronously on the notifying thread with no
// framework lock held; the lists are valid only during the call.
class RMEventSink {
  public:
    virtual ~RMEventSink();
    virtual void persistentClassAttrsModified(RMRccp* rccp, const rm_attribute_value_t* list,
                                              uint32_t count) = 0;
    virtual void dynamicClassAttrsModified(RMRccp* rccp, const rm_attribute_value_t* list,
                                           uint32_t count) = 0;
    virtual void persistentResourceAttrsModified(RMRcp* rcp, const rm_attribute_value_t* list,
                                                 uint32_t count) = 0;
    virtual void dynamicResourceAttrsModified(RMRcp* rcp, const rm_attribute_value_t* list,
                                              uint32_t count) = 0;
    virtual void resourcesUndefined(RMRccp* rccp, const qz_resource_handle_t* handles,
                                    uint32_t count) = 0;
    // A resource control point of rccp was made. Told once the thread that made it is done with
    // it (rmf/announcements.h): the object is whole, its maker has stored what it stores at
    // creation; find it by its handle (it may be gone again by then). Base: nothing.
    virtual void resourceMade(RMRccp* rccp, const qz_resource_handle_t& handle);
    // A resource control point of rccp left the lookups (deleteRcp, or a constructor that threw);
    // never call into it. An undefine notification, when the class sends one, comes after.
    // Base: nothing.
    virtual void resourceRemoved(RMRccp* rccp, const qz_resource_handle_t& handle);
};

// Joins the control point to the outside (WBX): attach() is called by start() after the request
// pool runs, detach() by cleanup() before it stops. attach() may throw; start() then fails.
class RMConnector {
  public:
    virtual ~RMConnector();
    virtual void attach(RMRmcp& rmcp) = 0;
    virtual void detach(RMRmcp& rmcp) = 0;
};

class RMRmcp {
  public:
    // (name, version, class list (unused, NULL), 0, 1): the words after the name are kept.
    RMRmcp(const char* name, unsigned version, const void* classList = nullptr,
           unsigned reserved = 0, unsigned flags = 1);
    // Runs cleanup() when it has not run.
    virtual ~RMRmcp();
    RMRmcp(const RMRmcp&) = delete;
    RMRmcp& operator=(const RMRmcp&) = delete;

    // ---- virtual slots, in order ---------------------------------------------------------
    // The link to the outside changed (1 up, 0 down). Base: nothing.
    virtual void connectionChanged(int state);
    // The daemon's registry tree. Base: NULL.
    virtual RMTree* getTree();
    // The class control point of a class. Base: NULL with common error 65543 in *err.
    virtual RMRccp* createRCCP(const char* className, cu_error_t** err);
    // A class control point was registered with / taken off the outside. Base: nothing.
    virtual void bindRCCP(RMRccp* rccp);
    virtual void unbindRCCP(RMRccp* rccp);
    // An asynchronous error of the framework; the record stays the framework's. Base: nothing.
    virtual void asyncError(rm_async_error_level level, int errorCode, cu_error_t* err);

    // ---- services --------------------------------------------------------------------------
    const char* getName() const { return name_.c_str(); }
    // Starts the request pool and attaches the connector, when one is set. Throws.
    void start();
    bool isStarted() const;
    // Stops serving: the connector is detached and the request pool stopped (running requests
    // end first); no request reaches a control point afterwards. Idempotent.
    void stopServing();
    // Stops serving and destroys the resource and class control points. Idempotent.
    void cleanup();

    // The class control point of className (exact, case-sensitive), or NULL.
    RMRccp* findRccpByName(const char* className);
    // Every registered class control point, in creation order.
    std::vector<RMRccp*> getRccps();

    // This host's 64-bit node id (read once). Throws ostrel_base::CErrorException.
    uint64_t getNodeId();
    // The cluster name: the first line of "/var/qz/cfg/cluster_name" (under the root) when that
    // file exists and the line is not empty, else "KX". Read once.
    const char* getClusterName();

    // Runs runnable->run(its start argument) on a new thread; the thread's id goes to *tid when
    // tid is not NULL. An exception out of run() is traced and handleException() is called. A
    // runnable made with autoDelete 1 is deleted when run() returns. Returns 0, or the
    // pthread_create error (the runnable is then not deleted). The control point keeps the
    // thread joinable: threads that have ended are joined at the next start, the others by
    // joinCallbackThreads() and at the latest by cleanup(), before any class control point is
    // destroyed. Never join such a thread by its id yourself.
    int startCallbackThread(pthread_t* tid, RMRunnable* runnable);
    // Waits for every callback thread started so far, and for those they start meanwhile, to
    // end. A callback thread that calls it is not waited for (it is let go to end alone).
    // The caller ends first whatever the threads wait for (sessions, schedules).
    void joinCallbackThreads();
    // Callback threads started and not joined yet.
    size_t callbackThreadCount() const;

    // Runs work on the request pool (after start()). False when the pool does not run.
    bool post(std::function<void()> work);
    // As post(), before everything queued: for work that lets other work in (the WBX link's
    // read job), which must not wait behind the requests it read.
    bool postFront(std::function<void()> work);
    // For pool work that finds nothing to do yet and would otherwise wait: queues work again
    // right behind the next queued work, without waking a thread (the caller's own thread takes
    // that work once it returns). False, and nothing queued, when no other work is queued or
    // the pool does not run; the caller then goes on (waits) itself.
    bool postAfterNext(std::function<void()> work);

    // Delivers an asynchronous error to asyncError(); the record stays the caller's.
    void reportAsyncError(rm_async_error_level level, int errorCode, cu_error_t* err);

    // The event sink and the connector (set before start()).
    void setEventSink(std::shared_ptr<RMEventSink> sink);
    std::shared_ptr<RMEventSink> getEventSink() const;
    void setConnector(std::shared_ptr<RMConnector> connector);

    // Number of request threads (before start(); default 8).
    void setPoolSize(unsigned threads);

  private:
    friend class RMRccp;
    void registerRccp(RMRccp* rccp);
    void unregisterRccp(RMRccp* rccp);

    std::string name_;
    unsigned version_;
    unsigned flags_;

    mutable nimba::Mutex rccpsMutex_;
    std::vector<RMRccp*> rccps_ GUARDED_BY(rccpsMutex_);

    mutable nimba::Mutex stateMutex_;
    bool started_ GUARDED_BY(stateMutex_) = false;
    bool cleanedUp_ GUARDED_BY(stateMutex_) = false;
    bool servingStopped_ GUARDED_BY(stateMutex_) = false;
    unsigned poolSize_ GUARDED_BY(stateMutex_) = 8;
    std::shared_ptr<RMEventSink> sink_ GUARDED_BY(stateMutex_);
    std::shared_ptr<RMConnector> connector_ GUARDED_BY(stateMutex_);
    std::unique_ptr<RMRequestPool> pool_ GUARDED_BY(stateMutex_);
    bool haveNodeId_ GUARDED_BY(stateMutex_) = false;
    uint64_t nodeId_ GUARDED_BY(stateMutex_) = 0;
    std::string clusterName_ GUARDED_BY(stateMutex_);

    // Callback threads not joined yet; `done` is set by the thread as the last thing it does.
    struct CallbackThread {
        pthread_t tid;
        std::shared_ptr<std::atomic<bool>> done;
    };
    mutable nimba::Mutex threadsMutex_;
    std::vector<CallbackThread> threads_ GUARDED_BY(threadsMutex_);
};

}  // namespace ostrel_rmf
