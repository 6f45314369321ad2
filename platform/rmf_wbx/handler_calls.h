// Calls of a class's or resource's request handlers made by the link itself (the event
// registrations, the query of many resources): the handler answers into a response whose
// elements are collected here, with a time limit, since a handler may complete its response on
// a thread of its own.
#pragma once

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cu/thread_annotations.h"
#include "rmf/rmf.h"
#include "wbx/wire.h"

namespace nimba::wbx {

// The index of the attribute NAME in a class's table of attribute definitions (persistent or
// dynamic), -1 when the table has none of that name.
template <typename Defs>
int32_t indexOf(const Defs* defs, uint32_t n, const std::string& name) {
    for (uint32_t i = 0; i < n; ++i) {
        if (defs[i].name != nullptr && name == defs[i].name) return static_cast<int32_t>(i);
    }
    return -1;
}

// The error of a record as it travels (errnum: the record's error id, 65537 for none).
inline ErrorInfo fromRecord(const cu_error_t* err) {
    ErrorInfo e;
    if (err == nullptr) return e;
    e.errnum = err->cu_error_id != 0 ? err->cu_error_id : 65537;
    if (err->cu_ffdc_id != nullptr) e.ffdc = std::string(err->cu_ffdc_id);
    char* msg = nullptr;
    if (cu_get_errmsg_1(err, &msg) == 0 && msg != nullptr) {
        e.msg = msg;
        cu_rel_errmsg_1(msg);
    } else if (err->cu_msg_default != nullptr) {
        e.msg = err->cu_msg_default;
    }
    for (uint32_t i = 0; i < err->cu_arg_cnt && i < 64; ++i) {
        const cu_error_arg_t& a = err->cu_args[i];
        ErrorArg o;
        o.type = static_cast<uint8_t>(a.cu_arg_type);
        if (a.cu_arg_type == CU_ARG_CHAR_PTR) {
            if (a.cu_arg_value.cu_arg_char_ptr != nullptr) o.text = a.cu_arg_value.cu_arg_char_ptr;
        } else {
            std::memcpy(&o.bits, &a.cu_arg_value, sizeof(uint64_t));
        }
        e.args.push_back(std::move(o));
    }
    return e;
}

// An error of the link's own.
inline ErrorInfo errorOf(int32_t errnum, std::string msg) {
    ErrorInfo e;
    e.errnum = errnum;
    e.msg = std::move(msg);
    return e;
}

inline constexpr auto kHandlerWait = std::chrono::seconds(10);

// Collects the elements of one response made for an internal call.
class Collector : public ostrel_rmf::RMResponseSink {
  public:
    void element(ostrel_rmf::RMResponseElement&& e) override {
        nimba::MutexLock lock(mutex_);
        bool completes = e.completes;
        elements_.push_back(std::move(e));
        if (completes) {
            done_ = true;
            changed_.notify_all();
        }
    }
    // The elements, once the response completed within the time limit.
    std::optional<std::vector<ostrel_rmf::RMResponseElement>> wait() {
        nimba::MutexLock lock(mutex_);
        if (!changed_.wait_for(mutex_, kHandlerWait, [&]() REQUIRES(mutex_) { return done_; }))
            return std::nullopt;
        return std::move(elements_);
    }

  private:
    nimba::Mutex mutex_;
    nimba::CondVar changed_;
    std::vector<ostrel_rmf::RMResponseElement> elements_ GUARDED_BY(mutex_);
    bool done_ GUARDED_BY(mutex_) = false;
};

// Runs call(response) and collects the answer. A response its handler did not complete in time
// is left alive on purpose: the handler may still complete it later.
template <typename Response, typename F>
std::optional<std::vector<ostrel_rmf::RMResponseElement>> collect(F&& call) {
    auto sink = std::make_shared<Collector>();
    auto* response = new Response(sink);
    call(response);
    auto out = sink->wait();
    if (out) delete response;
    return out;
}

// The values among collected elements, by attribute id.
inline std::map<int32_t, OwnedValue> valuesOf(
    std::optional<std::vector<ostrel_rmf::RMResponseElement>>&& els) {
    std::map<int32_t, OwnedValue> out;
    if (!els) return out;
    for (auto& e : *els) {
        if (e.op != ostrel_rmf::RMResponseOp::Values) continue;
        for (auto& v : e.values) {
            out[v.id] = OwnedValue::copyOf(v.value.type(), v.value.value());
        }
    }
    return out;
}

// The current values of dynamic attributes, asked with a report that has a response. A report
// answers into the response during the call and leaves its completion to whoever asked (the
// monitoring handlers complete theirs), so nothing is waited for: the values are those the call
// answered.
template <typename F>
std::map<int32_t, OwnedValue> reportValues(F&& call) {
    ostrel_rmf::RMAttributeValueResponse response;
    call(&response);
    std::optional<std::vector<ostrel_rmf::RMResponseElement>> els(response.takeElements());
    return valuesOf(std::move(els));
}

}  // namespace nimba::wbx
