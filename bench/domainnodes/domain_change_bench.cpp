// The domain daemon's node table and node groups at scale, through wbxd and `wbx`: a fresh
// root with wbxd and XELO.TOLMRMd (no simulated nodes: every host name resolves through the
// root's hosts file), 100 groups (20 select groups) defined first, then N nodes each with a
// UniversalId (every define publishes its node's distributed row and the rows of the groups
// it joins), then one `wbx change` of an attribute of every node, then wbxd killed and started
// again (its tables read back from its file). Prints one line per figure and checks that the
// tables wbxd holds name every node and every member, also after its restart.
//
//   domain_change_bench [nodes] [groups: 0 or 1]
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "di/di.h"
#include "mc/mc.h"
#include "process.h"
#include "test_hosts.h"

namespace {

using Clock = std::chrono::steady_clock;
using nimba::testing::Process;
using nimba::testing::runCommand;

constexpr int kControlPoints = 100;

double ms(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

std::string host(int i) { return "node" + std::to_string(i + 1); }
std::string cp(int k) { return "sp" + std::to_string(k); }

int fail(const std::string& what) {
    fprintf(stderr, "domain_change_bench: %s (logs under %s)\n", what.c_str(),
            getenv("NIMBA_ROOT"));
    return 1;
}

bool wbx(std::vector<std::string> args) {
    args.insert(args.begin(), BENCH_WBX);
    nimba::testing::CommandRun r = runCommand(args);
    if (r.status != 0) fprintf(stderr, "wbx %s: %s", args[1].c_str(), r.err.c_str());
    return r.status == 0;
}

// The rows wbxd holds: node rows, and the member count of the group named `group`.
uint32_t nodeRows() {
    di_node_row_t* rows = nullptr;
    uint32_t n = 0;
    if (di_read_node_table_1(&rows, &n, nullptr) != DI_OK) return 0;
    di_free_rows_1(rows);
    return n;
}

uint32_t groupMembers(const std::string& group) {
    di_group_row_t* rows = nullptr;
    uint32_t n = 0, members = 0;
    if (di_read_group_table_1(&rows, &n, nullptr) != DI_OK) return 0;
    for (uint32_t i = 0; i < n; ++i)
        if (group == rows[i].di_name) members = rows[i].di_host_count;
    di_free_rows_1(rows);
    return members;
}

// The groups of the scale run: every node, a tenth of them each by control point, and 80
// member lists of 1 % of the nodes each.
bool defineGroups(int nodes) {
    if (!wbx({"define", "XELO.NodeGroup", "Name=ALL", "SelectStr=*"})) return false;
    for (int k = 1; k < 20; ++k)
        if (!wbx({"define", "XELO.NodeGroup", "Name=S" + std::to_string(k),
                  "SelectStr=HWControlPoint == \"" + cp(k) + "\""}))
            return false;
    const int each = std::max(1, nodes / 100);
    for (int k = 0; k < 80; ++k) {
        std::string list = "MemberList=";
        for (int j = 0; j < each; ++j) list += (j ? "," : "") + host((k * each + j) % nodes);
        if (!wbx({"define", "XELO.NodeGroup", "Name=M" + std::to_string(k), "ValidateNodes=0",
                  list}))
            return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int nodes = argc > 1 ? atoi(argv[1]) : 1000;
    const bool groups = argc > 2 ? atoi(argv[2]) != 0 : true;
    if (nodes < kControlPoints || nodes > 60000) {
        fprintf(stderr, "usage: domain_change_bench [nodes, 100 to 60000] [groups 0|1]\n");
        return 2;
    }
    char tmpl[] = "/tmp/domain-change-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    const std::string root = tmpl;
    std::filesystem::copy(BENCH_STAGE, root, std::filesystem::copy_options::recursive);
    setenv("NIMBA_ROOT", root.c_str(), 1);
    setenv("QZ_TR_TRACE_LEVELS", "*:*=0", 1);
    nimba::testing::useFreeWbxPort();
    {
        std::vector<std::string> names;
        for (int i = 0; i < nodes; ++i) names.push_back(host(i));
        nimba::testing::addHosts(names);
    }
    int status = 1;
    {
        auto wbxd = std::make_unique<Process>(std::vector<std::string>{BENCH_WBXD},
                                              std::vector<std::string>{},
                                              nimba::testing::Launch{0, root + "/wbxd.log"});
        if (!nimba::testing::waitUntil(nimba::testing::wbxAnswers)) return fail("no wbxd");
        Process daemon({BENCH_DAEMON}, {}, {0, root + "/tolmrm.log"});
        if (!nimba::testing::waitUntil(
                [] { return nimba::testing::wbxClassServed("XELO.NodeGroup"); }, 120))
            return fail("the domain daemon did not start");
        printf("nodes: %d, groups: %s (domain daemon %d, wbxd %d)\n", nodes,
               groups ? "100 (20 select groups)" : "none", daemon.pid(), wbxd->pid());
        fflush(stdout);
        if (groups && !defineGroups(nodes)) return fail("defining the groups failed");

        mc_sess_hndl_t s = nullptr;
        if (mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, &s) != 0)
            return fail("no session");
        const int perCp = nodes / kControlPoints;
        auto t0 = Clock::now(), tk = t0;
        double firstK = 0, lastK = 0;
        for (int i = 0; i < nodes; ++i) {
            if (i == nodes - 1000) tk = Clock::now();
            const std::string uid = std::to_string(0x7200000000000000ull + i + 1);
            auto a = nimba::testing::stringAttributes({{"Hostname", host(i)},
                                                       {"HWType", i % 10 == 3 ? "t3" : "t1"},
                                                       {"HWControlPoint", cp(i / perCp)}});
            mc_attribute_t id{};
            id.mc_at_name = const_cast<char*>("UniversalId");
            id.mc_at_id = -1;
            id.mc_at_dtype = QZ_UINT64;
            id.mc_at_value.val_uint64 = 0x7200000000000000ull + i + 1;
            a.push_back(id);
            mc_define_rsp_t* r = nullptr;
            const bool ok =
                mc_define_resource_bp_1(s, &r, "XELO.ManagedNode", a.data(),
                                        static_cast<uint32_t>(a.size()), nullptr) == 0 &&
                r != nullptr && r->mc_error.mc_errnum == 0;
            mc_free_response_1(r);
            if (!ok) return fail("defining " + host(i) + " failed");
            if (i == 999) firstK = ms(t0);
        }
        const double defineMs = ms(t0);
        lastK = ms(tk);
        mc_end_session_1(s);
        printf(
            "define every node: %.1f ms, %.0f per second (first 1,000: %.1f ms, last 1,000: "
            "%.1f ms)\n",
            defineMs, nodes * 1000.0 / defineMs, firstK, lastK);
        fflush(stdout);
        if (nodeRows() != uint32_t(nodes))
            return fail("wbxd holds " + std::to_string(nodeRows()) + " node rows");
        if (groups && groupMembers("ALL") != uint32_t(nodes))
            return fail("wbxd's group ALL has " + std::to_string(groupMembers("ALL")) + " members");

        t0 = Clock::now();
        if (!wbx({"change", "XELO.ManagedNode", "-s", "HWType ?= \"t*\"", "UserComment=scale"}))
            return fail("the change failed");
        printf("change an attribute of every node (one wbx change): %.1f ms\n", ms(t0));
        fflush(stdout);

        // wbxd killed and started again: its tables come back from its file.
        struct stat st {};
        stat((root + "/var/qz/dm/domain_tables").c_str(), &st);
        wbxd->stop(SIGKILL);
        wbxd.reset();
        t0 = Clock::now();
        wbxd = std::make_unique<Process>(std::vector<std::string>{BENCH_WBXD},
                                         std::vector<std::string>{},
                                         nimba::testing::Launch{0, root + "/wbxd2.log"});
        if (!nimba::testing::waitUntil(nimba::testing::wbxAnswers)) return fail("no wbxd again");
        printf("wbxd killed and started again, answering: %.1f ms (tables file %lld bytes)\n",
               ms(t0), static_cast<long long>(st.st_size));
        if (nodeRows() != uint32_t(nodes))
            return fail("after the restart wbxd holds " + std::to_string(nodeRows()) +
                        " node rows");
        if (groups && groupMembers("ALL") != uint32_t(nodes))
            return fail("after the restart wbxd's group ALL has " +
                        std::to_string(groupMembers("ALL")) + " members");
        status = 0;
    }
    if (status == 0) std::filesystem::remove_all(root);
    return status;
}
