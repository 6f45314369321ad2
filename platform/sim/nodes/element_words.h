// Typed values as the control socket's words: "u32:7", "i32:-3", "u64:12", "s:text", "b:<length>"
// (that many zero bytes), "sa:a,b" (a string array), "null:<type>" (s, b, sa: a NULL pointer of
// that type), "unknown" (QZ_UNKNOWN, value 0).
#pragma once

#include <string>

#include "qz/types.h"
#include "wbx/wire.h"

namespace simnodes {

std::string describeElement(const qz_structured_data_element_t& e);
// False for a word of no form above.
bool parseElementWord(const std::string& word, nimba::wbx::OwnedValue* out);

}  // namespace simnodes
