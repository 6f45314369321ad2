// libdecrypt.so, the decryption library the power plug-in loads: pw_decrypt gives back the
// clear password of a credential-store entry from the entry's encrypted bytes. The entry's
// name is the text, its user id (the other half of the associated data) is read from the
// entry in the store, the key from the store's ".key" (mss/credential_store.h). Every
// failure leaves out empty; the clear text lives only in wiped buffers and in out.
#include <unistd.h>

#include <cstring>
#include <exception>
#include <string>

#include "mss/credential_store.h"

namespace {

// The caller's buffer: 256 bytes, so at most 255 characters and the terminator.
constexpr size_t kOutSize = 256;

int decryptEntry(const char* text, char* out, const signed char* data, int length) {
    if (!nimba::mss::isEntryName(text)) return -1;
    std::string user;
    {
        int dirfd = nimba::mss::openStoreDirectory();
        if (dirfd < 0) return -1;
        nimba::mss::UserIdRead read = nimba::mss::readUserId(dirfd, text, &user);
        close(dirfd);
        if (read != nimba::mss::UserIdRead::Found) return -1;
    }
    sec_key_desc key{};
    if (sec_read_typed_key(nimba::mss::keyFilePath().c_str(), SEC_TYPED_KEY_ANY_VERSION, &key) !=
        SEC_OK)
        return -1;
    sec_buffer_desc clear{};
    int rc = nimba::mss::openPassword(&key, text, user, data, static_cast<size_t>(length), &clear);
    sec_release_typed_key(&key);
    if (rc != MSS_OK) return -1;
    const char* pw = static_cast<const char*>(clear.value);
    const bool fits = clear.length < kOutSize && memchr(pw, '\0', clear.length) == nullptr;
    if (fits) {
        memcpy(out, pw, clear.length);
        out[clear.length] = '\0';
    }
    sec_release_buffer(&clear);
    return fits ? 0 : -1;
}

}  // namespace

// pw_decrypt(text, out, data, length): text is the entry's name, data and length its
// encrypted bytes (what follows the first blank of the entry); out is a 256-byte buffer that
// receives the NUL-terminated password. 0 when out holds it, -1 (out empty) otherwise.
extern "C" __attribute__((visibility("default"))) int pw_decrypt(const char* text, char* out,
                                                                 const signed char* data,
                                                                 int length) {
    if (out == nullptr) return -1;
    out[0] = '\0';
    if (text == nullptr || data == nullptr || length <= 0) return -1;
    try {
        return decryptEntry(text, out, data, length);
    } catch (const std::exception&) {
        // Only memory can run out here; the caller sees the same empty answer as for any
        // other failure.
        out[0] = '\0';
        return -1;
    }
}
