// The framework's request threads: a fixed number of threads taking work from one queue.
// stop() lets the queued work finish, then joins the threads.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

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

    std::mutex mutex_;  // guards queue_ and stopping_
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace ostrel_rmf
