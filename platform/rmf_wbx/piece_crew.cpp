// The threads of long reads of many resources (see piece_crew.h).
#include "piece_crew.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace nimba::wbx {

namespace {
// Enough for the pieces of one long read to be worked on beside its table's pass; more would
// only take processors from the rest of the daemon.
constexpr unsigned kThreads = 3;
}  // namespace

PieceCrew& PieceCrew::shared() {
    // Never destroyed: its threads wait for work until the process ends, and a read in flight
    // at exit must not find it gone.
    static PieceCrew* crew = new PieceCrew(
        std::max(1u, std::min(kThreads, std::thread::hardware_concurrency())));
    return *crew;
}

PieceCrew::PieceCrew(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) std::thread([this] { serve(); }).detach();
}

void PieceCrew::post(std::function<void()> work) {
    {
        nimba::MutexLock lock(mutex_);
        queue_.push_back(std::move(work));
    }
    wake_.notify_one();
}

void PieceCrew::serve() {
    for (;;) {
        std::function<void()> work;
        {
            nimba::MutexLock lock(mutex_);
            wake_.wait(mutex_, [this]() REQUIRES(mutex_) { return !queue_.empty(); });
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        work();
    }
}

}  // namespace nimba::wbx
