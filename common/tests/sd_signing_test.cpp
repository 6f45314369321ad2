// The marshalled form of structured data, signing and checking it, and the buffer
// conversions.
#include "sd_signing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sec/sec.h"

using namespace NIMBA_COMMON;

namespace {

// Covers structured data from its marshalled form through signing and verifying to the buffer
// conversions. Small builders make one typed element each, and the tests line them up in vectors
// and pass them to marshalSD, signSD and verifySD. String and binary elements hold bare pointers,
// so what they point to must outlive the element; the signing test uses this to alter data in
// place between checks. Who frees a result depends on the call: marshalled buffers and binaries go
// to free, signatures and keys to sec_release_buffer.
qz_structured_data_element_t str(const char* s) {
    qz_structured_data_element_t e{};
    e.data_type = QZ_CHAR_PTR;
    e.value.ptr_char = const_cast<char*>(s);
    return e;
}
qz_structured_data_element_t i32(int32_t v) {
    qz_structured_data_element_t e{};
    e.data_type = QZ_INT32;
    e.value.val_int32 = v;
    return e;
}
qz_structured_data_element_t u32(uint32_t v) {
    qz_structured_data_element_t e{};
    e.data_type = QZ_UINT32;
    e.value.val_uint32 = v;
    return e;
}
qz_structured_data_element_t i64(int64_t v) {
    qz_structured_data_element_t e{};
    e.data_type = QZ_INT64;
    e.value.val_int64 = v;
    return e;
}
qz_structured_data_element_t u64(uint64_t v) {
    qz_structured_data_element_t e{};
    e.data_type = QZ_UINT64;
    e.value.val_uint64 = v;
    return e;
}
qz_structured_data_element_t f64(double v) {
    qz_structured_data_element_t e{};
    e.data_type = QZ_FLOAT64;
    e.value.val_float64 = v;
    return e;
}
qz_structured_data_element_t bin(qz_binary* b) {
    qz_structured_data_element_t e{};
    e.data_type = QZ_BINARY_PTR;
    e.value.ptr_binary = b;
    return e;
}
// Fills the value with a non-zero pattern. For a pointer type this is no usable address, so a
// marshaller that followed it instead of skipping the element would most likely crash.
qz_structured_data_element_t typed(qz_data_type_t t) {
    qz_structured_data_element_t e{};
    e.data_type = t;
    e.value.val_uint64 = 0x4141414141414141ull;
    return e;
}

// The binaries made by sec2binary are released with free, so the default delete would not match.
struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};
using BinaryPtr = std::unique_ptr<qz_binary, FreeDeleter>;

// The result holds its own copy of the bytes, so it stays valid after a temporary string passed in
// is gone.
BinaryPtr makeBinary(const std::string& bytes) {
    qz_binary* b = nullptr;
    sec_buffer_s in{bytes.size(), const_cast<char*>(bytes.data())};
    EXPECT_EQ(0, sec2binary(&in, b));
    return BinaryPtr(b);
}

