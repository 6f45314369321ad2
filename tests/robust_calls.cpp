// The robustness runs' shared calls (see robust_calls.h).
#include "robust_calls.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace robust {

// A decimal NIMBA_ROBUST_SEED fixes the seed; when it is unset or empty, std::random_device picks
// one. Either way the seed is printed, so a run with random choices can be repeated. Text that is
// not a number reads as 0, which is used as a seed like any other.
uint32_t runSeed(const char* what) {
    uint32_t seed;
    if (const char* s = std::getenv("NIMBA_ROBUST_SEED"); s != nullptr && *s != '\0') {
        seed = static_cast<uint32_t>(std::strtoul(s, nullptr, 10));
    } else {
        seed = std::random_device{}();
    }
    std::printf("[robust] %s: seed %u (NIMBA_ROBUST_SEED=%u repeats its choices)\n", what, seed,
                seed);
    // Flushed at once so that the seed is still in the output if the process later crashes or is
    // killed.
    std::fflush(stdout);
    return seed;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A positive NIMBA_ROBUST_ROUNDS overrides both counts; 0, a negative number or text without a
// leading number falls back to them.
int rounds(int plain, int sanitized) {
    if (const char* s = std::getenv("NIMBA_ROBUST_ROUNDS"); s != nullptr && std::atoi(s) > 0)
        return std::atoi(s);
    return kSanitized ? sanitized : plain;
}

// Judges in two steps: errnum counts only when rc is 0, since otherwise the call itself failed.
// For example, rc 0 with MC_ERM_NOT_RUNNING is NotDone, while rc MC_ETIMEDOUT is Unknown whatever
// errnum holds.
Outcome outcomeOf(int rc, int32_t errnum) {
    switch (rc) {
        case 0:
            break;
        case MC_ECONNECT:
        case MC_ESESSREFUSED:
        case MC_EAGAIN:
            return Outcome::NotDone;
        // The request may already have been carried out when the connection or the wait ended, so
        // a caller can assume neither result.
        case MC_ECONNLOST:
        case MC_ETIMEDOUT:
            return Outcome::Unknown;
        default:
            return Outcome::Unexpected;
    }
    switch (errnum) {
        case 0:
            return Outcome::Done;
        case MC_ERM_NOT_RUNNING:
            return Outcome::NotDone;
        case MC_ESERVER_GONE:
        case MC_ENOT_RESPONDING:
            return Outcome::Unknown;
        default:
            return Outcome::Unexpected;
    }
}

std::string Answer::text() const {
    return "rc " + std::to_string(rc) + " error " + std::to_string(errnum) + " " + msg;
}

namespace {

// The answer of a call whose response carries an error and a handle; frees the response.
template <class Rsp>
Answer answerOf(int rc, Rsp* rsp) {
    Answer a;
    a.rc = rc;
    if (rsp != nullptr) {
        a.errnum = rsp->mc_error.mc_errnum;
        a.msg = rsp->mc_error.mc_error_msg != nullptr ? rsp->mc_error.mc_error_msg : "";
        a.handle = rsp->mc_rsrc_hndl;
    } else if (rc == 0) {
        // A call that succeeds without a response must not pass for success, so it gets a nonzero
        // error.
        a.errnum = -1;
        a.msg = "no answer";
    }
    // Freed only now: the message and the handle were copied above, so the Answer does not depend
    // on the response.
    mc_free_response_1(rsp);
    return a;
}

}  // namespace

Answer defineResource(mc_sess_hndl_t s, const char* cls, const std::vector<mc_attribute_t>& attrs) {
    mc_define_rsp_t* rsp = nullptr;
    const int rc = mc_define_resource_bp_1(s, &rsp, cls, attrs.data(),
                                           static_cast<uint32_t>(attrs.size()), nullptr);
    return answerOf(rc, rsp);
}

Answer setAttrs(mc_sess_hndl_t s, const qz_resource_handle_t& h,
                const std::vector<mc_attribute_t>& attrs) {
    mc_set_rsp_t* rsp = nullptr;
    const int rc =
        mc_set_handle_bp_1(s, &rsp, &h, attrs.data(), static_cast<uint32_t>(attrs.size()));
    return answerOf(rc, rsp);
}

Answer undefineResource(mc_sess_hndl_t s, const qz_resource_handle_t& h) {
    mc_undefine_rsp_t* rsp = nullptr;
    const int rc = mc_undefine_resource_bp_1(s, &rsp, &h, nullptr);
    return answerOf(rc, rsp);
}

Answer invokeClassAction(mc_sess_hndl_t s, const char* cls, const char* action,
                         const qz_structured_data_t* input) {
    mc_action_rsp_t* rsp = nullptr;
    uint32_t n = 0;
    const int rc = mc_invoke_class_action_bp_1(s, &rsp, &n, cls, action, input);
    // A response array of zero elements has no first element to read. It is freed here and passed
    // on as null, which answerOf turns into "no answer".
    if (rc == 0 && rsp != nullptr && n == 0) {
        mc_free_response_1(rsp);
        rsp = nullptr;
    }
    return answerOf(rc, rsp);
}

// On success out is replaced, possibly by an empty list, and why is left alone; on failure only
// why is written.
bool enumerate(mc_sess_hndl_t s, const char* cls, std::vector<qz_resource_handle_t>& out,
               std::string& why, const char* select) {
    mc_enumerate_rsp_t* rsp = nullptr;
    uint32_t n = 0;
    const int rc = mc_enumerate_resources_bp_1(s, &rsp, &n, cls, select);
    const bool ok = rc == 0 && rsp != nullptr && rsp->mc_error.mc_errnum == 0;
    if (ok) {
        out.assign(rsp->mc_rsrc_hndls, rsp->mc_rsrc_hndls + rsp->mc_count);
    } else {
        why = std::string("enumeration of ") + cls + ": rc " + std::to_string(rc) + " error " +
              std::to_string(rsp != nullptr ? rsp->mc_error.mc_errnum : -1);
    }
    mc_free_response_1(rsp);
    return ok;
}

// Succeeds only if as many attributes come back as names were asked for; otherwise out keeps its
// old contents. Values are turned into text in the order of the response.
bool query(mc_sess_hndl_t s, const qz_resource_handle_t& h, const std::vector<const char*>& names,
           std::vector<std::string>& out) {
    mc_query_rsp_t* q = nullptr;
    const int rc = mc_query_p_handle_bp_1(s, &q, &h, const_cast<const char**>(names.data()),
                                          static_cast<uint32_t>(names.size()));
    const bool ok =
        rc == 0 && q != nullptr && q->mc_error.mc_errnum == 0 && q->mc_attr_count == names.size();
    if (ok) {
        out.clear();
        for (uint32_t i = 0; i < q->mc_attr_count; ++i) {
            const qz_value_t& v = q->mc_attrs[i].mc_at_value;
            switch (q->mc_attrs[i].mc_at_dtype) {
                case QZ_CHAR_PTR:
                    out.emplace_back(v.ptr_char != nullptr ? v.ptr_char : "");
                    break;
                case QZ_UINT64:
                    out.push_back(std::to_string(v.val_uint64));
                    break;
                case QZ_UINT32:
                    out.push_back(std::to_string(v.val_uint32));
                    break;
                default:
                    // A placeholder for other types keeps out[i] matched to attribute i.
                    out.emplace_back("?");
                    break;
            }
        }
    }
    mc_free_response_1(q);
    return ok;
}

// Compares the whole structure byte by byte, so handles are equal only if every byte is.
bool sameHandle(const qz_resource_handle_t& a, const qz_resource_handle_t& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace robust
