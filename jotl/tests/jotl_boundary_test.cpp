// Tests of the logging library's boundary: libnimba_jotl.so exports its C interface, its data
// and the internals other programs may call, and nothing else (no C++ code of its own, no
// platform code linked into it); and the include directories other targets are given reach
// the public header and none of the library's private ones.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The names of the symbols the shared library defines in its dynamic symbol table.
std::set<std::string> exportedSymbols(const std::string& library) {
    std::set<std::string> names;
    std::string command = "nm -D --defined-only --format=posix '" + library + "'";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return names;
    }
    char line[4096];
    while (fgets(line, sizeof line, p) != nullptr) {
        std::istringstream fields(line);
        std::string name;
        if (fields >> name) names.insert(name);
    }
    EXPECT_EQ(pclose(p), 0) << command;
    return names;
}

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(text);
    while (std::getline(in, item, sep))
        if (!item.empty()) out.push_back(item);
    return out;
}

TEST(JotlBoundary, ExportsOnlyTheInterface) {
    const std::set<std::string> expected = {
        // the operations
        "jotl_init", "jotl_fini", "jotl_rec", "jotl_rec_v", "jotl_enable_msgs",
        "jotl_disable_msgs", "jotl_is_enabled", "jotl_set_message_catalog",
        "jotl_set_message_set", "jotl_set_catalog_and_set", "jotl_set_component_id",
        "jotl_set_lpp_id", "jotl_set_error_log_info", "jotl_get_error",
        // the internals other programs may call
        "_initJOTLLibrary", "_finiJOTLLibrary", "_incEnvCounter", "_decEnvCounter",
        "_startWBXSession", "_AuditLogTemplateExists", "recordID_f",
        // the process-wide data and the message set
        "_lib_mutex", "_lib_init_completed", "_env_counter", "jotl_trace_categories",
        "jotl_trace_detail_levels", "cu_mesgtbl_JOTL_set", "cu_badid_JOTL_set"};
    EXPECT_EQ(exportedSymbols(JOTL_LIBRARY), expected);
}

// Every header of the library's folder but the public one is private: no file found under the
// include directories other targets get is one of them (a directory above the folder would
// reach them by a longer path, and is caught the same way).
TEST(JotlBoundary, PrivateHeadersAreNotReachable) {
    const fs::path source = fs::canonical(JOTL_SOURCE_DIR);
    std::set<fs::path> publicHeaders, privateHeaders;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(source)) {
        if (!e.is_regular_file() || e.path().extension() != ".h") continue;
        fs::path p = fs::canonical(e.path());
        if (p.parent_path() == source / "include")
            publicHeaders.insert(p);
        else
            privateHeaders.insert(p);
    }
    ASSERT_EQ(publicHeaders, std::set<fs::path>{source / "include" / "jotl.h"});
    ASSERT_FALSE(privateHeaders.empty());

    bool publicFound = false;
    for (const std::string& dir : split(JOTL_PUBLIC_INCLUDES, ':')) {
        SCOPED_TRACE(dir);
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
            if (!e.is_regular_file()) continue;
            fs::path p = fs::canonical(e.path());
            EXPECT_EQ(privateHeaders.count(p), 0u) << p << " is reachable from " << dir;
            if (publicHeaders.count(p) != 0) publicFound = true;
        }
    }
    EXPECT_TRUE(publicFound) << "jotl.h is not reachable";
}

}  // namespace
