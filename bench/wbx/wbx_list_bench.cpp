// `wbx list` of a whole class, timed beside genders' `nodeattr -n ALL` over the same node names:
// for 1,000 and 10,000 nodes of XELO.ManagedNode (the domain daemon, under a fresh root with its
// own wbxd), whole processes, warm, the median of RUNS runs of
//   wbx list XELO.ManagedNode -a Hostname               (a persistent attribute)
//   wbx list XELO.ManagedNode -a Hostname,PowerStatus   (and a dynamic one)
//   nodeattr -f GENDERS -n ALL                          (the peer: every node's name)
// and, for comparison, the listing as it was made before the query of many resources: one
// enumeration and one query per node through the client library (in this process, so without
// the start of a process). Prints a Markdown table with the ratios.
// With WBX_LIST_BENCH_WATCH_S=SECONDS, wbxd's resident memory (VmRSS) is read after the nodes
// are defined and after the listings, and then, nothing asked, every 5 s for SECONDS with the
// processor time it took meanwhile, and the same after a restart of the domain daemon (whose new
// session makes wbxd link to every node at once): wbxd links to every defined node for the
// domain daemon's session (none of them answers), so that what it holds and does per node shows.
// Usage: wbx_list_bench [RUNS, default 10] [NODES ..., default 1000 10000]; nodeattr from
// bench/peers/install.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_stage.h"
#include "mc/mc.h"
#include "process.h"
#include "test_hosts.h"

namespace {

using Clock = std::chrono::steady_clock;
using nimba::testing::CommandRun;
using nimba::testing::runCommand;

const char* kClass = "XELO.ManagedNode";
int runs = 10;
int watchSeconds = 0;

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::string host(int i) { return "node" + std::to_string(i + 1); }

// A figure of wbxd's memory in KiB (VmRSS: resident now, VmHWM: the most it ever was), and
// the processor time it has taken in seconds.
long memKiB(pid_t pid, const std::string& field = "VmRSS:") {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return atol(line.c_str() + field.size());
    }
    return -1;
}

double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = all.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    double ticks = 0;
    // Fields 3.. after the name; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i >= 14) ticks += atof(field.c_str());
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Every 5 s for watchSeconds: wbxd's memory and its share of one processor since the last line.
void watchIdle(pid_t pid, int nodes) {
    printf("\nwbxd idle with %d defined nodes (none answers):\n\n", nodes);
    printf("| seconds | VmRSS (MiB) | VmHWM (MiB) | CPU (%% of one) |\n|---:|---:|---:|---:|\n");
    auto start = Clock::now();
    double cpu = cpuSeconds(pid);
    for (int t = 5; t <= watchSeconds; t += 5) {
        std::this_thread::sleep_until(start + std::chrono::seconds(t));
        double now = cpuSeconds(pid);
        printf("| %d | %.1f | %.1f | %.1f |\n", t, memKiB(pid) / 1024.0,
               memKiB(pid, "VmHWM:") / 1024.0, (now - cpu) * 100.0 / 5.0);
        fflush(stdout);
        cpu = now;
    }
}

// Median milliseconds of `runs` runs of fn (warm: one run first, not counted); fn answers
// whether the run did its work.
template <typename F>
double medianMs(F fn) {
    if (!fn()) return -1;
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto t = Clock::now();
        if (!fn()) return -1;
        times.push_back(msSince(t));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// A whole process that must print `lines` lines.
double commandMs(const std::vector<std::string>& args, size_t lines) {
    return medianMs([&] {
        CommandRun r = runCommand(args);
        size_t n = static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n'));
        if (r.status != 0 || n != lines) {
            fprintf(stderr, "%s: status %d, %zu lines of %zu: %s\n", args[0].c_str(), r.status, n,
                    lines, r.err.c_str());
            return false;
        }
        return true;
    });
}

// Defines nodes [0, n) from 8 sessions at once.
bool defineNodes(int n) {
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int c = 0; c < 8; ++c) {
        pool.emplace_back([&, c] {
            mc_sess_hndl_t s = nullptr;
            if (mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, &s) != 0) {
                ++failures;
                return;
            }
            for (int i = c; i < n; i += 8) {
                // The attributes point into values.
                const std::vector<std::pair<const char*, std::string>> values = {
                    {"Hostname", host(i)}, {"HWControlPoint", "cp1"}};
                auto attrs = nimba::testing::stringAttributes(values);
                mc_attribute_t id{};
                id.mc_at_name = const_cast<char*>("UniversalId");
                id.mc_at_id = -1;
                id.mc_at_dtype = QZ_UINT64;
                id.mc_at_value.val_uint64 = static_cast<uint64_t>(i) + 1;
                attrs.push_back(id);
                mc_define_rsp_t* r = nullptr;
                if (mc_define_resource_bp_1(s, &r, kClass, attrs.data(),
                                            static_cast<uint32_t>(attrs.size()), nullptr) != 0 ||
                    !r || r->mc_error.mc_errnum != 0) {
                    ++failures;
                }
                mc_free_response_1(r);
            }
            mc_end_session_1(s);
        });
    }
    for (auto& t : pool) t.join();
    return failures == 0;
}

// The former listing: the handles, then one query per node.
bool queryEach(mc_sess_hndl_t s, size_t expected) {
    mc_enumerate_rsp_t* e = nullptr;
    uint32_t n = 0;
    if (mc_enumerate_resources_bp_1(s, &e, &n, kClass, nullptr) != 0) return false;
    bool ok = e->mc_count == expected;
    const char* names[] = {"Hostname"};
    for (uint32_t i = 0; ok && i < e->mc_count; ++i) {
        mc_query_rsp_t* q = nullptr;
        ok = mc_query_p_handle_bp_1(s, &q, &e->mc_rsrc_hndls[i], names, 1) == 0 &&
             q->mc_error.mc_errnum == 0;
        mc_free_response_1(q);
    }
    mc_free_response_1(e);
    return ok;
}

