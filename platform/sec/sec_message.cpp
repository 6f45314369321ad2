// Message signing of the security library: a detached HMAC-SHA256 signature over the message
// bytes, made and checked with libcrypto; the check recomputes the MAC and compares it in
// constant time. Key generation draws from libcrypto's private random generator.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

#include "sec/sec.h"

namespace {

bool validKey(const sec_buffer_desc* key) {
    return key != nullptr && key->value != nullptr && key->length > 0;
}

// A null value is allowed only with length 0: {0, nullptr} is an empty message, {4, nullptr} is
// refused.
bool validMessage(const sec_buffer_desc* message) {
    return message != nullptr && (message->value != nullptr || message->length == 0);
}

// The MAC of message under key into mac (SEC_SIGNATURE_LENGTH bytes).
int computeMac(const sec_buffer_desc* key, const sec_buffer_desc* message, unsigned char* mac) {
    // HMAC takes the key length as an int, so a longer key would be mangled by the cast below.
    if (key->length > static_cast<size_t>(INT32_MAX)) return SEC_E_ARGUMENT;
    // Gives an empty message a non-null data pointer; with length 0 the byte is never read.
    static const unsigned char kEmpty = 0;
    const unsigned char* data =
        message->length ? static_cast<const unsigned char*>(message->value) : &kEmpty;
    unsigned int macLen = 0;
    if (HMAC(EVP_sha256(), key->value, static_cast<int>(key->length), data, message->length, mac,
             &macLen) == nullptr ||
        macLen != SEC_SIGNATURE_LENGTH) {
        return SEC_E_CRYPTO;
    }
    return SEC_OK;
}

}  // namespace

extern "C" int sec_prepare_message(const sec_buffer_desc* key, uint32_t flags,
                                   const sec_buffer_desc* message, sec_buffer_t signature) {
    if (signature == nullptr) return SEC_E_ARGUMENT;
    // The output is cleared before the other arguments are checked, so a failed call leaves no
    // stale pointer. An earlier value is overwritten, not freed, so the caller releases it first.
    signature->length = 0;
    signature->value = nullptr;
    if (flags != SEC_MSG_DETACHED_SIGNATURE || !validKey(key) || !validMessage(message))
        return SEC_E_ARGUMENT;
    auto* mac = static_cast<unsigned char*>(malloc(SEC_SIGNATURE_LENGTH));
    if (mac == nullptr) return SEC_E_NOMEMORY;
    int rc = computeMac(key, message, mac);
    if (rc != SEC_OK) {
        free(mac);
        return rc;
    }
    // The malloc'ed bytes now belong to the caller, who gives them back through
    // sec_release_buffer.
    signature->length = SEC_SIGNATURE_LENGTH;
    signature->value = mac;
    return SEC_OK;
}

extern "C" int sec_process_message(const sec_buffer_desc* key, uint32_t flags,
                                   const sec_buffer_desc* message,
                                   const sec_buffer_desc* signature) {
    if (flags != SEC_MSG_DETACHED_SIGNATURE || !validKey(key) || !validMessage(message) ||
        signature == nullptr)
        return SEC_E_ARGUMENT;
    // A missing or wrongly sized signature is a mismatch, not an argument error. The exact length
    // also keeps the comparison below within the caller's buffer.
    if (signature->value == nullptr || signature->length != SEC_SIGNATURE_LENGTH)
        return SEC_E_MISMATCH;
    unsigned char mac[SEC_SIGNATURE_LENGTH];
    int rc = computeMac(key, message, mac);
    if (rc != SEC_OK) return rc;
    rc = CRYPTO_memcmp(mac, signature->value, SEC_SIGNATURE_LENGTH) == 0 ? SEC_OK : SEC_E_MISMATCH;
    // The recomputed MAC is the valid signature for this message even when the caller's was wrong,
    // so it must not stay on the stack.
    OPENSSL_cleanse(mac, sizeof mac);
    return rc;
}

extern "C" int sec_generate_key(uint32_t key_type, sec_buffer_t key) {
    if (key == nullptr) return SEC_E_ARGUMENT;
    key->length = 0;
    key->value = nullptr;
    // Both accepted types yield the same kind of key, 32 random bytes.
    if (key_type != SEC_KEY_DEFAULT && key_type != SEC_KEY_HMAC_SHA256) return SEC_E_ARGUMENT;
    const size_t len = 32;
    auto* bytes = static_cast<unsigned char*>(malloc(len));
    if (bytes == nullptr) return SEC_E_NOMEMORY;
    if (RAND_priv_bytes(bytes, static_cast<int>(len)) != 1) {
        OPENSSL_cleanse(bytes, len);
        free(bytes);
        return SEC_E_CRYPTO;
    }
    key->length = len;
    key->value = bytes;
    return SEC_OK;
}

// The wipe covers length bytes, so length must still match the allocation, and value must come
// from malloc. Resetting both fields makes a second release do nothing.
extern "C" void sec_release_buffer(sec_buffer_t buffer) {
    if (buffer == nullptr) return;
    if (buffer->value != nullptr) {
        OPENSSL_cleanse(buffer->value, buffer->length);
        free(buffer->value);
    }
    buffer->value = nullptr;
    buffer->length = 0;
}
