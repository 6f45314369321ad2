// Code sets: conversion to and from UTF-8, input with invalid bytes, the UTF-8 mode and the
// UTF-8 variants of locale names.
#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>

#include <string>

#include "cu/cu.h"

namespace {

// Closes its handle when the scope ends, so an ASSERT_ that returns early from a test body still
// releases it. The null check covers an open that failed and left h unset.
struct Handle {
    cu_iconv_t* h = nullptr;
    ~Handle() {
        if (h) cu_iconv_close_1(h);
    }
};

TEST(CuCodeSet, Conversions) {
    struct Case {
        const char* codeset;
        int direction;
        std::string in;   // without terminator
        // When true the length passed is in.size() + 1, so "caf\xe9" goes in as 5 bytes instead of
        // 4; the expected output is the same either way.
        bool terminated;  // pass the terminator in the length
        int rc;
        std::string out;
    };
    // The UTF-16LE row gives its length, 4, because a plain literal would end at the first zero
    // byte. In the last row 5000 input bytes grow to 10000, so the result cannot fit in a buffer
    // the size of the input.
    const Case cases[] = {
        {"ISO-8859-1", CU_ICONV_TO_UTF8, "caf\xe9", true, CU_OK, "caf\xc3\xa9"},
        {"ISO-8859-1", CU_ICONV_TO_UTF8, "caf\xe9", false, CU_OK, "caf\xc3\xa9"},
        {"ISO-8859-1", CU_ICONV_FROM_UTF8, "caf\xc3\xa9", true, CU_OK, "caf\xe9"},
        {"ISO-8859-1", CU_ICONV_FROM_UTF8, "bad \xff byte", true, CU_EBADSTR, ""},
        {"ISO-8859-1", CU_ICONV_FROM_UTF8, "cut \xc3", false, CU_EBADSTR, ""},
        {"ISO-8859-1", CU_ICONV_FROM_UTF8, "\xe2\x82\xac", true, CU_EBADSTR, ""},  // no euro
        {"UTF-8", CU_ICONV_TO_UTF8, "x\xc0\xafy", true, CU_EBADSTR, ""},           // overlong form
        {"ASCII", CU_ICONV_TO_UTF8, "high \x80", true, CU_EBADSTR, ""},
        {"ASCII", CU_ICONV_TO_UTF8, "", true, CU_OK, ""},
        {"UTF-16LE", CU_ICONV_FROM_UTF8, "ab", false, CU_OK, std::string("a\0b\0", 4)},
        {"ISO-8859-1", CU_ICONV_TO_UTF8, std::string(5000, '\xe9'), false, CU_OK,
         [] {
             std::string s;
             for (int i = 0; i < 5000; ++i) s += "\xc3\xa9";
             return s;
         }()},
    };
    for (const Case& c : cases) {
        Handle h;
        ASSERT_EQ(cu_iconv_open_1(c.codeset, c.direction, &h.h), CU_OK) << c.codeset;
        // Starts as a non-null marker, so the null check in the failure branch proves that the
        // call itself cleared the pointer.
        char* out = reinterpret_cast<char*>(1);
        size_t outLen = 99;
        std::string in = c.in;
        int rc = cu_iconv_str_1(h.h, in.c_str(), in.size() + (c.terminated ? 1 : 0), &out, &outLen);
        EXPECT_EQ(rc, c.rc) << c.codeset << " " << c.in;
        if (rc == CU_OK) {
            ASSERT_NE(out, nullptr);
            // The reported length counts one terminating byte, whether or not the input carried
            // one: "caf\xc3\xa9" is 5 bytes and gives 6.
            EXPECT_EQ(outLen, c.out.size() + 1);
            // Built from pointer and length so that the zero bytes inside UTF-16LE output are
            // compared too.
            EXPECT_EQ(std::string(out, outLen - 1), c.out);
            EXPECT_EQ(out[outLen - 1], '\0');
        } else {
            EXPECT_EQ(out, nullptr);
        }
        free(out);
    }
}

TEST(CuCodeSet, HandleSurvivesAFailedConversion) {
    Handle h;
    ASSERT_EQ(cu_iconv_open_1("ISO-8859-1", CU_ICONV_FROM_UTF8, &h.h), CU_OK);
    char* out = nullptr;
    size_t len = 0;
    // A lone lead byte ends the input in the middle of a character; nothing of it may carry over
    // into the next call on the same handle.
    EXPECT_EQ(cu_iconv_str_1(h.h, "\xc3", 1, &out, &len), CU_EBADSTR);
    // Length 5 is four bytes of text plus the terminator.
    ASSERT_EQ(cu_iconv_str_1(h.h, "ok\xc3\xa9", 5, &out, &len), CU_OK);
    EXPECT_STREQ(out, "ok\xe9");
    free(out);
}

TEST(CuCodeSet, OpenRefusals) {
    cu_iconv_t* h = nullptr;
    EXPECT_EQ(cu_iconv_open_1("NO-SUCH-CODESET-42", CU_ICONV_TO_UTF8, &h), CU_ENOCONV);
    EXPECT_EQ(h, nullptr);
    // 7 is neither of the two directions.
    EXPECT_EQ(cu_iconv_open_1("ISO-8859-1", 7, &h), CU_EINVAL);
    EXPECT_EQ(cu_iconv_open_1("ISO-8859-1", CU_ICONV_TO_UTF8, nullptr), CU_EINVAL);
    char* out = nullptr;
    size_t len = 0;
    EXPECT_EQ(cu_iconv_str_1(nullptr, "x", 1, &out, &len), CU_EBADHANDLE);
    EXPECT_EQ(cu_iconv_close_1(nullptr), CU_EBADHANDLE);
    // The current locale's code set (NULL or "") always has a conversion.
    Handle cur;
    EXPECT_EQ(cu_iconv_open_1(nullptr, CU_ICONV_TO_UTF8, &cur.h), CU_OK);
}

TEST(CuCodeSet, Utf8Mode) {
    unsetenv("QZ_ASSUME_UTF8");
    // Pins the locale to one that is not UTF-8, so the next results depend on the variable alone.
    ASSERT_NE(setlocale(LC_ALL, "C"), nullptr);
    EXPECT_EQ(cu_utf8_is_assumed_1(), 0);
    setenv("QZ_ASSUME_UTF8", "1", 1);
    EXPECT_EQ(cu_utf8_is_assumed_1(), 1);
    // Only the value changes here: being set is not enough, and "yes" does not turn the mode on.
    setenv("QZ_ASSUME_UTF8", "yes", 1);
    EXPECT_EQ(cu_utf8_is_assumed_1(), 0);
    // With the variable gone, the UTF-8 locale alone must turn the mode on.
    unsetenv("QZ_ASSUME_UTF8");
    ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
    EXPECT_EQ(cu_utf8_is_assumed_1(), 1);
    // The locale is process-wide, so it is put back for tests that run later.
    setlocale(LC_ALL, "C");
}

TEST(CuCodeSet, Utf8LocaleNames) {
    struct Case {
        const char* in;
        int rc;
        const char* out;
    };
    // The code set between '.' and '@' is replaced and the modifier kept, as in the @euro row. A
    // name with nothing before the '.' is refused like an empty one.
    const Case cases[] = {
        {"de_DE", CU_OK, "de_DE.UTF-8"},
        {"de_DE.ISO-8859-1", CU_OK, "de_DE.UTF-8"},
        {"de_DE.ISO-8859-15@euro", CU_OK, "de_DE.UTF-8@euro"},
        {"en_US.UTF-8", CU_OK, "en_US.UTF-8"},
        {"C", CU_OK, "C.UTF-8"},
        {"POSIX", CU_OK, "C.UTF-8"},
        {"ja", CU_OK, "ja.UTF-8"},
        {"", CU_EINVAL, nullptr},
        {".UTF-8", CU_EINVAL, nullptr},
        {nullptr, CU_EINVAL, nullptr},
    };
    for (const Case& c : cases) {
        char* out = nullptr;
        EXPECT_EQ(cu_get_utf8_locale_1(c.in, &out), c.rc) << (c.in ? c.in : "NULL");
        if (c.out) {
            EXPECT_STREQ(out, c.out);
        } else {
            EXPECT_EQ(out, nullptr);
        }
        // The caller owns the returned name; for refused names this frees null, which does
        // nothing.
        free(out);
    }
}

}  // namespace
