// The scale run: a cluster of N nodes on 100 simulated control points with 100 groups (20 of
// them select groups), through the real daemons and `wbx`, beside the programs an
// administrator would pick instead, on the same names in the same run:
//   - define every node, manage them (the simulated nodes ask), mirror and poll their power,
//     read every node's power state, power every node on, change an attribute of every node,
//     restart both daemons;
//   - powerman with vpcd devices of 16 plugs: `pm -q` and `pm -1` over the same count;
//   - genders' nodeattr: `nodeattr -n ALL` against a listing of every node's Hostname, and
//     `nodeattr -c hwtype=t3` against the matching selection;
//   - ClusterShell's nodeset: expanding a range of every node's name (against GetMembers of
//     the group of every node) and folding every node's name into one range (against what
//     NIMBA does instead: defining a group whose member list is every node's name).
// Every figure is the median of `runs` whole-process runs, warm, unless it is a one-off
// (define, manage, mirror, restart). Output: one tab-separated line per figure on standard
// output (size, step, ours in ms, peer, peer in ms); bench/cluster/run_cluster_bench turns
// them into the Markdown report and the plot. CLUSTER_BENCH_PERF names steps to profile
// (StepProfile below).
//
//   cluster_bench SIZE [RUNS]
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "attributes.h"
#include "bench_profile.h"
#include "bench_stage.h"
#include "mc/mc.h"
#include "powerman_peer.h"
#include "process.h"

