// Making this host's key pair with libcrypto and placing the key files and the empty
// trusted host list (see host_keygen.h). A file is written under a temporary name in its own
// directory, given its mode, synchronised, and only then linked or renamed to its name, so a
// reader sees either no file or the whole file.
#include "host_keygen.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "cu/root.h"
#include "sec/host_key_types.h"

namespace nimba::sec {

// ---- SecretBytes --------------------------------------------------------------------------

SecretBytes::~SecretBytes() { wipe(); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
    other.bytes_.clear();
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        wipe();
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}

void SecretBytes::resize(size_t n) {
    if (n <= bytes_.size()) {
        if (n < bytes_.size()) OPENSSL_cleanse(bytes_.data() + n, bytes_.size() - n);
        bytes_.resize(n);
        return;
    }
    std::vector<unsigned char> bigger(n);
    if (!bytes_.empty()) std::memcpy(bigger.data(), bytes_.data(), bytes_.size());
    wipe();
    bytes_ = std::move(bigger);
}

void SecretBytes::wipe() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

// ---- key pairs -----------------------------------------------------------------------------

namespace {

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

HostKeyPair rsa3072Pair() {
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
    p = pair.priv.data();
    if (i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &p) != len) cryptoFailure("private key encoding");
    return pair;
}

std::string errnoText(const std::string& what, const std::string& path, int err) {
    return what + " " + path + ": " + strerror(err);
}

void makeDirs(const std::string& dir) {
    if (dir.empty()) return;
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) throw std::runtime_error(dir + " is not a directory");
        return;
    }
    size_t slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0) makeDirs(dir.substr(0, slash));
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        throw std::runtime_error(errnoText("cannot make directory", dir, errno));
    }
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string pathFrom(const char* env, const char* system_path) {
    if (const char* v = secure_getenv(env)) return v;
    return nimba::rooted(system_path);
}

}  // namespace

HostKeyPair makeHostKeyPair(HostKeyType kind) {
    return kind == HostKeyType::Ed25519 ? ed25519Pair() : rsa3072Pair();
}

SecretBytes keyFileImage(uint32_t type, const unsigned char* key, size_t len) {
    if (len > UINT32_MAX - SEC_KEYFILE_HDRLEN) throw std::runtime_error("key too long");
    SecretBytes image(SEC_KEYFILE_HDRLEN + len);
    uint32_t words[3] = {SEC_KEYFILE_MAGIC, type, static_cast<uint32_t>(len)};
    std::memcpy(image.data(), words, sizeof words);
    if (len > 0) std::memcpy(image.data() + SEC_KEYFILE_HDRLEN, key, len);
    return image;
}

// ---- placing files --------------------------------------------------------------------------

Placed placeFile(const std::string& path, const unsigned char* data, size_t len, mode_t mode,
                 bool replace) {
    size_t slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    if (slash == 0) dir = "/";
    makeDirs(dir);
    std::string tmp = path + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) throw std::runtime_error(errnoText("cannot create a file beside", path, errno));
    auto fail = [&](const std::string& what) {
        int err = errno;
        close(fd);
        unlink(tmp.c_str());
        throw std::runtime_error(errnoText(what, path, err));
    };
    if (fchmod(fd, mode) != 0) fail("cannot set the mode of");
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, data + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            fail("cannot write");
        }
        done += static_cast<size_t>(n);
    }
    if (fsync(fd) != 0) fail("cannot synchronise");
    if (close(fd) != 0) {
        int err = errno;
        unlink(tmp.c_str());
        throw std::runtime_error(errnoText("cannot close", path, err));
    }
    Placed placed = Placed::Made;
    if (replace) {
        if (rename(tmp.c_str(), path.c_str()) != 0) {
            int err = errno;
            unlink(tmp.c_str());
            throw std::runtime_error(errnoText("cannot rename into", path, err));
        }
    } else {
        // link() never replaces: a file that appeared meanwhile wins.
        if (link(tmp.c_str(), path.c_str()) != 0) {
            int err = errno;
            unlink(tmp.c_str());
            if (err == EEXIST) return Placed::Existed;
            throw std::runtime_error(errnoText("cannot link into", path, err));
        }
        unlink(tmp.c_str());
    }
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return placed;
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
        if (!replace && havePub != havePriv) {
            r.status = 2;
            r.error = "only one of the key files exists (" + (havePub ? paths.pub : paths.priv) +
                      "); its partner cannot be made to match it: use -f to make a new pair";
            return r;
        }
        if (replace || (!havePub && !havePriv)) {
            HostKeyPair pair = makeHostKeyPair(kind);
            SecretBytes privImage = keyFileImage(pair.type, pair.priv.data(), pair.priv.size());
            SecretBytes pubImage = keyFileImage(pair.type, pair.pub.data(), pair.pub.size());
            // The private key goes first: when two runs race, the one whose private key
            // lands is the one whose public key follows.
            if (placeFile(paths.priv, privImage.data(), privImage.size(), 0400, replace) ==
                Placed::Made) {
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
        if (!exists(paths.thl) && placeFile(paths.thl, nullptr, 0, 0444, false) == Placed::Made) {
            r.made.push_back(paths.thl);
        }
    } catch (const std::exception& e) {
        r.status = 3;
        r.error = e.what();
    }
    return r;
}

}  // namespace nimba::sec
