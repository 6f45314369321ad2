// How a WBX peer proves its host identity on one connection (library qz_host_proof, C++ only).
//
// The verifier (wbxd, or a node's WBX listener) sends a fresh random challenge on each
// connection. The prover signs, with its host's private key, the proof message: a fixed label,
// the challenge, the host name it proves, and the name by which it reached the verifier, each
// with its length, so no field can shift into another. The verifier checks the signature with
// the public key it holds for that host name (the token of the trusted host list) and checks
// that the name the prover signed for the other end names the verifier itself. A proof is
// thus good for one connection to one verifier: recorded and sent again on another connection,
// it fails (another challenge), and relayed by a third host to a verifier other than the one
// the prover meant, it fails too (another name of the other end).
//
// Keys are the host key pairs of sec/host_key_types.h: Ed25519 (a plain Ed25519 signature) or
// RSA-3072 (RSA-PSS with SHA-256, salt of the digest's length). The family's 0x2001 and 0x2002
// keys are refused: they are too weak to prove anything.
//
// Nothing here logs or keeps a key beyond the object that holds it; private key bytes are
// wiped when dropped. Thread-safe: a HostKey may sign from several threads at once.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace nimba::sec {

inline constexpr size_t kChallengeBytes = 32;
inline constexpr size_t kMaxSignatureBytes = 1024;
inline constexpr size_t kMaxProofName = 255;

// A key file or key that cannot be used (missing, unreadable, damaged, of a type not made by
// the platform, a public key that does not match the private one).
class HostKeyError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// kChallengeBytes fresh random bytes. Throws HostKeyError when the generator fails.
std::string randomChallenge();

// The bytes a host signs: label, challenge, host name, the other end's name.
std::string proofMessage(std::string_view challenge, std::string_view host,
                         std::string_view verifierName);

// Letters, digits, dots and hyphens, 1 to kMaxProofName bytes, not beginning with '-' or '.',
// and neither LOCALHOST nor UNAUTHENT (in any case): the names a host may prove.
bool isProvableHostName(std::string_view name);

// Whether name, which a prover signed for the verifier's end, names that end: the verifier's
// own host name (compared without regard to case), its address written out, or a name that
// resolves (cu_gethostbyname_1, the root's hosts file first) to that address.
bool namesThisHost(const std::string& name, const std::string& ownName, in_addr address);

// A host's private key, read from its key file (three host-order words and the key).
class HostKey {
  public:
    // Reads the private key file; when publicPath is not empty, its public key must be the
    // private key's own. Throws HostKeyError.
    static HostKey load(const std::string& privatePath, const std::string& publicPath = {});
    // From the key bytes of a key file of the given type word. Throws HostKeyError.
    static HostKey fromPrivate(uint32_t type, const unsigned char* key, size_t len);

    uint32_t type() const { return type_; }
    // The public key as the public key file holds it (raw Ed25519, DER for RSA).
    const std::string& publicKey() const { return public_; }
    // A host token of the public key: big-endian magic 0x7B3D0001 and type, then the key.
    std::string publicToken() const;
    // The signature of message. Throws HostKeyError.
    std::string sign(std::string_view message) const;

  private:
    HostKey() = default;
    uint32_t type_ = 0;
    std::shared_ptr<void> pkey_;  // EVP_PKEY
    std::string public_;
};

// Whether signature was made over message by the private key of the host token (big-endian
// magic and type, then the public key). False, with *why, for a token that is not one or of a
// type not known here, a key that does not decode, or a signature that does not match.
bool verifyHostProof(std::string_view token, std::string_view message, std::string_view signature,
                     std::string* why);

}  // namespace nimba::sec
