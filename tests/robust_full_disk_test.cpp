// Robustness runs of a full file system under the domain daemon's registry and under the trusted
// host list: a small tmpfs is mounted over the directory (in a mount namespace of the test
// process's own, which its daemons inherit and which goes with it) and filled. Defines, writes
// and management requests are then answered with errors (none is answered as done unless it
// is stored), nothing stored before is damaged, the daemon keeps answering, and once space is
// freed it works again, also after a restart. Skipped, with the reason, where mounting is not
// permitted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cu/root.h"
#include "domain/node_authenticate/tests/node_authenticate_fixture.h"
#include "host_keygen.h"
#include "qz_has.h"
#include "robust_calls.h"
#include "test_hosts.h"
#include "wbx_harness.h"

namespace {

using namespace wbxtest;
using robust::Answer;
using robust::Outcome;

const char* const kNodes = "XELO.ManagedNode";
const char* const kAuth = "XELO.NodeAuthenticate";

// Mounts a tmpfs of `bytes` over dir (its contents copied in) in a mount namespace of this
// process's own; the reason when that is not permitted.
std::string mountSmall(const std::string& dir, size_t bytes) {
    namespace fs = std::filesystem;
    if (::unshare(CLONE_NEWNS) != 0)
        return std::string("no mount namespace of its own: ") + std::strerror(errno);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("mounts cannot be made private: ") + std::strerror(errno);
    fs::create_directories(dir);
    const std::string aside = dir + ".before";
    fs::remove_all(aside);
    fs::copy(dir, aside, fs::copy_options::recursive);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
        return std::string("tmpfs cannot be mounted: ") + std::strerror(errno);
    fs::copy(aside, dir, fs::copy_options::recursive);
    fs::remove_all(aside);
    return "";
}

// Fills the file system of dir with one file until no byte more fits.
void fill(const std::string& dir) {
    const std::string path = dir + "/filler";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::vector<char> block(4096, 'x');
    for (size_t n = block.size(); n > 0;) {
        if (::write(fd, block.data(), n) < 0) {
            ASSERT_EQ(errno, ENOSPC) << std::strerror(errno);
            n /= 2;
        }
    }
    ::close(fd);
}

void freeSpace(const std::string& dir) { std::filesystem::remove(dir + "/filler"); }

// This host's keys, the nodes' names and the stand-in remote shell that management requests
// need.
void prepareManagement() {
    const nimba::sec::KeygenResult keys = nimba::sec::runKeygen(
        nimba::sec::HostKeyType::Ed25519, false, nimba::sec::HostKeyPaths::fromEnvironment());
    ASSERT_EQ(keys.status, 0) << keys.error;
    na_test::writeTestHosts();
    na_test::writeShellStandIn();
}

std::unique_ptr<Process> startDomainDaemon() {
    auto p = std::make_unique<Process>(std::vector<std::string>{ROBUST_TOLMRM_DAEMON});
    EXPECT_TRUE(waitUntil([&] { return classServed(kNodes) || !p->running(); }, 120))
        << "XELO.TOLMRMd did not attach";
    EXPECT_TRUE(p->running()) << "XELO.TOLMRMd ended at start";
    return p;
}

void setting(const std::string& assignment) {
    CommandRun r =
        runCommand({wbxCliPath(), "change", "XELO.TolmCtrl", "-s", "Variety==1", assignment});
    ASSERT_EQ(r.status, 0) << r.err;
}

// Every node's UserComment by Hostname, as the daemon answers them.
std::map<std::string, std::string> nodes(mc_sess_hndl_t s) {
    std::map<std::string, std::string> out;
    std::vector<qz_resource_handle_t> hs;
    std::string why;
    EXPECT_TRUE(robust::enumerate(s, kNodes, hs, why)) << why;
    for (const auto& h : hs) {
        std::vector<std::string> v;
        EXPECT_TRUE(robust::query(s, h, {"Hostname", "UserComment"}, v));
        if (v.size() == 2) {
            EXPECT_TRUE(out.emplace(v[0], v[1]).second) << "two nodes " << v[0];
        }
    }
    return out;
}

// Defines a node, its name first given an address in the root's hosts file (which the full file
// system is not under): the daemon resolves every Hostname at its start.
Answer defineNode(mc_sess_hndl_t s, const std::string& host) {
    nimba::testing::addHosts({host});
    return robust::defineResource(
        s, kNodes,
        {robust::strAttr("Hostname", host), robust::strAttr("UserComment", "c-" + host)});
}

// A failure while the file system is full must be an answer (an error), never a lost session
// or a daemon gone.
void expectAnsweredError(const Answer& a, const std::string& what) {
    EXPECT_EQ(a.rc, 0) << what << ": " << a.text();
    EXPECT_NE(a.errnum, MC_ESERVER_GONE) << what << ": " << a.text();
    EXPECT_NE(a.errnum, MC_ERM_NOT_RUNNING) << what << ": " << a.text();
}

TEST(RobustFullDisk, RegistryFullAnswersErrorsKeepsWhatWasStoredAndRecovers) {
    const std::string dir = nimba::rooted("/var/qz/KX/registry/local_tree");
    const std::string why = mountSmall(dir, 4 << 20);
    if (!why.empty()) GTEST_SKIP() << why;
    prepareManagement();
    auto wbxd = startWbxd();
    auto daemon = startDomainDaemon();
    setting("AddUnrecognizedNodes=1");
    setting("SetupRemoteShell=0");
    std::map<std::string, std::string> want;
    Session s;
    for (int i = 0; i < 20; ++i) {
        const std::string host = "before" + std::to_string(i);
        ASSERT_EQ(defineNode(s.get(), host).outcome(), Outcome::Done) << host;
        want[host] = "c-" + host;
    }

    fill(dir);
    // Defines go on until the log the registry writes has no room left: each is stored or
    // answered with an error, and the first errors come soon.
    int refused = 0;
    std::vector<std::string> refusedHosts;
    for (int i = 0; i < 400 && refused < 5; ++i) {
        const std::string host = "full" + std::to_string(i);
        const Answer a = defineNode(s.get(), host);
        if (a.outcome() == Outcome::Done) {
            want[host] = "c-" + host;
            continue;
        }
        expectAnsweredError(a, "define of " + host);
        ++refused;
        refusedHosts.push_back(host);
    }
    ASSERT_GT(refused, 0) << "no define was refused on a full file system";
    // A write and a management request are answered with errors too (or stored).
    {
        std::vector<qz_resource_handle_t> hs;
        std::string w;
        ASSERT_TRUE(robust::enumerate(s.get(), kNodes, hs, w, "Hostname == \"before3\"")) << w;
        ASSERT_EQ(hs.size(), 1u);
        const Answer a = robust::setAttrs(s.get(), hs[0], {robust::strAttr("UserComment", "late")});
        if (a.outcome() == Outcome::Done) {
            want["before3"] = "late";
        } else {
            expectAnsweredError(a, "write of before3");
        }
    }
    const na_test::Bytes key = na_test::nodeKey(3);
    const Answer manage = robust::invokeClassAction(s.get(), kAuth, "RequestNodeManagement",
                                                    na_test::request(0, "node1", 71, &key).get());
    if (manage.outcome() != Outcome::Done) {
        expectAnsweredError(manage, "management request of node1");
    } else {
        want["node1"] = "";
    }
    // Nothing stored is damaged, nothing refused is stored, and the daemon answers.
    EXPECT_TRUE(daemon->running());
    EXPECT_EQ(nodes(s.get()), want);

    freeSpace(dir);
    for (const char* host : {"after1", "after2"}) {
        const Answer a = defineNode(s.get(), host);
        EXPECT_EQ(a.outcome(), Outcome::Done) << host << ": " << a.text();
        want[host] = std::string("c-") + host;
    }
    const Answer again = robust::invokeClassAction(s.get(), kAuth, "RequestNodeManagement",
                                                   na_test::request(0, "node2", 72, &key).get());
    EXPECT_EQ(again.outcome(), Outcome::Done) << again.text();
    want["node2"] = "";
    EXPECT_EQ(nodes(s.get()), want);

    // What the daemon answered is what it finds at its next start.
    EXPECT_EQ(daemon->stop(SIGKILL), 128 + SIGKILL);
    ASSERT_TRUE(waitUntil([] { return !classServed(kNodes); }));
    daemon = startDomainDaemon();
    Session after;
    EXPECT_EQ(nodes(after.get()), want);
}

// The token the trusted host list holds for host, read through the library ("" as the text of
// its error when it has none).
std::string storedToken(const std::string& host, int* rc) {
    sec_buffer_t token = nullptr;
    *rc = sec_get_host_token(host.c_str(), &token);
    std::string out;
    if (*rc == 0) out.assign(static_cast<const char*>(token->value), token->length);
    sec_release_host_token(&token);
    return out;
}

std::string tokenText(const na_test::Bytes& key) { return std::string(key.begin(), key.end()); }

std::string modeOf(mc_sess_hndl_t s, const std::string& host) {
    std::vector<qz_resource_handle_t> hs;
    std::string why;
    const std::string select = "Hostname == \"" + host + "\"";
    if (!robust::enumerate(s, kNodes, hs, why, select.c_str()) || hs.size() != 1) return "";
    std::vector<std::string> v;
    return robust::query(s, hs[0], {"Mode"}, v) ? v[0] : "";
}

TEST(RobustFullDisk, TrustedHostListFullAnswersErrorsKeepsItsKeysAndRecovers) {
    const std::string dir = nimba::rooted("/var/qz/cfg");
    const std::string why = mountSmall(dir, 256 << 10);
    if (!why.empty()) GTEST_SKIP() << why;
    prepareManagement();
    auto wbxd = startWbxd();
    auto daemon = startDomainDaemon();
    setting("AddUnrecognizedNodes=1");
    setting("SetupRemoteShell=0");
    Session s;
    auto manage = [&](int n, const na_test::Bytes& key) {
        const std::string host = "node" + std::to_string(n);
        return robust::invokeClassAction(s.get(), kAuth, "RequestNodeManagement",
                                         na_test::request(0, host.c_str(), 100 + n, &key).get());
    };
    std::map<std::string, na_test::Bytes> trusted;
    for (int n = 0; n < 5; ++n) {
        const na_test::Bytes key = na_test::nodeKey(static_cast<unsigned char>(n));
        const Answer a = manage(n, key);
        ASSERT_EQ(a.outcome(), Outcome::Done) << a.text();
        trusted["node" + std::to_string(n)] = key;
    }
    const std::string acl = na_test::Stage::aclText();

    fill(dir);
    // New nodes ask until the list cannot grow: each is stored and managed, or refused with
    // an error and neither trusted nor managed.
    std::vector<std::string> refused;
    for (int n = 10; n < 80 && refused.size() < 3; ++n) {
        const na_test::Bytes key = na_test::nodeKey(static_cast<unsigned char>(n));
        const Answer a = manage(n, key);
        const std::string host = "node" + std::to_string(n);
        if (a.outcome() == Outcome::Done) {
            trusted[host] = key;
        } else {
            expectAnsweredError(a, "management request of " + host);
            refused.push_back(host);
        }
    }
    ASSERT_FALSE(refused.empty()) << "no management request was refused on a full file system";
    // A known node asking again with another key: its record is replaced or kept whole.
    const na_test::Bytes other = na_test::nodeKey(200);
    if (manage(1, other).outcome() == Outcome::Done) trusted["node1"] = other;

    EXPECT_TRUE(daemon->running());
    for (const auto& [host, key] : trusted) {
        int rc = 0;
        EXPECT_EQ(storedToken(host, &rc), tokenText(key)) << host << " (" << rc << ")";
        EXPECT_EQ(modeOf(s.get(), host), "Managed") << host;
    }
    for (const std::string& host : refused) {
        int rc = 0;
        storedToken(host, &rc);
        EXPECT_EQ(rc, 16) << host << " is trusted after its request was refused";
        EXPECT_NE(modeOf(s.get(), host), "Managed") << host;
    }
    EXPECT_EQ(na_test::Stage::aclText(), acl) << "the access-control file changed";

    freeSpace(dir);
    const na_test::Bytes late = na_test::nodeKey(90);
    const Answer again = manage(90, late);
    EXPECT_EQ(again.outcome(), Outcome::Done) << again.text();
    trusted["node90"] = late;
    for (const auto& [host, key] : trusted) {
        int rc = 0;
        EXPECT_EQ(storedToken(host, &rc), tokenText(key)) << host << " (" << rc << ")";
    }
}

}  // namespace
