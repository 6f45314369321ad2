// The domain daemon and 100 simulated managed nodes end to end, with wbxd reaching the nodes in
// the management domain: the daemon publishes every defined node with its id and addresses,
// a domain session lists every node's XELO.ManagementServer, the daemon's registration on
// their "ConfigChanged" gives each node's Status, "SyncData" sends this server's data (9
// elements) and takes only the node's own system data from the answer, a node that stops
// answering turns to Status 0 and back to 1 when it answers again, one that changes its entry
// stays 1, and one that removes its entry is demoted to "PreManaged" with its distributed row
// gone. On the console (its marker file made by the test), "SyncData" sends 5 elements and a
// node whose entry is gone is removed. The daemon runs at 60 times speed (RMF_TIME_SCALE).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "control_client.h"
#include "cu/root.h"
#include "di/di.h"
#include "host_keygen.h"
#include "hosts_block.h"
#include "hw_nodes_harness.h"
#include "mc/mc.h"
#include "qz/select.h"
#include "qz/values.h"
#include "sec/host_proof.h"
#include "wbx_harness.h"

using namespace wbxtest;

namespace {

const char* const kServer = "server1";  // the name the nodes know this server by

std::vector<std::string> ask(const std::vector<std::string>& words) {
    return simnodes::askSimulator("dn", words);
}

std::string node(int i) { return "node" + std::to_string(i); }
uint64_t idOf(int i) { return 0x7100000000000000ull + static_cast<uint64_t>(i); }

// Defines a managed node through WBX; its error number (0: defined).
int32_t defineNode(mc_sess_hndl_t s, const std::string& host, uint64_t uid) {
    mc_attribute_t attrs[4] = {strAttr("Hostname", host), u64Attr("UniversalId", uid),
                               strAttr("ManagementServer", kServer), strAttr("Mode", "Managed")};
    mc_define_rsp_t* r = nullptr;
    if (mc_define_resource_bp_1(s, &r, "XELO.ManagedNode", attrs, 4, nullptr) != 0 || !r) return -1;
    const int32_t errnum = r->mc_error.mc_errnum;
    mc_free_response_1(r);
    return errnum;
}

// The node table's rows in wbxd: id -> (host, addresses joined with ",").
std::map<uint64_t, std::pair<std::string, std::string>> publishedRows() {
    std::map<uint64_t, std::pair<std::string, std::string>> out;
    di_node_row_t* rows = nullptr;
    uint32_t n = 0;
    if (di_read_node_table_1(&rows, &n, nullptr) != DI_OK) return out;
    for (uint32_t i = 0; i < n; ++i) {
        std::string addrs;
        for (uint32_t k = 0; k < rows[i].di_address_count; ++k)
            addrs += (k ? "," : "") + std::string(rows[i].di_addresses[k]);
        out[rows[i].di_uid] = {rows[i].di_host ? rows[i].di_host : "", addrs};
    }
    di_free_rows_1(rows);
    return out;
}

// Status of every node as the daemon reports it, followed by one registration with immediate
// evaluation: host -> last value.
class StatusWatch {
  public:
    StatusWatch() : recorder_(session_.get()) {
        const char* names[] = {"Hostname"};
        mc_reg_rsp_t* rsp = nullptr;
        EXPECT_EQ(mc_reg_event_select_bp_2(
                      session_.get(), &rsp, MC_REG_OPTS_IMMED_EVAL, "XELO.ManagedNode", nullptr,
                      names, 1, "Status != Status@P", nullptr, EventRecorder::callback, &recorder_),
                  0);
        mc_free_response_1(rsp);
    }
    std::map<std::string, std::string> now() {
        std::map<std::string, std::string> last;
        for (const Event& e : recorder_.events())
            if (e.errnum == 0 && e.values.size() == 2) last[e.values[1]] = e.values[0];
        return last;
    }
    std::string of(const std::string& host) { return now()[host]; }
    size_t countOf(const std::string& value) {
        size_t n = 0;
        for (auto& [h, v] : now()) n += v == value ? 1 : 0;
        return n;
    }

