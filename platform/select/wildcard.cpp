// `*` wildcard matching for `?=` (see wildcard.h).
#include "wildcard.h"

namespace qz::select {

bool wildcardMatch(const char* text, std::string_view pattern) {
    constexpr std::size_t none = std::string_view::npos;
    std::size_t p = 0;
    std::size_t star = none;       // position of the last '*' seen in the pattern
    const char* resume = nullptr;  // where the text resumes when that '*' takes one more byte
    while (*text != '\0') {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = text;
        } else if (p < pattern.size() && pattern[p] == *text) {
            ++p;
            ++text;
        } else if (star != none) {
            p = star + 1;
            text = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace qz::select
