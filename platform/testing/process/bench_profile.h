// A benchmark's profile: `perf record` while the object lives or until stop(), and perf's
// report of it. Two ways to record:
//   - the processes: attached to them, with call chains from the debug data (the build keeps
//     no frame pointers), so that the report counts what each function calls (its children)
//     in. Attached perf follows the threads the processes start, but at a high price per new
//     thread, which it adds to their time: for processes whose threads last.
//   - the whole machine: every processor, without call chains (each function's own samples),
//     the report keeping the given processes' samples only. Costs the processes nothing more;
//     for steps that start threads by the thousand.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace nimba::testing {

class BenchProfile {
  public:
    enum class Scope { processes, wholeMachine };
    // Records into the file `data` at `hz` samples a second. Returns once perf records
    // (std::runtime_error when it did not start within two minutes).
    BenchProfile(const std::vector<pid_t>& pids, std::string data, int hz = 1000,
                 Scope scope = Scope::processes);
    ~BenchProfile();
    BenchProfile(const BenchProfile&) = delete;
    BenchProfile& operator=(const BenchProfile&) = delete;

    // Ends the recording (once; later calls do nothing).
    void stop();
    // Ends the recording and reports it: the functions at `percent` of the samples or more
    // (of the processes' samples), by process name. pids: the processes to report, when not
    // those given at the start (a whole machine's recording holds processes started since).
    std::string report(double percent = 2, const std::vector<pid_t>& pids = {});

    // Runs a command to its end under `perf record` (its processes, call chains) into
    // `data`; its report as above.
    static std::string recordCommand(const std::vector<std::string>& argv,
                                     const std::string& data, int hz = 1000,
                                     double percent = 2);

  private:
    std::string data_;
    Scope scope_;
    std::string pids_;  // comma-separated
    std::unique_ptr<Process> perf_;
};

// The processor time a process has used so far, user and system, all its threads (seconds; -1
// when it is gone).
double cpuSeconds(pid_t pid);

}  // namespace nimba::testing
