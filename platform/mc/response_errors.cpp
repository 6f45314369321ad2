// Error records of responses (see response_errors.h).
#include "response_errors.h"

#include <cstring>

namespace nimba::mc {

// Errors decoded from the wire are copied into the response's arena, so their text and argument
// list are freed with the response. setFirstError lets the first nonzero error stand, and okError
// gives a message to a record that still has none.
void fillError(ResponseArena& a, mc_errnum_t* out, const wbx::ErrorInfo& e) {
    out->mc_errnum = e.errnum;
    out->mc_ffdc_id = a.optStr(e.ffdc);
    out->mc_error_msg = a.str(e.msg);
    out->mc_arg_count = static_cast<uint32_t>(e.args.size());
    // Without arguments mc_args stays as it was, which is null in a record that came from the
    // arena's zeroed memory.
    if (e.args.empty()) return;
    out->mc_args = static_cast<cu_error_arg_t*>(a.alloc(sizeof(cu_error_arg_t) * e.args.size()));
    for (size_t i = 0; i < e.args.size(); ++i) {
        cu_error_arg_t& d = out->mc_args[i];
        d.cu_arg_type = static_cast<cu_arg_type_t>(e.args[i].type);
        if (e.args[i].type == CU_ARG_CHAR_PTR) {
            d.cu_arg_value.cu_arg_char_ptr = a.optStr(e.args[i].text);
        } else {
            std::memcpy(&d.cu_arg_value, &e.args[i].bits, sizeof(uint64_t));
        }
    }
}

void setFirstError(ResponseArena& a, mc_errnum_t* out, const wbx::ErrorInfo& e) {
    if (out->mc_errnum != 0 || e.errnum == 0) return;
    fillError(a, out, e);
}

void okError(ResponseArena& a, mc_errnum_t* out) {
    if (out->mc_error_msg == nullptr) out->mc_error_msg = a.str("");
}

}  // namespace nimba::mc
