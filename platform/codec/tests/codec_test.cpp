// The codec: every type round-trips to an equal value and to the same bytes, the wire form is
// what the header says, the limits hold on both sides just inside and just outside, and
// malformed inputs (cut short anywhere, bad tags, huge lengths, too deep) are refused.
#include "qz/codec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "qz/values.h"
#include "value_samples.h"
#include "whole_memory.h"

namespace nimba::codec {
namespace {

using nimba::testing::WholeMemory;

using testing::allSamples;
using testing::nestedSd;
using testing::sdValue;

// Iterating as unsigned char keeps c >> 4 within 0 to 15, so 0xfe gives "fe"; a negative char
// would index outside the digit table.
std::string hex(std::string_view s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        if (!out.empty()) out += ' ';
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Takes two digits at a time and skips spaces between bytes, so the digits of a byte must stand
// together and come in pairs.
std::string unhex(const char* h) {
    std::string out;
    for (const char* p = h; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        out += static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16));
        p += 2;
    }
    return out;
}

// Decodes, expecting a refusal; checks nothing leaks (asan) and the offset is inside.
void expectRefused(const std::string& bytes, const std::string& why) {
    // The trace shows at most the first 48 bytes, since some inputs are long.
    SCOPED_TRACE(why + ": " + hex(bytes.substr(0, 48)));
    qz_data_type_t t = QZ_NONE;
    qz_value_t v{};
    // Only DecodeError counts as a refusal. Another exception, such as std::bad_alloc for a huge
    // count, is not caught and fails the test.
    try {
        decodeValue(bytes, &t, &v);
        ADD_FAILURE() << "decoded a malformed input";
        qz_value_free(t, v);
    } catch (const DecodeError& e) {
        // The offset may equal the size, which is where an input that ends early is reported.
        EXPECT_LE(e.offset(), bytes.size());
    }
    // The same refusal when strings are read in place.
    try {
        Reader r(bytes);
        std::optional<std::string_view> text;
        r.valueOrText(&t, &v, &text);
        // A Reader stops after one value, so bytes left over have to be refused explicitly to
        // match decodeValue, which takes the whole input.
        r.expectEnd();
        ADD_FAILURE() << "read a malformed input in place";
        qz_value_free(t, v);
    } catch (const DecodeError& e) {
        EXPECT_LE(e.offset(), bytes.size());
    }
    // And when read into the caller's memory (what it made stays there, freed with it).
    try {
        WholeMemory memory;
        Reader r(bytes);
        r.value(&t, &v, memory);
        r.expectEnd();
        ADD_FAILURE() << "read a malformed input into the caller's memory";
    } catch (const DecodeError& e) {
        EXPECT_LE(e.offset(), bytes.size());
    }
}

TEST(Codec, EveryTypeRoundTrips) {
    // Marks the types that have a sample. The loop at the end fails for a type without one, so
    // adding a type to the enum also calls for a new sample.
    std::vector<bool> seen(QZ_DATA_TYPE_COUNT);
    for (const auto& s : allSamples()) {
        SCOPED_TRACE(s.name);
        seen[s.type] = true;
        std::string bytes = encodeValue(s.type, s.value);
        qz_data_type_t t;
        qz_value_t v;
        decodeValue(bytes, &t, &v);
        EXPECT_EQ(t, s.type);
        EXPECT_TRUE(qz_value_equal(s.type, s.value, v));
        EXPECT_EQ(encodeValue(t, v), bytes) << "the encoding is not canonical";
        // Read in place, a string is a view of the bytes and every other value the same.
        Reader r(bytes);
        qz_data_type_t t2;
        qz_value_t v2;
        std::optional<std::string_view> text;
        r.valueOrText(&t2, &v2, &text);
        EXPECT_TRUE(r.atEnd());
        EXPECT_EQ(t2, s.type);
        if (s.type == QZ_CHAR_PTR) {
            // v was decoded with its own copy of the string and serves as the reference here: a
            // null string must give no text, an empty one a text of length zero.
            EXPECT_EQ(text.has_value(), v.ptr_char != nullptr);
            if (text) {
                EXPECT_EQ(*text, std::string_view(v.ptr_char));
            }
            // For strings the union is zeroed and the text stays in the input, so this branch has
            // nothing to free.
            EXPECT_EQ(v2.ptr_char, nullptr);
        } else {
            EXPECT_FALSE(text.has_value());
            EXPECT_TRUE(qz_value_equal(s.type, s.value, v2));
            qz_value_free(t2, v2);
        }
        // Read into the caller's memory, every value is the same in the same layout.
        {
            WholeMemory memory;
            Reader m(bytes);
            qz_data_type_t t3;
            qz_value_t v3;
            m.value(&t3, &v3, memory);
            EXPECT_TRUE(m.atEnd());
            EXPECT_EQ(t3, s.type);
            EXPECT_TRUE(qz_value_equal(s.type, s.value, v3));
            EXPECT_EQ(encodeValue(t3, v3), bytes);
        }
        // Freed last because the comparisons with the text read in place still use its string.
        qz_value_free(t, v);
    }
    for (int i = 0; i < QZ_DATA_TYPE_COUNT; ++i) EXPECT_TRUE(seen[i]) << "no sample of type " << i;
}

// Pins the bytes themselves, which a round trip cannot do: a change made alike in writer and
// reader would pass the other test but break data already encoded.
TEST(Codec, WireFormIsFixed) {
    struct Case {
        const char* name;
        qz_data_type_t type;
        qz_value_t value;
        const char* bytes;
    };
    qz_value_t v{};
    qz_resource_handle_t h{0x11223344u, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}};
    char ab[] = "ab";
    char empty[] = "";
    // Raw storage for an array header with room for at least one element behind it, aligned so
    // that it can be used as a qz_array_t.
    alignas(qz_array_t) unsigned char arr[sizeof(qz_array_t) + sizeof(qz_value_t)];
    auto* a = reinterpret_cast<qz_array_t*>(arr);
    a->element_count = 1;
    a->elements[0].val_uint32 = 1;
    // Each row sets one member of v and stores a copy; list entries are evaluated in order, so
    // reusing v is sound. The numbers are little-endian: -2 is fe ff ff ff after its tag 02. In
    // the array row, 0e is the tag, 01 00 00 00 the count and the next four bytes the element,
    // which has no tag of its own.
    const Case cases[] = {
        {"none", QZ_NONE, v, "01"},
        {"int32 -2", QZ_INT32, (v.val_int32 = -2, v), "02 fe ff ff ff"},
        {"uint64", QZ_UINT64, (v.val_uint64 = 0x0102030405060708ull, v),
         "05 08 07 06 05 04 03 02 01"},
        {"float64 1", QZ_FLOAT64, (v.val_float64 = 1.0, v), "07 00 00 00 00 00 00 f0 3f"},
        {"string", QZ_CHAR_PTR, (v.ptr_char = ab, v), "08 02 00 00 00 61 62"},
        {"string empty", QZ_CHAR_PTR, (v.ptr_char = empty, v), "08 00 00 00 00"},
        {"string null", QZ_CHAR_PTR, (v.ptr_char = nullptr, v), "08 ff ff ff ff"},
        {"handle", QZ_RSRC_HANDLE_PTR, (v.ptr_rsrc_handle = &h, v),
         "0a 01 44 33 22 11 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f"},
        {"handle null", QZ_RSRC_HANDLE_PTR, (v.ptr_rsrc_handle = nullptr, v), "0a 00"},
        {"sd null", QZ_SD_PTR, (v.ptr_sd = nullptr, v), "0b ff ff ff ff"},
        {"uint32 array", QZ_UINT32_ARRAY, (v.ptr_array = a, v), "0e 01 00 00 00 01 00 00 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hex(encodeValue(c.type, c.value)), c.bytes);
    }
}

// Pieces carry neither names nor types, so the reads below must follow the writes in exactly the
// same order.
TEST(Codec, PiecesRoundTrip) {
    Writer w;
    w.u8(0xab);
    w.u16(0x1234);
    w.u32(0xdeadbeef);
    w.u64(0x0102030405060708ull);
    w.i32(-5);
    w.i64(-6);
    w.f32(2.5f);
    w.f64(-1.25);
    // The length is passed because the data holds a zero byte, which byte strings allow and
    // strings do not.
    w.bytes("x\0y", 3);
    // The cast picks the const char* overload. Its null must come back as nullopt, distinct from
    // the empty string written next.
    w.string(static_cast<const char*>(nullptr));
    w.string("");
    w.string(std::string_view("abc"));
    qz_resource_handle_t h{9, {1}};
    w.handle(&h);
    w.handle(nullptr);
    qz_value_t v{};
    v.val_int64 = 77;
    w.payload(QZ_INT64, v);
    w.raw("zz", 2);
    // Seven bytes cover the first three pieces: ab, then 0x1234 as 34 12, then 0xdeadbeef as ef be
    // ad de.
    EXPECT_EQ(hex(w.buffer().substr(0, 7)), "ab 34 12 ef be ad de");

    std::vector<uint8_t> bytes = w.vector();
    Reader r{std::span<const uint8_t>(bytes)};
    EXPECT_EQ(r.u8(), 0xab);
    EXPECT_EQ(r.u16(), 0x1234);
    EXPECT_EQ(r.u32(), 0xdeadbeefu);
    EXPECT_EQ(r.u64(), 0x0102030405060708ull);
    EXPECT_EQ(r.i32(), -5);
    EXPECT_EQ(r.i64(), -6);
    EXPECT_EQ(r.f32(), 2.5f);
    EXPECT_EQ(r.f64(), -1.25);
    EXPECT_EQ(r.bytes(), std::string("x\0y", 3));
    EXPECT_EQ(r.string(), std::nullopt);
    EXPECT_EQ(r.string(), std::optional<std::string>(""));
    // cString returns a malloc'd copy, hence the free below.
    char* abc = r.cString();
    EXPECT_STREQ(abc, "abc");
    free(abc);
    auto got = r.handle();
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(qz_handle_equal(&*got, &h));
    EXPECT_EQ(r.handle(), std::nullopt);
    qz_value_t back;
    r.payload(QZ_INT64, &back);
    EXPECT_EQ(back.val_int64, 77);
    EXPECT_EQ(r.raw(2), "zz");
    EXPECT_TRUE(r.atEnd());
    EXPECT_NO_THROW(r.expectEnd());
    // With everything consumed, even a single byte must be refused and not read past the end.
    EXPECT_THROW(r.u8(), DecodeError);
    // vector() left the writer's buffer in place, so release() still hands out the full length,
    // and after it the writer is empty.
    EXPECT_EQ(w.release().size(), bytes.size());
    EXPECT_EQ(w.size(), 0u);
}

TEST(Codec, EncodeRefusesWhatCannotBeRead) {
    Writer w;
    // This byte shows at the end that the refused values were taken back: anything they left
    // behind would follow the 01.
    w.u8(1);
    qz_value_t v{};
    // Too deep: 17 levels.
    qz_structured_data_t* deep = nestedSd(kMaxDepth + 1);
    EXPECT_THROW(w.value(QZ_SD_PTR, sdValue(deep)), EncodeError);
    qz_sd_free(deep);
    EXPECT_THROW(w.value(static_cast<qz_data_type_t>(QZ_DATA_TYPE_COUNT), v), EncodeError);
    // Too many elements (the count alone is looked at before any element).
    qz_array_t big{kMaxElements + 1, 0};
    // The array has a large count but no elements behind it, so the encoder must refuse it before
    // it reads any.
    v.ptr_array = &big;
    EXPECT_THROW(w.value(QZ_INT32_ARRAY, v), EncodeError);
    EXPECT_THROW(w.string(std::string_view("a\0b", 3)), EncodeError);
    std::string huge(kMaxBytes + 1, 'x');
    EXPECT_THROW(w.string(huge), EncodeError);
    EXPECT_THROW(w.bytes(huge), EncodeError);
    // A structured data element of no known type (as corrupted memory would hold it).
    qz_structured_data_t* sd = qz_sd_new(2);
    const uint32_t bad = 99;
    static_assert(sizeof(qz_data_type_t) == sizeof bad);
    // Copying the bytes puts 99 into the element without converting it to the enum, which has no
    // such value. The assertion above makes sure that exactly one whole field is overwritten.
    std::memcpy(&sd->elements[1].data_type, &bad, sizeof bad);
    EXPECT_THROW(w.value(QZ_SD_PTR, sdValue(sd)), EncodeError);
    // Plain free releases the block without looking at the element types, one of which is now
    // invalid. The elements own no further blocks.
    free(sd);
    // A failed value leaves what was written before it.
    EXPECT_EQ(hex(w.buffer()), "01");
}

TEST(Codec, LimitsJustInsideDecode) {
    struct Case {
        const char* name;
        qz_data_type_t type;
        qz_value_t value;
    };
    std::string longest(kMaxBytes, 'y');
    qz_value_t sv{};
    // The string value borrows the buffer of longest, which must live until the loop is done and
    // is not freed below, unlike the array, the nested data and the binary.
    sv.ptr_char = longest.data();
    qz_array_t* many = qz_array_new(kMaxElements);
    for (uint32_t i = 0; i < kMaxElements; ++i)
        many->elements[i].val_int32 = static_cast<int32_t>(i);
    qz_value_t av{};
    av.ptr_array = many;
    qz_structured_data_t* deepest = nestedSd(kMaxDepth);
    qz_binary_t* bin = qz_binary_new(longest.data(), kMaxBytes);
    qz_value_t bv{};
    bv.ptr_binary = bin;
    const Case cases[] = {
        {"longest string", QZ_CHAR_PTR, sv},
        {"longest binary", QZ_BINARY_PTR, bv},
        {"most elements", QZ_INT32_ARRAY, av},
        {"deepest nesting", QZ_SD_PTR, sdValue(deepest)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = encodeValue(c.type, c.value);
        qz_data_type_t t;
        qz_value_t v;
        decodeValue(bytes, &t, &v);
        EXPECT_TRUE(qz_value_equal(c.type, c.value, v));
        qz_value_free(t, v);
    }
    // The element type is not stored in the array, so the array type has to be passed for freeing.
    qz_array_free(QZ_INT32_ARRAY, many);
    qz_sd_free(deepest);
    free(bin);
}

// Inputs written by hand that no writer produces.
TEST(Codec, MalformedInputsAreRefused) {
    std::string deep;
    // Each round adds a structured data with one element, which is the next one: tag 0b, count 1.
    // The 01 after the loop is the innermost element, of type none. With 17 rounds the last
    // structured data is one level too deep.
    for (int i = 0; i < kMaxDepth + 1; ++i) deep += unhex("0b 01 00 00 00");
    deep += unhex("01");
    // An SD array holding SDs one inside the other: 16 levels in all decode, 17 do not.
    std::string levels16 = unhex("16 01 00 00 00");
    // Array elements have no tag, so each round is a count of 1 followed by the tag 0b of the next
    // structured data. The array, 14 rounds and a closing structured data without elements make 1
    // + 14 + 1 = 16 levels; levels17 inserts one more.
    for (int i = 0; i < kMaxDepth - 2; ++i) levels16 += unhex("01 00 00 00 0b");
    std::string levels17 = levels16 + unhex("01 00 00 00 0b 00 00 00 00");
    levels16 += unhex("00 00 00 00");
    qz_data_type_t t = QZ_UNKNOWN;
    qz_value_t v{};
    // Shows that the hand-written form is valid at 16 levels, so the refusal of levels17 below can
    // be put down to depth and not to a slip in the bytes.
    ASSERT_NO_THROW(decodeValue(levels16, &t, &v));
    qz_value_free(t, v);
    // The counts are little-endian. 41 42 0f 00 is 1,000,001, one over the limit on elements,
    // while 40 42 0f 00 is 1,000,000, which is allowed but has just four bytes behind it. In the
    // int64 row two elements need 16 bytes and 12 follow.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty input", ""},
        {"tag 23", unhex("17")},
        {"tag ff", unhex("ff 00 00 00 00")},
        {"bad tag inside sd", unhex("0b 01 00 00 00 20")},
        {"trailing byte", unhex("01 00")},
        {"string longer than the limit", unhex("08 01 00 00 01") + std::string(16, 'x')},
        {"string longer than the input", unhex("08 ff ff ff 7f 61")},
        {"string with a zero byte", unhex("08 03 00 00 00 61 00 62")},
        {"binary longer than the input", unhex("09 05 00 00 00 01 02")},
        {"handle flag 2", unhex("0a 02") + std::string(20, '\0')},
        {"handle cut", unhex("0a 01 00 00 00 00 01 02")},
        {"array count over the limit", unhex("0d 41 42 0f 00")},
        {"array count beyond the input", unhex("0d 40 42 0f 00 01 02 03 04")},
        {"int64 array with half the bytes", unhex("0f 02 00 00 00") + std::string(12, '\1')},
        {"sd count beyond the input", unhex("0b 00 00 01 00 01 01")},
        {"string array element cut", unhex("13 02 00 00 00 00 00 00 00 05 00 00")},
        {"17 levels of sd", deep},
        {"17 levels through an array", levels17},
    };
    for (const auto& c : cases) expectRefused(c.bytes, c.name);
    // Held in a named string because the reader refers to the bytes and does not keep a copy.
    const std::string nullBytes = unhex("ff ff ff ff");
    Reader r(nullBytes);
    EXPECT_THROW(r.bytes(), DecodeError);  // plain byte strings have no NULL
    const std::string one = unhex("00");
    Reader p(one);
    // The type here comes from the caller, so this tests the range check in payload() and not the
    // one on the tag byte.
    EXPECT_THROW(p.payload(static_cast<qz_data_type_t>(QZ_DATA_TYPE_COUNT), &v), DecodeError);
}

TEST(Codec, EveryCutShortInputIsRefused) {
    for (const auto& s : allSamples()) {
        SCOPED_TRACE(s.name);
        std::string bytes = encodeValue(s.type, s.value);
        // Runs from the empty input up to one byte short of the whole. A value announces by its
        // tag, lengths and counts what must follow, so no shorter piece of it may pass as
        // complete.
        for (size_t n = 0; n < bytes.size(); ++n) {
            expectRefused(bytes.substr(0, n), "cut at " + std::to_string(n));
        }
    }
}

}  // namespace
}  // namespace nimba::codec
