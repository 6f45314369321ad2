// Typed values as control words (see element_words.h).
#include "element_words.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qz/values.h"

namespace simnodes {

namespace {

// Parses all of s as one integer in base 0, so "0x10" is 16 and "010" is 8. A signed result
// travels as its 64-bit two's complement pattern, which the caller casts back. *out may have been
// written even when the answer is false.
bool number(const std::string& s, bool isSigned, uint64_t* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    // strtoll and strtoull set errno on overflow but never clear it, so an old error would
    // otherwise fail a good number.
    errno = 0;
    if (isSigned) {
        long long v = std::strtoll(s.c_str(), &end, 0);
        *out = static_cast<uint64_t>(v);
    } else {
        // strtoull accepts a minus sign and wraps, which would turn "-1" into
        // 18446744073709551615.
        if (s[0] == '-') return false;
        *out = std::strtoull(s.c_str(), &end, 0);
    }
    // Refuses overflow and trailing text such as "7x".
    return errno == 0 && *end == '\0';
}

char* dup(const std::string& s) {
    char* p = ::strdup(s.c_str());
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

std::string describeElement(const qz_structured_data_element_t& e) {
    // The longest text put here is "u64:" with 20 digits, 24 characters and the terminator.
    char b[64];
    switch (e.data_type) {
        case QZ_INT32:
            std::snprintf(b, sizeof b, "i32:%" PRId32, e.value.val_int32);
            return b;
        case QZ_UINT32:
            std::snprintf(b, sizeof b, "u32:%" PRIu32, e.value.val_uint32);
            return b;
        case QZ_UINT64:
            std::snprintf(b, sizeof b, "u64:%" PRIu64, e.value.val_uint64);
            return b;
        case QZ_UNKNOWN:
            return "unknown";
        case QZ_CHAR_PTR:
            return e.value.ptr_char == nullptr ? "null:s" : std::string("s:") + e.value.ptr_char;
        case QZ_BINARY_PTR:
            // Only the length is shown, so parsing the word again gives zero bytes in place of the
            // contents.
            return e.value.ptr_binary == nullptr
                       ? "null:b"
                       : "b:" + std::to_string(e.value.ptr_binary->length);
        case QZ_CHAR_PTR_ARRAY: {
            if (e.value.ptr_array == nullptr) return "null:sa";
            std::string out = "sa:";
            // Elements are joined without escaping: one that holds a comma comes back from
            // parseElementWord as two, and a NULL one comes back as the text "(null)".
            for (uint32_t i = 0; i < e.value.ptr_array->element_count; ++i) {
                if (i > 0) out += ",";
                const char* s = e.value.ptr_array->elements[i].ptr_char;
                out += s != nullptr ? s : "(null)";
            }
            return out;
        }
        default:
            // A form parseElementWord does not accept; it is for reading only.
            return "type:" + std::to_string(static_cast<int>(e.data_type));
    }
}

bool parseElementWord(const std::string& word, nimba::wbx::OwnedValue* out) {
    using nimba::wbx::OwnedValue;
    qz_value_t v{};
    if (word == "unknown") {
        *out = OwnedValue::adopt(QZ_UNKNOWN, v);
        return true;
    }
    // Only the first colon separates, so "s:a:b" is the string "a:b".
    size_t colon = word.find(':');
    if (colon == std::string::npos) return false;
    std::string type = word.substr(0, colon), text = word.substr(colon + 1);
    uint64_t n = 0;
    if (type == "u32" || type == "i32" || type == "u64") {
        if (!number(text, type == "i32", &n)) return false;
        if (type == "u32") {
            // Without this the cast would wrap: "u32:4294967296" would become 0.
            if (n > UINT32_MAX) return false;
            v.val_uint32 = static_cast<uint32_t>(n);
            *out = OwnedValue::adopt(QZ_UINT32, v);
        } else if (type == "i32") {
            v.val_int32 = static_cast<int32_t>(static_cast<int64_t>(n));
            *out = OwnedValue::adopt(QZ_INT32, v);
        } else {
            v.val_uint64 = n;
            *out = OwnedValue::adopt(QZ_UINT64, v);
        }
        return true;
    }
    if (type == "s") {
        v.ptr_char = dup(text);
        *out = OwnedValue::adopt(QZ_CHAR_PTR, v);
        return true;
    }
    if (type == "b") {
        // The cap bounds what one control word can make the simulator allocate.
        if (!number(text, false, &n) || n > 65536) return false;
        std::vector<unsigned char> zeros(n);
        v.ptr_binary = qz_binary_new(zeros.data(), static_cast<uint32_t>(n));
        if (v.ptr_binary == nullptr) throw std::bad_alloc();
        *out = OwnedValue::adopt(QZ_BINARY_PTR, v);
        return true;
    }
    if (type == "sa") {
        std::vector<std::string> parts;
        size_t pos = 0;
        // Empty parts between commas are kept but a trailing comma adds none: "a,,b" gives "a",
        // "", "b", while "a," gives just "a". Empty text gives an array of no elements.
        while (pos < text.size()) {
            size_t comma = text.find(',', pos);
            if (comma == std::string::npos) comma = text.size();
            parts.push_back(text.substr(pos, comma - pos));
            pos = comma + 1;
        }
        v.ptr_array = qz_array_new(static_cast<uint32_t>(parts.size()));
        if (v.ptr_array == nullptr) throw std::bad_alloc();
        *out = OwnedValue::adopt(QZ_CHAR_PTR_ARRAY, v);
        // Filled after the adoption, through the pointer v still holds, so that the array already
        // has an owner if dup throws.
        for (size_t i = 0; i < parts.size(); ++i) v.ptr_array->elements[i].ptr_char = dup(parts[i]);
        return true;
    }
    // No pointer has been stored in v on this path, so just the type differs between the three.
    if (type == "null") {
        if (text == "s") {
            *out = OwnedValue::adopt(QZ_CHAR_PTR, v);
        } else if (text == "b") {
            *out = OwnedValue::adopt(QZ_BINARY_PTR, v);
        } else if (text == "sa") {
            *out = OwnedValue::adopt(QZ_CHAR_PTR_ARRAY, v);
        } else {
            return false;
        }
        return true;
    }
    return false;
}

}  // namespace simnodes
