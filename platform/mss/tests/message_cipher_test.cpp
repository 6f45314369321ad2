// Message encryption: the form of an encrypted message, round trips, and what does not
// decrypt.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mss/mss.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Pass it by reference: a copy would share the key bytes and release them a second time.
struct Key {
    sec_key_desc k{};
    Key() { EXPECT_EQ(SEC_OK, sec_generate_sym_key(SEC_KEY_SYM_AES256, &k)); }
    ~Key() { sec_release_typed_key(&k); }
};

// Borrows the string's bytes, so the string has to outlive the descriptor, and the result must
// never go to sec_release_buffer(). The cast only suits the descriptor's non-const pointer; the
// cipher reads the input as const.
sec_buffer_desc view(const std::string& s) {
    return sec_buffer_desc{s.size(), const_cast<char*>(s.data())};
}

// Copies the message out so that callers can change it freely, then releases the library's buffer.
// If encryption fails, the descriptor is empty and so is the result.
Bytes encrypt(const Key& key, const std::string& clear, const std::string& aad) {
    sec_buffer_desc c = view(clear), a = view(aad), enc{};
    EXPECT_EQ(MSS_OK, mss_des_encrypt_message(&key.k, &c, &enc, &a));
    auto* p = static_cast<unsigned char*>(enc.value);
    Bytes out(p, p + enc.length);
    sec_release_buffer(&enc);
    return out;
}

// The result code of decrypting, and the clear text when it decrypts.
int decrypt(const Key& key, const Bytes& enc, const std::string& aad, std::string* clear) {
    // An empty vector may give a null data(), which counts as a valid empty buffer, so the answer
    // is MSS_E_FORMAT and not MSS_E_ARGUMENT.
    sec_buffer_desc e{enc.size(), const_cast<unsigned char*>(enc.data())}, a = view(aad), out{};
    int rc = mss_des_decrypt_message(&key.k, &e, &out, &a);
    if (rc == MSS_OK) {
        clear->assign(static_cast<const char*>(out.value), out.length);
    } else {
        EXPECT_EQ(nullptr, out.value);
        EXPECT_EQ(0u, out.length);
    }
    sec_release_buffer(&out);
    return rc;
}

TEST(MssMessageCipher, MessageIsVersionNonceCiphertextTag) {
    Key key;
    // The length 14 is 8 for the address, 1 for the NUL and 5 for admin; without it the string
    // would end at the NUL.
    const std::string pw = "s3cret pass\nword", aad("10.0.0.1\0admin", 14);
    const Bytes a = encrypt(key, pw, aad), b = encrypt(key, pw, aad);
    ASSERT_EQ(pw.size() + MSS_ENC_OVERHEAD, a.size());
    EXPECT_EQ(MSS_ENC_VERSION, a[0]);
    // A fresh nonce each time: the same password never gives the same bytes twice.
    EXPECT_NE(Bytes(a.begin() + 1, a.begin() + 13), Bytes(b.begin() + 1, b.begin() + 13));
    EXPECT_NE(a, b);
    // The clear text does not show through.
    EXPECT_EQ(std::string(a.begin(), a.end()).find("s3cret"), std::string::npos);

    // The lengths are 16, 0 and 1000: one AES block, the case where no text goes through the
    // cipher, and 62 blocks with 8 bytes over, which GCM leaves unpadded.
    for (const std::string& clear : {pw, std::string(), std::string(1000, 'x')}) {
        std::string back;
        EXPECT_EQ(MSS_OK, decrypt(key, encrypt(key, clear, aad), aad, &back));
        EXPECT_EQ(clear, back);
    }
    // No associated data at all is allowed on both sides.
    sec_buffer_desc c = view(pw), enc{}, out{};
    ASSERT_EQ(MSS_OK, mss_des_encrypt_message(&key.k, &c, &enc, nullptr));
    ASSERT_EQ(MSS_OK, mss_des_decrypt_message(&key.k, &enc, &out, nullptr));
    EXPECT_EQ(pw, std::string(static_cast<char*>(out.value), out.length));
    sec_release_buffer(&enc);
    sec_release_buffer(&out);
}

