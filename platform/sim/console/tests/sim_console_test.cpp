// The simulated console's programs under the test's root: the three lists ptnpoll writes (and
// the empty ones of its fault), keyplant's key files, result file and faults, the package
// query and the marker following the switch.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "console_state.h"
#include "cu/root.h"
#include "process.h"

namespace {

using nimba::testing::runCommand;

// Runs one simconsole command and returns its standard output. A status other than 0 fails the
// test but does not stop it, and the command's error text is shown with the failure.
std::string console(std::vector<std::string> args) {
    args.insert(args.begin(), SIMCONSOLE);
    nimba::testing::CommandRun r = runCommand(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// Runs an installed program through its link under the root. The status is left to the caller,
// because many of the runs are meant to fail.
nimba::testing::CommandRun program(const std::string& systemPath,
                                   std::vector<std::string> args = {}) {
    args.insert(args.begin(), nimba::rooted(systemPath));
    return runCommand(args);
}

// The whole file as text. A file that cannot be opened reads as "" too, so tests that care whether
// it exists use stat.
std::string fileText(const std::string& systemPath) {
    std::ifstream in(nimba::rooted(systemPath));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class SimConsole : public ::testing::Test {
  protected:
    // The starting point the expected lists below are built on: partitions 1 and 7 active, 2
    // inactive. The root's state must not hold these partitions yet, since adding an existing one
    // exits with 1 and fails the check in console().
    void SetUp() override {
        console({"install"});
        console({"machine", "add", "M1*S1"});
        console({"machine", "add", "M2*S2"});
        console({"partition", "add", "M1*S1", "1"});
        console({"partition", "add", "M1*S1", "2", "inactive"});
        console({"partition", "add", "M2*S2", "7"});
    }
};

TEST_F(SimConsole, PollWritesTheThreeLists) {
    EXPECT_EQ(program("/opt/nimba/bin/ptnpoll").status, 0);
    // Partition 2 is inactive, so it is missing here and present in the full list. A name is the
    // id, a star and the machine: "1" of "M1*S1" gives "1*M1*S1".
    EXPECT_EQ(fileText("/tmp/actptnlist.txt"), "1*M1*S1\n7*M2*S2\n");
    EXPECT_EQ(fileText("/tmp/ptnlist.txt"), "1*M1*S1\n2*M1*S1\n7*M2*S2\n");
    EXPECT_EQ(fileText("/tmp/ceclist.txt"), "M1*S1\nM2*S2\n");
    struct stat st {};
    // lstat does not follow links, so a symbolic link at the list's name would fail the
    // regular-file check.
    ASSERT_EQ(::lstat(nimba::rooted("/tmp/ptnlist.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // A partition turns active, another vanishes, a machine vanishes with its partitions.
    console({"partition", "set", "M1*S1", "2", "active"});
    console({"partition", "remove", "M1*S1", "1"});
    // No command removes partition 7 itself; it has to leave the lists together with its machine.
    console({"machine", "remove", "M2*S2"});
    EXPECT_EQ(program("/opt/nimba/bin/ptnpoll").status, 0);
    EXPECT_EQ(fileText("/tmp/actptnlist.txt"), "2*M1*S1\n");
    EXPECT_EQ(fileText("/tmp/ptnlist.txt"), "2*M1*S1\n");
    EXPECT_EQ(fileText("/tmp/ceclist.txt"), "M1*S1\n");

    // A poll that breaks half-way leaves empty lists and says so.
    console({"fault", "ptnpoll", "fail", "3"});
    EXPECT_EQ(program("/opt/nimba/bin/ptnpoll").status, 3);
    // The poll before left "2*M1*S1" in both lists, so empty text shows that the failing run
    // replaced them.
    EXPECT_EQ(fileText("/tmp/ptnlist.txt"), "");
    EXPECT_EQ(fileText("/tmp/actptnlist.txt"), "");
}

TEST_F(SimConsole, KeyplantGivesTheMachineItsKey) {
    // One keyplant run with the exit status it must give. M1's key is read after each row,
    // whichever machine the row names, so a refused push is also shown to leave it alone.
    struct Case {
        std::vector<std::string> args;
        int result;
        std::string keyOfM1;  // what M1's key file holds afterwards ("": none)
    };
    // The rows build on each other: the first plants three bytes, the next four are refused and
    // must keep them, the last replaces them with two. The explicit length 3 is needed because the
    // key starts with a zero byte, where a plain C string would end.
    const std::vector<Case> cases = {
        {{"M1*S1", "00ff10", "3"}, 0, std::string("\x00\xff\x10", 3)},
        {{"M1*S1", "00FF10", "3"}, 1, std::string("\x00\xff\x10", 3)},  // not lowercase
        {{"M1*S1", "00ff", "3"}, 1, std::string("\x00\xff\x10", 3)},    // length differs
        {{"M9*S9", "abcd", "2"}, 1, std::string("\x00\xff\x10", 3)},    // unknown machine
        {{"-x", "abcd", "2"}, 1, std::string("\x00\xff\x10", 3)},       // not a machine name
        {{"M1*S1", "abcd", "2"}, 0, "\xab\xcd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        EXPECT_EQ(program("/opt/nimba/bin/keyplant", c.args).status, c.result);
        // The result file repeats the exit status, for refused pushes as well.
        EXPECT_EQ(fileText("/tmp/setkeyresult.txt"), std::to_string(c.result) + "\n");
        std::string key;
        ASSERT_TRUE(simconsole::readMachineKey("M1*S1", &key));
        EXPECT_EQ(key, c.keyOfM1);
    }
    struct stat st {};
    ASSERT_EQ(::stat(simconsole::keyFile("M1*S1").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: the key file is for its owner
    // alone, and so is its directory.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((simconsole::consoleDir() + "/keys").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Faults for a number of runs: a refused push, then one that writes no result at all.
    console({"fault", "keyplant", "fail", "1"});
    EXPECT_EQ(program("/opt/nimba/bin/keyplant", {"M2*S2", "0102", "2"}).status, 1);
    EXPECT_EQ(fileText("/tmp/setkeyresult.txt"), "1\n");
    // The result file of the run before is deleted next, as its "1" would otherwise hide that this
    // run wrote none.
    console({"fault", "keyplant", "nofile", "1"});
    ::unlink(nimba::rooted("/tmp/setkeyresult.txt").c_str());
    EXPECT_EQ(program("/opt/nimba/bin/keyplant", {"M2*S2", "0102", "2"}).status, 1);
    struct stat none {};
    EXPECT_NE(::stat(nimba::rooted("/tmp/setkeyresult.txt").c_str(), &none), 0);
    // Two faulted pushes have left M2 without a key. Each fault was set for one run, so the same
    // push now succeeds and the length becomes 2.
    EXPECT_EQ(console({"key", "M2*S2"}), "0\n");
    EXPECT_EQ(program("/opt/nimba/bin/keyplant", {"M2*S2", "0102", "2"}).status, 0);
    EXPECT_EQ(console({"key", "M2*S2"}), "2\n");

    // The run log names machine, length and result, never the key.
    const std::string log = console({"pushes"});
    // The first row of the table: three bytes, result 0. The line for M2 below comes from its
    // faulted pushes: two bytes, result 1.
    EXPECT_NE(log.find("M1*S1 3 0\n"), std::string::npos);
    EXPECT_NE(log.find("M2*S2 2 1\n"), std::string::npos);
    EXPECT_EQ(log.find("abcd"), std::string::npos);
    EXPECT_EQ(log.find("00ff10"), std::string::npos);

    // A vanished machine loses its key.
    console({"machine", "remove", "M1*S1"});
    std::string key;
    EXPECT_FALSE(simconsole::readMachineKey("M1*S1", &key));
}

// Checks query and marker together in three states: before the switch is touched, on, and off
// again.
TEST_F(SimConsole, PackageQueryAndMarkerFollowTheSwitch) {
    struct stat st {};
    EXPECT_EQ(program("/usr/bin/rpm", {"-q", "XELOplq.cimprovider"}).status, 1);
    EXPECT_NE(::stat(nimba::rooted("/opt/plq/bin/lsplq").c_str(), &st), 0);
    console({"plq", "on"});
    EXPECT_EQ(program("/usr/bin/rpm", {"-q", "XELOplq.cimprovider"}).status, 0);
    // Even with the switch on, another package stays unknown, and "-qa" without a name is a usage
    // error.
    EXPECT_EQ(program("/usr/bin/rpm", {"-q", "other"}).status, 1);
    EXPECT_EQ(program("/usr/bin/rpm", {"-qa"}).status, 1);
    EXPECT_EQ(::stat(nimba::rooted("/opt/plq/bin/lsplq").c_str(), &st), 0);
    console({"plq", "off"});
    EXPECT_EQ(program("/usr/bin/rpm", {"-q", "XELOplq.cimprovider"}).status, 1);
    EXPECT_NE(::stat(nimba::rooted("/opt/plq/bin/lsplq").c_str(), &st), 0);
}

// Works on text alone and needs no installed console, hence no fixture. Each text is parsed by
// itself, so the partition line names a machine that no line before it has introduced.
TEST(SimConsoleState, RefusesWhatItDoesNotKnow) {
    for (const char* bad : {"plq maybe\n", "partition M1 1 active\n", "machine -x\n",
                            "keyplant fail x\n", "machine a b\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(simconsole::parse(bad), std::runtime_error);
    }
    simconsole::State s = simconsole::parse("machine M1*S1\npartition M1*S1 3 inactive\nplq on\n");
    // Writing a state out and reading it back must give equal machines, with their partitions.
    EXPECT_EQ(simconsole::parse(simconsole::format(s)).machines, s.machines);
}

}  // namespace
