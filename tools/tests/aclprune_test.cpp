// aclprune, run as a program: its output and its exit statuses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "acl_test_util.h"
#include "fresh_root.h"
#include "golden.h"
#include "run_program.h"

using namespace acltest;

namespace {

// The program prints argv[0] in its usage text, so the expected text is built for the full path
// the cases run, not for the bare command name.
std::string usageOf(const std::string& name) {
    return nimba::testing::goldenText(std::string(ACLPRUNE_GOLDEN_DIR) + "/usage.txt", name);
}

// One comment line and three stanzas, each a name at the start of a line with a tab-indented entry
// below. With three, a case can take out the first or the middle one and show that its neighbours
// stay. The results are compared byte for byte, so the padding inside the entries counts.
const std::string kFile =
    "# acl\nOTHER\n\t                             a\t* r \nXELO.ManagedNode\n"
    "\t                         node1\t* r \nXELO.NodeGroup\n\t     *\tC rw\n";

// Tells a file that was replaced from one that was left alone even when the text is the same. 0
// stands for a path that cannot be examined.
ino_t inodeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(Aclprune, OptionsAndRemovals) {
    const std::string program = nimba::testing::binaryDir() + "/tools/aclprune";
    const std::string path = aclPath();
    const std::string missing = path + ".missing";
    const std::string usage = usageOf(program);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        // The status as the parent process receives it, which is only the low eight bits: 666 - 2
        // * 256 = 154.
        int status;
        std::string out;
        std::string after;  // the file afterwards
        bool backup;        // a backup of the original is there
    };
    // kFile without its middle stanza: the name line and its entry go together, and the comment
    // line and both neighbours stay as they were.
    const std::string removed =
        "# acl\nOTHER\n\t                             a\t* r \nXELO.NodeGroup\n\t     *\tC rw\n";
    // With "-v alone" the removal loop has no names to run over, so the combined result stays 0
    // and the success line is printed with no backup made. In "bad stanza name" the results are 0
    // for OTHER and 3 for 1bad, 0 | 3 = 3, and the first removal stays in the file. "default file"
    // passes no -f yet is checked through path, so aclPath() has to name the built-in default
    // location.
    const Case cases[] = {
        {"no arguments", {}, 1, usage, kFile, false},
        {"-h", {"-h"}, 0, usage, kFile, false},
        {"unknown option", {"-x", "OTHER"}, 154, usage, kFile, false},
        {"-f without a value", {"-f"}, 154, usage, kFile, false},
        {"-v alone",
         {"-v", "-f", path},
         0,
         "success! Original file has been backed up to " + path + ".orig\n",
         kFile,
         false},
        {"two names, the second absent",
         {"-v", "-f", path, "XELO.ManagedNode", "Absent"},
         0,
         "removing stanza \"XELO.ManagedNode\" from ACL file " + path + "\n" +
             "removing stanza \"Absent\" from ACL file " + path + "\n" +
             "success! Original file has been backed up to " + path + ".orig\n",
         removed,
         true},
        {"quiet removal", {"-f" + path, "XELO.ManagedNode"}, 0, "", removed, true},
        {"default file",
         {"-v", "XELO.ManagedNode"},
         0,
         "removing stanza \"XELO.ManagedNode\" from ACL file /var/qz/cfg/qzwbx.acls\n"
         "success! Original file has been backed up to /var/qz/cfg/qzwbx.acls.orig\n",
         removed,
         true},
        {"missing file with -v",
         {"-v", "-f", missing, "OTHER"},
         1,
         "removing stanza \"OTHER\" from ACL file " + missing + "\n" + "File \"" + missing +
             "\" not valid\n",
         kFile,
         false},
        {"missing file without -v", {"-f", missing, "OTHER"}, 1, "", kFile, false},
        {"bad stanza name",
         {"-v", "-f", path, "OTHER", "1bad"},
         3,
         "removing stanza \"OTHER\" from ACL file " + path + "\n" +
             "removing stanza \"1bad\" from ACL file " + path + "\n" +
             "Unexpected return value from ACLFile::DeleteStanza() of 3\n",
         "# acl\nXELO.ManagedNode\n\t                         node1\t* r \nXELO.NodeGroup\n"
         "\t     *\tC rw\n",
         true},
        {"bad stanza name without -v", {"-f", path, "bad name"}, 3, "", kFile, false},
    };
    for (const Case& c : cases) {
        writeFile(path, kFile);
        // A backup left by the case before would make a case that expects none fail.
        unlink((path + ".orig").c_str());
        unlink(templatePath().c_str());
        // Taken after writeFile, so that the number belongs to the file the program is about to
        // see.
        ino_t before = inodeOf(path);
        nimbatest::ProgramResult r = nimbatest::runProgram(program, c.args);
        EXPECT_EQ(c.status, r.status) << c.what;
        EXPECT_EQ(c.out, r.out) << c.what;
        EXPECT_EQ(c.after, readFile(path)) << c.what;
        EXPECT_EQ(c.backup, exists(path + ".orig")) << c.what;
        if (c.backup) {
            // This holds after two removals as well: the backup is the file before the first one,
            // not the state between them.
            EXPECT_EQ(kFile, readFile(path + ".orig")) << c.what;
        } else {
            EXPECT_EQ(before, inodeOf(path)) << c.what << ": the file was not rewritten";
        }
        // A failed removal must not leave a new file behind under the missing name.
        EXPECT_FALSE(exists(missing)) << c.what;
    }
}