TEST(MarshalSD, FormIsTheBareConcatenation) {
    // The length is given because the data begins with a NUL byte, where a plain C string would
    // end.
    BinaryPtr key = makeBinary(std::string("\x00\x01k", 3));
    BinaryPtr empty = makeBinary("");
    struct Case {
        const char* what;
        std::vector<qz_structured_data_element_t> elements;
        int rc;
        std::string expected;
    };
    // Numbers become decimal text and nothing separates the elements: "ab", 7 and -12 give
    // "ab7-12". Skipped types and null values add no bytes, and if the whole result is empty the
    // call returns 3 instead of an empty buffer.
    const Case cases[] = {
        {"string, uint32, int64", {str("ab"), u32(7), i64(-12)}, 0, "ab7-12"},
        {"one int32", {i32(5)}, 0, "5"},
        {"int32 between strings", {str("node"), i32(-3), str("x")}, 0, "node-3x"},
        {"extremes",
         {i32(INT32_MIN), u32(UINT32_MAX), i64(INT64_MIN), u64(UINT64_MAX)},
         0,
         "-2147483648"
         "4294967295"
         "-9223372036854775808"
         "18446744073709551615"},
        {"zero has one digit", {u32(0), i64(0)}, 0, "00"},
        {"binary data bytes, not its length",
         {bin(key.get()), str("z")},
         0,
         std::string("\x00\x01kz", 4)},
        {"other types contribute nothing",
         {typed(QZ_FLOAT32), str("a"), typed(QZ_RSRC_HANDLE_PTR), typed(QZ_CHAR_PTR_ARRAY),
          typed(QZ_NONE), typed(QZ_SD_PTR), str("b")},
         0,
         "ab"},
        {"NULL string and NULL binary contribute nothing",
         {str(nullptr), bin(nullptr), str("c")},
         0,
         "c"},
        {"only floats, empty strings, empty binaries",
         {f64(1.5), str(""), bin(empty.get())},
         3,
         ""},
        {"only NULL values", {str(nullptr), bin(nullptr)}, 3, ""},
    };
    for (const Case& c : cases) {
        // Starts out null, so the check after a failure shows that no buffer was handed out.
        sec_buffer_s out{0, nullptr};
        ASSERT_EQ(c.rc, marshalSD(c.elements.data(), static_cast<int>(c.elements.size()), out))
            << c.what;
        if (c.rc == 0) {
            EXPECT_EQ(c.expected, std::string(static_cast<char*>(out.value), out.length)) << c.what;
            free(out.value);
        } else {
            EXPECT_EQ(nullptr, out.value) << c.what;
        }
    }
    sec_buffer_s out{0, nullptr};
    qz_structured_data_element_t one = i32(1);
    // A count below 1 or a null element array gives 1, before there is anything to marshal.
    EXPECT_EQ(1, marshalSD(&one, 0, out));
    EXPECT_EQ(1, marshalSD(&one, -1, out));
    EXPECT_EQ(1, marshalSD(nullptr, 1, out));
}

TEST(SignSD, SignedDataVerifiesAndFailsAfterAnyChange) {
    sec_buffer_s key{0, nullptr};
    ASSERT_EQ(0, sec_generate_key(SEC_KEY_HMAC_SHA256, &key));
    // A writable array, because the element keeps only its address: changing a byte here changes
    // the data to be verified.
    char host[] = "node1.cluster";
    BinaryPtr pub = makeBinary("public-key-bytes");
    std::vector<qz_structured_data_element_t> elements = {str("LPAR1"), str("KVZ*1*2"),
                                                          bin(pub.get()), str(host)};
    sec_buffer_s signature{0, nullptr};
    ASSERT_EQ(0, signSD(elements.data(), 4, &key, &signature));
    ASSERT_EQ(SEC_SIGNATURE_LENGTH, signature.length);
    EXPECT_EQ(0, verifySD(elements.data(), 4, &key, &signature));

    // Each change below is undone before the next, so every 5 stems from one change alone. Index 4
    // is the digit in "node1".
    host[4] = '2';  // one byte of one element changed
    EXPECT_EQ(5, verifySD(elements.data(), 4, &key, &signature));
    host[4] = '1';
    pub->data[0] ^= 1;
    EXPECT_EQ(5, verifySD(elements.data(), 4, &key, &signature));
    pub->data[0] ^= 1;
    // Flips the top bit of one signature byte; the same operation a second time restores it.
    static_cast<unsigned char*>(signature.value)[7] ^= 0x80;
    EXPECT_EQ(5, verifySD(elements.data(), 4, &key, &signature));
    static_cast<unsigned char*>(signature.value)[7] ^= 0x80;
    EXPECT_EQ(5, verifySD(elements.data(), 3, &key, &signature));  // an element left out
    EXPECT_EQ(5, verifySD(elements.data(), 4, &key, nullptr));
    // Succeeds again, which shows that all changes were undone and that the failures came from
    // them.
    EXPECT_EQ(0, verifySD(elements.data(), 4, &key, &signature));

    // The signature is the security library's over exactly the marshalled bytes.
    sec_buffer_s marshalled{0, nullptr};
    // Rebuilds the signed bytes separately and has the library check them directly, so signSD
    // cannot have added anything of its own.
    ASSERT_EQ(0, marshalSD(elements.data(), 4, marshalled));
    EXPECT_EQ(0, sec_process_message(&key, SEC_MSG_DETACHED_SIGNATURE, &marshalled, &signature));
    free(marshalled.value);
    sec_release_buffer(&signature);

    // Marshalling failures: negated by signSD, as they are by verifySD.
    std::vector<qz_structured_data_element_t> nothing = {f64(2.0)};
    // signSD returns the marshalling code with its sign turned: no elements gives -1, and a lone
    // float, which adds no bytes, gives -3. verifySD returns the same codes as 1 and 3.
    EXPECT_EQ(-1, signSD(elements.data(), 0, &key, &signature));
    EXPECT_EQ(-3, signSD(nothing.data(), 1, &key, &signature));
    EXPECT_EQ(1, verifySD(nullptr, 1, &key, &signature));
    EXPECT_EQ(3, verifySD(nothing.data(), 1, &key, &signature));
    // A key the security library refuses is its result, passed on.
    sec_buffer_s noKey{0, nullptr};
    EXPECT_EQ(SEC_E_ARGUMENT, signSD(elements.data(), 4, &noKey, &signature));
    sec_release_buffer(&key);
}

