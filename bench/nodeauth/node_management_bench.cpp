// Nodes asking to be managed, timed: a fresh root with wbxd, the domain daemon (unknown nodes
// added, no remote shell) and one simnodes process of N nodes (default 1,000), each on its own
// address with its own key pair. Every node asks at once ("MANAGE *": one session and one
// "RequestNodeManagement" per node, from the node's address; a refused node asks again after a
// pause, as in a real cluster); the program reports the requests
// per second and the time until the node table holds every node as "Managed" for a first round
// (unknown nodes, whose sessions prove nothing yet), and the requests per second of a second
// (known nodes, whose sessions prove their host); and, as a measure of whether wbxd's other
// traffic is held up, the round trips of a local session meanwhile.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "control_client.h"
#include "host_keygen.h"
#include "mc/mc.h"
#include "process.h"

namespace {

using Clock = std::chrono::steady_clock;
using nimba::testing::Process;

const char* const kSimulator = "bench";
FILE* out = stdout;  // where the figures go

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

std::vector<std::string> ask(const std::vector<std::string>& words, int seconds = 10) {
    return simnodes::askSimulator(kSimulator, words, seconds);
}

// The number of nodes the node table holds as "Managed" (-1 when the enumeration failed).
long managedNodes(mc_sess_hndl_t s) {
    mc_enumerate_rsp_t* r = nullptr;
    uint32_t n = 0;
    long count = -1;
    if (mc_enumerate_resources_bp_1(s, &r, &n, "XELO.ManagedNode", "Mode == \"Managed\"") == 0 &&
        r != nullptr && n > 0 && r[0].mc_error.mc_errnum == 0) {
        count = r[0].mc_count;
    }
    mc_free_response_1(r);
    return count;
}

bool setting(const std::string& assignment) {
    return nimba::testing::runCommand(
               {BENCH_WBX, "change", "XELO.TolmCtrl", "-s", "Variety==1", assignment})
               .status == 0;
}

// A fresh root with wbxd, the domain daemon and the simulated nodes running in it.
struct Stage {
    std::string root;
    std::unique_ptr<Process> wbxd, daemon, sim;
    bool start(int nodes) {
        // Under $TMPDIR when set (a memory file system shows what the disk's syncs cost).
        const char* tmp = getenv("TMPDIR");
        std::string tmpl =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/nodeauth-bench-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) return false;
        root = tmpl;
        std::filesystem::copy(BENCH_STAGE, root, std::filesystem::copy_options::recursive);
        setenv("NIMBA_ROOT", root.c_str(), 1);
        nimba::testing::useFreeWbxPort();
        const nimba::sec::KeygenResult keys = nimba::sec::runKeygen(
            nimba::sec::HostKeyType::Ed25519, false, nimba::sec::HostKeyPaths::fromEnvironment());
        if (keys.status != 0) {
            fprintf(stderr, "the server's keys: %s\n", keys.error.c_str());
            return false;
        }
        // The nodes' names come from the simulator's block; no other name is looked up.
        std::filesystem::create_directories(root + "/etc");
        wbxd = std::make_unique<Process>(std::vector<std::string>{BENCH_WBXD},
                                         std::vector<std::string>{}, log("wbxd"));
        if (!nimba::testing::waitUntil(nimba::testing::wbxAnswers)) return false;
        daemon = std::make_unique<Process>(std::vector<std::string>{BENCH_DAEMON},
                                           std::vector<std::string>{}, log("daemon"));
        if (!nimba::testing::waitUntil(
                [] { return nimba::testing::wbxClassServed("XELO.NodeAuthenticate"); })) {
            return false;
        }
        if (!setting("AddUnrecognizedNodes=1") || !setting("SetupRemoteShell=0")) return false;
        sim = std::make_unique<Process>(
            std::vector<std::string>{BENCH_SIMNODES, "--count", std::to_string(nodes), "--name",
                                     kSimulator, "--server", "127.0.0.1"},
            std::vector<std::string>{}, log("simnodes"));
        return nimba::testing::waitUntil([] { return ask({"PING"})[0] == "OK"; }, 300);
    }
    // Each process's standard error goes to a file of the root (kept when the run failed).
    nimba::testing::Launch log(const std::string& name) const {
        return {0, root + "/" + name + ".log"};
    }
    bool keep = false;
    ~Stage() {
        if (sim) ask({"STOP"});
        sim.reset();
        daemon.reset();
        wbxd.reset();
        if (keep) {
            fprintf(stderr, "the processes' output is kept in %s\n", root.c_str());
        } else if (!root.empty()) {
            std::filesystem::remove_all(root);
        }
    }
};

