// The command runner: argument vectors reach the program unchanged and nothing in a value is
// interpreted; a command line is split on blanks only; standard output and error come back
// apart and complete; a program that cannot start answers 127 and a killed one 128+signal;
// nothing of a command line reaches the trace.
#include "rmf/command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fresh_root.h"
#include "rmf/exceptions.h"
#include "tr/tr.h"

namespace {

using ostrel_base::CCommand;

// Collects both streams, and checks that a call carries one stream at a time.
class Capture : public CCommand {
  public:
    Capture() : CCommand(16) {}  // small chunks: long outputs arrive in many calls
    std::string out, err;
    int calls = 0;
    int startError = 0;
    void outputCapture(const char* o, int ol, const char* e, int el) override {
        ++calls;
        EXPECT_FALSE(ol > 0 && el > 0);
        EXPECT_LE(ol, 16);
        EXPECT_LE(el, 16);
        if (ol > 0) out.append(o, ol);
        if (el > 0) err.append(e, el);
    }
    void commandError(int e) override { startError = e; }
};

int runArgv(Capture& c, std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int status = -1;
    c.runUserCommandWait("ignored command line", argv.data(), "root", &status, 1);
    return status;
}

TEST(RmfCommand, ArgumentVectorArrivesUnchanged) {
    // A shell would have made this file; nothing may.
    const std::string made = nimba::testing::currentRoot().file("/made");
    struct Case {
        std::string value;
    };
    const Case cases[] = {
        {"two words"},
        {"\"double\" and 'single'"},
        {"a; touch " + made},
        {"$(touch " + made + ")"},
        {"`touch " + made + "` | cat > " + made + " &"},
        {"*"},
        {""},
        {"  lead and trail  "},
        {"back\\slash\ttab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Capture cap;
        int status = runArgv(cap, {RMF_TEST_CHILD, "args", c.value, "next"});
        EXPECT_EQ(status, 0);
        EXPECT_EQ(cap.out, "[" + c.value + "]\n[next]\n");
        EXPECT_EQ(cap.err, "");
        EXPECT_NE(::access(made.c_str(), F_OK), 0);
    }
}

TEST(RmfCommand, CommandLineIsSplitOnBlanksOnly) {
    struct Case {
        std::string line;
        std::string expected;
    };
    const std::string child = RMF_TEST_CHILD;
    const Case cases[] = {
        {child + " args a b", "[a]\n[b]\n"},
        {child + "  args \t a   b ", "[a]\n[b]\n"},
        {child + " args \"x y\"", "[\"x]\n[y\"]\n"},
        {child + " args a;echo b", "[a;echo]\n[b]\n"},
        {child + " args $(id) `id` |", "[$(id)]\n[`id`]\n[|]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Capture cap;
        int status = -1;
        cap.runUserCommandWait(c.line.c_str(), nullptr, "root", &status, 1);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(cap.out, c.expected);
    }
}

TEST(RmfCommand, StreamsComeBackApartAndWhole) {
    Capture cap;
    int status = runArgv(cap, {RMF_TEST_CHILD, "streams", "200"});
    EXPECT_EQ(status, 0);
    std::string out, err;
    for (int i = 0; i < 200; ++i) {
        out += "out " + std::to_string(i) + "\n";
        err += "err " + std::to_string(i) + "\n";
    }
    EXPECT_EQ(cap.out, out);
    EXPECT_EQ(cap.err, err);
    EXPECT_GT(cap.calls, 2);
}

TEST(RmfCommand, StatusTellsFailureToRunAndSignals) {
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {{RMF_TEST_CHILD, "exit", "0"}, 0},
        {{RMF_TEST_CHILD, "exit", "3"}, 3},
        {{RMF_TEST_CHILD, "exit", "127"}, 127},
        {{RMF_TEST_CHILD, "signal", std::to_string(SIGKILL)}, 128 + SIGKILL},
        {{RMF_TEST_CHILD, "signal", std::to_string(SIGTERM)}, 128 + SIGTERM},
        {{"/nonexistent/program"}, 127},
        {{"no-such-program-in-path-qz"}, 127},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 2 ? c.args[2] : ""));
        Capture cap;
        EXPECT_EQ(runArgv(cap, c.args), c.status);
    }
}

TEST(RmfCommand, ProgramThatCannotStartIsReported) {
    Capture cap;
    EXPECT_EQ(runArgv(cap, {"/nonexistent/program"}), 127);
    EXPECT_NE(cap.startError, 0);
}

// Refused calls throw and leave a status that cannot be taken for success (callers that
// catch the exception report the status as it stands, having set it to 0 before the call).
TEST(RmfCommand, RefusesWhatItCannotRun) {
    struct Case {
        const char* command;
        const char* user;
    };
    const Case cases[] = {
        {"", "root"},
        {"  \t ", "root"},
        {nullptr, "root"},
        {RMF_TEST_CHILD, "nobody"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command ? c.command : "(null)");
        Capture cap;
        int status = 0;
        EXPECT_THROW(cap.runUserCommandWait(c.command, nullptr, c.user, &status, 1),
                     ostrel_base::CException);
        EXPECT_EQ(status, 127);
    }
    Capture cap;
    EXPECT_THROW(cap.runUserCommandWait(RMF_TEST_CHILD, nullptr, "root", nullptr, 1),
                 ostrel_base::CException);
}

// A capture that throws: the program is stopped and reaped and the error reaches the caller.
class Throwing : public CCommand {
  public:
    void outputCapture(const char*, int, const char*, int) override {
        throw ostrel_base::CNoMemory();
    }
};

TEST(RmfCommand, CaptureFailureStopsTheProgram) {
    Throwing t;
    std::string child = RMF_TEST_CHILD;
    std::vector<char*> argv = {child.data(), const_cast<char*>("streams"),
                               const_cast<char*>("100000"), nullptr};
    int status = -1;
    EXPECT_THROW(t.runUserCommandWait(nullptr, argv.data(), "root", &status, 1),
                 ostrel_base::CNoMemory);
    EXPECT_NE(status, 0);
}

// Every trace category on, the program run in each of its endings with a secret among its
// arguments and on its command line: no file under the root holds the secret afterwards.
TEST(RmfCommand, NothingOfTheCommandLineIsTraced) {
    ASSERT_EQ(tr_set_levels_1("*:*=255"), TR_OK);
    const std::string secret = "pw=Hunter2-7f3a";
    const std::string child = RMF_TEST_CHILD;
    const std::vector<std::vector<std::string>> runs = {
        {child, "args", secret},
        {child, "exit", "4", secret},
        {child, "signal", std::to_string(SIGTERM), secret},
        {"/nonexistent/" + secret},
    };
    for (const auto& args : runs) {
        Capture cap;
        runArgv(cap, args);
        int status = -1;
        cap.runUserCommandWait((child + " exit 3 " + secret).c_str(), nullptr, "root", &status, 1);
        EXPECT_EQ(status, 3);
    }
    Throwing t;
    std::vector<char*> argv = {const_cast<char*>(child.c_str()), const_cast<char*>("args"),
                               const_cast<char*>(secret.c_str()), nullptr};
    int status = -1;
    EXPECT_THROW(t.runUserCommandWait(secret.c_str(), argv.data(), "root", &status, 1),
                 ostrel_base::CNoMemory);

    namespace fs = std::filesystem;
    for (const auto& entry :
         fs::recursive_directory_iterator(nimba::testing::currentRoot().path())) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(content.find(secret), std::string::npos) << entry.path();
    }
}

}  // namespace
