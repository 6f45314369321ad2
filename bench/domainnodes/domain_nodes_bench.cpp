// The domain daemon with N simulated managed nodes (default 1,000), timed: a fresh root with
// wbxd, one simnodes process whose nodes hold an entry for this server and know this host's
// key, and XELO.TOLMRMd at 60 times speed. Reports the defines per second (each publishes its
// node's distributed row), the time from a start of the daemon to every node's Status 1 (the
// whole node table, the management-domain session and registration, one event per node), and
// the entries-gone events per second the daemon absorbs (each demotes its node).
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "attributes.h"
#include "bench_stage.h"
#include "control_client.h"
#include "di/di.h"
#include "host_keygen.h"
#include "mc/mc.h"
#include "process.h"
#include "sec/host_proof.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kSimulator = "dnbench";
const char* const kNodes = "XELO.ManagedNode";

double ms(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

std::vector<std::string> ask(const std::vector<std::string>& words) {
    return simnodes::askSimulator(kSimulator, words, 300);
}

int32_t defineNode(mc_sess_hndl_t s, const std::string& host, uint64_t uid) {
    mc_attribute_t attrs[3] = {nimba::testing::strAttr("Hostname", host),
                               nimba::testing::u64Attr("UniversalId", uid),
                               nimba::testing::strAttr("ManagementServer", "server1")};
    mc_define_rsp_t* r = nullptr;
    if (mc_define_resource_bp_1(s, &r, kNodes, attrs, 3, nullptr) != 0 || !r) return -1;
    const int32_t errnum = r->mc_error.mc_errnum;
    mc_free_response_1(r);
    return errnum;
}

uint32_t publishedRows() {
    di_node_row_t* rows = nullptr;
    uint32_t n = 0;
    if (di_read_node_table_1(&rows, &n, nullptr) != DI_OK) return 0;
    di_free_rows_1(rows);
    return n;
}

// The nodes whose Status the daemon reported with each value, from one registration.
struct StatusCount {
    std::mutex m;
    std::set<std::string> ones, unknown;
};

void onStatus(mc_sess_hndl_t, mc_event_2_t* ev, void* arg) {
    auto* c = static_cast<StatusCount*>(arg);
    if (ev->mc_error.mc_errnum == 0 && ev->mc_attr_count == 2 &&
        ev->mc_attrs[1].mc_at_dtype == QZ_CHAR_PTR && ev->mc_attrs[1].mc_at_value.ptr_char) {
        std::lock_guard lock(c->m);
        const std::string host = ev->mc_attrs[1].mc_at_value.ptr_char;
        const uint32_t v = ev->mc_attrs[0].mc_at_value.val_uint32;
        if (v == 1) c->ones.insert(host);
        if (v == 127 && c->ones.count(host)) c->unknown.insert(host);
    }
    mc_free_response_1(ev);
}

}  // namespace

int main(int argc, char** argv) {
    const int nodes = argc > 1 ? atoi(argv[1]) : 1000;
    if (nodes < 1) {
        fprintf(stderr, "usage: domain_nodes_bench [nodes]\n");
        return 2;
    }
    nimba::testing::BenchStage stage(BENCH_STAGE, "domain-nodes-bench");
    const std::string& root = stage.root();
    nimba::testing::useFreeWbxPort();
    nimba::sec::HostKeyPaths paths = nimba::sec::HostKeyPaths::fromEnvironment();
    if (nimba::sec::runKeygen(nimba::sec::HostKeyType::Ed25519, false, paths).status != 0) return 1;
    const std::string token = nimba::sec::HostKey::load(paths.priv, paths.pub).publicToken();
    std::filesystem::create_directories(root + "/etc");
    if (stage.startWbxd(BENCH_WBXD, stage.logTo("wbxd")) == nullptr) return 1;
    stage.start({BENCH_SIMNODES, "--count", std::to_string(nodes), "--name", kSimulator, "--server",
                 "server1"},
                {}, stage.logTo("simnodes"));
    if (!nimba::testing::waitUntil([] { return ask({"PING"})[0] == "OK"; }, 300)) return 1;
    ask({"TRUST", "*", simnodes::tokenWord(token)});
    ask({"ENTRY", "*", "define"});
    const std::vector<std::string> env = {"RMF_TIME_SCALE=60"};
    nimba::testing::Process* daemon =
        stage.startServing({BENCH_DAEMON}, {kNodes}, env, stage.logTo("tolmrm"));
    if (daemon == nullptr) return 1;

    mc_sess_hndl_t s = nullptr;
    if (mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, &s) != 0) return 1;
    auto t0 = Clock::now();
    for (int i = 1; i <= nodes; ++i)
        if (defineNode(s, "node" + std::to_string(i), 0x7200000000000000ull + i) != 0) return 1;
    const double defineMs = ms(t0);
    nimba::testing::waitUntil([&] { return publishedRows() == uint32_t(nodes); }, 120);
    const double publishedMs = ms(t0);
    mc_end_session_1(s);
    printf("nodes: %d\n", nodes);
    printf(
        "defines with their distributed rows: %.0f per second (%.1f ms; all rows out after "
        "%.1f ms, %u rows)\n",
        nodes * 1000.0 / defineMs, defineMs, publishedMs, publishedRows());

    // A fresh start: whole table, domain session, registration, one event per node.
    stage.stop(daemon);
    t0 = Clock::now();
    daemon = stage.startServing({BENCH_DAEMON}, {kNodes}, env, stage.logTo("tolmrm2"));
    if (daemon == nullptr) return 1;
    StatusCount count;
    mc_sess_hndl_t w = nullptr;
    if (mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, &w) != 0) return 1;
    const char* names[] = {"Hostname"};
    mc_reg_rsp_t* reg = nullptr;
    if (mc_reg_event_select_bp_2(w, &reg, MC_REG_OPTS_IMMED_EVAL, kNodes, nullptr, names, 1,
                                 "Status != Status@P", nullptr, onStatus, &count) != 0)
        return 1;
    mc_free_response_1(reg);
    std::thread dispatcher([w] { mc_dispatch_1(w, MC_DISPATCH_OPTS_ASSIGN); });
    auto ones = [&] {
        std::lock_guard lock(count.m);
        return count.ones.size();
    };
    nimba::testing::waitUntil([&] { return ones() == size_t(nodes); }, 300);
    printf("from the daemon's start to every node's Status 1: %.1f ms (%zu nodes)\n", ms(t0),
           ones());

    // Every entry goes: one event per node, each demoting its node.
    t0 = Clock::now();
    ask({"ENTRY", "*", "remove"});
    auto gone = [&] {
        std::lock_guard lock(count.m);
        return count.unknown.size();
    };
    nimba::testing::waitUntil([&] { return gone() == size_t(nodes); }, 300);
    const double goneMs = ms(t0);
    nimba::testing::waitUntil([&] { return publishedRows() == 0; }, 120);
    printf(
        "entries gone: %zu nodes demoted in %.1f ms: %.0f events/s (rows left %u after "
        "%.1f ms)\n",
        gone(), goneMs, gone() * 1000.0 / goneMs, publishedRows(), ms(t0));
    mc_end_session_1(w);
    dispatcher.join();
    stage.stop(daemon);
    ask({"STOP"});
    return ones() == size_t(nodes) && gone() == size_t(nodes) ? 0 : 1;
}