namespace {

using Clock = std::chrono::steady_clock;
using nimba::testing::CommandRun;
using nimba::testing::Process;
using nimba::testing::runCommand;
using nimba::testing::strAttr;
using nimba::testing::waitUntil;

constexpr int kControlPoints = 100;

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The simulated nodes are named node1 to nodeN.
std::string host(int i) { return "node" + std::to_string(i + 1); }
std::string cp(int k) { return "sp" + std::to_string(k); }

int size_ = 0;
int runs_ = 10;

void figure(const std::string& step, double ours, const std::string& peer = "",
            double theirs = -1) {
    printf("%d\t%s\t%.2f\t%s\t%.2f\n", size_, step.c_str(), ours, peer.c_str(), theirs);
    fflush(stdout);
}

// A step that failed: main reports it after the cluster was stopped.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
bool keepRoot = false;  // a failed run keeps its root, with the processes' logs
std::string rootPath;   // that root, for the message
[[noreturn]] void die(const std::string& what) {
    keepRoot = true;
    throw Failure(what);
}

CommandRun mustRun(const std::vector<std::string>& args) {
    CommandRun r = runCommand(args);
    if (r.status != 0) die(args[0] + " " + (args.size() > 1 ? args[1] : "") + ": " + r.err);
    return r;
}

// Median milliseconds of `runs_` runs of a command (warm: one run first, not counted). The
// command is made anew for each run, and `after` (when given) runs after each, untimed.
double medianMs(const std::function<std::vector<std::string>()>& command,
                const std::function<std::vector<std::string>()>& after = nullptr) {
    std::vector<double> times;
    for (int i = 0; i <= runs_; ++i) {
        const std::vector<std::string> args = command();
        auto t = Clock::now();
        mustRun(args);
        if (i > 0) times.push_back(msSince(t));
        if (after) mustRun(after());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

double medianMs(const std::vector<std::string>& args) {
    return medianMs([&] { return args; });
}

std::string which(const char* program) {
    CommandRun r = runCommand({"/bin/sh", "-c", std::string("command -v ") + program});
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return r.status == 0 ? out : "";
}

size_t countLines(const std::string& text, const std::string& prefix) {
    size_t n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) ++n;
    return n;
}

// ---- our side -------------------------------------------------------------------------------

struct Cluster {
    // The fresh root, removed when the cluster goes unless a failed step keeps it.
    std::unique_ptr<nimba::testing::BenchStage> stage;
    std::string root;
    nimba::testing::Launch logTo(const std::string& name) const {
        return nimba::testing::Launch{0, root + "/" + name + ".log"};
    }
    // The simulated nodes hold a listener, the management server's link and a session of
    // their own per node, and wbxd a link per node and the nodes' sessions: the soft limit of
    // descriptors is raised towards three a node, as far as the hard limit lets it.
    nimba::testing::Launch manyFiles(const std::string& name, int nodes) const {
        nimba::testing::Launch l = logTo(name);
        rlimit now{};
        const rlim_t want = 3 * static_cast<rlim_t>(nodes) + 1024;
        if (::getrlimit(RLIMIT_NOFILE, &now) == 0 && now.rlim_cur < want)
            l.maxFiles = std::min(want, now.rlim_max);
        return l;
    }
    std::unique_ptr<Process> simsp, wbxd, auditrm, tolmrm, veskrm;
    // The simulated nodes, at most kNodesPerSimulator to a process (each holds three
    // descriptors a node), named bench, bench2, ... and numbered on from each other.
    static constexpr int kNodesPerSimulator = 5000;
    std::vector<std::unique_ptr<Process>> simnodes;
    std::vector<std::string> simulators;

    void start() {
        try {
            stage = std::make_unique<nimba::testing::BenchStage>(BENCH_STAGE, "nimba-cluster");
        } catch (const std::exception& e) {
            die(e.what());
        }
        root = rootPath = stage->root();
        setenv("QZ_TR_TRACE_LEVELS", "*:*=0", 0);  // unless traces are asked for
        // Two free ports: the simulated service processors', then wbxd's (WBX_PORT).
        setenv("SIMSP_PORT", std::to_string(nimba::testing::useFreeWbxPort()).c_str(), 1);
        nimba::testing::useFreeWbxPort();

        std::ofstream conf(root + "/sps.conf");
        const int perCp = size_ / kControlPoints;
        for (int k = 0; k < kControlPoints; ++k) {
            conf << "cp " << cp(k) << "\n";
            for (int j = 0; j < perCp; ++j) conf << "node " << j << " - off\n";
        }
        conf.close();
        // The C++ plug-in's credentials without a credential store: one line for every control
        // point (the simulated ones accept any login), root-only as the plug-in demands.
        const std::string creds = root + "/var/simsp/credentials";
        std::filesystem::create_directories(root + "/var/simsp");
        std::ofstream(creds) << "* admin admin\n";
        std::filesystem::permissions(
            creds, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        setenv("SIMSP_CREDENTIALS", creds.c_str(), 1);
        simsp = std::make_unique<Process>(
            std::vector<std::string>{BENCH_SIMSP, "--config", root + "/sps.conf", "--name",
                                     "bench"},
            std::vector<std::string>{}, logTo("simsp"));
        if (!waitUntil(
                [] {
                    return runCommand({BENCH_SIMSPCTL, "--name", "bench", "PING"}).status == 0;
                },
                120))
            die("simsp did not start");
        char hostname[256] = {};
        gethostname(hostname, sizeof hostname - 1);
        for (int first = 1; first <= size_; first += kNodesPerSimulator) {
            const std::string name =
                simulators.empty() ? "bench" : "bench" + std::to_string(simulators.size() + 1);
            const int count = std::min(kNodesPerSimulator, size_ - first + 1);
            simnodes.push_back(std::make_unique<Process>(
                std::vector<std::string>{BENCH_SIMNODES, "--count", std::to_string(count),
                                         "--first", std::to_string(first), "--name", name,
                                         "--prefix", "node", "--server", hostname},
                std::vector<std::string>{}, manyFiles(name, count)));
            simulators.push_back(name);
            // One after the other: each takes the loopback addresses the ones before left.
            if (!waitUntil(
                    [&] {
                        return runCommand({BENCH_SIMNODESCTL, "--name", name, "PING"}).status == 0;
                    },
                    600))
                die("simnodes " + name + " did not start");
        }
        // This host's key pair and trusted host list, as nimba-start makes them.
        mustRun({BENCH_KEYGEN});
        wbxd = std::make_unique<Process>(std::vector<std::string>{BENCH_WBXD},
                                         std::vector<std::string>{}, manyFiles("wbxd", size_));
        if (!waitUntil(nimba::testing::wbxAnswers)) die("wbxd did not start");
        // The audit-log manager, whose log both daemons write (they do not start without it).
        auditrm = std::make_unique<Process>(std::vector<std::string>{BENCH_AUDITRM},
                                            std::vector<std::string>{}, logTo("auditrm"));
        if (!waitUntil([] { return nimba::testing::wbxClassServed("XELO.AuditLog"); }))
            die("the audit-log manager did not start");
        startDaemons();
    }
    void startDaemons() {
        tolmrm = std::make_unique<Process>(std::vector<std::string>{BENCH_TOLMRMD},
                                           std::vector<std::string>{}, logTo("tolmrm"));
        veskrm = std::make_unique<Process>(std::vector<std::string>{BENCH_VESKRMD},
                                           std::vector<std::string>{}, logTo("veskrm"));
        if (!waitUntil(
                [] {
                    return nimba::testing::wbxClassServed("XELO.NodeGroup") &&
                           nimba::testing::wbxClassServed("XELO.NodeHwCtrl");
                },
                300))
            die("the daemons did not start");
    }
    // Every process of the cluster by name.
    std::vector<std::pair<std::string, pid_t>> processes() const {
        std::vector<std::pair<std::string, pid_t>> all = {{"simsp", simsp->pid()},
                                                          {"wbxd", wbxd->pid()},
                                                          {"auditrm", auditrm->pid()}};
        for (size_t k = 0; k < simnodes.size(); ++k)
            all.push_back({"simnodes " + simulators[k], simnodes[k]->pid()});
        if (tolmrm) all.push_back({"XELO.TOLMRMd", tolmrm->pid()});
        if (veskrm) all.push_back({"XELO.VESKRMd", veskrm->pid()});
        return all;
    }
    void stopDaemons() {
        if (veskrm) veskrm->stop(SIGTERM);
        if (tolmrm) tolmrm->stop(SIGTERM);
        veskrm.reset();
        tolmrm.reset();
    }
    ~Cluster() {
        stopDaemons();
        auditrm.reset();
        wbxd.reset();
        for (const std::string& name : simulators)
            runCommand({BENCH_SIMNODESCTL, "--name", name, "STOP"});
        simnodes.clear();
        simsp.reset();
        if (stage && keepRoot) stage->keepRoot();
    }
};

// ---- profiles ---------------------------------------------------------------------------------

// CLUSTER_BENCH_PERF names the steps to record with perf, comma-separated: manage, change,
// read, on, fold, restart. Each one's report goes to CLUSTER_BENCH_PERF_DIR (default /tmp) as
// cluster-<size>-<step>.txt. The whole machine is recorded, each function's own samples; with
// CLUSTER_BENCH_PERF_CHAINS=1 perf attaches to the cluster's processes instead and records
// call chains (a quarter of the samples), which slows the steps that start many threads.
bool chains() {
    const char* v = getenv("CLUSTER_BENCH_PERF_CHAINS");
    return v != nullptr && strcmp(v, "1") == 0;
}

bool profiled(const std::string& step) {
    const char* v = getenv("CLUSTER_BENCH_PERF");
    if (v == nullptr) return false;
    std::istringstream list(v);
    for (std::string s; std::getline(list, s, ',');)
        if (s == step) return true;
    return false;
}

// One step's profile, when CLUSTER_BENCH_PERF names it: while the object lives, perf records
// every processor (at `hz` samples a second: the long steps fewer, to keep the data small);
// when it goes, the report says the processor time each process of the cluster used in that
// time, perf's report of their samples, and that of each client command given to command().
class StepProfile {
  public:
    StepProfile(const std::string& step, const Cluster& cluster, int hz)
        : step_(step), cluster_(cluster), hz_(hz) {
        if (!profiled(step)) return;
        std::vector<pid_t> pids;
        for (const auto& [name, pid] : cluster.processes()) {
            pids.push_back(pid);
            cpuBefore_[name] = nimba::testing::cpuSeconds(pid);
        }
        try {
            perf_ = std::make_unique<nimba::testing::BenchProfile>(
                pids, cluster.root + "/" + step + ".perf", chains() ? hz / 4 : hz,
                chains() ? nimba::testing::BenchProfile::Scope::processes
                         : nimba::testing::BenchProfile::Scope::wholeMachine);
        } catch (const std::exception& e) {
            die(e.what());
        }
        start_ = Clock::now();
    }
    bool on() const { return perf_ != nullptr; }
    // One more run of a client command, under perf.
    void command(const std::vector<std::string>& argv) {
        if (!on()) return;
        std::string what = argv[0].substr(argv[0].rfind('/') + 1);
        for (size_t k = 1; k < argv.size() && k < 3; ++k) what += " " + argv[k];
        reports_.push_back("# perf report of one more run of " + what + "\n" +
                           nimba::testing::BenchProfile::recordCommand(
                               argv, cluster_.root + "/" + step_ + "-command.perf", hz_));
    }
    ~StepProfile() {
        if (!on()) return;
        // The processor time each process used since the start (a process started meanwhile,
        // such as a restarted daemon: all of its time).
        std::ostringstream out;
        out << "# " << size_ << " nodes, step " << step_ << ": " << msSince(start_) / 1000
            << " s; processor time (s) each process used meanwhile\n";
        std::vector<pid_t> pids;
        for (const auto& [name, pid] : cluster_.processes()) {
            auto before = cpuBefore_.find(name);
            out << name << "\t"
                << nimba::testing::cpuSeconds(pid) -
                       (before == cpuBefore_.end() ? 0 : before->second)
                << "\n";
            pids.push_back(pid);
        }
        out << "\n# perf report of the cluster's processes\n" << perf_->report(1, pids);
        for (const std::string& r : reports_) out << "\n" << r;
        const char* dir = getenv("CLUSTER_BENCH_PERF_DIR");
        const std::string path = std::string(dir ? dir : "/tmp") + "/cluster-" +
                                 std::to_string(size_) + "-" + step_ + ".txt";
        std::ofstream(path) << out.str();
        fprintf(stderr, "cluster_bench: profile of %s in %s\n", step_.c_str(), path.c_str());
    }

  private:
    std::string step_;
    const Cluster& cluster_;
    int hz_;
    std::map<std::string, double> cpuBefore_;
    std::unique_ptr<nimba::testing::BenchProfile> perf_;
    Clock::time_point start_;
    std::vector<std::string> reports_;
};

std::vector<std::string> wbx(std::vector<std::string> args) {
    args.insert(args.begin(), BENCH_WBX);
    return args;
}

// Every node through one session of the client library: Hostname, its control point and
// node id there, the C++ plug-in of the simulated service processors, and a hardware type
// (every tenth node "t3", the selection genders is asked for).
void defineNodes(mc_sess_hndl_t s) {
    const int perCp = size_ / kControlPoints;
    for (int i = 0; i < size_; ++i) {
        const std::string h = host(i), c = cp(i / perCp), id = std::to_string(i % perCp);
        mc_attribute_t a[5] = {
            strAttr("Hostname", h.c_str()), strAttr("HWType", i % 10 == 3 ? "t3" : "t1"),
            strAttr("HWControlPoint", c.c_str()), strAttr("HWControlNodeId", id.c_str()),
            strAttr("PowerMethod", "simsp")};
        mc_define_rsp_t* r = nullptr;
        const bool ok = mc_define_resource_bp_1(s, &r, "XELO.ManagedNode", a, 5, nullptr) == 0 &&
                        r != nullptr && r->mc_error.mc_errnum == 0;
        mc_free_response_1(r);
        if (!ok) die("defining " + h + " failed");
    }
}

// 100 groups: 20 select groups (every node, and a tenth of them each by control point), 80
// member lists of 1 % of the nodes each.
void defineGroups() {
    mustRun(wbx({"define", "XELO.NodeGroup", "Name=ALL", "SelectStr=*"}));
    for (int k = 1; k < 20; ++k)
        mustRun(wbx({"define", "XELO.NodeGroup", "Name=S" + std::to_string(k),
                     "SelectStr=HWControlPoint == \"" + cp(k) + "\""}));
    const int each = std::max(1, size_ / 100);
    for (int k = 0; k < 80; ++k) {
        std::string list = "MemberList=";
        for (int j = 0; j < each; ++j) list += (j ? "," : "") + host(k * each + j);
        mustRun(wbx({"define", "XELO.NodeGroup", "Name=M" + std::to_string(k), list}));
    }
}

// Waits, asking once a second, until cond holds; false after `seconds`.
bool waitSlowly(const std::function<bool()>& cond, int seconds) {
    for (auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end;) {
        if (cond()) return true;
        sleep(1);
    }
    return cond();
}

size_t managedCount() {
    CommandRun r = runCommand(wbx({"list", "XELO.ManagedNode", "-s", "Mode == \"Managed\""}));
    return countLines(r.out, "0");
}

// Every node's current PowerStatus as the hardware daemon keeps it (a watch evaluated at
// once: one event per resource).
std::vector<std::string> readPowerStates() {
    return {"/usr/bin/timeout",           "60", BENCH_WBX, "watch",    "XELO.NodeHwCtrl",
            "PowerStatus!=PowerStatus@P", "-i", "-a",      "Hostname", "-n",
            std::to_string(size_)};
}

// Resources of XELO.NodeHwCtrl whose PowerStatus is known (0 or 1).
size_t polledCount() {
    CommandRun r = runCommand(readPowerStates());
    return countLines(r.out, "\tPowerStatus = 0") + countLines(r.out, "\tPowerStatus = 1");
}

// The same states as a table of one query of the class, where `wbx list` reads dynamic
// attributes: a header, then one line per resource ending in its PowerStatus.
std::vector<std::string> listPowerStates() {
    return wbx({"list", "XELO.NodeHwCtrl", "-a", "Hostname,PowerStatus", "-t"});
}

size_t listedPowerCount() {
    CommandRun r = runCommand(listPowerStates());
    if (r.status != 0) return 0;
    size_t n = 0;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (line.size() > 2 && line[line.size() - 2] == ' ' &&
            (line.back() == '0' || line.back() == '1'))
            ++n;
    }
    return n;
}

size_t mirroredCount() {
    CommandRun r = runCommand(wbx({"list", "XELO.NodeHwCtrl"}));
    return countLines(r.out, "0");
}

std::vector<std::string> powerAction(const char* code) {
    std::string names;
    for (int i = 0; i < size_; ++i) names += (i ? "," : "") + host(i);
    return wbx({"invoke", "XELO.NodeHwCtrl", "PowerAction", std::string("ActionCode=") + code,
                "HostnameList=" + names, "DebugFlag=0", "ActionArgs="});
}

// ---- the peers -------------------------------------------------------------------------------

std::string gendersFile(const std::string& dir) {
    const std::string path = dir + "/genders";
    std::ofstream g(path);
    for (int i = 0; i < size_; ++i)
        g << host(i) << " hwtype=" << (i % 10 == 3 ? "t3" : "t1")
          << ",cp=" << cp(i / (size_ / kControlPoints)) << "\n";
    return path;
}

}  // namespace

void run();

int main(int argc, char** argv) {
    size_ = argc > 1 ? atoi(argv[1]) : 10000;
    runs_ = argc > 2 ? atoi(argv[2]) : 10;
    if (size_ < kControlPoints || size_ % kControlPoints != 0 || runs_ < 1) {
        fprintf(stderr, "usage: cluster_bench SIZE [RUNS] (SIZE a multiple of %d)\n",
                kControlPoints);
        return 2;
    }
    try {
        run();
    } catch (const Failure& f) {
        fprintf(stderr, "cluster_bench: %s (the processes' logs are under %s)\n", f.what(),
                rootPath.c_str());
        return 1;
    }
    return 0;
}

void run() {
    Cluster cluster;
    cluster.start();
    mc_sess_hndl_t s = nullptr;
    if (mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, &s) != 0) die("no session");

