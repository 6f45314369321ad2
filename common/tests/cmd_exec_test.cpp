// The command runner: argument vectors reach the program unchanged, no command shell reads a
// command line, output of both streams is handed back whole, the capture buffers grow by
// their rule, and a runner that fails is never taken for success.
#include "cmd_exec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks CmdExec in three ways: Execute with real programs, Execute with a command it refuses, and
// outputCapture fed directly with made-up chunks. The tables give the expected status, text or
// buffer capacity for each case. The tests also look at the runner's own buffer fields, which must
// be back to null and zero after a run or after the free calls. Text that Execute hands back
// belongs to the caller, who releases it with free.
struct Run {
    int status;
    const char* out;  // NULL: nothing handed back
    const char* err;
};

TEST(CmdExec, RunsCommandsAndHandsBackTheirOutput) {
    char printfProg[] = "/usr/bin/printf";
    // The program receives a backslash and an n and turns them into a newline itself. It reuses
    // the format for each argument, so three arguments give three lines.
    char fmt[] = "%s\\n";
    char blank[] = "a b";
    char dollar[] = "$HOME";
    char meta[] = ";|&`x`";
    char* printfArgv[] = {printfProg, fmt, blank, dollar, meta, nullptr};
    char seqProg[] = "/usr/bin/seq";
    char from[] = "1";
    char to[] = "20000";
    char* seqArgv[] = {seqProg, from, to, nullptr};
    // The numbers 1 to 20000 with their newlines make 108894 bytes, more than a Linux pipe holds
    // by default, so the runner has to keep reading while the program still writes.
    std::string many;
    for (int i = 1; i <= 20000; ++i) many += std::to_string(i) + "\n";

    struct Case {
        const char* what;
        const char* command;
        char** argv;
        int status;
        const char* out;  // NULL: the pointer stays NULL
        bool err;         // something on standard error
    };
    // The command line without a vector is split at blanks only: the format is "%s|" and the
    // single argument "$HOME;echo", which prints "$HOME;echo|". A shell would have expanded the
    // variable and run echo. A program that cannot start gives 127, the status shells use too,
    // with nothing on either stream.
    const Case cases[] = {
        {"argument vector unchanged", "/usr/bin/printf", printfArgv, 0, "a b\n$HOME\n;|&`x`\n",
         false},
        {"command line, no shell", "/usr/bin/printf %s| $HOME;echo", nullptr, 0, "$HOME;echo|",
         false},
        {"many chunks joined in order", "/usr/bin/seq", seqArgv, 0, many.c_str(), false},
        {"no output", "/bin/true", nullptr, 0, nullptr, false},
        {"exit status", "/bin/false", nullptr, 1, nullptr, false},
        {"standard error only", "/usr/bin/seq --no-such-option", nullptr, 1, nullptr, true},
        {"program that cannot start", "/nonexistent/program arg", nullptr, 127, nullptr, false},
    };
    for (const Case& c : cases) {
        char* out = nullptr;
        char* err = nullptr;
        CmdExec cmd;
        EXPECT_EQ(c.status, cmd.Execute(c.command, c.argv, 1, &out, &err)) << c.what;
        // No output leaves the pointer NULL; it does not become an empty string.
        if (c.out == nullptr) {
            EXPECT_EQ(nullptr, out) << c.what;
        } else {
            ASSERT_NE(nullptr, out) << c.what;
            EXPECT_EQ(std::string(c.out), out) << c.what;
        }
        EXPECT_EQ(c.err, err != nullptr) << c.what;
        EXPECT_EQ(nullptr, cmd.outBuf) << c.what;  // both buffers freed
        EXPECT_EQ(nullptr, cmd.errBuf) << c.what;
        EXPECT_EQ(0u, cmd.outCap + cmd.outLen + cmd.errCap + cmd.errLen) << c.what;
        free(out);
        free(err);
    }
}

