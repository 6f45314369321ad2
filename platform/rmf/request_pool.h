// The framework's request threads: a fixed number of threads taking work from one queue.
// stop() lets the queued work finish, then joins the threads.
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
    // Runs what is queued, then ends the threads. Idempotent; not from a pool thread.
    void stop();

  private:
    void serve();

    nimba::Mutex mutex_;
    nimba::CondVar wake_;
    std::deque<std::function<void()>> queue_ GUARDED_BY(mutex_);
    bool stopping_ GUARDED_BY(mutex_) = false;
    // Started by the constructor, joined by stop(); the threads themselves never touch it.
    std::vector<std::thread> threads_;
};

}  // namespace ostrel_rmf