  private:
    Session session_;
    EventRecorder recorder_;
};

// "SyncData" on the node's XELO.ManagedNode resource: the answer's Hostname, or "error N".
std::string syncData(mc_sess_hndl_t s, const std::string& host) {
    mc_enumerate_rsp_t* found = nullptr;
    uint32_t n = 0;
    const std::string select = "Hostname == " + qz::select::quote(host);
    if (mc_enumerate_resources_bp_1(s, &found, &n, "XELO.ManagedNode", select.c_str()) != 0 ||
        found == nullptr || found->mc_count != 1) {
        mc_free_response_1(found);
        return "no node";
    }
    qz_resource_handle_t h = found->mc_rsrc_hndls[0];
    mc_free_response_1(found);
    qz_structured_data_t* in = qz_sd_new(1);
    in->elements[0].data_type = QZ_UINT32;
    in->elements[0].value.val_uint32 = 0;
    mc_action_rsp_t* r = nullptr;
    const int rc = mc_invoke_action_bp_1(s, &r, &n, &h, "SyncData", in);
    qz_sd_free(in);
    if (rc != 0 || r == nullptr || n == 0) return "no answer";
    std::string out;
    if (r[0].mc_error.mc_errnum != 0)
        out = "error " + std::to_string(r[0].mc_error.mc_errnum);
    else if (r[0].mc_count == 1 && r[0].mc_data[0]->element_count == 2)
        out = r[0].mc_data[0]->elements[1].value.ptr_char;
    mc_free_response_1(r);
    return out;
}

class DomainNodesE2E : public ::testing::Test {
  protected:
    void start(int nodes, bool console) {
        WBX_NEED_TCP();
        paths_ = nimba::sec::HostKeyPaths::fromEnvironment();
        ASSERT_EQ(nimba::sec::runKeygen(nimba::sec::HostKeyType::Ed25519, false, paths_).status, 0);
        const std::string token = nimba::sec::HostKey::load(paths_.priv, paths_.pub).publicToken();
        if (console) {
            const std::string marker = nimba::rooted("/opt/plq/bin/lsplq");
            std::filesystem::create_directories(std::filesystem::path(marker).parent_path());
            std::ofstream(marker) << "#!/bin/sh\n";
        }
        wbxd_ =
            startWbxd({"WBX_DM_PROBE_MS=200", "WBX_DM_DEADLINE_MS=1500", "WBX_DM_RECONNECT_MS=300"},
                      {0, nimba::rooted("/wbxd.log")});
        sim_ = std::make_unique<Process>(std::vector<std::string>{
            SIMNODES_PATH, "--count", std::to_string(nodes), "--name", "dn", "--server", kServer});
        ASSERT_TRUE(waitUntil([] { return ask({"PING"})[0] == "OK"; }, 120));
        const std::string n = std::to_string(nodes);
        // Simulated nodes without XELO.ManagementServer entries cannot show any of this.
        if (ask({"ENTRY", "node1", "show"})[0] != "OK")
            GTEST_SKIP() << "the simulated nodes keep no XELO.ManagementServer entry";
        ASSERT_EQ(ask({"TRUST", "*", simnodes::tokenWord(token)}),
                  (std::vector<std::string>{"OK", n}));
        ASSERT_EQ(ask({"ENTRY", "*", "define"}), (std::vector<std::string>{"OK", n}));
        daemon_ = std::make_unique<Process>(std::vector<std::string>{DN_TEST_DAEMON},
                                            std::vector<std::string>{"RMF_TIME_SCALE=60"});
        ASSERT_TRUE(waitUntil([] { return classServed("XELO.ManagedNode"); }));
        local_ = std::make_unique<Session>();
        for (int i = 1; i <= nodes; ++i) ASSERT_EQ(defineNode(local_->get(), node(i), idOf(i)), 0);
    }
    void TearDown() override {
        local_.reset();
        if (daemon_) {
            EXPECT_EQ(daemon_->stop(15), 0);
        }
        daemon_.reset();
        sim_.reset();
        wbxd_.reset();
    }