    auto t = Clock::now();
    defineNodes(s);
    figure("define every node (client library, one session)", msSince(t));
    t = Clock::now();
    defineGroups();
    figure("define 100 groups (20 select groups; wbx define each)", msSince(t));

    // The nodes ask to be managed, all at once.
    mustRun(wbx({"change", "XELO.TolmCtrl", "-s", "Variety==1", "AddUnrecognizedNodes=1",
                 "SetupRemoteShell=0"}));
    std::optional<StepProfile> profile(std::in_place, "manage", cluster, 500);
    t = Clock::now();
    // As in a real cluster, a node that was refused (wbxd keeps a bounded number of
    // unauthenticated peers at once) asks again after a pause.
    {
        std::vector<std::thread> asking;
        std::vector<CommandRun> answers(cluster.simulators.size());
        for (size_t k = 0; k < answers.size(); ++k)
            asking.emplace_back([&, k] {
                answers[k] = runCommand({BENCH_SIMNODESCTL, "--name", cluster.simulators[k],
                                         "MANAGE", "*", "0", "retry=1000"});
            });
        for (std::thread& t : asking) t.join();
        for (const CommandRun& r : answers)
            if (r.status != 0) die("simnodesctl MANAGE: " + r.err);
    }
    if (!waitSlowly([] { return managedCount() == static_cast<size_t>(size_); }, 1800))
        die("not every node became Managed");
    figure("every node asks to be managed, until all are Managed", msSince(t));
    profile.reset();

