#include "bench_profile.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace nimba::testing {

namespace {

const char* const kPerf = "/usr/bin/perf";

using Scope = BenchProfile::Scope;

std::vector<std::string> recordArgs(const std::string& data, int hz, Scope scope) {
    std::vector<std::string> argv = {kPerf, "record", "-F", std::to_string(hz), "-o", data};
    if (scope == Scope::processes) {
        argv.push_back("--call-graph");
        argv.push_back("dwarf");
    }
    return argv;
}

std::string commaList(const std::vector<pid_t>& pids) {
    std::string list;
    for (pid_t p : pids) list += (list.empty() ? "" : ",") + std::to_string(p);
    return list;
}

// The report of the recording in `data`, of the samples of the comma-separated process ids
// `pids` only when not empty (their share: relative to their own samples).
std::string perfReport(const std::string& data, Scope scope, double percent,
                       const std::string& pids) {
    char limit[32];
    snprintf(limit, sizeof limit, "%g", percent);
    std::vector<std::string> argv = {kPerf,         "report",   "--stdio",  "-i",
                                     data,          "--sort",   "comm,sym", "--percent-limit",
                                     limit,         "--percentage", "relative"};
    if (scope == Scope::processes) {
        for (const char* a : {"--children", "-g", "none"}) argv.push_back(a);
    } else {
        argv.push_back("--no-children");
    }
    if (!pids.empty()) argv.push_back("--pid=" + pids);
    return runCommand(argv).out;
}

}  // namespace

BenchProfile::BenchProfile(const std::vector<pid_t>& pids, std::string data, int hz,
                           Scope scope)
    : data_(std::move(data)), scope_(scope), pids_(commaList(pids)) {
    // perf starts with its events off and turns them on when told through a control pipe,
    // which it reads only once it is attached to every thread (many threads take it seconds):
    // its answer on the second pipe says that the recording runs.
    const std::string ctl = data_ + ".ctl", ack = data_ + ".ack";
    ::unlink(ctl.c_str());
    ::unlink(ack.c_str());
    if (::mkfifo(ctl.c_str(), 0600) != 0 || ::mkfifo(ack.c_str(), 0600) != 0)
        throw std::runtime_error("no control pipes for perf at " + data_);
    std::vector<std::string> argv = recordArgs(data_, hz, scope);
    for (const std::string& a : {"--control=fifo:" + ctl + "," + ack, std::string("-D-1")})
        argv.push_back(a);
    if (scope == Scope::wholeMachine) {
        argv.push_back("-a");
    } else {
        argv.push_back("-p");
        argv.push_back(pids_);
    }
    perf_ = std::make_unique<Process>(argv);

    const int ackFd = ::open(ack.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int ctlFd = -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool acked = false;
    while (!acked && std::chrono::steady_clock::now() < end && perf_->running()) {
        if (ctlFd < 0) {
            ctlFd = ::open(ctl.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (ctlFd >= 0 && ::write(ctlFd, "enable\n", 7) != 7) break;
        }
        pollfd p{ackFd, POLLIN, 0};
        char buf[16];
        if (ctlFd >= 0 && ::poll(&p, 1, 100) > 0 && (p.revents & POLLIN) != 0 &&
            ::read(ackFd, buf, sizeof buf) > 0)
            acked = true;
        else if (ctlFd < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ctlFd >= 0) ::close(ctlFd);
    if (ackFd >= 0) ::close(ackFd);
    ::unlink(ctl.c_str());
    ::unlink(ack.c_str());
    if (!acked) throw std::runtime_error("perf did not start recording into " + data_);
}

BenchProfile::~BenchProfile() { stop(); }

void BenchProfile::stop() {
    if (perf_) perf_->stop(SIGINT);
    perf_.reset();
}

std::string BenchProfile::report(double percent, const std::vector<pid_t>& pids) {
    stop();
    return perfReport(data_, scope_, percent,
                      scope_ == Scope::processes ? "" : pids.empty() ? pids_ : commaList(pids));
}

std::string BenchProfile::recordCommand(const std::vector<std::string>& argv,
                                        const std::string& data, int hz, double percent) {
    std::vector<std::string> all = recordArgs(data, hz, Scope::processes);
    all.push_back("--");
    all.insert(all.end(), argv.begin(), argv.end());
    runCommand(all);
    return perfReport(data, Scope::processes, percent, "");
}

double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return -1;
    // The name in parentheses may hold spaces: the fields are counted after its ")"; utime and
    // stime are the 14th and 15th of the line.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stoull(f);
        if (i == 15) stime = std::stoull(f);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace nimba::testing
