// The hardware daemon's figures, through the real daemons, wbx and simulated service
// processors (the C++ plug-in), beside powerman with vpcd devices of 16 plugs in the same run:
//   - PowerAction "on" for every node (wbx invoke) against `pm -1` on the same count;
//   - every node's power state read from the state events keep (one `wbx list` of the class
//     with Hostname and PowerStatus) against `pm -q`;
//   - the start of the hardware daemon: the mirror of every node, and the initial poll of
//     every control point (from its trace), against `pm -q`;
//   - with the polled plug-in: one poll of every control point (the initial poll);
//   - PowerAction "on" for 1,600 nodes through the service-processor plug-in "brannoc";
//   - the latency from a state changed at a service processor to a watcher's event on
//     XELO.ManagedNode.PowerStatus (p50, p99).
// Every repeated figure is the median of RUNS whole-process runs, warm. One tab-separated line
// per figure: nodes, figure, ours in ms, peer, peer in ms, peer/ours.
//
//   bench/hwctrl/run_hwctrl_bench [build] [runs] [simsp|brannoc|polled] [node counts]
//   (installs powerman first; without a scenario, all of them; node counts of the simsp
//   scenario, comma-separated, default 1600,10000). HWCTRL_BENCH_PERF=start or action prints
//   a perf profile of the hardware daemon's start or of one PowerAction on every node;
//   HWCTRL_BENCH_HOLD=S keeps the cluster up S seconds after the first listing (it prints
//   where it runs) for measuring by hand; SIGTERM ends the wait and the run stops cleanly.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_profile.h"
#include "cu/root.h"
#include "fresh_root.h"
#include "mc/mc.h"
#include "plugin_harness.h"
#include "powerman_peer.h"
#include "process.h"
#include "simulator.h"
#include "test_hosts.h"

