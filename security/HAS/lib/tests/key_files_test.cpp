// The local host token: key files read into host tokens (magic and type big-endian, then
// the key); short, damaged (another magic word, no key), missing and non-regular files
// answer their errors, naming each file's own permissions, with the caller's pointer left
// NULL and without blocking; locks held elsewhere; and the key files the platform's
// generator makes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "has_internal.h"
#include "has_test_util.h"
#include "sec/host_key_types.h"

using namespace has_test;

namespace {

// Copies the word in the machine's own byte order, as key files hold it: on a little-endian
// machine 0x7B3D0001 lies as 01 00 3D 7B. Tokens differ, since their words are big-endian on every
// machine.
Bytes hostWord(uint32_t v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

// Builds a 12-byte header of three words, then the key. The length word is passed apart from the
// key so that a case can make the two disagree, such as a length of 65 before 64 bytes.
Bytes keyFile(uint32_t magic, uint32_t type, uint32_t length, const Bytes& key) {
    return concat({hostWord(magic), hostWord(type), hostWord(length), key});
}

// The token goes whole (value and descriptor; a leak shows under AddressSanitizer) and the
// caller's pointer is cleared.
void releaseToken(sec_buffer_t t) {
    // The parameter is this function's own copy of the pointer, so only the copy is cleared. The
    // caller's variable still holds the old address and must not be used again.
    sec_release_host_token(&t);
    EXPECT_EQ(t, nullptr);
}

// Reads the token of a type; answers the result and the token's bytes.
int localToken(int type, Bytes* out) {
    // Must start as NULL: a pointer that is already set is refused as bad argument 2.
    sec_buffer_t t = nullptr;
    int rc = sec_get_localhost_token(type, &t);
    if (rc != 0) {
        // A failed call hands over nothing, so there is nothing to release, and *out keeps what it
        // held before.
        EXPECT_EQ(t, nullptr);
        return rc;
    }
    // The bytes are copied out before the release, because the value goes with the token.
    const auto* p = static_cast<const uint8_t*>(t->value);
    *out = Bytes(p, p + t->length);
    releaseToken(t);
    return 0;
}

TEST(HasKeyFiles, KeyFilesBecomeHostTokens) {
    const Bytes k64 = keyOf(64, 1);
    struct Case {
        const char* what;
        int type;
        Bytes file;
        // The result expected of the call: 0 for a token, or 21, the value of QZHAS_E_FILE.
        int expect;
        int msg;
        // For damaged files, the expected permissions and then an error number. That number is 0
        // here, where a missing file gives ENOENT.
        std::vector<std::string> args;  // beyond the path, when the message names it
        // Left empty for failing cases, whose loop pass ends in the error checks and never
        // compares it.
        Bytes token;
    };
    // The length cases surround the limit: with 64 key bytes in the file, a length of 64 is read,
    // 65 is refused, and 64 with 5 bytes to spare gives just the 64. The swapped magic 0x01003D7B
    // is 0x7B3D0001 with its four bytes reversed, so a file written on a machine of the other byte
    // order is refused rather than converted.
    const Case cases[] = {
        {"a public key of 64 bytes",
         2,
         keyFile(0x7B3D0001, 0x2002, 64, k64),
         0,
         0,
         {},
         token(0x2002, k64)},
        {"a private key", 1, keyFile(0x7B3D0001, 0x2001, 64, k64), 0, 0, {}, token(0x2001, k64)},
        {"another magic word is a damaged file",
         2,
         keyFile(0xDEADBEEF, 0x2002, 64, k64),
         21,
         17,
         {"444", "0"},
         {}},
        {"the magic word in the other byte order",
         1,
         keyFile(0x01003D7B, 0x2002, 64, k64),
         21,
         17,
         {"400", "0"},
         {}},
        {"a type word of our own passes unchanged",
         2,
         keyFile(0x7B3D0001, SEC_HOSTKEY_ED25519, 64, k64),
         0,
         0,
         {},
         token(SEC_HOSTKEY_ED25519, k64)},
        {"a key length of 0", 2, keyFile(0x7B3D0001, 0x2002, 0, {}), 21, 17, {"444", "0"}, {}},
        {"a private key length of 0 with bytes after it",
         1,
         keyFile(0x7B3D0001, 0x2002, 0, k64),
         21,
         17,
         {"400", "0"},
         {}},
        {"bytes after the key are not part of it",
         2,
         concat({keyFile(0x7B3D0001, 0x2002, 64, k64), Bytes(5, 9)}),
         0,
         0,
         {},
         token(0x2002, k64)},
        {"a private key cut short inside its key",
         1,
         keyFile(0x7B3D0001, 0x2002, 64, Bytes(k64.begin(), k64.end() - 1)),
         21,
         17,
         {"400", "0"},
         {}},
        {"a public key cut short inside its key",
         2,
         keyFile(0x7B3D0001, 0x2002, 64, Bytes(k64.begin(), k64.end() - 1)),
         21,
         17,
         {"444", "0"},
         {}},
        {"a header cut short", 1, Bytes(8, 1), 21, 17, {"400", "0"}, {}},
        {"an empty file", 2, {}, 21, 17, {"444", "0"}, {}},
        {"a huge length word",
         1,
         keyFile(0x7B3D0001, 0x2002, 0xFFFFFFF0u, k64),
         21,
         17,
         {"400", "0"},
         {}},
        {"a length word one beyond the file",
         2,
         keyFile(0x7B3D0001, 0x2002, 65, k64),
         21,
         17,
         {"444", "0"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = c.type == 1 ? privKeyPath() : pubKeyPath();
        writeFile(path, c.file, c.type == 1 ? 0400 : 0444);
        Bytes got;
        int rc = localToken(c.type, &got);
        EXPECT_EQ(rc, c.expect);
        if (c.expect == 0) {
            EXPECT_EQ(got, c.token);
            continue;
        }
        ErrorRecord e = lastError();
        EXPECT_EQ(e.msg, c.msg);
        std::vector<std::string> args = c.args;
        // The path is known only at run time, so the table leaves it out: {"444", "0"} becomes
        // {path, "444", "0"} before the comparison.
        if (c.msg == QZHAS_MSG_ACCESS) args.insert(args.begin(), path);
        EXPECT_EQ(e.args, args);
    }
}

TEST(HasKeyFiles, BadArgumentsTouchNoFile) {
    // Lends only its address, as a pointer that is not NULL. It lives on the stack, so it must
    // never be given to sec_release_host_token.
    sec_buffer_desc other{0, nullptr};
    struct Case {
        const char* what;
        int type;
        bool nullOut;
        bool preset;
        int position;
    };
    const Case cases[] = {
        {"type 0", 0, false, false, 1},
        {"type 3", 3, false, false, 1},
        {"no place for the token", 2, true, false, 2},
        {"a token already set", 2, false, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sec_buffer_t t = c.preset ? &other : nullptr;
        // No key file exists: an argument check that looked at files would answer 21.
        EXPECT_EQ(sec_get_localhost_token(c.type, c.nullOut ? nullptr : &t), QZHAS_E_BADARG);
        ErrorRecord e = lastError();
        EXPECT_EQ(e.msg, QZHAS_MSG_BADPARM);
        // Stops the test before the indexing below could run past a shorter list.
        ASSERT_EQ(e.args.size(), 3u);
        EXPECT_EQ(e.args[0], "sec_get_localhost_token");
        // Positions count from 1 in the order of the call: the type is 1, the place for the token
        // is 2.
        EXPECT_EQ(e.args[1], std::to_string(c.position));
        // A refused call leaves the pointer as it was, whether preset or NULL, so a caller's
        // earlier token is not lost.
        EXPECT_EQ(t, c.preset ? &other : nullptr);
    }
    // Releasing no token does nothing.
    sec_release_host_token(nullptr);
    // The second form of "no token": a valid address that holds NULL, as after an earlier release.
    sec_buffer_t none = nullptr;
    sec_release_host_token(&none);
    EXPECT_EQ(none, nullptr);
}

TEST(HasKeyFiles, AMissingKeyFileIs21WithMessage17) {
    for (int type : {1, 2}) {
        SCOPED_TRACE(type);
        // Nothing is written to the path first, so the test needs both key files to be absent when
        // it starts.
        const std::string path = type == 1 ? privKeyPath() : pubKeyPath();
        Bytes got;
        EXPECT_EQ(localToken(type, &got), QZHAS_E_FILE);
        ErrorRecord e = lastError();
        EXPECT_EQ(e.msg, QZHAS_MSG_ACCESS);
        // Each file's own expected permissions: 400 for the private key, 444 for the public.
        EXPECT_EQ(e.args, (std::vector<std::string>{path, type == 1 ? "400" : "444",
                                                    std::to_string(ENOENT)}));
    }
}

TEST(HasKeyFiles, AnythingButARegularFileIsRefusedWithoutBlocking) {
    struct Case {
        const char* what;
        int type;
        // Puts the object under test at the path it is given.
        std::function<void(const std::string&)> make;
    };
    const Case cases[] = {
        {"a FIFO at the public key's path", 2,
         [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0444), 0); }},
        {"a FIFO at the private key's path", 1,
         [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0400), 0); }},
        {"a directory", 2, [](const std::string& p) { std::filesystem::create_directory(p); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = c.type == 1 ? privKeyPath() : pubKeyPath();
        // Clears whatever is at the path, directories included, since mkfifo fails on a name that
        // exists.
        std::filesystem::remove_all(path);
        c.make(path);
        const std::string perms = c.type == 1 ? "400" : "444";
        // In a child, so that a read that blocks ends as a failure rather than a hang.
        int rc = inChild(
            [&] {
                // No process ever opens the FIFO for writing, so a plain blocking open would wait
                // forever. After 20 seconds SIGALRM, by its default action, ends the child.
                alarm(20);
                Bytes got;
                int r = localToken(c.type, &got);
                ErrorRecord e = lastError();
                // The error record is made in the child's memory, so it has to be checked there;
                // the parent sees only a number. A wrong record turns the answer into 200, so the
                // parent's one comparison covers both the result and the record.
                bool named = e.msg == QZHAS_MSG_ACCESS &&
                             e.args == std::vector<std::string>{path, perms, "0"};
                return named ? r : 200;
            },
            false);
        EXPECT_EQ(rc, QZHAS_E_FILE);
        std::filesystem::remove_all(path);
    }
}

TEST(HasKeyFiles, PathsComeFromTheEnvironment) {
    const Bytes k = keyOf(16, 3);
    struct Case {
        int type;
        const char* env;
    };
    for (const Case& c : {Case{1, "QZSEC_TESTING_PVTK_FILE"}, Case{2, "QZSEC_TESTING_PUBK_FILE"}}) {
        SCOPED_TRACE(c.env);
        const std::string path = nimba::rooted("/testing/key" + std::to_string(c.type));
        // The type word follows the case, 0x2001 or 0x2002, so a token read from the other key's
        // file would show. Mode 0400 serves for the public key here too.
        writeFile(path, keyFile(0x7B3D0001, 0x2000u + c.type, 16, k), 0400);
        setenv(c.env, path.c_str(), 1);
        Bytes got;
        EXPECT_EQ(localToken(c.type, &got), 0);
        // Undone before the next pass and the next test, which would otherwise read this file
        // instead of the default one.
        unsetenv(c.env);
        EXPECT_EQ(got, token(0x2000u + c.type, k));
    }
}

TEST(HasKeyFiles, OnlyAnExclusiveLockElsewhereStopsAReader) {
    const std::string path = pubKeyPath();
    const Bytes k = keyOf(32, 4);
    // Writable for its owner, so that the lock holder can open it as a writer would.
    writeFile(path, keyFile(0x7B3D0001, 0x2002, 32, k), 0644);
    struct Case {
        const char* what;
        bool exclusive;
        int expect;
    };
    // 30 is the value of QZHAS_E_LOCK.
    for (const Case& c : {Case{"shared holder", false, 0}, Case{"exclusive holder", true, 30}}) {
        SCOPED_TRACE(c.what);
        // Declared inside the loop, so that the shared holder is gone before the exclusive one is
        // made.
        LockHolder holder(path, c.exclusive);
        // Without this check the shared case would pass even if no lock had been taken.
        ASSERT_TRUE(holder.holding());
        Bytes got;
        EXPECT_EQ(localToken(2, &got), c.expect);
        if (c.expect == 0) {
            EXPECT_EQ(got, token(0x2002, k));
        } else {
            EXPECT_EQ(lastError().msg, QZHAS_MSG_NOLOCK);
        }
    }
}

#ifdef QZSEC_KEYGEN_PATH
// Runs the generator in a child and answers its exit status, 127 when it could not be started, or
// -1 when a signal ended it.
int runKeygen(const std::vector<std::string>& args) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        std::string prog = QZSEC_KEYGEN_PATH;
        argv.push_back(prog.data());
        // execv takes pointers to writable characters, which the const arguments cannot give. The
        // copies must stay alive, and the vector unchanged, until the exec, because argv points
        // into them.
        std::vector<std::string> copy = args;
        for (std::string& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        int devnull = open("/dev/null", O_WRONLY);
        // Only standard output is dropped; the generator's complaints on standard error still
        // reach the test log.
        dup2(devnull, 1);
        execv(prog.c_str(), argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and the stdio buffers
        // inherited from the test process, which exit would run and flush a second time.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Lets a unique_ptr own an OpenSSL key, so that the early returns of the ASSERT macros in
// expectPair do not leak it.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The public and private keys of a token pair, parsed as the generator's formats say.
void expectPair(uint32_t type, const Bytes& pub, const Bytes& priv) {
    Pkey pk, sk;
    if (type == SEC_HOSTKEY_ED25519) {
        // Ed25519 keys are stored raw, 32 bytes each. A failed ASSERT leaves only this helper, not
        // the test that called it.
        ASSERT_EQ(pub.size(), 32u);
        ASSERT_EQ(priv.size(), 32u);
        pk.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()));
        sk.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, priv.data(), priv.size()));
    } else {
        // The d2i calls move the pointer they are given past what they parsed, so a separate
        // pointer is used and set anew for the private key. The public key is a DER
        // SubjectPublicKeyInfo, the private key a PKCS#8 structure.
        const unsigned char* p = pub.data();
        pk.reset(d2i_PUBKEY(nullptr, &p, static_cast<long>(pub.size())));
        p = priv.data();
        PKCS8_PRIV_KEY_INFO* p8 =
            d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(priv.size()));
        ASSERT_NE(p8, nullptr);
        sk.reset(EVP_PKCS82PKEY(p8));
        // The converted key does not depend on the PKCS#8 structure, which is freed here whether
        // or not the conversion worked.
        PKCS8_PRIV_KEY_INFO_free(p8);
        ASSERT_TRUE(pk);
        EXPECT_EQ(EVP_PKEY_get_bits(pk.get()), 3072);
    }
    ASSERT_TRUE(pk);
    ASSERT_TRUE(sk);
    // Compared with 1 because EVP_PKEY_eq answers negative values as well as 0 for keys that do
    // not match.
    EXPECT_EQ(EVP_PKEY_eq(pk.get(), sk.get()), 1);
}

