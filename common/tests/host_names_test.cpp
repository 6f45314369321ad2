// The host-name helpers with the platform's real look-ups: names of the test root's hosts
// file and the loopback address.
#include "host_names.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cu/root.h"

using namespace NIMBA_COMMON;

namespace {

// Runs fetchConnectivityNames through the platform's real look-ups, using a hosts file written
// below the test root. The file has to be in place before the first case, since the expected names
// come from it.
void writeHosts(const std::string& content) {
    std::string dir = nimba::rooted("/etc");
    std::filesystem::create_directories(dir);
    // The temporary stream is closed at the end of this statement, so the content is written out
    // before any look-up.
    std::ofstream(dir + "/hosts") << content;
}

TEST(HostNames, SourceAddressTowardsLoopbackNames) {
    writeHosts("127.0.0.1 node-a.cluster node-a\n");
    struct Case {
        const char* target;
        uint64_t flags;
        int rc;
        const char* text;
    };
    // With flag 1 the answer is the first name on the hosts line, not the alias after it.
    const Case cases[] = {
        {"127.0.0.1", 0, 0, "127.0.0.1"},
        {"node-a", 0, 0, "127.0.0.1"},
        {"127.0.0.1", 1, 0, "node-a.cluster"},
        {"unknown-node.invalid", 0, 3, nullptr},
    };
    for (const Case& c : cases) {
        qz_array* out = nullptr;
        ASSERT_EQ(c.rc, fetchConnectivityNames(c.target, &out, c.flags)) << c.target;
        if (c.rc != 0) {
            EXPECT_EQ(nullptr, out);
            continue;
        }
        EXPECT_STREQ(c.text, out->elements[0].ptr_char) << c.target;
        free(out);
    }
}

}  // namespace
