// Message encryption of the message-security library (mss/mss.h): AES-256-GCM through
// libcrypto's EVP interface, a fresh random nonce per message, the associated data fed to the
// cipher and never stored. Decryption writes into wiped storage and hands the clear text out
// only after the tag has been checked.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "mss/mss.h"

namespace {

constexpr size_t kKeyLength = 32;

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

bool validKey(const sec_key_desc* key) {
    // Length is checked as well as type: EVP reads 32 key bytes without being told a size, so a
    // 16-byte key would be read past its end.
    return key != nullptr && key->type == SEC_KEY_SYM_AES256 && key->length == kKeyLength &&
           key->value != nullptr;
}

bool validBuffer(const sec_buffer_desc* b) {
    return b != nullptr && (b->value != nullptr || b->length == 0);
}

const unsigned char* bytesOf(const sec_buffer_desc* b) {
    return static_cast<const unsigned char*>(b->value);
}

// A cipher context set up for one message: key, nonce and associated data in place.
Ctx startCipher(bool encrypt, const sec_key_desc* key, const unsigned char* nonce,
                const sec_buffer_desc* assoc) {
    Ctx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return nullptr;
    const int enc = encrypt ? 1 : 0;
    // The first call picks only the cipher, because the nonce length has to be set before the
    // second call hands over the nonce itself.
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, MSS_ENC_NONCE_LENGTH, nullptr) !=
            1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr,
                          static_cast<const unsigned char*>(key->value), nonce, enc) != 1) {
        return nullptr;
    }
    // With a null output pointer EVP takes the input as associated data: authenticated, not
    // encrypted. It has to go in before any message text. Null and empty associated data both skip
    // this step, so either one decrypts what the other encrypted.
    if (assoc != nullptr && assoc->length > 0) {
        int n = 0;
        if (EVP_CipherUpdate(ctx.get(), nullptr, &n, bytesOf(assoc),
                             static_cast<int>(assoc->length)) != 1) {
            return nullptr;
        }
    }
    return ctx;
}

void wipeAndFree(unsigned char* p, size_t len) {
    if (p == nullptr) return;
    // Not memset, which a compiler may drop when the storage is freed right after.
    OPENSSL_cleanse(p, len);
    free(p);
}

}  // namespace

extern "C" int mss_des_encrypt_message(const sec_key_desc* key, const sec_buffer_desc* clear,
                                       sec_buffer_t enc, const sec_buffer_desc* assoc) {
    // From here on every failure leaves the result descriptor empty. Its earlier contents are
    // overwritten, not released, and it must not be the same descriptor as clear.
    if (enc == nullptr) return MSS_E_ARGUMENT;
    *enc = sec_buffer_desc{0, nullptr};
    if (!validBuffer(clear) || (assoc != nullptr && !validBuffer(assoc))) return MSS_E_ARGUMENT;
    // This bound keeps the sum in total from wrapping, and the int casts for EVP rely on it.
    if (clear->length > MSS_MAX_MESSAGE || (assoc != nullptr && assoc->length > MSS_MAX_MESSAGE))
        return MSS_E_ARGUMENT;
    if (!validKey(key)) return MSS_E_KEY;

    const size_t total = MSS_ENC_OVERHEAD + clear->length;
    auto* out = static_cast<unsigned char*>(malloc(total));
    if (out == nullptr) return MSS_E_NOMEMORY;
    // One allocation holds version, nonce, ciphertext and tag in that order. GCM does not pad, so
    // the ciphertext is as long as the clear text and the tag's place is known beforehand.
    unsigned char* nonce = out + 1;
    unsigned char* body = nonce + MSS_ENC_NONCE_LENGTH;
    unsigned char* tag = body + clear->length;
    out[0] = MSS_ENC_VERSION;
    if (RAND_bytes(nonce, MSS_ENC_NONCE_LENGTH) != 1) {
        wipeAndFree(out, total);
        return MSS_E_CRYPTO;
    }
    Ctx ctx = startCipher(true, key, nonce, assoc);
    int n = 0, fin = 0;
    // An empty clear text skips the update, and the final call still yields a tag. The tag can be
    // fetched only after that call, hence the order.
    if (!ctx ||
        (clear->length > 0 && EVP_CipherUpdate(ctx.get(), body, &n, bytesOf(clear),
                                               static_cast<int>(clear->length)) != 1) ||
        EVP_CipherFinal_ex(ctx.get(), body + n, &fin) != 1 ||
        static_cast<size_t>(n + fin) != clear->length ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, MSS_ENC_TAG_LENGTH, tag) != 1) {
        wipeAndFree(out, total);
        return MSS_E_CRYPTO;
    }
    *enc = sec_buffer_desc{total, out};
    return MSS_OK;
}

extern "C" int mss_des_decrypt_message(const sec_key_desc* key, const sec_buffer_desc* enc,
                                       sec_buffer_t clear, const sec_buffer_desc* assoc) {
    if (clear == nullptr) return MSS_E_ARGUMENT;
    *clear = sec_buffer_desc{0, nullptr};
    if (!validBuffer(enc) || (assoc != nullptr && !validBuffer(assoc))) return MSS_E_ARGUMENT;
    if (enc->length > MSS_MAX_MESSAGE + MSS_ENC_OVERHEAD ||
        (assoc != nullptr && assoc->length > MSS_MAX_MESSAGE))
        return MSS_E_ARGUMENT;
    if (!validKey(key)) return MSS_E_KEY;
    // The length test goes first: an empty buffer may have a null pointer, and the subtraction for
    // len must not wrap below 0.
    if (enc->length < MSS_ENC_OVERHEAD || bytesOf(enc)[0] != MSS_ENC_VERSION) return MSS_E_FORMAT;

    const unsigned char* nonce = bytesOf(enc) + 1;
    const unsigned char* body = nonce + MSS_ENC_NONCE_LENGTH;
    const size_t len = enc->length - MSS_ENC_OVERHEAD;
    unsigned char tag[MSS_ENC_TAG_LENGTH];
    memcpy(tag, body + len, sizeof tag);
    // One byte more than needed, so that an empty clear text still has storage.
    auto* out = static_cast<unsigned char*>(malloc(len + 1));
    if (out == nullptr) return MSS_E_NOMEMORY;
    Ctx ctx = startCipher(false, key, nonce, assoc);
    int n = 0, fin = 0;
    // The expected tag has to be set before the final call. A failure here means the cipher could
    // not be run and says nothing about the message.
    if (!ctx ||
        (len > 0 && EVP_CipherUpdate(ctx.get(), out, &n, body, static_cast<int>(len)) != 1) ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, MSS_ENC_TAG_LENGTH, tag) != 1) {
        wipeAndFree(out, len + 1);
        return MSS_E_CRYPTO;
    }
    // The final call compares the tag. Until it succeeds the bytes in out are unverified, so on a
    // mismatch they are wiped and clear stays empty. A wrong key, changed bytes and other
    // associated data all end here alike.
    if (EVP_CipherFinal_ex(ctx.get(), out + n, &fin) != 1 || static_cast<size_t>(n + fin) != len) {
        wipeAndFree(out, len + 1);
        return MSS_E_AUTH;
    }
    *clear = sec_buffer_desc{len, out};
    return MSS_OK;
}
