// The management-domain scope, timed: a fresh root with wbxd and one simnodes process of N
// nodes (default 1,000), each on its own address with its own key pair and an entry for this
// server, told this host's public key. Reports the time to publish the whole node table (first
// and again with one row changed), the first domain-scope enumeration of every node's entry
// (which connects and proves this host to every node), warm enumerations, and the events per
// second one domain session receives while every node changes its entry, round after round.
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_stage.h"
#include "control_client.h"
#include "di/di.h"
#include "host_keygen.h"
#include "hosts_block.h"
#include "mc/mc.h"
#include "process.h"
#include "sec/host_proof.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kSimulator = "dmbench";

double ms(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

std::vector<std::string> ask(const std::vector<std::string>& words) {
    return simnodes::askSimulator(kSimulator, words, 300);
}

int publish(const std::vector<simhosts::HostsLine>& block, const std::string& firstAddress) {
    di_table_t t = nullptr;
    int rc = di_init_table_1(DI_OP_WHOLE, &t);
    if (rc == DI_OK) rc = di_mn_null_table_1(t);
    for (size_t i = 0; i < block.size() && rc == DI_OK; ++i) {
        const std::string& host = block[i].names[0];
        std::string address = i == 0 && !firstAddress.empty() ? firstAddress : block[i].address;
        const char* names[] = {host.c_str()};
        const char* addrs[] = {address.c_str(), block[i].address.c_str()};
        rc = di_mn_table_entry_1(t, 0x5100000000000000ull + i + 1, host.c_str(), names, 1, addrs,
                                 firstAddress.empty() || i != 0 ? 1 : 2);
    }
    if (rc == DI_OK) rc = di_refresh_table_1(t);
    di_free_table_1(t);
    return rc == DI_UNCHANGED ? DI_OK : rc;
}

long enumerate(mc_sess_hndl_t s) {
    mc_enumerate_rsp_t* r = nullptr;
    uint32_t n = 0;
    long count = -1;
    if (mc_enumerate_resources_bp_1(s, &r, &n, "XELO.ManagementServer", nullptr) == 0 &&
        r != nullptr) {
        count = r->mc_error.mc_errnum == 0 ? long(r->mc_count) : -long(r->mc_count) - 1;
    }
    mc_free_response_1(r);
    return count;
}

std::atomic<long> events{0};
void onEvent(mc_sess_hndl_t, mc_event_2_t* ev, void*) {
    if (ev->mc_error.mc_errnum == 0) ++events;
    mc_free_response_1(ev);
}

}  // namespace

int main(int argc, char** argv) {
    int nodes = argc > 1 ? atoi(argv[1]) : 1000;
    int rounds = argc > 2 ? atoi(argv[2]) : 20;
    if (nodes < 1 || rounds < 1) {
        fprintf(stderr, "usage: dm_scope_bench [nodes] [rounds]\n");
        return 2;
    }
    nimba::testing::BenchStage stage(BENCH_STAGE, "dm-scope-bench");
    const std::string& root = stage.root();
    nimba::testing::useFreeWbxPort();
    nimba::sec::HostKeyPaths paths = nimba::sec::HostKeyPaths::fromEnvironment();
    if (nimba::sec::runKeygen(nimba::sec::HostKeyType::Ed25519, false, paths).status != 0) {
        return 1;
    }
    std::string token = nimba::sec::HostKey::load(paths.priv, paths.pub).publicToken();
    std::filesystem::create_directories(root + "/etc");
    if (stage.startWbxd(BENCH_WBXD, stage.logTo("wbxd")) == nullptr) return 1;
    stage.start({BENCH_SIMNODES, "--count", std::to_string(nodes), "--name", kSimulator, "--server",
                 "server1"},
                {}, stage.logTo("simnodes"));
    if (!nimba::testing::waitUntil([] { return ask({"PING"})[0] == "OK"; }, 300)) return 1;
    ask({"TRUST", "*", simnodes::tokenWord(token)});
    ask({"ENTRY", "*", "define"});
    std::vector<simhosts::HostsLine> block = simhosts::readBlock("simnodes:dmbench");

    auto t0 = Clock::now();
    int rc = publish(block, "");
    double publishMs = ms(t0);
    t0 = Clock::now();
    int rc2 = publish(block, "127.0.0.254");
    double republishMs = ms(t0);
    publish(block, "");  // back to the nodes' own addresses
    printf("nodes: %d\n", nodes);
    printf(
        "publish the whole node table: %.1f ms (rc %d); again with one row changed: "
        "%.1f ms (rc %d)\n",
        publishMs, rc, republishMs, rc2);

    mc_sess_hndl_t dm = nullptr;
    if (mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_DM_SCOPE, &dm) != 0) return 1;
    t0 = Clock::now();
    long first = enumerate(dm);
    printf("first domain enumeration (connecting to every node): %.1f ms, %ld entries\n", ms(t0),
           first);
    const int warm = 10;
    t0 = Clock::now();
    long last = 0;
    for (int i = 0; i < warm; ++i) last = enumerate(dm);
    printf("warm domain enumeration: %.2f ms each, %ld entries\n", ms(t0) / warm, last);

    mc_reg_rsp_t* reg = nullptr;
    const char* names[] = {"Hostname"};
    if (mc_reg_event_select_bp_2(dm, &reg, MC_REG_OPTS_NONE, "XELO.ManagementServer", nullptr,
                                 names, 1, "ConfigChanged", nullptr, onEvent, nullptr) != 0) {
        return 1;
    }
    mc_free_response_1(reg);
    std::thread dispatcher([dm] { mc_dispatch_1(dm, MC_DISPATCH_OPTS_ASSIGN); });
    // Registrations reach the nodes after the answer: a change per node until each counts.
    nimba::testing::waitUntil(
        [&] {
            long before = events;
            ask({"ENTRY", "*", "change"});
            return nimba::testing::waitUntil([&] { return events - before >= nodes; }, 2);
        },
        60);
    events = 0;
    t0 = Clock::now();
    for (int i = 0; i < rounds; ++i) ask({"ENTRY", "*", "change"});
    const long want = long(nodes) * rounds;
    nimba::testing::waitUntil([&] { return events >= want; }, 300);
    double total = ms(t0);
    printf("events: %ld of %ld in %.1f ms: %.0f events/s\n", long(events), want, total,
           events * 1000.0 / total);
    mc_end_session_1(dm);
    dispatcher.join();
    ask({"STOP"});
    return first == nodes ? 0 : 1;
}
