// Helpers of the access-control editor's tests (see acl_test_util.h).
#include "acl_test_util.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "cu/root.h"

namespace acltest {

// Supports tests in which a second process works on the same file. Plain helpers read, write and
// probe files and create directories under the test root, while LockHolder forks a child that
// takes an exclusive flock and reports it with one byte over a pipe. The child then waits on a
// second pipe for a command: 'q' just ends it, 'r' is followed by a 32-bit length and the new
// content. The file must exist before a LockHolder is built, because the child opens it without
// O_CREAT.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path);
}

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void makeDirs(const std::string& dir) {
    // Creates each parent in turn: "/a/b" tries "/", then "/a", and the call after the loop makes
    // "/a/b". Results are ignored because a directory that is already there is fine.
    for (size_t at = 1; at != std::string::npos; at = dir.find('/', at + 1)) {
        mkdir(dir.substr(0, at).c_str(), 0755);
    }
    mkdir(dir.c_str(), 0755);
}

std::string aclPath() {
    makeDirs(nimba::rooted("/var/qz/cfg"));
    return nimba::rooted("/var/qz/cfg/qzwbx.acls");
}

std::string templatePath() {
    makeDirs(nimba::rooted("/usr/sbin/ostrel/cfg"));
    return nimba::rooted("/usr/sbin/ostrel/cfg/qzwbx.acls");
}

namespace {

// A pipe may deliver fewer bytes than asked for, hence the loop. False means end of file or an
// error before len bytes arrived.
bool readAll(int fd, void* buf, size_t len) {
    auto* p = static_cast<char*>(buf);
    while (len > 0) {
        ssize_t n = read(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Leaves only through _exit, so the exit handlers inherited from the test program do not run a
// second time here.
[[noreturn]] void childMain(const std::string& path, int fromParent, int toParent) {
    int fd = open(path.c_str(), O_RDWR);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(2);
    char ready = 'R';
    if (write(toParent, &ready, 1) != 1) _exit(3);
    char command = 0;
    uint32_t len = 0;
    if (!readAll(fromParent, &command, 1)) _exit(0);  // parent gone: release
    if (command == 'r') {
        if (!readAll(fromParent, &len, sizeof len)) _exit(4);
        std::string content(len, '\0');
        if (len && !readAll(fromParent, content.data(), len)) _exit(4);
        // The rename puts a new inode at the path while the flock stays on the old one, so a
        // process waiting for the lock wakes up holding a file that is no longer at that path.
        std::string tmp = path + ".other_editor";
        int t = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (t < 0 || write(t, content.data(), len) != static_cast<ssize_t>(len) || close(t) != 0 ||
            rename(tmp.c_str(), path.c_str()) != 0)
            _exit(5);
    }
    close(fd);
    _exit(0);
}

}  // namespace

LockHolder::LockHolder(const std::string& path) {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) throw std::runtime_error("pipe");
    // A child that ended early must fail the test, not kill it with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        // With its own copy of the write end open, the child would never see end of file when the
        // parent goes away.
        close(down[1]);
        close(up[0]);
        childMain(path, down[0], up[1]);
    }
    close(down[0]);
    // Once this copy is closed, a child that dies early gives end of file below instead of a read
    // that blocks forever.
    close(up[1]);
    toChild_ = down[1];
    char ready = 0;
    bool ok = readAll(up[0], &ready, 1) && ready == 'R';
    close(up[0]);
    if (!ok) throw std::runtime_error("lock holder did not take the lock");
}

LockHolder::~LockHolder() {
    try {
        if (pid_ > 0) finish('q', "");
    } catch (const std::exception& e) {
        fprintf(stderr, "lock holder: %s\n", e.what());
    }
}

void LockHolder::replaceAndRelease(const std::string& content) { finish('r', content); }

void LockHolder::release() { finish('q', ""); }

void LockHolder::finish(char command, const std::string& content) {
    if (pid_ <= 0) return;
    std::string msg(1, command);
    if (command == 'r') {
        uint32_t len = static_cast<uint32_t>(content.size());
        msg.append(reinterpret_cast<const char*>(&len), sizeof len);
        msg += content;
    }
    if (write(toChild_, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) {
        // The child reads EOF on close and releases the lock either way.
    }
    close(toChild_);
    toChild_ = -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    // Cleared before the throw, so a later call or the destructor neither writes to the closed
    // pipe nor waits again.
    pid_ = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("lock holder failed");
}

}  // namespace acltest
