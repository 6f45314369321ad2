// XELO.NodeGroup through WBX, timed, with 10,000 nodes defined without UniversalId (no node is
// reached over the network): the re-expansion of a select group over every node after one
// node changes (an attribute change: the same members; a host-name change: one member out, one
// in), a node define while 100 groups exist (20 of them select groups), GetMembers of a group
// of 10,000 in the client library, and `wbx invoke XELO.NodeGroup GetMembers` of that group
// against ClusterShell's `nodeset -e` and `nodeset -f` on the same names, whole process against
// whole process, as ratios (run_node_group_bench installs ClusterShell first).
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "attributes.h"
#include "bench_stage.h"
#include "mc/mc.h"
#include "process.h"
#include "test_hosts.h"

namespace {

using Clock = std::chrono::steady_clock;
using nimba::testing::runCommand;
using nimba::testing::strAttr;

const char* kNodes = "XELO.ManagedNode";
const char* kGroups = "XELO.NodeGroup";

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

std::string host(int i) {
    char b[16];
    std::snprintf(b, sizeof b, "node%05d", i);
    return b;
}

bool defineNode(mc_sess_hndl_t s, const std::string& h) {
    mc_attribute_t a = strAttr("Hostname", h.c_str());
    mc_define_rsp_t* r = nullptr;
    bool ok = mc_define_resource_bp_1(s, &r, kNodes, &a, 1, nullptr) == 0 && r &&
              r->mc_error.mc_errnum == 0;
    mc_free_response_1(r);
    return ok;
}

// Defines a group from the command's NAME=VALUE texts; false on an error.
bool defineGroup(const std::vector<std::string>& attrs) {
    std::vector<std::string> args = {BENCH_WBX, "define", kGroups};
    args.insert(args.end(), attrs.begin(), attrs.end());
    auto r = runCommand(args);
    if (r.status != 0) fprintf(stderr, "define failed: %s", r.err.c_str());
    return r.status == 0;
}

bool changeNode(const std::string& h, const std::string& attr) {
    auto r = runCommand({BENCH_WBX, "change", kNodes, "-s", "Hostname == \"" + h + "\"", attr});
    return r.status == 0;
}

// Milliseconds of one run of the command, the best of `times`.
double bestRunMs(const std::vector<std::string>& args, int times, size_t* outBytes = nullptr) {
    double best = 1e18;
    for (int i = 0; i < times; ++i) {
        auto start = Clock::now();
        auto r = runCommand(args);
        double ms = seconds(start) * 1000;
        if (r.status != 0) {
            fprintf(stderr, "%s failed: %s\n", args[0].c_str(), r.err.c_str());
            return -1;
        }
        if (outBytes) *outBytes = r.out.size();
        if (ms < best) best = ms;
    }
    return best;
}

std::string which(const char* program) {
    auto r = runCommand({"/bin/sh", "-c", std::string("command -v ") + program});
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n')) out.pop_back();
    return r.status == 0 ? out : "";
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? atoi(argv[1]) : 10000;
    setenv("WBX_PORT", "0", 1);
    setenv("QZ_TR_TRACE_LEVELS", "*:*=0", 1);
    // A fresh root with wbxd and the domain daemon running in it.
    nimba::testing::BenchStage stage(BENCH_STAGE, "nodegroup-bench");
    const int changes = 20;  // node changes measured, of each kind
    const int defines = 10;  // node defines measured among 100 groups
    // Every name a node gets, in the stage's hosts file: the daemon resolves each Hostname.
    std::vector<std::string> names = nimba::testing::numberedHosts("renamed", changes);
    for (const std::string& extra : nimba::testing::numberedHosts("extra", defines))
        names.push_back(extra);
    for (int i = 0; i < n; ++i) names.push_back(host(i));
    nimba::testing::addHosts(names);
    if (stage.startWbxd(BENCH_WBXD) == nullptr ||
        stage.startServing({BENCH_DAEMON}, {kGroups}) == nullptr) {
        fprintf(stderr, "wbxd or the domain daemon did not start\n");
        return 1;
    }
    mc_sess_hndl_t s = nullptr;
    if (mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, &s) != 0) return 1;
    auto start = Clock::now();
    for (int i = 0; i < n; ++i)
        if (!defineNode(s, host(i))) return 1;
    printf("define %d nodes without UniversalId: %.1f s\n", n, seconds(start));

