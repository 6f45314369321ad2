// Access control: which identity may read or change what, under stanzas of a class, the
// class-default stanza "OTHER", host identities, "*" identities and UNAUTHENT, and the rule that
// wbxd's own user has what root of this host has.
#include "access_control.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "cu/root.h"

namespace nimba::wbxd {
namespace {

Identity local(const char* user) { return Identity{true, user, "LOCALHOST"}; }
Identity remote(const char* user, const char* host) { return Identity{true, user, host}; }
Identity unauth() { return Identity{}; }

const char* kFile =
    "# comment before any stanza\n"
    "  stray line that means nothing\n"
    "XELO.NodeAuthenticate\n"
    "\t                             *\tC rw # Everyone has access to the class\n"
    "\t                     UNAUTHENT\tC rw\n"
    "XELO.ManagedNode\n"
    "\t                  root@node1.x\t* rw # grant root on node1 r/w access\n"
    "\t                       node1.x\t* r  # everyone else on node1 read-only\n"
    "# a comment inside\n"
    "\t                     bad-entry\tX rw\n"
    "\t                    half-entry\n"
    "XELO.Wild\n"
    "\t                      op*@LOCALHOST\tR w\n"
    "\t                      *@n?de\t* r\n"
    "OTHER\n"
    "\t                root@LOCALHOST\t* rw # root on this node always has access\n"
    "\t                     LOCALHOST\t* r  # every one else on this node can read only\n";

TEST(AccessControl, Rules) {
    AccessControl acl("nimba");
    acl.parse(kFile);
    struct Case {
        const char* cls;
        Level level;
        Need need;
        Identity who;
        bool allowed;
    };
    const Case cases[] = {
        // The class-default stanza covers classes without their own.
        {"XELO.TolmCtrl", Level::Resource, Need::Write, local("root"), true},
        {"XELO.TolmCtrl", Level::Class, Need::Read, local("joe"), true},
        {"XELO.TolmCtrl", Level::Resource, Need::Write, local("joe"), false},
        {"XELO.TolmCtrl", Level::Resource, Need::Read, unauth(), false},
        {"XELO.TolmCtrl", Level::Resource, Need::Read, remote("root", "node1.x"), false},
        // wbxd's own user is granted what root of this host is.
        {"XELO.TolmCtrl", Level::Resource, Need::Write, local("nimba"), true},
        {"XELO.ManagedNode", Level::Resource, Need::Write, local("nimba"), false},
        // A class's own stanza replaces the default one.
        {"XELO.ManagedNode", Level::Resource, Need::Write, local("root"), false},
        {"XELO.ManagedNode", Level::Resource, Need::Write, remote("ROOT", "Node1.X"), true},
        {"XELO.ManagedNode", Level::Class, Need::Read, remote("joe", "node1.x"), true},
        {"XELO.ManagedNode", Level::Class, Need::Write, remote("joe", "node1.x"), false},
        {"XELO.ManagedNode", Level::Class, Need::Read, remote("joe", "node2.x"), false},
        // "*" is every authenticated identity; UNAUTHENT only the unauthenticated; type C is
        // class requests only.
        {"XELO.NodeAuthenticate", Level::Class, Need::Write, remote("x", "anywhere"), true},
        {"XELO.NodeAuthenticate", Level::Class, Need::Write, unauth(), true},
        {"XELO.NodeAuthenticate", Level::Resource, Need::Read, local("root"), false},
        // Wildcards inside identities; R is resource requests only.
        {"XELO.Wild", Level::Resource, Need::Write, local("operator"), true},
        {"XELO.Wild", Level::Class, Need::Write, local("operator"), false},
        {"XELO.Wild", Level::Resource, Need::Read, local("operator"), false},
        {"XELO.Wild", Level::Class, Need::Read, remote("any", "n?de"), true},
        // Stanza names are exact.
        {"xelo.managednode", Level::Resource, Need::Write, local("root"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cls) + " " + c.who.text());
        EXPECT_EQ(acl.allowed(c.cls, c.level, c.need, c.who), c.allowed);
    }
}

TEST(AccessControl, NoStanzaAtAllRefusesEverything) {
    AccessControl acl;
    acl.parse("# only comments\n");
    EXPECT_FALSE(acl.allowed("XELO.X", Level::Class, Need::Read, local("root")));
}

TEST(AccessControl, MissingFileIsMadeFromTheTemplate) {
    namespace fs = std::filesystem;
    std::string tmpl = rooted("/usr/sbin/ostrel/cfg/qzwbx.acls");
    std::string path = rooted("/var/qz/cfg/qzwbx.acls");
    ASSERT_TRUE(fs::exists(tmpl)) << "the stage holds the template";
    fs::remove(path);
    ASSERT_TRUE(ensureAclFile(path, tmpl));
    AccessControl acl("nobody-else");
    ASSERT_TRUE(acl.load(path));
    EXPECT_TRUE(acl.allowed("XELO.TolmCtrl", Level::Resource, Need::Write, local("root")));
    EXPECT_TRUE(acl.allowed("XELO.TolmCtrl", Level::Class, Need::Read, local("joe")));
    EXPECT_FALSE(acl.allowed("XELO.TolmCtrl", Level::Class, Need::Write, local("joe")));
    EXPECT_FALSE(acl.allowed("XELO.TolmCtrl", Level::Class, Need::Read, unauth()));
    // An existing file is left alone; an empty one is replaced.
    { std::ofstream(path) << "OTHER\n\tjoe@LOCALHOST\t* rw\n"; }
    ASSERT_TRUE(ensureAclFile(path, tmpl));
    ASSERT_TRUE(acl.load(path));
    EXPECT_TRUE(acl.allowed("XELO.TolmCtrl", Level::Class, Need::Write, local("joe")));
    { std::ofstream(path, std::ios::trunc); }
    ASSERT_TRUE(ensureAclFile(path, tmpl));
    EXPECT_GT(fs::file_size(path), 0u);
    // Neither file: failure, nothing left behind.
    fs::remove(path);
    EXPECT_FALSE(ensureAclFile(path, rooted("/no/such/template")));
    EXPECT_FALSE(fs::exists(path));
}

// A file that would refuse everything to everyone is not taken: the rules in use stay, and the
// caller hears why.
TEST(AccessControl, LoadKeepsTheRulesForAFileWithoutStanzas) {
    namespace fs = std::filesystem;
    std::string path = rooted("/var/qz/cfg/qzwbx.acls");
    fs::create_directories(fs::path(path).parent_path());
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* why;
    };
    auto write = [&](const char* text) {
        return [&path, text] {
            fs::remove_all(path);
            std::ofstream(path) << text;
        };
    };
    const Case cases[] = {
        {"empty file", write(""), "holds no stanza"},
        {"comments and blank lines", write("# nothing\n\n   \n\t# more\n\n"), "holds no stanza"},
        {"entries before any stanza", write("\troot@LOCALHOST\t* rw\n"), "holds no stanza"},
        {"a directory",
         [&] {
             fs::remove_all(path);
             fs::create_directories(path);
         },
         "is not a regular file"},
        {"a FIFO",
         [&] {
             fs::remove_all(path);
             ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
         },
         "is not a regular file"},
        {"missing", [&] { fs::remove_all(path); }, "cannot be opened"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccessControl acl("nobody-else");
        acl.parse("OTHER\n\troot@LOCALHOST\t* rw\n");
        c.make();
        std::string why;
        EXPECT_FALSE(acl.load(path, &why));
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        EXPECT_TRUE(acl.allowed("XELO.TolmCtrl", Level::Resource, Need::Write, local("root")));
    }
    // A stanza without entries is a file: it refuses its class and is taken.
    write("XELO.TolmCtrl\n")();
    AccessControl acl("nobody-else");
    acl.parse("OTHER\n\troot@LOCALHOST\t* rw\n");
    EXPECT_TRUE(acl.load(path));
    EXPECT_FALSE(acl.allowed("XELO.TolmCtrl", Level::Resource, Need::Write, local("root")));
    fs::remove_all(path);
}

}  // namespace
}  // namespace nimba::wbxd
