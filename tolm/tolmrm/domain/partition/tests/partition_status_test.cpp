// PartitionStatus against the simulated console under the test's root: partition mode from
// the package query, a refresh's reports and removals in order (also that a failed poll
// changes nothing), the list files it trusts and how it reads them, duplicates, and the
// machine-list consumer.
#include "domain/partition/partition_status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cu/root.h"
#include "domain/partition/tests/sim_console_steps.h"
#include "frame/testing/tolmrm_test_support.h"

namespace {

using console_test::console;

std::vector<std::string> names(const strent* list) {
    std::vector<std::string> out;
    for (const strent* e = list; e != nullptr; e = e->next) out.push_back(e->name);
    return out;
}

std::string joined(const strent* list) {
    std::string out;
    for (const std::string& n : names(list)) out += (out.empty() ? "" : ",") + n;
    return out;
}

// Records what a refresh calls, in order; the delete callback removes the host as the node
// table's removal does (the list's mutex is not held then).
struct Recorder {
    PartitionStatus* status = nullptr;
    std::vector<std::string> calls;
    static void changed(void* arg, strent* hosts) {
        static_cast<Recorder*>(arg)->calls.push_back("changed " + joined(hosts));
    }
    static void deleted(void* arg, char* host) {
        auto* r = static_cast<Recorder*>(arg);
        r->calls.push_back(std::string("delete ") + host);
        r->status->removeHost(host);
    }
    std::vector<std::string> take() { return std::move(calls); }
};

class PartitionStatusTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tolmrm_test::ensureTrace();
        console_test::consoleWith(2, 0);
        console({"partition", "add", "M1*S1", "1"});
        console({"partition", "add", "M1*S1", "2", "inactive"});
        console({"partition", "add", "M2*S2", "7"});
        rec.status = &status;
        status.setStatusChangeCB(Recorder::changed, &rec);
        status.setDeleteCB(Recorder::deleted, &rec);
    }
    void TearDown() override { PartitionStatus::registerForCECList(nullptr, nullptr); }

    PartitionStatus status;
    Recorder rec;
};

TEST_F(PartitionStatusTest, RefreshReportsThenRemovesAndAFailedPollChangesNothing) {
    const PartitionEntry h3{const_cast<char*>("h3"), const_cast<char*>("7*M2*S2"), 127, nullptr};
    const PartitionEntry h2{const_cast<char*>("h2"), const_cast<char*>("2*M1*S1"), 127,
                            const_cast<PartitionEntry*>(&h3)};
    const PartitionEntry h1{const_cast<char*>("h1"), const_cast<char*>("1*M1*S1"), 127,
                            const_cast<PartitionEntry*>(&h2)};
    status.addInitialHosts(&h1);
    ASSERT_EQ(status.count(), 3);

    struct Step {
        std::vector<std::vector<std::string>> console;  // simconsole steps before the refresh
        std::vector<std::string> calls;
        std::vector<int> statuses;  // of h1, h2, h3 afterwards
    };
    const std::vector<Step> steps = {
        // Every entry starts unknown: all are reported, the inactive one is then removed.
        {{}, {"changed h1,h2,h3", "delete h2"}, {1, 127, 1}},
        // Nothing changed on the console: nothing reported.
        {{}, {}, {1, 127, 1}},
        // A poll that breaks half-way (empty lists, non-zero status) removes nothing.
        {{{"fault", "ptnpoll", "fail", "4"}}, {}, {1, 127, 1}},
        // A partition turns inactive: reported with status 0, then removed.
        {{{"fault", "ptnpoll", "ok"}, {"partition", "set", "M1*S1", "1", "inactive"}},
         {"changed h1", "delete h1"},
         {127, 127, 1}},
        // A partition vanishes: no longer active, it is reported and removed.
        {{{"partition", "remove", "M2*S2", "7"}}, {"changed h3", "delete h3"}, {127, 127, 127}},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        for (const auto& words : steps[i].console) console(words);
        status.updateStatus();
        EXPECT_EQ(rec.take(), steps[i].calls);
        EXPECT_EQ(status.getHostStatus("h1"), steps[i].statuses[0]);
        EXPECT_EQ(status.getHostStatus("h2"), steps[i].statuses[1]);
        EXPECT_EQ(status.getHostStatus("h3"), steps[i].statuses[2]);
    }
    EXPECT_EQ(status.count(), 0);
}

TEST_F(PartitionStatusTest, AnEmptyPartitionListRemovesEveryNodeAndAnAddedNodeIsActive) {
    status.addHost("h1", "1*M1*S1");
    status.addHost("new", "9*M1*S1");  // not on the console yet
    EXPECT_EQ(status.getHostStatus("new"), 1);
    EXPECT_EQ(status.getHostStatus("nobody"), 127);
    status.updateStatus();
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"changed new", "delete new"}));
    console({"machine", "remove", "M1*S1"});
    console({"machine", "remove", "M2*S2"});
    status.updateStatus();
    // The active list is empty: h1 turns inactive; the partition list is empty: all go.
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"changed h1", "delete h1"}));
    EXPECT_EQ(status.count(), 0);
}