    // The hardware daemon mirrors the nodes and polls their control points.
    t = Clock::now();
    if (!waitSlowly([] { return polledCount() == static_cast<size_t>(size_); }, 600))
        die("the hardware daemon did not mirror and poll every node");
    figure("mirror and first poll of every node (after the definitions)", msSince(t));

    benchpeers::Powerman pm;
    const bool havePowerman = pm.start(size_, std::filesystem::temp_directory_path() /
                                                  ("nimba-powerman-" + std::to_string(getpid())));
    // Read as a listing where wbx list reads dynamic attributes, else through a watch (a
    // listing answered while the machine is busy may come short: asked again for a while).
    const bool listed =
        waitSlowly([] { return listedPowerCount() == static_cast<size_t>(size_); }, 20);
    if (!listed)
        fprintf(stderr, "cluster_bench: a listing showed the power state of %zu nodes of %d\n",
                listedPowerCount(), size_);
    profile.emplace("read", cluster, 1000);
    const double readOurs = medianMs(listed ? listPowerStates() : readPowerStates());
    profile->command(listed ? listPowerStates() : readPowerStates());
    profile.reset();
    figure(listed ? "read every node's power state (wbx list -a Hostname,PowerStatus)"
                  : "read every node's power state (wbx watch -i XELO.NodeHwCtrl)",
           readOurs, "pm -q", havePowerman ? medianMs({pm.pm, "-h", pm.address, "-q"}) : -1);

