// The domain's tables through the distributed-information library into a real wbxd: whole,
// add, remove and update publications, "unchanged" answers, the tables read back with
// `wbx domain nodes|groups`, kept across wbxd's restart (also after it was killed), a table
// with bad rows refused by wbxd itself, and publishers of another user refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cu/root.h"
#include "di/di.h"
#include "mc/mc.h"
#include "wbx/tables.h"
#include "wbx/wire.h"
#include "wbx_harness.h"

using namespace wbxtest;

namespace {

// The first code other than DI_OK sticks in rc and turns the remaining steps into no-ops, yet the
// table is still freed. The refresh's own code is returned as it is, so a caller can tell
// DI_UNCHANGED from DI_OK.
int publishNodes(di_table_op_t op, const std::vector<nimba::wbx::NodeRow>& rows) {
    di_table_t t = nullptr;
    if (int rc = di_init_table_1(op, &t); rc != DI_OK) return rc;
    int rc = di_mn_null_table_1(t);
    for (const auto& r : rows) {
        // The pointers borrow from the strings in rows, which outlive the table, but the two
        // arrays end with this iteration, before the refresh runs.
        std::vector<const char*> names, addrs;
        for (const auto& s : r.names) names.push_back(s.c_str());
        for (const auto& s : r.addresses) addrs.push_back(s.c_str());
        if (rc == DI_OK) {
            // A removal names its node by uid alone: {0x51000000000002, "", {}, {}} becomes a null
            // host and two counts of 0.
            rc = di_mn_table_entry_1(t, r.uid, r.host.empty() ? nullptr : r.host.c_str(),
                                     names.data(), static_cast<unsigned>(names.size()),
                                     addrs.data(), static_cast<unsigned>(addrs.size()));
        }
    }
    if (rc == DI_OK) rc = di_refresh_table_1(t);
    di_free_table_1(t);
    return rc;
}

// One call carries at most one group, so a table of several groups is built by repeated DI_OP_ADD
// calls. A null name takes the empty-table call instead and leaves members unused.
int publishGroup(di_table_op_t op, const char* name, std::vector<const char*> members) {
    di_table_t t = nullptr;
    if (int rc = di_init_table_1(op, &t); rc != DI_OK) return rc;
    int rc = name == nullptr ? di_ngn_null_table_1(t)
                             : di_ngn_table_entry_1(t, name, members.data(),
                                                    static_cast<unsigned>(members.size()));
    if (rc == DI_OK) rc = di_refresh_table_1(t);
    di_free_table_1(t);
    return rc;
}

// A non-zero exit is recorded as a test failure but the output is still returned. A command that
// is meant to fail therefore has to go through runCommand directly, as "racks" does below.
std::string domain(const std::string& which, bool json = true) {
    std::vector<std::string> args{wbxCliPath()};
    if (json) args.push_back("--json");
    args.push_back("domain");
    args.push_back(which);
    CommandRun r = runCommand(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

}  // namespace

TEST(DomainTablesE2E, PublishedTablesAreShownAndKeptAcrossRestarts) {
    auto wbxd = startWbxd();
    EXPECT_EQ(di_set_dd_1(), DI_OK);
    // Has to run before the first publication: the text tells a table that was never published.
    EXPECT_EQ(domain("nodes", false), "(the node table was never published)\n");

    using nimba::wbx::NodeRow;
    std::vector<NodeRow> rows = {
        {0x51000000000001, "node1.lab", {"node1.lab", "node1"}, {"127.0.1.1", "10.1.0.1"}},
        {0x51000000000002, "node2", {"node2"}, {"127.0.1.2"}},
    };
    EXPECT_EQ(publishNodes(DI_OP_WHOLE, rows), DI_OK);
    // The very same rows again: the answer must differ from DI_OK although nothing went wrong.
    EXPECT_EQ(publishNodes(DI_OP_WHOLE, rows), DI_UNCHANGED);
    EXPECT_EQ(publishNodes(DI_OP_ADD, {{0x51000000000003, "node3", {"node3"}, {"127.0.1.3"}}}),
              DI_OK);
    EXPECT_EQ(publishNodes(DI_OP_REMOVE, {{0x51000000000002, "", {}, {}}}), DI_OK);
    // The node went with the call before, so removing it again changes nothing.
    EXPECT_EQ(publishNodes(DI_OP_REMOVE, {{0x51000000000002, "", {}, {}}}), DI_UNCHANGED);
    EXPECT_EQ(publishNodes(DI_OP_UPDATE, {{0x51000000000003, "node3", {"node3"}, {"127.0.1.9"}}}),
              DI_OK);
    const std::string expected =
        "{\"id\": \"0x0051000000000001\", \"host\": \"node1.lab\", \"names\": [\"node1.lab\", "
        "\"node1\"], \"addresses\": [\"127.0.1.1\", \"10.1.0.1\"]}\n"
        "{\"id\": \"0x0051000000000003\", \"host\": \"node3\", \"names\": [\"node3\"], "
        "\"addresses\": [\"127.0.1.9\"]}\n";
    EXPECT_EQ(domain("nodes"), expected);
    EXPECT_EQ(domain("nodes", false),
              "0x0051000000000001\tnode1.lab\tnode1.lab,node1\t127.0.1.1,10.1.0.1\n"
              "0x0051000000000003\tnode3\tnode3\t127.0.1.9\n");

    // Starts from a group table without rows. The steps then give rack1 two members, add a group
    // with none, cut rack1 down to node3 and drop the memberless group, so a single line is left.
    EXPECT_EQ(publishGroup(DI_OP_WHOLE, nullptr, {}), DI_OK);
    EXPECT_EQ(publishGroup(DI_OP_ADD, "rack1", {"node1.lab", "node3"}), DI_OK);
    EXPECT_EQ(publishGroup(DI_OP_ADD, "empty", {}), DI_OK);
    EXPECT_EQ(publishGroup(DI_OP_UPDATE, "rack1", {"node3"}), DI_OK);
    EXPECT_EQ(publishGroup(DI_OP_REMOVE, "empty", {}), DI_OK);
    const std::string groups = "{\"group\": \"rack1\", \"members\": [\"node3\"]}\n";
    EXPECT_EQ(domain("groups"), groups);

    // Stopped, and killed: the next wbxd holds the same tables.
    EXPECT_EQ(wbxd->stop(), 0);
    // The right side is evaluated first, so the new wbxd starts before the old handle is
    // destroyed; the old process must already have been stopped.
    wbxd = startWbxd();
    EXPECT_EQ(domain("nodes"), expected);
    EXPECT_EQ(domain("groups"), groups);
    // Replaces both nodes by node2 just before the kill. The listing afterwards can then come from
    // this publication alone, which shows that DI_OK means the table is already kept.
    EXPECT_EQ(publishNodes(DI_OP_WHOLE, {rows[1]}), DI_OK);
    wbxd->stop(SIGKILL);
    wbxd = startWbxd();
    EXPECT_EQ(domain("nodes", false), "0x0051000000000002\tnode2\tnode2\t127.0.1.2\n");
    CommandRun bad = runCommand({wbxCliPath(), "domain", "racks"});
    EXPECT_EQ(bad.status, 2);
}

TEST(DomainTablesE2E, WbxdChecksRowsItselfAndTakesTablesOnlyFromItsUserOrRoot) {
    auto wbxd = startWbxd();
    // This table is the baseline that must survive the refusals below, so the test stops here if
    // it can't be published.
    ASSERT_EQ(publishNodes(DI_OP_WHOLE, {{7, "node7", {"node7"}, {"127.0.1.7"}}}), DI_OK);

    // A table the library would not build, sent as it is: wbxd refuses it whole.
    auto sendRaw = [](const nimba::wbx::TableMsg& t) {
        namespace wbx = nimba::wbx;
        int fd = wbx::connectLocal();
        EXPECT_GE(fd, 0);
        wbx::writeFrame(fd, wbx::frame(wbx::Kind::Hello, 0, [](nimba::codec::Writer& w) {
                            w.u8(1);
                            w.u32(0);
                            w.string(std::string_view("raw"));
                        }));
        std::string body;
        // The answer to Hello must be taken off the socket first, or the next read would return it
        // in place of the table's answer.
        EXPECT_TRUE(wbx::readFrame(fd, &body, std::chrono::seconds(10)));
        wbx::writeFrame(fd, wbx::frame(wbx::Kind::Table, 3,
                                       [&](nimba::codec::Writer& w) { wbx::encodeTable(w, t); }));
        EXPECT_TRUE(wbx::readFrame(fd, &body, std::chrono::seconds(10)));
        // The reader moves through the body in order, so the header has to be decoded before the
        // error that follows it.
        nimba::codec::Reader r(body);
        wbx::decodeHeader(r);
        int32_t errnum = wbx::decodeError(r).errnum;
        ::close(fd);
        return errnum;
    };
    nimba::wbx::TableMsg t;
    t.kind = nimba::wbx::TableKind::Nodes;
    t.op = nimba::wbx::kTableWhole;
    // A good row goes ahead of the bad one on purpose: node8 must not show up later, which proves
    // that no part of a refused table is kept.
    t.nodes = {{8, "node8", {"node8"}, {"127.0.1.8"}}, {9, "node9", {"node9"}, {"not-an-ip"}}};
    EXPECT_EQ(sendRaw(t), MC_EBADREQUEST);
    t.nodes = {{0, "node0", {}, {}}};
    EXPECT_EQ(sendRaw(t), MC_EBADREQUEST);
    // The message object is reused, so the node rows are cleared to leave the group with an empty
    // name as the sole reason for refusal.
    t.kind = nimba::wbx::TableKind::Groups;
    t.nodes.clear();
    t.groups = {{"", {"node7"}}};
    EXPECT_EQ(sendRaw(t), MC_EBADREQUEST);
    EXPECT_NE(domain("nodes").find("node7"), std::string::npos);
    EXPECT_EQ(domain("nodes").find("node8"), std::string::npos);

    // The skip ends the test here, after the row checks above have already run.
    if (::geteuid() != 0) GTEST_SKIP() << "taking another user's identity needs root";
    // Another user reaches the socket (every local user may) and is refused the tables.
    for (std::string dir : {"", "/var", "/var/qz", "/var/qz/soc"}) {
        ::chmod(nimba::rooted(dir.empty() ? "/" : dir).c_str(), 0755);
    }
    // The child leaves through _exit on both paths, so it never runs the parent's remaining checks
    // or the destructor of its copy of the wbxd handle.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group goes first, because after setuid the process would no longer have the right to
        // change it. Exit code 90 means the identity was not changed, 91 that at least one call
        // was not refused with DI_EPERM.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
        int publish = publishNodes(DI_OP_WHOLE, {{1, "evil", {"evil"}, {"10.6.6.6"}}});
        di_node_row_t* rows = nullptr;
        uint32_t n = 0;
        int read = di_read_node_table_1(&rows, &n, nullptr);
        int dd = di_set_dd_1();
        ::_exit(publish == DI_EPERM && read == DI_EPERM && dd == DI_EPERM ? 0 : 91);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Death by a signal fails here too. The printed value is the raw wait status, so exit code 91
    // appears as 91 * 256 = 23296 on Linux.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(domain("nodes").find("node7"), std::string::npos);
    EXPECT_EQ(domain("nodes").find("evil"), std::string::npos);
}
