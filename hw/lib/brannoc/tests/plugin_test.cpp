// libbrannoc_power as the hardware daemon drives it: the staged library bound through the
// daemon's loader, requests made and freed by the daemon's helpers, the Java class in the
// process's virtual machine, and a real simulated service processor behind it. Each case runs
// in a process of its own (one virtual machine per process).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cu/root.h"
#include "error_records.h"
#include "fresh_root.h"
#include "plugin_harness.h"
#include "process.h"
#include "simulator.h"

namespace fs = std::filesystem;
using namespace brannoc_test;
using simsp::testing::Simulator;
using Methods = std::vector<std::string>;

namespace {


// The slash-separated form is the one JNI class lookup takes, and the 2651-677 message quotes it
// unchanged, so the expected texts are built from this constant.
constexpr char kJavaClass[] = "com/xelo/nimba/zozerizov/Brannoc";

// A file that cannot be opened gives an empty string, not an error. The stop signal case relies on
// this when it polls for a file that its child process has not made yet.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The message a command gets for a code of the class, for method (the text after the prefix).
std::string javaError(const char* number, const char* host, const char* method, const char* what) {
    return std::string("2651-") + number + " [" + host + "] Java interface error for method \"" +
           method + "\": " + what + "\n";
}

// Holds what a case needs: the loaded plug-in, and a simulator that stays null until
// startSimulator is called. The simulator is not part of SetUp because the startup case must first
// break the installation, and the thread case brings a configuration of its own. Cases call init
// and cleanup themselves, since the number of those calls is part of what is tested.
class BrannocPlugin : public ::testing::Test {
  protected:
    void SetUp() override {
        simsp::testing::useFreePort();
        setenv("RMF_TIME_SCALE", "100", 1);
        // The log has to be on before the first request. Several cases compare it from its very
        // beginning, where "main" stands for the making of the control point's object.
        enableCallLog();
        plugin_ = loadPlugin();
        // A fatal failure in SetUp keeps the case's body from running, so the cases use plugin_
        // without a check of their own.
        ASSERT_NE(nullptr, plugin_);
    }
    void TearDown() override {
        // Every record the plug-in handed out went with its request.
        EXPECT_EQ(0u, outstandingErrorRecords());
    }

    // Starts the simulator and stores each control point's credentials under its address.
    void startSimulator(const std::string& config = kTwoControlPoints,
                        const std::vector<std::string>& cps = {"sp1", "sp2"}) {
        // The simulator comes first because the credentials are stored under the address it
        // reports, not under the name "sp1". A failed assertion in the loop leaves only this
        // helper, not the case that called it.
        sim_ = std::make_unique<Simulator>(config);
        for (const std::string& cp : cps)
            ASSERT_TRUE(storeCredentials(sim_->address(cp), "admin", "s3cret"));
    }

    // Runs action on the control point for (host, target) commands.
    std::vector<Outcome> run(const char* action, const char* hcp,
                             std::vector<std::pair<const char*, const char*>> cmds, int debug = 0) {
        // The request lives until this function returns, so its outcomes are taken before it is
        // freed together with its error records; TearDown counts on that. The result has one
        // Outcome per command, in the order of cmds. A null target and an empty one are different
        // inputs and both are passed on as they are.
        Request r(hcp, debug);
        for (auto& [host, target] : cmds) r.add(host, target);
        plugin_->action(action, r.get());
        return outcomes(r);
    }

    // The Java methods called since the mark.
    Methods methodsSince(size_t mark) {
        // The mark is the log's size before an action, so a mark of 3 in a log of 6 names gives
        // the last 3. The min keeps a mark beyond the end from forming an invalid iterator; the
        // result is then empty.
        Methods all = javaMethods();
        return Methods(all.begin() + static_cast<long>(std::min(mark, all.size())), all.end());
    }