    nimba::sec::HostKeyPaths paths_;
    std::unique_ptr<Process> wbxd_;
    std::unique_ptr<Process> sim_;
    std::unique_ptr<Process> daemon_;
    std::unique_ptr<Session> local_;  // made once wbxd runs
};

TEST_F(DomainNodesE2E, HundredNodes) {
    constexpr int kNodes = 100;
    start(kNodes, false);
    if (IsSkipped() || HasFatalFailure()) return;
    StatusWatch status;

    // The distributed node table names each node with its id and its address.
    std::vector<simhosts::HostsLine> block = simhosts::readBlock("simnodes:dn");
    ASSERT_EQ(block.size(), size_t(kNodes));
    std::map<std::string, std::string> addressOf;
    for (const auto& line : block) addressOf[line.names[0]] = line.address;
    ASSERT_TRUE(waitUntil([] { return publishedRows().size() == kNodes; }));
    auto rows = publishedRows();
    for (int i = 1; i <= kNodes; ++i) {
        ASSERT_EQ(rows.count(idOf(i)), 1u) << node(i);
        EXPECT_EQ(rows[idOf(i)].first, node(i));
        EXPECT_EQ(rows[idOf(i)].second, addressOf[node(i)]);
    }

    // Every node answers the daemon's registration: Status 1.
    EXPECT_TRUE(waitUntil([&] { return status.countOf("1") == kNodes; }, 120))
        << status.countOf("1") << " of " << kNodes;

    // A domain session lists every node's entry.
    mc_sess_hndl_t dm = nullptr;
    ASSERT_EQ(mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_DM_SCOPE, &dm), 0);
    mc_enumerate_rsp_t* found = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(mc_enumerate_resources_bp_1(dm, &found, &n, "XELO.ManagementServer", nullptr), 0);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->mc_count, uint32_t(kNodes));
    mc_free_response_1(found);
    mc_end_session_1(dm);

    // "SyncData": the node gets 9 elements; of its answer only its own system data is taken.
    EXPECT_EQ(ask({"SYNCANSWER", "node5", "13=s:Linux", "2=s:stolen", "20=u64:7", "23=s:evil",
                   "34=s:9.1"})[0],
              "OK");
    EXPECT_EQ(syncData(local_->get(), "node5"), "node5");
    std::vector<std::string> seen = ask({"SYNCSEEN", "node5"});
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[2], "9");
    auto attrs = hwnodes::listBy("XELO.ManagedNode",
                                 "Hostname,InstallOSName,NIMBAVersion,"
                                 "PowerMethod,UniversalId",
                                 "Hostname");
    EXPECT_EQ(attrs["node5"]["InstallOSName"], "Linux");
    EXPECT_EQ(attrs["node5"]["NIMBAVersion"], "9.1");
    EXPECT_EQ(attrs["node5"]["PowerMethod"], "");
    EXPECT_EQ(attrs.count("stolen"), 0u);

    // A node that stops answering is not responding within the deadline, and answers again.
    EXPECT_EQ(ask({"FAULT", "node7", "silent"})[0], "OK");
    EXPECT_TRUE(waitUntil([&] { return status.of("node7") == "0"; }, 60)) << status.of("node7");
    EXPECT_EQ(ask({"FAULT", "node7", "none"})[0], "OK");
    EXPECT_TRUE(waitUntil([&] { return status.of("node7") == "1"; }, 60)) << status.of("node7");

    // A node that changes its entry answers: Status 1.
    EXPECT_EQ(ask({"ENTRY", "node8", "change", kServer})[0], "OK");
    EXPECT_EQ(status.of("node8"), "1");

    // A node that removes its entry is demoted, and its row goes.
    EXPECT_EQ(ask({"ENTRY", "node9", "remove"})[0], "OK");
    EXPECT_TRUE(waitUntil([] {
        return hwnodes::listBy("XELO.ManagedNode", "Hostname,Mode", "Hostname")["node9"]["Mode"] ==
               "PreManaged";
    }));
    EXPECT_TRUE(waitUntil([] { return publishedRows().count(idOf(9)) == 0; }));
    EXPECT_EQ(hwnodes::listBy("XELO.ManagedNode", "Hostname,UniversalId",
                              "Hostname")["node9"]["UniversalId"],
              "0");
    EXPECT_TRUE(waitUntil([&] { return status.of("node9") == "127"; })) << status.of("node9");
    EXPECT_EQ(publishedRows().size(), size_t(kNodes - 1));
}

TEST_F(DomainNodesE2E, OnTheConsole) {
    start(3, true);
    if (IsSkipped() || HasFatalFailure()) return;
    StatusWatch status;
    EXPECT_TRUE(waitUntil([&] { return status.countOf("1") == 3; }, 120));
    EXPECT_EQ(syncData(local_->get(), "node1"), "node1");
    std::vector<std::string> seen = ask({"SYNCSEEN", "node1"});
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[2], "5");
    // A node whose entry is gone is removed, not demoted.
    EXPECT_EQ(ask({"ENTRY", "node2", "remove"})[0], "OK");
    EXPECT_TRUE(waitUntil([] {
        return hwnodes::listBy("XELO.ManagedNode", "Hostname", "Hostname").count("node2") == 0;
    }));
    EXPECT_TRUE(waitUntil([] { return publishedRows().count(idOf(2)) == 0; }));
    EXPECT_EQ(hwnodes::listBy("XELO.ManagedNode", "Hostname", "Hostname").size(), 2u);
}

}  // namespace