TEST_F(PartitionStatusTest, DuplicatesAnswerFromTheFirstAndLeaveTogether) {
    status.addPartitionEntry("d", "1*M1*S1", 0);
    status.addPartitionEntry("other", "7*M2*S2", 1);
    status.addPartitionEntry("d", "2*M1*S1", 1);
    status.addPartitionEntry(nullptr, "x", 1);
    status.addPartitionEntry("x", nullptr, 1);
    EXPECT_EQ(status.count(), 3);
    EXPECT_EQ(status.getHostStatus("d"), 0);
    status.removeHost(nullptr);
    status.removeHost("d");
    EXPECT_EQ(status.count(), 1);
    EXPECT_EQ(status.getHostStatus("d"), 127);
    status.addHost("d", "1*M1*S1");  // the tail is right after removals
    EXPECT_EQ(status.count(), 2);
}

TEST_F(PartitionStatusTest, TheMachineListGoesToTheConsumerOnlyWhenItNamesMachines) {
    static std::vector<std::string> got;
    static int calls = 0;
    got.clear();
    calls = 0;
    PartitionStatus::registerForCECList(
        [](void* arg, strent* cecs) {
            EXPECT_EQ(arg, reinterpret_cast<void*>(0x1234));
            got = names(cecs);
            ++calls;
        },
        reinterpret_cast<void*>(0x1234));
    status.updateStatus();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(got, (std::vector<std::string>{"M1*S1", "M2*S2"}));
    console({"machine", "remove", "M1*S1"});
    console({"machine", "remove", "M2*S2"});
    status.updateStatus();
    EXPECT_EQ(calls, 1);
}

TEST(PartitionMode, FollowsThePackageQuery) {
    PartitionStatus status;
    // No package query in the root (nor on this machine's PATH): not partition mode.
    EXPECT_EQ(status.runningOnPLQ(), 0);
    console({"install"});
    EXPECT_EQ(status.runningOnPLQ(), 0);
    console({"plq", "on"});
    EXPECT_EQ(status.runningOnPLQ(), 1);
    // A query that cannot be run is never partition mode.
    const std::string rpm = nimba::rooted("/usr/bin/rpm");
    ASSERT_EQ(::unlink(rpm.c_str()), 0);
    { std::ofstream(rpm) << "not a program\n"; }
    ::chmod(rpm.c_str(), 0644);
    EXPECT_EQ(status.runningOnPLQ(), 0);
}

TEST(PartitionListFile, OnlyTrustedFilesAreReadAndLinesAreReadWhole) {
    tolmrm_test::ensureTrace();
    const std::string path = nimba::rooted("/tmp/list-test.txt");
    ::mkdir(nimba::rooted("/tmp").c_str(), 0755);
    const std::string longName(300, 'p');
    struct Case {
        const char* what;
        std::string content;  // written to a regular file of this user
        int rc;
        std::vector<std::string> names;
        std::function<void()> after = [] {};  // makes the file untrusted
    };
    const std::string target = nimba::rooted("/tmp/list-target.txt");
    { std::ofstream(target) << "a\n"; }
    const std::vector<Case> cases = {
        {"plain", "a\nb\n", 0, {"a", "b"}},
        {"crlf and no last line end", "a\r\nb", 0, {"a", "b"}},
        {"empty lines add nothing", "\n\na\n\n", 0, {"a"}},
        {"a long name is kept whole", longName + "\n", 0, {longName}},
        {"empty file", "", 0, {}},
        {"group-writable", "a\n", -1, {}, [&] { ::chmod(path.c_str(), 0664); }},
        {"world-writable", "a\n", -1, {}, [&] { ::chmod(path.c_str(), 0646); }},
        {"another user's",
         "a\n",
         -1,
         {},
         [&] { ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0); }},
        {"a link",
         "",
         -1,
         {},
         [&] {
             ::unlink(path.c_str());
             ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
         }},
        {"a FIFO",
         "",
         -1,
         {},
         [&] {
             ::unlink(path.c_str());
             ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
         }},
        {"a directory",
         "",
         -1,
         {},
         [&] {
             ::unlink(path.c_str());
             ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
         }},
        {"missing", "", -1, {}, [&] { ::unlink(path.c_str()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::rmdir(path.c_str());
        ::unlink(path.c_str());
        {
            std::ofstream out(path);
            out << c.content;
        }
        ::chmod(path.c_str(), 0644);
        c.after();
        strent* list = reinterpret_cast<strent*>(0x1);
        EXPECT_EQ(PartitionStatus::readListFile("/tmp/list-test.txt", &list), c.rc);
        EXPECT_EQ(names(list), c.names);
        freestrlst(list);
    }
}

TEST(PartitionName, NeedsAllThreePartsAndKeepsThemWhole) {
    struct Case {
        const char *lpar, *model, *serial;
        const char* name;  // NULL: no partition
    };
    const std::string longModel(200, 'm');
    const std::string longName = "1*" + longModel + "*S";
    const Case cases[] = {
        {"1", "M", "S", "1*M*S"},
        {nullptr, "M", "S", nullptr},
        {"1", nullptr, "S", nullptr},
        {"1", "M", nullptr, nullptr},
        {"", "M", "S", nullptr},
        {"1", "M", "", nullptr},
        {"1", longModel.c_str(), "S", longName.c_str()},
    };
    for (const Case& c : cases) {
        char* got = makePartitionName(c.lpar, c.model, c.serial);
        if (c.name == nullptr)
            EXPECT_EQ(got, nullptr);
        else
            EXPECT_STREQ(got, c.name);
        std::free(got);
    }
}

}  // namespace
