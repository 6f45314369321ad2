// Proofs of host identity (see sec/host_proof.h): the proof message, key files read into
// libcrypto keys, signing and checking with Ed25519 or RSA-PSS.
#include "sec/host_proof.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "cu/cu.h"
#include "sec/host_key_types.h"
#include "secret_bytes.h"

namespace nimba::sec {

namespace {

// Lets a host prove who it is by signing a message with its private key, and lets a peer check the
// signature against a stored token. HostKey::load reads key files through readKeyFile, and
// fromPrivate decodes the private key and derives the public half from it. publicToken packs that
// half behind two words, which verifyHostProof unpacks again before publicKeyOf rebuilds the key.
// sign and verifyHostProof share setUp, so digest and padding agree on both sides. Loading and
// signing throw HostKeyError on failure, while verification returns false with a reason.
constexpr const char kLabel[] = "NIMBA WBX host proof 1";
// Leads each token in network byte order, unlike the magic of a key file, which stays in the
// host's order.
constexpr uint32_t kTokenMagic = 0x7B3D0001u;
constexpr size_t kMaxKeyFile = 64 * 1024;

// Reports the oldest queued libcrypto error and drops the rest, so a later failure on this thread
// cannot pick up a stale one. With an empty queue the text is just what.
std::string cryptoError(const char* what) {
    unsigned long e = ERR_get_error();
    char buf[256] = "";
    if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return std::string(what) + (buf[0] ? ": " : "") + buf;
}

void putLength(std::string& out, size_t n) {
    uint32_t be = htonl(static_cast<uint32_t>(n));
    out.append(reinterpret_cast<const char*>(&be), 4);
}

// The length in front keeps field borders unambiguous: "ab" then "c" gives other bytes than "a"
// then "bc". kLabel, 22 characters without its terminator, becomes 00 00 00 16 and the text, 26
// bytes in all.
void part(std::string& out, std::string_view s) {
    putLength(out, s.size());
    out.append(s);
}

// Takes over the caller's reference. The deleter must cast back because the key is held as void,
// and it runs when the last holder lets go.
std::shared_ptr<void> own(EVP_PKEY* k) {
    return std::shared_ptr<void>(k, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
}

// The caller owns the result; null means an unknown type or bytes that do not decode. Ed25519 keys
// are raw bytes, RSA keys a DER public key structure.
EVP_PKEY* publicKeyOf(uint32_t type, const unsigned char* key, size_t len) {
    if (type == SEC_HOSTKEY_ED25519) {
        return EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, len);
    }
    if (type == SEC_HOSTKEY_RSA3072) {
        const unsigned char* p = key;
        EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, static_cast<long>(len));
        // d2i_PUBKEY moves p past what it parsed, so p short of the end means trailing bytes. The
        // structure can also carry other algorithms, hence the base id check. The size is a floor:
        // 2048 bits is refused, 4096 passes.
        if (k != nullptr && (p != key + len || EVP_PKEY_get_base_id(k) != EVP_PKEY_RSA ||
                             EVP_PKEY_get_bits(k) < 3072)) {
            EVP_PKEY_free(k);
            return nullptr;
        }
        return k;
    }
    return nullptr;
}

// The digest and padding of a key type: none for Ed25519, SHA-256 and PSS for RSA.
bool setUp(EVP_MD_CTX* ctx, EVP_PKEY* key, uint32_t type, bool signing) {
    EVP_PKEY_CTX* pctx = nullptr;
    // Ed25519 hashes internally and libcrypto refuses a separate digest for it, so md must stay
    // null there.
    const EVP_MD* md = type == SEC_HOSTKEY_RSA3072 ? EVP_sha256() : nullptr;
    int ok = signing ? EVP_DigestSignInit(ctx, &pctx, md, nullptr, key)
                     : EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key);
    if (ok != 1) return false;
    if (type == SEC_HOSTKEY_RSA3072) {
        // pctx belongs to ctx and must not be freed here. The salt is as long as the digest, 32
        // bytes for SHA-256; a verifier set up with another salt length would reject the
        // signature.
        if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1) {
            return false;
        }
    }
    return true;
}

