// Proofs of host identity: a proof checks only against the key that made it and only for the
// challenge, host and verifier name it was made for; key files are read only whole and
// matching; the names a host may prove.
#include "sec/host_proof.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "cu/root.h"
#include "host_keygen.h"
#include "sec/host_key_types.h"

using namespace nimba::sec;

namespace {

struct Files {
    std::string priv, pub;
};

// Truncation leaves no tail of a longer earlier file, and the stream closes on return, so the
// bytes are written out before a key is loaded from the path.
void writeBytes(const std::string& path, const void* data, size_t n) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
}

// Writes both halves under /keys in the test root and returns their paths. A repeated name
// overwrites the earlier pair, and the mkdir result is ignored because the directory exists from
// the second call on.
Files writePair(const HostKeyPair& pair, const std::string& name) {
    Files f{nimba::rooted("/keys/" + name + ".qkf"), nimba::rooted("/keys/" + name + ".pkf")};
    ::mkdir(nimba::rooted("/keys").c_str(), 0700);
    SecretBytes priv = keyFileImage(pair.type, pair.priv.data(), pair.priv.size());
    SecretBytes pub = keyFileImage(pair.type, pair.pub.data(), pair.pub.size());
    writeBytes(f.priv, priv.data(), priv.size());
    writeBytes(f.pub, pub.data(), pub.size());
    return f;
}

}  // namespace

