// This host's key pair and the files that hold it: making an Ed25519 or RSA-3072 key pair
// with libcrypto, the key-file image (three host-order words and the key, see
// sec/host_key_types.h), and placing a file whole, with its mode, never half-written and,
// unless asked, never over an existing one.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace nimba::sec {

enum class HostKeyType { Ed25519, Rsa3072 };

// Bytes wiped when they go away (a private key, a key file image).
class SecretBytes {
  public:
    SecretBytes() = default;
    explicit SecretBytes(size_t n) : bytes_(n) {}
    ~SecretBytes();
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    unsigned char* data() { return bytes_.data(); }
    const unsigned char* data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }
    // Shrinks or grows once to the final size (growing keeps no copy of earlier bytes).
    void resize(size_t n);

  private:
    void wipe();
    std::vector<unsigned char> bytes_;
};

struct HostKeyPair {
    uint32_t type = 0;  // SEC_HOSTKEY_*
    std::vector<unsigned char> pub;
    SecretBytes priv;
};

// A new key pair of the given kind. Throws std::runtime_error when libcrypto fails.
HostKeyPair makeHostKeyPair(HostKeyType kind);

// The key file's content: magic, type and key length in the host's byte order, the key.
SecretBytes keyFileImage(uint32_t type, const unsigned char* key, size_t len);

enum class Placed { Made, Existed };

// Put len bytes at path with the given mode: written to a new file beside it, synchronised,
// then linked in (no replace: an existing file wins and the answer is Existed) or renamed
// over the old one (replace). The directory is made (0755) when missing. Throws
// std::runtime_error on failure, leaving no temporary file behind.
Placed placeFile(const std::string& path, const unsigned char* data, size_t len, mode_t mode,
                 bool replace);

// The three files, from the same environment variables the library reads, else the
// system paths under the root.
struct HostKeyPaths {
    std::string thl, pub, priv;
    static HostKeyPaths fromEnvironment();
};

struct KeygenResult {
    int status = 0;                 // 0 done, 2 refused, 3 failed
    std::vector<std::string> made;  // the files made
    std::string error;              // why, when status is not 0
};

// Make what is missing: the key pair when neither key file exists (both when replace),
// the empty trusted host list when it is missing (it is never replaced). A lone key file
// is refused (status 2) unless replace, since its partner cannot be made to match it.
KeygenResult runKeygen(HostKeyType kind, bool replace, const HostKeyPaths& paths);

}  // namespace nimba::sec