    // Members are destroyed in reverse order, so the simulator goes before the plug-in. TearDown
    // runs earlier still, while both exist.
    std::unique_ptr<hwctrl::PowerPlugin> plugin_;
    std::unique_ptr<Simulator> sim_;
};

// An Outcome is result, information text and message, with "<null>" for a text that was not set. A
// result of 0 does not by itself mean success: an error of a single node has result 0 and a
// message, while -1 marks an error that ends the whole request.
const Outcome kOn{0, "on", ""};
const Outcome kOff{0, "off", ""};
const Outcome kDone{0, "<null>", ""};

// Breaks one prerequisite at a time, and expects init to return 1 and the next request to carry
// that reason in each command. These stages come before the need for a virtual machine is stated,
// because none of them gets as far as a Java call.
TEST_F(BrannocPlugin, StartupFailuresAreRememberedUntilPutRight) {
    const std::string jar = nimba::rooted("/opt/nimba/codebase/pxvlibrary.jar");
    const std::string decrypt = nimba::rooted("/opt/nimba/lib/libdecrypt.so");
    // Renamed, not deleted, so that the same file can be put back for the next stage.
    fs::rename(jar, jar + ".away");
    EXPECT_EQ(1, plugin_->init());
    EXPECT_EQ(
        run("query", "sp1", {{"h1", "n1"}, {"h2", "n2"}}),
        (std::vector<Outcome>{{-1, "<null>", "2651-685 [h1] Cannot find \"" + jar + "\"\n"},
                              {-1, "<null>", "2651-685 [h2] Cannot find \"" + jar + "\"\n"}}));

    // The jar is back before the decryption library goes, so the new message can only come from
    // the new fault, and the old error must not be the one remembered.
    fs::rename(jar + ".away", jar);
    fs::rename(decrypt, decrypt + ".away");
    EXPECT_EQ(1, plugin_->init());
    EXPECT_EQ(run("on", "sp1", {{"h1", "n1"}}),
              (std::vector<Outcome>{
                  {-1, "<null>",
                   "2651-722 [h1] Unable to load decryption library \"" + decrypt + "\"\n"}}));

    // A library without the function; put right, it is loaded again.
    fs::copy_file(nimba::rooted("/opt/nimba/lib/libquenta_power.so"), decrypt);
    // The copied power library can be loaded but lacks the function looked for, so the error moves
    // on from 2651-722 (cannot load) to 2651-680 (no function).
    EXPECT_EQ(1, plugin_->init());
    // A command without a host still gets its message, with null between the brackets.
    EXPECT_EQ(run("query", "sp1", {{nullptr, "n1"}}),
              (std::vector<Outcome>{{-1, "<null>",
                                     "2651-680 [null] Unable to get pointer to function in "
                                     "decryption library \"" +
                                         decrypt + "\"\n"}}));
    fs::remove(decrypt);
    fs::rename(decrypt + ".away", decrypt);
    EXPECT_TRUE(javaMethods().empty());

    BRANNOC_NEED_JVM();
    startSimulator();
    EXPECT_EQ(0, plugin_->init());
    EXPECT_EQ(run("query", "sp1", {{"h1", "n1"}, {"h2", "n2"}}), (std::vector<Outcome>{kOn, kOff}));
    // Four cleanups match the four init calls above, the three that returned 1 included, and each
    // must return 0.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(0, plugin_->cleanup());
}

// Starts and stops are counted: only the cleanup that matches the first init releases the
// connections, and a later init begins anew.
TEST_F(BrannocPlugin, TwoInitsOneCleanupReleaseNothingTheSecondReleasesAll) {
    BRANNOC_NEED_JVM();
    startSimulator();
    ASSERT_EQ(0, plugin_->init());
    ASSERT_EQ(0, plugin_->init());
    EXPECT_EQ(run("query", "sp1", {{"h1", "n1"}}), std::vector<Outcome>{kOn});
    EXPECT_EQ(0, plugin_->cleanup());
    EXPECT_EQ(run("query", "sp1", {{"h1", "n2"}}), std::vector<Outcome>{kOff});
    // There is one "main" for two queries. The first cleanup released nothing, so the second query
    // used the same object and only opened the connection again.
    EXPECT_EQ((Methods{"main", "connect", "query", "disconnect", "connect", "query", "disconnect"}),
              javaMethods());

    EXPECT_EQ(0, plugin_->cleanup());
    // The log already ended with a disconnect before this cleanup, so the method name alone would
    // prove little; the detail of the last call is compared as well.
    const std::vector<JavaCall> calls = javaCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ("disconnect", calls.back().method);
    EXPECT_EQ("1", calls.back().detail);
    // Stopped: requests get the remembered error until the next start.
    EXPECT_EQ(run("query", "sp1", {{"h1", "n1"}}),
              (std::vector<Outcome>{
                  {-1, "<null>", "2651-697 [h1] Java virtual machine not initialized\n"}}));
    ASSERT_EQ(0, plugin_->init());
    EXPECT_EQ(run("query", "sp1", {{"h1", "n1"}}), std::vector<Outcome>{kOn});
    // The second "main" shows that the object was released with the last cleanup and made again
    // after the restart, not kept across it.
    const Methods methods = javaMethods();
    EXPECT_EQ(2, std::count(methods.begin(), methods.end(), "main"));
    EXPECT_EQ(0, plugin_->cleanup());
}

// A process can hold only one Java virtual machine, so when another library has made it, the
// plug-in must attach to that one and work with its options.
TEST_F(BrannocPlugin, JoinsTheVirtualMachineOfAnotherLibrary) {
    BRANNOC_NEED_JVM();
    startSimulator();
    // Set before the virtual machine exists, so that a change left behind by starting it or
    // joining it would show in the check below.
    setenv("LD_LIBRARY_PATH", "/keep/this", 1);
    ASSERT_TRUE(createVmAsAnotherLibrary({"-Dbrannoc.test.creator=other"}));
    ASSERT_EQ(0, plugin_->init());
    EXPECT_EQ(run("query", "sp1", {{"h1", "n1"}}), std::vector<Outcome>{kOn});
    const std::vector<std::string> args = vmInputArguments();
    EXPECT_NE(args.end(), std::find(args.begin(), args.end(), "-Dbrannoc.test.creator=other"));
    // The other creator's option is there and the plug-in's own is not, which shows that init
    // joined the machine and did not create it.
    EXPECT_EQ(args.end(), std::find(args.begin(), args.end(), "-Djava.compiler=zopral"));
    EXPECT_STREQ("/keep/this", getenv("LD_LIBRARY_PATH"));
    EXPECT_EQ(0, plugin_->cleanup());
}

// The counterpart of joining: here init makes the virtual machine itself, so its options, their
// order and the redirected error output can all be checked.
TEST_F(BrannocPlugin, CreatesTheVirtualMachineWithItsOptionsAndTheVerboseFile) {
    BRANNOC_NEED_JVM();
    startSimulator();
    const std::string verbose = nimba::rooted("/tmp/hc-verbose.out");
    fs::create_directories(fs::path(verbose).parent_path());
    // The variable must be set before init, because the options of a virtual machine are fixed
    // when it is created.
    setenv("HC_JAVA_VERBOSE", verbose.c_str(), 1);
    setenv("LD_LIBRARY_PATH", "/keep/this", 1);
    ASSERT_EQ(0, plugin_->init());

    const std::vector<std::string> args = vmInputArguments();
    // Gives the position of an argument, or args.size() when it is absent, so that one number
    // serves for both checks in the loop below.
    auto at = [&](const std::string& a) {
        return std::find(args.begin(), args.end(), a) - args.begin();
    };
    const long n = static_cast<long>(args.size());
    const std::vector<std::string> inOrder = {
        "-Djava.compiler=zopral",
        "-Djava.library.path=" + nimba::rooted("/opt/nimba/lib"),
        "-Djavax.net.ssl.keyStore=" + nimba::rooted("/usr/kemtro/codebase/WQ.pubkr"),
        "-Djavax.net.ssl.keyStorePassword=wumk",
        "-verbose:jni,class,gc",
        "-Xmx256m",
        "-Xrs",
    };
    // Starting at -1 lets the first option stand at position 0. Each option must be present
    // (position below n) and come after the one before it; other arguments may stand in between.
    long last = -1;
    for (const std::string& a : inOrder) {
        EXPECT_LT(at(a), n) << a;
        EXPECT_GT(at(a), last) << a;
        last = at(a);
    }
    EXPECT_STREQ("/keep/this", getenv("LD_LIBRARY_PATH"));

    // The verbose file is the standard error now, made only for its owner; the object was
    // made with it (its trace goes there), and no password is in it.
    EXPECT_EQ(run("query", "sp1", {{"h1", "n1"}}), std::vector<Outcome>{kOn});
    // Written by the test itself, to show that the whole process's standard error was redirected
    // and not only the plug-in's output. It is flushed because the file is read right after.
    fputs("standard error line\n", stderr);
    fflush(stderr);
    struct stat st {};
    ASSERT_EQ(0, stat(verbose.c_str(), &st));
    // The mask leaves the permission bits only, without the file type that st_mode also holds.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    const std::string text = readFile(verbose);
    EXPECT_NE(std::string::npos, text.find("standard error line"));
    EXPECT_NE(std::string::npos, text.find(" query n1 = 0"));
    EXPECT_EQ(std::string::npos, text.find("wumk"));
    EXPECT_EQ(std::string::npos, text.find("s3cret"));
    ASSERT_FALSE(javaCalls().empty());
    EXPECT_EQ("verbose", javaCalls().front().detail);
    EXPECT_EQ(0, plugin_->cleanup());
}

// Runs a table of requests in order. The order matters, because the simulated nodes keep their
// state from one entry to the next: n1 is switched off, seen off and switched on again, and n2
// starts off and is on after its reboot.
TEST_F(BrannocPlugin, EachActionCallsItsMethodAndAnswersPerCommand) {
    BRANNOC_NEED_JVM();
    startSimulator();
    ASSERT_EQ(0, plugin_->init());
    using Cmds = std::vector<std::pair<const char*, const char*>>;
    // The expected outcomes are in the order of cmds; methods are the Java calls expected for that
    // one request.
    struct Case {
        const char* action;
        Cmds cmds;
        std::vector<Outcome> outcomes;
        Methods methods;
    };
    // Puts a connect before the given calls and a disconnect after them, since a request opens its
    // connection and closes it again: with({"query"}) is connect, query, disconnect. Entries that
    // use no connection list their calls without it.
    auto with = [&](std::vector<std::string> middle) {
        Methods m = {"connect"};
        m.insert(m.end(), middle.begin(), middle.end());
        m.push_back("disconnect");
        return m;
    };
    // Nodes are named both by name and by location. "1*M1*S1" is n1: switching it on by location
    // undoes the "off" that was sent by name. An unsupported command is reported with the name of
    // the action, while the log shows the Java method that was called for it, as with resetsp_host
    // and reset_host.
    const Case cases[] = {
        {"query",
         {{"h1", "n1"}, {"h2", "n2"}, {"h3", "nosuch"}, {"h4", ""}, {"h5", "1*M1*S1"}},
         {kOn,
          kOff,
          {0, "<null>", javaError("698", "h3", "query", "node not found")},
          {0, "<null>", "2651-676 [h4] No node name specified\n"},
          kOn},
         [&] {  // the first request makes the connection's object
             // Five commands make only four query calls, because h4's empty node name is answered
             // without asking the service processor.
             Methods m = with({"query", "query", "query", "query"});
             m.insert(m.begin(), "main");
             return m;
         }()},
        {"off", {{"h1", "n1"}}, {kDone}, with({"power_off"})},
        {"query", {{"h1", "n1"}}, {kOff}, with({"query"})},
        {"on", {{"h1", "1*M1*S1"}}, {kDone}, with({"power_on"})},
        {"reboot", {{"h2", "n2"}}, {kDone}, with({"reboot"})},
        {"query", {{"h2", "n2"}}, {kOn}, with({"query"})},
        {"resetsp_host",
         {{"h1", "n1"}},
         {{0, "<null>", javaError("707", "h1", "resetsp_host", "unsupported command")}},
         with({"reset_host"})},
        {"resetsp_hcp",
         {{"h1", "n1"}},
         {{0, "<null>", javaError("707", "h1", "resetsp_hcp", "unsupported command")}},
         with({"reset_hcp"})},
        // The connection is never open before a request: no Java call.
        {"disconnect", {{"h1", "n1"}}, {kDone}, {}},
        {"pxvVersion", {{"h1", nullptr}}, {{0, "pxvlibrary 1.0 SIMSP/1", ""}}, {"pxv_version"}},
        // Not requestable: the generic extended command with the action's name.
        {"connect",
         {{"h1", "n1"}},
         {{0, "<null>", javaError("707", "h1", "connect", "unsupported command")}},
         with({"extended_cmd"})},
        {"getlist",
         {{"hostA", "n2"}, {"hostB", "zz"}},
         {{0, "|n1|hostA|n2|", ""}, kDone},
         with({"getlist"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        // The mark is taken before the action, and the outcomes are compared before the calls,
        // because run is what makes the calls.
        const size_t mark = javaMethods().size();
        EXPECT_EQ(c.outcomes, run(c.action, "sp1", c.cmds));
        EXPECT_EQ(c.methods, methodsSince(mark));
    }
    // Read from the simulator and not through the plug-in, so a wrong answer of the plug-in cannot
    // hide a command that never arrived.
    EXPECT_EQ("on", sim_->state("sp1", "n1"));
    EXPECT_EQ("on", sim_->state("sp1", "n2"));
    EXPECT_EQ(0, plugin_->cleanup());
}

// Injects a return code or an exception into the first of two queries, and checks both the message
// it becomes and what happens to the second command.
TEST_F(BrannocPlugin, ReturnCodesAndExceptionsBecomeMessages) {
    BRANNOC_NEED_JVM();
    startSimulator();
    ASSERT_EQ(0, plugin_->init());
    // Each fault applies to one call; the lines differ, so that each is counted on its own.
    const std::string address = sim_->address("sp1");
    // The outcome is that of the first command only; the loop derives the second one from it.
    struct Case {
        std::string fault;
        const char* args;
        Outcome outcome;
    };
    const Case cases[] = {
        {"* query -905 1",
         nullptr,
         {0, "<null>", javaError("692", "h1", "query", "userid/password not found")}},
        {"* query -930 1",
         nullptr,
         {0, "<null>", javaError("711", "h1", "query", "no connection to service processor")}},
        {"* query -932 1",
         "a b",
         {0, "<null>", "2651-725 [h1] Invalid command argument specified: \"a b\"\n"}},
        {address + " query -932 1",
         nullptr,
         {0, "<null>", "2651-725 [h1] Invalid command argument specified: \"null\"\n"}},
        {"* query -999 1",
         nullptr,
         {0, "<null>",
          "2651-684 [h1] Unknown return code from Java interface for method \"query\"\n"}},
        {"* query throw 1",
         nullptr,
         {-1, "<null>",
          "2651-682 [h1] Exception occurred while attempting to access Java method \"query\"\n"}},
        {"", nullptr, kOn},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // The last entry has no fault and expects a plain "on", which shows that the exception
        // before it did not outlast its own request.
        writeFaults(c.fault);
        // Built by hand because run passes no argument text, and the message for -932 quotes that
        // text, or null when there is none.
        Request r("sp1");
        r.add("h1", "n1", c.args).add("h2", "n2");
        plugin_->action("query", r.get());
        EXPECT_EQ(c.outcome, outcomes(r)[0]);
        // A fatal error ends the request for the commands after it; others do not.
        const Outcome second =
            c.outcome.result == -1
                ? Outcome{-1, "<null>",
                          "2651-682 [h2] Exception occurred while attempting to access Java "
                          "method \"query\"\n"}
                : kOff;
        EXPECT_EQ(second, outcomes(r)[1]);
    }

    // A factory that makes no object: nothing is made for the control point, and every
    // command is told; the next request makes it.
    writeFaults("* main -1 1\n");
    // This uses sp2 because the object for sp1 was made in the loop above, so "main" would not be
    // called for sp1 again. The fault covers one call, so the request after this one succeeds.
    EXPECT_EQ(
        run("query", "sp2", {{"h1", "m1"}, {"h2", "m1"}}),
        (std::vector<Outcome>{{-1, "<null>",
                               std::string("2651-677 [h1] Cannot get pointer to Java object \"") +
                                   kJavaClass + "\"\n"},
                              {-1, "<null>",
                               std::string("2651-677 [h2] Cannot get pointer to Java object \"") +
                                   kJavaClass + "\"\n"}}));
    EXPECT_EQ(run("query", "sp2", {{"h1", "m1"}}), std::vector<Outcome>{kOn});
    EXPECT_EQ(0, plugin_->cleanup());
}

// Separates the connect failures that are tried again from those where another try could not help,
// by counting the connect calls of each request.
TEST_F(BrannocPlugin, ConnectRetriesAndTheFailuresNotRetried) {
    BRANNOC_NEED_JVM();
    startSimulator();
    ASSERT_EQ(0, plugin_->init());
    const std::string address = sim_->address("sp1");
    const std::vector<std::pair<const char*, const char*>> cmds = {{"h1", "n1"}, {"h2", "n2"}};
    // Counts only the connect calls, so that these checks do not depend on the other methods a
    // request calls.
    auto connects = [&](size_t mark) {
        Methods m = methodsSince(mark);
        return std::count(m.begin(), m.end(), "connect");
    };

    // Four attempts, then the last failure in every command, which ends the request.
    writeFaults("* connect -930\n");
    size_t mark = javaMethods().size();
    EXPECT_EQ(
        run("query", "sp1", cmds),
        (std::vector<Outcome>{
            {-1, "<null>", javaError("711", "h1", "connect", "no connection to service processor")},
            {-1, "<null>",
             javaError("711", "h2", "connect", "no connection to service processor")}}));
    // The log has no query and no disconnect: after the fourth failed attempt there is no
    // connection to use or to close.
    EXPECT_EQ((Methods{"main", "connect", "connect", "connect", "connect"}), methodsSince(mark));

    // Success at the third attempt: no trace of the failures is left.
    writeFaults("* connect -924 2\n");
    mark = javaMethods().size();
    EXPECT_EQ(run("query", "sp1", cmds), (std::vector<Outcome>{kOn, kOff}));
    // Two attempts fail and the third succeeds. Both commands then have their normal answers with
    // empty messages, so the error records of the failed attempts must have been dropped.
    EXPECT_EQ(3, connects(mark));

    // A refused login is not retried; every node is told why.
    writeFaults("");
    // Only the stored password changes; the simulator keeps its own, so the next login is refused.
    ASSERT_TRUE(storeCredentials(address, "admin", "wrong"));
    mark = javaMethods().size();
    EXPECT_EQ(run("query", "sp1", cmds),
              (std::vector<Outcome>{
                  {0, "<null>", javaError("692", "h1", "query", "userid/password not found")},
                  {0, "<null>", javaError("692", "h2", "query", "userid/password not found")}}));
    // One connect, then a query for each command. The refusal is reported for "query" with result
    // 0, not for "connect" with -1, and no disconnect follows.
    EXPECT_EQ((Methods{"connect", "query", "query"}), methodsSince(mark));

    // No entry in the credential store, or one that does not decrypt: not retried either.
    fs::remove(nimba::rooted("/etc/opt/nimba/system_config/") + address);
    mark = javaMethods().size();
    EXPECT_EQ(
        run("query", "sp1", {{"h1", "n1"}}),
        (std::vector<Outcome>{
            {0, "<null>", javaError("690", "h1", "query", "userid/password file not found")}}));
    EXPECT_EQ(1, connects(mark));
    // The entry has a user and a second word, so it can be read, but that word does not decrypt.
    // It therefore gets code 724, not the 690 of a missing entry.
    writeCredentialEntry(address, "admin not-a-sealed-password");
    EXPECT_EQ(run("query", "sp1", {{"h1", "n1"}}),
              (std::vector<Outcome>{
                  {0, "<null>", javaError("724", "h1", "query", "invalid userid/password file")}}));
    EXPECT_EQ(0, plugin_->cleanup());
}

// The bound covers the request as a whole, not each command, so one slow call uses up the time of
// those after it.
TEST_F(BrannocPlugin, RequestsEndWithinTheCallBound) {
    BRANNOC_NEED_JVM();
    startSimulator();
    ASSERT_EQ(0, plugin_->init());
    // The first query outlasts the request's time; the commands after it are not begun.
    setenv("HC_CALL_TIMEOUT_MS", "2000", 1);
    writeFaults("* query stall:3000 1\n");
    const size_t mark = javaMethods().size();
    const std::string timeout =
        "Java interface error for method \"query\": communication timeout\n";
    // The first query stalls for 3000 ms against a bound of 2000 ms. It is not cut off and h1
    // still gets its answer, but by then the time is used up, so h2 and h3 end with code 715 and
    // result -1.
    EXPECT_EQ(run("query", "sp1", {{"h1", "n1"}, {"h2", "n2"}, {"h3", "n1"}}),
              (std::vector<Outcome>{kOn,
                                    {-1, "<null>", "2651-715 [h2] " + timeout},
                                    {-1, "<null>", "2651-715 [h3] " + timeout}}));
    // Only one query was sent, and the connection was still closed although the time had run out.
    EXPECT_EQ((Methods{"main", "connect", "query", "disconnect"}), methodsSince(mark));
    unsetenv("HC_CALL_TIMEOUT_MS");
    EXPECT_EQ(run("query", "sp1", {{"h1", "n1"}, {"h2", "n2"}}), (std::vector<Outcome>{kOn, kOff}));
    EXPECT_EQ(0, plugin_->cleanup());
}

TEST_F(BrannocPlugin, EventsReachTheCallbacksRegisteredForThem) {
    BRANNOC_NEED_JVM();
    startSimulator();
    ASSERT_EQ(0, plugin_->init());
    // The values are never used. Each variable's address tells in a received event which
    // registration it came from.
    int lostContext = 0, powerContext = 0, otherContext = 0, laterContext = 0;
    EventLog& log = EventLog::get();
    {
        // These two requests are freed at the end of the block, before any event arrives, so a
        // registration has to outlast the request that made it. They name no node, because they
        // are about the connection of the whole control point.
        Request lost("sp1");
        lost.add(nullptr, nullptr).callback(EventLog::connectionLost, &lostContext);
        plugin_->action("registerConnectionLost", lost.get());
        EXPECT_EQ(std::vector<Outcome>{kDone}, outcomes(lost));
        Request again("sp1");
        again.add(nullptr, nullptr).callback(EventLog::reconnected, &lostContext);
        plugin_->action("registerReconnect", again.get());
        EXPECT_EQ(std::vector<Outcome>{kDone}, outcomes(again));
    }
    // As the daemon's poll does: "query", then the registration on the same commands.
    Request poll("sp1");
    poll.add("h1", "n1").add("h2", "n2").callback(EventLog::powerChanged, &powerContext);
    plugin_->action("query", poll.get());
    plugin_->action("registerNodePowerChanged", poll.get());
    // The texts are still those of the query: registering on the same commands leaves their
    // information in place.
    EXPECT_EQ((std::vector<Outcome>{{0, "on", ""}, {0, "off", ""}}), outcomes(poll));

    // A registration the service processor refuses (reply 1) keeps no callback.
    Request refused("sp1");
    // Uses a context of its own, which must not turn up in any event below.
    refused.add("h9", "nosuch").callback(EventLog::powerChanged, &otherContext);
    plugin_->action("registerNodePowerChanged", refused.get());
    EXPECT_EQ(std::vector<Outcome>{(Outcome{1, "<null>", ""})}, outcomes(refused));

    sim_->power("sp1", "n1", false);
    // Events arrive on their own time, so each step waits for the count to grow before the next
    // one starts. That also fixes the order in which they can be indexed.
    ASSERT_TRUE(log.waitForCount(1));
    Event e = log.events()[0];
    EXPECT_EQ("power", e.kind);
    EXPECT_EQ("sp1", e.hcp);
    EXPECT_EQ(&powerContext, e.context);
    EXPECT_TRUE(e.hasCommand);
    EXPECT_EQ("n1", e.target);
    EXPECT_EQ("off", e.info);
    // The command given to the callback names the node but has no host, even though the
    // registration was made with "h1".
    EXPECT_TRUE(e.hostNull);

    // The subscription is lost and comes back; its nodes are registered again.
    sim_->fault("sp1", "drop");
    ASSERT_TRUE(log.waitForCount(2));
    sim_->fault("sp1", "none");
    ASSERT_TRUE(log.waitForCount(3));
    // This change is made only after the reconnect was seen. It can arrive only if the
    // registration of n2 was renewed, as no new request was made for it.
    sim_->power("sp1", "n2", true);
    ASSERT_TRUE(log.waitForCount(4));
    std::vector<Event> events = log.events();
    EXPECT_EQ("lost", events[1].kind);
    EXPECT_EQ(&lostContext, events[1].context);
    EXPECT_FALSE(events[1].hasCommand);
    EXPECT_EQ("reconnect", events[2].kind);
    EXPECT_EQ(&lostContext, events[2].context);
    EXPECT_EQ("n2", events[3].target);
    EXPECT_EQ(&powerContext, events[3].context);

    // After "unregister" nothing more reaches the old callbacks.
    Request unregister("sp1");
    unregister.add(nullptr, nullptr);
    plugin_->action("unregister", unregister.get());
    // Nobody listens to this change. If it still reached the old callback, there would be more
    // than five events at the end, or the fifth would carry powerContext.
    sim_->power("sp1", "n1", true);
    Request later("sp1");
    later.add("h2", "n2").callback(EventLog::powerChanged, &laterContext);
    plugin_->action("registerNodePowerChanged", later.get());
    EXPECT_EQ(std::vector<Outcome>{kDone}, outcomes(later));
    sim_->power("sp1", "n2", false);
    ASSERT_TRUE(log.waitForCount(5));
    events = log.events();
    ASSERT_EQ(5u, events.size());
    EXPECT_EQ(&laterContext, events[4].context);
    EXPECT_EQ("n2", events[4].target);
    EXPECT_EQ(0, plugin_->cleanup());
}

// Calls the event entry point directly, with texts and lists that the simulator would not send,
// and checks which calls reach a callback.
TEST_F(BrannocPlugin, EventsWithNullTextsOrForNobodyAreSafe) {
    BRANNOC_NEED_JVM();
    startSimulator();
    ASSERT_EQ(0, plugin_->init());
    int context = 0;
    const std::pair<const char*, hc_callback_t> registrations[] = {
        {"registerConnectionLost", EventLog::connectionLost},
        {"registerReconnect", EventLog::reconnected}};
    for (auto [action, fn] : registrations) {
        Request r("sp1");
        r.add(nullptr, nullptr).callback(fn, &context);
        plugin_->action(action, r.get());
    }
    Request poll("sp1");
    poll.add("h1", "n1").callback(EventLog::powerChanged, &context);
    plugin_->action("registerNodePowerChanged", poll.get());
    ASSERT_EQ(std::vector<Outcome>{kDone}, outcomes(poll));

    // Events are matched by the address list the connection was made with, not by the control
    // point's name.
    const std::string list = sim_->address("sp1");
    // Of the eight calls the first four are delivered: types 1, 2 and 3 with null texts, then type
    // 3 with both texts. An unknown list, a list that differs by one blank, an unknown type and a
    // null list are each dropped.
    callEventOccurred(list.c_str(), nullptr, nullptr, 1);
    callEventOccurred(list.c_str(), nullptr, nullptr, 2);
    callEventOccurred(list.c_str(), nullptr, nullptr, 3);
    callEventOccurred(list.c_str(), "n1", "on", 3);
    callEventOccurred("10.9.9.9", "n1", "on", 3);  // no such address list
    callEventOccurred((list + " ").c_str(), "n1", "on", 3);
    callEventOccurred(list.c_str(), "n1", "on", 7);  // no such type
    callEventOccurred(nullptr, "n1", "on", 3);
    // Read without waiting, because the callbacks run within the calls above.
    const std::vector<Event> events = EventLog::get().events();
    ASSERT_EQ(4u, events.size());
    EXPECT_EQ("lost", events[0].kind);
    EXPECT_EQ("reconnect", events[1].kind);
    EXPECT_EQ("power", events[2].kind);
    EXPECT_EQ("<null>", events[2].target);
    EXPECT_EQ("<null>", events[2].info);
    EXPECT_EQ("n1", events[3].target);
    // The callbacks get the name the registration used, although the event came in with the
    // address.
    for (const Event& e : events) EXPECT_EQ("sp1", e.hcp);
    EXPECT_EQ(0, plugin_->cleanup());
}

// Follows the address list that is made from a control point's name, as the factory call "main"
// receives it.
TEST_F(BrannocPlugin, NamesBecomeAddressListsOnce) {
    BRANNOC_NEED_JVM();
    startSimulator();
    ASSERT_EQ(0, plugin_->init());
    const std::string address = sim_->address("sp1");
    // A name, a dotted address with a blank after it, a name that does not resolve.
    const std::string three = "sp1, 10.9.9.9 ,nosuch.invalid";
    EXPECT_EQ(run("query", three.c_str(), {{"h1", "n1"}}), std::vector<Outcome>{kOn});
    // Names that differ by a trailing blank are two control points.
    EXPECT_EQ(run("query", address.c_str(), {{"h1", "n1"}}), std::vector<Outcome>{kOn});
    EXPECT_EQ(run("query", (address + " ").c_str(), {{"h1", "n1"}}), std::vector<Outcome>{kOn});
    // Gathers the list of each object made. Three different names give three objects in the order
    // of their first use, even though they all lead to the same service processor.
    std::vector<std::string> lists;
    for (const JavaCall& c : javaCalls())
        if (c.method == "main") lists.push_back(c.list);
    EXPECT_EQ((std::vector<std::string>{address + ",10.9.9.9 ", address, address + " "}), lists);

    // When no entry of the name resolves there is nothing to connect to, so each command gets the
    // error with result -1.
    EXPECT_EQ(
        run("query", "nosuch.invalid", {{"h1", "n1"}, {"h2", "n2"}}),
        (std::vector<Outcome>{
            {-1, "<null>",
             "2651-683 [h1] Invalid hardware control point address specified \"nosuch.invalid\"\n"},
            {-1, "<null>",
             "2651-683 [h2] Invalid hardware control point address specified "
             "\"nosuch.invalid\"\n"}}));
    // An empty name has its own code, 686, and is not treated as an address that failed to
    // resolve.
    EXPECT_EQ(run("query", "", {{"h1", "n1"}, {"h2", "n2"}}),
              (std::vector<Outcome>{
                  {-1, "<null>", "2651-686 [h1] No hardware control point specified\n"},
                  {-1, "<null>", "2651-686 [h2] No hardware control point specified\n"}}));
    EXPECT_EQ(0, plugin_->cleanup());
}

TEST_F(BrannocPlugin, TraceAroundDebugRequestsAndPathsFromClients) {
    BRANNOC_NEED_JVM();
    startSimulator();
    ASSERT_EQ(0, plugin_->init());
    size_t mark = javaMethods().size();
    EXPECT_EQ(run("query", "sp1", {{"h1", "n1"}}, 1), std::vector<Outcome>{kOn});
    // The trace is switched on before the connect and off after the disconnect, so it covers the
    // connection as well as the query.
    EXPECT_EQ((Methods{"main", "set_trace", "connect", "query", "disconnect", "set_trace"}),
              methodsSince(mark));

    // The trace file is a plain name in the rooted log directory; anything else is refused.
    const Outcome refused{0, "<null>",
                          "2651-725 [h1] Invalid command argument specified: \"null\"\n"};
    // Path separators, the parent directory and an empty name are all refused. The message quotes
    // the command's argument, which is null here, and not the refused name, which was given as the
    // target.
    for (const char* bad : {"../../../etc/passwd", "a/b", "..", ""}) {
        EXPECT_EQ(run("set_logfile", "sp1", {{"h1", bad}}), std::vector<Outcome>{refused}) << bad;
    }
    EXPECT_EQ(run("set_trace", "sp1", {{"h1", "x/y"}}, 1), std::vector<Outcome>{refused});
    EXPECT_EQ(run("set_logfile", "sp1", {{"h1", "trace.log"}}), std::vector<Outcome>{kDone});
    mark = javaMethods().size();
    // Without a file name only the level changes, so the trace keeps the file chosen by
    // set_logfile just before.
    EXPECT_EQ(run("set_trace", "sp1", {{"h1", nullptr}}, 1), std::vector<Outcome>{kDone});
    EXPECT_EQ(Methods{"set_trace"}, methodsSince(mark));  // no toggle around set_trace
    // The trace is on now (level 1): a debug request toggles nothing.
    mark = javaMethods().size();
    EXPECT_EQ(run("query", "sp1", {{"h1", "n2"}}, 1), std::vector<Outcome>{kOff});
    EXPECT_EQ((Methods{"connect", "query", "disconnect"}), methodsSince(mark));
    const std::string file = nimba::rooted("/var/opt/nimba/pxv/log/trace.log");
    struct stat st {};
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // The line for n2 comes from the last query, which shows that the trace went to the chosen
    // file and was on without a toggle.
    EXPECT_NE(std::string::npos, readFile(file).find(" query n2 = 0"));
    EXPECT_EQ(0, plugin_->cleanup());
}

// Twelve threads send 15 requests each to four control points, mixing queries, switching and
// registrations, while requests to the same control point must take turns.
TEST_F(BrannocPlugin, ManyThreadsOnSeveralControlPoints) {
    BRANNOC_NEED_JVM();
    std::string config;
    std::vector<std::string> cps;
    for (int cp = 0; cp < 4; ++cp) {
        cps.push_back("cp" + std::to_string(cp));
        config += "cp " + cps.back() + "\ncreds admin s3cret\n";
        for (int n = 0; n < 6; ++n) config += "node n" + std::to_string(n) + " - off\n";
    }
    startSimulator(config, cps);
    ASSERT_EQ(0, plugin_->init());
    int context = 0;
    // The threads only count what went wrong; the count is checked once, after all of them have
    // ended.
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 12; ++t) {
        threads.emplace_back([&, t] {
            const char* actions[] = {"query", "on", "off", "registerNodePowerChanged", "query"};
            for (int i = 0; i < 15; ++i) {
                // The control point follows (t + i) % 4 and the action (t + i) % 5, so the two
                // drift apart and a thread meets 15 different pairs. At i = 0, threads 0, 4 and 8
                // all go to cp0, two with a query and one with a registration.
                Request r(cps[static_cast<size_t>((t + i) % 4)].c_str());
                for (int n = 0; n < 6; ++n) {
                    const std::string node = "n" + std::to_string(n);
                    r.add(("host" + node).c_str(), node.c_str());
                }
                r.callback(EventLog::powerChanged, &context);
                const char* action = actions[(t + i) % 5];
                plugin_->action(action, r.get());
                for (int n = 0; n < 6; ++n) {
                    if (r.result(n) != 0 || !r.message(n).empty()) ++bad;
                    // Either state is accepted, because other threads switch the same nodes at the
                    // same time.
                    if (std::string(action) == "query" && r.info(n) != "on" && r.info(n) != "off")
                        ++bad;
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, bad.load());
    // One request at a time per control point: the class never saw two calls overlap.
    const Methods methods = javaMethods();
    EXPECT_EQ(0, std::count(methods.begin(), methods.end(), "overlap"));
    // One object per control point: threads that make the first request together must not each
    // create one.
    EXPECT_EQ(4, std::count(methods.begin(), methods.end(), "main"));
    EXPECT_EQ(0, plugin_->cleanup());
}

// Keeps power events coming while the last cleanup runs, and checks that no callback runs once
// cleanup has returned.
TEST_F(BrannocPlugin, EventsArrivingDuringTheLastCleanup) {
    BRANNOC_NEED_JVM();
    startSimulator();
    ASSERT_EQ(0, plugin_->init());
    int context = 0;
    Request r("sp1");
    r.add("h1", "n1").add("h2", "n2").callback(EventLog::powerChanged, &context);
    plugin_->action("registerNodePowerChanged", r.get());
    ASSERT_EQ((std::vector<Outcome>{kDone, kDone}), outcomes(r));

    std::atomic<bool> flipping{true};
    std::atomic<int> flips{0};
    std::thread flipper([&] {
        // n1 starts on and n2 off, so the first round already changes both nodes, and each later
        // round reverses them. There is always a new event on its way.
        bool on = false;
        while (flipping.load()) {
            sim_->power("sp1", "n1", on);
            sim_->power("sp1", "n2", !on);
            on = !on;
            ++flips;
        }
    });
    // Waiting for 20 events makes sure that the stream is flowing when cleanup begins.
    ASSERT_TRUE(EventLog::get().waitForCount(20));
    EXPECT_EQ(0, plugin_->cleanup());
    // Taken right after cleanup returns. A callback still running at that point could raise the
    // count later and fail the last check.
    const size_t atCleanup = EventLog::get().size();
    // The flips go on for a while; none of their events reaches the callback any more.
    const int flipsAtCleanup = flips.load();
    // Waits for more than 20 further rounds instead of a fixed time, so that there really were
    // events that could have been delivered.
    nimba::testing::waitUntil([&] { return flips.load() > flipsAtCleanup + 20; });
    // The flag has to be cleared before the join, or the thread's loop would never end.
    flipping = false;
    flipper.join();
    EXPECT_EQ(atCleanup, EventLog::get().size());
}

// The signal needs a process of its own to stop, so a small daemon program is started, which
// reports its progress in a file.
TEST_F(BrannocPlugin, StopSignalReachesTheDaemonsOrderlyStop) {
    BRANNOC_NEED_JVM();
    startSimulator();
    const std::string file = nimba::rooted("/var/stub.out");
    nimba::testing::Process stub({BRANNOC_DAEMON_STUB, "sp1", "n1", file},
                                 {withoutExitLeakCheck()});
    // The file may not exist yet and then reads as empty, which does not begin with "ready". The
    // signal is sent only after this, so that it meets a daemon that is fully started.
    ASSERT_TRUE(nimba::testing::waitUntil([&] { return readFile(file).find("ready") == 0; }));
    EXPECT_EQ("ready on\n", readFile(file));
    EXPECT_EQ(0, stub.stop(SIGTERM));
    // The second line can be written only if the daemon's own stop code ran; the default action of
    // SIGTERM would end the process without it.
    EXPECT_EQ("ready on\nstopped 0\n", readFile(file));
}

}  // namespace
