// The access-control chain from end to end: the domain's file editor changes the WBX
// access-control file, refreshwbx asks the subsystem controller to have wbxd re-read it, and
// a running wbxd applies the change at once, without a restart; aclprune's removals too.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "acl_file.h"
#include "cu/root.h"
#include "mc/mc.h"
#include "refresh_wbx.h"
#include "wbx_harness.h"

namespace {

const char* const kClass = "Nimba.TestNode";
const char* const kAclFile = "/var/qz/cfg/qzwbx.acls";

int32_t enumerateError(mc_sess_hndl_t s) {
    mc_enumerate_rsp_t* r = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(mc_enumerate_resources_bp_1(s, &r, &n, kClass, nullptr), 0);
    int32_t e = r ? r->mc_error.mc_errnum : -1;
    mc_free_response_1(r);
    return e;
}

std::string me() {
    const passwd* pw = getpwuid(geteuid());
    return std::string(pw ? pw->pw_name : "root") + "@LOCALHOST";
}

TEST(RefreshWbxE2E, AnEditorsChangeAppliesAfterTheRefreshOnly) {
    const std::string acl = nimba::rooted(kAclFile);
    std::filesystem::create_directories(std::filesystem::path(acl).parent_path());
    {
        std::ofstream out(acl);
        out << "Nimba.Unrelated\n\t nobody@LOCALHOST\t* rw\n";
        out << kClass << "\n\t nobody@LOCALHOST\t* rw\n";
    }
    auto wbxd = wbxtest::startWbxd();
    auto rm = wbxtest::startTestRm();
    wbxtest::Session s;
    ASSERT_EQ(enumerateError(s.get()), MC_EPERM);

    StanzaEntry entry;
    ASSERT_EQ(entry.init(me().c_str(), ACLFile::ACL_BOTH, ACLFile::ACL_READWRITE, "test"), 0);
    ACLFile file(kAclFile);
    ASSERT_EQ(file.AddOrUpdateEntries(kClass, &entry, 1), 0);
    EXPECT_EQ(enumerateError(s.get()), MC_EPERM) << "applied before the refresh";
    ASSERT_EQ(refreshwbx(), 0);
    EXPECT_EQ(enumerateError(s.get()), 0);

    // Taking the stanza out again closes the class after the next refresh.
    ACLFile again(kAclFile);
    ASSERT_EQ(again.DeleteStanza(kClass), 0);
    EXPECT_EQ(enumerateError(s.get()), 0);
    ASSERT_EQ(refreshwbx(), 0);
    EXPECT_EQ(enumerateError(s.get()), MC_EPERM);
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Long lines: an entry line longer than the editor's read buffer must go with its stanza or
// its identity, as wbxd (which reads whole lines) sees it. Each case edits the file (aclprune,
// or the editor as the domain daemon uses it), has wbxd re-read it, and checks that the long
// line's grant is gone.
TEST(RefreshWbxE2E, ALongEntryLineGoesWithItsStanzaOrIdentity) {
    const std::string acl = nimba::rooted(kAclFile);
    std::filesystem::create_directories(std::filesystem::path(acl).parent_path());
    // A read-write grant of this test's identity whose comment takes it past 511 characters.
    const std::string longGrant = "\t" + me() + " * rw # " + std::string(600, 'x') + "\n";
    const std::string nobody = "\t nobody@LOCALHOST\t* rw\n";
    struct Case {
        const char* what;
        std::string before;
        bool grantedBefore;  // the long line grants the test class before the edit
        std::function<void()> edit;
    };
    const Case cases[] = {
        {"aclprune removes the stanza after the test class's",
         std::string(kClass) + "\n" + nobody + "Nimba.Second\n" + nobody + longGrant, false,
         [&] {
             wbxtest::CommandRun r =
                 wbxtest::runCommand({ACL_TEST_ACLPRUNE, "-v", "-f", acl, "Nimba.Second"});
             EXPECT_EQ(0, r.status) << r.out << r.err;
             EXPECT_EQ("removing stanza \"Nimba.Second\" from ACL file " + acl + "\n" +
                           "success! Original file has been backed up to " + acl + ".orig\n",
                       r.out);
         }},
        {"the editor deletes the identity's entries",
         std::string(kClass) + "\n" + nobody + longGrant + "Nimba.Second\n" + nobody, true,
         [&] {
             ACLFile file(kAclFile);
             const std::string id = me();
             const char* ids[] = {id.c_str()};
             EXPECT_EQ(0, file.DeleteEntries(kClass, ids, 1));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::ofstream out(acl, std::ios::binary | std::ios::trunc);
            out << c.before;
        }
        auto wbxd = wbxtest::startWbxd();
        auto rm = wbxtest::startTestRm();
        wbxtest::Session s;
        ASSERT_EQ(enumerateError(s.get()), c.grantedBefore ? 0 : MC_EPERM);

        c.edit();
        EXPECT_EQ(std::string::npos, readAll(acl).find(std::string(600, 'x')))
            << "the long line stays:\n"
            << readAll(acl);
        ASSERT_EQ(refreshwbx(), 0);
        EXPECT_EQ(enumerateError(s.get()), MC_EPERM) << "the long line still grants access";
    }
}

TEST(RefreshWbxE2E, NoRunningWbxdIsAFailure) { EXPECT_EQ(refreshwbx(), -1); }

}  // namespace