    // One select group over every node.
    if (!defineGroup({"Name=ALL", "SelectStr=*"})) return 1;
    start = Clock::now();
    for (int i = 0; i < changes; ++i)
        if (!changeNode(host(i), "UserComment=c" + std::to_string(i))) return 1;
    const double attrMs = seconds(start) * 1000 / changes;
    start = Clock::now();
    for (int i = 0; i < changes; ++i)
        if (!changeNode(host(i), "Hostname=renamed" + std::to_string(i))) return 1;
    const double renameMs = seconds(start) * 1000 / changes;
    // The command's own cost, to set the figures apart from it.
    const double cmdMs = bestRunMs({BENCH_WBX, "list", kGroups, "-s", "Name == \"none\""}, 5);
    printf(
        "one select group of %d: a node's attribute change %.1f ms, a node's host-name "
        "change %.1f ms (each through `wbx change`, whose own run takes %.1f ms)\n",
        n, attrMs, renameMs, cmdMs);

    // 100 groups: 20 select groups (ALL and 19 of about a tenth of the nodes each), 80
    // member-list groups of 50 names, every tenth nesting a select group.
    for (int k = 1; k < 20; ++k) {
        std::string sel = "SelectStr=Hostname =~ \"^node0" + std::to_string(k % 10) + "\"";
        if (!defineGroup({"Name=S" + std::to_string(k), sel})) return 1;
    }
    for (int k = 0; k < 80; ++k) {
        std::string list = "MemberList=";
        for (int j = 0; j < 50; ++j) list += (j ? "," : "") + host(100 + k * 50 + j);
        if (k % 10 == 0) list += ",+S" + std::to_string(1 + k / 10);
        if (!defineGroup({"Name=M" + std::to_string(k), "ValidateNodes=1", list})) return 1;
    }
    start = Clock::now();
    for (int i = 0; i < defines; ++i)
        if (!defineNode(s, "extra" + std::to_string(i))) return 1;
    printf("a node define while 100 groups exist (20 select groups): %.1f ms\n",
           seconds(start) * 1000 / defines);

    // GetMembers of a group of 10,000 (ALL holds n + defines names now: a plain group of n).
    std::string list = "MemberList=";
    for (int i = 0; i < n; ++i) list += (i ? "," : "") + host(i);
    if (!defineGroup({"Name=BIG", list})) return 1;
    mc_enumerate_rsp_t* e = nullptr;
    uint32_t count = 0;
    if (mc_enumerate_resources_bp_1(s, &e, &count, kGroups, "Name == \"BIG\"") != 0 || !e ||
        e->mc_count != 1)
        return 1;
    const qz_resource_handle_t big = e->mc_rsrc_hndls[0];
    mc_free_response_1(e);
    const int calls = 20;
    start = Clock::now();
    for (int i = 0; i < calls; ++i) {
        mc_action_rsp_t* r = nullptr;
        uint32_t m = 0;
        if (mc_invoke_action_bp_1(s, &r, &m, &big, "GetMembers", nullptr) != 0) return 1;
        mc_free_response_1(r);
    }
    printf("GetMembers of %d names through the client library: %.2f ms\n", n,
           seconds(start) * 1000 / calls);
    mc_end_session_1(s);

    size_t bytes = 0;
    const double wbxMs = bestRunMs(
        {BENCH_WBX, "invoke", kGroups, "GetMembers", "-s", "Name == \"BIG\""}, 10, &bytes);
    printf("wbx invoke GetMembers of %d names (whole process): %.1f ms (%zu bytes out)\n", n, wbxMs,
           bytes);
    const std::string nodeset = which("nodeset");
    if (nodeset.empty()) {
        printf("nodeset not found: run the benchmark through run_node_group_bench\n");
        return 0;
    }
    char range[64];
    std::snprintf(range, sizeof range, "node[00000-%05d]", n - 1);
    const double expandMs = bestRunMs({nodeset, "-e", range}, 10);
    std::vector<std::string> fold = {nodeset, "-f"};
    for (int i = 0; i < n; ++i) fold.push_back(host(i));
    const double foldMs = bestRunMs(fold, 10);
    printf("nodeset -e %s: %.1f ms; nodeset -f of %d names: %.1f ms\n", range, expandMs, n, foldMs);
    printf("ratios: wbx GetMembers / nodeset -e = %.2f, wbx GetMembers / nodeset -f = %.2f\n",
           wbxMs / expandMs, wbxMs / foldMs);
    return 0;
}
