// qzsec-keygen as a program: what it makes under a fresh root (modes, key-file format, an
// empty trusted host list), that it never replaces existing files unless asked, that a lone
// key file is refused, and that the keys it writes are one pair.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "cu/root.h"
#include "host_keygen.h"
#include "sec/host_key_types.h"

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

namespace {

// Runs the real qzsec-keygen binary in a child process and inspects the files it leaves. The local
// runKeygen returns the exit status, readAll, modeOf and parse look at the results, and onePair
// proves that the two key files belong together by signing with one and verifying with the other.
// The tests find the files through nimba::rooted, so the child must resolve the same root as this
// process. The last test calls placeFile directly instead.
int runKeygen(const std::vector<std::string>& args) {
    pid_t pid = fork();
    if (pid == 0) {
        std::string prog = QZSEC_KEYGEN_PATH;
        // execv wants writable char pointers, so argv points into these copies, which must stay
        // alive and unchanged until the exec.
        std::vector<std::string> copy = args;
        std::vector<char*> argv{prog.data()};
        for (std::string& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execv(prog.c_str(), argv.data());
        // Reached only when execv fails. 127 lies outside the program's own statuses 0 to 3, and
        // _exit skips the exit handlers and buffered output inherited from the test process.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal gives -1, which matches no expected status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A missing file also reads as empty, so a test for an empty file needs modeOf as well to show
// that it exists.
Bytes readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The mask keeps the set-ID and sticky bits, so a stray one fails the comparison. A missing file
// gives -1, which equals no real mode.
mode_t modeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : static_cast<mode_t>(-1);
}

struct Files {
    std::string thl = nimba::rooted("/var/qz/cfg/qz_has.thl");
    std::string pub = nimba::rooted("/var/qz/cfg/qz_has.pkf");
    std::string priv = nimba::rooted("/var/qz/cfg/qz_has.qkf");
};

struct KeyFile {
    uint32_t magic = 0, type = 0, length = 0;
    Bytes key;
};

// EXPECT_GE records the failure but does not stop, so the second check guards the copies. The key
// is whatever follows the 12 header bytes, independent of the length field, which lets a test
// compare the two.
KeyFile parse(const Bytes& b) {
    KeyFile k;
    EXPECT_GE(b.size(), 12u);
    if (b.size() < 12) return k;
    std::memcpy(&k.magic, b.data(), 4);
    std::memcpy(&k.type, b.data() + 4, 4);
    std::memcpy(&k.length, b.data() + 8, 4);
    k.key.assign(b.begin() + 12, b.end());
    return k;
}

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Signs with the private key and verifies with the public one.
bool onePair(uint32_t type, const Bytes& pub, const Bytes& priv) {
    Pkey pk, sk;
    const unsigned char* p;
    if (type == SEC_HOSTKEY_ED25519) {
        pk.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()));
        sk.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, priv.data(), priv.size()));
    } else {
        p = pub.data();
        pk.reset(d2i_PUBKEY(nullptr, &p, static_cast<long>(pub.size())));
        // The decoder advanced p, so it is pointed at the private bytes anew.
        p = priv.data();
        PKCS8_PRIV_KEY_INFO* p8 =
            d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(priv.size()));
        if (p8 == nullptr) return false;
        sk.reset(EVP_PKCS82PKEY(p8));
        PKCS8_PRIV_KEY_INFO_free(p8);
    }
    if (!pk || !sk) return false;
    const unsigned char msg[] = "host identity";
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> s(EVP_MD_CTX_new(), EVP_MD_CTX_free),
        v(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 takes no separate digest. For RSA the padding stays at the library's default on both
    // sides, since this tests whether the halves match and not the proof format.
    const EVP_MD* md = type == SEC_HOSTKEY_ED25519 ? nullptr : EVP_sha256();
    size_t siglen = 0;
    if (EVP_DigestSignInit(s.get(), nullptr, md, nullptr, sk.get()) != 1) return false;
    if (EVP_DigestSign(s.get(), nullptr, &siglen, msg, sizeof msg) != 1) return false;
    Bytes sig(siglen);
    if (EVP_DigestSign(s.get(), sig.data(), &siglen, msg, sizeof msg) != 1) return false;
    if (EVP_DigestVerifyInit(v.get(), nullptr, md, nullptr, pk.get()) != 1) return false;
    // siglen now holds the length actually written, which may be less than the buffer size.
    return EVP_DigestVerify(v.get(), sig.data(), siglen, msg, sizeof msg) == 1;
}

