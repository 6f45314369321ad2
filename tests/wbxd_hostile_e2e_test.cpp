// wbxd against hostile peers and broken configuration, with real processes under the test's
// fresh root: a refresh that finds no usable access-control file keeps the rules in use.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "cu/root.h"
#include "mc/mc.h"
#include "vorl/vorl.h"
#include "wbx_harness.h"

using namespace wbxtest;

namespace {

const char* const kClass = "Nimba.TestNode";

// The subsystem controller's refresh of qzwbx; its result and the reply's text.
int refresh(std::string* reply = nullptr) {
    char host[VORL_HOST_LEN] = "";
    char sub[VORL_SUBSYS_LEN] = "qzwbx";
    vorl_request req{};
    req.object = VORL_OBJ_SUBSYSTEM;
    req.action = VORL_ACTION_REFRESH;
    char text[474] = "";
    int len = sizeof text;
    int cont = 3;
    int rc = vorlsrqt(host, sub, 0, &req, &len, text, 0, &cont);
    if (reply != nullptr) reply->assign(text, ::strnlen(text, sizeof text));
    return rc;
}

}  // namespace

// An empty file, one of comments only, a directory or a FIFO in the file's place: the refresh
// is a failure and every rule in use still applies; a good file afterwards is taken.
TEST(WbxdRefresh, AFileWithoutStanzasKeepsTheRulesInUse) {
    namespace fs = std::filesystem;
    const std::string acl = nimba::rooted("/var/qz/cfg/qzwbx.acls");
    auto wbxd = startWbxd();
    auto rm = startTestRm();
    Session s;
    ASSERT_EQ(enumerateError(s.get(), kClass), 0) << "the template lets root read";

    auto write = [&](const char* text) {
        return [&acl, text] {
            fs::remove_all(acl);
            std::ofstream(acl) << text;
        };
    };
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"empty file", write("")},
        {"comments and blank lines", write("# all gone\n\n\t# still nothing\n   \n")},
        {"a directory",
         [&] {
             fs::remove_all(acl);
             fs::create_directories(acl);
         }},
        {"a FIFO",
         [&] {
             fs::remove_all(acl);
             ASSERT_EQ(::mkfifo(acl.c_str(), 0600), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        std::string reply;
        EXPECT_NE(refresh(&reply), 0) << reply;
        EXPECT_EQ(reply.find("refreshed"), std::string::npos) << reply;
        EXPECT_EQ(enumerateError(s.get(), kClass), 0) << "the rules in use were dropped";
    }

    write("Nimba.TestNode\n\tnobody@LOCALHOST\t* rw\n")();
    std::string reply;
    EXPECT_EQ(refresh(&reply), 0) << reply;
    EXPECT_EQ(enumerateError(s.get(), kClass), MC_EPERM);
}
