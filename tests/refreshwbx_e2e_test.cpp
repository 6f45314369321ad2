// The access-control chain from end to end: the domain's file editor changes the WBX
// access-control file, refreshwbx asks the subsystem controller to have wbxd re-read it, and
// a running wbxd applies the change at once, without a restart.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "acl_file.h"
#include "cu/root.h"
#include "mc/mc.h"
#include "refresh_wbx.h"
#include "wbx_harness.h"

namespace {

const char* const kClass = "Nimba.TestNode";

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
    const std::string acl = nimba::rooted("/var/qz/cfg/qzwbx.acls");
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
    ACLFile file("/var/qz/cfg/qzwbx.acls");
    ASSERT_EQ(file.AddOrUpdateEntries(kClass, &entry, 1), 0);
    EXPECT_EQ(enumerateError(s.get()), MC_EPERM) << "applied before the refresh";
    ASSERT_EQ(refreshwbx(), 0);
    EXPECT_EQ(enumerateError(s.get()), 0);

    // Taking the stanza out again closes the class after the next refresh.
    ACLFile again("/var/qz/cfg/qzwbx.acls");
    ASSERT_EQ(again.DeleteStanza(kClass), 0);
    EXPECT_EQ(enumerateError(s.get()), 0);
    ASSERT_EQ(refreshwbx(), 0);
    EXPECT_EQ(enumerateError(s.get()), MC_EPERM);
}

TEST(RefreshWbxE2E, NoRunningWbxdIsAFailure) { EXPECT_EQ(refreshwbx(), -1); }

}  // namespace
