// Grouping an action's answer as it arrives (see action_groups.h).
#include "action_groups.h"

#include <algorithm>
#include <new>

#include "response_errors.h"

namespace nimba::mc {

// Each element moves a small state: a result opens a record when none is open, an error closes it,
// and ElementComplete or Done closes it and leaves its contents alone. Result, result, complete,
// error therefore gives two records: one with two results, then one with the error alone.
bool ActionGroups::take(const wbx::ElementView& e) {
    switch (e.op) {
        case wbx::ElementOp::ActionResult:
            if (!open_) add();
            open_ = true;
            // Only the pointer is kept, so the memory the element was read into has to last as
            // long as the response.
            if (e.dataType == QZ_SD_PTR) keep(e.data.ptr_sd);
            return true;
        case wbx::ElementOp::ActionError:
            if (!open_ || lastHasError_) add();
            if (e.error) setError(*e.error);
            open_ = false;
            return true;
        case wbx::ElementOp::ElementComplete:
        case wbx::ElementOp::Done:
            open_ = false;
            return true;
        default:
            return false;
    }
}

mc_action_rsp_t* ActionGroups::finish(const qz_resource_handle_t* handle, const wbx::ErrorInfo& end,
                                      uint32_t* count) {
    if (failed_) return nullptr;
    if (end.errnum != 0) {
        // The request's error goes into the last record when that has no error yet. A new record
        // is added when there is none, or when the last one's error would be overwritten.
        if (count_ == 0 || lastHasError_) add();
        setError(end);
        if (failed_) return nullptr;
    }
    try {
        auto* r = static_cast<mc_action_rsp_t*>(a_.root(sizeof(mc_action_rsp_t), count_));
        auto** data = static_cast<qz_structured_data_t**>(
            a_.alloc(sizeof(qz_structured_data_t*) * data_.size()));
        std::copy(data_.begin(), data_.end(), data);
        for (size_t i = 0; i < count_; ++i) {
            if (handle != nullptr) r[i].mc_rsrc_hndl = *handle;
            okError(a_, &r[i].mc_error);
            // A record's results end where the next record's begin: starts_ {0, 2, 2} with 5
            // results gives the counts 2, 0 and 3.
            const size_t next = i + 1 < count_ ? starts_[i + 1] : data_.size();
            r[i].mc_data = data + starts_[i];
            r[i].mc_count = static_cast<uint32_t>(next - starts_[i]);
        }
        *count = static_cast<uint32_t>(count_);
        return r;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void ActionGroups::add() {
    if (failed_) return;
    try {
        if (count_ == capacity_) {
            // Capacity runs 16, 32, 64 and so on; records_ is assigned again because growing may
            // move the block.
            capacity_ = std::max<size_t>(16, 2 * capacity_);
            records_ = static_cast<mc_action_rsp_t*>(a_.root(sizeof(mc_action_rsp_t), capacity_));
        }
        starts_.push_back(data_.size());
        ++count_;
        lastHasError_ = false;
    } catch (const std::bad_alloc&) {
        failed_ = true;
    }
}

void ActionGroups::keep(qz_structured_data_t* sd) {
    if (failed_) return;
    try {
        data_.push_back(sd);
    } catch (const std::bad_alloc&) {
        failed_ = true;
    }
}

void ActionGroups::setError(const wbx::ErrorInfo& e) {
    if (failed_) return;
    try {
        fillError(a_, &records_[count_ - 1].mc_error, e);
        lastHasError_ = true;
    } catch (const std::bad_alloc&) {
        failed_ = true;
    }
}

}  // namespace nimba::mc
