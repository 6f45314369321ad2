// The node table through WBX, timed: defines per second of 10,000 nodes from 1 client and from
// 8 clients (each on a fresh root and daemon), the cost of the first and the last thousand
// defines (the uniqueness checks must not grow with the table), listings selected by Hostname
// (one node) and by HWControlPoint (100 nodes), one change of one node among 10,000, and the
// daemon's resident memory then.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "attributes.h"
#include "bench_stage.h"
#include "mc/mc.h"
#include "process.h"
#include "test_hosts.h"

namespace {

using Clock = std::chrono::steady_clock;
using nimba::testing::strAttr;
using nimba::testing::u64Attr;

const char* kClass = "XELO.ManagedNode";

// Names nodes [0, n) in the stage's hosts file (the daemon resolves every node's Hostname)
// and starts wbxd and the domain daemon; the daemon, NULL when either did not start.
nimba::testing::Process* startDomain(nimba::testing::BenchStage& stage, int n) {
    nimba::testing::addHosts(nimba::testing::numberedHosts("node", n));
    if (stage.startWbxd(BENCH_WBXD) == nullptr) return nullptr;
    return stage.startServing({BENCH_DAEMON}, {kClass});
}

bool defineNode(mc_sess_hndl_t s, int i, qz_resource_handle_t* out = nullptr) {
    std::string host = "node" + std::to_string(i);
    std::string cp = "cp" + std::to_string(i % 100);
    mc_attribute_t attrs[3] = {strAttr("Hostname", host), strAttr("HWControlPoint", cp),
                               u64Attr("UniversalId", static_cast<uint64_t>(i) + 1)};
    mc_define_rsp_t* r = nullptr;
    bool ok = mc_define_resource_bp_1(s, &r, kClass, attrs, 3, nullptr) == 0 && r &&
              r->mc_error.mc_errnum == 0;
    if (ok && out) *out = r->mc_rsrc_hndl;
    mc_free_response_1(r);
    return ok;
}

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Defines nodes [0, n) from `clients` sessions at once; nodes per second.
double defineAll(int n, int clients, std::atomic<int>& failures, double* firstK = nullptr,
                 double* lastK = nullptr) {
    std::vector<std::thread> pool;
    auto start = Clock::now();
    for (int c = 0; c < clients; ++c)
        pool.emplace_back([&, c] {
            mc_sess_hndl_t s = nullptr;
            if (mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, &s) != 0) {
                ++failures;
                return;
            }
            auto blockStart = Clock::now();
            for (int i = c; i < n; i += clients) {
                if (!defineNode(s, i)) ++failures;
                if (clients == 1 && i == 999 && firstK) *firstK = seconds(blockStart) * 1000;
                if (clients == 1 && i == n - 1001) blockStart = Clock::now();
            }
            if (clients == 1 && lastK) *lastK = seconds(blockStart) * 1000;
            mc_end_session_1(s);
        });
    for (auto& t : pool) t.join();
    return n / seconds(start);
}

// Milliseconds per call of fn, averaged over `times` calls.
template <typename F>
double perCall(int times, F fn) {
    auto start = Clock::now();
    for (int i = 0; i < times; ++i) fn(i);
    return seconds(start) * 1000 / times;
}

long residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? atoi(argv[1]) : 10000;
    setenv("WBX_PORT", "0", 1);
    setenv("QZ_TR_TRACE_LEVELS", "*:*=0", 1);  // the trace off: measure the requests
    std::atomic<int> failures{0};
    {
        nimba::testing::BenchStage stage(BENCH_STAGE, "managednode-bench");
        nimba::testing::Process* daemon = startDomain(stage, n);
        if (daemon == nullptr) {
            fprintf(stderr, "wbxd or the domain daemon did not start\n");
            return 1;
        }
        double firstK = 0, lastK = 0;
        double one = defineAll(n, 1, failures, &firstK, &lastK);
        printf(
            "define %d nodes, 1 client: %.0f nodes/s (first 1000: %.0f ms, last 1000: %.0f ms)\n",
            n, one, firstK, lastK);

        mc_sess_hndl_t s = nullptr;
        if (mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, &s) != 0) return 1;
        auto list = [&](const std::string& select, uint32_t expect) {
            mc_enumerate_rsp_t* e = nullptr;
            uint32_t count = 0;
            if (mc_enumerate_resources_bp_1(s, &e, &count, kClass, select.c_str()) != 0 || !e ||
                e->mc_count != expect)
                ++failures;
            mc_free_response_1(e);
        };
        double byHost = perCall(200, [&](int i) {
            list("Hostname == \"node" + std::to_string((i * 37) % n) + "\"", 1);
        });
        double byCp = perCall(200, [&](int i) {
            list("HWControlPoint == \"cp" + std::to_string(i % 100) + "\"",
                 static_cast<uint32_t>(n / 100));
        });
        printf("list with Hostname == literal (1 of %d): %.3f ms\n", n, byHost);
        printf("list with HWControlPoint == literal (%d of %d): %.3f ms\n", n / 100, n, byCp);

        mc_enumerate_rsp_t* e = nullptr;
        uint32_t count = 0;
        qz_resource_handle_t h{};
        if (mc_enumerate_resources_bp_1(s, &e, &count, kClass, "Hostname == \"node4242\"") == 0 &&
            e && e->mc_count == 1)
            h = e->mc_rsrc_hndls[0];
        mc_free_response_1(e);
        double change = perCall(200, [&](int i) {
            std::string text = "comment " + std::to_string(i);
            mc_attribute_t a = strAttr("UserComment", text.c_str());
            mc_set_rsp_t* r = nullptr;
            if (mc_set_handle_bp_1(s, &r, &h, &a, 1) != 0 || !r || r->mc_error.mc_errnum != 0)
                ++failures;
            mc_free_response_1(r);
        });
        printf("change one attribute of one node among %d: %.3f ms\n", n, change);
        printf("daemon resident memory with %d nodes: %ld KiB\n", n, residentKiB(daemon->pid()));
        mc_end_session_1(s);
    }
    {
        nimba::testing::BenchStage stage(BENCH_STAGE, "managednode-bench");
        nimba::testing::Process* daemon = startDomain(stage, n);
        if (daemon == nullptr) {
            fprintf(stderr, "wbxd or the domain daemon did not start\n");
            return 1;
        }
        double eight = defineAll(n, 8, failures);
        printf("define %d nodes, 8 clients: %.0f nodes/s\n", n, eight);
    }
    if (failures != 0) fprintf(stderr, "%d requests failed\n", failures.load());
    return failures != 0 ? 1 : 0;
}