struct Kind {
    const char* name;
    uint32_t type;
};
const Kind kKinds[] = {{"ed25519", SEC_HOSTKEY_ED25519}, {"rsa3072", SEC_HOSTKEY_RSA3072}};

TEST(Keygen, MakesThePairAndAnEmptyListWithTheirModes) {
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.name);
        Files f;
        // Each kind starts without files; otherwise the second round would find the first round's
        // pair and make nothing.
        fs::remove_all(nimba::rooted("/var/qz"));
        ASSERT_EQ(runKeygen({"-t", k.name}), 0);
        EXPECT_EQ(modeOf(f.priv), 0400u);
        EXPECT_EQ(modeOf(f.pub), 0444u);
        EXPECT_EQ(modeOf(f.thl), 0444u);
        EXPECT_TRUE(readAll(f.thl).empty());
        KeyFile pub = parse(readAll(f.pub)), priv = parse(readAll(f.priv));
        for (const KeyFile* kf : {&pub, &priv}) {
            EXPECT_EQ(kf->magic, SEC_KEYFILE_MAGIC);
            EXPECT_EQ(kf->type, k.type);
            // Compares the stored length with the bytes really present, so a truncated or padded
            // file fails.
            EXPECT_EQ(kf->length, kf->key.size());
        }
        EXPECT_TRUE(onePair(k.type, pub.key, priv.key));
        // No temporary file is left beside them.
        size_t entries = 0;
        for (const auto& e : fs::directory_iterator(fs::path(f.pub).parent_path())) {
            (void)e;
            ++entries;
        }
        // The three are the list, the public key and the private key; a leftover temporary file
        // would make it four.
        EXPECT_EQ(entries, 3u);
    }
}

TEST(Keygen, LeavesExistingFilesUnlessAsked) {
    Files f;
    ASSERT_EQ(runKeygen({}), 0);
    // A trust entry in the list, which no run may take away.
    chmod(f.thl.c_str(), 0644);
    // The list is normally read-only, so the write needs the mode opened before it and restored
    // after.
    std::ofstream(f.thl, std::ios::binary) << "trusted";
    chmod(f.thl.c_str(), 0444);
    const Bytes pub = readAll(f.pub), priv = readAll(f.priv), thl = readAll(f.thl);

    // With all three files present the run has nothing to do and still reports success.
    ASSERT_EQ(runKeygen({}), 0);
    EXPECT_EQ(readAll(f.pub), pub);
    EXPECT_EQ(readAll(f.priv), priv);
    EXPECT_EQ(readAll(f.thl), thl);

    ASSERT_EQ(runKeygen({"-f"}), 0);
    // Both halves must change; a run that replaced only one would leave a pair that onePair
    // rejects below.
    EXPECT_NE(readAll(f.pub), pub);
    EXPECT_NE(readAll(f.priv), priv);
    EXPECT_EQ(readAll(f.thl), thl);
    EXPECT_EQ(modeOf(f.priv), 0400u);
    EXPECT_EQ(modeOf(f.pub), 0444u);
    KeyFile p = parse(readAll(f.pub)), q = parse(readAll(f.priv));
    EXPECT_TRUE(onePair(p.type, p.key, q.key));
}

