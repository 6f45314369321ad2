/*
 * Checks how the root in NIMBA_ROOT is put in front of absolute paths, through both nimba::rooted
 * and the buffer-filling cu_rooted_path_1, which must agree. The last two tests change the
 * variable for the whole process, so each sets it back to currentRoot() at its end; a later test
 * would otherwise run under the wrong root.
 */
#include "cu/root.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "fresh_root.h"

namespace {

TEST(Root, EveryTestRunsUnderItsOwnRoot) {
    const char* root = getenv("NIMBA_ROOT");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(nimba::testing::currentRoot().path(), root);
    EXPECT_EQ(nimba::rooted("/var/qz/cfg/qzwbx.acls"),
              std::string(root) + "/var/qz/cfg/qzwbx.acls");
}

TEST(Root, PathsAreLeftAloneWithoutRoot) {
    struct Case {
        const char* root;  // nullptr: unset
        const char* path;
        const char* expected;
    };
    const Case cases[] = {
        {nullptr, "/var/qz/cfg/qzwbx.acls", "/var/qz/cfg/qzwbx.acls"},
        {"", "/opt/nimba/lib", "/opt/nimba/lib"},
        {"/r", "/opt/nimba/lib", "/r/opt/nimba/lib"},
        {"/r/", "/opt/nimba/lib", "/r/opt/nimba/lib"},
        {"/r", "relative/file", "relative/file"},
    };
    for (const Case& c : cases) {
        if (c.root)
            setenv("NIMBA_ROOT", c.root, 1);
        else
            unsetenv("NIMBA_ROOT");
        EXPECT_EQ(nimba::rooted(c.path), c.expected) << c.path;
        char buf[64];
        ASSERT_EQ(cu_rooted_path_1(c.path, buf, sizeof buf), 0);
        EXPECT_STREQ(buf, c.expected);
    }
    setenv("NIMBA_ROOT", nimba::testing::currentRoot().path().c_str(), 1);
}

// The joined path needs 12 + 22 characters and a terminator, 35 bytes against 16. The buffer must
// come back as an empty string, not a shortened path.
TEST(Root, TooLongIsRefusedNotTruncated) {
    setenv("NIMBA_ROOT", "/a/long/root", 1);
    char buf[16];
    EXPECT_EQ(cu_rooted_path_1("/var/qz/cfg/qzwbx.acls", buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "");
    setenv("NIMBA_ROOT", nimba::testing::currentRoot().path().c_str(), 1);
}

}  // namespace
