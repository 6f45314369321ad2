// The access-control file editor: golden files of every kind of edit, refused arguments and
// long lines, backups, swaps, modes, the template, path lengths, locking and concurrent
// editors in several processes and threads.
#include "acl_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "acl_test_util.h"
#include "cu/root.h"

using namespace acltest;

namespace {

// Drives ACLFile through edits of real files and compares the complete result, byte for byte, with
// the expected text. The table tests write a starting file for each row, build a new editor, send
// the row through run and then check the answer, the file and its ".orig" backup. Rows reuse one
// path, so leftovers of an earlier row are removed before they can influence a later one. The
// answers pinned down are 0 for done, 1 for no usable file, 2 for a busy lock, 3 for a refused
// edit and 4 for an empty result. The locking tests add a foreign lock holder, threads and forked
// processes.
struct Entry {
    std::string identity;
    // Written to the file as a letter or sign: 0 gives "C", 1 gives "R", 2 gives "*". It is a
    // plain int so that rows can also pass values outside the enumeration, such as 7.
    int type;
    // 1 gives "r", 2 gives "w", 3 gives "rw"; 0 has no text of its own.
    int level;
    std::string comment;
};

// The result of init is not looked at. An identity of 129 characters makes init answer 1 and leave
// the identity empty, so such a row reaches AddOrUpdateEntries as an empty identity and is refused
// there.
std::vector<StanzaEntry> toEntries(const std::vector<Entry>& in) {
    std::vector<StanzaEntry> out(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        out[i].init(in[i].identity.c_str(), static_cast<ACLFile::PermissionType>(in[i].type),
                    static_cast<ACLFile::PermissionLevel>(in[i].level), in[i].comment.c_str());
    }
    return out;
}

std::string golden(const std::string& name) {
    return readFile(std::string(ACL_GOLDEN_DIR) + "/" + name);
}

enum class Op { Add, DeleteEntries, DeleteStanza };

// Adding goes through StanzaEntry objects, while deleting passes the raw identity strings, so an
// overlong identity reaches DeleteEntries at full length. The pointers in ids point into the
// strings of entries, which outlive the call.
int run(ACLFile& acl, Op op, const char* stanza, const std::vector<Entry>& entries) {
    std::vector<StanzaEntry> e = toEntries(entries);
    std::vector<const char*> ids;
    for (const Entry& x : entries) ids.push_back(x.identity.c_str());
    switch (op) {
        case Op::Add:
            return acl.AddOrUpdateEntries(stanza, e.data(), static_cast<int>(e.size()));
        case Op::DeleteEntries:
            return acl.DeleteEntries(stanza, ids.data(), static_cast<int>(ids.size()));
        case Op::DeleteStanza:
            return acl.DeleteStanza(stanza);
    }
    // Reached only for a value outside Op; -99 matches no answer that the tests expect.
    return -99;
}

TEST(ACLFileGolden, EditsMatchTheGoldenFilesByteForByte) {
    struct Case {
        const char* name;
        Op op;
        const char* stanza;
        std::vector<Entry> entries;
    };
    // Each name selects a pair of golden files, name.in and name.out. All rows expect 0, including
    // the unknown type 7 with level 0 and the deletion from a stanza that does not exist: having
    // nothing to delete is not an error.
    const Case cases[] = {
        {"add_entries_to_stanza",
         Op::Add,
         "XELO.ManagedNode",
         {{"root@node3", 2, 3, "grant root on node3 r/w access"},
          {"node3", 2, 1, ""},
          {"an-identity-longer-than-thirty-characters@node3", 0, 2, "class write"},
          {"svc@node3", 7, 0, "unknown type and level"}}},
        {"add_absent_stanza",
         Op::Add,
         "XELO.ManagedNode",
         {{"root@node1", 2, 3, "grant root on node1 r/w access"},
          {"node1", 2, 1, "everyone else on node1 has read-only access"}}},
        {"defaults_added_even_when_given",
         Op::Add,
         "XELO.NodeAuthenticate",
         {{"root@LOCALHOST", 2, 1, "given by the caller"}, {"*", 0, 3, ""}}},
        {"replace_other_case",
         Op::Add,
         "XELO.ManagedNode",
         {{"root@node1", 2, 3, "grant root on node1 r/w access"}, {"node1", 2, 1, ""}}},
        {"delete_entries",
         Op::DeleteEntries,
         "XELO.ManagedNode",
         {{"ROOT@NODE1", 0, 0, ""}, {"node2", 0, 0, ""}}},
        {"delete_stanza", Op::DeleteStanza, "XELO.ManagedNode", {}},
        {"delete_from_absent_stanza", Op::DeleteEntries, "XELO.Missing", {{"node1", 0, 0, ""}}},
        {"stanza_case_differs", Op::Add, "xelo.managednode", {{"node5", 2, 1, ""}}},
        {"last_line_without_newline_found", Op::Add, "XELO.ManagedNode", {{"node5", 2, 1, ""}}},
        {"last_line_without_newline_absent", Op::Add, "XELO.ManagedNode", {{"node5", 2, 1, ""}}},
        {"delete_last_stanza", Op::DeleteStanza, "XELO.ManagedNode", {}},
    };
    const std::string path = aclPath();
    for (const Case& c : cases) {
        const std::string before = golden(std::string(c.name) + ".in");
        writeFile(path, before);
        // With the old backup gone, the comparison below proves that this row's edit wrote one.
        unlink((path + ".orig").c_str());
        // A new object for each row is needed because an ACLFile takes its backup only once.
        ACLFile acl(path.c_str());
        EXPECT_EQ(0, run(acl, c.op, c.stanza, c.entries)) << c.name;
        EXPECT_EQ(golden(std::string(c.name) + ".out"), readFile(path)) << c.name;
        // The backup must equal the input even where the edit finds nothing to change.
        EXPECT_EQ(before, readFile(path + ".orig")) << c.name << ": backup";
    }
}

TEST(ACLFileGolden, EntryLineFormat) {
    // The documented example: a tab, 16 blanks, the identity, a tab, "*", a blank, "rw".
    const std::string path = aclPath();
    writeFile(path, "OTHER\n");
    ACLFile acl(path.c_str());
    // The identity is right-aligned in 30 columns: "root@LOCALHOST" has 14 characters and gets 16
    // blanks, "x" gets 29. The level fills two columns, which is why "r" and "w" are followed by a
    // blank even at the end of a line without a comment.
    std::vector<Entry> entries = {{"root@LOCALHOST", 2, 3, "c"}, {"x", 1, 1, ""}, {"y", 0, 2, ""}};
    ASSERT_EQ(0, run(acl, Op::Add, "OTHER", entries));
    // New entries stand directly below the header in the order given. OTHER already exists here,
    // so no default entries are added to it.
    EXPECT_EQ(
        "OTHER\n"
        "\t                root@LOCALHOST\t* rw # c\n"
        "\t                             x\tR r \n"
        "\t                             y\tC w \n",
        readFile(path));
    EXPECT_STREQ("", ACLFile::get_permission_type(static_cast<ACLFile::PermissionType>(3)));
    EXPECT_STREQ("", ACLFile::get_permission_level(static_cast<ACLFile::PermissionLevel>(0)));
}

TEST(ACLFileGuards, RefusedArgumentsAndLongLines) {
    // Each case: an edit on a file; refused edits answer 3 and leave the file as it was; a
    // long line's later pieces are never read as a header or an entry.
    const std::string longTail(600, 'x');
    // A long line whose second piece starts like a stanza header and an entry of node1.
    const std::string longHeaderLike = "\t" + std::string(511, 'y') + "XELO.ManagedNode node1\n";
    // The smallest useful file: one stanza with one entry, which refused edits must leave
    // untouched.
    const std::string base = "XELO.ManagedNode\n\t                         node1\t* r \n";
    struct Case {
        const char* what;
        std::string before;
        Op op;
        std::string stanza;
        std::vector<Entry> entries;
        int rc;
        // An unchanged file is not the same as a refusal: a row can answer 0 and still leave this
        // empty, as when the stanza to delete is not found.
        std::string after;  // "" : unchanged
    };
    const std::string nodeLine = "\t                         node1\t* r \n";
    // Limits are tested from both sides: an identity of 128 characters is written without padding,
    // one of 129 is refused. The 511-character line is 1 tab, 5 characters of "node1" and 505 of
    // "z"; its identity is the whole run, so deleting node1 removes the short line before it and
    // keeps this one. Strings with a NUL byte are built with an explicit length (12 for
    // "\tnode2\0tail\n"), because a plain literal would end at the NUL. The last row shows that a
    // missing final newline is supplied before a new stanza is appended, with the caller's entry
    // ahead of the default ones.
    const std::vector<Case> cases = {
        {"empty identity", base, Op::Add, "XELO.ManagedNode", {{"", 2, 1, ""}}, 3, ""},
        {"identity with a blank", base, Op::Add, "XELO.ManagedNode", {{"a b", 2, 1, ""}}, 3, ""},
        {"identity with a tab", base, Op::Add, "XELO.ManagedNode", {{"a\tb", 2, 1, ""}}, 3, ""},
        {"identity with a newline adding a stanza",
         base,
         Op::Add,
         "XELO.ManagedNode",
         {{"node1\nEVIL\n\t*", 2, 3, ""}},
         3,
         ""},
        {"identity with a control character",
         base,
         Op::Add,
         "XELO.ManagedNode",
         {{"node\x01", 2, 1, ""}},
         3,
         ""},
        {"identity of 129 characters",
         base,
         Op::Add,
         "XELO.ManagedNode",
         {{std::string(129, 'a'), 2, 1, ""}},
         3,
         ""},
        {"deleting an identity of 129 characters",
         base,
         Op::DeleteEntries,
         "XELO.ManagedNode",
         {{std::string(129, 'a'), 0, 0, ""}},
         3,
         ""},
        {"deleting an identity with a blank",
         base,
         Op::DeleteEntries,
         "XELO.ManagedNode",
         {{"node1 x", 0, 0, ""}},
         3,
         ""},
        {"comment with a newline",
         base,
         Op::Add,
         "XELO.ManagedNode",
         {{"n2", 2, 1, "fine\nEVIL"}},
         3,
         ""},
        {"stanza starting with a digit", base, Op::Add, "1ABC", {{"n2", 2, 1, ""}}, 3, ""},
        {"stanza of two tokens",
         base,
         Op::Add,
         "XELO.ManagedNode extra",
         {{"n2", 2, 1, ""}},
         3,
         ""},
        {"stanza with a newline", base, Op::DeleteStanza, "OTHER\nXELO.ManagedNode", {}, 3, ""},
        {"empty stanza name", base, Op::DeleteStanza, "", {}, 3, ""},
        {"identity of 128 characters is taken",
         base,
         Op::Add,
         "XELO.ManagedNode",
         {{std::string(128, 'a'), 2, 1, ""}},
         0,
         "XELO.ManagedNode\n\t" + std::string(128, 'a') + "\t* r \n" + nodeLine},
        {"wildcard identity is taken",
         base,
         Op::Add,
         "XELO.ManagedNode",
         {{"*", 0, 3, ""}},
         0,
         "XELO.ManagedNode\n\t                             *\tC rw\n" + nodeLine},
        {"long line like a header is copied, not matched",
         longHeaderLike + base,
         Op::Add,
         "XELO.ManagedNode",
         {{"node1", 2, 3, ""}},
         0,
         longHeaderLike + "XELO.ManagedNode\n\t                         node1\t* rw\n"},
        {"line of 511 characters is an ordinary line",
         base + "\tnode1" + std::string(505, 'z') + "\n" + nodeLine,
         Op::DeleteEntries,
         "XELO.ManagedNode",
         {{"node1", 0, 0, ""}},
         0,
         "XELO.ManagedNode\n\tnode1" + std::string(505, 'z') + "\n" + nodeLine},
        {"a NUL byte inside an entry line is copied with the line",
         base + std::string("\tnode2\0tail\n", 12) + "OTHER\n",
         Op::DeleteEntries,
         "XELO.ManagedNode",
         {{"node1", 0, 0, ""}},
         0,
         "XELO.ManagedNode\n" + std::string("\tnode2\0tail\n", 12) + "OTHER\n"},
        {"a long line holding a NUL byte is still one long line",
         std::string("\t\0", 2) + std::string(510, 'y') + "OTHER node1\n" + base,
         Op::DeleteStanza,
         "OTHER",
         {},
         0,
         ""},
        {"long last line without a newline",
         base + "\t" + longTail,
         Op::Add,
         "OTHER",
         {{"n2", 2, 1, ""}},
         0,
         base + "\t" + longTail +
             "\nOTHER\n\t                            n2\t* r \n"
             "\t                root@LOCALHOST\t* rw # root on this node always has access\n"
             "\t                     LOCALHOST\t* r  # every one else on this node can read "
             "only\n"},
    };
    const std::string path = aclPath();
    for (const Case& c : cases) {
        writeFile(path, c.before);
        ACLFile acl(path.c_str());
        EXPECT_EQ(c.rc, run(acl, c.op, c.stanza.c_str(), c.entries)) << c.what;
        EXPECT_EQ(c.after.empty() ? c.before : c.after, readFile(path)) << c.what;
        // A refused edit must be turned down before the backup is made, so no ".orig" may appear.
        if (c.rc != 0) {
            EXPECT_FALSE(exists(path + ".orig")) << c.what;
        }
        // Removed so that the check for a missing backup in a later row does not see this one.
        unlink((path + ".orig").c_str());
    }

    // The two lengths are handled differently: an overlong identity is an error and leaves the
    // field empty, since a shortened one would name somebody else, but a comment of 200 characters
    // is merely cut to 128.
    StanzaEntry e;
    EXPECT_EQ(1, e.init(std::string(129, 'a').c_str(), ACLFile::ACL_BOTH, ACLFile::ACL_READ,
                        std::string(200, 'c').c_str()));
    EXPECT_STREQ("", e.identity);
    EXPECT_EQ(128u, strlen(e.comment));
    // The same object is initialised again, so the empty comment below also shows that the earlier
    // 128 characters do not survive.
    EXPECT_EQ(0, e.init(nullptr, ACLFile::ACL_BOTH, ACLFile::ACL_READ, nullptr));
    EXPECT_STREQ("", e.comment);

    ACLFile acl(path.c_str());
    // A count of 1 with no array behind it is refused like any other bad argument.
    EXPECT_EQ(3, acl.AddOrUpdateEntries("OTHER", nullptr, 1));
    EXPECT_EQ(3, acl.DeleteEntries("OTHER", nullptr, 1));
    EXPECT_EQ(3, acl.DeleteStanza(nullptr));
}

TEST(ACLFileGuards, LongLinesGoWholeByTheirIdentity) {
    // A line longer than 511 characters is judged by its first piece: a comment is kept, an
    // entry is kept or dropped whole by its identity, in every mode. A line whose identity does
    // not end within its first 511 characters, and a long line that WBX would read as a stanza
    // header where it decides the edit, cannot be judged: the edit answers 3, file unchanged.
    const std::string tail(600, 'x');
    const std::string header = "XELO.ManagedNode\n";
    const std::string nodeLine = "\t                         node1\t* r \n";
    const std::string longNode1 = "\tnode1 * rw # " + tail + "\n";
    const std::string longNode2 = "\tnode2 * rw # " + tail + "\n";
    const std::string longComment = "# " + tail + "\n";
    // Identities ending at the 511th character, and one character later.
    const std::string endsAt511 = "\t" + std::string(505, ' ') + "node1 * rw " + tail + "\n";
    const std::string endsAt512 = "\t" + std::string(506, ' ') + "node1 * rw " + tail + "\n";
    const std::string lateIdentity = "\t" + std::string(600, ' ') + "node1 * rw\n";
    // Long as well, but with nothing in it that could be an identity, so it is kept and does not
    // stop the edit.
    const std::string blankLong = "\t" + std::string(600, ' ') + "\n";
    // Starts with a letter in the first column, where entries have a tab and comments a "#", and
    // so looks like the start of another stanza.
    const std::string headerLike = "OTHER # " + tail + "\n";
    const std::string stanzaLike = "XELO.ManagedNode # " + tail + "\n";
    const std::string other = "OTHER\n\t                             a\t* r \n";
    // The line the editor writes for node1 with level 3; it differs from nodeLine in the level
    // columns.
    const std::string added = "\t                         node1\t* rw\n";
    struct Case {
        const char* what;
        std::string before;
        Op op;
        std::vector<Entry> entries;
        int rc;
        std::string after;  // "" : unchanged
        // Placed last with a default so that rows can leave it out; the row about "XELO.Nul" names
        // its own stanza.
        const char* stanza = "XELO.ManagedNode";
    };
    // A deletion removes one line for each identity passed: with three node1 lines and node1 given
    // twice, the first two go and the third stays. Identities match without regard to case. When a
    // whole stanza is removed, an entry whose identity lies too far along the line does not matter
    // and goes too, but a long header-like line does, because it decides whether the node2 line
    // after it still belongs to the stanza. Before the stanza, the same line is simply copied as
    // long as it does not name the stanza being edited.
    const std::vector<Case> cases = {
        {"removed stanza takes its long entry line",
         header + nodeLine + longNode1 + other,
         Op::DeleteStanza,
         {},
         0,
         other},
        {"removed stanza keeps its long comment",
         header + longComment + longNode2 + other,
         Op::DeleteStanza,
         {},
         0,
         longComment + other},
        {"removed last stanza takes its long last line without a newline",
         other + header + "\tnode1 * rw # " + tail,
         Op::DeleteStanza,
         {},
         0,
         other},
        {"deleting an identity drops its long line",
         header + longNode2 + longNode1 + nodeLine + other,
         Op::DeleteEntries,
         {{"NODE1", 0, 0, ""}},
         0,
         header + longNode2 + nodeLine + other},
        {"each deletion drops one line, long or short",
         header + nodeLine + longNode1 + nodeLine,
         Op::DeleteEntries,
         {{"node1", 0, 0, ""}, {"node1", 0, 0, ""}},
         0,
         header + nodeLine},
        {"adding replaces a long line of the identity",
         header + longNode1 + longComment + other,
         Op::Add,
         {{"node1", 2, 3, ""}},
         0,
         header + added + longComment + other},
        {"identity ending at the 511th character is judged",
         header + endsAt511 + other,
         Op::DeleteEntries,
         {{"node1", 0, 0, ""}},
         0,
         header + other},
        {"identity ending later cannot be judged",
         header + endsAt512 + other,
         Op::DeleteEntries,
         {{"node1", 0, 0, ""}},
         3,
         ""},
        {"identity beyond 511 characters cannot be judged, whatever is deleted",
         header + lateIdentity + other,
         Op::DeleteEntries,
         {{"node9", 0, 0, ""}},
         3,
         ""},
        {"identity beyond 511 characters cannot be judged when adding",
         header + lateIdentity + other,
         Op::Add,
         {{"node9", 2, 1, ""}},
         3,
         ""},
        {"identity beyond 511 characters in a removed stanza goes with it",
         header + lateIdentity + other,
         Op::DeleteStanza,
         {},
         0,
         other},
        {"identity beyond 511 characters outside the stanza is copied",
         other + lateIdentity + header + nodeLine,
         Op::DeleteEntries,
         {{"node1", 0, 0, ""}},
         0,
         other + lateIdentity + header},
        {"long line of blanks has no identity",
         header + blankLong + nodeLine,
         Op::DeleteEntries,
         {{"node1", 0, 0, ""}},
         0,
         header + blankLong},
        {"long header-like line inside the stanza cannot be judged",
         header + nodeLine + headerLike + "\tnode2\t* r \n",
         Op::DeleteEntries,
         {{"node2", 0, 0, ""}},
         3,
         ""},
        {"long header-like line inside a removed stanza cannot be judged",
         header + nodeLine + headerLike + "\tnode2\t* r \n",
         Op::DeleteStanza,
         {},
         3,
         ""},
        {"long header naming the stanza cannot be judged",
         other + stanzaLike + nodeLine,
         Op::DeleteStanza,
         {},
         3,
         ""},
        {"long header naming the stanza cannot be judged when adding",
         other + stanzaLike + nodeLine,
         Op::Add,
         {{"node2", 2, 1, ""}},
         3,
         ""},
        {"long header of another stanza before it is copied",
         headerLike + "\tnode1\t* r \n" + header + nodeLine,
         Op::DeleteEntries,
         {{"node1", 0, 0, ""}},
         0,
         headerLike + "\tnode1\t* r \n" + header},
        // Names and identities run over the whole line: a NUL byte is part of them.
        {"stanza name followed by a NUL byte is another stanza",
         std::string("XELO.Nul\0more\n", 14) + nodeLine + other,
         Op::DeleteStanza,
         {},
         0,
         "",
         "XELO.Nul"},
        {"identity followed by a NUL byte is another identity",
         header + std::string("\tnode1\0x\t* r \n", 14) + other,
         Op::DeleteEntries,
         {{"node1", 0, 0, ""}},
         0,
         ""},
        {"long line with a NUL byte in its identity",
         header + std::string("\tnode1\0", 7) + longNode2 + other,
         Op::DeleteEntries,
         {{"node1", 0, 0, ""}},
         0,
         ""},
    };
    const std::string path = aclPath();
    for (const Case& c : cases) {
        writeFile(path, c.before);
        ACLFile acl(path.c_str());
        EXPECT_EQ(c.rc, run(acl, c.op, c.stanza, c.entries)) << c.what;
        // For refused rows this proves that nothing was partly written: the text before the line
        // that could not be judged is intact too.
        EXPECT_EQ(c.after.empty() ? c.before : c.after, readFile(path)) << c.what;
        if (c.rc != 0) {
            EXPECT_FALSE(exists(path + ".orig")) << c.what;
        }
        unlink((path + ".orig").c_str());
    }
}

TEST(ACLFileSwap, BackupIsTakenOncePerObject) {
    const std::string path = aclPath();
    const std::string first = "OTHER\n\t                             a\t* r \n";
    writeFile(path, first);
    // A backup left by someone else must not be mistaken for this object's own; the first edit has
    // to overwrite it.
    writeFile(path + ".orig", "stale backup\n");
    ACLFile acl(path.c_str());
    std::vector<Entry> b = {{"b", 2, 1, ""}};
    ASSERT_EQ(0, run(acl, Op::Add, "OTHER", b));
    const std::string second = readFile(path);
    // If the first edit had changed nothing, the backup check below could not tell the first state
    // from the second.
    ASSERT_NE(first, second);
    ASSERT_EQ(0, run(acl, Op::DeleteEntries, "OTHER", {{"a", 0, 0, ""}}));
    EXPECT_EQ(first, readFile(path + ".orig"));  // still the file before the first edit

    ACLFile next(path.c_str());
    // The stanza does not exist, so the content stays the same, yet the edit still runs to the end
    // and renews the backup. That is why both files compare equal afterwards.
    ASSERT_EQ(0, next.DeleteStanza("Missing"));
    EXPECT_EQ(readFile(path), readFile(path + ".orig"));  // a new object, a new backup
    struct stat live, orig;
    ASSERT_EQ(0, stat(path.c_str(), &live));
    ASSERT_EQ(0, stat((path + ".orig").c_str(), &orig));
    // Equal content could also come from two names for one file; different inode numbers rule that
    // out.
    EXPECT_NE(live.st_ino, orig.st_ino);  // the live file was replaced; the backup is the old
}

TEST(ACLFileSwap, EmptyResultIsNeverSwappedIn) {
    const std::string path = aclPath();
    const std::string only = "XELO.ManagedNode\n\t                         node1\t* r \n";
    writeFile(path, only);
    ACLFile acl(path.c_str());
    // Removing the only stanza would leave zero bytes. An empty file counts as missing and would
    // be refilled from the template at the next edit, so the editor answers 4 and keeps the old
    // content.
    EXPECT_EQ(4, acl.DeleteStanza("XELO.ManagedNode"));
    EXPECT_EQ(only, readFile(path));
    // No work file is left behind.
    for (const auto& f :
         std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
        EXPECT_EQ(std::string::npos, f.path().string().find(".new_file")) << f.path();
}

TEST(ACLFileSwap, ModeAndOwnerAreKept) {
    const std::string path = aclPath();
    struct Case {
        mode_t mode;
        mode_t umask;
    };
    // The mode must come from the old file, not from the umask: a file created with 0644 under
    // umask 077 would end up as 0600. The 0444 row shows that a file without write permission is
    // still edited, and its mode kept.
    const Case cases[] = {{0640, 022}, {0600, 0}, {0644, 077}, {0444, 022}};
    for (const Case& c : cases) {
        writeFile(path, "OTHER\n");
        ASSERT_EQ(0, chmod(path.c_str(), c.mode));
        // Giving a file to another owner needs root, so that half of the test is left out for
        // ordinary users. As root, a newly created file would belong to root unless the editor
        // passes the old owner on.
        bool changeOwner = geteuid() == 0;
        if (changeOwner) {
            ASSERT_EQ(0, chown(path.c_str(), 65534, 65534));
        }
        mode_t old = umask(c.umask);
        ACLFile acl(path.c_str());
        int rc = run(acl, Op::Add, "OTHER", {{"n", 2, 1, ""}});
        // The umask belongs to the whole process, so it is restored before any check that could
        // leave the test early.
        umask(old);
        EXPECT_EQ(0, rc);
        struct stat st;
        ASSERT_EQ(0, stat(path.c_str(), &st));
        // The mask removes the file type bits from st_mode and leaves the permission, set-id and
        // sticky bits.
        EXPECT_EQ(c.mode, st.st_mode & 07777);
        if (changeOwner) {
            EXPECT_EQ(65534u, st.st_uid);
            EXPECT_EQ(65534u, st.st_gid);
        }
        // Shows that the edit really replaced the content; an untouched file would keep its mode
        // and owner trivially.
        EXPECT_NE("OTHER\n", readFile(path));
        unlink((path + ".orig").c_str());
    }
}

TEST(ACLFileAvailability, MissingOrEmptyFileComesFromTheTemplate) {
    const std::string path = aclPath();
    const std::string tmpl = templatePath();
    const std::string templateText = "# the WBX template\nOTHER\n";
    struct Case {
        const char* what;
        bool fileExists;  // as an empty file
        bool templateExists;
        int rc;
    };
    // The outcome depends on the template alone: with it the edit succeeds, without it the answer
    // is 1, whether the file was missing or empty.
    const Case cases[] = {
        {"missing file, template", false, true, 0},
        {"empty file, template", true, true, 0},
        {"missing file, no template", false, false, 1},
        {"empty file, no template", true, false, 1},
    };
    for (const Case& c : cases) {
        // The file, its backup and the template are all removed first, so each row starts from
        // exactly the state it describes.
        unlink(path.c_str());
        unlink((path + ".orig").c_str());
        unlink(tmpl.c_str());
        if (c.fileExists) writeFile(path, "");
        if (c.templateExists) writeFile(tmpl, templateText);
        ACLFile acl(nullptr);  // the default file under the root
        EXPECT_EQ(path, acl.path());
        EXPECT_EQ(c.rc, run(acl, Op::Add, "OTHER", {{"n", 2, 1, ""}})) << c.what;
        if (c.rc == 0) {
            // OTHER is the last line of the template, so the new entry lands at the very end of
            // the file.
            EXPECT_EQ(templateText + "\t                             n\t* r \n", readFile(path))
                << c.what;
            // The template is only copied from; the edit must not reach it.
            EXPECT_EQ(templateText, readFile(tmpl)) << c.what;
        } else {
            // This holds for the row that began with an empty file too: that file is gone after
            // the failed edit.
            EXPECT_FALSE(exists(path)) << c.what << ": no file is left behind";
        }
    }
}

TEST(ACLFileAvailability, PathsThatDoNotFitAreRefused) {
    // The work name "<path>.new_file" must fit in 512 characters: a path of 503 does, 504 not.
    const std::string root = nimba::rooted("/");
    // Builds a path of exactly n characters. Directories grow by 151 characters (a slash and 150
    // letters) while more than 200 are still to fill, so the final name has at most 199. This
    // keeps every name made here below the usual limit of 255, and only the total length is put to
    // the test.
    auto pathOfLength = [&](size_t n) {
        std::string dir = root + "deep";
        while (dir.size() + 200 < n) dir += "/" + std::string(150, 'd');
        makeDirs(dir);
        return dir + "/" + std::string(n - dir.size() - 1, 'f');
    };
    // The suffix has 9 characters: 503 + 9 = 512 fits, 504 + 9 = 513 does not.
    const std::string fits = pathOfLength(503), tooLong = pathOfLength(504);
    ASSERT_EQ(503u, fits.size());
    ASSERT_EQ(504u, tooLong.size());
    writeFile(fits, "OTHER\n");
    ACLFile ok(fits.c_str());
    // An absent stanza is enough here: the edit still needs the work file, and the content does
    // not matter.
    EXPECT_EQ(0, ok.DeleteStanza("OTHER2"));
    ACLFile refused(tooLong.c_str());
    // No array with a count of 0, so the answer 1 comes from the path and not from the entries.
    EXPECT_EQ(1, refused.AddOrUpdateEntries("OTHER", nullptr, 0));
    EXPECT_EQ(1, refused.DeleteStanza("OTHER"));
    // The refusal must come before the step that would create a missing file from the template.
    EXPECT_FALSE(exists(tooLong));
    EXPECT_FALSE(exists(tooLong + ".orig"));
}

TEST(ACLFileLocking, LockHeldByAnotherProcessAnswers2) {
    const std::string path = aclPath();
    const std::string content = "OTHER\n\t                             a\t* r \n";
    writeFile(path, content);
    // From here until release the lock belongs to someone else, and both kinds of edit must give
    // up without touching anything.
    LockHolder holder(path);
    ACLFile acl(path.c_str());
    EXPECT_EQ(2, run(acl, Op::Add, "OTHER", {{"b", 2, 1, ""}}));
    EXPECT_EQ(2, acl.DeleteStanza("OTHER"));
    EXPECT_EQ(content, readFile(path));
    // The backup may be taken only under the lock; otherwise it could catch another editor's
    // half-finished state.
    EXPECT_FALSE(exists(path + ".orig"));
    holder.release();
    // The same object succeeds once the lock is free, so a busy answer leaves nothing behind that
    // blocks a later try.
    EXPECT_EQ(0, run(acl, Op::Add, "OTHER", {{"b", 2, 1, ""}}));
}

// True once some descriptor of this process names path (the editor opened it).
bool processHasOpen(const std::string& path) {
    // Linux lists a process's open descriptors here as symbolic links to the files they refer to.
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        // Another thread may close a descriptor between the listing and the read. With an error
        // code the call then returns an empty path, which matches nothing, instead of throwing.
        std::error_code ec;
        if (std::filesystem::read_symlink(fd.path(), ec).string() == path) return true;
    }
    return false;
}

TEST(ACLFileLocking, EditorWaitingOnAReplacedFileEditsTheNewOne) {
    const std::string path = aclPath();
    writeFile(path, "OTHER\n");
    // The lock is taken before the editor thread starts, so that thread is certain to find it
    // held.
    LockHolder other(path);
    // Written by the editor thread and read only after join, so it needs no lock of its own.
    int rc = -99;
    // Once the file is replaced, the descriptor this thread waits on refers to the old, unlinked
    // file. The editor has to notice this and open the path again; an edit based on the old
    // content would wipe out the "theirs" entry.
    std::thread editor([&] {
        ACLFile acl(path.c_str());
        rc = run(acl, Op::Add, "OTHER", {{"mine", 2, 1, ""}});
    });
    while (!processHasOpen(path)) std::this_thread::yield();
    // The other editor renames its result over the file the waiting editor has open.
    other.replaceAndRelease("OTHER\n\t                        theirs\t* r \n");
    editor.join();
    EXPECT_EQ(0, rc);
    // Both entries must be present. "mine" stands first because new entries go directly below the
    // header, which also shows that it was added after the replacement.
    EXPECT_EQ(
        "OTHER\n\t                          mine\t* r \n\t                        theirs\t* r \n",
        readFile(path));
}

// One worker: adds its identities one edit at a time (a new editor per edit, as the daemon
// does), deletes every third one again, and retries an edit that found the lock busy.
int worker(const std::string& path, int proc, int thread, int edits) {
    for (int n = 0; n < edits; ++n) {
        char id[64];
        snprintf(id, sizeof id, "p%dt%dn%d", proc, thread, n);
        // Even numbers go to OTHER and odd ones to XELO.ManagedNode; the final check recomputes
        // the stanza by the same rule.
        const char* stanza = (n % 2) ? "XELO.ManagedNode" : "OTHER";
        StanzaEntry e;
        e.init(id, ACLFile::ACL_BOTH, ACLFile::ACL_READ, "stress");
        int rc;
        // Only a busy lock (2) is tried again; any other failure ends the worker at once.
        do {
            ACLFile acl(path.c_str());
            rc = acl.AddOrUpdateEntries(stanza, &e, 1);
        } while (rc == 2);
        // The offsets tell the two steps apart in the exit status: 13 is a refused addition, 21 a
        // deletion that found no usable file.
        if (rc != 0) return 10 + rc;
        // With 12 edits this picks n = 2, 5, 8 and 11, so each thread leaves 8 identities behind.
        if (n % 3 == 2) {
            const char* ids[] = {id};
            do {
                ACLFile acl(path.c_str());
                rc = acl.DeleteEntries(stanza, ids, 1);
            } while (rc == 2);
            if (rc != 0) return 20 + rc;
        }
    }
    return 0;
}

TEST(ACLFileLocking, ConcurrentEditorsLoseNothing) {
    const std::string path = aclPath();
    writeFile(path, "# shared file\nOTHER\nXELO.ManagedNode\n");
    // Together with this process there are 4 processes of 4 threads with 12 additions each: 192
    // additions and 64 deletions, which leaves 128 entries.
    const int procs = 3, threads = 4, edits = 12;
    std::vector<pid_t> children;
    // Empties the output buffers before forking, so that the children do not start with a copy of
    // pending text.
    fflush(nullptr);
    for (int p = 0; p < procs; ++p) {
        // All children are forked before this process starts its own threads. A forked child has
        // only the calling thread, and a lock that another thread held at that moment would stay
        // locked in it for good.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::vector<std::thread> ts;
            // Each thread writes its own slot, so no lock is needed. The start value -1 makes a
            // thread that stored no result count as failed.
            std::vector<int> results(threads, -1);
            for (int t = 0; t < threads; ++t)
                ts.emplace_back([&, t] { results[t] = worker(path, p, t, edits); });
            for (auto& t : ts) t.join();
            // Children leave through _exit, which skips the exit handlers and the test framework's
            // closing work; those belong to the parent process. The first non-zero result becomes
            // the exit status.
            for (int r : results)
                if (r != 0) _exit(r);
            _exit(0);
        }
        children.push_back(pid);
    }
    // This process edits too, from its own threads.
    std::vector<std::thread> ts;
    std::vector<int> results(threads, -1);
    // This process uses the number procs, one above the children's, so its identities cannot
    // collide with theirs. Several threads per process matter because the lock has to keep out
    // threads of the same process as well as other processes.
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([&, t] { results[t] = worker(path, procs, t, edits); });
    for (auto& t : ts) t.join();
    for (int r : results) EXPECT_EQ(0, r);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is asked first; a child
        // killed by a signal fails here as well.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    // Well formed: the comment, two headers, and entry lines of the editor's form only; every
    // identity still added is there exactly once, in its stanza; every deleted one is gone.
    std::istringstream in(readFile(path));
    std::string line, stanza;
    std::map<std::string, std::string> seen;
    // An entry line of the workers: a tab, blanks, the identity, then the fixed columns.
    auto identityOf = [](const std::string& l) -> std::string {
        // The part after the identity is the same for all workers: type "*", level "r" in two
        // columns, then the comment.
        const std::string tail = "\t* r  # stress";
        if (l.size() <= tail.size() + 1 || l[0] != '\t' ||
            l.compare(l.size() - tail.size(), tail.size(), tail) != 0)
            return "";
        // A non-blank character is sure to be found, at the latest the tab that starts the tail.
        // For "p0t0n0" (6 characters after 24 blanks) start is 25; for a line of blanks alone the
        // identity comes out empty.
        size_t start = l.find_first_not_of(' ', 1);
        std::string id = l.substr(start, l.size() - tail.size() - start);
        // A blank or tab inside the identity means that two lines ran together, so the line is
        // reported as malformed.
        return id.find_first_of(" \t") == std::string::npos ? id : "";
    };
    int headers = 0;
    std::getline(in, line);
    EXPECT_EQ("# shared file", line);
    while (std::getline(in, line)) {
        std::string id = identityOf(line);
        if (line == "OTHER" || line == "XELO.ManagedNode") {
            stanza = line;
            // Counted because a header written twice would otherwise pass as well formed.
            ++headers;
        } else if (!id.empty()) {
            // emplace does not insert a key that is already there, so an entry written twice fails
            // here. The stanza stored with it is the last header read.
            EXPECT_TRUE(seen.emplace(id, stanza).second) << "twice: " << id;
        } else {
            ADD_FAILURE() << "malformed line: " << line;
        }
    }
    EXPECT_EQ(2, headers);
    size_t expected = 0;
    // The bound includes procs, the number this process used for its own workers.
    for (int p = 0; p <= procs; ++p) {
        for (int t = 0; t < threads; ++t) {
            for (int n = 0; n < edits; ++n) {
                std::string id =
                    "p" + std::to_string(p) + "t" + std::to_string(t) + "n" + std::to_string(n);
                auto it = seen.find(id);
                if (n % 3 == 2) {
                    EXPECT_TRUE(it == seen.end()) << "deleted but present: " << id;
                } else {
                    // Ends at 4 * 4 * 8 = 128.
                    ++expected;
                    ASSERT_TRUE(it != seen.end()) << "lost: " << id;
                    EXPECT_EQ((n % 2) ? "XELO.ManagedNode" : "OTHER", it->second) << id;
                }
            }
        }
    }
    // The loop above looks only for identities it can name; equal sizes also rule out entries that
    // no worker was meant to leave.
    EXPECT_EQ(expected, seen.size());
}

}  // namespace
