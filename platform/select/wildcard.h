// Matching of `?=` patterns: `*` stands for any run of bytes (the empty one included), every
// other byte for itself. Linear backtracking over the last `*`, so no input can make it blow
// up or recurse.
#pragma once

#include <string_view>

namespace qz::select {

// Whether the NUL-terminated `text` matches `pattern` as a whole.
bool wildcardMatch(const char* text, std::string_view pattern);

}  // namespace qz::select
