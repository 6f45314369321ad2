// The framework's request threads: a fixed number of threads taking work from one queue.
// stop() lets the queued work finish, then joins the threads.
//
// Wake-ups: a thread of the pool that queues work (a request read by a pool thread, the read
// job it passes on) comes back to the queue itself once its own work returns, usually long
// before a sleeping thread would be up. So such work wakes no one at first: a watch (a timer
// the kernel keeps, which costs no wake-up while it does not expire) wakes a sleeper only for
// work that has waited kLazyWait, which is what work queued behind a slow or waiting handler
// does. Work queued by any other thread wakes a sleeper at once. At most one sleeping thread is
// on its way to the queue at a time; one that takes work that had waited, and leaves more
// behind, wakes the next. So while work waits and a thread sleeps, a thread is on its way to
// it or the watch will send one, whatever the running work waits for.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "cu/thread_annotations.h"

namespace ostrel_rmf {

class RMRequestPool {
  public:
    explicit RMRequestPool(unsigned threads);
    ~RMRequestPool();  // stop()
    RMRequestPool(const RMRequestPool&) = delete;
    RMRequestPool& operator=(const RMRequestPool&) = delete;

    // False when the pool is stopping.
    bool post(std::function<void()> work);
    // As post(), but the work goes before everything queued (work that lets other work come in,
    // which must not wait behind it).
    bool postFront(std::function<void()> work);
    // For work that runs on a pool thread and has nothing to do yet: queues work right behind
    // the next queued work, without waking a thread, since the caller's thread comes back to
    // the queue once its current work returns. False (nothing queued) when no other work waits
    // or the pool is stopping.
    bool postAfterNext(std::function<void()> work);
    // Runs what is queued, then ends the threads. Idempotent; not from a pool thread.
    void stop();

    // How long work queued by a pool thread may wait for a thread already awake.
    static constexpr std::chrono::microseconds kLazyWait{200};

  private:
    using Clock = std::chrono::steady_clock;
    struct Work {
        std::function<void()> fn;
        // When it was queued; work queued before others takes the time of the first, so
        // that the front holds the longest wait.
        Clock::time_point queued;
    };

    void serve();
    void watch();
    // Work was queued: wakes a sleeper, or lets the watch run for work a pool thread queued.
    void queuedLocked() REQUIRES(mutex_);
    // Wakes a sleeper when work waits and no sleeper is on its way to it.
    void wakeOneLocked() REQUIRES(mutex_);
    // Work waits that a thread already awake is expected to take: the watch runs until then.
    void watchLocked() REQUIRES(mutex_);
    // Sets the watch's timer to expire after `after` (zero: stops it).
    void setTimerLocked(Clock::duration after) REQUIRES(mutex_);

    nimba::Mutex mutex_;
    nimba::CondVar wake_;
    std::deque<Work> queue_ GUARDED_BY(mutex_);
    bool stopping_ GUARDED_BY(mutex_) = false;
    unsigned sleeping_ GUARDED_BY(mutex_) = 0;  // threads waiting for work
    unsigned waking_ GUARDED_BY(mutex_) = 0;    // woken and not back at the queue yet
    bool watching_ GUARDED_BY(mutex_) = false;  // the timer is set
    int timer_ = -1;                            // the watch's timerfd (-1: every post wakes)
    // Started by the constructor, joined by stop(); the threads themselves never touch them.
    std::vector<std::thread> threads_;
    std::thread watcher_;
};

}  // namespace ostrel_rmf
