// XELO.NodeAuthenticate's console key exchange in one process, against the simulated console
// (its keyplant and key files under the test's root) and a WBX daemon that accepts the
// access-control refresh: machines get keys and lose them with the console's list, every key
// is pushed with the argument vector keyplant takes, a failed push is retried every minute on
// the class's clock until it succeeds, the result file is read as a table of cases and only
// when it is fresh, regular, this user's and writable by no one else; "setACL", "clearACL" and
// signed management requests with the machine's key, their refusals with nothing written; and
// no key in any trace or audit-log entry.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "console_state.h"
#include "cu/root.h"
#include "domain/node_authenticate/node_authenticate_attrs.h"
#include "domain/node_authenticate/setkey_result.h"
#include "domain/node_authenticate/tests/node_authenticate_fixture.h"
#include "domain/partition/tests/sim_console_steps.h"
#include "frame/testing/tolmrm_test_support.h"
#include "frame/tolmrm_ids.h"
#include "sd_signing.h"
#include "sec/sec.h"
#include "wbx_harness.h"

namespace {

using namespace na_test;
using console_test::console;

constexpr int32_t kSetACL = 0;
constexpr int32_t kClearACL = 1;
constexpr int32_t kManage = 2;

std::string hexOf(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string machineKey(const std::string& mtms) {
    std::string key;
    EXPECT_TRUE(simconsole::readMachineKey(mtms, &key)) << mtms;
    return key;
}

// The signature of elements [first, first + count) of sd with key (as the node makes it).
Bytes sign(const qz_structured_data_t* sd, uint32_t first, int count, const std::string& key) {
    sec_buffer_s k{static_cast<uint32_t>(key.size()), const_cast<char*>(key.data())};
    sec_buffer_s sig{0, nullptr};
    EXPECT_EQ(NIMBA_COMMON::signSD(&sd->elements[first], count, &k, &sig), 0);
    const auto* bytes = static_cast<const unsigned char*>(sig.value);
    Bytes out(bytes, bytes + sig.length);
    sec_release_buffer(&sig);
    return out;
}

struct Machines {
    strent* head = nullptr;
    explicit Machines(std::vector<const char*> names) {
        strent* tail = nullptr;
        for (const char* n : names) {
            strent* e = createstrent(n);
            if (head == nullptr)
                head = e;
            else
                tail->next = e;
            tail = e;
        }
    }
    ~Machines() { freestrlst(head); }
};

std::vector<std::string> pushLog() {
    std::ifstream in(simconsole::pushLog());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class ConsoleKeys : public ::testing::Test {
  protected:
    void SetUp() override {
        console_test::consoleWith(2, 2, /*plq=*/false);
        wbxd = wbxtest::startWbxd();
        stage = std::make_unique<Stage>(clock);
    }
    void TearDown() override {
        stage.reset();
        wbxd.reset();
    }
    void machines(std::vector<const char*> names) {
        Machines m(std::move(names));
        cecListCallbackPoll(stage->auth, m.head);
    }
    void minutes(int n) {
        clock->advance(static_cast<int64_t>(n) * 60000);
        waitForRetry();
    }
    // The retry's schedule has acted on the clock's time.
    void waitForRetry() {
        // The schedule is the class's own; one idle wait covers the operation that was due.
        stage->auth->getSchedule()->waitIdle();
    }

    // "setACL" / "clearACL" of node `host` of machine mtms, signed with key ("" : the machine's).
    Sd setAclInput(const char* host, const std::string& mtms, const std::vector<const char*>* a,
                   const std::vector<const char*>* b, std::string key = "") {
        if (key.empty()) key = machineKey(mtms);
        Sd body;
        body.bin(&kNone).str("1").str(mtms.c_str()).bin(&nodePub).str(host);
        const Bytes digest = sign(body.get(), 1, 4, key);
        Sd in;
        in.bin(&digest).str("1").str(mtms.c_str()).bin(&nodePub).str(host);
        if (a != nullptr) in.names(a);
        if (b != nullptr) in.names(b);
        return in;
    }
    Sd clearAclInput(const char* host, const std::string& mtms, const std::vector<const char*>* a,
                     const std::vector<const char*>* b, std::string key = "") {
        if (key.empty()) key = machineKey(mtms);
        Sd body;
        body.bin(&kNone).str("1").str(mtms.c_str()).str(host);
        const Bytes digest = sign(body.get(), 1, 3, key);
        Sd in;
        in.bin(&digest).str("1").str(mtms.c_str()).str(host);
        if (a != nullptr) in.names(a);
        if (b != nullptr) in.names(b);
        return in;
    }

    const Bytes kNone{};
    const Bytes nodePub = nodeKey(7);
    std::shared_ptr<ostrel_rmf::RMManualClock> clock =
        std::make_shared<ostrel_rmf::RMManualClock>();
    std::unique_ptr<nimba::testing::Process> wbxd;
    std::unique_ptr<Stage> stage;
};

TEST_F(ConsoleKeys, MachinesGetKeysPushedAndLoseThemWithTheList) {
    machines({"M1*S1", "M2*S2", "-bad", "M1*S1"});
    EXPECT_EQ(stage->auth->consoleMachines(), (std::vector<std::string>{"M1*S1 1", "M2*S2 1"}));
    EXPECT_EQ(pushLog(), (std::vector<std::string>{"M1*S1 32 0", "M2*S2 32 0"}));
    const std::string k1 = machineKey("M1*S1");
    EXPECT_EQ(k1.size(), 32u);
    EXPECT_NE(k1, machineKey("M2*S2"));
    EXPECT_FALSE(stage->auth->isPushRetryScheduled());

    // A later list without M1: its key goes; M2 keeps its key (pushed again).
    machines({"M2*S2"});
    EXPECT_EQ(stage->auth->consoleMachines(), (std::vector<std::string>{"M2*S2 1"}));
    EXPECT_EQ(pushLog().size(), 3u);
    EXPECT_EQ(stage->ask(clearAclInput("node1", "M1*S1", nullptr, nullptr, k1), kClearACL).msg,
              kMsgNodeNotAuthenticated);

    // The configuration refresh pushes every key again.
    ostrel_rmf::RMSimpleResponse done;
    stage->auth->refreshConfig(&done);
    EXPECT_TRUE(done.isComplete());
    EXPECT_EQ(pushLog().size(), 4u);
}

TEST_F(ConsoleKeys, AFailedPushIsRetriedEveryMinuteUntilItSucceeds) {
    console({"fault", "keyplant", "fail", "2"});
    machines({"M1*S1", "M2*S2"});
    // M1 failed, M2 failed too (two failing runs): the retry is scheduled.
    EXPECT_EQ(stage->auth->consoleMachines(), (std::vector<std::string>{"M1*S1 0", "M2*S2 0"}));
    EXPECT_TRUE(stage->auth->isPushRetryScheduled());
    // A stale result of an earlier run never stands for a push that wrote none.
    console({"fault", "keyplant", "nofile", "1"});
    simconsole::placeText(nimba::rooted("/tmp/setkeyresult.txt"), "0\n", 0644);
    clock->advance(59000);
    waitForRetry();
    EXPECT_EQ(pushLog().size(), 2u);
    minutes(1);  // M1 pushed without a result file: failed; M2 pushed
    EXPECT_EQ(stage->auth->consoleMachines(), (std::vector<std::string>{"M1*S1 0", "M2*S2 1"}));
    EXPECT_TRUE(stage->auth->isPushRetryScheduled());
    minutes(1);  // only M1 again; now every key is pushed and the retry removes itself
    EXPECT_EQ(stage->auth->consoleMachines(), (std::vector<std::string>{"M1*S1 1", "M2*S2 1"}));
    EXPECT_FALSE(stage->auth->isPushRetryScheduled());
    EXPECT_EQ(pushLog(), (std::vector<std::string>{"M1*S1 32 1", "M2*S2 32 1", "M1*S1 32 1",
                                                   "M2*S2 32 0", "M1*S1 32 0"}));
    minutes(3);
    EXPECT_EQ(pushLog().size(), 5u);

    // The retry also ends when no machine is left.
    console({"fault", "keyplant", "fail", "1"});
    machines({"M1*S1"});
    EXPECT_TRUE(stage->auth->isPushRetryScheduled());
    Machines none({});
    stage->auth->processCECList(none.head);
    minutes(1);
    EXPECT_FALSE(stage->auth->isPushRetryScheduled());
}

TEST_F(ConsoleKeys, KeyplantGetsItsArgumentsAndOnlyAFreshTrustedResultCounts) {
    // Stand-ins for keyplant (a test's own programs): each records its arguments and leaves
    // a result file "0" in one way.
    const std::string program = nimba::rooted("/opt/nimba/bin/keyplant");
    const std::string args = nimba::rooted("/var/keyplant-args");
    const std::string result = nimba::rooted("/tmp/setkeyresult.txt");
    struct Case {
        const char* what;
        std::string leave;  // shell commands that leave the result
        int state;          // the machine's push state afterwards
    };
    const std::vector<Case> cases = {
        {"a result of this user", "printf '0\\n' > '" + result + "'", 1},
        {"a result with a later number", "printf '1\\n0\\n' > '" + result + "'", 1},
        {"a failing result", "printf '0\\n12345\\n' > '" + result + "'", 0},
        {"no result, exit 0", "true", 0},
        {"a link to a good result",
         "printf '0\\n' > '" + result + ".t'; ln -s '" + result + ".t' '" + result + "'", 0},
        {"another user's result", "printf '0\\n' > '" + result + "'; chown 65534 '" + result + "'",
         0},
        {"a result anyone may write",
         "printf '0\\n' > '" + result + "'; chmod 666 '" + result + "'", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(program.c_str());
        ::unlink((result + ".t").c_str());
        {
            std::ofstream out(program);
            out << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << args << "'\n" << c.leave << "\n";
        }
        ::chmod(program.c_str(), 0755);
        Machines none({});
        stage->auth->processCECList(none.head);
        machines({"M1*S1"});
        EXPECT_EQ(stage->auth->consoleMachines(),
                  (std::vector<std::string>{"M1*S1 " + std::to_string(c.state)}));
        std::ifstream in(args);
        std::vector<std::string> argv;
        for (std::string line; std::getline(in, line);) argv.push_back(line);
        ASSERT_EQ(argv.size(), 3u);
        EXPECT_EQ(argv[0], "M1*S1");
        EXPECT_EQ(argv[1].size(), 64u);
        EXPECT_EQ(argv[1].find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(argv[2], "32");
    }
}

TEST(SetKeyResult, IsReadInPiecesAndTheLastNumberWins) {
    struct Case {
        std::string text;
        int exitStatus;
        int result;
    };
    const Case cases[] = {
        {"0\n", 9, 0},     {"1\n", 0, 1},    {"", 3, 3},        {"\n\n", 4, 4},
        {"12345\n", 0, 5}, {"  7x\n", 0, 7}, {"-2\n", 0, -2},   {"abc\n", 5, 0},
        {"1\n0\n", 1, 0},  {"0", 1, 0},      {"1234", 0, 1234}, {"123456789\n", 0, 9},
        {"0\r\n", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("[" + c.text + "]");
        EXPECT_EQ(node_authenticate::parseSetKeyResult(c.text, c.exitStatus).result, c.result);
    }
}

TEST_F(ConsoleKeys, SetACLAndClearACLWithTheMachinesKey) {
    machines({"M1*S1", "M2*S2"});
    const std::vector<const char*> listA = {"node2", "node3"};
    const std::vector<const char*> listB = {"node4"};

    // One host: the server's token signed with the machine's key, the node's entries and key.
    Answer a = stage->ask(setAclInput("node1", "M1*S1", nullptr, nullptr), kSetACL);
    ASSERT_TRUE(a.answered) << a.msg;
    ASSERT_EQ(a.elements, 2u);
    Sd token;
    const Bytes serverToken = fromHex(a.texts[0]);
    token.bin(&serverToken);
    EXPECT_EQ(fromHex(a.texts[1]), sign(token.get(), 0, 1, machineKey("M1*S1")));
    EXPECT_NE(Stage::aclText().find("root@node1"), std::string::npos);
    std::vector<ThlRecord> thl = Stage::thl();
    ASSERT_NE(Stage::trusted(thl, "node1"), nullptr);

    // Lists: entries for list A, the key under list A and list B (not the host), 4 elements.
    a = stage->ask(setAclInput("node5", "M2*S2", &listA, &listB), kSetACL);
    ASSERT_TRUE(a.answered) << a.msg;
    EXPECT_EQ(a.elements, 4u);
    const std::string acl = Stage::aclText();
    EXPECT_NE(acl.find("root@node2"), std::string::npos);
    EXPECT_NE(acl.find("root@node3"), std::string::npos);
    EXPECT_EQ(acl.find("root@node5"), std::string::npos);
    thl = Stage::thl();
    for (const char* n : {"node2", "node3", "node4"})
        EXPECT_NE(Stage::trusted(thl, n), nullptr) << n;
    EXPECT_EQ(Stage::trusted(thl, "node5"), nullptr);

    // clearACL takes them away again; a host with nothing left counts as cleared.
    for (int round = 0; round < 2; ++round) {
        a = stage->ask(clearAclInput("node1", "M1*S1", nullptr, nullptr), kClearACL);
        EXPECT_EQ(a.errorId, 0) << a.msg;
        EXPECT_FALSE(a.answered);
        EXPECT_TRUE(a.done);
    }
    a = stage->ask(clearAclInput("node5", "M2*S2", &listA, &listB), kClearACL);
    EXPECT_EQ(a.errorId, 0) << a.msg;
    EXPECT_EQ(Stage::aclText().find("node1"), std::string::npos);
    EXPECT_EQ(Stage::aclText().find("node2"), std::string::npos);
    thl = Stage::thl();
    for (const char* n : {"node1", "node2", "node3", "node4"})
        EXPECT_EQ(Stage::trusted(thl, n), nullptr) << n;
}

TEST_F(ConsoleKeys, ConsoleActionsRefuseBeforeWritingAnything) {
    machines({"M1*S1"});
    stage->define("other1", 0x77);
    const std::string acl = Stage::aclText();
    const std::vector<const char*> server = {"node2", "localhost"};
    const std::vector<const char*> otherNode = {"other1"};
    const std::vector<const char*> badName = {"node2", "-x"};
    const std::vector<const char*> withNull = {"node2", nullptr};
    const std::string wrongKey(32, 'k');
    Sd nulls;
    nulls.bin(nullptr).str("1").str("M1*S1").bin(&nodePub).str("node1");
    Sd emptyKey;
    emptyKey.bin(&kNone).str("1").str("M1*S1").bin(&kNone).str("node1");
    struct Case {
        const char* what;
        Sd input;
        int32_t index;
        int32_t msg;
    };
    std::vector<Case> cases = {
        {"a wrong digest", setAclInput("node1", "M1*S1", nullptr, nullptr, wrongKey), kSetACL,
         kMsgNodeNotAuthenticated},
        {"an unknown machine", setAclInput("node1", "M9*S9", nullptr, nullptr, wrongKey), kSetACL,
         kMsgNodeNotAuthenticated},
        {"a NULL digest", nulls, kSetACL, kMsgBadActionParams},
        {"an empty node key", emptyKey, kSetACL, kMsgBadActionParams},
        {"a list naming this server", setAclInput("node1", "M1*S1", &server, nullptr), kSetACL,
         kMsgBadActionParams},
        {"list B naming another node", setAclInput("node1", "M1*S1", nullptr, &otherNode), kSetACL,
         kMsgBadActionParams},
        {"a list with a bad name", setAclInput("node1", "M1*S1", &badName, nullptr), kSetACL,
         kMsgBadActionParams},
        {"a list with a NULL name", setAclInput("node1", "M1*S1", &withNull, nullptr), kSetACL,
         kMsgBadActionParams},
        {"the server as the host", setAclInput("localhost", "M1*S1", nullptr, nullptr), kSetACL,
         kMsgBadActionParams},
        {"clearACL, a wrong digest", clearAclInput("node1", "M1*S1", nullptr, nullptr, wrongKey),
         kClearACL, kMsgNodeNotAuthenticated},
        {"clearACL of this server", clearAclInput("node1", "M1*S1", &server, nullptr), kClearACL,
         kMsgBadActionParams},
        {"clearACL of another node", clearAclInput("node1", "M1*S1", &otherNode, nullptr),
         kClearACL, kMsgBadActionParams},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        Answer a = stage->ask(c.input, c.index);
        EXPECT_FALSE(a.answered);
        EXPECT_EQ(a.errorId, kErrInvalidRequest);
        EXPECT_EQ(a.msg, c.msg);
        EXPECT_EQ(Stage::aclText(), acl);
        const std::vector<ThlRecord> thl = Stage::thl();
        for (const char* n : {"node1", "node2", "other1"})
            EXPECT_EQ(Stage::trusted(thl, n), nullptr) << n;
    }

    // A sixth element of another type is no list: two elements, the host's own entries.
    Sd sixth = setAclInput("node1", "M1*S1", nullptr, nullptr);
    sixth.u32(5);
    Answer a = stage->ask(sixth, kSetACL);
    ASSERT_TRUE(a.answered) << a.msg;
    EXPECT_EQ(a.elements, 2u);
}

TEST_F(ConsoleKeys, SignedManagementRequestsWithTheMachinesKey) {
    machines({"M1*S1"});
    const std::string key = machineKey("M1*S1");
    for (uint32_t version : {512u, 513u}) {
        SCOPED_TRACE(version);
        const std::string host = "v" + std::to_string(version);
        Sd body;
        body.u32(version)
            .bin(&kNone)
            .str(host.c_str())
            .u64(0x900 + version)
            .str("M1*S1")
            .bin(&nodePub);
        const Bytes digest = sign(body.get(), 2, 4, key);
        Sd in;
        in.u32(version)
            .bin(&digest)
            .str(host.c_str())
            .u64(0x900 + version)
            .str("M1*S1")
            .bin(&nodePub);
        Answer a = stage->ask(in, kManage);
        ASSERT_TRUE(a.answered) << a.msg;
        EXPECT_EQ(a.elements, version == 512 ? 7u : 11u);
        // The reply's digest covers its node id and key, with the same machine key.
        Sd signedPart;
        const Bytes serverToken = fromHex(a.texts[2]);
        signedPart.u64(a.scalars[1]).bin(&serverToken);
        EXPECT_EQ(fromHex(a.texts[0]), sign(signedPart.get(), 0, 2, key));
        EXPECT_TRUE(stage->exists(host.c_str()));

        // The same request signed with another key is refused.
        const Bytes forged = sign(body.get(), 2, 4, std::string(32, 'f'));
        Sd bad;
        bad.u32(version).bin(&forged).str("k1").u64(0x800 + version).str("M1*S1").bin(&nodePub);
        EXPECT_FALSE(stage->ask(bad, kManage).answered);
        EXPECT_FALSE(stage->exists("k1"));
    }
}

TEST_F(ConsoleKeys, NoKeyInAnyTraceOrAuditLogEntry) {
    console({"fault", "keyplant", "fail", "1"});
    machines({"M1*S1", "M2*S2"});
    minutes(1);
    stage->ask(setAclInput("node1", "M1*S1", nullptr, nullptr), kSetACL);
    stage->ask(setAclInput("node1", "M1*S1", nullptr, nullptr, std::string(32, 'x')), kSetACL);
    stage->ask(clearAclInput("node1", "M1*S1", nullptr, nullptr), kClearACL);
    const std::string trace = tolmrm_test::traceText();
    ASSERT_NE(trace.find("Push key to cec was successful"), std::string::npos);
    std::string audit;
    for (const auto& [msg, text] : auditEntries()) audit += text + "\n";
    for (const char* mtms : {"M1*S1", "M2*S2"}) {
        const std::string key = machineKey(mtms);
        for (const std::string& form : {hexOf(key), key}) {
            EXPECT_EQ(trace.find(form), std::string::npos) << mtms;
            EXPECT_EQ(audit.find(form), std::string::npos) << mtms;
        }
    }
}

}  // namespace
