// The request threads of a resource manager control point. Work that throws is traced and the
// thread goes on serving: a failing request never takes the pool down.
#include "request_pool.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>

#include "rmf/announcements.h"
#include "rmf_trace.h"

namespace ostrel_rmf {

namespace {

// The pool whose thread this is (none on other threads).
thread_local const RMRequestPool* tl_pool = nullptr;

}  // namespace

RMRequestPool::RMRequestPool(unsigned threads) {
    if (threads == 0) threads = 1;
    timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (timer_ < 0) detail::rmfTrace("request pool without a watch (timerfd: errno %d)", errno);
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
    if (timer_ >= 0) watcher_ = std::thread([this] { watch(); });
}

RMRequestPool::~RMRequestPool() {
    stop();
    if (timer_ >= 0) ::close(timer_);
}

bool RMRequestPool::post(std::function<void()> work) {
    nimba::MutexLock lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(Work{std::move(work), Clock::now()});
    queuedLocked();
    return true;
}

bool RMRequestPool::postFront(std::function<void()> work) {
    nimba::MutexLock lock(mutex_);
    if (stopping_) return false;
    Clock::time_point at = queue_.empty() ? Clock::now() : queue_.front().queued;
    queue_.push_front(Work{std::move(work), at});
    queuedLocked();
    return true;
}

bool RMRequestPool::postAfterNext(std::function<void()> work) {
    nimba::MutexLock lock(mutex_);
    if (stopping_ || queue_.empty()) return false;
    queue_.insert(queue_.begin() + 1, Work{std::move(work), queue_.front().queued});
    return true;
}

void RMRequestPool::queuedLocked() {
    if (tl_pool == this && timer_ >= 0) {
        watchLocked();
    } else {
        wakeOneLocked();
    }
}

void RMRequestPool::wakeOneLocked() {
    // (A sleeper counted here may be out of its wait already and not have the mutex yet; it
    // then comes to the queue in place of the one the notification would have woken.)
    if (queue_.empty() || waking_ > 0 || sleeping_ == 0) return;
    ++waking_;
    wake_.notify_one();
}

void RMRequestPool::watchLocked() {
    if (watching_ || queue_.empty() || waking_ > 0 || sleeping_ == 0) return;
    setTimerLocked(kLazyWait);
}

void RMRequestPool::setTimerLocked(Clock::duration after) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(after).count();
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    spec.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    watching_ = ns > 0;
    if (::timerfd_settime(timer_, 0, &spec, nullptr) != 0 && watching_) {
        // Without the timer nothing would come for the work: wake a sleeper now instead.
        watching_ = false;
        wakeOneLocked();
    }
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
    {
        // Once no thread of the pool can set the timer any more, it ends the watch.
        nimba::MutexLock lock(mutex_);
        if (timer_ >= 0) setTimerLocked(std::chrono::nanoseconds(1));
    }
    if (watcher_.joinable()) watcher_.join();
}

void RMRequestPool::watch() {
    for (;;) {
        uint64_t expired = 0;
        ssize_t n = ::read(timer_, &expired, sizeof expired);
        if (n < 0 && errno != EINTR && errno != EAGAIN) {
            detail::rmfTrace("request pool's watch failed (errno %d)", errno);
            nimba::MutexLock lock(mutex_);
            ::close(timer_);  // from now on every post wakes a thread itself
            timer_ = -1;
            watching_ = false;
            wakeOneLocked();
            return;
        }
        nimba::MutexLock lock(mutex_);
        if (stopping_) return;
        watching_ = false;
        if (queue_.empty()) continue;
        Clock::duration waited = Clock::now() - queue_.front().queued;
        if (waited >= kLazyWait) {
            wakeOneLocked();
            // The thread woken takes it and wakes the next for what is left.
        } else if (waking_ == 0 && sleeping_ > 0) {
            setTimerLocked(kLazyWait - waited);  // the front came later than the timer was set
        }
    }
}

void RMRequestPool::serve() {
    tl_pool = this;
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
            bool waited = Clock::now() - queue_.front().queued >= kLazyWait;
            work = std::move(queue_.front().fn);
            queue_.pop_front();
            if (queue_.empty()) {
                if (watching_) setTimerLocked(Clock::duration::zero());  // nothing to watch
            } else if (waited || timer_ < 0) {
                wakeOneLocked();  // the threads awake do not keep up: another for what is left
            } else {
                watchLocked();  // this thread comes back for what is left, or the watch sends one
            }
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
