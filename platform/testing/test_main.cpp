// The main of every test program: one fresh NIMBA_ROOT for the process, then GoogleTest.
// CTest runs each test case as its own process, so each case gets its own root.
#include <gtest/gtest.h>

#include <memory>

#include "fresh_root.h"

namespace {
std::unique_ptr<nimba::testing::FreshRoot> g_root;
}

namespace nimba::testing {
const FreshRoot& currentRoot() { return *g_root; }
}  // namespace nimba::testing

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests (CTest's discovery) needs no root.
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    g_root = std::make_unique<nimba::testing::FreshRoot>();
    int rc = RUN_ALL_TESTS();
    g_root.reset();
    return rc;
}
