// qz_select_quote: the one way a value enters a select string. The value is written between
// double quotes with `"` and `\` escaped by a `\`, which is exactly what the lexer undoes, so
// the literal reads back as the value and nothing in it can act as syntax.
#include <cstdlib>
#include <cstring>

#include "qz/select.h"

namespace qz::select {

std::string quote(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 2);
    out.push_back('"');
    for (char c : value) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

}  // namespace qz::select

std::string qz_select_quote(const std::string& value) { return qz::select::quote(value); }

extern "C" char* qz_select_quote(const char* value) {
    if (value == nullptr) return nullptr;
    std::size_t extra = 0;
    std::size_t length = 0;
    for (const char* p = value; *p != '\0'; ++p, ++length) {
        if (*p == '"' || *p == '\\') ++extra;
    }
    char* out = static_cast<char*>(std::malloc(length + extra + 3));
    if (out == nullptr) return nullptr;
    char* w = out;
    *w++ = '"';
    for (const char* p = value; *p != '\0'; ++p) {
        if (*p == '"' || *p == '\\') *w++ = '\\';
        *w++ = *p;
    }
    *w++ = '"';
    *w = '\0';
    return out;
}
