// credkeep run as a program, its password typed at a pseudo-terminal: what it stores, shows
// and lists, what it refuses, and that the power plug-in's decryption library gives back the
// very password that was typed.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fresh_root.h"
#include "mss/credential_store.h"
#include "pty_program.h"

namespace fs = std::filesystem;
using credtest::PtyProgram;

namespace {

struct Result {
    // The start value is also what PtyProgram::wait answers for a program that did not exit
    // normally, so a Result that was not filled in cannot pass for exit status 0.
    int status = -1;
    std::string out, err;
};

std::string program() { return nimba::testing::binaryDir() + "/hw/cmds/credkeep"; }

// The path ends in a slash: the tests append an entry name directly, and cut the last character
// off where they need the directory itself.
std::string store() { return nimba::mss::storeDirectory(); }

// A file that cannot be opened reads as an empty string, so comparing two reads does not by itself
// prove that the file exists.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat looks at a symbolic link itself and not at its target. A missing path gives 0, which no
// test expects as a mode.
mode_t modeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The messages as the command prints them (its name is "credkeep").
const std::string kUsage = "credkeep: Usage: credkeep [-h]|[host_name|ip_address [user_id]]\n";
const std::string kArgs = "credkeep: 2561-738 Incorrect number of arguments entered.\n";
const std::string kCreated = "credkeep: Entry created.\n";
const std::string kUpdated = "credkeep: Entry updated.\n";
const std::string kNotFound = "credkeep: 2561-736 Entry not found.\n";
const std::string kCannotStore = "credkeep: 2561-740 Unable to store entry.\n";
const std::string kFull = "credkeep: File system /qvdata is full.\n";
const std::string kBadKey = "credkeep: 2561-743 Error generating encryption key.\n";
const std::string kBadPassword = "credkeep: 2561-744 Error encrypting password.\n";
const std::string kTerminal = "credkeep: 2561-742 Unable to set terminal echo state.\n";
// With echo off the typed Enter does not show, so the texts that follow an input bring their own
// line break.
const std::string kMismatch = "\nMismatch - try again\n";
const std::string kPrompt = "Password: ";
const std::string kVerify = "\nVerifying, please re-enter password: ";

// A function and not a constant, so that the store's path is asked for while a test runs and not
// during static initialization.
std::string permissionMessage() {
    return "credkeep: 2561-741 File access permissions for " + store() + " violated.\n";
}

std::string listLine(const std::string& entry, const std::string& user) {
    char line[600];
    snprintf(line, sizeof line, "%-15s   %s\n", entry.c_str(), user.c_str());
    return line;
}

// Runs credkeep without typing anything.
Result run(const std::vector<std::string>& args,
           PtyProgram::Input input = PtyProgram::Input::Terminal) {
    PtyProgram p(program(), args, input);
    EXPECT_TRUE(p.started());
    Result r;
    // Nothing is typed and the input stays open, and the poll inside has no time limit: a command
    // that did prompt would wait here and the test would hang instead of failing.
    r.status = p.wait();
    r.out = p.out;
    r.err = p.err;
    return r;
}

// Runs credkeep host user, typing each line at the prompt it belongs to (the password, then
// its repetition, and again after a mismatch).
Result create(const std::string& host, const std::string& user,
              const std::vector<std::string>& lines, std::string* echoed = nullptr) {
    PtyProgram p(program(), {host, user});
    EXPECT_TRUE(p.started());
    termios before{};
    EXPECT_TRUE(p.terminalModes(&before));
    for (size_t i = 0; i < lines.size(); ++i) {
        // Even lines answer the password prompt and odd ones the repetition. waitFor consumes what
        // it matched, so after a mismatch the third line waits for a second "Password: " and is
        // not satisfied by the first. If the program closes standard error early, the rest stays
        // untyped and the result is still collected.
        if (!p.waitFor(i % 2 == 0 ? kPrompt : kVerify)) break;
        p.send(lines[i] + "\n");
    }
    Result r;
    r.status = p.wait();
    r.out = p.out;
    r.err = p.err;
    // Whatever happened, the terminal is as it was.
    termios after{};
    EXPECT_TRUE(p.terminalModes(&after));
    // Only the local flags are compared; they hold the echo, line editing and signal settings that
    // a password prompt switches off.
    EXPECT_EQ(before.c_lflag, after.c_lflag);
    // Read after the program has ended, so an echo of the typed lines would already be waiting at
    // the master side.
    if (echoed != nullptr) *echoed = p.echoed();
    return r;
}

// What libdecrypt.so, loaded from the root as the plug-in loads it, gives back for an entry:
// its name and the bytes after the entry's first blank.
std::string decrypt(const std::string& entry) {
    const std::string lib = nimba::testing::currentRoot().file("/opt/nimba/lib/libdecrypt.so");
    void* h = dlopen(lib.c_str(), RTLD_NOW);
    // An ASSERT macro returns without a value and cannot be used in a function that answers a
    // string, hence the expectation followed by an explicit return.
    EXPECT_NE(nullptr, h) << dlerror();
    if (h == nullptr) return "<no library>";
    auto fn = reinterpret_cast<int (*)(const char*, char*, const signed char*, int)>(
        dlsym(h, "pw_decrypt"));
    const std::string content = readFile(store() + entry);
    // An entry is the user, one blank, then the encrypted bytes, which may hold blanks themselves;
    // so the first blank is the one that counts. For "admin " find gives 5 and the data starts at
    // 6. Without a blank npos + 1 wraps to 0 and the whole content is passed.
    const std::string data = content.substr(content.find(' ') + 1);
    char out[256] = "";
    int rc = fn(entry.c_str(), out, reinterpret_cast<const signed char*>(data.data()),
                static_cast<int>(data.size()));
    dlclose(h);
    return rc == 0 ? out : "<failed>";
}

class CredKeepTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The store directory's mode 0600 (no search bit) leaves it to root.
        if (geteuid() != 0) GTEST_SKIP() << "credkeep's store (mode 0600) is usable by root only";
        fs::create_directories(nimba::testing::currentRoot().file("/etc"));
        std::ofstream(nimba::testing::currentRoot().file("/etc/hosts"))
            << "10.20.30.40 spnode1.test spnode1\n10.20.30.41 spnode2\n";
    }
};