    profile.emplace("on", cluster, 1000);
    const double onOurs = medianMs(powerAction("on"));
    profile->command(powerAction("on"));
    profile.reset();
    std::string plugs = "n[0-" + std::to_string(size_ - 1) + "]";
    figure("power every node on (wbx invoke PowerAction on)", onOurs, "pm -1",
           havePowerman ? medianMs({pm.pm, "-h", pm.address, "-1", plugs}) : -1);

    // The same attribute of every node, in one request.
    profile.emplace("change", cluster, 1000);
    t = Clock::now();
    mustRun(wbx({"change", "XELO.ManagedNode", "-s", "HWType ?= \"t*\"", "UserComment=scale"}));
    figure("change an attribute of every node (one wbx change)", msSince(t));
    profile.reset();

    const std::string nodeattr = which("nodeattr");
    const std::string genders = gendersFile(cluster.root);
    figure("list every node's Hostname (wbx list)",
           medianMs(wbx({"list", "XELO.ManagedNode", "-a", "Hostname"})), "nodeattr -n ALL",
           nodeattr.empty() ? -1 : medianMs({nodeattr, "-f", genders, "-n", "ALL"}));
    figure("select the nodes of a hardware type (wbx list -s)",
           medianMs(wbx({"list", "XELO.ManagedNode", "-s", "HWType == \"t3\"", "-a", "Hostname"})),
           "nodeattr -c hwtype=t3",
           nodeattr.empty() ? -1 : medianMs({nodeattr, "-f", genders, "-c", "hwtype=t3"}));

