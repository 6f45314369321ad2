// The power plug-in loaded as the daemon loads it (a real .so from the root's
// "/opt/nimba/lib") driving a real simulator process: queries and power actions, events
// through the registered callbacks, credentials from the store or the root-only file, faults
// giving errors within the bound, and the plug-in's life from hc_init to the last hc_cleanup.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "cu/root.h"
#include "mss/credential_store.h"
#include "plugin_driver.h"
#include "simulator.h"
#include "sp_words.h"

namespace fs = std::filesystem;

namespace {

using powertest::Events;
using powertest::Outcome;
using powertest::Request;
using simsp::testing::Simulator;
using simsp::testing::waitUntil;

constexpr char kConfig[] =
    "cp sp1\n"
    "creds admin secret\n"
    "node n1 1*M*S1 on\n"
    "node n2 2*M*S2 off\n"
    "cp sp2\n"
    "node m1 - off\n";

// A control point with more nodes than one window of a pipeline holds: b0, b1, ..., the even
// ones on.
constexpr int kBigNodes = 300;
std::string bigNode(int i) { return "b" + std::to_string(i); }
std::string config() {
    std::string text = std::string(kConfig) + "cp sp3\n";
    for (int i = 0; i < kBigNodes; ++i)
        text += "node " + bigNode(i) + " - " + (i % 2 == 0 ? "on" : "off") + "\n";
    return text;
}

// Message numbers of the plug-in's set (power_messages.h).
enum {
    kNotReady = 1,
    kUnsupported = 3,
    kNoTarget = 4,
    kNoCredentials = 5,
    kCannotResolve = 6,
    kCannotConnect = 7,
    kTimedOut = 8,
    kClosed = 9,
    kGarbage = 10,
    kLoginRefused = 11,
    kRefused = 12,
    kNoSubscription = 13,
};

std::string credentialsPath() { return nimba::rooted("/etc/simsp.credentials"); }

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
    fs::create_directories(fs::path(path).parent_path());
    ::unlink(path.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fchmod(fd, mode), 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

Outcome ok(const char* info = nullptr) {
    Outcome o;
    o.hasInfo = info != nullptr;
    if (info) o.info = info;
    return o;
}

// What the tests compare of an outcome: result, error id, action_info.
std::string show(const Outcome& o) {
    std::string s = "result=" + std::to_string(o.result);
    if (o.hasError) s += " error=" + std::to_string(o.errorId);
    if (o.hasInfo) s += " info=" + o.info;
    return s;
}
std::vector<std::string> show(const std::vector<Outcome>& v) {
    std::vector<std::string> out;
    for (const Outcome& o : v) out.push_back(show(o));
    return out;
}
std::string failed(int id) { return "result=1 error=" + std::to_string(id); }

class SimspPower : public ::testing::Test {
  protected:
    void SetUp() override {
        writeFile(credentialsPath(), "* admin secret\n", 0600);
        setenv("SIMSP_CREDENTIALS", credentialsPath().c_str(), 1);
        setenv("HC_CALL_TIMEOUT_MS", "5000", 1);
        setenv("SIMSP_RECONNECT_MS", "50", 1);
        sim_ = std::make_unique<Simulator>(config());
        plugin_ = powertest::loadPlugin("simsp");
        ASSERT_EQ(plugin_.init(), 0);
    }
    void TearDown() override {
        plugin_.cleanup();
        sim_.reset();
    }

    std::vector<std::string> run(const char* cp, const char* action,
                                 const std::vector<const char*>& targets) {
        Request r(cp, targets);
        return show(r.run(plugin_, action));
    }
    void restartPlugin() {
        plugin_.cleanup();
        ASSERT_EQ(plugin_.init(), 0);
    }

    std::unique_ptr<Simulator> sim_;
    powertest::Plugin plugin_;
};

TEST_F(SimspPower, BothBuildsHaveTheEntryPointsAndOnlyOneHasEvents) {
    ASSERT_NE(plugin_.events, nullptr);
    EXPECT_EQ(*plugin_.events, 1);
    powertest::Plugin poll = powertest::loadPlugin("simsppoll");
    EXPECT_EQ(poll.events, nullptr);
    ASSERT_EQ(poll.init(), 0);
    Request r("sp1", {"n1"});
    EXPECT_EQ(show(r.run(poll, HC_ACTION_QUERY)), std::vector<std::string>{show(ok("on"))});
    EXPECT_EQ(poll.cleanup(), 0);
}

TEST_F(SimspPower, QueriesAndPowerActionsShareOneLoggedInSession) {
    const uint64_t logins = sim_->stats("sp1")["logins"];
    EXPECT_EQ(run("sp1", HC_ACTION_QUERY, {"n1", "2*M*S2", "n9", "", nullptr}),
              (std::vector<std::string>{show(ok("on")), show(ok("off")), failed(kRefused),
                                        failed(kNoTarget), failed(kNoTarget)}));
    EXPECT_EQ(sim_->stats("sp1")["logins"], logins + 1);

    struct Case {
        const char* action;
        const char* target;
        std::string outcome;
        const char* stateOfN1;
        const char* stateOfN2;
    } cases[] = {
        {"off", "n1", show(ok()), "off", "off"},
        {"reboot", "n1", show(ok()), "on", "off"},
        {"on", "2*M*S2", show(ok()), "on", "on"},
        {"off", "n9", failed(kRefused), "on", "on"},
        {"fly", "n1", failed(kUnsupported), "on", "on"},
        {"On", "n2", failed(kUnsupported), "on", "on"},  // actions are case-sensitive
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run("sp1", c.action, {c.target}), std::vector<std::string>{c.outcome})
            << c.action << " " << c.target;
        EXPECT_EQ(sim_->state("sp1", "n1"), c.stateOfN1) << c.action;
        EXPECT_EQ(sim_->state("sp1", "n2"), c.stateOfN2) << c.action;
    }
    // Every call above went through the session the first one opened and logged in.
    EXPECT_EQ(sim_->stats("sp1")["logins"], logins + 1);
    // Another control point of the same process, without credentials of its own.
    EXPECT_EQ(run("sp2", HC_ACTION_QUERY, {"m1"}), std::vector<std::string>{show(ok("off"))});

    // Messages name the control point and the node, never a secret.
    Request r("sp1", {"n9"});
    auto out = r.run(plugin_, HC_ACTION_QUERY);
    EXPECT_NE(out[0].message.find("sp1"), std::string::npos) << out[0].message;
    EXPECT_NE(out[0].message.find("n9"), std::string::npos) << out[0].message;
    EXPECT_EQ(r.lastResult(), 1);
}

// A call's requests are pipelined: every node gets its own answer, in order, through windows
// of requests; a node that fails in the middle fails alone; a connection the control point
// closes in the middle leaves the answers before it, and the rest get the closing's error.
TEST_F(SimspPower, PipelinedCommandsAnswerEveryNodeInOrder) {
    const std::string tooLong(simsp::kMaxLine + 10, 'x');  // the control point closes on it
    struct Case {
        const char* name;
        const char* action;
        std::map<int, const char*> replaced;  // position: the target there instead of b<i>
        std::map<int, std::string> outcomes;  // position: its outcome, where not the usual
        int closedFrom;                       // from here on kClosed (-1: nowhere)
    } cases[] = {
        {"all answered", HC_ACTION_QUERY, {}, {}, -1},
        {"failing nodes at both ends and in the middle",
         HC_ACTION_QUERY,
         {{0, "nosuch"}, {150, "nosuch"}, {151, ""}, {kBigNodes - 1, "nosuch"}},
         {{0, failed(kRefused)},
          {150, failed(kRefused)},
          {151, failed(kNoTarget)},
          {kBigNodes - 1, failed(kRefused)}},
         -1},
        {"power actions with a failing node",
         "off",
         {{200, "nosuch"}},
         {{200, failed(kRefused)}},
         -1},
        {"closed in the middle", "on", {{140, tooLong.c_str()}}, {{140, failed(kRefused)}}, 141},
    };
    for (const Case& c : cases) {
        for (int i = 0; i < kBigNodes; ++i) sim_->power("sp3", bigNode(i), i % 2 == 0);
        std::vector<std::string> names;
        for (int i = 0; i < kBigNodes; ++i) names.push_back(bigNode(i));
        std::vector<const char*> targets;
        for (int i = 0; i < kBigNodes; ++i)
            targets.push_back(c.replaced.count(i) ? c.replaced.at(i) : names[i].c_str());
        std::vector<std::string> expected;
        for (int i = 0; i < kBigNodes; ++i) {
            std::string usual = c.action == std::string(HC_ACTION_QUERY)
                                    ? show(ok(i % 2 == 0 ? "on" : "off"))
                                    : show(ok());
            if (c.closedFrom >= 0 && i >= c.closedFrom) usual = failed(kClosed);
            expected.push_back(c.outcomes.count(i) ? c.outcomes.at(i) : usual);
        }
        EXPECT_EQ(run("sp3", c.action, targets), expected) << c.name;
        // What the control point did: every node before a closing, none after it.
        for (int i = 0; i < kBigNodes; ++i) {
            const bool done = c.closedFrom < 0 || i < c.closedFrom;
            bool on = i % 2 == 0;
            if (done && c.action == std::string("on")) on = true;
            if (done && c.action == std::string("off")) on = false;
            if (c.replaced.count(i)) on = i % 2 == 0;
            ASSERT_EQ(sim_->state("sp3", bigNode(i)), on ? "on" : "off") << c.name << " " << i;
        }
        // The next call is served, on a new session after a closing.
        const std::string b0 = sim_->state("sp3", "b0");
        EXPECT_EQ(run("sp3", HC_ACTION_QUERY, {"b0"}),
                  std::vector<std::string>{show(ok(b0.c_str()))})
            << "after " << c.name;
    }
}

// The session a call leaves open serves the next calls; it is replaced when the control point
// closed it meanwhile or when the credentials changed, and it ends with the last hc_cleanup.
TEST_F(SimspPower, KeptSessionServesLaterCallsUntilItCannot) {
    auto logins = [&] { return sim_->stats("sp1")["logins"]; };
    auto query = [&] { return run("sp1", HC_ACTION_QUERY, {"n1"}); };
    const std::vector<std::string> on{show(ok("on"))};
    ASSERT_EQ(query(), on);
    const uint64_t first = logins();
    struct Case {
        const char* name;
        std::function<void()> between;  // what happens before the call
        uint64_t newLogins;
    } cases[] = {
        {"nothing", [] {}, 0},
        {"the control point dropped it",
         [&] {
             sim_->fault("sp1", "drop");
             sim_->fault("sp1", "none");
         },
         1},
        {"the same credentials written again",
         [&] { writeFile(credentialsPath(), "* admin secret\n", 0600); }, 0},
        {"other credentials that also log in",
         [&] {
             sim_->credentials("sp1", "root", "other");
             writeFile(credentialsPath(), "* root other\n", 0600);
         },
         1},
        {"the plug-in's last cleanup", [&] { restartPlugin(); }, 1},
        {"the simulator restarted",
         [&] {
             sim_.reset();
             sim_ = std::make_unique<Simulator>(config());
             sim_->credentials("sp1", "root", "other");
         },
         1},
    };
    uint64_t before = first;
    for (const Case& c : cases) {
        c.between();
        if (std::string(c.name) == "the simulator restarted") before = logins();
        EXPECT_EQ(query(), on) << c.name;
        EXPECT_EQ(logins(), before + c.newLogins) << c.name;
        before = logins();
    }
    // Credentials the control point refuses: the kept session is not used for them.
    writeFile(credentialsPath(), "* root wrong\n", 0600);
    EXPECT_EQ(query(), std::vector<std::string>{failed(kLoginRefused)});
}

TEST_F(SimspPower, EventsArriveThroughTheRegisteredCallbacks) {
    int pointContext = 0, classContext = 0;
    for (const char* action : {HC_ACTION_REG_CONN_LOST, HC_ACTION_REG_RECONNECT}) {
        Request reg("sp1", {nullptr});
        reg.setCallback(
            action == std::string(HC_ACTION_REG_CONN_LOST) ? Events::lost : Events::reconnect,
            &pointContext);
        EXPECT_EQ(show(reg.run(plugin_, action)), std::vector<std::string>{show(ok())});
    }

    // The daemon registers on the commands its query filled: a command whose query failed
    // keeps that error and is not registered.
    Request poll("sp1", {"n1", "2*M*S2", "n9"});
    poll.run(plugin_, HC_ACTION_QUERY);
    poll.setCallback(Events::power, &classContext);
    EXPECT_EQ(show(poll.run(plugin_, HC_ACTION_REG_NODE_POWER)),
              (std::vector<std::string>{show(ok("on")), show(ok("off")), failed(kRefused)}));
    // A node the control point does not have is answered 1, with no error.
    Request unknown("sp1", {"n9"});
    unknown.setCallback(Events::power, &classContext);
    EXPECT_EQ(show(unknown.run(plugin_, HC_ACTION_REG_NODE_POWER)),
              std::vector<std::string>{"result=1"});

    // Changes from outside and through the plug-in; each event carries the identifier the
    // node was registered under and the name the registration came with.
    Events& events = Events::instance();
    sim_->power("sp1", "n1", false);
    ASSERT_TRUE(events.waitFor(1));
    EXPECT_EQ(run("sp1", "on", {"n2"}), std::vector<std::string>{show(ok())});
    ASSERT_TRUE(events.waitFor(2));
    auto seen = events.all();
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(seen[i].kind, "power");
        EXPECT_EQ(seen[i].cp, "sp1");
        EXPECT_EQ(seen[i].context, &classContext);
        EXPECT_TRUE(seen[i].hasCommand);
        EXPECT_TRUE(seen[i].hostNull);
    }
    EXPECT_EQ(seen[0].target + "=" + seen[0].state, "n1=off");
    EXPECT_EQ(seen[1].target + "=" + seen[1].state, "2*M*S2=on");

