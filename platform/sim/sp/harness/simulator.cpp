// Running a simulator process from a test (see simulator.h).
#include "simulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "cu/root.h"
#include "sp_control.h"
#include "sp_words.h"

// Starts a simulator as a child process, drives it through its control socket and ends it. The
// constructor writes the configuration, spawns the child and polls until that very child answers.
// The named requests go through control(), which throws where tryControl() returns false. status_
// stays -1 until running() or stop() has reaped the child, and from then on the child is neither
// signalled nor waited for again.
extern char** environ;

namespace simsp::testing {

namespace {

// Follows the shell's convention: exit status 3 gives 3, death by SIGKILL (9) gives 137. An ended
// child thus never gives a negative number, which is why status_ >= 0 can mean "reaped".
int statusOf(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

}  // namespace

bool waitUntil(const std::function<bool()>& cond, int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A last look after the limit catches a condition that came true during the final sleep, and
    // gives a limit of 0 one check.
    return cond();
}

uint16_t useFreePort() {
    uint16_t port = 0;
    // An empty setting counts as unset. Since a picked port is exported below, later calls come
    // through here and return the same one.
    if (const char* set = getenv(kPortSetting); set != nullptr && *set != '\0') {
        if (!portSetting(&port)) throw std::runtime_error("SIMSP_PORT is not a port number");
        return port;
    }
    // The kernel's pick of a free port on the range's first address; the simulator moves on
    // to another address should another process take this one on the port meanwhile.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // sin_port stays 0, which makes bind() choose a free port; getsockname() then tells which.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, "127.1.0.1", &sa.sin_addr);
    socklen_t len = sizeof sa;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        throw std::runtime_error("cannot pick a free port");
    port = ntohs(sa.sin_port);
    ::close(fd);
    setenv(kPortSetting, std::to_string(port).c_str(), 1);
    return port;
}

std::string simspPath() { return SIMSP_PATH; }
std::string simspctlPath() { return SIMSPCTL_PATH; }

Simulator::Simulator(const std::string& config, const std::string& name,
                     std::vector<std::string> extraEnv)
    : name_(name) {
    // Must come before environ is copied below, or the child would not get the picked port.
    useFreePort();
    const std::string dir = nimba::rooted("/var/simsp");
    std::filesystem::create_directories(dir);
    const std::string configPath = dir + "/" + name + ".conf";
    logPath_ = dir + "/" + name + ".log";
    std::ofstream(configPath) << config;

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const std::string& x : extraEnv) {
        // The key keeps its "=", so an extra "AB=1" replaces "AB=0" but leaves "ABC=0" alone.
        std::string key = x.substr(0, x.find('=') + 1);
        std::erase_if(env, [&](const std::string& s) { return s.rfind(key, 0) == 0; });
        env.push_back(x);
    }
    std::vector<std::string> args{simspPath(), "--config", configPath,
                                  "--name",    name,       "--lifeline"};
    // These pointers lead into the strings of args and env, so neither vector may change before
    // the spawn. Both arrays must end in a null pointer.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The simulator's standard input is a pipe whose write end only this process holds: when
    // it ends, even without running a destructor, the simulator stops (--lifeline). Both ends
    // are moved above the standard descriptors, so that the child's dup2 onto 0 always clears
    // close-on-exec (a test run with a closed standard input would otherwise get the read end
    // as 0, which a dup2 onto itself leaves to be closed at exec).
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
    for (int& fd : pipeFds) {
        if (fd > 2) continue;
        int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        ::close(fd);
        fd = moved;
    }
    // Catches a failed F_DUPFD_CLOEXEC, which leaves -1 in place of the descriptor.
    if (pipeFds[0] < 0 || pipeFds[1] < 0) throw std::runtime_error("cannot make a pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipeFds[0], 0);
    // Appending keeps the output of an earlier simulator of the same name. Descriptor 2 then
    // becomes a copy of 1, so errors go to the same log.
    posix_spawn_file_actions_addopen(&fa, 1, logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(pipeFds[0]);
    lifeline_ = pipeFds[1];
    if (rc != 0) {
        ::close(lifeline_);
        lifeline_ = -1;
        throw std::runtime_error("cannot start " + simspPath());
    }

    std::vector<std::string> answer;
    std::string why;
    // Ready when the control socket answers with this process's id: another simulator of
    // the same name may answer there too.
    const std::string pid = std::to_string(pid_);
    // A child that has died also ends the wait, instead of using up the whole limit; that is why
    // running() is asked again afterwards.
    bool ready = waitUntil(
        [&] { return !running() || (tryControl({"PID"}, &answer, &why) && answer.at(0) == pid); });
    if (!ready || !running()) {
        std::string text = log();
        // The destructor does not run when a constructor throws, so the child has to be ended and
        // reaped here.
        stop(SIGKILL);
        throw std::runtime_error("simsp " + name + " did not become ready: " + why + "\n" + text);
    }
}

Simulator::~Simulator() { stop(); }

bool Simulator::running() {
    if (pid_ <= 0 || status_ >= 0) return false;
    int st;
    // With WNOHANG the answer is 0 while the child runs. The process id comes back only once, when
    // the child is reaped, so the status must be kept at that moment.
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = statusOf(st);
        return false;
    }
    return true;
}

int Simulator::stop(int sig) {
    if (pid_ <= 0) return -1;
    // Once reaped, the process id may belong to another process, so it must not be signalled
    // again.
    if (status_ >= 0) return status_;
    ::kill(pid_, sig);
    // The end of its standard input gives the simulator a second reason to stop.
    if (lifeline_ >= 0) ::close(lifeline_);
    lifeline_ = -1;
    // running() reaps the child and sets status_ itself; only the SIGKILL branch has to wait on
    // its own.
    if (!waitUntil([&] { return !running(); }, 10)) {
        ::kill(pid_, SIGKILL);
        int st;
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        status_ = statusOf(st);
    }
    return status_;
}

bool Simulator::tryControl(const std::vector<std::string>& words, std::vector<std::string>* answer,
                           std::string* why) {
    // Each request has its own connection, so the simulator, which serves one at a time, stays
    // free for other clients in between.
    ControlClient client;
    std::vector<std::string> out;
    if (!client.connect(name_, why) || !client.request(words, &out, why)) return false;
    if (out[0] != "OK") {
        *why = out.size() > 1 ? out[1] : "ERR";
        return false;
    }
    // Drops the leading word: {"OK", "on"} becomes {"on"}.
    answer->assign(out.begin() + 1, out.end());
    return true;
}

std::vector<std::string> Simulator::control(const std::vector<std::string>& words) {
    std::vector<std::string> answer;
    std::string why;
    if (!tryControl(words, &answer, &why)) {
        std::string request;
        for (const auto& w : words) request += " " + w;
        throw std::runtime_error("simsp control" + request + ": " + why);
    }
    return answer;
}

std::string Simulator::address(const std::string& cp) { return control({"ADDRESS", cp}).at(0); }

void Simulator::power(const std::string& cp, const std::string& node, bool on) {
    control({"POWER", cp, node, on ? "on" : "off"});
}

std::string Simulator::state(const std::string& cp, const std::string& node) {
    return control({"STATE", cp, node}).at(0);
}

void Simulator::fault(const std::string& cp, const std::string& fault) {
    control({"FAULT", cp, fault});
}

void Simulator::delay(const std::string& cp, int ms) { control({"DELAY", cp, std::to_string(ms)}); }

void Simulator::credentials(const std::string& cp, const std::string& user,
                            const std::string& password) {
    control({"CREDS", cp, user, password});
}

void Simulator::noCredentials(const std::string& cp) { control({"CREDS", cp}); }

std::map<std::string, uint64_t> Simulator::stats(const std::string& cp) {
    std::vector<std::string> w = control({"STATS", cp});
    std::map<std::string, uint64_t> out;
    // Reads name and value in pairs: {"logins", "2", "refused", "1"} gives logins 2 and refused 1.
    // A name without a value at the end is skipped.
    for (size_t i = 0; i + 1 < w.size(); i += 2) out[w[i]] = std::stoull(w[i + 1]);
    return out;
}

// Reads the file afresh, so the text is what has been written so far; a log that cannot be opened
// gives an empty string.
std::string Simulator::log() const {
    std::ifstream in(logPath_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace simsp::testing