struct Figures {
    int nodes;
    double hostname, withPower, nodeattr, queryEach;
};

bool measure(int nodes, const std::string& nodeattr, Figures* f) {
    nimba::testing::BenchStage stage(BENCH_STAGE, "wbx-list-bench");
    const std::string root = stage.root();
    {
        // Every node's name on a loopback address of its own, so that no define asks the
        // machine's resolver.
        std::vector<std::string> names;
        for (int i = 0; i < nodes; ++i) names.push_back(host(i));
        nimba::testing::addHosts(names);
    }
    // The daemons' own output goes to files in the root (wbxd names every node it cannot
    // reach in the management domain).
    nimba::testing::Process* wbxd = stage.startWbxd(BENCH_WBXD, stage.logTo("wbxd"));
    if (wbxd == nullptr) return false;
    nimba::testing::Process* daemon =
        stage.startServing({BENCH_DAEMON}, {kClass}, {}, stage.logTo("daemon"));
    if (daemon == nullptr) return false;
    auto t = Clock::now();
    if (!defineNodes(nodes)) return false;
    fprintf(stderr, "%d nodes defined in %.0f ms\n", nodes, msSince(t));
    if (watchSeconds > 0) {
        fprintf(stderr, "wbxd VmRSS %ld KiB, VmHWM %ld KiB\n", memKiB(wbxd->pid()),
                memKiB(wbxd->pid(), "VmHWM:"));
    }
    const std::string genders = root + "/genders";
    {
        std::ofstream g(genders);
        // ALL: the attribute `nodeattr -n ALL` asks for, so that it names every node.
        for (int i = 0; i < nodes; ++i) g << host(i) << " ALL,hwtype=t1,cp=cp1\n";
    }
    f->nodes = nodes;
    // Plain listing: per node its handle line and one line per attribute.
    f->hostname = commandMs({BENCH_WBX, "list", kClass, "-a", "Hostname"}, 2 * nodes);
    f->withPower =
        commandMs({BENCH_WBX, "list", kClass, "-a", "Hostname,PowerStatus", "-t"}, nodes + 1);
    f->nodeattr = nodeattr.empty() ? -1 : commandMs({nodeattr, "-f", genders, "-n", "ALL"}, nodes);
    mc_sess_hndl_t s = nullptr;
    if (mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, &s) != 0) return false;
    f->queryEach = medianMs([&] { return queryEach(s, static_cast<size_t>(nodes)); });
    mc_end_session_1(s);
    if (watchSeconds > 0) {
        fprintf(stderr, "wbxd after the listings: VmRSS %ld KiB, VmHWM %ld KiB\n",
                memKiB(wbxd->pid()), memKiB(wbxd->pid(), "VmHWM:"));
        watchIdle(wbxd->pid(), nodes);
        // The domain daemon's session again: wbxd links to every node at once then.
        stage.stop(daemon);
        if (stage.startServing({BENCH_DAEMON}, {kClass}, {}, stage.logTo("daemon2")) == nullptr) {
            return false;
        }
        printf("\nafter a restart of the domain daemon:\n");
        watchIdle(wbxd->pid(), nodes);
    }
    return true;
}

std::string which(const char* program) {
    CommandRun r = runCommand({"/bin/sh", "-c", std::string("command -v ") + program});
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return r.status == 0 ? out : "";
}

}  // namespace

int main(int argc, char** argv) {
    runs = argc > 1 ? atoi(argv[1]) : 10;
    if (runs < 1) {
        fprintf(stderr, "usage: wbx_list_bench [RUNS] [NODES ...]\n");
        return 2;
    }
    if (const char* w = getenv("WBX_LIST_BENCH_WATCH_S")) watchSeconds = atoi(w);
    setenv("WBX_PORT", "0", 1);
    setenv("QZ_TR_TRACE_LEVELS", "*:*=0", 1);
    const std::string nodeattr = which("nodeattr");
    if (nodeattr.empty()) fprintf(stderr, "nodeattr is not installed: bench/peers/install\n");
    std::vector<int> sizes;
    for (int i = 2; i < argc; ++i) sizes.push_back(atoi(argv[i]));
    if (sizes.empty()) sizes = {1000, 10000};
    std::vector<Figures> all;
    for (int nodes : sizes) {
        Figures f{};
        if (!measure(nodes, nodeattr, &f)) {
            fprintf(stderr, "wbx_list_bench: the run of %d nodes failed\n", nodes);
            return 1;
        }
        all.push_back(f);
    }
    auto ratio = [](double a, double b) { return b > 0 && a > 0 ? a / b : -1; };
    printf(
        "| nodes | wbx list -a Hostname (ms) | -a Hostname,PowerStatus -t (ms) | "
        "nodeattr -n ALL (ms) | Hostname / nodeattr | with PowerStatus / nodeattr | "
        "one query per node, in process (ms) |\n");
    printf("|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const auto& f : all) {
        printf("| %d | %.1f | %.1f | %.1f | %.2f | %.2f | %.1f |\n", f.nodes, f.hostname,
               f.withPower, f.nodeattr, ratio(f.hostname, f.nodeattr),
               ratio(f.withPower, f.nodeattr), f.queryEach);
    }
    return 0;
}