    // The control point drops the connection: connection lost; it is back: reconnect, both
    // without a command and with the control point's context.
    sim_->fault("sp1", "drop");
    ASSERT_TRUE(events.waitFor(3));
    sim_->fault("sp1", "none");
    ASSERT_TRUE(events.waitFor(4));
    seen = events.all();
    EXPECT_EQ(seen[2].kind, "lost");
    EXPECT_EQ(seen[3].kind, "reconnect");
    for (size_t i = 2; i < 4; ++i) {
        EXPECT_EQ(seen[i].context, &pointContext);
        EXPECT_FALSE(seen[i].hasCommand);
        EXPECT_EQ(seen[i].cp, "sp1");
    }
    // Registrations belonged to the old subscription; registered again, events come again.
    Request again("sp1", {"n1"});
    again.setCallback(Events::power, &classContext);
    EXPECT_EQ(show(again.run(plugin_, HC_ACTION_REG_NODE_POWER)),
              std::vector<std::string>{show(ok())});
    sim_->power("sp1", "n1", true);
    ASSERT_TRUE(events.waitFor(5));
    EXPECT_EQ(events.all()[4].target + "=" + events.all()[4].state, "n1=on");

    // After "unregister" returns no callback runs: the subscription is gone.
    EXPECT_EQ(run("sp1", HC_ACTION_UNREGISTER, {nullptr}), std::vector<std::string>{show(ok())});
    EXPECT_TRUE(waitUntil([&] { return sim_->stats("sp1")["subscribers"] == 0; }));
    sim_->power("sp1", "n1", false);
    sim_->fault("sp1", "drop");
    EXPECT_EQ(events.count(), 5u);
    EXPECT_EQ(events.mostAtOnce(), 1);
}

