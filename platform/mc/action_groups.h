// The answer of an action grouped into its response records (mc_action_rsp_t) as its elements
// arrive: results gather into the open record until the handler completes the element, answers
// an error, or is done; an error of the whole request is one more record. The records grow in
// place as the response's root, the results (read into the response's memory) are listed once
// and shared out to the records at the end.
#pragma once

#include <cstddef>
#include <vector>

#include "mc/mc.h"
#include "response_arena.h"
#include "wbx/wire.h"

namespace nimba::mc {

class ActionGroups {
  public:
    explicit ActionGroups(ResponseArena& a) : a_(a) {}
    // Takes an element of the answer; false for one that is no part of an action's answer.
    // Never throws (it runs under the session's lock): running out of memory is kept for
    // finish().
    bool take(const wbx::ElementView& e);
    // With the error of the request's end: the records (the arena's root, handle in each when
    // given) and their number; nullptr when memory ran out on the way.
    mc_action_rsp_t* finish(const qz_resource_handle_t* handle, const wbx::ErrorInfo& end,
                            uint32_t* count);

  private:
    // A new record; its results start at the end of the list.
    void add();
    void keep(qz_structured_data_t* sd);
    void setError(const wbx::ErrorInfo& e);

    ResponseArena& a_;
    mc_action_rsp_t* records_ = nullptr;  // the response's root, capacity_ records
    size_t capacity_ = 0;
    size_t count_ = 0;
    std::vector<size_t> starts_;  // each record's first result in data_
    std::vector<qz_structured_data_t*> data_;
    bool open_ = false;          // results go to the last record
    bool lastHasError_ = false;  // the last record has its error
    bool failed_ = false;
};

}  // namespace nimba::mc
