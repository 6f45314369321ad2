// The error record of a response (mc_errnum_t) filled from the wire's ErrorInfo, its message
// and arguments in the response's arena.
#pragma once

#include "mc/mc.h"
#include "response_arena.h"
#include "wbx/wire.h"

namespace nimba::mc {

void fillError(ResponseArena& a, mc_errnum_t* out, const wbx::ErrorInfo& e);
// The first error of an answer wins; success leaves an empty message.
void setFirstError(ResponseArena& a, mc_errnum_t* out, const wbx::ErrorInfo& e);
// A record without error gets the empty message.
void okError(ResponseArena& a, mc_errnum_t* out);

}  // namespace nimba::mc