TEST_F(SimspPower, RegistrationFailsWhileTheSubscriptionIsDownAndWorksWhenItIsBack) {
    sim_->fault("sp1", "refuse");
    Request reg("sp1", {"n1", "n2"});
    reg.setCallback(Events::power, nullptr);
    EXPECT_EQ(show(reg.run(plugin_, HC_ACTION_REG_NODE_POWER)),
              (std::vector<std::string>{failed(kNoSubscription), failed(kNoSubscription)}));
    reg.releaseAnswers();
    sim_->fault("sp1", "none");
    // The plug-in subscribes again by itself; once it is up the registration goes through.
    EXPECT_TRUE(waitUntil([&] { return sim_->stats("sp1")["subscribers"] == 1; }));
    EXPECT_EQ(show(reg.run(plugin_, HC_ACTION_REG_NODE_POWER)),
              (std::vector<std::string>{show(ok()), show(ok())}));
    EXPECT_EQ(Events::instance().count(), 0u);  // never up before: nothing was lost
}

TEST_F(SimspPower, FaultsGiveErrorsWithinTheBoundAndTheControlPointComesBack) {
    setenv("HC_CALL_TIMEOUT_MS", "400", 1);
    restartPlugin();
    struct Case {
        const char* fault;
        int delayMs;
        int error;
    } cases[] = {{"refuse", 0, kCannotConnect},
                 {"drop", 0, kClosed},
                 {"garbage", 0, kGarbage},
                 {"timeout", 0, kTimedOut},
                 {"none", 2000, kTimedOut}};
    for (const Case& c : cases) {
        sim_->fault("sp1", c.fault);
        sim_->delay("sp1", c.delayMs);
        EXPECT_EQ(run("sp1", HC_ACTION_QUERY, {"n1", "n2"}),
                  (std::vector<std::string>{failed(c.error), failed(c.error)}))
            << c.fault << " " << c.delayMs;
        EXPECT_EQ(run("sp1", "off", {"n1"}), std::vector<std::string>{failed(c.error)}) << c.fault;
        sim_->fault("sp1", "none");
        sim_->delay("sp1", 0);
        EXPECT_EQ(run("sp1", HC_ACTION_QUERY, {"n1"}), std::vector<std::string>{show(ok("on"))})
            << "after " << c.fault;
    }
    EXPECT_EQ(run("nosuchcp.invalid", HC_ACTION_QUERY, {"n1"}),
              std::vector<std::string>{failed(kCannotResolve)});
    EXPECT_EQ(run(nullptr, HC_ACTION_QUERY, {"n1"}), std::vector<std::string>{"result=1 error=2"});
}