// A key file's words and key: at most kMaxKeyFile bytes, a regular file, read whole.
SecretBytes readKeyFile(const std::string& path, uint32_t* type) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, before the fstat below
    // can turn it away.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) throw HostKeyError("cannot open " + path + ": " + std::strerror(errno));
    struct stat st {};
    // Checking the open descriptor rather than the path ties the checks to the very file that is
    // read. A file of just the header passes here and is refused below for its zero key length.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > off_t(kMaxKeyFile) ||
        st.st_size < off_t(SEC_KEYFILE_HDRLEN)) {
        ::close(fd);
        throw HostKeyError(path + " is not a key file");
    }
    SecretBytes image(static_cast<size_t>(st.st_size));
    size_t got = 0;
    // A read may return less than asked, so it repeats until the image is full. End of file or an
    // error leaves got short, which is reported only after the descriptor is closed.
    while (got < image.size()) {
        ssize_t n = ::read(fd, image.data() + got, image.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    uint32_t words[3];
    if (got != image.size()) throw HostKeyError("cannot read " + path);
    std::memcpy(words, image.data(), sizeof words);
    // The words are in host byte order, as keyFileImage writes them. The length must match
    // exactly, so a truncated file and one with extra bytes are both refused.
    if (words[0] != SEC_KEYFILE_MAGIC || words[2] == 0 ||
        words[2] != image.size() - SEC_KEYFILE_HDRLEN) {
        throw HostKeyError(path + " is not a key file");
    }
    *type = words[1];
    SecretBytes key(words[2]);
    std::memcpy(key.data(), image.data() + SEC_KEYFILE_HDRLEN, words[2]);
    return key;
}

}  // namespace

// The result is raw bytes that may include zeros, so it must travel with its length and not as a C
// string.
std::string randomChallenge() {
    std::string c(kChallengeBytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(c.data()), static_cast<int>(c.size())) != 1) {
        throw HostKeyError(cryptoError("random challenge"));
    }
    return c;
}

// The order of the parts is part of what is signed: both sides must build identical bytes. Names
// go in as given, so a difference in letter case alone makes the proof fail.
std::string proofMessage(std::string_view challenge, std::string_view host,
                         std::string_view verifierName) {
    std::string m;
    part(m, kLabel);
    part(m, challenge);
    part(m, host);
    part(m, verifierName);
    return m;
}

bool isProvableHostName(std::string_view name) {
    if (name.empty() || name.size() > kMaxProofName || name[0] == '-' || name[0] == '.') {
        return false;
    }
    for (char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
    }
    // Only the name is upper-cased, so the words passed in must be upper case already. The whole
    // name has to match: "localhost" is refused, "localhost1" is not.
    auto is = [&](std::string_view word) {
        if (word.size() != name.size()) return false;
        for (size_t i = 0; i < word.size(); ++i) {
            if (std::toupper(static_cast<unsigned char>(name[i])) != word[i]) return false;
        }
        return true;
    };
    return !is("LOCALHOST") && !is("UNAUTHENT");
}

// Tries the host's own name, then an IPv4 literal, then a lookup, so the resolver is asked only
// when the first two do not settle it.
bool namesThisHost(const std::string& name, const std::string& ownName, in_addr address) {
    if (name.empty() || name.size() > kMaxProofName) return false;
    if (!ownName.empty() && name.size() == ownName.size() &&
        ::strncasecmp(name.c_str(), ownName.c_str(), name.size()) == 0) {
        return true;
    }
    in_addr literal{};
    // A literal is decided here either way and never reaches the resolver. Both sides hold the
    // address in network order, so they compare directly.
    if (::inet_pton(AF_INET, name.c_str(), &literal) == 1) return literal.s_addr == address.s_addr;
    hostent* he = nullptr;
    // The family and length checks must come before the loop, whose memcmp reads four bytes from
    // each address.
    if (cu_gethostbyname_1(name.c_str(), &he) != 0 || he == nullptr || he->h_addrtype != AF_INET ||
        he->h_length != 4) {
        return false;
    }
    for (char** a = he->h_addr_list; a != nullptr && *a != nullptr; ++a) {
        if (std::memcmp(*a, &address, 4) == 0) return true;
    }
    return false;
}

// The private file alone determines the key. The public file, skipped when its path is empty, is
// only compared with the derived half.
HostKey HostKey::load(const std::string& privatePath, const std::string& publicPath) {
    uint32_t type = 0;
    SecretBytes key = readKeyFile(privatePath, &type);
    HostKey k = fromPrivate(type, key.data(), key.size());
    if (!publicPath.empty()) {
        uint32_t pubType = 0;
        SecretBytes pub = readKeyFile(publicPath, &pubType);
        if (pubType != type || pub.size() != k.public_.size() ||
            std::memcmp(pub.data(), k.public_.data(), pub.size()) != 0) {
            throw HostKeyError("the public key of " + publicPath + " is not the one of " +
                               privatePath);
        }
    }
    return k;
}

