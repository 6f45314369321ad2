// UTF-8 to and from Java strings (see jni_strings.h).
#include "jni_strings.h"

#include <cstring>
#include <vector>

#include "java_vm.h"

namespace brannoc {

namespace {

// U+FFFD is the replacement for whatever either direction cannot carry over, so a bad character
// costs one mark and the rest of the text survives.
constexpr char16_t kReplacement = 0xFFFD;

// The code point at s[*i] (advancing *i), or U+FFFD for a byte that starts no valid sequence.
char32_t decodeOne(const unsigned char* s, size_t n, size_t* i) {
    unsigned char b = s[*i];
    if (b < 0x80) {
        ++*i;
        return b;
    }
    // Lead bytes 0x80 to 0xC1 and 0xF5 to 0xFF get length 0: continuation bytes, the two leads
    // that could only begin overlong forms, and leads beyond U+10FFFF.
    int len = b >= 0xC2 && b <= 0xDF   ? 2
              : b >= 0xE0 && b <= 0xEF ? 3
              : b >= 0xF0 && b <= 0xF4 ? 4
                                       : 0;
    // A sequence cut short by the end of the text gives up only its lead byte. *i moves forward on
    // every path, which javaString's loop needs in order to end.
    if (len == 0 || *i + len > n) {
        ++*i;
        return kReplacement;
    }
    // The mask drops the length bits of the lead byte. E2 82 AC, for instance, gives 0x2, then
    // 0x82, then 0x20AC.
    char32_t cp = b & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
        unsigned char c = s[*i + k];
        if ((c & 0xC0) != 0x80) {
            ++*i;
            return kReplacement;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    // Two-byte overlong forms were already excluded by the lead byte. ED A0 80 decodes to the
    // surrogate 0xD800 and so becomes three U+FFFD, one for each byte.
    bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++*i;
        return kReplacement;
    }
    *i += len;
    return cp;
}

void appendUtf8(std::string* out, char32_t cp) {
    if (cp < 0x80) {
        *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out += static_cast<char>(0xC0 | (cp >> 6));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out += static_cast<char>(0xE0 | (cp >> 12));
        *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out += static_cast<char>(0xF0 | (cp >> 18));
        *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

jstring javaString(JNIEnv* env, const char* text) {
    if (text == nullptr) return nullptr;
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    const size_t n = strlen(text);
    std::vector<jchar> units;
    // No sequence yields more units than it has bytes (four bytes make two units), so n is enough.
    units.reserve(n);
    for (size_t i = 0; i < n;) {
        char32_t cp = decodeOne(s, n, &i);
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600 here and becomes the pair 0xD83D, 0xDE00.
            cp -= 0x10000;
            units.push_back(static_cast<jchar>(0xD800 + (cp >> 10)));
            units.push_back(static_cast<jchar>(0xDC00 + (cp & 0x3FF)));
        } else {
            units.push_back(static_cast<jchar>(cp));
        }
    }
    jstring result = env->NewString(units.data(), static_cast<jsize>(units.size()));
    if (result == nullptr) clearJavaException(env);
    return result;
}

std::optional<std::string> utf8Of(JNIEnv* env, jstring text) {
    if (text == nullptr) return std::nullopt;
    const jsize n = env->GetStringLength(text);
    std::vector<jchar> units(static_cast<size_t>(n));
    if (n > 0) env->GetStringRegion(text, 0, n, units.data());
    // The exception must be cleared here, before the caller makes its next JNI call.
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        return std::nullopt;
    }
    std::string out;
    out.reserve(static_cast<size_t>(n));
    for (jsize i = 0; i < n; ++i) {
        char32_t u = units[static_cast<size_t>(i)];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            u = 0x10000 + ((u - 0xD800) << 10) + (units[static_cast<size_t>(i + 1)] - 0xDC00);
            ++i;
        } else if ((u >= 0xD800 && u <= 0xDFFF) || u == 0) {
            // A NUL kept as it is would end the text early for callers that read it through
            // c_str().
            u = kReplacement;
        }
        appendUtf8(&out, u);
    }
    return out;
}

}  // namespace brannoc