TEST_F(SimspPower, CredentialsFromTheRootOnlyFile) {
    const std::string good = credentialsPath();
    const std::string link = nimba::rooted("/etc/simsp.link");
    fs::create_symlink(good, link);
    struct Case {
        const char* setting;  // nullptr: unset
        std::string content;
        mode_t mode;
        std::string outcome;
    } cases[] = {
        {nullptr, "", 0600, failed(kNoCredentials)},
        {"file", "* admin secret\n", 0644, failed(kNoCredentials)},  // readable by others
        {"file", "* admin secret\n", 0640, failed(kNoCredentials)},
        {"link", "* admin secret\n", 0600, failed(kNoCredentials)},    // never through a link
        {"file", "sp2 admin secret\n", 0600, failed(kNoCredentials)},  // no line for sp1
        {"file", "# a comment\nsp1 admin wrong\n* admin secret\n", 0600, failed(kLoginRefused)},
        {"file", "* admin wrong\nsp1 admin secret\n", 0400, show(ok("on"))},
        {"file", "sp1 admin secret", 0600, show(ok("on"))},  // no line end at the end
    };
    for (const Case& c : cases) {
        writeFile(good, c.content, c.mode);
        if (c.setting == nullptr)
            unsetenv("SIMSP_CREDENTIALS");
        else
            setenv("SIMSP_CREDENTIALS",
                   std::string(c.setting) == "link" ? link.c_str() : good.c_str(), 1);
        Request r("sp1", {"n1"});
        auto out = r.run(plugin_, HC_ACTION_QUERY);
        EXPECT_EQ(show(out[0]), c.outcome) << c.content << " mode " << c.mode;
        EXPECT_EQ(out[0].message.find("secret"), std::string::npos) << out[0].message;
        EXPECT_EQ(out[0].message.find("wrong"), std::string::npos) << out[0].message;
    }
}