    const std::string nodeset = which("nodeset");
    figure(
        "expand the group of every node (wbx invoke GetMembers)",
        medianMs(wbx({"invoke", "XELO.NodeGroup", "GetMembers", "-s", "Name == \"ALL\""})),
        "nodeset -e",
        nodeset.empty() ? -1 : medianMs({nodeset, "-e", "node[1-" + std::to_string(size_) + "]"}));
    // Folding names into one short form has no NIMBA command: here a list of names is given one
    // name by defining a group whose member list is that list (the daemon stores it, expands it
    // and publishes it), which is what an administrator does instead. Each run defines a new
    // group and removes it again, untimed.
    std::vector<std::string> fold = {nodeset, "-f"};
    std::string memberList = "MemberList=";
    for (int i = 0; i < size_; ++i) {
        fold.push_back(host(i));
        memberList += (i ? "," : "") + host(i);
    }
    int folded = 0;
    profile.emplace("fold", cluster, 1000);
    const double foldOurs =
        medianMs([&] {
                     return wbx({"define", "XELO.NodeGroup", "Name=F" + std::to_string(++folded),
                                 memberList});
                 },
                 [&] {
                     return wbx({"remove", "XELO.NodeGroup", "-s",
                                 "Name == \"F" + std::to_string(folded) + "\""});
                 });
    profile.reset();
    figure("make one group of every node's name (wbx define XELO.NodeGroup MemberList=...)",
           foldOurs, "nodeset -f", nodeset.empty() ? -1 : medianMs(fold));

    // Both daemons stopped and started again: until every node is mirrored and polled.
    mc_end_session_1(s);
    cluster.stopDaemons();
    // Attached perf (call chains) follows only processes that run: it starts right after them.
    if (!chains()) profile.emplace("restart", cluster, 1000);
    t = Clock::now();
    cluster.startDaemons();
    if (chains()) profile.emplace("restart", cluster, 1000);
    if (!waitSlowly([] { return polledCount() == static_cast<size_t>(size_); }, 600))
        die("after the restart, not every node was mirrored and polled");
    figure("restart both daemons, until every node is mirrored and polled", msSince(t));
    // Exactly one node resource per node, also after the restart.
    size_t mirrored = 0;
    if (!waitSlowly([&] { return (mirrored = mirroredCount()) == static_cast<size_t>(size_); }, 30))
        die("after the restart there are " + std::to_string(mirrored) + " node resources for " +
            std::to_string(size_) + " nodes");
    profile.reset();
}
