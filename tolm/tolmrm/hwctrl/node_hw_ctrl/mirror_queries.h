// The mirror's queries of every managed node of an enumeration, made ahead of their use by a
// few threads with a local WBX session each, so that the round trips to the domain daemon
// overlap instead of following one another; the caller takes the answers in the order of the
// enumeration and makes or updates the node resources in that order, as before.
//
// Each query is the one the mirror makes of one node (its thirteen attributes,
// mc_query_p_handle_bp_1). A thread fetches at most `window` answers beyond the last one
// taken. A thread whose session does not open fetches nothing; an answer that no thread
// fetched (every session failed) is answered "not fetched", and the caller asks on its own
// session. A failed call is handed to onFailure on the thread that made it (the call's error
// is that thread's), and answered "failed".
#pragma once

#include <functional>
#include <thread>
#include <vector>

#include "cu/thread_annotations.h"
#include "mc/mc.h"

namespace node_hw_ctrl {

class MirrorQueries {
  public:
    struct Answer {
        enum class Kind { Fetched, Failed, NotFetched };
        Kind kind = Kind::NotFetched;
        mc_query_rsp_t* response = nullptr;  // Fetched: the caller frees it (may be NULL)
    };

    MirrorQueries(const std::vector<qz_resource_handle_t>& handles, unsigned threads, size_t window,
                  std::function<void()> onFailure);
    // Stops the threads (a query under way ends first) and frees the answers not taken.
    ~MirrorQueries();
    MirrorQueries(const MirrorQueries&) = delete;
    MirrorQueries& operator=(const MirrorQueries&) = delete;

    // The answer for handles[i]; i from 0 up, each once.
    Answer take(size_t i);

  private:
    void run();

    const std::vector<qz_resource_handle_t>& handles_;
    const size_t window_;
    const std::function<void()> onFailure_;
    nimba::Mutex mutex_;
    nimba::CondVar changed_;
    size_t next_ GUARDED_BY(mutex_) = 0;   // the next handle to fetch
    size_t taken_ GUARDED_BY(mutex_) = 0;  // answers taken so far
    unsigned running_ GUARDED_BY(mutex_) = 0;
    bool stop_ GUARDED_BY(mutex_) = false;
    std::vector<Answer> answers_ GUARDED_BY(mutex_);
    std::vector<char> ready_ GUARDED_BY(mutex_);
    std::vector<std::thread> threads_;
};

}  // namespace node_hw_ctrl
