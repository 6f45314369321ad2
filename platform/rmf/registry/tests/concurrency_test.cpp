// Several framework threads on one table at once: adds, writes by key, selections, reads by
// row and deletes interleave without losing or mixing up a change (run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "qz/select.h"
#include "registry_fixture.h"

using namespace regtest;

namespace {

// Worker ids run from 0 to 5. An id also serves as the node id of that worker's rows, which is how
// the final check tells the rows apart.
constexpr uint32_t kThreads = 6;
// Keep this even and at most 1000. A worker deletes its odd i, so half of its rows stay, and row
// numbers are id * 1000 + i, so a larger count would reach into the next worker's handles.
constexpr uint32_t kPerThread = 60;

std::string host(uint32_t t, uint32_t i) {
    return "t" + std::to_string(t) + "-" + std::to_string(i);
}

TEST(RegistryConcurrency, ThreadsShareOneTable) {
    struct Case {
        int syncMode;
    };
    for (const Case c : {Case{0}, Case{1}}) {
        SCOPED_TRACE(c.syncMode);
        OpenNodes t(nullptr, kNodeDefs, kNodeDefCount, c.syncMode);
        // The table is stored in the tree, so rows left by the round before would make addRow fail
        // on duplicate keys and would spoil the final count.
        t->deleteRows("Hostname?=\"*\"");
        std::atomic<bool> stop{false};
        std::atomic<int> failures{0};

        // Catches everything itself, because an exception that leaves a std::thread function ends
        // the whole process.
        auto worker = [&](uint32_t id) {
            try {
                for (uint32_t i = 0; i < kPerThread; ++i) {
                    uint32_t n = id * 1000 + i;
                    addRow(t.table, node(n, host(id, i), n, {id}));
                    updateByKey(t.table, handle(n), Cells().set("Status", Value::i32(int32_t(i))));
                    std::string sel = "Hostname==" + qz::select::quote(host(id, i));
                    ostrel_rmf::RMBaseTable* sub = t->select(nullptr, 0, sel.c_str());
                    // Only this worker adds this name, and it deletes the row later in the same
                    // pass, so one row is right whatever the others do.
                    if (sub->getRowCount() != 1) ++failures;
                    t.tree->closeTable(sub);
                    if (i % 2 == 1) {
                        qz_resource_handle_t h = handle(n);
                        if (t->deleteRows("ResourceHandle == $RH", &h) != 1) ++failures;
                    }
                    if (i % 20 == 0) t->sync();
                }
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        };
        // A reader walks the rows while they move; a row read may vanish under it (ENOROW).
        auto reader = [&] {
            while (!stop.load()) {
                std::unique_ptr<ostrel_rmf::RMRowSelection> sel(t->getMetadata());
                for (uint32_t r = 0; r < sel->getCount(); ++r) {
                    char* h = nullptr;
                    // h stays null when the read throws, so the free below is harmless in both
                    // cases.
                    int id = errorIdOf([&] { t->getFieldsByIndexV(r, 1, "Hostname", &h); });
                    if (id != 0 && id != ostrel_rmf::RM_REGISTRY_ENOROW) ++failures;
                    std::free(h);
                }
            }
        };
        std::vector<std::thread> threads;
        std::thread r(reader);
        for (uint32_t id = 0; id < kThreads; ++id) threads.emplace_back(worker, id);
        for (auto& th : threads) th.join();
        // Only after the workers are joined, so that the reader overlaps all their changes;
        // without it the reader never ends and its join hangs.
        stop = true;
        r.join();

        EXPECT_EQ(failures.load(), 0);
        // 6 * 60 / 2 = 180 rows, those with an even i.
        EXPECT_EQ(t->getRowCount(), kThreads * kPerThread / 2);
        for (uint32_t id = 0; id < kThreads; ++id) {
            std::string sel = "NodeIDs==" + std::to_string(id);
            ostrel_rmf::RMBaseTable* sub = t->select(nullptr, 0, sel.c_str());
            EXPECT_EQ(sub->getRowCount(), kPerThread / 2);
            for (uint32_t i = 0; i < kPerThread; i += 2) {
                // Status must still be the worker's own i: worker 2 at i = 4 wrote 4 to handle
                // 2004.
                Value s = readByKey(t.table, handle(id * 1000 + i), "Status", QZ_INT32);
                EXPECT_EQ(s.v().val_int32, int32_t(i));
            }
            t.tree->closeTable(sub);
        }
    }
}

}  // namespace