// Round trips of a local session to wbxd, timed one after the other while `running` holds:
// whether the nodes' proofs, checked off wbxd's I/O thread, hold up its other traffic.
class Pinger {
  public:
    Pinger() {
        if (mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, &session_) != 0) {
            session_ = nullptr;
            return;
        }
        thread_ = std::thread([this] {
            while (running_) {
                const auto t0 = Clock::now();
                if (mc_ping_1(session_) != 0) ++failed_;
                ms_.push_back(seconds(t0) * 1000);
            }
        });
    }
    ~Pinger() { stop(); }
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
        if (session_ != nullptr) mc_end_session_1(session_);
        session_ = nullptr;
    }
    // "n pings, p50 .. ms, p99 .. ms, longest .. ms" (after stop).
    std::string summary() {
        if (ms_.empty()) return "no ping";
        std::sort(ms_.begin(), ms_.end());
        char b[160];
        snprintf(b, sizeof b, "%zu pings (%d failed), p50 %.2f ms, p99 %.2f ms, longest %.1f ms",
                 ms_.size(), failed_, ms_[ms_.size() / 2], ms_[ms_.size() * 99 / 100], ms_.back());
        return b;
    }

  private:
    mc_sess_hndl_t session_ = nullptr;
    std::atomic<bool> running_{true};
    std::vector<double> ms_;  // the pinging thread's, read after it ended
    int failed_ = 0;
    std::thread thread_;
};

// One round: every node asks at once. Prints the answers' figures and, with a watcher, the time
// until the node table holds every node as "Managed" (counted from the start of the round).
bool round(const char* what, int nodes, mc_sess_hndl_t watcher) {
    std::atomic<bool> answered{false};
    double allManaged = -1;
    std::thread watch([&] {
        if (watcher == nullptr) return;
        const auto t0 = Clock::now();
        while (seconds(t0) < 600) {
            if (managedNodes(watcher) >= nodes) {
                allManaged = seconds(t0);
                return;
            }
            if (answered && seconds(t0) > 1 && managedNodes(watcher) < 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    Pinger pinger;
    const auto t0 = Clock::now();
    // A node refused (wbxd keeps a bounded number of unauthenticated peers) asks again.
    std::vector<std::string> a = ask({"MANAGE", "*", "0", "retry=1000"}, 600);
    const double wall = seconds(t0);
    answered = true;
    watch.join();
    pinger.stop();
    if (a.size() != 5 || a[0] != "OK") {
        fprintf(stderr, "%s: the simulator answered %s\n", what,
                a.size() > 1 ? a[1].c_str() : "nothing");
        return false;
    }
    const long ok = std::atol(a[1].c_str()), failed = std::atol(a[2].c_str());
    const double ms = std::atof(a[3].c_str());
    fprintf(out,
            "%s: %d nodes at once: %ld managed, %ld failed, %s asked again, all answered in "
            "%.0f ms (%.0f requests/s; %.2f s wall)",
            what, nodes, ok, failed, a[4].c_str(), ms, ms > 0 ? ok * 1000.0 / ms : 0.0, wall);
    if (watcher != nullptr) fprintf(out, "; all \"Managed\" after %.2f s", allManaged);
    fprintf(out, "\n  local pings to wbxd meanwhile: %s\n", pinger.summary().c_str());
    return failed == 0 && (watcher == nullptr || allManaged >= 0);
}

}  // namespace

int main(int argc, char** argv) {
    const int nodes = argc > 1 ? atoi(argv[1]) : 1000;
    if (nodes < 1 || nodes > 60000) {
        fprintf(stderr, "usage: node_management_bench [nodes]\n");
        return 2;
    }
    // The figures go to standard output; the simulator's line per node does not.
    fflush(stdout);
    const int report = ::dup(STDOUT_FILENO);
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (report < 0 || devNull < 0 || ::dup2(devNull, STDOUT_FILENO) < 0 ||
        (out = ::fdopen(report, "w")) == nullptr) {
        perror("standard output");
        return 1;
    }
    ::close(devNull);
    ::fcntl(report, F_SETFD, FD_CLOEXEC);
    setvbuf(out, nullptr, _IOLBF, 0);
    setenv("QZ_TR_TRACE_LEVELS", "*:*=0", 1);  // the trace off: measure the requests
    bool good = true;
    {
        Stage stage;
        const auto t0 = Clock::now();
        if (!stage.start(nodes)) {
            stage.keep = true;
            fprintf(stderr, "wbxd, the domain daemon or the simulated nodes did not start\n");
            return 1;
        }
        fprintf(out, "stage with %d simulated nodes ready in %.1f s\n", nodes, seconds(t0));
        {
            Pinger idle;
            std::this_thread::sleep_for(std::chrono::seconds(1));
            idle.stop();
            fprintf(out, "  local pings to wbxd, idle: %s\n", idle.summary().c_str());
        }
        mc_sess_hndl_t watcher = nullptr;
        if (mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, &watcher) != 0) {
            fprintf(stderr, "no local session\n");
            return 1;
        }
        good = round("unknown nodes", nodes, watcher) &&
               round("known nodes, proving their host", nodes, nullptr);
        mc_end_session_1(watcher);
        if (!stage.daemon->running() || !stage.wbxd->running()) {
            fprintf(stderr, "a daemon ended during the run\n");
            good = false;
        }
        stage.keep = !good;
    }
    return good ? 0 : 1;
}