TEST(Aclprune, FileThatCannotBeRewrittenIsAnOtherError) {
    // The file is there but no edited copy can take its place: status 3, not 1 ("no such ACL
    // file"), and the file stays as it was. A name of 250 characters leaves no room for the
    // work file's name beside it, whoever runs the command; permissions stop only others.
    const std::string program = nimba::testing::binaryDir() + "/tools/aclprune";
    const std::string dir = std::filesystem::path(aclPath()).parent_path().string();
    struct Case {
        const char* what;
        std::string path;
        std::function<void()> prepare;
        int status;
    };
    // The returned function keeps its own copy of the path, because it runs later in the loop,
    // when the temporary string passed here is gone.
    auto fileAt = [](const std::string& path) { return [path] { writeFile(path, kFile); }; };
    std::vector<Case> cases = {
        {"name too long for a work file beside it", dir + "/" + std::string(250, 'a'),
         fileAt(dir + "/" + std::string(250, 'a')), 3},
        // For contrast, no such file: a directory in its place, a path through a regular file.
        {"a directory in place of the file", dir + "/is_a_directory",
         [&] { makeDirs(dir + "/is_a_directory"); }, 1},
        {"a path through a regular file", dir + "/plain/qzwbx.acls", fileAt(dir + "/plain"), 1},
    };
    if (geteuid() != 0) {
        cases.push_back({"unwritable file", dir + "/readonly_file",
                         [&] {
                             writeFile(dir + "/readonly_file", kFile);
                             chmod((dir + "/readonly_file").c_str(), 0444);
                         },
                         3});
        cases.push_back({"unwritable directory", dir + "/ro/qzwbx.acls",
                         [&] {
                             makeDirs(dir + "/ro");
                             writeFile(dir + "/ro/qzwbx.acls", kFile);
                             // Write permission is taken away last, since the file inside could
                             // not be created after that.
                             chmod((dir + "/ro").c_str(), 0555);
                         },
                         3});
    }
    for (const Case& c : cases) {
        std::error_code ec;
        c.prepare();
        nimbatest::ProgramResult r = nimbatest::runProgram(program, {"-v", "-f", c.path, "OTHER"});
        EXPECT_EQ(c.status, r.status) << c.what;
        const std::string said = "removing stanza \"OTHER\" from ACL file " + c.path + "\n";
        // The editor answers 1 in every case here, and the exit status depends on whether the path
        // is a regular file. If it is, the status becomes 3, but the message still shows the
        // editor's own 1.
        EXPECT_EQ(said + (c.status == 1 ? "File \"" + c.path + "\" not valid\n"
                                        : "Unexpected return value from "
                                          "ACLFile::DeleteStanza() of 1\n"),
                  r.out)
            << c.what;
        // The error code overload keeps a path that cannot be examined from throwing; such paths
        // and the directory have no content to compare.
        if (std::filesystem::is_regular_file(c.path, ec)) {
            EXPECT_EQ(kFile, readFile(c.path)) << c.what;
        }
        EXPECT_EQ(c.status, nimbatest::runProgram(program, {"-f", c.path, "OTHER"}).status)
            << c.what << " (quiet)";
    }
    // Under root this directory was never made, and the call then fails without effect.
    chmod((dir + "/ro").c_str(), 0755);  // let the test root be removed
}

TEST(Aclprune, LockHeldAndFailedSwap) {
    const std::string program = nimba::testing::binaryDir() + "/tools/aclprune";
    const std::string path = aclPath();
    writeFile(path, kFile);
    {
        // The holder lives only inside this block, so the lock is free again for the second run
        // below, which has to get as far as the swap.
        LockHolder holder(path);
        nimbatest::ProgramResult r = nimbatest::runProgram(program, {"-f", path, "OTHER"});
        EXPECT_EQ(2, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(kFile, readFile(path));
    }
    // Removing the only stanza of a file would leave it empty: the swap fails (4), status 3.
    const std::string only = "XELO.ManagedNode\n\t                         node1\t* r \n";
    writeFile(path, only);
    nimbatest::ProgramResult r =
        nimbatest::runProgram(program, {"-v", "-f", path, "XELO.ManagedNode"});
    // The single result 4 is none of 0, 1 and 2, so it becomes status 3, while the verbose line
    // prints the 4 itself.
    EXPECT_EQ(3, r.status);
    EXPECT_EQ("removing stanza \"XELO.ManagedNode\" from ACL file " + path + "\n" +
                  "Unexpected return value from ACLFile::DeleteStanza() of 4\n",
              r.out);
    EXPECT_EQ(only, readFile(path));
}

}  // namespace
