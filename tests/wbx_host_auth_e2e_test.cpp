// Host authentication of TCP sessions against a real wbxd under the test's fresh root: a
// session that proves a host whose key the trusted host list holds is root@<host> (and <host>)
// for the access-control file; a session proving another key, an unlisted host, or nothing at
// all stays UNAUTHENT, and each refusal is traced with the peer's address. A proof is good for
// its own connection and its own server only (a replayed or relayed proof fails), and a proven
// connection leaves the bounds of unauthenticated ones.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "cu/root.h"
#include "host_keygen.h"
#include "mc/mc.h"
#include "qz_has.h"
#include "sec/host_proof.h"
#include "wbx/wire.h"
#include "wbx_harness.h"
#include "wbx_raw_connection.h"

using namespace wbxtest;
namespace wbx = nimba::wbx;

namespace {

const char* const kClass = "Nimba.TestNode";

struct KeyFiles {
    std::string priv, pub;
};

// A new Ed25519 pair in <root>/keys/<name>.{qkf,pkf}.
KeyFiles makeKeys(const std::string& name) {
    namespace sec = nimba::sec;
    sec::HostKeyPair pair = sec::makeHostKeyPair(sec::HostKeyType::Ed25519);
    std::filesystem::create_directories(nimba::rooted("/keys"));
    KeyFiles f{nimba::rooted("/keys/" + name + ".qkf"), nimba::rooted("/keys/" + name + ".pkf")};
    auto write = [](const std::string& path, const sec::SecretBytes& image) {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()),
                   static_cast<std::streamsize>(image.size()));
    };
    write(f.priv, sec::keyFileImage(pair.type, pair.priv.data(), pair.priv.size()));
    write(f.pub, sec::keyFileImage(pair.type, pair.pub.data(), pair.pub.size()));
    return f;
}

// Stores the public key of files under host in the trusted host list.
void trust(const std::string& host, const KeyFiles& files) {
    std::string token = nimba::sec::HostKey::load(files.priv).publicToken();
    sec_buffer_desc b{token.size(), token.data()};
    ASSERT_EQ(sec_store_host_token(host.c_str(), &b), 0);
}

// An empty trusted host list at its rooted path, and an access-control file whose stanza for
// the test class grants only root@node1.
void setUpFiles() {
    const std::string thl = nimba::rooted("/var/qz/cfg/qz_has.thl");
    std::filesystem::create_directories(std::filesystem::path(thl).parent_path());
    std::ofstream(thl).close();
    ::chmod(thl.c_str(), 0444);
    std::ofstream(nimba::rooted("/var/qz/cfg/qzwbx.acls"))
        << kClass << "\n\troot@node1\t* rw\n\troot@LOCALHOST\t* rw\n"
        << "OTHER\n\troot@LOCALHOST\t* rw\n";
}

struct Opened {
    int rc = -1;
    std::string identity;
    int32_t enumerated = -1;  // the error number of an enumeration of the test class
};

