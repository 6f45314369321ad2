// Making this host's key pair with libcrypto and placing the key files and the empty
// trusted host list (see host_keygen.h); each file is placed whole (placed_file.h), so a
// reader sees either no file or the whole file.
#include "host_keygen.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "cu/root.h"
#include "sec/host_key_types.h"

namespace nimba::sec {

// ---- key pairs -----------------------------------------------------------------------------

namespace {

// Generates a host key pair, wraps each half in a key-file image and places the files, along with
// an empty trusted host list. runKeygen drives it: it looks at which files exist, has
// makeHostKeyPair build the pair in memory, then places the private file before the public one.
// The helpers throw std::runtime_error, which runKeygen turns into status 3.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

[[noreturn]] void cryptoFailure(const char* what) {
    unsigned long e = ERR_get_error();
    char buf[256] = "";
    if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    throw std::runtime_error(std::string(what) + (buf[0] ? ": " : "") + buf);
}

// Both halves are raw key bytes, the form HostKey::fromPrivate expects for this type. Each is
// fetched in two calls, first for the length and then for the bytes.
HostKeyPair ed25519Pair() {
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) cryptoFailure("Ed25519 key generation");
    HostKeyPair pair;
    pair.type = SEC_HOSTKEY_ED25519;
    size_t len = 0;
    if (EVP_PKEY_get_raw_public_key(key.get(), nullptr, &len) != 1) cryptoFailure("public key");
    pair.pub.resize(len);
    if (EVP_PKEY_get_raw_public_key(key.get(), pair.pub.data(), &len) != 1) {
        cryptoFailure("public key");
    }
    pair.pub.resize(len);
    len = 0;
    if (EVP_PKEY_get_raw_private_key(key.get(), nullptr, &len) != 1) cryptoFailure("private key");
    pair.priv = SecretBytes(len);
    if (EVP_PKEY_get_raw_private_key(key.get(), pair.priv.data(), &len) != 1) {
        cryptoFailure("private key");
    }
    pair.priv.resize(len);
    return pair;
}

// The public half is a DER public key structure and the private half an unencrypted PKCS#8 one,
// matching what HostKey::fromPrivate decodes.
HostKeyPair rsa3072Pair() {
    // The bit count is read as a size_t from variable arguments, which convert nothing, so a plain
    // int here would have the wrong type.
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{3072}));
    if (!key) cryptoFailure("RSA key generation");
    HostKeyPair pair;
    pair.type = SEC_HOSTKEY_RSA3072;
    int len = i2d_PUBKEY(key.get(), nullptr);
    if (len <= 0) cryptoFailure("public key encoding");
    pair.pub.resize(static_cast<size_t>(len));
    unsigned char* p = pair.pub.data();
    if (i2d_PUBKEY(key.get(), &p) != len) cryptoFailure("public key encoding");

    std::unique_ptr<PKCS8_PRIV_KEY_INFO, void (*)(PKCS8_PRIV_KEY_INFO*)> p8(
        EVP_PKEY2PKCS8(key.get()), PKCS8_PRIV_KEY_INFO_free);
    if (!p8) cryptoFailure("private key encoding");
    len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr);
    if (len <= 0) cryptoFailure("private key encoding");
    pair.priv = SecretBytes(static_cast<size_t>(len));
    // The encoder moves p to the end of what it wrote, so p is set again for each buffer.
    p = pair.priv.data();
    if (i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &p) != len) cryptoFailure("private key encoding");
    return pair;
}

// lstat does not follow links, so a dangling symlink counts as existing. Any lstat error reads as
// absent.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A value from the environment is taken as it stands, without the root in front. secure_getenv
// ignores it when the program runs with raised privileges, as when set-user-ID.
std::string pathFrom(const char* env, const char* system_path) {
    if (const char* v = secure_getenv(env)) return v;
    return nimba::rooted(system_path);
}

}  // namespace

HostKeyPair makeHostKeyPair(HostKeyType kind) {
    return kind == HostKeyType::Ed25519 ? ed25519Pair() : rsa3072Pair();
}

// A 32-byte key gives a 44-byte image: three 4-byte words, then the key.
SecretBytes keyFileImage(uint32_t type, const unsigned char* key, size_t len) {
    // The length is stored in 32 bits, and the limit leaves room for the header too.
    if (len > UINT32_MAX - SEC_KEYFILE_HDRLEN) throw std::runtime_error("key too long");
    SecretBytes image(SEC_KEYFILE_HDRLEN + len);
    uint32_t words[3] = {SEC_KEYFILE_MAGIC, type, static_cast<uint32_t>(len)};
    std::memcpy(image.data(), words, sizeof words);
    if (len > 0) std::memcpy(image.data() + SEC_KEYFILE_HDRLEN, key, len);
    return image;
}

HostKeyPaths HostKeyPaths::fromEnvironment() {
    HostKeyPaths p;
    p.thl = pathFrom("QZSEC_TESTING_THL_FILE", "/var/qz/cfg/qz_has.thl");
    p.pub = pathFrom("QZSEC_TESTING_PUBK_FILE", "/var/qz/cfg/qz_has.pkf");
    p.priv = pathFrom("QZSEC_TESTING_PVTK_FILE", "/var/qz/cfg/qz_has.qkf");
    return p;
}

KeygenResult runKeygen(HostKeyType kind, bool replace, const HostKeyPaths& paths) {
    KeygenResult r;
    try {
        bool havePub = exists(paths.pub);
        bool havePriv = exists(paths.priv);
        // This comes before any key is made, so a refusal leaves the disk untouched.
        if (!replace && havePub != havePriv) {
            r.status = 2;
            r.error = "only one of the key files exists (" + (havePub ? paths.pub : paths.priv) +
                      "); its partner cannot be made to match it: use -f to make a new pair";
            return r;
        }
        // Past the refusal both files exist or neither does, so without replace a pair is made
        // only when both are missing.
        if (replace || (!havePub && !havePriv)) {
            HostKeyPair pair = makeHostKeyPair(kind);
            SecretBytes privImage = keyFileImage(pair.type, pair.priv.data(), pair.priv.size());
            SecretBytes pubImage = keyFileImage(pair.type, pair.pub.data(), pair.pub.size());
            // The private key goes first: when two runs race, the one whose private key
            // lands is the one whose public key follows.
            if (placeFile(paths.priv, privImage.data(), privImage.size(), 0400, replace) ==
                Placed::Made) {
                // Reached only if this run's private key landed. If another run's file got there
                // first, the new pair is dropped whole and its public key is not written beside a
                // foreign private key.
                r.made.push_back(paths.priv);
                if (placeFile(paths.pub, pubImage.data(), pubImage.size(), 0444, replace) !=
                    Placed::Made) {
                    r.status = 3;
                    r.error = "the public key file " + paths.pub +
                              " appeared while the pair was made; it does not match " + paths.priv;
                    return r;
                }
                r.made.push_back(paths.pub);
            }
        }
        // The replace argument is fixed at false, so even a forced run keeps existing trust
        // entries. If the list appears between the check and the placing, that is no error.
        if (!exists(paths.thl) && placeFile(paths.thl, nullptr, 0, 0444, false) == Placed::Made) {
            r.made.push_back(paths.thl);
        }
    } catch (const std::exception& e) {
        // r.made keeps the files placed before the failure, so the caller can still report them.
        r.status = 3;
        r.error = e.what();
    }
    return r;
}

}  // namespace nimba::sec