TEST(MssMessageCipher, AnyChangeOrOtherContextFailsToDecrypt) {
    Key key, other;
    const std::string aad("10.0.0.1\0admin", 14);
    const Bytes good = encrypt(key, "password", aad);
    struct Case {
        const char* what;
        std::function<void(Bytes&)> change;
        std::string aad;
        bool otherKey;
        int rc;
    };
    // Byte 0 is the version, 1 to 12 the nonce, 13 to 20 the ciphertext of the 8-byte text, and
    // the tag follows. Cutting or adding a byte moves the place where the tag is read: one byte
    // less leaves 7 bytes of ciphertext and takes the eighth as the tag's first byte. Version and
    // minimum length are checked before any decryption, hence MSS_E_FORMAT.
    const Case cases[] = {
        {"unchanged", [](Bytes&) {}, aad, false, MSS_OK},
        {"another key", [](Bytes&) {}, aad, true, MSS_E_AUTH},
        {"another entry name", [](Bytes&) {}, std::string("10.0.0.2\0admin", 14), false,
         MSS_E_AUTH},
        {"another user id", [](Bytes&) {}, std::string("10.0.0.1\0root", 13), false, MSS_E_AUTH},
        {"no associated data", [](Bytes&) {}, "", false, MSS_E_AUTH},
        {"a nonce byte", [](Bytes& b) { b[5] ^= 1; }, aad, false, MSS_E_AUTH},
        {"a ciphertext byte", [](Bytes& b) { b[14] ^= 0x40; }, aad, false, MSS_E_AUTH},
        {"a tag byte", [](Bytes& b) { b.back() ^= 1; }, aad, false, MSS_E_AUTH},
        {"a byte cut off", [](Bytes& b) { b.pop_back(); }, aad, false, MSS_E_AUTH},
        {"a byte added", [](Bytes& b) { b.push_back(0); }, aad, false, MSS_E_AUTH},
        {"another version", [](Bytes& b) { b[0] = 2; }, aad, false, MSS_E_FORMAT},
        {"shorter than nonce and tag", [](Bytes& b) { b.resize(MSS_ENC_OVERHEAD - 1); }, aad, false,
         MSS_E_FORMAT},
        {"empty", [](Bytes& b) { b.clear(); }, aad, false, MSS_E_FORMAT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes enc = good;
        c.change(enc);
        std::string back;
        EXPECT_EQ(c.rc, decrypt(c.otherKey ? other : key, enc, c.aad, &back));
        if (c.rc == MSS_OK) {
            EXPECT_EQ("password", back);
        }
    }
}

TEST(MssMessageCipher, RefusesKeysAndBuffersItCannotUse) {
    unsigned char raw[32] = {};
    // Each of the three descriptors is valid but for one field: type, length or pointer.
    const sec_key_desc wrongType{SEC_KEY_HMAC_SHA256, 1, sizeof raw, raw};
    const sec_key_desc shortKey{SEC_KEY_SYM_AES256, 1, 16, raw};
    const sec_key_desc noBytes{SEC_KEY_SYM_AES256, 1, 32, nullptr};
    const std::string pw = "pw";
    // Starts out non-null so that the later check for nullptr proves the call cleared it. The old
    // value is overwritten, not freed, so it may point at the stack.
    sec_buffer_desc c = view(pw), enc{1, raw};
    for (const sec_key_desc* k : {&wrongType, &shortKey, &noBytes}) {
        EXPECT_EQ(MSS_E_KEY, mss_des_encrypt_message(k, &c, &enc, nullptr));
        EXPECT_EQ(nullptr, enc.value);
        // The text is no encrypted message either; MSS_E_KEY shows that the key is judged before
        // the form of the message.
        EXPECT_EQ(MSS_E_KEY, mss_des_decrypt_message(k, &c, &enc, nullptr));
    }
    EXPECT_EQ(MSS_E_KEY, mss_des_encrypt_message(nullptr, &c, &enc, nullptr));
    Key key;
    const sec_buffer_desc nullBytes{4, nullptr};
    // The key is good from here on, so each refusal comes from a missing descriptor or from one
    // that claims 4 bytes at a null pointer.
    EXPECT_EQ(MSS_E_ARGUMENT, mss_des_encrypt_message(&key.k, nullptr, &enc, nullptr));
    EXPECT_EQ(MSS_E_ARGUMENT, mss_des_encrypt_message(&key.k, &nullBytes, &enc, nullptr));
    EXPECT_EQ(MSS_E_ARGUMENT, mss_des_encrypt_message(&key.k, &c, &enc, &nullBytes));
    EXPECT_EQ(MSS_E_ARGUMENT, mss_des_encrypt_message(&key.k, &c, nullptr, nullptr));
    EXPECT_EQ(MSS_E_ARGUMENT, mss_des_decrypt_message(&key.k, &nullBytes, &enc, nullptr));
    EXPECT_EQ(MSS_E_ARGUMENT, mss_des_decrypt_message(&key.k, &c, nullptr, nullptr));
}

}  // namespace
