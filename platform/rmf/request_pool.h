// The framework's request threads: a fixed number of threads taking work from one queue.
// stop() lets the queued work finish, then joins the threads.
//
// Wake-ups: at most one sleeping thread is on its way to the queue at a time. post() wakes a
// sleeper only when none is on its way already; a thread that takes work and leaves more behind
// wakes the next one (when none is on its way). So work posted in a burst costs one wake-up
// while the threads that are awake keep up with it, and as many as it takes when they do not:
// while work waits and a thread sleeps, a thread is on its way to it, whatever the running
// work waits for.
#pragma once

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
    // For work that runs on a pool thread and has nothing to do yet: queues work behind what is
    // queued, without waking a thread, since the caller's thread comes back to the queue once
    // its current work returns. False (nothing queued) when no other work waits or the pool
    // is stopping.
    bool postBehindQueued(std::function<void()> work);
    // Runs what is queued, then ends the threads. Idempotent; not from a pool thread.
    void stop();

  private:
    void serve();
    // Wakes a sleeper when work waits and no sleeper is on its way to it.
    void wakeOneLocked() REQUIRES(mutex_);

    nimba::Mutex mutex_;
    nimba::CondVar wake_;
    std::deque<std::function<void()>> queue_ GUARDED_BY(mutex_);
    bool stopping_ GUARDED_BY(mutex_) = false;
    unsigned sleeping_ GUARDED_BY(mutex_) = 0;  // threads waiting for work
    unsigned waking_ GUARDED_BY(mutex_) = 0;    // woken and not back at the queue yet
    // Started by the constructor, joined by stop(); the threads themselves never touch it.
    std::vector<std::thread> threads_;
};

}  // namespace ostrel_rmf