TEST(HasKeyFiles, TokensOfTheGeneratorsKeys) {
    struct Case {
        const char* kind;
        uint32_t type;
    };
    for (const Case& c :
         {Case{"ed25519", SEC_HOSTKEY_ED25519}, Case{"rsa3072", SEC_HOSTKEY_RSA3072}}) {
        SCOPED_TRACE(c.kind);
        // Starts each kind without a list, so that the size check at the end counts one record
        // only. A store never creates a missing list, so the generator's run has to leave one.
        std::filesystem::remove(thlPath());
        ASSERT_EQ(runKeygen({"-f", "-t", c.kind}), 0);
        Bytes pub, priv;
        ASSERT_EQ(localToken(2, &pub), 0);
        ASSERT_EQ(localToken(1, &priv), 0);
        for (const Bytes* t : {&pub, &priv}) {
            // The indexing and the begin() + 8 below need at least the two header words.
            ASSERT_GE(t->size(), 8u);
            EXPECT_EQ(getBE(*t, 0), 0x7B3D0001u);
            EXPECT_EQ(getBE(*t, 4), c.type);
        }
        // The token's key is the file's key, and the two keys are one pair.
        Bytes file = readFile(pubKeyPath());
        // A token's header is 8 bytes, magic and type; the file's is 12, with the length word as
        // well. Comparing up to the file's end also shows that nothing follows the key.
        EXPECT_EQ(Bytes(pub.begin() + 8, pub.end()), Bytes(file.begin() + 12, file.end()));
        expectPair(c.type, Bytes(pub.begin() + 8, pub.end()), Bytes(priv.begin() + 8, priv.end()));
        // The public token goes into the trusted host list as it is.
        sec_buffer_desc tok{pub.size(), pub.data()};
        EXPECT_EQ(sec_store_host_token("self", &tok), 0);
        // One record: a 28-byte header, the 4 letters of "self", the terminator and the key
        // without the token's 8 header bytes. For Ed25519 that is 28 + 4 + 1 + 32 = 65.
        EXPECT_EQ(readFile(thlPath()).size(), 28 + 4 + 1 + pub.size() - 8);
    }
}
#endif

}  // namespace
