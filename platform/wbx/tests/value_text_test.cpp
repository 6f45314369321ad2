// The wbx command's value texts: every type reads what it should and refuses what does not
// fit (range, form, trailing characters), and writes back the same text.
#include "value_text.h"

#include <gtest/gtest.h>

namespace nimba::wbxcli {
namespace {

TEST(ValueText, ParseAndWrite) {
    struct Case {
        qz_data_type_t type;
        const char* in;
        const char* plain;  // nullptr: refused
        const char* json;
    };
    const Case cases[] = {
        {QZ_UINT32, "5", "5", "5"},
        {QZ_UINT32, "0x10", "16", "16"},
        {QZ_UINT32, "4294967296", nullptr, nullptr},
        {QZ_UINT32, "-1", nullptr, nullptr},
        {QZ_UINT32, "5x", nullptr, nullptr},
        {QZ_UINT32, "", nullptr, nullptr},
        {QZ_INT32, "-2147483648", "-2147483648", "-2147483648"},
        {QZ_INT32, "2147483648", nullptr, nullptr},
        {QZ_UINT64, "0xffffffffffffffff", "18446744073709551615", "18446744073709551615"},
        {QZ_INT64, "-9", "-9", "-9"},
        {QZ_FLOAT64, "2.5", "2.5", "2.5"},
        {QZ_FLOAT64, "2.5.1", nullptr, nullptr},
        {QZ_CHAR_PTR, "say \"hi\"", "say \"hi\"", "\"say \\\"hi\\\"\""},
        {QZ_CHAR_PTR, "", "", "\"\""},
        {QZ_BINARY_PTR, "00ff", "00ff", "\"00ff\""},
        {QZ_BINARY_PTR, "0f0", nullptr, nullptr},
        {QZ_RSRC_HANDLE_PTR, "00000001-00112233445566778899aabbccddeeff",
         "00000001-00112233445566778899aabbccddeeff",
         "\"00000001-00112233445566778899aabbccddeeff\""},
        {QZ_RSRC_HANDLE_PTR, "00000001-0011", nullptr, nullptr},
        {QZ_UINT64_ARRAY, "1,2,0x3", "{1,2,3}", "[1, 2, 3]"},
        {QZ_UINT64_ARRAY, "{}", "{}", "[]"},
        {QZ_UINT64_ARRAY, "1,x", nullptr, nullptr},
        {QZ_CHAR_PTR_ARRAY, "{a,b}", "{a,b}", "[\"a\", \"b\"]"},
        {QZ_SD_PTR, "1", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(typeName(c.type)) + " " + c.in);
        auto v = parseValue(c.type, c.in);
        if (c.plain == nullptr) {
            EXPECT_FALSE(v.has_value());
            continue;
        }
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(plainText(v->type(), v->value()), c.plain);
        EXPECT_EQ(jsonText(v->type(), v->value()), c.json);
    }
}

TEST(ValueText, TypeNamesAndControlCharacters) {
    for (int t = 0; t < QZ_DATA_TYPE_COUNT; ++t) {
        auto back = typeByName(typeName(static_cast<qz_data_type_t>(t)));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, t);
    }
    EXPECT_FALSE(typeByName("nonsense").has_value());
    EXPECT_EQ(jsonString("a\nb\x01"), "\"a\\nb\\u0001\"");
}

}  // namespace
}  // namespace nimba::wbxcli
