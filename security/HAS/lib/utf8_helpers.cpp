// Code-set helpers of libqz_has: the two process-wide conversion handles between the
// locale's code set and UTF-8, opened on first need and kept for the life of the process,
// and the conversion of host names to UTF-8 (the form names take in the trusted host list).
#include <langinfo.h>
#include <stdlib.h>

#include "has_internal.h"

extern "C" {
cu_iconv_t* hto_utf8_hdl = nullptr;
cu_iconv_t* hfrom_utf8_hdl = nullptr;
sec_iconv_open_fn sec__iconv_open_call = cu_iconv_open_1;
}

extern "C" int sec__open_utf8_hdl(const char* codeset, int direction, cu_iconv_t** handle) {
    if (codeset == nullptr) {
        return sec__bad_parm("sec__open_utf8_hdl", 1, 0u);
    }
    if (handle == nullptr) {
        return sec__bad_parm("sec__open_utf8_hdl", 3, 0u);
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
        cu_iconv_t* h = nullptr;
        int rc = sec__iconv_open_call(codeset, direction, &h);
        switch (rc) {
            case CU_OK:
                *handle = h;
                return 0;
            case CU_ENOMEM:
                return sec__set_error(QZHAS_E_NOMEM, QZHAS_MSG_NOMEM, "cu_iconv_open", 20);
            case CU_EINTERNAL:
                return sec__set_error(QZHAS_E_INTERNAL, QZHAS_MSG_INTERNAL, "cu_iconv_open", 17,
                                      "sec__utf8_setup");
            case CU_ENOCONV:
                return sec__set_error(QZHAS_E_CODESET, QZHAS_MSG_NOCONV, "sec__utf8_setup",
                                      codeset);
            default:
                break;  // passing trouble: try again
        }
    }
    *handle = nullptr;
    return sec__set_error(QZHAS_E_CODESET, QZHAS_MSG_I18NINIT, "sec__utf8_setup");
}

extern "C" int sec__setup_utf8_hdls(cu_iconv_t** hto, cu_iconv_t** hfrom) {
    if (hto == nullptr) {
        return sec__bad_parm("sec__setup_utf8_hdls", 1, 0u);
    }
    if (hfrom == nullptr) {
        return sec__bad_parm("sec__setup_utf8_hdls", 2, 0u);
    }
    // The code set of the locale in force; the locale itself is left as it is.
    const char* codeset = nl_langinfo(CODESET);
    if (codeset == nullptr) codeset = "";
    if (*hto == nullptr) {
        int rc = sec__open_utf8_hdl(codeset, CU_ICONV_TO_UTF8, hto);
        if (rc != 0) return rc;
    }
    if (*hfrom == nullptr) {
        int rc = sec__open_utf8_hdl(codeset, CU_ICONV_FROM_UTF8, hfrom);
        if (rc != 0) {
            cu_iconv_close_1(*hto);
            *hto = nullptr;
            *hfrom = nullptr;
            return rc;
        }
    }
    return 0;
}

extern "C" int sec__conv_str_to_utf8(const char* str, size_t len, char** utf8, size_t* utf8len) {
    const char* fn = "sec__conv_str_to_utf8";
    if (str == nullptr) return sec__bad_parm(fn, 1, 0u);
    if (len == 0) return sec__bad_parm(fn, 2, 0u);
    if (utf8 == nullptr) return sec__bad_parm(fn, 3, 0u);
    if (utf8len == nullptr) {
        return sec__bad_parm(fn, 4, 0u);
    }
    char* out = nullptr;
    size_t outlen = 0;
    int rc = cu_iconv_str_1(hto_utf8_hdl, str, len, &out, &outlen);
    switch (rc) {
        case CU_OK:
            break;
        case CU_ENOMEM:
            return sec__set_error(QZHAS_E_NOMEM, QZHAS_MSG_NOMEM, "sec_conv_str_to_utf8",
                                  static_cast<int>(len));
        case CU_EINTERNAL:
        case CU_EBADHANDLE:
            return sec__set_error(QZHAS_E_INTERNAL, QZHAS_MSG_INTERNAL, "cu_iconv_open", rc,
                                  "sec_conv_str_to_utf8");
        default:
            return sec__set_error(QZHAS_E_CODESET, QZHAS_MSG_XLATE, "sec_conv_str_to_utf8");
    }
    if (out == nullptr || outlen == 0) {
        // A conversion that answers success must hand back a terminated string.
        free(out);
        return sec__set_error(QZHAS_E_CODESET, QZHAS_MSG_XLATE, "sec_conv_str_to_utf8");
    }
    *utf8 = out;
    *utf8len = outlen;
    return 0;
}
