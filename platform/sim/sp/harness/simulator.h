// Running a simulated-service-processor process from a test (or a benchmark): its
// configuration written into the test's root, the process started, readiness asked through its
// control socket (never guessed), control requests, and a stop that always ends the process,
// also when the test fails. Failures throw std::runtime_error, which fails the test.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace simsp::testing {

// Polls cond every few milliseconds until it holds or `seconds` pass (a readiness wait: the
// caller then checks what it needs, so the limit never decides a result by itself).
bool waitUntil(const std::function<bool()>& cond, int seconds = 30);

// Picks a free TCP port for the simulators and plug-ins of this process and exports
// SIMSP_PORT, unless it is set already; the port in use.
uint16_t useFreePort();

std::string simspPath();
std::string simspctlPath();

class Simulator {
  public:
    // Writes config to <root>/var/simsp/<name>.conf, starts simsp with the environment of the
    // process plus extraEnv ("NAME=value"), and waits until it answers PING. Output goes to
    // <root>/var/simsp/<name>.log.
    explicit Simulator(const std::string& config, const std::string& name = "simsp",
                       std::vector<std::string> extraEnv = {});
    ~Simulator();  // stop(), quietly
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    const std::string& name() const { return name_; }
    pid_t pid() const { return pid_; }
    bool running();
    // Sends sig (SIGTERM: the simulator removes its hosts block) and waits for the end; the
    // exit status, 128 + the signal when it was killed. SIGKILL follows after 10 seconds.
    int stop(int sig = 15);

    // One control request; the words after "OK". Throws on "ERR" or a failed connection.
    std::vector<std::string> control(const std::vector<std::string>& words);
    // The same, answering false (with the error text in *why) instead of throwing on "ERR".
    bool tryControl(const std::vector<std::string>& words, std::vector<std::string>* answer,
                    std::string* why);

    std::string address(const std::string& cp);
    void power(const std::string& cp, const std::string& node, bool on);
    std::string state(const std::string& cp, const std::string& node);
    // none, refuse, timeout, garbage, drop
    void fault(const std::string& cp, const std::string& fault);
    void delay(const std::string& cp, int ms);
    void credentials(const std::string& cp, const std::string& user, const std::string& password);
    void noCredentials(const std::string& cp);
    // connections, logins, refused, requests, subscribers
    std::map<std::string, uint64_t> stats(const std::string& cp);

    std::string log() const;

  private:
    std::string name_;
    std::string logPath_;
    pid_t pid_ = -1;
    int status_ = -1;
    int lifeline_ = -1;  // the write end of the simulator's standard input
};

}  // namespace simsp::testing
