// A few threads kept for the pieces of long reads of many resources (resource_query.cpp): the
// work of one piece (its resources reserved, their dynamic values taken, its rows written) runs
// on them while the request's own thread reads the next piece from the class's table. They are
// started by the first read that needs them and then wait for work for the rest of the process.
#pragma once

#include <deque>
#include <functional>

#include "cu/thread_annotations.h"

namespace nimba::wbx {

class PieceCrew {
  public:
    // The process's crew; its threads start at the first call.
    static PieceCrew& shared();
    // Runs work on one of the threads (work must not throw).
    void post(std::function<void()> work);

  private:
    explicit PieceCrew(unsigned threads);
    void serve();

    nimba::Mutex mutex_;
    nimba::CondVar wake_;
    std::deque<std::function<void()>> queue_ GUARDED_BY(mutex_);
};

}  // namespace nimba::wbx
