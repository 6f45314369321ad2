// The response objects through which every request handler answers. A handler receives one
// response and calls its operations; each call becomes one element, copied at once (the caller
// frees or releases what it passed right after the call), and handed in call order either to a
// sink (the WBX link streams the answer element by element) or, without a sink, kept in the
// response for whoever reads it later (tests, internal callers).
//
// Completion: a response is complete after
//   - done() (every response that has it),
//   - RMEnumResourcesResponse::error() (a listing that failed has no done()),
//   - RMDefineResourceResponse::result() (a define answers exactly once).
// Any call after completion is refused: it is not delivered, refusedCount() counts it, and
// RMActionResponse::result() answers non-zero. All operations are safe to call from several
// threads at once; elements are delivered one at a time under the response's own lock, so a
// sink must not call back into the same response.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "cu/cu.h"
#include "cu/error_ptr.h"
#include "cu/thread_annotations.h"
#include "qz/types.h"
#include "rmf/owned_value.h"
#include "rmf/types.h"

namespace ostrel_rmf {

// A copy of a record (nullptr for nullptr). Throws ostrel_base::CNoMemory.
nimba::ErrorPtr RMCopyError(const cu_error_t* err);

struct RMOwnedAttributeValue {
    int32_t id = 0;
    RMOwnedValue value;
};

// What a response operation produced.
enum class RMResponseOp {
    Values,           // values(list, n): `values`
    AttributeError,   // error(id, err) of attribute answers: `id`, `error`
    AttributeResult,  // result(id, err|NULL): `id`, `error`
    AddHandle,        // addHandle(h): `handle`
    Error,            // RMEnumResourcesResponse::error(err): `error`
    HandleResult,     // result(h|NULL, err|NULL) of validate, define, undefine: `handle`, `error`
    ActionResult,     // RMActionResponse::result(index, sd): `id`, `data`
    ActionError,      // RMActionResponse::error(index, err): `id`, `error`
    ElementComplete,  // RMActionResponse::completeElement()
    Done,             // done() (RMSimpleResponse: `error` may be set)
};

struct RMResponseElement {
    RMResponseOp op = RMResponseOp::Done;
    bool completes = false;  // this element completed the response
    int32_t id = 0;
    bool hasHandle = false;
    qz_resource_handle_t handle{};
    std::vector<RMOwnedAttributeValue> values;
    RMOwnedValue data;  // QZ_SD_PTR (or QZ_NONE when the handler passed NULL)
    nimba::ErrorPtr error;
};

// Receives the elements of one response as they are produced. Called under the response's
// lock, in call order, never concurrently for one response.
class RMResponseSink {
  public:
    virtual ~RMResponseSink();
    virtual void element(RMResponseElement&& e) = 0;
};

// The common part of every response: delivery, completion and the refusal of late calls.
class RMResponse {
  public:
    explicit RMResponse(std::shared_ptr<RMResponseSink> sink = nullptr);
    virtual ~RMResponse();
    RMResponse(const RMResponse&) = delete;
    RMResponse& operator=(const RMResponse&) = delete;

    bool isComplete() const;
    // Blocks until the response is complete.
    void waitComplete() const;
    // Calls refused because the response was already complete (or its element could not be
    // copied).
    size_t refusedCount() const;
    // The kept elements (without a sink), moved out in call order.
    std::vector<RMResponseElement> takeElements();

  protected:
    // Delivers e unless the response is complete; `completes` ends the response. Returns
    // false when refused.
    bool deliver(RMResponseElement&& e, bool completes);
    // Builds an element of kind op with fill (which copies what the caller gave) and delivers
    // it. A failure to copy (out of memory) refuses the call, except that a completing call
    // then still completes the response with a bare element of its kind (so that nobody waits
    // for ever); it is counted as refused either way. Returns false when refused.
    bool answer(RMResponseOp op, bool completes,
                const std::function<void(RMResponseElement&)>& fill);

  private:
    std::shared_ptr<RMResponseSink> sink_;
    // Also held for each delivery to the sink, so that elements arrive one at a time in order.
    mutable nimba::Mutex mutex_;
    mutable nimba::CondVar completed_;
    bool complete_ GUARDED_BY(mutex_) = false;
    size_t refused_ GUARDED_BY(mutex_) = 0;
    std::vector<RMResponseElement> kept_ GUARDED_BY(mutex_);
};

class RMSimpleResponse : public RMResponse {
  public:
    using RMResponse::RMResponse;
    virtual void done(const cu_error_t* err = nullptr);
};

class RMAttributeValueResponse : public RMResponse {
  public:
    using RMResponse::RMResponse;
    virtual void values(const rm_attribute_value_t* list, uint32_t count);
    virtual void error(int32_t id, const cu_error_t* err);
    virtual void done();
};

class RMAttributeIdResponse : public RMResponse {
  public:
    using RMResponse::RMResponse;
    virtual void result(int32_t id, const cu_error_t* err);
    virtual void done();
};

class RMEnumResourcesResponse : public RMResponse {
  public:
    using RMResponse::RMResponse;
    virtual void addHandle(const qz_resource_handle_t* handle);
    void addHandle(const qz_resource_handle_t& handle) { addHandle(&handle); }
    // Terminal: the listing failed; no done() follows.
    virtual void error(const cu_error_t* err);
    virtual void done();
};

class RMValidateResourceHandlesResponse : public RMResponse {
  public:
    using RMResponse::RMResponse;
    virtual void result(const qz_resource_handle_t* handle, const cu_error_t* err);
    virtual void done();
};

class RMDefineResourceResponse : public RMResponse {
  public:
    using RMResponse::RMResponse;
    // Terminal: the new resource's handle, or NULL with the error.
    virtual void result(const qz_resource_handle_t* handle, const cu_error_t* err);
};

class RMUndefineResourcesResponse : public RMResponse {
  public:
    using RMResponse::RMResponse;
    virtual void result(const qz_resource_handle_t* handle, const cu_error_t* err);
    virtual void done();
};

// An action's answer is a list of elements; each element is a result or an error. An element
// ends at completeElement() or at the next result/error/done.
class RMActionResponse : public RMResponse {
  public:
    using RMResponse::RMResponse;
    // 0 when accepted; non-zero when refused (complete already) or the data cannot be copied.
    virtual int result(int32_t index, const qz_structured_data_t* data);
    virtual void error(int32_t index, const cu_error_t* err);
    virtual void completeElement();
    virtual void done();
};

}  // namespace ostrel_rmf
