// The resource manager control point: registry of class control points, the request pool, the
// event sink and connector, node id and cluster name, and callback threads.
#include "rmf/rmcp.h"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>

#include "common_error.h"
#include "cu/root.h"
#include "request_pool.h"
#include "rm/rm.h"
#include "rmf/announcements.h"
#include "rmf/exceptions.h"
#include "rmf/rccp.h"
#include "rmf/runnable.h"
#include "rmf_trace.h"

namespace ostrel_rmf {

using detail::rmfTrace;

RMEventSink::~RMEventSink() = default;
void RMEventSink::resourceMade(RMRccp* /*rccp*/, const qz_resource_handle_t& /*handle*/) {}
void RMEventSink::resourceRemoved(RMRccp* /*rccp*/, const qz_resource_handle_t& /*handle*/) {}
RMConnector::~RMConnector() = default;

RMRmcp::RMRmcp(const char* name, unsigned version, const void* /*classList*/, unsigned /*reserved*/,
               unsigned flags)
    : name_(name ? name : ""), version_(version), flags_(flags) {}

// The derived part of the object is gone by now. A derived class whose members the requests or
// callback threads use must call cleanup() earlier, which makes this call do nothing.
RMRmcp::~RMRmcp() { cleanup(); }

void RMRmcp::connectionChanged(int /*state*/) {}

RMTree* RMRmcp::getTree() { return nullptr; }

// Knows no class: every name gives null and, when err is given, a bad-class error that the caller
// then owns.
RMRccp* RMRmcp::createRCCP(const char* /*className*/, cu_error_t** err) {
    if (err != nullptr) *err = detail::commonError(RM_COMMON_ERR_BAD_CLASS).release();
    return nullptr;
}

void RMRmcp::bindRCCP(RMRccp* /*rccp*/) {}
void RMRmcp::unbindRCCP(RMRccp* /*rccp*/) {}
void RMRmcp::asyncError(rm_async_error_level /*level*/, int /*errorCode*/, cu_error_t* /*err*/) {}

// A second call does nothing; a call after stopServing() or cleanup() throws, so serving cannot be
// resumed.
void RMRmcp::start() {
    std::shared_ptr<RMConnector> connector;
    {
        nimba::MutexLock lock(stateMutex_);
        if (cleanedUp_ || servingStopped_)
            throw RMOperError("RMRmcp::start", __LINE__, __FILE__, "cleaned up");
        if (started_) return;
        pool_ = std::make_unique<RMRequestPool>(poolSize_);
        started_ = true;
        connector = connector_;
    }
    // The pool exists before the connector is attached, so a request that arrives at once can be
    // queued. stateMutex_ is free again, since post() takes it.
    if (connector) connector->attach(*this);
    detail::settleAnnouncements();  // resources the classes made while being constructed
}

bool RMRmcp::isStarted() const {
    nimba::MutexLock lock(stateMutex_);
    return started_;
}

// Only the first call does the work. Taking pool_ out under the lock makes post() return false
// from here on, even before the connector is detached. Not for a pool thread, because stop() joins
// them all.
void RMRmcp::stopServing() {
    std::shared_ptr<RMConnector> connector;
    std::unique_ptr<RMRequestPool> pool;
    {
        nimba::MutexLock lock(stateMutex_);
        if (servingStopped_) return;
        servingStopped_ = true;
        if (started_) connector = connector_;
        pool = std::move(pool_);
    }
    if (connector) {
        try {
            connector->detach(*this);
        } catch (const std::exception& e) {
            rmfTrace("%s: detaching failed: %s", name_.c_str(), e.what());
        }
    }
    // Outside the lock: stop() waits for the queued work, and that work may call post() or
    // getNodeId(), which need stateMutex_.
    if (pool) pool->stop();
}

void RMRmcp::cleanup() {
    {
        nimba::MutexLock lock(stateMutex_);
        if (cleanedUp_) return;
        cleanedUp_ = true;
    }
    // No request may be running in a class while the classes are taken apart below.
    stopServing();

    // A copy, so that rccps_ may change and its lock stays free while the classes are quiesced and
    // deleted.
    std::vector<RMRccp*> rccps = getRccps();
    // Callback threads use the classes: each class first ends what its threads wait on, then
    // they are waited for, before any class goes.
    for (auto it = rccps.rbegin(); it != rccps.rend(); ++it) {
        try {
            (*it)->quiesce();
        } catch (const std::exception& e) {
            rmfTrace("%s: quiescing %s failed: %s", name_.c_str(), (*it)->getClassName(), e.what());
        }
    }
    joinCallbackThreads();

    // The resources go first, while every class is whole; then the classes, newest first (a
    // class may hold a pointer to one made before it).
    for (auto it = rccps.rbegin(); it != rccps.rend(); ++it) (*it)->deleteAllRcps();
    // A registered class control point is owned here and must come from new. This is a separate
    // pass, so no class is deleted until every class has deleted its resources.
    for (auto it = rccps.rbegin(); it != rccps.rend(); ++it) delete *it;
}

// The comparison is exact, including case. The lock is released on return, so the pointer is good
// only while the class stays registered and undeleted.
RMRccp* RMRmcp::findRccpByName(const char* className) {
    if (className == nullptr) return nullptr;
    nimba::MutexLock lock(rccpsMutex_);
    for (RMRccp* r : rccps_) {
        if (std::strcmp(r->getClassName(), className) == 0) return r;
    }
    return nullptr;
}

std::vector<RMRccp*> RMRmcp::getRccps() {
    nimba::MutexLock lock(rccpsMutex_);
    return rccps_;
}

// A duplicate name throws and leaves the list unchanged. The order of registration matters:
// cleanup() walks it backwards.
void RMRmcp::registerRccp(RMRccp* rccp) {
    nimba::MutexLock lock(rccpsMutex_);
    for (RMRccp* r : rccps_) {
        if (std::strcmp(r->getClassName(), rccp->getClassName()) == 0) {
            throw RMOperError("RMRccp::RMRccp", __LINE__, __FILE__,
                              "the class has a class control point already");
        }
    }
    rccps_.push_back(rccp);
}

void RMRmcp::unregisterRccp(RMRccp* rccp) {
    nimba::MutexLock lock(rccpsMutex_);
    rccps_.erase(std::remove(rccps_.begin(), rccps_.end(), rccp), rccps_.end());
}

// Cached after the first success. A failure throws and is not remembered, so the next call asks
// again.
uint64_t RMRmcp::getNodeId() {
    nimba::MutexLock lock(stateMutex_);
    if (!haveNodeId_) {
        uint64_t id = 0;
        if (cu_get_node_id_1(&id) != 0) {
            cu_error_t* err = nullptr;
            const rm_common_error_t* e = rm_get_common_error(RM_COMMON_ERR_INTERNAL);
            cu_pkg_error_1(&err, e->error_id, nullptr, e->msg_cat, e->msg_set, e->msg_num,
                           e->msg_default, "the node id cannot be read");
            throw ostrel_base::CErrorException(err);
        }
        nodeId_ = id;
        haveNodeId_ = true;
    }
    return nodeId_;
}

// Read once; the result is not empty, so later calls skip the file and the returned pointer stays
// valid. A missing file, an empty first line or one of spaces alone gives "KX".
const char* RMRmcp::getClusterName() {
    nimba::MutexLock lock(stateMutex_);
    if (clusterName_.empty()) {
        std::ifstream in(nimba::rooted("/var/qz/cfg/cluster_name"));
        std::string line;
        if (in && std::getline(in, line)) {
            // base() of the last non-space character is the position just after it: for "ab  "
            // that is 2, and erasing 2 to 4 leaves "ab".
            line.erase(std::find_if(line.rbegin(), line.rend(),
                                    [](unsigned char c) { return !std::isspace(c); })
                           .base(),
                       line.end());
        }
        clusterName_ = line.empty() ? "KX" : line;
    }
    return clusterName_.c_str();
}

namespace {

// Passed to the new thread on the heap. The done flag is shared with the thread's list entry, so
// either side may go first.
struct CallbackStart {
    RMRunnable* runnable;
    std::shared_ptr<std::atomic<bool>> done;
};

// Exceptions from run() end here, since one leaving the thread function would end the process. A
// runnable that is not auto-deleted must outlive the thread, as it is still asked after run().
void* runRunnable(void* p) {
    std::unique_ptr<CallbackStart> start(static_cast<CallbackStart*>(p));
    RMRunnable* runnable = start->runnable;
    try {
        runnable->run(runnable->getArgument());
    } catch (const std::exception& e) {
        rmfTrace("callback thread: run() threw: %s", e.what());
        runnable->handleException();
    } catch (...) {
        rmfTrace("callback thread: run() threw an exception of unknown type");
        runnable->handleException();
    }
    detail::settleAnnouncements();
    if (runnable->isAutoDelete()) delete runnable;
    // Last, after the runnable is gone: whoever sees the flag can join with hardly any wait. The
    // release pairs with the acquire in startCallbackThread().
    start->done->store(true, std::memory_order_release);
    return nullptr;
}

}  // namespace

// Returns 0 or an errno value. On failure the runnable is not deleted and stays with the caller.
int RMRmcp::startCallbackThread(pthread_t* tid, RMRunnable* runnable) {
    if (runnable == nullptr) return EINVAL;
    // Threads that have ended are joined here, so that a long-lived daemon keeps no zombies.
    std::vector<pthread_t> ended;
    {
        nimba::MutexLock lock(threadsMutex_);
        // Moves the running threads to the front and the ended ones to the tail, which is then cut
        // off. Removing them under the lock means each is joined once.
        auto it = std::partition(threads_.begin(), threads_.end(), [](const CallbackThread& t) {
            return !t.done->load(std::memory_order_acquire);
        });
        for (auto e = it; e != threads_.end(); ++e) ended.push_back(e->tid);
        threads_.erase(it, threads_.end());
    }
    for (pthread_t t : ended) pthread_join(t, nullptr);

    auto start = std::make_unique<CallbackStart>(
        CallbackStart{runnable, std::make_shared<std::atomic<bool>>(false)});
    // Copied before the thread exists: once it runs, it may free *start at any moment.
    std::shared_ptr<std::atomic<bool>> done = start->done;
    pthread_t t;
    // The list's lock is held across the creation, so that a joiner never misses the thread.
    nimba::MutexLock lock(threadsMutex_);
    int rc = pthread_create(&t, nullptr, runRunnable, start.get());
    if (rc != 0) return rc;
    start.release();  // the thread owns it now
    threads_.push_back(CallbackThread{t, std::move(done)});
    // The caller must not join or detach this thread, which is joined here. The runnable may
    // already be running before *tid is set.
    if (tid != nullptr) *tid = t;
    return 0;
}

// Repeats until the list is empty, because a thread being waited for may start another. The joins
// are made without the lock, which startCallbackThread() needs.
void RMRmcp::joinCallbackThreads() {
    const pthread_t self = pthread_self();
    for (;;) {
        std::vector<CallbackThread> taken;
        {
            nimba::MutexLock lock(threadsMutex_);
            taken.swap(threads_);
        }
        if (taken.empty()) return;
        for (const CallbackThread& t : taken) {
            if (pthread_equal(t.tid, self)) {
                pthread_detach(t.tid);  // a thread cannot wait for itself: it ends alone
                continue;
            }
            pthread_join(t.tid, nullptr);
        }
    }
}

// Includes threads that have ended but are not joined yet.
size_t RMRmcp::callbackThreadCount() const {
    nimba::MutexLock lock(threadsMutex_);
    return threads_.size();
}

// False before start() and once serving has stopped. Holding stateMutex_ keeps the pool from being
// taken away during the call; the lock order is stateMutex_, then the pool's mutex.
bool RMRmcp::post(std::function<void()> work) {
    nimba::MutexLock lock(stateMutex_);
    return pool_ && pool_->post(std::move(work));
}

bool RMRmcp::postFront(std::function<void()> work) {
    nimba::MutexLock lock(stateMutex_);
    return pool_ && pool_->postFront(std::move(work));
}

bool RMRmcp::postAfterNext(std::function<void()> work) {
    nimba::MutexLock lock(stateMutex_);
    return pool_ && pool_->postAfterNext(std::move(work));
}

void RMRmcp::reportAsyncError(rm_async_error_level level, int errorCode, cu_error_t* err) {
    asyncError(level, errorCode, err);
}

void RMRmcp::setEventSink(std::shared_ptr<RMEventSink> sink) {
    nimba::MutexLock lock(stateMutex_);
    sink_ = std::move(sink);
}

// The shared pointer keeps the sink alive for a caller still using it when setEventSink() replaces
// it.
std::shared_ptr<RMEventSink> RMRmcp::getEventSink() const {
    nimba::MutexLock lock(stateMutex_);
    return sink_;
}

// To be set before start(), which attaches the connector it finds then.
void RMRmcp::setConnector(std::shared_ptr<RMConnector> connector) {
    nimba::MutexLock lock(stateMutex_);
    connector_ = std::move(connector);
}

// Takes effect when start() makes the pool; a running pool keeps its size.
void RMRmcp::setPoolSize(unsigned threads) {
    nimba::MutexLock lock(stateMutex_);
    poolSize_ = threads == 0 ? 1 : threads;
}

}  // namespace ostrel_rmf
