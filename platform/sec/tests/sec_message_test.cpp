// Signing, checking and key generation of the security library.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sec/sec.h"

namespace {

// Borrows the string's bytes, so the string must outlive the descriptor. Such a view must never go
// to sec_release_buffer, which would wipe and free memory the string owns.
sec_buffer_desc view(const std::string& s) {
    return sec_buffer_desc{s.size(), const_cast<char*>(s.data())};
}

std::string hex(const sec_buffer_desc& b) {
    std::string out;
    // Two hex digits and the terminator snprintf adds.
    char two[3];
    for (size_t i = 0; i < b.length; ++i) {
        snprintf(two, sizeof two, "%02x", static_cast<const unsigned char*>(b.value)[i]);
        out += two;
    }
    return out;
}

TEST(SecMessage, SignatureIsTheHmacSha256OfTheMessage) {
    // A published HMAC-SHA256 test vector: the nodes' side must compute the same bytes.
    std::string key = "Jefe", msg = "what do ya want for nothing?";
    sec_buffer_desc k = view(key), m = view(msg), sig{};
    ASSERT_EQ(SEC_OK, sec_prepare_message(&k, SEC_MSG_DETACHED_SIGNATURE, &m, &sig));
    // The 64 hex digits are the full 32-byte MAC, so a truncated or reordered result would fail.
    EXPECT_EQ("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843", hex(sig));
    EXPECT_EQ(SEC_OK, sec_process_message(&k, SEC_MSG_DETACHED_SIGNATURE, &m, &sig));
    sec_release_buffer(&sig);
    EXPECT_EQ(nullptr, sig.value);
    EXPECT_EQ(0u, sig.length);
}

TEST(SecMessage, CheckFailsForAnyChange) {
    // The adjacent literals join into the 15 bytes "node123KVZ*1234".
    std::string key = "0123456789abcdef", msg =
                                              "node1"
                                              "23"
                                              "KVZ*1234";
    sec_buffer_desc k = view(key), m = view(msg), sig{};
    ASSERT_EQ(SEC_OK, sec_prepare_message(&k, SEC_MSG_DETACHED_SIGNATURE, &m, &sig));
    // Keeps a copy of the genuine signature, so each row can damage its own bytes while sig stays
    // intact for its release.
    std::vector<unsigned char> good(static_cast<unsigned char*>(sig.value),
                                    static_cast<unsigned char*>(sig.value) + sig.length);

    struct Case {
        const char* what;
        std::string key, msg;
        size_t sigLen;
        int flipByte;  // -1: signature unchanged
        int expected;
    };
    // The first row is the control. Later rows change one input each, and indexes 0 and 31 are the
    // ends of the 32-byte signature, so a comparison that skips either end is caught.
    const Case cases[] = {
        {"same key and bytes", key, msg, good.size(), -1, SEC_OK},
        {"one message byte changed", key,
         "node1"
         "23"
         "KVZ*1235",
         good.size(), -1, SEC_E_MISMATCH},
        {"message one byte shorter", key, msg.substr(1), good.size(), -1, SEC_E_MISMATCH},
        {"another key", "0123456789abcdeF", msg, good.size(), -1, SEC_E_MISMATCH},
        {"first signature byte changed", key, msg, good.size(), 0, SEC_E_MISMATCH},
        {"last signature byte changed", key, msg, good.size(), 31, SEC_E_MISMATCH},
        {"signature cut short", key, msg, good.size() - 1, -1, SEC_E_MISMATCH},
        {"empty signature", key, msg, 0, -1, SEC_E_MISMATCH},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> s = good;
        if (c.flipByte >= 0) s[c.flipByte] ^= 0x01;
        // The length comes from the row, not the vector, so a short signature still has all its
        // bytes behind it. The empty one is a non-null pointer with length 0, which must answer
        // mismatch rather than bad argument.
        sec_buffer_desc kk = view(c.key), mm = view(c.msg), ss{c.sigLen, s.data()};
        EXPECT_EQ(c.expected, sec_process_message(&kk, SEC_MSG_DETACHED_SIGNATURE, &mm, &ss))
            << c.what;
    }
    sec_release_buffer(&sig);
}

TEST(SecMessage, BadArgumentsAreRefused) {
    std::string key = "k", msg = "m";
    sec_buffer_desc k = view(key), m = view(msg), empty{0, nullptr}, sig{};
    sec_buffer_desc nullValue{4, nullptr};
    struct Case {
        const char* what;
        const sec_buffer_desc* key;
        uint32_t flags;
        const sec_buffer_desc* msg;
    };
    const Case cases[] = {
        {"NULL key", nullptr, SEC_MSG_DETACHED_SIGNATURE, &m},
        {"empty key", &empty, SEC_MSG_DETACHED_SIGNATURE, &m},
        {"key without bytes", &nullValue, SEC_MSG_DETACHED_SIGNATURE, &m},
        {"unknown flag", &k, 0, &m},
        {"NULL message", &k, SEC_MSG_DETACHED_SIGNATURE, nullptr},
        {"message without bytes", &k, SEC_MSG_DETACHED_SIGNATURE, &nullValue},
    };
    for (const Case& c : cases) {
        // sig is reused across rows without a release, which holds because a refused call
        // allocates nothing and leaves its value null.
        EXPECT_EQ(SEC_E_ARGUMENT, sec_prepare_message(c.key, c.flags, c.msg, &sig)) << c.what;
        EXPECT_EQ(nullptr, sig.value) << c.what;
        // The refused call left sig.value null, so this signature has the right length but no
        // bytes. By itself that would give SEC_E_MISMATCH; getting SEC_E_ARGUMENT shows that key,
        // flags and message are checked first.
        sec_buffer_desc someSig{SEC_SIGNATURE_LENGTH, sig.value};
        EXPECT_EQ(SEC_E_ARGUMENT, sec_process_message(c.key, c.flags, c.msg, &someSig)) << c.what;
    }
    EXPECT_EQ(SEC_E_ARGUMENT, sec_prepare_message(&k, SEC_MSG_DETACHED_SIGNATURE, &m, nullptr));
    // An empty message is a message: it can be signed and checked.
    ASSERT_EQ(SEC_OK, sec_prepare_message(&k, SEC_MSG_DETACHED_SIGNATURE, &empty, &sig));
    // The descriptor refused as a key above, length 0 and a null value, is accepted here as a
    // message.
    EXPECT_EQ(SEC_OK, sec_process_message(&k, SEC_MSG_DETACHED_SIGNATURE, &empty, &sig));
    sec_release_buffer(&sig);
    sec_release_buffer(nullptr);
}

TEST(SecMessage, GeneratedKeysAreFreshAndSign) {
    sec_buffer_desc a{}, b{};
    ASSERT_EQ(SEC_OK, sec_generate_key(SEC_KEY_HMAC_SHA256, &a));
    ASSERT_EQ(SEC_OK, sec_generate_key(SEC_KEY_DEFAULT, &b));
    ASSERT_EQ(32u, a.length);
    ASSERT_EQ(32u, b.length);
    // Two independent 32-byte draws are equal with a chance of 1 in 2^256, so equality means the
    // generator is not being used.
    EXPECT_NE(0, memcmp(a.value, b.value, 32));
    std::string msg = "payload";
    sec_buffer_desc m = view(msg), sig{};
    ASSERT_EQ(SEC_OK, sec_prepare_message(&a, SEC_MSG_DETACHED_SIGNATURE, &m, &sig));
    EXPECT_EQ(SEC_OK, sec_process_message(&a, SEC_MSG_DETACHED_SIGNATURE, &m, &sig));
    // A signature made under a must not hold under b, so the keys differ in effect and not just in
    // bytes.
    EXPECT_EQ(SEC_E_MISMATCH, sec_process_message(&b, SEC_MSG_DETACHED_SIGNATURE, &m, &sig));
    sec_release_buffer(&sig);
    sec_release_buffer(&a);
    sec_release_buffer(&b);

    // Starts with a length of 7 and a pointer that malloc never returned. The refused call must
    // reset the fields without freeing that pointer, since it treats the descriptor as output
    // only.
    sec_buffer_desc c{7, &msg};
    EXPECT_EQ(SEC_E_ARGUMENT, sec_generate_key(0x10202u, &c));
    EXPECT_EQ(nullptr, c.value);
    EXPECT_EQ(SEC_E_ARGUMENT, sec_generate_key(SEC_KEY_DEFAULT, nullptr));
}

}  // namespace
