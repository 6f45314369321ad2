// Two processes' daemons open one registry tree for the first time at the same moment (both
// daemons of a fresh management server start together): each makes the database or finds it
// being made, and both open their tables.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "registry_fixture.h"

using namespace regtest;

namespace {

TEST(RegistryFirstOpen, TwoStoresMadeAtOnceBothOpenTheirTables) {
    constexpr int kRounds = 40;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const std::string path = "/var/qz/KX/registry/first_open_" + std::to_string(round);
        std::atomic<int> ready{0};
        std::atomic<int> failures{0};
        auto open = [&](const char* table) {
            try {
                // A tree object per thread: a store (database connection) of its own, as
                // each daemon has.
                ostrel_rmf::RMTree tree(path.c_str());
                ++ready;
                while (ready.load() < 2) {
                }
                tree.mountTree();
                ostrel_rmf::RMCachedTable* t = ostrel_rmf::RMCreateResourceTable(
                    &tree, table, kNodeDefs, kNodeDefCount, "ResourceHandle", nullptr, 1);
                tree.unmountTree();
                tree.closeTable(t);
            } catch (const std::exception& e) {
                ++failures;
                ADD_FAILURE() << table << ": " << e.what();
            }
        };
        std::thread a(open, "/XELO/First/Resources");
        std::thread b(open, "/XELO/Second/Resources");
        a.join();
        b.join();
        EXPECT_EQ(failures.load(), 0);
    }
}

}  // namespace