TEST(SecHostProof, AProofHoldsOnlyForItsKeyChallengeHostAndVerifier) {
    // Each pass rewrites the "mine" and "other" files with pairs of its own kind, so the same
    // table runs for both algorithms.
    for (HostKeyType kind : {HostKeyType::Ed25519, HostKeyType::Rsa3072}) {
        SCOPED_TRACE(kind == HostKeyType::Ed25519 ? "Ed25519" : "RSA-3072");
        Files mine = writePair(makeHostKeyPair(kind), "mine");
        Files other = writePair(makeHostKeyPair(kind), "other");
        HostKey key = HostKey::load(mine.priv, mine.pub);
        // Loaded from the private file alone, yet it must still supply a public token for the
        // "another host's key" row.
        HostKey otherKey = HostKey::load(other.priv);
        const std::string challenge = randomChallenge();
        ASSERT_EQ(challenge.size(), kChallengeBytes);
        // Two draws must differ, or a proof recorded on one connection would hold on another.
        EXPECT_NE(randomChallenge(), challenge);
        const std::string sig = key.sign(proofMessage(challenge, "node1", "server"));

        struct Case {
            const char* what;
            std::string token;
            std::string message;
            std::string signature;
            bool holds;
        };
        // Only bytes 4 to 7 of the token change, to 00 00 20 02. The key bytes behind them stay
        // intact, so the refusal must come from the type.
        std::string wrongType = key.publicToken();
        wrongType[7] = 0x02;                                            // 0x4E4B0002 <-> 0x4E4B0001
        wrongType[4] = 0x00, wrongType[5] = 0x00, wrongType[6] = 0x20;  // 0x00002002
        std::string flipped = sig;
        // One bit flips in the middle byte, byte 32 of a 64-byte signature. The length stays
        // right, so a size check alone cannot catch it.
        flipped[flipped.size() / 2] ^= 1;
        // The first row is the control; each later row changes exactly one of token, message and
        // signature. In the shifted row both name pairs join to "node1server", so a message
        // without lengths would be the same and the proof would wrongly hold.
        const Case cases[] = {
            {"as made", key.publicToken(), proofMessage(challenge, "node1", "server"), sig, true},
            {"another connection's challenge", key.publicToken(),
             proofMessage(randomChallenge(), "node1", "server"), sig, false},
            {"another host name", key.publicToken(), proofMessage(challenge, "node2", "server"),
             sig, false},
            {"another verifier", key.publicToken(), proofMessage(challenge, "node1", "server2"),
             sig, false},
            // Lengths are part of the message: no byte can move from one name to the next.
            {"a shifted boundary", key.publicToken(), proofMessage(challenge, "node1s", "erver"),
             sig, false},
            {"another host's key", otherKey.publicToken(),
             proofMessage(challenge, "node1", "server"), sig, false},
            {"a changed signature", key.publicToken(), proofMessage(challenge, "node1", "server"),
             flipped, false},
            {"no signature", key.publicToken(), proofMessage(challenge, "node1", "server"), "",
             false},
            {"a family key type", wrongType, proofMessage(challenge, "node1", "server"), sig,
             false},
            {"a token without key", key.publicToken().substr(0, 8),
             proofMessage(challenge, "node1", "server"), sig, false},
            {"a cut key", key.publicToken().substr(0, 20),
             proofMessage(challenge, "node1", "server"), sig, false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            std::string why;
            EXPECT_EQ(verifyHostProof(c.token, c.message, c.signature, &why), c.holds) << why;
            // A refusal must also give a reason; the text is not checked when the proof holds.
            if (!c.holds) {
                EXPECT_FALSE(why.empty());
            }
        }
    }
}

TEST(SecHostProof, KeyFilesAreReadWholeAndMustMatch) {
    HostKeyPair pair = makeHostKeyPair(HostKeyType::Ed25519);
    Files good = writePair(pair, "good");
    Files other = writePair(makeHostKeyPair(HostKeyType::Ed25519), "other");
    EXPECT_EQ(HostKey::load(good.priv, good.pub).type(), SEC_HOSTKEY_ED25519);
    // With no public file given, the public key must still come out equal to the pair's public
    // half.
    EXPECT_EQ(HostKey::load(good.priv).publicKey(), std::string(pair.pub.begin(), pair.pub.end()));

    const std::string bad = nimba::rooted("/keys/bad.qkf");
    // Returns a closure rather than writing at once, because the loop clears the path just before
    // each row calls make. len is what the header claims and keyBytes what really follows: 32 and
    // 20 make a short file, 32 and 40 one with 8 bytes to spare.
    auto image = [&](uint32_t magic, uint32_t type, uint32_t len, size_t keyBytes) {
        return [&pair, &bad, magic, type, len, keyBytes] {
            // Twelve bytes hold the three header words, copied in the machine's own byte order.
            // Real private key bytes then cover the 0x07 filler as far as they reach, so with a
            // 32-byte key the row of 40 ends in eight filler bytes.
            std::string b(12 + keyBytes, '\x07');
            uint32_t w[3] = {magic, type, len};
            std::memcpy(b.data(), w, sizeof w);
            std::memcpy(b.data() + 12, pair.priv.data(), std::min(keyBytes, pair.priv.size()));
            writeBytes(bad, b.data(), b.size());
        };
    };
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string priv, pub;
    };
    // The first two rows write nothing: one names a file that was never made, the other joins one
    // pair's private file with another pair's public file.
    const Case cases[] = {
        {"a missing private key file", [] {}, nimba::rooted("/keys/none.qkf"), ""},
        {"the public key of another pair", [] {}, good.priv, other.pub},
        {"a key file cut short", image(SEC_KEYFILE_MAGIC, SEC_HOSTKEY_ED25519, 32, 20), bad, ""},
        {"a key file with bytes to spare", image(SEC_KEYFILE_MAGIC, SEC_HOSTKEY_ED25519, 32, 40),
         bad, ""},
        {"another magic word", image(0x12345678, SEC_HOSTKEY_ED25519, 32, 32), bad, ""},
        {"a family key type", image(SEC_KEYFILE_MAGIC, SEC_HOSTKEY_RSA1024, 32, 32), bad, ""},
        {"an RSA key that is no key", image(SEC_KEYFILE_MAGIC, SEC_HOSTKEY_RSA3072, 32, 32), bad,
         ""},
        {"a directory", [&] { ::mkdir(bad.c_str(), 0700); }, bad, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the row before left. Without it the directory row's mkdir would fail on the
        // existing file, and that row would silently test the old bytes again.
        std::filesystem::remove_all(bad);
        c.make();
        EXPECT_THROW(HostKey::load(c.priv, c.pub), HostKeyError);
    }
}

TEST(SecHostProof, TheNamesAHostMayProve) {
    struct Case {
        std::string name;
        bool ok;
    };
    // The length limit is tried on both sides, 255 accepted and 256 refused. "localhost" is
    // refused in either letter case and "unauthent" although its characters are ordinary, so a
    // check of the character set alone is not enough.
    const Case cases[] = {
        {"node1", true},      {"n-1.cluster.example", true},
        {"N1", true},         {std::string(255, 'a'), true},
        {"", false},          {std::string(256, 'a'), false},
        {"-node", false},     {".node", false},
        {"no de", false},     {"node\n", false},
        {"node*", false},     {"root@node", false},
        {"localhost", false}, {"LocalHost", false},
        {"unauthent", false}, {"nöde", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isProvableHostName(c.name), c.ok);
    }
}
