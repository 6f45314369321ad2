// The response objects. Each operation builds one element from copies of what it was given
// (before taking the response's lock, so that copying never delays another thread's answer),
// then delivers it: to the sink when there is one, else into the kept list. The first
// completing element ends the response; later calls are refused and counted.
#include "rmf/responses.h"

#include <exception>

#include "qz/values.h"
#include "rmf/exceptions.h"
#include "rmf_trace.h"

namespace ostrel_rmf {

using detail::rmfTrace;

// Null stays null, which an element carries as no error. The caller keeps err; the copy belongs to
// the returned pointer. A failed copy becomes CNoMemory, which answer() turns into a refused call.
nimba::ErrorPtr RMCopyError(const cu_error_t* err) {
    if (err == nullptr) return nullptr;
    cu_error_t* copy = nullptr;
    if (cu_dup_error_1(err, &copy) != 0 || copy == nullptr) throw ostrel_base::CNoMemory();
    return nimba::ErrorPtr(copy);
}

RMResponseSink::~RMResponseSink() = default;

RMResponse::RMResponse(std::shared_ptr<RMResponseSink> sink) : sink_(std::move(sink)) {}

RMResponse::~RMResponse() = default;

bool RMResponse::isComplete() const {
    nimba::MutexLock lock(mutex_);
    return complete_;
}

// Returns at once when the response is complete, else deliver() wakes it. complete_ is read under
// the lock, so the sink's call for the last element is over by then.
void RMResponse::waitComplete() const {
    nimba::MutexLock lock(mutex_);
    completed_.wait(mutex_, [this]() REQUIRES(mutex_) { return complete_; });
}

size_t RMResponse::refusedCount() const {
    nimba::MutexLock lock(mutex_);
    return refused_;
}

// The swap hands each kept element out once. It may be called before completion; with a sink the
// list stays empty.
std::vector<RMResponseElement> RMResponse::takeElements() {
    nimba::MutexLock lock(mutex_);
    std::vector<RMResponseElement> out;
    out.swap(kept_);
    return out;
}

// The completion check and the hand-over share one lock, so elements reach the sink one at a time
// and none follows the completing one. The sink runs with mutex_ held and so must not call back
// into this response.
bool RMResponse::deliver(RMResponseElement&& e, bool completes) {
    {
        nimba::MutexLock lock(mutex_);
        if (complete_) {
            ++refused_;
            rmfTrace("response: a call after completion was refused");
            return false;
        }
        e.completes = completes;
        if (completes) complete_ = true;
        if (sink_) {
            try {
                sink_->element(std::move(e));
            } catch (const std::exception& ex) {
                // The element is lost, but the call still returns true, refused_ stays as it was,
                // and a completing element has ended the response.
                rmfTrace("response: the sink failed to take an element: %s", ex.what());
            }
        } else {
            kept_.push_back(std::move(e));
        }
    }
    if (completes) completed_.notify_all();
    return true;
}

bool RMResponse::answer(RMResponseOp op, bool completes,
                        const std::function<void(RMResponseElement&)>& fill) {
    RMResponseElement e;
    e.op = op;
    try {
        fill(e);
    } catch (const ostrel_base::CNoMemory&) {
        if (!completes) {
            rmfTrace("response: out of memory while copying an answer; the call is refused");
            nimba::MutexLock lock(mutex_);
            ++refused_;
            return false;
        }
        // A completing call still completes, without what could not be copied, so that the
        // requester is answered instead of waiting for ever. It counts as refused.
        rmfTrace("response: out of memory while copying the last answer; it completes bare");
        RMResponseElement bare;
        bare.op = op;
        bool delivered = deliver(std::move(bare), true);
        // deliver() takes mutex_ itself, so it is locked here only afterwards. A late call was
        // already counted there: starting from refused_ 0, a bare delivery and a late call both
        // end at 1, not 2.
        nimba::MutexLock lock(mutex_);
        if (delivered) ++refused_;
        return false;
    }
    return deliver(std::move(e), completes);
}

namespace {

void setHandle(RMResponseElement& e, const qz_resource_handle_t* handle) {
    if (handle != nullptr) {
        e.hasHandle = true;
        e.handle = *handle;
    }
}

}  // namespace

void RMSimpleResponse::done(const cu_error_t* err) {
    answer(RMResponseOp::Done, true, [&](RMResponseElement& e) { e.error = RMCopyError(err); });
}

// One call makes one element, built whole before delivery. If copying the third of three values
// throws CNoMemory, none of the three is delivered and refused_ grows by 1. A null list gives an
// element without values, whatever count says.
void RMAttributeValueResponse::values(const rm_attribute_value_t* list, uint32_t count) {
    answer(RMResponseOp::Values, false, [&](RMResponseElement& e) {
        e.values.reserve(count);
        for (uint32_t i = 0; list != nullptr && i < count; ++i) {
            RMOwnedAttributeValue v;
            v.id = list[i].rm_attribute_id;
            v.value = RMOwnedValue::copyOf(list[i].rm_data_type, list[i].rm_value);
            e.values.push_back(std::move(v));
        }
    });
}

void RMAttributeValueResponse::error(int32_t id, const cu_error_t* err) {
    answer(RMResponseOp::AttributeError, false, [&](RMResponseElement& e) {
        e.id = id;
        e.error = RMCopyError(err);
    });
}

void RMAttributeValueResponse::done() {
    answer(RMResponseOp::Done, true, [](RMResponseElement&) {});
}

void RMAttributeIdResponse::result(int32_t id, const cu_error_t* err) {
    answer(RMResponseOp::AttributeResult, false, [&](RMResponseElement& e) {
        e.id = id;
        e.error = RMCopyError(err);
    });
}

void RMAttributeIdResponse::done() {
    answer(RMResponseOp::Done, true, [](RMResponseElement&) {});
}

void RMEnumResourcesResponse::addHandle(const qz_resource_handle_t* handle) {
    answer(RMResponseOp::AddHandle, false, [&](RMResponseElement& e) { setHandle(e, handle); });
}

// Ends the enumeration, unlike the error() of a single attribute: a done() after it is refused and
// counted.
void RMEnumResourcesResponse::error(const cu_error_t* err) {
    answer(RMResponseOp::Error, true, [&](RMResponseElement& e) { e.error = RMCopyError(err); });
}

void RMEnumResourcesResponse::done() {
    answer(RMResponseOp::Done, true, [](RMResponseElement&) {});
}

void RMValidateResourceHandlesResponse::result(const qz_resource_handle_t* handle,
                                               const cu_error_t* err) {
    answer(RMResponseOp::HandleResult, false, [&](RMResponseElement& e) {
        setHandle(e, handle);
        e.error = RMCopyError(err);
    });
}

void RMValidateResourceHandlesResponse::done() {
    answer(RMResponseOp::Done, true, [](RMResponseElement&) {});
}

// The one result is also the completion, so no done() has to follow; a second result is refused.
void RMDefineResourceResponse::result(const qz_resource_handle_t* handle, const cu_error_t* err) {
    answer(RMResponseOp::HandleResult, true, [&](RMResponseElement& e) {
        setHandle(e, handle);
        e.error = RMCopyError(err);
    });
}

// Leaves the response open, so that it can be called for one handle after another; waiters are
// released by done().
void RMUndefineResourcesResponse::result(const qz_resource_handle_t* handle,
                                         const cu_error_t* err) {
    answer(RMResponseOp::HandleResult, false, [&](RMResponseElement& e) {
        setHandle(e, handle);
        e.error = RMCopyError(err);
    });
}

void RMUndefineResourcesResponse::done() {
    answer(RMResponseOp::Done, true, [](RMResponseElement&) {});
}

// Returns 0 when the element was delivered and 1 when it was refused, after completion or for want
// of memory. Null data still gives an element, with the index alone.
int RMActionResponse::result(int32_t index, const qz_structured_data_t* data) {
    bool accepted = answer(RMResponseOp::ActionResult, false, [&](RMResponseElement& e) {
        e.id = index;
        if (data != nullptr) {
            qz_value_t v{};
            v.ptr_sd = const_cast<qz_structured_data_t*>(data);
            e.data = RMOwnedValue::copyOf(QZ_SD_PTR, v);
        }
    });
    return accepted ? 0 : 1;
}

void RMActionResponse::error(int32_t index, const cu_error_t* err) {
    answer(RMResponseOp::ActionError, false, [&](RMResponseElement& e) {
        e.id = index;
        e.error = RMCopyError(err);
    });
}

// Marks a point in the stream of results. It does not complete the response: waitComplete() goes
// on waiting until done().
void RMActionResponse::completeElement() {
    answer(RMResponseOp::ElementComplete, false, [](RMResponseElement&) {});
}

void RMActionResponse::done() {
    answer(RMResponseOp::Done, true, [](RMResponseElement&) {});
}

}  // namespace ostrel_rmf
