// This host's key pair and the files that hold it: making an Ed25519 or RSA-3072 key pair
// with libcrypto and the key-file image (three host-order words and the key, see
// sec/host_key_types.h); the files are placed whole (placed_file.h).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "placed_file.h"
#include "secret_bytes.h"

namespace nimba::sec {

enum class HostKeyType { Ed25519, Rsa3072 };

struct HostKeyPair {
    uint32_t type = 0;  // SEC_HOSTKEY_*
    std::vector<unsigned char> pub;
    SecretBytes priv;
};

// A new key pair of the given kind. Throws std::runtime_error when libcrypto fails.
HostKeyPair makeHostKeyPair(HostKeyType kind);

// The key file's content: magic, type and key length in the host's byte order, the key.
SecretBytes keyFileImage(uint32_t type, const unsigned char* key, size_t len);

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
