// Processes for the end-to-end tests and the benchmarks: start one of the built programs
// (directly, never through a command shell) with the caller's environment plus some entries,
// wait for it by asking rather than by sleeping a guessed time, stop it (also when a test
// fails: a Process stops its child when it goes), and run a command to its end with both of
// its output streams captured.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "mc/mc.h"

namespace nimba::testing {

// Polls cond every few milliseconds until it holds or `seconds` pass (a readiness wait: the
// caller then checks what it needs, so the limit never decides a result by itself).
bool waitUntil(const std::function<bool()>& cond, int seconds = 30);

// How a child is started beyond its arguments and environment.
struct Launch {
    rlim_t maxFiles = 0;     // RLIMIT_NOFILE of the child (0: the caller's own)
    std::string stderrPath;  // the child's standard error goes to this file ("": the caller's)
};

class Process {
  public:
    // Starts argv[0] with the caller's environment plus extra "NAME=value" entries.
    Process(std::vector<std::string> argv, std::vector<std::string> extraEnv = {},
            const Launch& launch = {});
    ~Process();  // SIGTERM, then SIGKILL when it does not end
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // Sends sig and waits for the end; the exit status (128 + signal when killed).
    int stop(int sig = SIGTERM);
    // Waits for the end; the exit status.
    int wait();

  private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// The whole result of running a command: its exit status (128 + signal when killed, -1 when
// it could not be started) and what it wrote on each stream.
struct CommandRun {
    int status = -1;
    std::string out;
    std::string err;
};
CommandRun runCommand(std::vector<std::string> argv, std::vector<std::string> extraEnv = {});

// Picks a TCP port of 127.0.0.1 that nothing listens on now and exports it as WBX_PORT (for
// the wbxd a test or benchmark starts next); the port.
uint16_t useFreeWbxPort();

// True when a local session to wbxd opens (wbxd's readiness).
bool wbxAnswers();
// True when the local wbxd answers and lists the class cls (a daemon's readiness).
bool wbxClassServed(const std::string& cls);

// String attributes by name for a define or a set (ids unknown); the values point into
// `values`, which must outlive the list.
std::vector<mc_attribute_t> stringAttributes(
    const std::vector<std::pair<const char*, std::string>>& values);

}  // namespace nimba::testing