// An entry of the credential store, sealed as credkeep seals it.
void storeEntry(const std::string& name, const std::string& user, const std::string& password) {
    fs::create_directories(nimba::mss::storeDirectory());
    ::chmod(nimba::mss::storeDirectory().c_str(), 0600);
    sec_key_desc key{};
    if (sec_read_typed_key(nimba::mss::keyFilePath().c_str(), SEC_TYPED_KEY_ANY_VERSION, &key) !=
        SEC_OK) {
        ASSERT_EQ(sec_generate_sym_key(SEC_KEY_SYM_AES256, &key), SEC_OK);
        ASSERT_EQ(sec_write_typed_key(nimba::mss::keyFilePath().c_str(), &key), SEC_OK);
    }
    sec_buffer_desc enc{};
    ASSERT_EQ(nimba::mss::sealPassword(&key, name, user, password, &enc), MSS_OK);
    writeFile(nimba::mss::storeDirectory() + name,
              user + " " + std::string(static_cast<char*>(enc.value), enc.length), 0400);
    sec_release_buffer(&enc);
    sec_release_typed_key(&key);
}

TEST_F(SimspPower, CredentialsFromTheStoreWhenThereIsOne) {
    // The file would log in with a wrong password: the store, being there, is what counts.
    writeFile(credentialsPath(), "* admin wrong\n", 0600);
    const std::string address = sim_->address("sp1");
    storeEntry(address, "admin", "secret");
    EXPECT_EQ(run("sp1", HC_ACTION_QUERY, {"n1"}), std::vector<std::string>{show(ok("on"))});

    // An entry under another password: refused; under the name as typed, when there is none
    // under the address.
    storeEntry(address, "admin", "old");
    EXPECT_EQ(run("sp1", HC_ACTION_QUERY, {"n1"}), std::vector<std::string>{failed(kLoginRefused)});
    ::unlink((nimba::mss::storeDirectory() + address).c_str());
    storeEntry("sp1", "admin", "secret");
    EXPECT_EQ(run("sp1", HC_ACTION_QUERY, {"n1"}), std::vector<std::string>{show(ok("on"))});

    // No entry for the control point: no credentials (the file is not read then).
    ::unlink((nimba::mss::storeDirectory() + "sp1").c_str());
    writeFile(credentialsPath(), "* admin secret\n", 0600);
    EXPECT_EQ(run("sp1", HC_ACTION_QUERY, {"n1"}),
              std::vector<std::string>{failed(kNoCredentials)});
    // An entry whose bytes were changed does not decrypt.
    storeEntry(address, "admin", "secret");
    std::string entry = nimba::mss::storeDirectory() + address;
    std::ifstream in(entry, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    bytes.back() ^= 1;
    writeFile(entry, bytes, 0400);
    EXPECT_EQ(run("sp1", HC_ACTION_QUERY, {"n1"}),
              std::vector<std::string>{failed(kNoCredentials)});
}

TEST_F(SimspPower, InitAndCleanupAreCounted) {
    plugin_.cleanup();
    EXPECT_EQ(run("sp1", HC_ACTION_QUERY, {"n1"}), std::vector<std::string>{failed(kNotReady)});
    EXPECT_EQ(plugin_.cleanup(), 0);  // one too many changes nothing

    ASSERT_EQ(plugin_.init(), 0);
    ASSERT_EQ(plugin_.init(), 0);
    int context = 0;
    Request reg("sp1", {nullptr});
    reg.setCallback(Events::lost, &context);
    reg.run(plugin_, HC_ACTION_REG_CONN_LOST);
    EXPECT_TRUE(waitUntil([&] { return sim_->stats("sp1")["subscribers"] == 1; }));

    // One cleanup of two: the subscription stays, its events still come.
    plugin_.cleanup();
    sim_->fault("sp1", "drop");
    ASSERT_TRUE(Events::instance().waitFor(1));
    sim_->fault("sp1", "none");
    EXPECT_TRUE(waitUntil([&] { return sim_->stats("sp1")["subscribers"] == 1; }));
    // The last cleanup ends it and drops the registrations.
    plugin_.cleanup();
    EXPECT_TRUE(waitUntil([&] { return sim_->stats("sp1")["subscribers"] == 0; }));
    sim_->fault("sp1", "drop");
    EXPECT_EQ(Events::instance().count(), 1u);
    sim_->fault("sp1", "none");

    // A setting it cannot use: hc_init fails, and every command says why.
    setenv("SIMSP_PORT", "not-a-port", 1);
    EXPECT_EQ(plugin_.init(), 1);
    Request r("sp1", {"n1"});
    auto out = r.run(plugin_, HC_ACTION_QUERY);
    EXPECT_EQ(show(out[0]), failed(kNotReady));
    EXPECT_NE(out[0].message.find("SIMSP_PORT"), std::string::npos) << out[0].message;
    plugin_.cleanup();
}

TEST_F(SimspPower, ManyThreadsOnOneControlPoint) {
    constexpr int kThreads = 6, kCalls = 15;
    int context = 0;
    Request reg("sp1", {"n1", "n2"});
    reg.setCallback(Events::power, &context);
    reg.run(plugin_, HC_ACTION_REG_NODE_POWER);
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                const char* action = (i % 3 == 2) ? (t % 2 ? "on" : "off") : HC_ACTION_QUERY;
                Request r("sp1", {"n1", "2*M*S2"});
                for (const Outcome& o : r.run(plugin_, action))
                    if (o.result != 0 || o.hasError) ++bad;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(Events::instance().mostAtOnce() <= 1, true);
}

}  // namespace
