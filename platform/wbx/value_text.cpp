// Reading and writing WBX values as text (see value_text.h). Every parse checks the whole text
// and the type's range; strings are taken byte for byte.
#include "value_text.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cu/cu.h"
#include "qz/values.h"

namespace nimba::wbxcli {

namespace {

// Turns WBX values into text and back. Reading starts at parseValue, which tries parseScalar, then
// parsePointer, then splits a list and sends each item to one of those two; a refusal comes back
// as an empty optional. Writing starts at plainText, appendPlainText or jsonText, which share the
// recursive render; its strings pass through eachUnit, where control characters and broken UTF-8
// are picked out for escaping. Handles and type names have their own pairs of functions. The table
// below is indexed by qz_data_type_t, so its order must follow that enum.
const char* const kTypeNames[QZ_DATA_TYPE_COUNT] = {"unknown",
                                                    "none",
                                                    "int32",
                                                    "uint32",
                                                    "int64",
                                                    "uint64",
                                                    "float32",
                                                    "float64",
                                                    "char_ptr",
                                                    "binary_ptr",
                                                    "rsrc_handle_ptr",
                                                    "sd_ptr",
                                                    "sbs_ptr",
                                                    "int32_array",
                                                    "uint32_array",
                                                    "int64_array",
                                                    "uint64_array",
                                                    "float32_array",
                                                    "float64_array",
                                                    "char_ptr_array",
                                                    "binary_ptr_array",
                                                    "rsrc_handle_ptr_array",
                                                    "sd_ptr_array"};

// Takes both letter cases, while hex() writes lower case, so "FF" is read but comes back as "ff".
// The -1 for anything else is what hexBytes tests for.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two digits make one byte, so "00ff" gives the bytes 0 and 255, and "0f0" is refused for its odd
// length before any pair is read. Empty text is valid and gives an empty string, which differs
// from nullopt.
std::optional<std::string> hexBytes(std::string_view t) {
    if (t.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < t.size(); i += 2) {
        int hi = hexDigit(t[i]), lo = hexDigit(t[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

// Base 0 lets the prefix choose: "0x10" is 16, "010" is octal 8. *out is written only on success.
bool parseSigned(std::string_view t, int64_t lo, int64_t hi, int64_t* out) {
    // strtoll needs a terminating NUL, which a string_view does not promise, hence the copy.
    std::string s(t);
    if (s.empty()) return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so an old error would refuse good text.
    // The check is needed besides lo and hi: "9223372036854775808" comes back as INT64_MAX, which
    // would pass the 64-bit range.
    errno = 0;
    long long v = std::strtoll(s.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool parseUnsigned(std::string_view t, uint64_t hi, uint64_t* out) {
    std::string s(t);
    // strtoull takes a minus sign and wraps the result: "-1" would become 18446744073709551615,
    // which is within the QZ_UINT64 limit. So the sign is refused before the call.
    if (s.empty() || s[0] == '-') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > hi) return false;
    *out = v;
    return true;
}

// False means either that the text does not fit or that the type is not a scalar. parseValue does
// not need to tell them apart: a number type that fails here matches neither its pointer nor its
// array branch and ends as nullopt. *v is left alone on failure.
bool parseScalar(qz_data_type_t type, std::string_view t, qz_value_t* v) {
    int64_t i;
    uint64_t u;
    switch (type) {
        case QZ_INT32:
            if (!parseSigned(t, INT32_MIN, INT32_MAX, &i)) return false;
            v->val_int32 = static_cast<int32_t>(i);
            return true;
        case QZ_UINT32:
            if (!parseUnsigned(t, UINT32_MAX, &u)) return false;
            v->val_uint32 = static_cast<uint32_t>(u);
            return true;
        case QZ_INT64:
            if (!parseSigned(t, INT64_MIN, INT64_MAX, &i)) return false;
            v->val_int64 = i;
            return true;
        case QZ_UINT64:
            if (!parseUnsigned(t, UINT64_MAX, &u)) return false;
            v->val_uint64 = u;
            return true;
        case QZ_FLOAT32:
        case QZ_FLOAT64: {
            std::string s(t);
            char* end = nullptr;
            double d = std::strtod(s.c_str(), &end);
            // On empty text strtod stops at once with *end already '\0', so the end check alone
            // would accept it as 0. "2.5.1" stops at the second dot and is refused.
            if (s.empty() || *end != '\0') return false;
            if (type == QZ_FLOAT32) {
                v->val_float32 = static_cast<float>(d);
            } else {
                v->val_float64 = d;
            }
            return true;
        }
        default:
            return false;
    }
}

// A pointer value of a scalar pointer type, malloc'd.
bool parsePointer(qz_data_type_t type, std::string_view t, qz_value_t* v) {
    switch (type) {
        case QZ_CHAR_PTR: {
            // ptr_char has no length of its own and ends at its first NUL, so text with a NUL
            // inside would be silently cut short; it is refused instead.
            if (t.find('\0') != std::string_view::npos) return false;
            char* s = static_cast<char*>(std::malloc(t.size() + 1));
            if (s == nullptr) return false;
            std::memcpy(s, t.data(), t.size());
            s[t.size()] = '\0';
            v->ptr_char = s;
            return true;
        }
        case QZ_BINARY_PTR:
        case QZ_SBS_PTR: {
            auto bytes = hexBytes(t);
            if (!bytes) return false;
            // Binary values carry their length, so zero bytes inside are kept. A null result is
            // reported as a refusal, the same as bad hex.
            v->ptr_binary = qz_binary_new(bytes->data(), static_cast<uint32_t>(bytes->size()));
            return v->ptr_binary != nullptr;
        }
        case QZ_RSRC_HANDLE_PTR: {
            auto h = parseHandle(t);
            if (!h) return false;
            // h is a local optional, so the value needs its own copy to outlive this call.
            v->ptr_rsrc_handle = qz_handle_copy(&*h);
            return v->ptr_rsrc_handle != nullptr;
        }
        default:
            return false;
    }
}

// A list's text without its braces; its items are separated by commas (none when it is empty).
std::string_view listBody(std::string_view t) {
    // Braces are optional and only one outer pair is removed: "{a,b}" and "a,b" give the same
    // body, "{{a}}" gives "{a}". The size test keeps a lone brace from counting as both ends.
    if (t.size() >= 2 && t.front() == '{' && t.back() == '}') t = t.substr(1, t.size() - 2);
    return t;
}

size_t listCount(std::string_view body) {
    // Must agree with eachListItem, since parseValue sizes the array from this count and fills it
    // from that loop. "1,2,0x3" has two commas, so three items; "a," has two, the second one
    // empty.
    return body.empty() ? 0 : static_cast<size_t>(std::count(body.begin(), body.end(), ',')) + 1;
}

// Calls f for each item of a list's body, in order, until it answers false.
template <typename F>
bool eachListItem(std::string_view body, F&& f) {
    if (body.empty()) return true;
    size_t start = 0;
    for (;;) {
        // For "1,2,0x3" the items start at 0, 2 and 4. After a trailing comma start equals the
        // body's size, which find and substr both allow, so a last empty item is still handed to
        // f.
        size_t comma = body.find(',', start);
        if (!f(body.substr(start, comma == std::string_view::npos ? comma : comma - start))) {
            return false;
        }
        if (comma == std::string_view::npos) return true;
        start = comma + 1;
    }
}

// The high half of each byte comes first, so 0xa1 becomes "a1"; hexBytes reads pairs in the same
// order.
std::string hex(const unsigned char* p, uint32_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s(2 * static_cast<size_t>(n), '0');
    for (uint32_t i = 0; i < n; ++i) {
        s[2 * i] = digits[p[i] >> 4];
        s[2 * i + 1] = digits[p[i] & 0xF];
    }
    return s;
}

enum class Unit { Printable, Control, Invalid };

// The length of the valid UTF-8 sequence at the start of s (its code point in *cp), or 0 when
// the first byte does not start one: overlong forms, surrogates and code points past U+10FFFF
// are invalid.
size_t utf8Sequence(std::string_view s, uint32_t* cp) {
    // Bytes are read as unsigned char because a plain char may be signed, and the comparisons with
    // 0x80 and above would then fail. s must not be empty.
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    size_t len;
    uint32_t min;
    // 0xC0 and 0xC1 could only start overlong forms, so two-byte sequences begin at 0xC2. min is
    // the smallest code point that needs the given length. For e2 82 ac, *cp goes from 0x02 to
    // 0x82 to 0x20AC, which is above 0x800 and so valid.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2, min = 0x80, *cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3, min = 0x800, *cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4, min = 0x10000, *cp = c & 0x07;
    } else {
        return 0;
    }
    if (s.size() < len) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((b(i) & 0xC0) != 0x80) return 0;
        *cp = (*cp << 6) | (b(i) & 0x3F);
    }
    // The lead byte does not settle these cases: e0 80 80 decodes to 0, below min, and f4 90 80 80
    // decodes to 0x110000. *cp may hold a partial result when 0 is returned, so callers must go by
    // the length.
    if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
    return len;
}

// Calls f for each character of s (its bytes and code point), telling printable characters from
// control characters (C0, DEL and C1, which a terminal may act on) and from bytes that are not
// valid UTF-8 (one call per such byte).
template <typename F>
void eachUnit(std::string_view s, F&& f) {
    size_t i = 0;
    while (i < s.size()) {
        uint32_t cp = 0;
        size_t len = utf8Sequence(s.substr(i), &cp);
        if (len == 0) {
            // Only one byte is skipped, so reading picks up again at the next possible start: in
            // e2 41 the first byte is invalid and 'A' is still printed. A truncated e2 82 gives
            // two calls.
            f(Unit::Invalid, s.substr(i, 1), 0);
            ++i;
            continue;
        }
        // Tested on the decoded code point, not on the bytes: c2 9b is well-formed UTF-8 but
        // decodes to 0x9B, a C1 control. The bytes 0x80 to 0x9F inside longer characters are
        // therefore not mistaken for controls.
        bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
        f(control ? Unit::Control : Unit::Printable, s.substr(i, len), cp);
        i += len;
    }
}

// Appends the escape of control character cp: "\\n", "\\t", "\\r", else "\\u00XX" in JSON and
// for C1 characters, "\\xXX" for the one-byte ones in plain text.
void escapeControl(std::string& out, uint32_t cp, bool json) {
    if (cp == '\n') {
        out += "\\n";
    } else if (cp == '\t') {
        out += "\\t";
    } else if (cp == '\r') {
        out += "\\r";
    } else {
        char buf[8];
        std::snprintf(buf, sizeof buf, json || cp >= 0x80 ? "\\u%04x" : "\\x%02x",
                      static_cast<unsigned>(cp));
        out += buf;
    }
}

void appendNumber(std::string& out, qz_data_type_t t, const qz_value_t& v) {
    // The longest integers, 18446744073709551615 and -9223372036854775808, take 20 characters, so
    // to_chars cannot run out of room and its error code is not looked at. to_chars writes no NUL;
    // end marks where the text stops.
    char buf[64];
    char* end = buf;
    switch (t) {
        case QZ_INT32:
            end = std::to_chars(buf, buf + sizeof buf, v.val_int32).ptr;
            break;
        case QZ_UINT32:
            end = std::to_chars(buf, buf + sizeof buf, v.val_uint32).ptr;
            break;
        case QZ_INT64:
            end = std::to_chars(buf, buf + sizeof buf, v.val_int64).ptr;
            break;
        case QZ_UINT64:
            end = std::to_chars(buf, buf + sizeof buf, v.val_uint64).ptr;
            break;
        case QZ_FLOAT32:
            end = buf + std::snprintf(buf, sizeof buf, "%g", double(v.val_float32));
            break;
        case QZ_FLOAT64:
            end = buf + std::snprintf(buf, sizeof buf, "%g", v.val_float64);
            break;
        default:
            return;
    }
    out.append(buf, end);
}

// Declared ahead because render calls it but its body comes later; the reopened unnamed namespace
// is the same one, so both name one function.
void appendJsonString(std::string& out, std::string_view s);

// Json is fixed at compile time and passed on in each recursive call, so nested values keep the
// outer form. Everything is appended to out, and a null pointer is written as a word of its own,
// "null" or "(null)", to keep it apart from an empty string or list.
template <bool Json>
void render(std::string& out, qz_data_type_t type, const qz_value_t& v) {
    auto text = [&](std::string_view t) {
        if (Json) {
            appendJsonString(out, t);
        } else {
            appendPlainString(out, t);
        }
    };
    switch (type) {
        case QZ_UNKNOWN:
        case QZ_NONE:
            out += Json ? "null" : "(none)";
            return;
        case QZ_INT32:
        case QZ_UINT32:
        case QZ_INT64:
        case QZ_UINT64:
        case QZ_FLOAT32:
        case QZ_FLOAT64:
            appendNumber(out, type, v);
            return;
        case QZ_CHAR_PTR:
            if (v.ptr_char == nullptr) {
                out += Json ? "null" : "(null)";
                return;
            }
            text(v.ptr_char);
            return;
        case QZ_BINARY_PTR:
        case QZ_SBS_PTR: {
            if (v.ptr_binary == nullptr) {
                out += Json ? "null" : "(null)";
                return;
            }
            // Hex digits need no escaping, so plain text takes them directly; JSON adds only the
            // quotes.
            std::string h = hex(v.ptr_binary->data, v.ptr_binary->length);
            if (Json) {
                appendJsonString(out, h);
            } else {
                out += h;
            }
            return;
        }
        case QZ_RSRC_HANDLE_PTR: {
            if (v.ptr_rsrc_handle == nullptr) {
                out += Json ? "null" : "(null)";
                return;
            }
            std::string h = handleText(*v.ptr_rsrc_handle);
            if (Json) {
                appendJsonString(out, h);
            } else {
                out += h;
            }
            return;
        }
        case QZ_SD_PTR: {
            if (v.ptr_sd == nullptr) {
                out += Json ? "null" : "(null)";
                return;
            }
            out += '[';
            for (uint32_t i = 0; i < v.ptr_sd->element_count; ++i) {
                if (i) out += ", ";
                // Each element carries its own data type, so one list can mix numbers, strings and
                // handles. Array elements further down all share the one type et.
                render<Json>(out, v.ptr_sd->elements[i].data_type, v.ptr_sd->elements[i].value);
            }
            out += ']';
            return;
        }
        default: {
            // Reached by the array types and by values outside the enum. The latter must stop
            // here, before ptr_array is read from a union that may hold something else.
            if (!qz_type_is_array(type)) {
                out += Json ? "null" : "?";
                return;
            }
            if (v.ptr_array == nullptr) {
                out += Json ? "null" : "(null)";
                return;
            }
            qz_data_type_t et = qz_array_element_type(type);
            out += Json ? '[' : '{';
            for (uint32_t i = 0; i < v.ptr_array->element_count; ++i) {
                // The separators follow the form: the same three numbers are written {1,2,3} in
                // plain text and [1, 2, 3] in JSON.
                if (i) out += Json ? ", " : ",";
                render<Json>(out, et, v.ptr_array->elements[i]);
            }
            out += Json ? ']' : '}';
            return;
        }
    }
}

}  // namespace

// Shifting takes the header apart by value, so the text does not depend on the machine's byte
// order: 0x00a1b2c3 gives 00, a1, b2, c3. parseHandle puts it together the same way.
std::string handleText(const qz_resource_handle_t& h) {
    // The header as 8 hex digits, most significant first (as %08x writes it).
    const unsigned char head[4] = {
        static_cast<unsigned char>(h.header >> 24), static_cast<unsigned char>(h.header >> 16),
        static_cast<unsigned char>(h.header >> 8), static_cast<unsigned char>(h.header)};
    return hex(head, 4) + "-" + hex(h.id, sizeof h.id);
}

std::optional<qz_resource_handle_t> parseHandle(std::string_view t) {
    // The full length is 41, and testing it first makes t[8] and both substr calls valid. It also
    // fixes the decoded sizes at 4 and 16 bytes, which the loop and the memcpy below rely on.
    if (t.size() != 8 + 1 + 32 || t[8] != '-') return std::nullopt;
    auto head = hexBytes(t.substr(0, 8));
    auto id = hexBytes(t.substr(9));
    if (!head || !id) return std::nullopt;
    qz_resource_handle_t h{};
    for (int i = 0; i < 4; ++i) {
        // The cast keeps a byte such as 0xb2 from being sign-extended and setting all the higher
        // bits. For "00a1b2c3" the header grows from 0 to 0xa1, 0xa1b2 and 0xa1b2c3.
        h.header = (h.header << 8) | static_cast<unsigned char>((*head)[i]);
    }
    std::memcpy(h.id, id->data(), 16);
    return h;
}

std::optional<wbx::OwnedValue> parseValue(qz_data_type_t type, std::string_view text) {
    qz_value_t v{};
    // The text is not looked at for this type.
    if (type == QZ_NONE) return wbx::OwnedValue::adopt(QZ_NONE, v);
    if (parseScalar(type, text, &v)) return wbx::OwnedValue::adopt(type, v);
    if (qz_type_is_pointer(type) && !qz_type_is_array(type) && type != QZ_SD_PTR) {
        if (!parsePointer(type, text, &v)) return std::nullopt;
        return wbx::OwnedValue::adopt(type, v);
    }
    // Refuses what no branch above could read: number types whose text did not fit, QZ_SD_PTR, and
    // arrays of it, which have no text form for input.
    if (!qz_type_is_array(type) || type == QZ_SD_PTR_ARRAY) return std::nullopt;
    // The items are parsed where they stand (a list of 10,000 host names makes no list of
    // pieces first).
    const std::string_view body = listBody(text);
    qz_array_t* arr = qz_array_new(static_cast<uint32_t>(listCount(body)));
    if (arr == nullptr) return std::nullopt;
    v.ptr_array = arr;
    // Adopted before the items are filled in, so a bad item can simply return nullopt with owned
    // holding the array and the items stored so far. The lambda goes on writing through arr, so
    // adopt must keep this same pointer.
    wbx::OwnedValue owned = wbx::OwnedValue::adopt(type, v);
    qz_data_type_t et = qz_array_element_type(type);
    size_t i = 0;
    const bool ok = eachListItem(body, [&](std::string_view part) {
        qz_value_t e{};
        if (!(qz_type_is_pointer(et) ? parsePointer(et, part, &e) : parseScalar(et, part, &e))) {
            return false;
        }
        // An item is stored only once it has parsed in full, and i cannot pass the array's size
        // because listCount counted the same commas.
        arr->elements[i++] = e;
        return true;
    });
    if (!ok) return std::nullopt;
    return owned;
}

std::string typeName(qz_data_type_t type) {
    // The range check comes before the index, since a qz_data_type_t may be cast from any number.
    return type >= 0 && type < QZ_DATA_TYPE_COUNT ? kTypeNames[type] : "unknown";
}

std::optional<qz_data_type_t> typeByName(std::string_view name) {
    for (int i = 0; i < QZ_DATA_TYPE_COUNT; ++i) {
        if (name == kTypeNames[i]) return static_cast<qz_data_type_t>(i);
    }
    // Short names are for input only: "str" gives QZ_CHAR_PTR, which typeName writes as
    // "char_ptr". Matching is exact and case-sensitive.
    if (name == "str" || name == "string") return QZ_CHAR_PTR;
    if (name == "u32") return QZ_UINT32;
    if (name == "i32") return QZ_INT32;
    if (name == "u64") return QZ_UINT64;
    if (name == "i64") return QZ_INT64;
    return std::nullopt;
}

std::string plainText(qz_data_type_t type, const qz_value_t& value) {
    std::string out;
    render<false>(out, type, value);
    return out;
}

// Adds to what out already holds, so a caller can build a line from several values without a
// temporary string for each.
void appendPlainText(std::string& out, qz_data_type_t type, const qz_value_t& value) {
    render<false>(out, type, value);
}

std::string jsonText(qz_data_type_t type, const qz_value_t& value) {
    std::string out;
    render<true>(out, type, value);
    return out;
}

std::string jsonString(std::string_view s) {
    std::string out;
    appendJsonString(out, s);
    return out;
}

namespace {

void appendJsonString(std::string& out, std::string_view s) {
    out += '"';
    eachUnit(s, [&](Unit kind, std::string_view bytes, uint32_t cp) {
        switch (kind) {
            case Unit::Printable:
                // Both are single ASCII bytes, so comparing the whole unit cannot match part of a
                // longer character. Other printable text, including non-ASCII, is copied as UTF-8.
                if (bytes == "\"" || bytes == "\\") out += '\\';
                out += bytes;
                return;
            case Unit::Control:
                escapeControl(out, cp, true);
                return;
            case Unit::Invalid:
                // JSON strings are Unicode text: a byte that is not part of valid UTF-8 becomes
                // the replacement character.
                out += "\\ufffd";
                return;
        }
    });
    out += '"';
}

}  // namespace

std::string plainString(std::string_view s) {
    std::string out;
    appendPlainString(out, s);
    return out;
}

void appendPlainString(std::string& out, std::string_view s) {
    // Most text (host names, numbers' neighbours) is printable ASCII without a backslash: as it
    // is.
    if (std::all_of(s.begin(), s.end(),
                    [](char c) { return c >= 0x20 && c < 0x7F && c != '\\'; })) {
        // Bytes from 0x80 up fail the test above whether char is signed (below 0x20) or unsigned
        // (not below 0x7F), so UTF-8 text takes the slower path and is checked.
        out += s;
        return;
    }
    eachUnit(s, [&](Unit kind, std::string_view bytes, uint32_t cp) {
        switch (kind) {
            case Unit::Printable:
                // Doubling the backslash keeps the output unambiguous: the four typed characters
                // \x41 come out as \\x41, while \xff with one backslash stands for a real byte.
                // Quotes are left alone in plain text.
                if (bytes == "\\") out += '\\';
                out += bytes;
                return;
            case Unit::Control:
                escapeControl(out, cp, false);
                return;
            case Unit::Invalid: {
                char buf[8];
                // Without the inner cast a signed 0xff would widen to ffffffff instead of printing
                // as ff.
                std::snprintf(buf, sizeof buf, "\\x%02x",
                              static_cast<unsigned>(static_cast<unsigned char>(bytes[0])));
                out += buf;
                return;
            }
        }
    });
}

std::string_view stripLineEnd(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    // The result is a view into the caller's text, so it is valid only as long as that text is.
    return s;
}

// The line end has to go first: once escaped it would be the visible characters \n, which
// stripLineEnd does not recognise. "two\nlines\r\n" keeps its inner break as \n and loses the end.
std::string messageText(std::string_view s) { return plainString(stripLineEnd(s)); }

std::string lastError() {
    cu_error_t* err = nullptr;
    std::string text = "unknown error";
    if (cu_get_error_1(&err) == 0 && err != nullptr) {
        char* msg = nullptr;
        if (cu_get_errmsg_1(err, &msg) == 0 && msg != nullptr) {
            // The message is copied before it is released, and it is released before the error
            // handle it was obtained from. If either call fails or gives null, the text stays
            // "unknown error".
            text = msg;
            cu_rel_errmsg_1(msg);
        }
        cu_rel_error_1(err);
    }
    return text;
}

}  // namespace nimba::wbxcli
