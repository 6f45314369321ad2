// Audit-log entries held back on a thread while it holds a lock (see log_hold.h). A kept entry
// is its message index, its default text and a copy of the record whose arguments the entry
// carries; it is written through jotl_rec with those arguments, each passed with the type
// the default text gives it (the types the record was packaged with).
#include "frame/log_hold.h"

#include <cstddef>
#include <vector>

#include "frame/daemon_helpers.h"

namespace tolmrm {

namespace {

struct KeptEntry {
    int line;
    int index;
    const char* text;
    nimba::ErrorPtr args;
};

// The messages of TOLMRM_set take at most two arguments; an entry with more is not kept.
constexpr size_t kMaxKeptArgs = 2;

thread_local int tDepth = 0;
thread_local std::vector<KeptEntry>* tKept = nullptr;

template <typename... Values>
int write(qz_jotl_ptr env, const KeptEntry& e, uint32_t next, Values... values) {
    const cu_error_t& r = *e.args;
    if (next == r.cu_arg_cnt)
        return jotl_rec(env, helperSourceLabel(), e.line, "%I", JOTL_INFO_MSG, e.index, e.text,
                        values...);
    if constexpr (sizeof...(Values) < kMaxKeptArgs) {
        const cu_error_arg_t& a = r.cu_args[next];
        switch (a.cu_arg_type) {
            case CU_ARG_INT32:
                return write(env, e, next + 1, values..., a.cu_arg_value.cu_arg_int32);
            case CU_ARG_UINT32:
                return write(env, e, next + 1, values..., a.cu_arg_value.cu_arg_uint32);
            case CU_ARG_INT64:
                return write(env, e, next + 1, values..., a.cu_arg_value.cu_arg_int64);
            case CU_ARG_UINT64:
                return write(env, e, next + 1, values..., a.cu_arg_value.cu_arg_uint64);
            case CU_ARG_DOUBLE:
                return write(env, e, next + 1, values..., a.cu_arg_value.cu_arg_double);
            case CU_ARG_CHAR_PTR:
                return write(env, e, next + 1, values...,
                             static_cast<const char*>(a.cu_arg_value.cu_arg_char_ptr));
            case CU_ARG_PTR:
                return write(env, e, next + 1, values..., a.cu_arg_value.cu_arg_ptr);
        }
    }
    return JOTL_INTERNAL_ERROR;  // not reached: keep() refuses such entries
}

bool writable(const cu_error_t& r) {
    if (r.cu_arg_cnt > kMaxKeptArgs) return false;
    for (uint32_t i = 0; i < r.cu_arg_cnt; ++i)
        if (r.cu_args[i].cu_arg_type < CU_ARG_INT32 || r.cu_args[i].cu_arg_type > CU_ARG_PTR)
            return false;
    return true;
}

}  // namespace

LogHold::~LogHold() { end(); }

void LogHold::begin() {
    if (begun_) return;
    if (tDepth++ == 0) tKept = new std::vector<KeptEntry>();
    begun_ = true;
}

void LogHold::end() noexcept {
    if (!begun_) return;
    begun_ = false;
    if (--tDepth > 0) return;
    std::vector<KeptEntry>* kept = tKept;
    tKept = nullptr;
    qz_jotl_ptr env = jotlHandle;
    if (env != nullptr)
        for (const KeptEntry& e : *kept) (void)write(env, e, 0);
    delete kept;
}

bool LogHold::holding() { return tKept != nullptr; }

bool LogHold::keep(int line, int index, const char* text, const cu_error_t* args) {
    if (tKept == nullptr || args == nullptr || !writable(*args)) return false;
    nimba::ErrorPtr copy;
    cu_dup_error_1(args, nimba::ErrorOut(copy));
    if (copy == nullptr) return false;
    try {
        tKept->push_back({line, index, text, std::move(copy)});
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

}  // namespace tolmrm
