// The wbx command's value texts: every type reads what it should and refuses what does not
// fit (range, form, trailing characters), and writes back the same text.
#include "value_text.h"

#include <gtest/gtest.h>

#include <cstring>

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

// A handle is written as its header in 8 hex digits, a dash and its 16 id bytes in hex, and
// read back to the same bytes; other forms are refused.
TEST(ValueText, HandlesAreWrittenAndReadBack) {
    qz_resource_handle_t h{};
    h.header = 0x00a1b2c3;
    for (int i = 0; i < 16; ++i) h.id[i] = static_cast<unsigned char>(i * 17);
    const std::string text = handleText(h);
    EXPECT_EQ(text, "00a1b2c3-00112233445566778899aabbccddeeff");
    auto back = parseHandle(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->header, h.header);
    EXPECT_EQ(0, std::memcmp(back->id, h.id, sizeof h.id));
    qz_resource_handle_t top{};
    top.header = 0xffffffff;
    EXPECT_EQ(handleText(top), "ffffffff-00000000000000000000000000000000");
    for (const char* bad : {"", "00a1b2c3", "00a1b2c3_00112233445566778899aabbccddeeff",
                            "00a1b2c3-00112233445566778899aabbccddeefg"}) {
        EXPECT_FALSE(parseHandle(bad).has_value()) << bad;
    }
}

TEST(ValueText, TypeNames) {
    for (int t = 0; t < QZ_DATA_TYPE_COUNT; ++t) {
        auto back = typeByName(typeName(static_cast<qz_data_type_t>(t)));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, t);
    }
    EXPECT_FALSE(typeByName("nonsense").has_value());
}

// Text from a peer never reaches the terminal raw: no value can start a line of its own, send
// an escape sequence or make the JSON invalid, while valid UTF-8 text stays readable.
TEST(ValueText, PeerTextIsEscaped) {
    struct Case {
        const char* name;
        std::string in;
        const char* plain;
        const char* json;
    };
    const Case cases[] = {
        {"plain", "node1.example", "node1.example", "\"node1.example\""},
        {"line ends and tab", "a\nb\r\tc", "a\\nb\\r\\tc", "\"a\\nb\\r\\tc\""},
        {"forged line", "n1\n00000001-00", "n1\\n00000001-00", "\"n1\\n00000001-00\""},
        {"terminal escape", "\x1b[2J", "\\x1b[2J", "\"\\u001b[2J\""},
        {"NUL-free C0 and DEL", "\x01\x7f", "\\x01\\x7f", "\"\\u0001\\u007f\""},
        {"C1 control (CSI)",
         "\xc2\x9b"
         "31m",
         "\\u009b31m", "\"\\u009b31m\""},
        {"valid UTF-8 stays", "h\xc3\xb6st-\xe2\x82\xac-\xf0\x9f\x98\x80",
         "h\xc3\xb6st-\xe2\x82\xac-\xf0\x9f\x98\x80",
         "\"h\xc3\xb6st-\xe2\x82\xac-\xf0\x9f\x98\x80\""},
        {"stray bytes", "a\xff\xfe", "a\\xff\\xfe", "\"a\\ufffd\\ufffd\""},
        {"truncated sequence", "\xe2\x82", "\\xe2\\x82", "\"\\ufffd\\ufffd\""},
        {"overlong slash", "\xc0\xaf", "\\xc0\\xaf", "\"\\ufffd\\ufffd\""},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80",
         "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
        {"quotes and backslashes", "say \"\\x41\"", "say \"\\\\x41\"", "\"say \\\"\\\\x41\\\"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plainString(c.in), c.plain);
        EXPECT_EQ(jsonString(c.in), c.json);
        qz_value_t v{};
        v.ptr_char = const_cast<char*>(c.in.c_str());
        EXPECT_EQ(plainText(QZ_CHAR_PTR, v), c.plain);
    }
    // A message loses the line end it came with, and only that.
    EXPECT_EQ(messageText("2655-035 The host name is not valid.\n"),
              "2655-035 The host name is not valid.");
    EXPECT_EQ(messageText("two\nlines\r\n"), "two\\nlines");
    EXPECT_EQ(stripLineEnd("text\n\n"), "text");
}

}  // namespace
}  // namespace nimba::wbxcli
