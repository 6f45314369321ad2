// Message texts as formats: every printf conversion family, positional or not, and texts that
// cannot be used as formats, which take no argument and are shown as they stand.
#include "../message_format.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <wchar.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "cu/cu.h"

namespace {

struct RecordPtr {
    cu_error_t* p = nullptr;
    ~RecordPtr() { cu_rel_error_1(p); }
};

// The default text of a record packaged with the given arguments, formatted.
std::string formatted(cu_error_t* err) {
    char* msg = nullptr;
    EXPECT_EQ(cu_get_errmsg_1(err, &msg), CU_OK);
    std::string out = msg ? msg : "<none>";
    cu_rel_errmsg_1(msg);
    return out;
}

#define PKG(text, ...)                                                                         \
    [] {                                                                                       \
        cu_error_t* e = nullptr;                                                               \
        EXPECT_EQ(cu_pkg_error_1(&e, 1, nullptr, nullptr, 0, -1, text, ##__VA_ARGS__), CU_OK); \
        return e;                                                                              \
    }

TEST(CuMessageFormat, EveryConversionFamily) {
    struct Case {
        const char* name;
        std::function<cu_error_t*()> make;
        const char* expected;
    };
    const Case cases[] = {
        {"mixed positional types, one used twice",
         PKG("%1$s has %2$d disks of %3$5.2f GB, id 0x%4$llx, flags 0x%5$x; %1$s again.", "n1", 3,
             1.5, 0xabcdefULL << 20, 0x1fu),
         "n1 has 3 disks of  1.50 GB, id 0xabcdef00000, flags 0x1f; n1 again."},
        {"positions out of order", PKG("%3$s-%1$d-%2$s", 1, "two", "three"), "three-1-two"},
        {"plain conversions and length modifiers",
         PKG("%s=%d %u %ld %lu %hhd %hd %c %i %o %X %%", "a", -5, 7u, -9L, 10UL, 300, 70000, 'x',
             12, 8u, 0xabu),
         "a=-5 7 -9 10 44 4464 x 12 10 AB %"},
        {"flags, widths and precisions",
         PKG("[%-6s][%06.2f][%+d][% d][%#x][%#o][%.3s][%e][%G][%a][%F][%E][%g][%A]", "ab", 3.14159,
             5, 7, 255u, 8u, "abcdef", 1234.5, 0.0001, 1.0, 2.5, 10.0, 0.5, 2.0),
         "[ab    ][003.14][+5][ 7][0xff][010][abc][1.234500e+03][0.0001][0x1p+0][2.500000]"
         "[1.000000E+01][0.5][0X1P+1]"},
        {"'*' widths and precisions", PKG("[%*d][%-*.*s]", 5, 42, 6, 2, "xyz"), "[   42][xy    ]"},
        {"positional '*' width", PKG("[%2$*1$d]", 4, 7), "[   7]"},
        {"negative '*' width left-justifies", PKG("[%*d][%.*s]", -4, 1, -1, "all"), "[1   ][all]"},
        {"64-bit modifiers and long double",
         PKG("%jd %zu %td %qd %lld %llu %Lf %lli", (intmax_t)-1, (size_t)2, (ptrdiff_t)3,
             (long long)4, LLONG_MIN, ULLONG_MAX, (long double)2.5, -6LL),
         "-1 2 3 4 -9223372036854775808 18446744073709551615 2.500000 -6"},
        {"NULL strings", PKG("%1$s|%3$5s|%2$d", (const char*)nullptr, 9, (const char*)nullptr),
         "(null)|(null)|9"},
        {"pointer", PKG("%p", (void*)0x1234), "0x1234"},
        {"wide string and character", PKG("%ls %lc %S", L"wide", (wint_t)L'z', L"S"), "wide z S"},
        {"one position read signed and unsigned", PKG("%1$d %1$x", -1), "-1 ffffffff"},
        {"no conversion at all", PKG("just text"), "just text"},
        // Texts that are not usable formats read no argument and stand as they are.
        {"%n is refused", PKG("count%n", (int*)nullptr), "count%n"},
        {"%m is refused", PKG("err %m"), "err %m"},
        {"positional and plain mixed", PKG("%1$s %s", "a", "b"), "%1$s %s"},
        {"a position left out", PKG("%1$s %3$s", "a", "b", "c"), "%1$s %3$s"},
        {"one position with two types", PKG("%1$s %1$d", "a"), "%1$s %1$d"},
        {"a position beyond the limit", PKG("%99$s", "a"), "%99$s"},
        {"a text cut off in a conversion", PKG("100%"), "100%"},
        {"an unknown conversion", PKG("%w"), "%w"},
        {"a width too large", PKG("%999999d", 1), "%999999d"},
        {"a length modifier the conversion has not", PKG("%hs %Lp", "a", (void*)0), "%hs %Lp"},
    };
    for (const Case& c : cases) {
        RecordPtr e{c.make()};
        ASSERT_NE(e.p, nullptr) << c.name;
        EXPECT_EQ(formatted(e.p), c.expected) << c.name;
    }
}

TEST(CuMessageFormat, ArgumentsTakeTheirTypeFromTheConversion) {
    RecordPtr e{PKG("%1$s %2$d 0x%3$x %4$lld %5$llu %6$5.2f %7$p %8$c %9$hhx %*d", "s", -2, 3u,
                    -4LL, 5ULL, 6.0, (void*)7, 'c', 9u, 3, 10)()};
    ASSERT_NE(e.p, nullptr);
    // The last text mixes positional and plain conversions: not usable, so no arguments.
    EXPECT_EQ(e.p->cu_arg_cnt, 0u);

    RecordPtr f{PKG("%1$s %2$d 0x%3$x %4$lld %5$llu %6$5.2f %7$p %8$c %9$hhx %10$*11$d", "s", -2,
                    3u, -4LL, 5ULL, 6.0, (void*)7, 'c', 9u, 10, 3)()};
    ASSERT_NE(f.p, nullptr);
    const cu_arg_type_t expected[] = {CU_ARG_CHAR_PTR, CU_ARG_INT32,  CU_ARG_UINT32, CU_ARG_INT64,
                                      CU_ARG_UINT64,   CU_ARG_DOUBLE, CU_ARG_PTR,    CU_ARG_INT32,
                                      CU_ARG_UINT32,   CU_ARG_INT32,  CU_ARG_INT32};
    ASSERT_EQ(f.p->cu_arg_cnt, std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i)
        EXPECT_EQ(f.p->cu_args[i].cu_arg_type, expected[i]) << "argument " << i + 1;
    EXPECT_STREQ(f.p->cu_args[0].cu_arg_value.cu_arg_char_ptr, "s");
    EXPECT_EQ(f.p->cu_args[3].cu_arg_value.cu_arg_int64, -4);
    EXPECT_EQ(formatted(f.p), "s -2 0x3 -4 5  6.00 0x7 c 9  10");
}

TEST(CuMessageFormat, AgreementWithStoredArguments) {
    cu_error_arg_t args[3] = {};
    args[0].cu_arg_type = CU_ARG_CHAR_PTR;
    args[0].cu_arg_value.cu_arg_char_ptr = const_cast<char*>("host");
    args[1].cu_arg_type = CU_ARG_INT32;
    args[1].cu_arg_value.cu_arg_int32 = 17;
    args[2].cu_arg_type = CU_ARG_UINT64;
    args[2].cu_arg_value.cu_arg_uint64 = 0xffULL;
    struct Case {
        const char* text;
        bool agrees;
        const char* rendered;
    };
    const Case cases[] = {
        {"%1$s %2$d %3$llx", true, "host 17 ff"},
        {"%3$llu, %1$s", true, "255, host"},    // a translation may leave an argument out
        {"%2$x", true, "11"},                   // signed and unsigned of one width agree
        {"%s %d", true, "host 17"},             // plain conversions count from the first
        {"%1$d", false, "%1$d"},                // a string shown as a number
        {"%3$d", false, "%3$d"},                // a 64-bit value shown as 32 bits
        {"%4$s beyond", false, "%4$s beyond"},  // more arguments than the record has
        {"%1$s %n", false, "%1$s %n"},          // not a usable format
    };
    for (const Case& c : cases) {
        nimba::cu::MessageFormat f(c.text);
        EXPECT_EQ(f.agrees(args, 3), c.agrees) << c.text;
        EXPECT_EQ(f.render(args, 3), c.rendered) << c.text;
    }
}

}  // namespace

namespace {

// Texts made of conversion fragments in random order, rendered against a short argument list:
// whatever a text asks for, only the stored arguments are read (AddressSanitizer watches),
// and a text that cannot be rendered comes back as it stands.
TEST(CuMessageFormat, ArbitraryTextsNeverReadPastTheArguments) {
    const char* const bits[] = {
        "%", "1$", "2$", "3$", "9$", "*",  "*2$", ".", "5",     "-",  "0", "#",    "h",    "hh",
        "l", "ll", "L",  "q",  "j",  "z",  "t",   "d", "s",     "x",  "f", "c",    "p",    "n",
        "m", "%%", "S",  "C",  "lc", "ls", "a",   "G", "text ", "\n", "$", "4096", "99999"};
    cu_error_arg_t args[2] = {};
    args[0].cu_arg_type = CU_ARG_CHAR_PTR;
    args[0].cu_arg_value.cu_arg_char_ptr = const_cast<char*>("arg");
    args[1].cu_arg_type = CU_ARG_INT32;
    args[1].cu_arg_value.cu_arg_int32 = 12;
    unsigned seed = 12345;
    auto rnd = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        int n = 1 + static_cast<int>(rnd() % 8);
        for (int k = 0; k < n; ++k) text += bits[rnd() % std::size(bits)];
        nimba::cu::MessageFormat f(text.c_str());
        std::string out = f.render(args, 2);
        if (!f.agrees(args, 2)) {
            EXPECT_EQ(out, text);
        }
        EXPECT_LE(out.size(), text.size() + 3 * nimba::cu::MessageFormat::kMaxWidth + 64);
    }
}

}  // namespace