TEST(CmdExec, RunnerFailureIsNotSuccess) {
    // The runner refuses an empty command by throwing: -1, and the caller's pointers stay.
    char sentinel[] = "untouched";
    char* out = sentinel;
    char* err = sentinel;
    CmdExec cmd;
    EXPECT_EQ(-1, cmd.Execute("", nullptr, 1, &out, &err));
    // Both sides are char pointers, so this compares addresses and shows that the caller's
    // variable was not reassigned.
    EXPECT_EQ(sentinel, out);
    EXPECT_EQ(sentinel, err);
    EXPECT_EQ(nullptr, cmd.outBuf);
}

TEST(CmdExec, CaptureBuffersGrowByTheirRule) {
    struct Case {
        const char* what;
        std::vector<int> outChunks;
        std::vector<int> errChunks;
        std::vector<uint32_t> outCaps;  // capacity after each chunk
        std::vector<uint32_t> errCaps;
    };
    // A first chunk of n bytes gets the larger of 256 and 2n. Later the buffer stays while the
    // held bytes, the new chunk and the terminator fit; otherwise it doubles, or grows by 2n if
    // doubling is too little. After 100 bytes in 256, a chunk of 1000 needs 1101; 512 is too
    // small, so the capacity becomes 256 + 2000 = 2256.
    const Case cases[] = {
        {"300 bytes at once", {300}, {}, {600}, {}},
        {"small first chunk", {10}, {}, {256}, {}},
        {"255 bytes and the terminator fit 256", {255}, {}, {256}, {}},
        {"256 bytes need 2n", {256}, {}, {512}, {}},
        {"exact fill keeps room for the terminator", {10, 245}, {}, {256, 256}, {}},
        {"one more byte doubles", {10, 246}, {}, {256, 512}, {}},
        {"doubling too small grows by 2n", {100, 1000}, {}, {256, 2256}, {}},
        {"doubling again", {200, 200, 300}, {}, {256, 512, 1024}, {}},
        {"streams grow apart", {300, 1}, {10, 600}, {600, 600}, {256, 1456}},
        {"empty and negative chunks are none", {0, -5, 3}, {-1}, {0, 0, 256}, {0}},
    };
    for (const Case& c : cases) {
        CmdExec cmd;
        std::string outExpected, errExpected;
        // The shorter list is padded with chunks of length 0, which must leave that stream's
        // buffer as it is.
        size_t steps = std::max(c.outChunks.size(), c.errChunks.size());
        char fill = 'a';
        for (size_t i = 0; i < steps; ++i) {
            int on = i < c.outChunks.size() ? c.outChunks[i] : 0;
            int en = i < c.errChunks.size() ? c.errChunks[i] : 0;
            // The error stream gets the next letter, so text that lands in the wrong buffer shows
            // up. The letter moves on with each step, which also reveals chunks joined in the
            // wrong order.
            std::string o(on > 0 ? on : 0, fill), e(en > 0 ? en : 0, static_cast<char>(fill + 1));
            ++fill;
            // A negative count is passed on as it stands, although the string behind it is empty;
            // the capture has to ignore it.
            cmd.outputCapture(o.data(), on, e.data(), en);
            outExpected += o;
            errExpected += e;
            if (i < c.outCaps.size()) {
                EXPECT_EQ(c.outCaps[i], cmd.outCap) << c.what << " " << i;
            }
            if (i < c.errCaps.size()) {
                EXPECT_EQ(c.errCaps[i], cmd.errCap) << c.what << " " << i;
            }
        }
        EXPECT_EQ(outExpected.size(), cmd.outLen) << c.what;
        EXPECT_EQ(errExpected.size(), cmd.errLen) << c.what;
        if (cmd.outBuf != nullptr) {
            // Building the string from the bare pointer stops at the first NUL, so a missing or
            // misplaced terminator changes the result.
            EXPECT_EQ(outExpected, std::string(cmd.outBuf)) << c.what;  // NUL-terminated
        }
        if (cmd.errBuf != nullptr) {
            EXPECT_EQ(errExpected, std::string(cmd.errBuf)) << c.what;
        }
        cmd.freeStdout();
        cmd.freeStderr();
        EXPECT_EQ(nullptr, cmd.outBuf);
        EXPECT_EQ(0u, cmd.outCap + cmd.outLen + cmd.errCap + cmd.errLen);
        cmd.freeStdout();  // nothing held: nothing happens
    }
}

}  // namespace
