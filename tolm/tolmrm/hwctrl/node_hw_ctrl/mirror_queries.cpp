// The mirror's queries made ahead by a few threads. See mirror_queries.h.
#include "hwctrl/node_hw_ctrl/mirror_queries.h"

#include "frame/managed_node_attr_ids.h"

namespace node_hw_ctrl {

// Worker threads claim handle indexes from a shared counter, query outside the lock and file the
// answer under its own index, while take() waits for one index at a time. One mutex guards
// counters and answers, and one condition variable signals both ways: an answer filed, a slot
// taken, a thread gone, a stop. take() has to be called with rising indexes because it moves the
// window. The handle vector is held by reference and must outlive the object.
MirrorQueries::MirrorQueries(const std::vector<qz_resource_handle_t>& handles, unsigned threads,
                             size_t window, std::function<void()> onFailure)
    : handles_(handles), window_(window > 0 ? window : 1), onFailure_(std::move(onFailure)) {
    {
        nimba::MutexLock lock(mutex_);
        answers_.resize(handles.size());
        ready_.assign(handles.size(), 0);
        // The full count stands before the first thread starts; otherwise take() could see 0
        // running and answer "not fetched" too early.
        running_ = threads;
    }
    for (unsigned t = 0; t < threads; ++t) {
        try {
            threads_.emplace_back([this] { run(); });
        } catch (const std::system_error&) {
            nimba::MutexLock lock(mutex_);
            --running_;  // fewer threads fetch; the caller asks for what none fetched
            changed_.notify_all();
        }
    }
}

MirrorQueries::~MirrorQueries() {
    {
        nimba::MutexLock lock(mutex_);
        stop_ = true;
        changed_.notify_all();
    }
    // Joined without the lock, since run() needs it to finish.
    for (std::thread& t : threads_) t.join();
    nimba::MutexLock lock(mutex_);
    for (Answer& a : answers_)
        if (a.response != nullptr) mc_free_response_1(a.response);
}

void MirrorQueries::run() {
    mc_sess_hndl_t session = nullptr;
    const bool opened = mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, &session) == 0;
    while (opened) {
        size_t i;
        {
            nimba::MutexLock lock(mutex_);
            changed_.wait(mutex_, [this]() REQUIRES(mutex_) {
                // With a window of 4 and nothing taken, indexes 0 to 3 are claimed and the next
                // claim waits until take(0) raises the limit to 5.
                return stop_ || next_ >= handles_.size() || next_ < taken_ + window_;
            });
            if (stop_ || next_ >= handles_.size()) break;
            i = next_++;
        }
        mc_query_rsp_t* rsp = nullptr;
        Answer a;
        if (mc_query_p_handle_bp_1(session, &rsp, &handles_[i],
                                   const_cast<const char**>(managed_node::kMirroredAttrNames),
                                   managed_node::kMirroredAttrCount) != 0) {
            if (onFailure_) onFailure_();
            a.kind = Answer::Kind::Failed;
        } else {
            a.kind = Answer::Kind::Fetched;
            a.response = rsp;
        }
        nimba::MutexLock lock(mutex_);
        answers_[i] = a;
        ready_[i] = 1;
        changed_.notify_all();
    }
    if (opened) mc_end_session_1(session);
    nimba::MutexLock lock(mutex_);
    --running_;
    changed_.notify_all();
}

MirrorQueries::Answer MirrorQueries::take(size_t i) {
    nimba::MutexLock lock(mutex_);
    // Handles claimed before the last thread went are answered; the others never will be.
    changed_.wait(mutex_, [&]() REQUIRES(mutex_) { return ready_[i] || running_ == 0; });
    Answer a;
    if (ready_[i]) {
        a = answers_[i];
        // Cleared because the caller now owns the response; the destructor would free it a second
        // time.
        answers_[i] = Answer{};
    }
    taken_ = i + 1;
    changed_.notify_all();
    return a;
}

}  // namespace node_hw_ctrl
