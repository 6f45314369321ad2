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
    {
        nimba::MutexLock lock(mutex_);
        if (stopping_) return false;
        queue_.push_back(std::move(work));
    }
    wake_.notify_one();
    return true;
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
            wake_.wait(mutex_, [this]() REQUIRES(mutex_) { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping and drained
            work = std::move(queue_.front());
            queue_.pop_front();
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