// A session to this host's wbxd over TCP proving host with files (none when files is null).
Opened open(const std::string& host, const KeyFiles* files, const char* source = nullptr) {
    Opened o;
    qz_contact_t contact{};
    contact.contact_type = QZ_CONTACT_IP;
    contact.host = const_cast<char*>("127.0.0.1");
    contact.port = tcpPort();
    mc_sess_hndl_t s = nullptr;
    if (files != nullptr) {
        mc_host_identity_t id{host.c_str(), files->priv.c_str(), files->pub.c_str(), source};
        o.rc = mc_start_session_host_1(&contact, 1, MC_SESSION_OPTS_LOCAL_SCOPE, &id, &s);
    } else {
        o.rc = mc_start_session_2(&contact, 1, MC_SESSION_OPTS_LOCAL_SCOPE, &s);
    }
    if (o.rc != 0) return o;
    char* who = nullptr;
    if (mc_session_identity_1(s, &who) == 0) {
        o.identity = who;
        ::free(who);
    }
    o.enumerated = enumerateError(s, kClass);
    mc_end_session_1(s);
    return o;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST(WbxHostAuth, OnlyAHostWhoseKeyIsListedIsRootOfThatHost) {
    WBX_NEED_TCP();
    setUpFiles();
    KeyFiles node1 = makeKeys("node1"), node2 = makeKeys("node2"), stranger = makeKeys("stranger");
    trust("node1", node1);
    trust("node1-alias", node1);
    const std::string logPath = nimba::rooted("/wbxd.log");
    auto wbxd = startWbxd({}, {0, logPath});
    auto rm = startTestRm();
    struct Case {
        const char* what;
        std::string host;
        const KeyFiles* files;
        const char* source;
        std::string identity;
        int32_t enumerated;
        std::string traced;  // a refusal line naming the peer's address
    };
    const Case cases[] = {
        {"the listed host with its key", "node1", &node1, "127.0.5.1", "root@node1", 0, ""},
        {"another name of the same key", "node1-alias", &node1, "127.0.5.2", "root@node1-alias",
         MC_EPERM, "refused 127.0.5.2:"},
        {"the listed host with another key", "node1", &stranger, "127.0.5.3", "UNAUTHENT", MC_EPERM,
         "refused 127.0.5.3:"},
        {"a host the list does not hold", "node2", &node2, "127.0.5.4", "UNAUTHENT", MC_EPERM,
         "holds no key of node2"},
        {"no proof at all", "", nullptr, nullptr, "UNAUTHENT", MC_EPERM, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Opened o = open(c.host, c.files, c.source);
        ASSERT_EQ(o.rc, 0);
        EXPECT_EQ(o.identity, c.identity);
        EXPECT_EQ(o.enumerated, c.enumerated);
        if (!c.traced.empty()) {
            EXPECT_TRUE(waitUntil([&] {
                return readFile(logPath).find(c.traced) != std::string::npos;
            })) << readFile(logPath);
        }
    }
    // Names a session can never prove, and key files it cannot use, are the caller's error.
    KeyFiles mismatched{node1.priv, node2.pub};
    EXPECT_EQ(open("LOCALHOST", &node1).rc, MC_EINVAL);
    EXPECT_EQ(open("-node1", &node1).rc, MC_EINVAL);
    EXPECT_EQ(open("node1", &mismatched).rc, MC_EINVAL);
}

TEST(WbxHostAuth, AProofHoldsForItsOwnConnectionAndServerOnly) {
    WBX_NEED_TCP();
    setUpFiles();
    KeyFiles node1 = makeKeys("node1");
    trust("node1", node1);
    auto wbxd = startWbxd();

    RawConnection first;
    ASSERT_TRUE(first.hello());
    std::string c1 = first.challenge();
    ASSERT_EQ(c1.size(), nimba::sec::kChallengeBytes);
    wbx::ProveMsg recorded = proofOf(node1.priv, "node1", c1);
    EXPECT_EQ(first.prove(recorded), 0);
    EXPECT_EQ(first.ping(), "root@node1");

    struct Case {
        const char* what;
        std::function<wbx::ProveMsg(const std::string& challenge)> proof;
    };
    const Case cases[] = {
        {"the recorded proof on a new connection", [&](const std::string&) { return recorded; }},
        {"a proof made for another server",
         [&](const std::string& c) {
             return proofOf(node1.priv, "node1", c, "other-server.invalid");
         }},
        {"a proof of another host name",
         [&](const std::string& c) {
             wbx::ProveMsg p = proofOf(node1.priv, "node1", c);
             p.host = "node2";
             return p;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawConnection raw;
        ASSERT_TRUE(raw.hello());
        std::string challenge = raw.challenge();
        ASSERT_EQ(challenge.size(), nimba::sec::kChallengeBytes);
        EXPECT_NE(challenge, c1);
        EXPECT_EQ(raw.prove(c.proof(challenge)), MC_EPERM);
        EXPECT_EQ(raw.ping(), "UNAUTHENT");
        // One proof per connection: the challenge is used up by the failed one.
        EXPECT_EQ(raw.challenge(), "");
        EXPECT_EQ(raw.prove(proofOf(node1.priv, "node1", challenge)), MC_EPERM);
        EXPECT_EQ(raw.ping(), "UNAUTHENT");
    }
    RawConnection unasked;
    ASSERT_TRUE(unasked.hello());
    EXPECT_EQ(unasked.prove(recorded), MC_EPERM);
}

TEST(WbxHostAuth, AProvenConnectionLeavesTheUnauthenticatedBounds) {
    WBX_NEED_TCP();
    setUpFiles();
    KeyFiles node1 = makeKeys("node1");
    trust("node1", node1);
    auto wbxd = startWbxd({"WBX_MAX_TCP_UNAUTH=2", "WBX_MAX_FRAME_UNAUTH=4096"});
    RawConnection a, b;
    ASSERT_TRUE(a.hello());
    ASSERT_TRUE(b.hello());
    EXPECT_FALSE(RawConnection().hello()) << "a third unauthenticated connection is closed";
    EXPECT_EQ(b.ping(8192), "closed") << "a long frame without authentication ends it";
    RawConnection c;
    ASSERT_TRUE(c.hello());
    EXPECT_EQ(a.prove(proofOf(node1.priv, "node1", a.challenge())), 0);
    // a is counted as authenticated now: room for another unauthenticated one, and long frames.
    RawConnection d;
    EXPECT_TRUE(d.hello());
    EXPECT_EQ(a.ping(8192), "root@node1");
    EXPECT_EQ(c.ping(), "UNAUTHENT");
}
