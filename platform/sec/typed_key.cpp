// Typed keys (sec/typed_key.h): made from libcrypto's private random generator, kept in a key
// file of four big-endian words, the key and a SHA-256 digest, placed whole and never
// replaced (placed_file.h). Every copy of key bytes lives in wiped storage.
#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "placed_file.h"
#include "sec/sec.h"
#include "secret_bytes.h"

namespace {

constexpr size_t kHeaderLength = 16;
constexpr size_t kDigestLength = 32;
constexpr size_t kAes256Length = 32;

void clearKey(sec_key_t key) { *key = sec_key_desc{0, 0, 0, nullptr}; }

void putWord(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

uint32_t getWord(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The length a key of this type must have, or 0 for a type the library does not know.
size_t lengthOfType(uint32_t type) { return type == SEC_KEY_SYM_AES256 ? kAes256Length : 0; }

bool digest(const unsigned char* data, size_t len, unsigned char* out) {
    unsigned int outLen = 0;
    return EVP_Digest(data, len, out, &outLen, EVP_sha256(), nullptr) == 1 &&
           outLen == kDigestLength;
}

// A malloc'd copy of len key bytes into *key, or SEC_E_NOMEMORY.
int handOut(uint32_t type, uint32_t version, const unsigned char* bytes, size_t len,
            sec_key_t key) {
    void* value = malloc(len);
    if (value == nullptr) return SEC_E_NOMEMORY;
    memcpy(value, bytes, len);
    *key = sec_key_desc{type, version, len, value};
    return SEC_OK;
}

// The whole file at fd into image (at most the largest key file), SEC_E_DAMAGED when it is
// not a regular file or is too long, SEC_E_IO when it cannot be read.
int readImage(int fd, nimba::sec::SecretBytes& image) {
    struct stat st;
    if (fstat(fd, &st) != 0) return SEC_E_IO;
    const size_t largest = kHeaderLength + SEC_TYPED_KEY_MAX_LENGTH + kDigestLength;
    if (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > largest) return SEC_E_DAMAGED;
    image = nimba::sec::SecretBytes(largest + 1);
    size_t done = 0;
    while (done < image.size()) {
        ssize_t n = read(fd, image.data() + done, image.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return SEC_E_IO;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    if (done > largest) return SEC_E_DAMAGED;  // it grew while being read
    image.resize(done);
    return SEC_OK;
}

int parseImage(const nimba::sec::SecretBytes& image, int version, sec_key_t key) {
    const unsigned char* p = image.data();
    if (image.size() < kHeaderLength + kDigestLength) return SEC_E_DAMAGED;
    const uint32_t type = getWord(p + 4), fileVersion = getWord(p + 8), len = getWord(p + 12);
    if (getWord(p) != SEC_TYPED_KEY_MAGIC || len == 0 || len > SEC_TYPED_KEY_MAX_LENGTH ||
        image.size() != kHeaderLength + len + kDigestLength) {
        return SEC_E_DAMAGED;
    }
    unsigned char sum[kDigestLength];
    if (!digest(p, kHeaderLength + len, sum)) return SEC_E_CRYPTO;
    if (CRYPTO_memcmp(sum, p + kHeaderLength + len, kDigestLength) != 0) return SEC_E_DAMAGED;
    if (lengthOfType(type) != len) return SEC_E_DAMAGED;
    if (version != SEC_TYPED_KEY_ANY_VERSION && static_cast<uint32_t>(version) != fileVersion)
        return SEC_E_NOKEY;
    return handOut(type, fileVersion, p + kHeaderLength, len, key);
}

}  // namespace

extern "C" int sec_read_typed_key(const char* path, int version, sec_key_t key) {
    if (key == nullptr) return SEC_E_ARGUMENT;
    clearKey(key);
    if (path == nullptr || *path == '\0' || version < SEC_TYPED_KEY_ANY_VERSION)
        return SEC_E_ARGUMENT;
    try {
        // A key file is never a symbolic link: O_NOFOLLOW makes one fail with ELOOP.
        int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            if (errno == ENOENT) return SEC_E_NOKEY;
            return errno == ELOOP ? SEC_E_DAMAGED : SEC_E_IO;
        }
        nimba::sec::SecretBytes image;
        int rc = readImage(fd, image);
        close(fd);
        if (rc != SEC_OK) return rc;
        return parseImage(image, version, key);
    } catch (const std::bad_alloc&) {
        return SEC_E_NOMEMORY;
    }
}

extern "C" int sec_generate_sym_key(uint32_t key_type, sec_key_t key) {
    if (key == nullptr) return SEC_E_ARGUMENT;
    clearKey(key);
    if (key_type != SEC_KEY_SYM_AES256) return SEC_E_ARGUMENT;
    // The key's bytes are drawn as the library's other secret keys are (32 private random
    // bytes), which is the length of an AES-256 key.
    sec_buffer_desc bytes{};
    int rc = sec_generate_key(SEC_KEY_HMAC_SHA256, &bytes);
    if (rc != SEC_OK) return rc;
    if (bytes.length != lengthOfType(key_type)) {
        sec_release_buffer(&bytes);
        return SEC_E_CRYPTO;
    }
    *key = sec_key_desc{key_type, 1, bytes.length, bytes.value};
    return SEC_OK;
}

extern "C" int sec_write_typed_key(const char* path, const sec_key_desc* key) {
    if (path == nullptr || *path == '\0' || key == nullptr || key->value == nullptr ||
        key->length == 0 || key->length > SEC_TYPED_KEY_MAX_LENGTH ||
        lengthOfType(key->type) != key->length) {
        return SEC_E_ARGUMENT;
    }
    try {
        nimba::sec::SecretBytes image(kHeaderLength + key->length + kDigestLength);
        unsigned char* p = image.data();
        putWord(p, SEC_TYPED_KEY_MAGIC);
        putWord(p + 4, key->type);
        putWord(p + 8, key->version);
        putWord(p + 12, static_cast<uint32_t>(key->length));
        memcpy(p + kHeaderLength, key->value, key->length);
        if (!digest(p, kHeaderLength + key->length, p + kHeaderLength + key->length))
            return SEC_E_CRYPTO;
        nimba::sec::Placed placed =
            nimba::sec::placeFile(path, image.data(), image.size(), 0400, false);
        return placed == nimba::sec::Placed::Made ? SEC_OK : SEC_E_EXISTS;
    } catch (const std::bad_alloc&) {
        return SEC_E_NOMEMORY;
    } catch (const std::exception&) {
        // placeFile's text names the path and the system's reason; the caller's own message
        // says what failed, and the code is all this C interface carries.
        return SEC_E_IO;
    }
}

extern "C" void sec_release_typed_key(sec_key_t key) {
    if (key == nullptr) return;
    sec_buffer_desc bytes{key->length, key->value};
    sec_release_buffer(&bytes);
    clearKey(key);
}