TEST(Conversions, BinaryAndSecurityBuffers) {
    // Holds a NUL in the middle, so a conversion that stopped at the end of a C string would lose
    // the last byte.
    const std::string bytes("\x0a\xff\x00\x7f", 4);
    sec_buffer_s in{bytes.size(), const_cast<char*>(bytes.data())};
    qz_binary* b = nullptr;
    ASSERT_EQ(0, sec2binary(&in, b));
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(4u, b->length);
    EXPECT_EQ(0, memcmp(b->data, bytes.data(), 4));
    // The OR is zero only if each of the three bytes is zero.
    EXPECT_EQ(0, b->data[4] | b->data[5] | b->data[6]);  // the three spare bytes

    // Starts with a wrong length and address, so the checks prove that both fields were
    // overwritten.
    sec_buffer_s view{99, &in};
    binary2sec(b, &view);
    EXPECT_EQ(4u, view.length);
    EXPECT_EQ(static_cast<void*>(b->data), view.value);  // a view, not a copy
    // Releases the only copy; from here on the view points to freed memory and must be set again
    // before use.
    free(b);

    binary2sec(nullptr, &view);
    EXPECT_EQ(0u, view.length);
    EXPECT_EQ(nullptr, view.value);
    binary2sec(nullptr, nullptr);

    // Starts non-null to show that a refused conversion sets the pointer to null and does not
    // leave the old value.
    qz_binary* none = reinterpret_cast<qz_binary*>(&in);
    EXPECT_EQ(1, sec2binary(nullptr, none));
    EXPECT_EQ(nullptr, none);
    // A length without data is refused, whereas length 0 without data is valid and still yields a
    // block that has to be freed.
    sec_buffer_s broken{5, nullptr};
    EXPECT_EQ(1, sec2binary(&broken, none));
    sec_buffer_s empty{0, nullptr};
    ASSERT_EQ(0, sec2binary(&empty, none));
    EXPECT_EQ(0u, none->length);
    free(none);
}

TEST(Conversions, KeyToASCII) {
    struct Case {
        std::string key;
        long length;
        const char* expected;  // NULL: no text
    };
    // Each byte becomes two lower-case hex digits, high half first and with leading zeros: 0x0a
    // gives "0a", and the letter A, 0x41, gives "41". A length of zero or less gives no text at
    // all.
    const Case cases[] = {
        {std::string("\x0a\xff", 2), 2, "0aff"},
        {std::string("\x00\x10\xab\xcd\xef", 5), 5, "0010abcdef"},
        {"A", 1, "41"},
        {"xy", 0, nullptr},
        {"xy", -3, nullptr},
    };
    for (const Case& c : cases) {
        // The text is an array from new[], so it is held for delete[], unlike the blocks above
        // that go to free.
        std::unique_ptr<char[]> text(SecBufferConvert::convertKeyToASCII(c.key.data(), c.length));
        if (c.expected == nullptr) {
            EXPECT_EQ(nullptr, text.get()) << c.length;
        } else {
            ASSERT_NE(nullptr, text.get());
            EXPECT_STREQ(c.expected, text.get());
        }
    }
    EXPECT_EQ(nullptr, SecBufferConvert::convertKeyToASCII(nullptr, 4));
}

}  // namespace
