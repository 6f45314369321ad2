// The credential store's shared rules: which names, user ids and passwords it takes, how a
// user id is read back, and that a sealed password opens only for its own entry and user.
#include "mss/credential_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cu/root.h"

namespace fs = std::filesystem;
using namespace nimba::mss;

namespace {

TEST(MssCredentialStore, PathsAreUnderTheRoot) {
    EXPECT_EQ(nimba::rooted("/etc/opt/nimba/system_config/"), storeDirectory());
    EXPECT_EQ(nimba::rooted("/etc/opt/nimba/system_config/.key"), keyFilePath());
    EXPECT_EQ(227u, kMaxPasswordLength);
}

TEST(MssCredentialStore, NamesUserIdsAndPasswordsItTakes) {
    struct Case {
        std::string text;
        bool name, user;
    };
    // Names and user ids follow separate rules. A name may hold a blank or a newline, but no
    // slash, leading dot or trailing .shadow (a.shadowx passes), and at most 255 bytes. A user id
    // may hold slashes and dots and up to 498 bytes, but no blank, newline or NUL; a blank is what
    // ends it when it is read back.
    const Case cases[] = {
        {"10.0.0.1", true, true},
        {"sp-node.example", true, true},
        {"a.shadowx", true, true},
        {"", false, false},
        {"../x", false, true},
        {"a/b", false, true},
        {"/etc/passwd", false, true},
        {".key", false, true},
        {".hidden", false, true},
        {"..", false, true},
        {"x.shadow", false, true},
        {".shadow", false, true},
        {std::string(255, 'n'), true, true},
        {std::string(256, 'n'), false, true},
        {std::string(498, 'u'), false, true},
        {std::string(499, 'u'), false, false},
        {"ad min", true, false},
        {"admin\n", true, false},
        {std::string("ad\0min", 6), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_EQ(c.name, isEntryName(c.text));
        EXPECT_EQ(c.user, isUserId(c.text));
    }
    EXPECT_TRUE(isStorablePassword("p"));
    EXPECT_TRUE(isStorablePassword(std::string(227, 'p')));
    EXPECT_TRUE(isStorablePassword("with blank and \x01 bytes"));
    EXPECT_FALSE(isStorablePassword(""));
    EXPECT_FALSE(isStorablePassword(std::string(228, 'p')));
    // The length is given because a plain literal would stop at the NUL and test the acceptable
    // password "a".
    EXPECT_FALSE(isStorablePassword(std::string("a\0b", 3)));
}

TEST(MssCredentialStore, UserIdIsTheTextBeforeTheFirstBlankOfTheFirstLine) {
    const std::string dir = storeDirectory();
    fs::create_directories(dir);
    int dirfd = openStoreDirectory();
    ASSERT_GE(dirfd, 0);
    struct Case {
        std::string content;
        UserIdRead read;
        std::string user;
    };
    // Bytes after the first blank are arbitrary, so further blanks and newlines there do not
    // matter. With no blank, with one at the very start, or with a newline ahead of it, as in the
    // admin and root case, there is no user id to give. 498 bytes is again the longest one
    // returned.
    const Case cases[] = {
        {"admin \x01\x02 \n\xff", UserIdRead::Found, "admin"},
        {"admin ", UserIdRead::Found, "admin"},
        {std::string(498, 'u') + " x", UserIdRead::Found, std::string(498, 'u')},
        {std::string(499, 'u') + " x", UserIdRead::Unreadable, ""},
        {"admin", UserIdRead::Unreadable, ""},
        {" admin", UserIdRead::Unreadable, ""},
        {"admin\nroot x", UserIdRead::Unreadable, ""},
        {"", UserIdRead::Unreadable, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content.substr(0, 20));
        // The temporary stream closes at the end of the statement, so the bytes are in the file
        // before readUserId() opens it; trunc drops what a longer previous case left.
        std::ofstream(dir + "entry", std::ios::binary | std::ios::trunc) << c.content;
        // Starts non-empty so that a failed read has to clear it.
        std::string user = "stale";
        EXPECT_EQ(c.read, readUserId(dirfd, "entry", &user));
        EXPECT_EQ(c.user, user);
    }
    std::string user;
    EXPECT_EQ(UserIdRead::Missing, readUserId(dirfd, "absent", &user));
    // Names that are no entry names are never opened, whatever is there.
    std::ofstream(dir + ".key") << "admin x";
    // This content would read as Found with admin, so Missing shows that the name is refused
    // whatever the file holds.
    EXPECT_EQ(UserIdRead::Missing, readUserId(dirfd, ".key", &user));
    // The path leads back to the existing entry, which the last case left empty; opening it would
    // give Unreadable instead.
    EXPECT_EQ(UserIdRead::Missing, readUserId(dirfd, "../system_config/entry", &user));
    // Neither a symbolic link nor a directory is an entry.
    ASSERT_EQ(0, symlink((dir + "entry").c_str(), (dir + "link").c_str()));
    EXPECT_EQ(UserIdRead::Unreadable, readUserId(dirfd, "link", &user));
    // The test needs a root where link and sub do not exist yet; a leftover of either stops it.
    ASSERT_EQ(0, mkdir((dir + "sub").c_str(), 0700));
    EXPECT_EQ(UserIdRead::Unreadable, readUserId(dirfd, "sub", &user));
    close(dirfd);
}

TEST(MssCredentialStore, SealedPasswordOpensOnlyForItsEntryAndUser) {
    sec_key_desc key{};
    ASSERT_EQ(SEC_OK, sec_generate_sym_key(SEC_KEY_SYM_AES256, &key));
    sec_buffer_desc enc{};
    ASSERT_EQ(MSS_OK, sealPassword(&key, "10.0.0.1", "admin", "pa ss", &enc));
    // Only the 5 bytes of the password and the overhead: name and user id are bound to the message
    // without adding to its length.
    EXPECT_EQ(5u + MSS_ENC_OVERHEAD, enc.length);
    struct Case {
        const char* name;
        const char* user;
        int rc;
    };
    // "10.0.0.1" + "admin" and "10.0.0.1a" + "dmin" would be one text if the NUL did not part
    // them.
    const Case cases[] = {{"10.0.0.1", "admin", MSS_OK},
                          {"10.0.0.2", "admin", MSS_E_AUTH},
                          {"10.0.0.1", "root", MSS_E_AUTH},
                          {"10.0.0.1a", "dmin", MSS_E_AUTH}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.user);
        sec_buffer_desc clear{};
        EXPECT_EQ(c.rc, openPassword(&key, c.name, c.user, enc.value, enc.length, &clear));
        if (c.rc == MSS_OK) {
            EXPECT_EQ("pa ss", std::string(static_cast<char*>(clear.value), clear.length));
        }
        sec_release_buffer(&clear);
    }
    sec_release_buffer(&enc);
    sec_release_typed_key(&key);
}

}  // namespace
