// Code-set conversion between a code set and UTF-8 over iconv(3), and the family's UTF-8 mode.
// A handle owns one iconv descriptor and the mutex that keeps two threads from using it at
// once (an iconv descriptor carries shift state). A conversion starts from the initial state,
// grows its output as needed, and refuses input with bytes invalid in the source code set.
#include <errno.h>
#include <iconv.h>
#include <langinfo.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <new>
#include <string>
#include <system_error>

#include "cu/cu.h"
#include "cu/thread_annotations.h"

struct cu_iconv {
    // Its shift state is the descriptor's: one conversion at a time.
    iconv_t cd GUARDED_BY(use);
    nimba::Mutex use;
};

namespace {

const iconv_t kBadCd = reinterpret_cast<iconv_t>(-1);

bool isUtf8Name(const char* cs) {
    return cs != nullptr && (strcasecmp(cs, "UTF-8") == 0 || strcasecmp(cs, "UTF8") == 0);
}

}  // namespace

extern "C" int cu_iconv_open_1(const char* codeset, int direction, cu_iconv_t** handle) {
    if (handle == nullptr) return CU_EINVAL;
    *handle = nullptr;
    if (direction != CU_ICONV_TO_UTF8 && direction != CU_ICONV_FROM_UTF8) return CU_EINVAL;
    if (codeset == nullptr || codeset[0] == '\0') codeset = nl_langinfo(CODESET);
    if (codeset == nullptr || codeset[0] == '\0') return CU_ENOCONV;
    errno = 0;
    iconv_t cd =
        direction == CU_ICONV_TO_UTF8 ? iconv_open("UTF-8", codeset) : iconv_open(codeset, "UTF-8");
    if (cd == kBadCd) {
        switch (errno) {
            case EINVAL:
                return CU_ENOCONV;
            case ENOMEM:
                return CU_ENOMEM;
            case EMFILE:
            case ENFILE:
                return CU_EAGAIN;
            default:
                return CU_EINTERNAL;
        }
    }
    cu_iconv_t* h = new (std::nothrow) cu_iconv_t{cd, {}};
    if (h == nullptr) {
        iconv_close(cd);
        return CU_ENOMEM;
    }
    *handle = h;
    return CU_OK;
}

extern "C" int cu_iconv_str_1(cu_iconv_t* handle, const char* in, size_t in_len, char** out,
                              size_t* out_len) {
    if (out != nullptr) *out = nullptr;
    if (out_len != nullptr) *out_len = 0;
    if (handle == nullptr) return CU_EBADHANDLE;
    if (out == nullptr || out_len == nullptr || (in == nullptr && in_len > 0)) return CU_EINVAL;
    // A terminator given with the input is not converted; the output gets its own.
    if (in_len > 0 && in[in_len - 1] == '\0') --in_len;
    try {
        nimba::MutexLock lock(handle->use);
        iconv(handle->cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
        std::string buf(in_len * 4 + 16, '\0');
        char* src = const_cast<char*>(in);
        size_t srcLeft = in_len;
        size_t used = 0;
        // The input, then the shift sequence back to the initial state (stateful code sets).
        for (bool flush = false;;) {
            char* dst = buf.data() + used;
            size_t dstLeft = buf.size() - used;
            size_t r = flush ? iconv(handle->cd, nullptr, nullptr, &dst, &dstLeft)
                             : iconv(handle->cd, &src, &srcLeft, &dst, &dstLeft);
            used = buf.size() - dstLeft;
            if (r == static_cast<size_t>(-1)) {
                if (errno == E2BIG) {
                    buf.resize(buf.size() * 2);
                    continue;
                }
                if (!flush && (errno == EILSEQ || errno == EINVAL)) return CU_EBADSTR;
                return CU_EINTERNAL;
            }
            if (flush) break;
            if (srcLeft == 0) flush = true;
        }
        char* result = static_cast<char*>(malloc(used + 1));
        if (result == nullptr) return CU_ENOMEM;
        memcpy(result, buf.data(), used);
        result[used] = '\0';
        *out = result;
        *out_len = used + 1;
        return CU_OK;
    } catch (const std::bad_alloc&) {
        return CU_ENOMEM;
    } catch (const std::system_error&) {
        return CU_EINTERNAL;
    }
}

extern "C" int cu_iconv_close_1(cu_iconv_t* handle) {
    if (handle == nullptr) return CU_EBADHANDLE;
    int rc;
    {
        nimba::MutexLock lock(handle->use);
        rc = iconv_close(handle->cd) == 0 ? CU_OK : CU_EINTERNAL;
    }
    delete handle;
    return rc;
}

extern "C" int cu_utf8_is_assumed_1(void) {
    const char* assume = getenv("QZ_ASSUME_UTF8");
    if (assume != nullptr && strcmp(assume, "1") == 0) return 1;
    return isUtf8Name(nl_langinfo(CODESET)) ? 1 : 0;
}

extern "C" int cu_get_utf8_locale_1(const char* locale, char** utf8_locale) {
    if (utf8_locale == nullptr) return CU_EINVAL;
    *utf8_locale = nullptr;
    if (locale == nullptr || locale[0] == '\0') return CU_EINVAL;
    try {
        std::string name = locale;
        std::string modifier;
        size_t at = name.find('@');
        if (at != std::string::npos) {
            modifier = name.substr(at);
            name.resize(at);
        }
        size_t dot = name.find('.');
        if (dot != std::string::npos) name.resize(dot);
        if (name.empty()) return CU_EINVAL;
        const char* base = name == "POSIX" ? "C" : name.c_str();
        std::string result = std::string(base) + ".UTF-8" + modifier;
        *utf8_locale = strdup(result.c_str());
    } catch (const std::bad_alloc&) {
        return CU_ENOMEM;
    }
    return *utf8_locale ? CU_OK : CU_ENOMEM;
}
