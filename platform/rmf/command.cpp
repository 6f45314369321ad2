// The command runner. The program is started with posix_spawn from an argument vector (the
// caller's, or the command line split on blanks), with standard input on /dev/null and standard
// output and error on two pipes that are read with poll until both close; every read becomes
// one outputCapture() chunk of its stream. The child starts with default signal handling and an
// empty signal mask. Nothing of the command line is ever traced.
#include "rmf/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "rmf/exceptions.h"

extern char** environ;

namespace ostrel_base {

namespace {

// Owns a file descriptor.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

void makePipe(Fd& readEnd, Fd& writeEnd) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw CException(errno, "a pipe cannot be made");
    readEnd.fd = p[0];
    writeEnd.fd = p[1];
}

std::vector<std::string> splitOnBlanks(const char* line) {
    std::vector<std::string> words;
    std::string word;
    for (const char* p = line; *p; ++p) {
        if (*p == ' ' || *p == '\t') {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word += *p;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

int statusOf(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return 127;
}

int reap(pid_t pid) {
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) return 127;
    }
    return statusOf(wstatus);
}

// Spawn attributes and file actions, released on every way out.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

CCommand::CCommand(unsigned chunkSize) : chunkSize_(chunkSize == 0 ? 2048 : chunkSize) {}

CCommand::~CCommand() = default;

int CCommand::run() { return 0; }
void CCommand::handleException() {}
void CCommand::handleSyncSignals(int /*sig*/) {}
void CCommand::outputCapture(const char*, int, const char*, int) {}
void CCommand::commandComplete(int /*status*/) {}
void CCommand::commandError(int /*error*/) {}

void CCommand::runUserCommandWait(const char* command, char* const* argv, const char* user,
                                  int* status, int /*flags*/) {
    if (status == nullptr) throw CException(EINVAL, "runUserCommandWait: no status");
    // Whatever goes wrong before the program ends, the status read after an exception must
    // not say success: callers catch the exception and report the status as it stands.
    *status = 127;
    if (user != nullptr && user[0] != '\0' && std::strcmp(user, "root") != 0) {
        throw CException(EPERM, "runUserCommandWait: only the daemon's own user is supported");
    }

    std::vector<std::string> words;
    std::vector<char*> args;
    if (argv != nullptr) {
        for (char* const* a = argv; *a != nullptr; ++a) args.push_back(*a);
    } else if (command != nullptr) {
        words = splitOnBlanks(command);
        for (std::string& w : words) args.push_back(w.data());
    }
    if (args.empty()) throw CException(EINVAL, "runUserCommandWait: no program to run");
    args.push_back(nullptr);

    Fd outRead, outWrite, errRead, errWrite;
    makePipe(outRead, outWrite);
    makePipe(errRead, errWrite);

    SpawnSetup setup;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, outWrite.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, errWrite.fd, STDERR_FILENO);

    pid_t pid = -1;
    const char* program = args[0];
    int rc = std::strchr(program, '/') != nullptr
                 ? posix_spawn(&pid, program, &setup.actions, &setup.attr, args.data(), environ)
                 : posix_spawnp(&pid, program, &setup.actions, &setup.attr, args.data(), environ);
    outWrite.reset();
    errWrite.reset();
    if (rc != 0) {
        *status = 127;
        commandError(rc);
        return;
    }

    std::vector<char> buf(chunkSize_);
    try {
        while (outRead.fd >= 0 || errRead.fd >= 0) {
            pollfd p[2] = {{outRead.fd, POLLIN, 0}, {errRead.fd, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                throw CException(errno, "runUserCommandWait: poll failed");
            }
            for (int i = 0; i < 2; ++i) {
                if (p[i].fd < 0 || p[i].revents == 0) continue;
                Fd& f = i == 0 ? outRead : errRead;
                ssize_t n = ::read(f.fd, buf.data(), buf.size());
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    f.reset();
                    continue;
                }
                int len = static_cast<int>(n);
                if (i == 0) {
                    outputCapture(buf.data(), len, nullptr, 0);
                } else {
                    outputCapture(nullptr, 0, buf.data(), len);
                }
            }
        }
    } catch (...) {
        // The capture (or the wait) failed: stop the program, reap it, then let the error go
        // to the caller.
        ::kill(pid, SIGKILL);
        outRead.reset();
        errRead.reset();
        *status = reap(pid);
        throw;
    }
    *status = reap(pid);
    commandComplete(*status);
}

}  // namespace ostrel_base