// Throws HostKeyError for a type it does not know or a key that does not decode; key and len stay
// the caller's.
HostKey HostKey::fromPrivate(uint32_t type, const unsigned char* key, size_t len) {
    EVP_PKEY* pkey = nullptr;
    if (type == SEC_HOSTKEY_ED25519) {
        pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key, len);
    } else if (type == SEC_HOSTKEY_RSA3072) {
        const unsigned char* p = key;
        PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(len));
        // EVP_PKCS82PKEY builds a separate key, so p8 can be freed right after; freeing a null p8
        // does nothing.
        if (p8 != nullptr) pkey = EVP_PKCS82PKEY(p8);
        PKCS8_PRIV_KEY_INFO_free(p8);
        if (pkey != nullptr &&
            (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA || EVP_PKEY_get_bits(pkey) < 3072)) {
            EVP_PKEY_free(pkey);
            pkey = nullptr;
        }
    } else {
        throw HostKeyError("key type 0x" + [&] {
            char b[16];
            std::snprintf(b, sizeof b, "%08x", type);
            return std::string(b);
        }() + " cannot prove a host");
    }
    if (pkey == nullptr) throw HostKeyError(cryptoError("the private key does not decode"));
    HostKey k;
    k.type_ = type;
    // From here k owns the key, so the throws below free it; the plain pkey stays usable as long
    // as k lives.
    k.pkey_ = own(pkey);
    if (type == SEC_HOSTKEY_ED25519) {
        size_t n = 0;
        if (EVP_PKEY_get_raw_public_key(pkey, nullptr, &n) != 1) {
            throw HostKeyError(cryptoError("public key"));
        }
        k.public_.resize(n);
        if (EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(k.public_.data()),
                                        &n) != 1) {
            throw HostKeyError(cryptoError("public key"));
        }
    } else {
        int n = i2d_PUBKEY(pkey, nullptr);
        if (n <= 0) throw HostKeyError(cryptoError("public key"));
        k.public_.resize(static_cast<size_t>(n));
        // i2d_PUBKEY advances the pointer it is given, so it gets a copy and not the string's own
        // start.
        auto* p = reinterpret_cast<unsigned char*>(k.public_.data());
        if (i2d_PUBKEY(pkey, &p) != n) throw HostKeyError(cryptoError("public key"));
    }
    return k;
}

// An Ed25519 key of 32 bytes gives a 40-byte token: magic, type, key.
std::string HostKey::publicToken() const {
    std::string t;
    uint32_t words[2] = {htonl(kTokenMagic), htonl(type_)};
    t.append(reinterpret_cast<const char*>(words), sizeof words);
    t.append(public_);
    return t;
}

std::string HostKey::sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    auto* key = static_cast<EVP_PKEY*>(pkey_.get());
    if (!ctx || key == nullptr || !setUp(ctx.get(), key, type_, true)) {
        throw HostKeyError(cryptoError("signing"));
    }
    const auto* m = reinterpret_cast<const unsigned char*>(message.data());
    size_t n = 0;
    // With no buffer this call only reports the largest signature size; the second call signs and
    // sets n to the true length, to which sig is then cut.
    if (EVP_DigestSign(ctx.get(), nullptr, &n, m, message.size()) != 1) {
        throw HostKeyError(cryptoError("signing"));
    }
    std::string sig(n, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, m,
                       message.size()) != 1) {
        throw HostKeyError(cryptoError("signing"));
    }
    sig.resize(n);
    return sig;
}

bool verifyHostProof(std::string_view token, std::string_view message, std::string_view signature,
                     std::string* why) {
    auto no = [&](std::string text) {
        if (why != nullptr) *why = std::move(text);
        return false;
    };
    // Two words take 8 bytes, so this also keeps the memcpy below in range and leaves at least one
    // byte of key.
    if (token.size() <= 8) return no("the stored token holds no key");
    uint32_t words[2];
    std::memcpy(words, token.data(), sizeof words);
    if (ntohl(words[0]) != kTokenMagic) return no("the stored token is not a host token");
    uint32_t type = ntohl(words[1]);
    if (type != SEC_HOSTKEY_ED25519 && type != SEC_HOSTKEY_RSA3072) {
        return no("the stored key is of a type that cannot prove a host");
    }
    const auto* key = reinterpret_cast<const unsigned char*>(token.data() + 8);
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pkey(publicKeyOf(type, key, token.size() - 8),
                                                        EVP_PKEY_free);
    if (!pkey) {
        ERR_clear_error();
        return no("the stored key does not decode");
    }
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || !setUp(ctx.get(), pkey.get(), type, false)) return no(cryptoError("verifying"));
    int ok = EVP_DigestVerify(
        ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
        reinterpret_cast<const unsigned char*>(message.data()), message.size());
    // A failed check can leave errors queued, which would otherwise surface in a later
    // cryptoError. A mismatch (0) and a malformed signature (negative) get the same answer.
    ERR_clear_error();
    if (ok != 1) return no("the signature does not match the stored key");
    return true;
}

}  // namespace nimba::sec