namespace {

using Clock = std::chrono::steady_clock;
using nimba::testing::CommandRun;
using nimba::testing::Process;
using nimba::testing::runCommand;
using nimba::testing::waitUntil;

constexpr int kControlPoints = 100;

int runs_ = 10;

// Set by SIGTERM or SIGINT while HWCTRL_BENCH_HOLD holds a cluster.
volatile sig_atomic_t holdEnded_ = 0;
void endHold(int) { holdEnded_ = 1; }

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    size_t i = static_cast<size_t>(p * (v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// The median time of RUNS runs of argv (whole processes).
double timed(const std::vector<std::string>& argv, bool* failed = nullptr) {
    std::vector<double> t;
    for (int i = 0; i < runs_; ++i) {
        auto start = Clock::now();
        CommandRun r = runCommand(argv);
        t.push_back(msSince(start));
        if (r.status != 0 && failed != nullptr) *failed = true;
    }
    return median(t);
}

void figure(int nodes, const std::string& what, double ours, const std::string& peer = "",
            double theirs = 0) {
    if (peer.empty())
        printf("%d\t%s\t%.1f\n", nodes, what.c_str(), ours);
    else
        printf("%d\t%s\t%.1f\t%s\t%.1f\t%.2f\n", nodes, what.c_str(), ours, peer.c_str(), theirs,
               ours > 0 ? theirs / ours : 0);
    fflush(stdout);
}

std::string bin(const std::string& rel) { return nimba::testing::binaryDir() + "/" + rel; }
std::string wbxPath() { return bin("platform/wbx/wbx"); }
std::string host(int i) { return "n" + std::to_string(i); }

bool served(const std::string& cls) {
    CommandRun r = runCommand({wbxPath(), "classes"});
    return r.out.find(cls) != std::string::npos;
}

constexpr const char* kPollStart = "HwCtrlPointRcp::DoInitialPoll Entering";
constexpr const char* kPollEnd = "HwCtrlPointRcp::DoInitialPoll Leaving";
// The mirror's first registration (five seconds after the start) reads every managed node
// again; the figures are taken after it, when the daemon only serves.
constexpr const char* kCaughtUp = "NodeHwCtrlRccp: catch-up done";

// The time of day (ms of the day, UTC) of a trace line: "2026-12-22T04:11:13.108280Z ...".
double stampOf(const std::string& line) {
    int h = 0, m = 0;
    double s = 0;
    if (line.size() < 12 || sscanf(line.c_str() + 11, "%d:%d:%lfZ", &h, &m, &s) != 3) return -1;
    return (h * 3600 + m * 60 + s) * 1000;
}

// The time of the first trace line of the hardware daemon that holds text (-1: none yet).
double traceStamp(const std::string& text) {
    std::ifstream in(nimba::rooted("/var/ct/trace/_HCD.trc"));
    std::string line;
    while (std::getline(in, line))
        if (line.find(text) != std::string::npos) return stampOf(line);
    return -1;
}

// The time between the first trace lines holding from and to, in ms (-1: not both yet).
double traceSpan(const std::string& from, const std::string& to) {
    std::ifstream in(nimba::rooted("/var/ct/trace/_HCD.trc"));
    std::string line;
    double a = -1, b = -1;
    while (std::getline(in, line) && b < 0) {
        if (a < 0 && line.find(from) != std::string::npos) a = stampOf(line);
        if (a >= 0 && line.find(to) != std::string::npos) b = stampOf(line);
    }
    return a >= 0 && b >= 0 ? b - a : -1;
}

// Whether HWCTRL_BENCH_PERF names this part of a run ("start": the hardware daemon's start,
// "action": one PowerAction on every node, "list": the listing of every node's power state).
bool profiled(const char* part) {
    const char* v = getenv("HWCTRL_BENCH_PERF");
    return v != nullptr && strcmp(v, part) == 0;
}

// `perf record` of processes (and of what they start meanwhile) while the object lives; its
// report on standard error at the end, by process: every function holding 2% of the samples
// or more, with what it calls counted in.
class Profile {
  public:
    explicit Profile(const std::vector<pid_t>& pids)
        : perf_(pids, nimba::rooted("/var/perf.data")) {}
    ~Profile() { fprintf(stderr, "%s\n", perf_.report().c_str()); }

  private:
    nimba::testing::BenchProfile perf_;
};

// One cluster: the simulator, wbxd and the domain daemon with `nodes` managed nodes on 100
// control points, then the hardware daemon.
class Cluster {
  public:
    // cpLines: more configuration lines of every simulated control point.
    Cluster(int nodes, const std::string& method, const std::string& cpLines = "") : nodes_(nodes) {
        const int each = nodes / kControlPoints;
        std::ostringstream cfg;
        for (int cp = 0; cp < kControlPoints; ++cp) {
            cfg << "cp sp" << cp << "\n" << cpLines;
            for (int n = 0; n < each; ++n) cfg << "node " << n << " - off\n";
        }
        const std::string creds = nimba::rooted("/var/simsp/credentials");
        std::filesystem::create_directories(std::filesystem::path(creds).parent_path());
        std::ofstream(creds) << "* admin secret\n";
        std::filesystem::permissions(
            creds, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        env_ = {"SIMSP_CREDENTIALS=" + creds, "HC_CALL_TIMEOUT_MS=30000"};
        std::vector<std::string> names;
        for (int i = 0; i < nodes; ++i) names.push_back(host(i));
        nimba::testing::addHosts(names);
        sim_ = std::make_unique<simsp::testing::Simulator>(cfg.str());
        if (getenv("WBX_PORT") == nullptr) nimba::testing::useFreeWbxPort();
        wbxd_ = std::make_unique<Process>(std::vector<std::string>{bin("platform/wbxd/wbxd")});
        waitUntil([] { return nimba::testing::wbxAnswers(); });
        domain_ =
            std::make_unique<Process>(std::vector<std::string>{bin("tolm/tolmrm/XELO.TOLMRMd")});
        waitUntil([] { return served("XELO.ManagedNode"); });
        mc_sess_hndl_t s = nullptr;
        mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, &s);
        for (int i = 0; i < nodes; ++i) {
            const std::string h = host(i), cp = "sp" + std::to_string(i / each),
                              id = std::to_string(i % each);
            std::vector<std::pair<const char*, std::string>> v = {{"Hostname", h},
                                                                  {"HWControlPoint", cp},
                                                                  {"HWControlNodeId", id},
                                                                  {"PowerMethod", method},
                                                                  {"HWType", "sim"}};
            std::vector<mc_attribute_t> attrs = nimba::testing::stringAttributes(v);
            mc_define_rsp_t* rsp = nullptr;
            mc_define_resource_bp_1(s, &rsp, "XELO.ManagedNode", attrs.data(), attrs.size(),
                                    nullptr);
            mc_free_response_1(rsp);
        }
        mc_end_session_1(s);
    }
    // Starts the hardware daemon and waits until its initial poll and the mirror's catch-up
    // have ended; the ms from the start to the end of the mirror (the initial poll's first
    // trace line).
    double startHardware() {
        timeval now{};
        gettimeofday(&now, nullptr);
        const double startMs = (now.tv_sec % 86400) * 1000.0 + now.tv_usec / 1000.0;
        hw_ = std::make_unique<Process>(std::vector<std::string>{bin("tolm/tolmrm/XELO.VESKRMd")},
                                        env_);
        std::unique_ptr<Profile> profile;
        if (profiled("start")) profile = std::make_unique<Profile>(std::vector<pid_t>{hw_->pid()});
        waitUntil([] { return served("XELO.NodeHwCtrl"); }, 600);
        waitUntil([] { return traceSpan(kPollStart, kPollEnd) >= 0; }, 600);
        const double mirrorMs = traceStamp(kPollStart) - startMs;
        waitUntil([] { return traceStamp(kCaughtUp) >= 0; }, 600);
        return mirrorMs;
    }
    pid_t hardwarePid() const { return hw_ ? hw_->pid() : -1; }
    pid_t wbxdPid() const { return wbxd_ ? wbxd_->pid() : -1; }
    simsp::testing::Simulator& sim() { return *sim_; }
    std::string allHosts() const {
        std::string s;
        for (int i = 0; i < nodes_; ++i) s += (i ? "," : "") + host(i);
        return s;
    }

  private:
    int nodes_;
    std::vector<std::string> env_;
    std::unique_ptr<simsp::testing::Simulator> sim_;
    std::unique_ptr<Process> wbxd_, domain_, hw_;
};

// Latency of a state change at a service processor to the watcher's event on
// XELO.ManagedNode.PowerStatus, over `samples` changes of one node.
struct Watch {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, int> seen;
    static void cb(mc_sess_hndl_t, mc_event_2_t* ev, void* arg) {
        auto* w = static_cast<Watch*>(arg);
        if (ev->mc_error.mc_errnum == 0 && ev->mc_attr_count >= 2 &&
            ev->mc_attrs[1].mc_at_value.ptr_char) {
            std::lock_guard<std::mutex> lk(w->mu);
            ++w->seen[ev->mc_attrs[1].mc_at_value.ptr_char];
            w->cv.notify_all();
        }
        mc_free_response_1(ev);
    }
};

void latency(Cluster& c, int nodes) {
    mc_sess_hndl_t s = nullptr;
    if (mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, &s) != 0) return;
    Watch w;
    const char* names[] = {"Hostname"};
    mc_reg_rsp_t* rsp = nullptr;
    mc_reg_event_select_bp_2(s, &rsp, MC_REG_OPTS_NONE, "XELO.ManagedNode", "Hostname==\"n0\"",
                             names, 1, "PowerStatus != PowerStatus@P", nullptr, Watch::cb, &w);
    mc_free_response_1(rsp);
    std::thread d([&] { mc_dispatch_1(s, MC_DISPATCH_OPTS_ASSIGN); });
    // The domain daemon's power chain is in force once a first change comes through.
    bool on = true;
    for (int tries = 0; tries < 12; ++tries, on = !on) {
        int before;
        {
            std::lock_guard<std::mutex> lk(w.mu);
            before = w.seen["n0"];
        }
        c.sim().power("sp0", "0", on);
        std::unique_lock<std::mutex> lk(w.mu);
        if (w.cv.wait_for(lk, std::chrono::seconds(10), [&] { return w.seen["n0"] > before; }))
            break;
    }
    on = !on;
    std::vector<double> t;
    for (int i = 0; i < 50; ++i, on = !on) {
        int before;
        {
            std::lock_guard<std::mutex> lk(w.mu);
            before = w.seen["n0"];
        }
        auto start = Clock::now();
        c.sim().power("sp0", "0", on);
        std::unique_lock<std::mutex> lk(w.mu);
        if (w.cv.wait_for(lk, std::chrono::seconds(10), [&] { return w.seen["n0"] > before; }))
            t.push_back(msSince(start));
    }
    mc_end_session_1(s);
    d.join();
    figure(nodes, "state change at a service processor to XELO.ManagedNode.PowerStatus event, p50",
           percentile(t, 0.5));
    figure(nodes, "state change at a service processor to XELO.ManagedNode.PowerStatus event, p99",
           percentile(t, 0.99));
}

// PowerAction "on" for every node through wbx beside `pm -1` on the same count (pm NULL: no
// peer).
void powerActionFigure(Cluster& c, int nodes, const std::string& label,
                       const benchpeers::Powerman* pm) {
    bool failed = false;
    const double on = timed({wbxPath(), "invoke", "XELO.NodeHwCtrl", "PowerAction", "ActionCode=on",
                             "HostnameList=" + c.allHosts(), "DebugFlag=0", "ActionArgs="},
                            &failed);
    const double pmOn =
        pm != nullptr
            ? timed({pm->pm, "-h", pm->address, "-1", "n[0-" + std::to_string(nodes - 1) + "]"})
            : 0;
    figure(nodes, label + (failed ? " [errors]" : ""), on, "pm -1", pmOn);
}

void scenario(int nodes) {
    nimba::testing::FreshRoot root;
    Cluster c(nodes, "simsp");
    const double mirror = c.startHardware();
    figure(nodes, "hardware daemon start: mirror of every node (until the initial poll)", mirror);
    benchpeers::Powerman pm;
    const bool peer = pm.start(nodes, nimba::rooted("/var/powerman"));
    // One listing of the class: every node's Hostname and PowerStatus as the daemon holds it.
    const std::vector<std::string> read = {
        wbxPath(), "list", "XELO.NodeHwCtrl", "-a", "Hostname,PowerStatus", "-t"};
    const double readOurs = timed(read);
    if (profiled("list")) {
        // Where the listing's time goes: in the hardware daemon, in wbxd and in wbx (the
        // commands this process starts), over RUNS listings.
        Profile profile({c.hardwarePid(), c.wbxdPid(), getpid()});
        for (int i = 0; i < runs_; ++i) runCommand(read);
    }
    const double pmQuery = peer ? timed({pm.pm, "-h", pm.address, "-q"}) : 0;
    if (const char* hold = getenv("HWCTRL_BENCH_HOLD")) {
        // The cluster kept up for measuring by hand: where its commands find it, then a wait
        // that SIGTERM or SIGINT ends early, so that the run still stops its processes.
        fprintf(stderr, "holding %s s: NIMBA_ROOT=%s WBX_PORT=%s; pm -h %s\n", hold,
                getenv("NIMBA_ROOT") ? getenv("NIMBA_ROOT") : "",
                getenv("WBX_PORT") ? getenv("WBX_PORT") : "", pm.address.c_str());
        const auto until = Clock::now() + std::chrono::seconds(atoi(hold));
        while (!holdEnded_ && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    figure(nodes, "read every node's power state (wbx list -a Hostname,PowerStatus)", readOurs,
           "pm -q", pmQuery);
    figure(nodes, "initial poll of every node (trace)", traceSpan(kPollStart, kPollEnd), "pm -q",
           pmQuery);
    powerActionFigure(c, nodes, "PowerAction on every node (wbx invoke)", peer ? &pm : nullptr);
    latency(c, nodes);
    if (profiled("action")) {
        // Where PowerAction's time goes: in the hardware daemon, in wbxd and in wbx (the
        // commands this process starts), over RUNS actions on every node.
        Profile profile({c.hardwarePid(), c.wbxdPid(), getpid()});
        for (int i = 0; i < runs_; ++i)
            runCommand({wbxPath(), "invoke", "XELO.NodeHwCtrl", "PowerAction", "ActionCode=on",
                        "HostnameList=" + c.allHosts(), "DebugFlag=0", "ActionArgs="});
    }
}

// PowerAction through the service-processor plug-in (the Java class in the daemon's virtual
// machine), credentials from the credential store.
void brannocScenario(int nodes) {
    nimba::testing::FreshRoot root;
    Cluster c(nodes, "brannoc", "creds admin s3cret\n");
    for (int cp = 0; cp < kControlPoints; ++cp)
        brannoc_test::storeCredentials(c.sim().address("sp" + std::to_string(cp)), "admin",
                                       "s3cret");
    c.startHardware();
    benchpeers::Powerman pm;
    const bool peer = pm.start(nodes, nimba::rooted("/var/powerman"));
    powerActionFigure(c, nodes, "PowerAction on every node, brannoc plug-in (wbx invoke)",
                      peer ? &pm : nullptr);
}

void polledScenario(int nodes) {
    nimba::testing::FreshRoot root;
    Cluster c(nodes, "simsppoll");
    c.startHardware();
    figure(nodes, "one poll of every control point, polled plug-in (initial poll, trace)",
           traceSpan(kPollStart, kPollEnd));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) runs_ = std::max(1, atoi(argv[1]));
    signal(SIGPIPE, SIG_IGN);
    if (getenv("HWCTRL_BENCH_HOLD") != nullptr) {
        signal(SIGTERM, endHold);
        signal(SIGINT, endHold);
    }
    simsp::testing::useFreePort();
    printf("nodes\tfigure\tours_ms\tpeer\tpeer_ms\tpeer/ours\n");
    const std::string only = argc > 2 ? argv[2] : "";
    // The node counts of the simsp scenario (a multiple of 100 each).
    std::vector<int> sizes;
    for (std::stringstream list(argc > 3 ? argv[3] : "1600,10000"); list.good();) {
        std::string item;
        std::getline(list, item, ',');
        if (atoi(item.c_str()) >= kControlPoints) sizes.push_back(atoi(item.c_str()));
    }
    if (only.empty() || only == "simsp") {
        if (!sizes.empty()) scenario(sizes.front());
    }
    if (only.empty() || only == "brannoc") brannocScenario(1600);
    if (only.empty() || only == "simsp") {
        for (size_t i = 1; i < sizes.size(); ++i) scenario(sizes[i]);
    }
    if (only.empty() || only == "polled") polledScenario(10000);
    return 0;
}
