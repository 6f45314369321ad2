// Processes for the tests and the benchmarks (see process.h).
#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "attributes.h"
#include "mc/mc.h"

// environment() walks this list afresh for each child, so a variable set in this process, such as
// the WBX_PORT that useFreeWbxPort exports, reaches the children started later.
extern char** environ;

namespace nimba::testing {

bool waitUntil(const std::function<bool()>& cond, int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts, and with `seconds` 0 it is still asked once.
    return cond();
}

namespace {

// The pointers lead into the strings of v, so v must stay alive and unchanged until the child has
// been started. The closing null is how exec finds the end of the list.
std::vector<char*> cstrings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

std::vector<std::string> environment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const auto& x : extra) {
        // The key keeps its '=', so "A=1" replaces an inherited "A=0" but leaves "AB=2" alone.
        // Dropping the old entry first avoids a duplicate, of which the child might read either.
        std::string key = x.substr(0, x.find('=') + 1);
        std::erase_if(env, [&](const std::string& s) { return s.rfind(key, 0) == 0; });
        env.push_back(x);
    }
    return env;
}

// A child ended by SIGTERM (15) gives 143. Results for ended children are never negative, which
// lets Process use a negative status_ to mean "not reaped yet".
int statusOf(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

}  // namespace

Process::Process(std::vector<std::string> argv, std::vector<std::string> extraEnv,
                 const Launch& launch) {
    auto env = environment(extraEnv);
    auto a = cstrings(argv);
    auto e = cstrings(env);
    // With nothing to set up in the child, posix_spawn is enough. If it fails, pid_ is -1, and
    // wait(), stop() and the destructor then leave the process alone.
    if (launch.maxFiles == 0 && launch.stderrPath.empty()) {
        if (posix_spawn(&pid_, a[0], nullptr, nullptr, a.data(), e.data()) != 0) pid_ = -1;
        return;
    }
    // A limit of the child's own needs fork: the child sets it before exec, with
    // async-signal-safe calls only (the test may run threads).
    const char* errPath = launch.stderrPath.empty() ? nullptr : launch.stderrPath.c_str();
    rlimit lim{launch.maxFiles, launch.maxFiles};
    // The argument and environment arrays are built before the fork: allocating in the child could
    // block forever on a heap lock that another thread held at that moment.
    pid_ = ::fork();
    if (pid_ == 0) {
        if (errPath != nullptr) {
            // dup2 clears close-on-exec on descriptor 2, so the log stays open across exec while
            // fd itself closes. A failure here shows up as exit status 127, not as a failed start.
            int fd = ::open(errPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(127);
        }
        if (launch.maxFiles != 0 && ::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(127);
        ::execve(a[0], a.data(), e.data());
        ::_exit(127);
    }
}

Process::~Process() {
    if (pid_ > 0 && status_ < 0) {
        ::kill(pid_, SIGTERM);
        bool ended = waitUntil(
            [&] {
                int st;
                // A successful waitpid consumes the child's status, so it must be stored at once;
                // a later call for the same pid could not fetch it again.
                if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                    status_ = statusOf(st);
                    return true;
                }
                return false;
            },
            10);
        if (!ended) {
            ::kill(pid_, SIGKILL);
            // SIGKILL cannot be caught or ignored, so a blocking wait is fine here, and it reaps
            // the child instead of leaving a zombie.
            wait();
        }
    }
}

bool Process::running() {
    if (pid_ <= 0 || status_ >= 0) return false;
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = statusOf(st);
        return false;
    }
    return true;
}

int Process::stop(int sig) {
    // Until the child is reaped its pid cannot be reused, so the signal is sent only while status_
    // is negative. Afterwards the number might belong to another process.
    if (pid_ > 0 && status_ < 0) ::kill(pid_, sig);
    return wait();
}

int Process::wait() {
    if (pid_ <= 0) return -1;
    if (status_ >= 0) return status_;
    int st;
    // A signal handled by this process can interrupt the wait, which is then simply repeated.
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    status_ = statusOf(st);
    return status_;
}

CommandRun runCommand(std::vector<std::string> argv, std::vector<std::string> extraEnv) {
    CommandRun r;
    int outp[2], errp[2];
    // Close-on-exec: a process another thread spawns meanwhile must not keep the pipes open.
    if (::pipe2(outp, O_CLOEXEC) != 0 || ::pipe2(errp, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The duplicates on 1 and 2 do not inherit close-on-exec, so only they survive into the
    // command.
    posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
    posix_spawn_file_actions_adddup2(&fa, errp[1], 2);
    posix_spawn_file_actions_addclose(&fa, outp[0]);
    posix_spawn_file_actions_addclose(&fa, errp[0]);
    auto env = environment(extraEnv);
    auto a = cstrings(argv);
    auto e = cstrings(env);
    pid_t pid;
    int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(outp[1]);
    ::close(errp[1]);
    if (rc != 0) {
        ::close(outp[0]);
        ::close(errp[0]);
        return r;
    }
    // Both streams are drained at once: a command that fills the stderr pipe while only stdout is
    // read would block, and so would this reader. Each thread appends to its own string, so no
    // lock is needed.
    std::thread errReader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(errp[0], buf, sizeof buf)) > 0) r.err.append(buf, n);
    });
    char buf[4096];
    ssize_t n;
    while ((n = ::read(outp[0], buf, sizeof buf)) > 0) r.out.append(buf, n);
    errReader.join();
    ::close(outp[0]);
    ::close(errp[0]);
    int st;
    ::waitpid(pid, &st, 0);
    r.status = statusOf(st);
    return r;
}

uint16_t useFreeWbxPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed sin_port asks the kernel to choose a free port, which getsockname then reads
    // back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const uint16_t port = ntohs(a.sin_port);
    ::close(fd);
    ::setenv("WBX_PORT", std::to_string(port).c_str(), 1);
    return port;
}

bool wbxAnswers() {
    mc_sess_hndl_t s = nullptr;
    if (mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, &s) != 0) return false;
    mc_end_session_1(s);
    return true;
}

bool wbxClassServed(const std::string& cls) {
    mc_sess_hndl_t s = nullptr;
    if (mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, &s) != 0) return false;
    mc_class_rsp_t* r = nullptr;
    uint32_t n = 0;
    bool found = false;
    // A failed listing counts as not served, so a caller polling through waitUntil just asks
    // again.
    if (mc_list_classes_1(s, &r, &n) == 0) {
        for (uint32_t i = 0; i < n; ++i) found = found || cls == r[i].mc_class_name;
        mc_free_response_1(r);
    }
    mc_end_session_1(s);
    return found;
}

std::vector<mc_attribute_t> stringAttributes(
    const std::vector<std::pair<const char*, std::string>>& values) {
    std::vector<mc_attribute_t> attrs;
    // Bound by reference, because the attributes point into the caller's strings; a copy made in
    // the loop would be gone after each round.
    for (const auto& [name, value] : values) attrs.push_back(strAttr(name, value));
    return attrs;
}

}  // namespace nimba::testing
