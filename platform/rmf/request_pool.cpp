// The request threads of a resource manager control point. Work that throws is traced and the
// thread goes on serving: a failing request never takes the pool down.
#include "request_pool.h"

#include <exception>

#include "rmf/announcements.h"
#include "rmf_trace.h"

namespace ostrel_rmf {

RMRequestPool::RMRequestPool(unsigned threads) {
    if (threads == 0) threads = 1;
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
}

RMRequestPool::~RMRequestPool() { stop(); }

bool RMRequestPool::post(std::function<void()> work) {
    nimba::MutexLock lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(work));
    wakeOneLocked();
    return true;
}

bool RMRequestPool::postBehindQueued(std::function<void()> work) {
    nimba::MutexLock lock(mutex_);
    if (stopping_ || queue_.empty()) return false;
    queue_.push_back(std::move(work));
    return true;
}

void RMRequestPool::wakeOneLocked() {
    // (A sleeper counted here may be out of its wait already and not have the mutex yet; it
    // then comes to the queue in place of the one the notification would have woken.)
    if (queue_.empty() || waking_ > 0 || sleeping_ == 0) return;
    ++waking_;
    wake_.notify_one();
}

void RMRequestPool::stop() {
    {
        nimba::MutexLock lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) {
        if (t.joinable()) t.join();
    }
    threads_.clear();
}

void RMRequestPool::serve() {
    for (;;) {
        std::function<void()> work;
        {
            nimba::MutexLock lock(mutex_);
            while (queue_.empty() && !stopping_) {
                ++sleeping_;
                wake_.wait(mutex_);
                --sleeping_;
                // Woken for work, or out of the wait by itself: either way this thread is at
                // the queue now, so the one on its way has arrived.
                if (waking_ > 0) --waking_;
            }
            if (queue_.empty()) return;  // stopping and drained
            work = std::move(queue_.front());
            queue_.pop_front();
            wakeOneLocked();  // for what is left, if this thread's work waits long
        }
        try {
            work();
        } catch (const std::exception& e) {
            detail::rmfTrace("request failed with an exception: %s", e.what());
        } catch (...) {
            detail::rmfTrace("request failed with an exception of unknown type");
        }
        detail::settleAnnouncements();  // resources the request made are whole now
    }
}

}  // namespace ostrel_rmf