TEST(Keygen, ALoneKeyFileIsRefused) {
    Files f;
    // Either half can be the lone one, and both cases must be refused alike.
    for (bool keepPublic : {true, false}) {
        SCOPED_TRACE(keepPublic ? "public only" : "private only");
        fs::remove_all(nimba::rooted("/var/qz"));
        ASSERT_EQ(runKeygen({}), 0);
        const std::string& kept = keepPublic ? f.pub : f.priv;
        fs::remove(keepPublic ? f.priv : f.pub);
        const Bytes before = readAll(kept);
        EXPECT_EQ(runKeygen({}), 2);
        EXPECT_EQ(readAll(kept), before);
        // The refused run must not make the missing partner either, as it could not match the kept
        // key.
        EXPECT_FALSE(fs::exists(keepPublic ? f.priv : f.pub));
        // Forcing replaces the kept file as well, which onePair confirms.
        EXPECT_EQ(runKeygen({"-f"}), 0);
        KeyFile p = parse(readAll(f.pub)), q = parse(readAll(f.priv));
        EXPECT_TRUE(onePair(p.type, p.key, q.key));
    }
}

TEST(Keygen, NamesTheFilesFromTheEnvironment) {
    const std::string dir = nimba::rooted("/elsewhere/keys");
    // The child inherits these through fork and execv, so they must be set before the run.
    setenv("QZSEC_TESTING_THL_FILE", (dir + "/thl").c_str(), 1);
    setenv("QZSEC_TESTING_PUBK_FILE", (dir + "/pub").c_str(), 1);
    setenv("QZSEC_TESTING_PVTK_FILE", (dir + "/priv").c_str(), 1);
    EXPECT_EQ(runKeygen({}), 0);
    // Cleared again so that later runs from this process go back to the default paths.
    for (const char* v :
         {"QZSEC_TESTING_THL_FILE", "QZSEC_TESTING_PUBK_FILE", "QZSEC_TESTING_PVTK_FILE"}) {
        unsetenv(v);
    }
    EXPECT_EQ(modeOf(dir + "/priv"), 0400u);
    EXPECT_EQ(modeOf(dir + "/pub"), 0444u);
    EXPECT_EQ(modeOf(dir + "/thl"), 0444u);
    // Shows the override replaces the default path and does not add to it. This needs a root in
    // which no earlier run made a pair.
    EXPECT_FALSE(fs::exists(nimba::rooted("/var/qz/cfg/qz_has.pkf")));
}

TEST(Keygen, RefusesBadUsage) {
    // One case each for an unknown key type, an unknown option and a stray operand. All must stop
    // with status 1 before any key is made.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-t", "rsa512"}, {"-x"}, {"extra"}}) {
        EXPECT_EQ(runKeygen(args), 1);
    }
    EXPECT_FALSE(fs::exists(nimba::rooted("/var/qz/cfg/qz_has.pkf")));
    EXPECT_EQ(runKeygen({"-h"}), 0);
}

TEST(Keygen, PlaceFileNeverReplacesWithoutBeingAsked) {
    const std::string path = nimba::rooted("/var/qz/cfg/placed");
    const unsigned char a[] = "first", b[] = "second";
    using nimba::sec::Placed;
    // sizeof counts the terminating zero, so the contents are 6 and 7 bytes, and the comparisons
    // below include it.
    EXPECT_EQ(nimba::sec::placeFile(path, a, sizeof a, 0444, false), Placed::Made);
    // Existed is a normal result and not an exception, and the first content has to survive it.
    EXPECT_EQ(nimba::sec::placeFile(path, b, sizeof b, 0444, false), Placed::Existed);
    EXPECT_EQ(readAll(path), Bytes(a, a + sizeof a));
    EXPECT_EQ(nimba::sec::placeFile(path, b, sizeof b, 0400, true), Placed::Made);
    EXPECT_EQ(readAll(path), Bytes(b, b + sizeof b));
    // Replacing also brings the new mode; the old file's 0444 does not carry over.
    EXPECT_EQ(modeOf(path), 0400u);
}

}  // namespace
