// A process writing to a cached table (sync mode 1) answers each change as done and is then
// killed with SIGKILL before any sync: every answered change is there on reopen, and no row
// is torn.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "registry_fixture.h"

using namespace regtest;

namespace {

constexpr uint32_t kAdds = 120;
constexpr uint32_t kUpdates = 40;  // rows 0..39 get Mode "Managed"
constexpr uint32_t kDeletes = 10;  // rows 100..109 go
constexpr uint32_t kOps = kAdds + kUpdates + kDeletes;

std::string host(uint32_t i) { return "node" + std::to_string(i); }

// The child: makes every change, reports each through the pipe once it returned, then waits
// to be killed. Never syncs, never closes the table.
[[noreturn]] void writer(int report, int hold) {
    try {
        auto* t = new OpenNodes(nullptr, kNodeDefs, kNodeDefCount, 1);
        uint32_t done = 0;
        auto answer = [&] {
            ++done;
            if (::write(report, &done, sizeof done) != sizeof done) ::_exit(3);
        };
        for (uint32_t i = 0; i < kAdds; ++i) {
            addRow(t->table, node(i, host(i), i));
            answer();
        }
        for (uint32_t i = 0; i < kUpdates; ++i) {
            updateByKey(t->table, handle(i), Cells().set("Mode", Value::str("Managed")));
            answer();
        }
        for (uint32_t i = 100; i < 100 + kDeletes; ++i) {
            qz_resource_handle_t h = handle(i);
            t->table->deleteRows("ResourceHandle == $RH", &h);
            answer();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "writer: %s\n", e.what());
        ::_exit(2);
    }
    char c;
    while (::read(hold, &c, 1) != 0) {
    }
    ::_exit(0);
}

TEST(RegistryDurability, AnsweredChangesSurviveSigkillBeforeSync) {
    struct Case {
        uint32_t killAfter;  // answered changes read before the kill
    };
    const Case cases[] = {{kOps}, {kAdds / 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.killAfter);
        {
            // Start from an empty table.
            OpenNodes t;
            t->deleteRows("Hostname?=\"*\"");
            ASSERT_EQ(t->getRowCount(), 0u);
        }
        int report[2];
        int hold[2];
        ASSERT_EQ(::pipe(report), 0);
        ASSERT_EQ(::pipe(hold), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(report[0]);
            ::close(hold[1]);
            writer(report[1], hold[0]);
        }
        ::close(report[1]);
        ::close(hold[0]);
        uint32_t answered = 0;
        while (answered < c.killAfter) {
            uint32_t n = 0;
            ssize_t got = ::read(report[0], &n, sizeof n);
            if (got != sizeof n) break;
            answered = n;
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ::close(report[0]);
        ::close(hold[1]);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        ASSERT_EQ(answered, c.killAfter);

        OpenNodes t;
        uint32_t adds = std::min(answered, kAdds);
        uint32_t updates = answered > kAdds ? std::min(answered - kAdds, kUpdates) : 0;
        uint32_t deletes = answered > kAdds + kUpdates ? answered - kAdds - kUpdates : 0;
        ASSERT_GE(t->getRowCount(), adds - deletes);
        for (uint32_t i = 0; i < adds; ++i) {
            bool deleted = i >= 100 && i < 100 + deletes;
            if (deleted) {
                EXPECT_EQ(
                    errorIdOf([&] { readByKey(t.table, handle(i), "Hostname", QZ_CHAR_PTR); }),
                    ostrel_rmf::RM_REGISTRY_ENOROW)
                    << i;
                continue;
            }
            int stored = 0;
            Value h = readByKey(t.table, handle(i), "Hostname", QZ_CHAR_PTR, &stored);
            ASSERT_NE(h.v().ptr_char, nullptr) << i;
            EXPECT_EQ(h.v().ptr_char, host(i));
            Value mode = readByKey(t.table, handle(i), "Mode", QZ_CHAR_PTR);
            ASSERT_NE(mode.v().ptr_char, nullptr) << i;
            if (i < updates) {
                EXPECT_STREQ(mode.v().ptr_char, "Managed") << i;
            } else {
                // Not answered before the kill: the child may or may not have made it yet.
                const std::string m = mode.v().ptr_char;
                EXPECT_TRUE(m == "Unmanaged" || m == "Managed") << i << ": " << m;
            }
        }
        // Whatever the kill interrupted, every row there is whole.
        std::unique_ptr<ostrel_rmf::RMRowSelection> sel(t->getMetadata());
        for (uint32_t r = 0; r < sel->getCount(); ++r) {
            const char* names[] = {"ResourceHandle", "Hostname", "UniversalId", "NodeIDs"};
            qz_value_t v[4] = {};
            int stored[4] = {};
            t->getFieldsByIndex(r, 4, names, v, stored);
            EXPECT_EQ(stored[0] + stored[1] + stored[2] + stored[3], 4) << r;
            qz_value_free(QZ_RSRC_HANDLE_PTR, v[0]);
            qz_value_free(QZ_CHAR_PTR, v[1]);
            qz_value_free(QZ_UINT64_ARRAY, v[3]);
        }
    }
}

}  // namespace
