// A benchmark's stage: a fresh NIMBA_ROOT under /tmp, a copy of the build's stage image, with
// the programs the benchmark runs in it. The root is set as NIMBA_ROOT of this process, so every
// program started afterwards (and every library call of the benchmark itself) works in it.
// Programs started through the stage are its own: it stops them, newest first, when it goes,
// then removes the root (unless told to keep it, to read its logs) and puts back the
// NIMBA_ROOT it found.
#pragma once

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace nimba::testing {

class BenchStage {
  public:
    // Copies the image (a directory) into a new /tmp/<name>-XXXXXX. Throws std::runtime_error
    // when it cannot (nothing is left behind then).
    BenchStage(const std::string& image, const std::string& name);
    ~BenchStage();
    BenchStage(const BenchStage&) = delete;
    BenchStage& operator=(const BenchStage&) = delete;

    const std::string& root() const { return root_; }
    // Standard error to <root>/<name>.log.
    Launch logTo(const std::string& name) const;
    // Leave the root behind when the stage goes.
    void keepRoot() { keep_ = true; }

    // Starts a program in the stage.
    Process& start(std::vector<std::string> argv, std::vector<std::string> extraEnv = {},
                   const Launch& launch = {});
    // Starts wbxd and waits until a local session opens; NULL when none did within `seconds`
    // (the process stays the stage's).
    Process* startWbxd(const std::string& program, const Launch& launch = {}, int seconds = 30);
    // Starts a daemon and waits until wbxd lists every class of `classes`; NULL when that did
    // not happen within `seconds`.
    Process* startServing(std::vector<std::string> argv, const std::vector<std::string>& classes,
                          std::vector<std::string> extraEnv = {}, const Launch& launch = {},
                          int seconds = 30);
    // Sends sig to a process of the stage, waits for its end and forgets it; its exit status.
    int stop(Process* process, int sig = SIGTERM);

  private:
    std::string root_;
    bool keep_ = false;
    bool hadRoot_ = false;
    std::string oldRoot_;
    std::vector<std::unique_ptr<Process>> processes_;  // in start order
};

}  // namespace nimba::testing