TEST_F(CredKeepTest, StoresUpdatesShowsAndLists) {
    std::string echoed;
    Result r = create("spnode1", "admin", {"pw one", "pw one"}, &echoed);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kPrompt + kVerify + "\n" + kCreated, r.err);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("", echoed);  // echo was off
    // The store was made 0600; the entry is named by the address, the key beside it.
    EXPECT_EQ(0600u, modeOf(store().substr(0, store().size() - 1)));
    EXPECT_EQ(0400u, modeOf(store() + "10.20.30.40"));
    EXPECT_EQ(0400u, modeOf(store() + ".key"));
    EXPECT_FALSE(fs::exists(store() + "10.20.30.40.shadow"));
    const std::string first = readFile(store() + "10.20.30.40");
    EXPECT_EQ(0u, first.find("admin "));
    EXPECT_EQ(first.npos, first.find("pw one"));
    // Encryption adds a fixed number of bytes: 6 for "admin ", 6 for "pw one", plus
    // MSS_ENC_OVERHEAD.
    EXPECT_EQ(std::string("admin ").size() + 6 + MSS_ENC_OVERHEAD, first.size());
    EXPECT_EQ("pw one", decrypt("10.20.30.40"));

    const std::string key = readFile(store() + ".key");
    // The address names the same entry that spnode1 resolved to, so this replaces it, user
    // included, and the message is "updated" instead of "created".
    r = create("10.20.30.40", "root", {"pw two", "pw two"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kPrompt + kVerify + "\n" + kUpdated, r.err);
    EXPECT_EQ("pw two", decrypt("10.20.30.40"));
    EXPECT_EQ(key, readFile(store() + ".key"));  // the key is kept

    // The .invalid domain is reserved and does not resolve, so the entry keeps the name as it was
    // typed.
    r = create("nohost.invalid", "op", {"x", "x"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("x", decrypt("nohost.invalid"));

    // Leftovers that are no entries are not listed.
    std::ofstream(store() + "old.shadow") << "ghost y";
    std::ofstream(store() + ".hidden") << "ghost y";
    // Without a blank there is no user to show: the listing leaves this file out, and asking for
    // it by name answers "not found".
    std::ofstream(store() + "noblank.invalid") << "ghost";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    const Case cases[] = {
        {{}, 0, listLine("10.20.30.40", "root") + listLine("nohost.invalid", "op"), ""},
        {{"spnode1"}, 0, listLine("10.20.30.40", "root"), ""},
        {{"10.20.30.40"}, 0, listLine("10.20.30.40", "root"), ""},
        {{"nohost.invalid"}, 0, listLine("nohost.invalid", "op"), ""},
        {{"spnode2"}, 1, "", kNotFound},
        {{"other.invalid"}, 1, "", kNotFound},
        {{"noblank.invalid"}, 1, "", kNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(listing)" : c.args[0]);
        Result q = run(c.args);
        EXPECT_EQ(c.status, q.status);
        EXPECT_EQ(c.out, q.out);
        EXPECT_EQ(c.err, q.err);
    }
}

TEST_F(CredKeepTest, DifferentPasswordsPromptAgain) {
    // The first pair differs and the second agrees; only the agreed password may be stored.
    Result r = create("spnode2", "admin", {"first", "second", "third", "third"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kPrompt + kVerify + kMismatch + kPrompt + kVerify + "\n" + kCreated, r.err);
    EXPECT_EQ("third", decrypt("10.20.30.41"));
}

TEST_F(CredKeepTest, UsageAndArgumentsThatAreNoEntryNames) {
    // A store with one good entry and its key, so that the refusals below can be shown to have
    // changed neither.
    ASSERT_EQ(0, create("spnode1", "admin", {"pw", "pw"}).status);
    const std::string key = readFile(store() + ".key");
    const std::string entry = readFile(store() + "10.20.30.40");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::string usage = kArgs + kUsage;
    // Refused as entry names: path separators, a leading dot (the key is such a file), the .shadow
    // ending of files being written, the empty name, and 256 bytes, one more than a Linux file
    // name may have. A user with a blank would break the split at the first blank. Asking for help
    // exits 0, the mistakes exit 5, and the usage goes to standard error in both cases.
    const Case cases[] = {
        {{"-h"}, 0, kUsage},
        {{"-x"}, 5, "credkeep: 2561-739 Unrecognized flag: x\n" + usage},
        {{"a", "b", "c"}, 5, usage},
        {{"../x"}, 5, usage},
        {{"../x", "admin"}, 5, usage},
        {{"a/b", "admin"}, 5, usage},
        {{"/etc/x", "admin"}, 5, usage},
        {{".key", "admin"}, 5, usage},
        {{".key"}, 5, usage},
        {{".hidden", "admin"}, 5, usage},
        {{"", "admin"}, 5, usage},
        {{"10.20.30.40.shadow", "admin"}, 5, usage},
        {{std::string(256, 'n'), "admin"}, 5, usage},
        {{"spnode1", "ad min"}, 5, usage},
        {{"spnode1", "admin\nroot"}, 5, usage},
        {{"spnode1", ""}, 5, usage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        Result r = run(c.args);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.err, r.err);  // no prompt either
        EXPECT_EQ("", r.out);
    }
    // Nothing was written, in the store or outside it.
    EXPECT_EQ(key, readFile(store() + ".key"));
    EXPECT_EQ(entry, readFile(store() + "10.20.30.40"));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(store())) names.push_back(e.path().filename());
    // The two names are the key and the one entry; the iterator reports dot files but not "." and
    // "..".
    EXPECT_EQ(2u, names.size());
    // Where "../x" would have landed, one level above the store, under its final name and under
    // the name used while writing.
    EXPECT_FALSE(fs::exists(nimba::testing::currentRoot().file("/etc/opt/nimba/x")));
    EXPECT_FALSE(fs::exists(nimba::testing::currentRoot().file("/etc/opt/nimba/x.shadow")));
    EXPECT_FALSE(fs::exists(store() + "a"));
}

TEST_F(CredKeepTest, StoreDirectoryMustBeOursAndMode0600) {
    const std::string dir = store().substr(0, store().size() - 1);
    ASSERT_EQ(0, run({}).status);  // made when missing
    ASSERT_EQ(0600u, modeOf(dir));
    const std::string real = dir + ".real";
    struct Case {
        const char* what;
        // A plain function pointer: the lambdas capture nothing, so the paths are handed in as
        // arguments.
        void (*arrange)(const std::string& dir, const std::string& real);
    };
    // Each arrangement starts from nothing at the store's path.
    const Case cases[] = {
        {"mode 0700", [](const std::string& d, const std::string&) { mkdir(d.c_str(), 0700); }},
        {"mode 0644",
         [](const std::string& d, const std::string&) {
             mkdir(d.c_str(), 0600);
             // mkdir's mode is cut down by the umask while chmod's is not, so the mode is certain
             // to be 0644.
             chmod(d.c_str(), 0644);
         }},
        {"another owner",
         [](const std::string& d, const std::string&) {
             mkdir(d.c_str(), 0600);
             ASSERT_EQ(0, chown(d.c_str(), 4321, 4321));
         }},
        {"a symbolic link to a good store",
         [](const std::string& d, const std::string& r) {
             // The target has the right owner and mode, which leaves the link itself as the only
             // reason to refuse.
             mkdir(r.c_str(), 0600);
             fs::create_directory_symlink(r, d);
         }},
        {"a file", [](const std::string& d, const std::string&) { std::ofstream(d) << "x"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir);
        // remove_all on a link removes the link and not its target, so the target is cleared
        // separately.
        fs::remove_all(real);
        c.arrange(dir, real);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{}, {"spnode1"}, {"spnode1", "admin"}}) {
            // Listing, showing and creating are all refused, and standard error holds the
            // permission message alone: creating stops before the password prompt.
            Result r = run(args);
            EXPECT_EQ(4, r.status);
            EXPECT_EQ(permissionMessage(), r.err);
            EXPECT_EQ("", r.out);
        }
        EXPECT_FALSE(fs::exists(real + "/.key"));
    }
}

TEST_F(CredKeepTest, DamagedKeyIsRefusedAndKept) {
    ASSERT_EQ(0, create("spnode1", "admin", {"pw", "pw"}).status);
    const std::string entry = readFile(store() + "10.20.30.40");
    const std::string keyPath = store() + ".key";
    for (const char* damage : {"truncated", "link"}) {
        SCOPED_TRACE(damage);
        const std::string good = readFile(keyPath);
        if (std::string(damage) == "truncated") {
            // Cuts the key file short, while the other round leaves the key's bytes whole and only
            // reaches them through a link.
            fs::resize_file(keyPath, 40);
        } else {
            fs::rename(keyPath, store() + "key.real");
            fs::create_symlink(store() + "key.real", keyPath);
        }
        const std::string before = readFile(keyPath);
        Result r = create("spnode2", "admin", {"pw", "pw"});
        EXPECT_EQ(1, r.status);
        // The key is looked at only after the password was typed twice, so both prompts come
        // before the error.
        EXPECT_EQ(kPrompt + kVerify + "\n" + kBadKey, r.err);
        EXPECT_EQ(before, readFile(keyPath));
        EXPECT_FALSE(fs::exists(store() + "10.20.30.41"));
        EXPECT_EQ(entry, readFile(store() + "10.20.30.40"));
        // Removes the link, or the short file, before the good bytes are written back; writing
        // through the link would change its target instead.
        fs::remove(keyPath);
        std::ofstream(keyPath, std::ios::binary) << good;
    }
    // The restored key still opens the entry made before the damage.
    EXPECT_EQ("pw", decrypt("10.20.30.40"));
}

TEST_F(CredKeepTest, PasswordsThePluginCannotReadBackAreRefused) {
    const std::string longest(nimba::mss::kMaxPasswordLength, 'p');
    // The empty password, one byte over the limit, and one far over it. Both typed lines agree, so
    // the refusal comes from encrypting and not from the comparison.
    for (const std::string& pw : {std::string(), longest + "p", std::string(300, 'q')}) {
        SCOPED_TRACE(pw.size());
        Result r = create("spnode1", "admin", {pw, pw});
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(kPrompt + kVerify + "\n" + kBadPassword, r.err);
        EXPECT_FALSE(fs::exists(store() + "10.20.30.40"));
    }
    // The limit itself is still accepted and read back whole.
    Result r = create("spnode1", "admin", {longest, longest});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(longest, decrypt("10.20.30.40"));
}

TEST_F(CredKeepTest, InputThatEndsOrIsNoTerminal) {
    {
        PtyProgram p(program(), {"spnode1", "admin"});
        ASSERT_TRUE(p.waitFor(kPrompt));
        p.send("half\n");
        ASSERT_TRUE(p.waitFor(kVerify));
        p.closeInput();
        EXPECT_EQ(1, p.wait());
        // No line break stands before the message, unlike after a typed Enter, because the input
        // ended in place of the repetition. The exit status 1 also shows a normal exit and not an
        // end by signal.
        EXPECT_EQ(kPrompt + kVerify + kCannotStore, p.err);
    }
    Result r = run({"spnode1", "admin"}, PtyProgram::Input::Pipe);
    EXPECT_EQ(1, r.status);
    // A pipe has no terminal settings to change, so the command stops before it prompts.
    EXPECT_EQ(kTerminal, r.err);
    EXPECT_FALSE(fs::exists(store() + "10.20.30.40"));
}

TEST_F(CredKeepTest, FailedRenameIsNoSuccess) {
    // A directory where the entry should go: the shadow file is written but cannot replace it.
    ASSERT_EQ(0, run({}).status);
    // rename cannot put a plain file over a directory, so the last step fails after encryption and
    // writing have worked.
    ASSERT_EQ(0, mkdir((store() + "10.20.30.40").c_str(), 0700));
    Result r = create("spnode1", "admin", {"pw", "pw"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(kPrompt + kVerify + "\n" + kCannotStore, r.err);
    EXPECT_FALSE(fs::exists(store() + "10.20.30.40.shadow"));
    EXPECT_TRUE(fs::is_directory(store() + "10.20.30.40"));
}

// A small file system of its own under the store, mounted in a mount namespace of this test
// process alone (so it goes when the process goes), and unmounted on every way out.
class SmallStore {
  public:
    explicit SmallStore(const std::string& dir) : dir_(dir) {
        // Needs the privilege to administer mounts; without it the test is skipped with this
        // reason. credkeep, forked later, inherits the namespace and so sees the small file
        // system.
        if (unshare(CLONE_NEWNS) != 0) {
            why_ = std::string("no mount namespace: ") + strerror(errno);
            return;
        }
        // Mounts may be shared with the namespace this one was copied from; making them private
        // first keeps the tmpfs from appearing there too.
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        fs::create_directories(dir);
        // Mode 0600 is needed for credkeep to accept the mount as its store directory.
        if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0600") != 0) {
            why_ = std::string("cannot mount a tmpfs: ") + strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~SmallStore() {
        // A lazy unmount succeeds even while something still holds a file open there.
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

  private:
    std::string dir_;
    std::string why_;
    bool mounted_ = false;
};

TEST_F(CredKeepTest, FullFileSystemKeepsThePreviousEntry) {
    SmallStore small(store().substr(0, store().size() - 1));
    if (!small.mounted()) GTEST_SKIP() << small.why();
    ASSERT_EQ(0, create("spnode1", "admin", {"first", "first"}).status);
    const std::string entry = readFile(store() + "10.20.30.40");
    {
        // Fill what is left (a dot file, so it is no entry).
        std::ofstream fill(store() + ".fill", std::ios::binary);
        const std::string block(4096, 'f');
        // 64 blocks of 4096 bytes are 256 KiB, four times the size of the file system, so space
        // runs out first and the failed stream ends the loop.
        for (int i = 0; i < 64 && fill; ++i) fill.write(block.data(), block.size());
    }
    Result r = create("spnode1", "admin", {"second", "second"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(kPrompt + kVerify + "\n" + kFull, r.err);
    // The new content goes to the shadow file first, so running out of space there leaves the old
    // entry readable.
    EXPECT_EQ(entry, readFile(store() + "10.20.30.40"));
    EXPECT_FALSE(fs::exists(store() + "10.20.30.40.shadow"));
    EXPECT_EQ("first", decrypt("10.20.30.40"));
}

}  // namespace
