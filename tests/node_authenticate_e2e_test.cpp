// XELO.NodeAuthenticate through WBX against the running domain daemon, from a local session:
// a version 0 request refused while unknown nodes are not added and then answered with 7
// elements (the node defined and "Managed", its key in the trusted host list under each of its
// names, the access-control file holding only the class's start-up entries); a version 1
// request with the one-shot permission answered with 11 elements, the permission used and the
// stand-in remote-shell program run once with "-n" and the host; versions 2 and 514 refused, a
// signed request refused without a console key; and a run of random requests (NULL values,
// wrong types, odd pairs, hostile names) that the daemon answers one by one and survives.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "domain/node_authenticate/tests/node_authenticate_fixture.h"
#include "host_keygen.h"
#include "mc/mc.h"
#include "wbx_harness.h"

namespace {

using namespace wbxtest;
using na_test::Bytes;
using na_test::Sd;

const char* const kClass = "XELO.NodeAuthenticate";
const char* const kAction = "RequestNodeManagement";

CommandRun wbx(std::vector<std::string> args) {
    args.insert(args.begin(), wbxCliPath());
    return runCommand(args);
}

bool contains(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

// One answer of the action through the client library.
struct Reply {
    int rc = -1;
    uint32_t count = 0;
    int32_t errnum = 0;
    std::string msg;
    uint32_t elements = 0;
    std::vector<uint64_t> keys;  // the INT32 values of the reply's pair keys (elements 3, 5, ...)
};

Reply invoke(mc_sess_hndl_t s, const qz_structured_data_t* input) {
    Reply r;
    mc_action_rsp_t* rsp = nullptr;
    r.rc = mc_invoke_class_action_bp_1(s, &rsp, &r.count, kClass, kAction, input);
    if (r.rc != 0 || rsp == nullptr) return r;
    if (r.count > 0) {
        r.errnum = rsp[0].mc_error.mc_errnum;
        r.msg = rsp[0].mc_error.mc_error_msg ? rsp[0].mc_error.mc_error_msg : "";
        if (rsp[0].mc_count > 0 && rsp[0].mc_data[0] != nullptr) {
            const qz_structured_data_t* sd = rsp[0].mc_data[0];
            r.elements = sd->element_count;
            for (uint32_t i = 3; i < sd->element_count; i += 2)
                if (sd->elements[i].data_type == QZ_INT32)
                    r.keys.push_back(static_cast<uint64_t>(sd->elements[i].value.val_int32));
        }
    }
    mc_free_response_1(rsp);
    return r;
}

class NodeAuthenticateE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        const nimba::sec::KeygenResult keys = nimba::sec::runKeygen(
            nimba::sec::HostKeyType::Ed25519, false, nimba::sec::HostKeyPaths::fromEnvironment());
        ASSERT_EQ(keys.status, 0) << keys.error;
        na_test::writeTestHosts();
        na_test::writeShellStandIn();
        wbxd_ = startWbxd();
        daemon_ = std::make_unique<Process>(std::vector<std::string>{NA_TEST_DAEMON});
        ASSERT_TRUE(waitUntil([&] { return classServed(kClass) || !daemon_->running(); }));
        // The class is served once its start-up entries are written and wbxd refreshed.
        ASSERT_TRUE(daemon_->running());
    }
    void setting(const std::string& assignment) {
        CommandRun r = wbx({"change", "XELO.TolmCtrl", "-s", "Variety==1", assignment});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    std::string node(const std::string& host, const std::string& attrs) {
        return wbx({"list", "XELO.ManagedNode", "-s", "Hostname == \"" + host + "\"", "-a", attrs})
            .out;
    }
    std::unique_ptr<Process> wbxd_, daemon_;
};

TEST_F(NodeAuthenticateE2E, NodesAskToBeManaged) {
    Session session;
    const Bytes key = na_test::nodeKey(7);
    setting("SetupRemoteShell=0");

    Reply refused = invoke(session.get(), na_test::request(0, "node1", 71, &key).get());
    ASSERT_EQ(refused.rc, 0);
    EXPECT_EQ(refused.errnum, 267);
    EXPECT_TRUE(contains(refused.msg, "2655-043")) << refused.msg;
    EXPECT_TRUE(contains(refused.msg, "node1")) << refused.msg;

    setting("AddUnrecognizedNodes=1");
    const std::vector<const char*> aliases = {"alias1"};
    Sd first = na_test::request(0, "node1", 71, &key).u32(1000).names(&aliases);
    Reply seven = invoke(session.get(), first.get());
    ASSERT_EQ(seven.errnum, 0) << seven.msg;
    EXPECT_EQ(seven.elements, 7u);
    EXPECT_EQ(seven.keys, (std::vector<uint64_t>{10, 11}));
    EXPECT_TRUE(contains(node("node1", "Mode"), "Mode = Managed")) << node("node1", "Mode");
    const auto thl = na_test::Stage::thl();
    for (const char* name : {"alias1", "node1"}) {
        const na_test::ThlRecord* r = na_test::Stage::trusted(thl, name);
        ASSERT_NE(r, nullptr) << name;
        EXPECT_EQ(r->token, Bytes(key.begin() + 4, key.end())) << name;
    }
    const std::string acl = na_test::Stage::aclText();
    EXPECT_TRUE(contains(acl, "XELO.NodeAuthenticate\n")) << acl;
    EXPECT_FALSE(contains(acl, "node1")) << acl;
    EXPECT_FALSE(contains(acl, "XELO.ManagedNode")) << acl;

    // Version 1 with the one-shot permission, the remote shell to be set up.
    setting("AddUnrecognizedNodes=0");
    setting("SetupRemoteShell=1");
    CommandRun allow =
        wbx({"change", "XELO.ManagedNode", "-s", "Hostname == \"node1\"", "AllowManageRequest=1"});
    ASSERT_EQ(allow.status, 0) << allow.err;
    Reply eleven = invoke(session.get(), na_test::request(1, "node1", 71, &key).get());
    ASSERT_EQ(eleven.errnum, 0) << eleven.msg;
    EXPECT_EQ(eleven.elements, 11u);
    EXPECT_EQ(eleven.keys, (std::vector<uint64_t>{10, 11, 9, 1000}));
    EXPECT_TRUE(contains(node("node1", "AllowManageRequest"), "AllowManageRequest = 0"));
    ASSERT_TRUE(na_test::Stage::waitForShellRuns(1));

    for (uint32_t version : {1u, 2u, 514u}) {
        SCOPED_TRACE(version);
        Reply r = invoke(session.get(), na_test::request(version, "node1", 71, &key).get());
        EXPECT_EQ(r.errnum, 267);
        EXPECT_TRUE(contains(r.msg, "2655-043")) << r.msg;
    }
    Reply signedReq = invoke(session.get(), na_test::request(512, "node1", 71, &key).get());
    EXPECT_TRUE(contains(signedReq.msg, "2655-038")) << signedReq.msg;
    EXPECT_EQ(na_test::Stage::shellRuns(), std::vector<std::string>{"-n node1"});
}

// Random requests: every one is answered (an error or a reply) and the daemon stays up.
TEST_F(NodeAuthenticateE2E, RandomRequestsAreAllAnsweredAndTheDaemonStaysUp) {
    Session session;
    setting("AddUnrecognizedNodes=1");
    setting("SetupRemoteShell=0");
    std::mt19937 rng(20240614);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    const std::vector<std::string> hosts = {
        "node1",     "node2",       "node3",      "alias1",    "conn1",
        "",          "a b",         "x\n[OTHER]", "*",         "-n",
        "LOCALHOST", "unauthent",   "localhost",  "127.0.0.1", std::string(300, 'z'),
        ".node5",    "node6;reboot"};
    // Weighted so that many requests reach the node table, not only the first checks.
    const std::vector<uint32_t> versions = {0, 1, 0, 1, 2, 512, 513, 514, 0xffffffff};
    const Bytes key = na_test::nodeKey(9), shortKey = {1, 2, 3}, empty;
    const std::vector<const Bytes*> keys = {&key, &key, &key, &shortKey, &empty, nullptr};

    auto randomValue = [&](Sd& sd) {
        switch (pick(9)) {
            case 0:
                sd.u32(static_cast<uint32_t>(rng()));
                break;
            case 1:
                sd.u32(static_cast<uint32_t>(pick(40)));
                break;
            case 2:
                sd.u32(pick(2) ? 1000 : 1001);
                break;
            case 3:
                sd.u64(rng());
                break;
            case 4:
                sd.str(pick(4) == 0 ? nullptr : hosts[pick(hosts.size())].c_str());
                break;
            case 5:
                sd.bin(keys[pick(keys.size())]);
                break;
            case 6:
                sd.none();
                break;
            case 7: {
                static std::vector<const char*> names;
                names.clear();
                for (size_t n = pick(4); n > 0; --n)
                    names.push_back(pick(5) == 0 ? nullptr : hosts[pick(hosts.size())].c_str());
                sd.names(&names, pick(6) != 0);
                break;
            }
            default:
                sd.typed(static_cast<qz_data_type_t>(2 + pick(6)), rng());
                break;
        }
    };

    constexpr int kRequests = 1000;
    int answered = 0, replies = 0;
    for (int i = 0; i < kRequests; ++i) {
        Sd sd;
        const size_t shape = pick(4);
        if (shape == 0) {
            for (size_t n = pick(9); n > 0; --n) randomValue(sd);  // anything at all
        } else {
            const char* host = pick(5) == 0 ? nullptr : hosts[pick(hosts.size())].c_str();
            sd = na_test::request(versions[pick(versions.size())], host,
                                  pick(3) == 0 ? 0 : 1 + pick(5), keys[pick(keys.size())]);
            for (size_t n = pick(7); n > 0; --n) randomValue(sd);
        }
        Reply r = invoke(session.get(), sd.get());
        ASSERT_EQ(r.rc, 0) << "request " << i << " was not answered";
        if (r.count > 0) ++answered;
        if (r.count > 0 && r.errnum == 0) ++replies;
    }
    EXPECT_EQ(answered, kRequests);
    EXPECT_GT(replies, 0) << "no random request was carried out";
    EXPECT_TRUE(daemon_->running());
    const Bytes good = na_test::nodeKey(10);
    Reply after = invoke(session.get(), na_test::request(0, "node7", 77, &good).get());
    EXPECT_EQ(after.errnum, 0) << after.msg;
}

}  // namespace
