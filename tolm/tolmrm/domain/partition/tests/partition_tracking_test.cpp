// The node table in partition mode against the simulated console: the set-up at start (the
// first refresh during construction), the refresh schedule on the class's clock (2 minutes,
// then every 5), PowerStatus reported before a node whose partition turned inactive is removed,
// a vanished partition's node removed, a failed poll removing nothing, and nodes that are no
// partitions never tracked: at define, after a rename and across a restart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/managed_node/tests/managed_node_fixture.h"
#include "domain/partition/tests/sim_console_steps.h"

namespace {

using namespace mn_test;
using console_test::console;

class PartitionTracking : public ::testing::Test {
  protected:
    void SetUp() override {
        console_test::consoleWith(2, 2);  // 1*M1*S1 2*M1*S1 1*M2*S2 2*M2*S2, all active
        stage = std::make_unique<Stage>();
        ASSERT_TRUE(stage->nodes->isPartitionMode());
    }

    qz_resource_handle_t partitionNode(const char* host, const char* lpar, const char* model,
                                       const char* serial) {
        return stage->define({str(HostnameId, host), str(LParIDId, lpar), str(HWModelId, model),
                              str(HWSerialNumId, serial)});
    }
    bool exists(const char* host) {
        ManagedNodeRcp* r = stage->nodes->getRcpByHostname(host);
        if (r == nullptr) return false;
        r->unreserve();
        return true;
    }
    uint32_t power(const char* host) {
        ManagedNodeRcp* r = stage->nodes->getRcpByHostname(host);
        if (r == nullptr) return 9999;
        uint32_t v = r->getPowerStatus();
        r->unreserve();
        return v;
    }
    // The PowerStatus reports and removals, in order.
    std::vector<std::string> reportsAndRemovals() {
        std::vector<std::string> out;
        for (const Event& e : stage->log.take()) {
            if (e.what == "dynamic" && e.id == PowerStatusDynId)
                out.push_back("power " + std::to_string(e.value));
            if (e.what == "undefined") out.push_back("undefined");
        }
        return out;
    }
    // Moves the class's clock and lets its schedules act.
    void minutes(int m) {
        stage->clock->advance(static_cast<int64_t>(m) * 60 * 1000);
        stage->nodes->getMainSchedule()->waitIdle();
        if (auto* s = partitionSchedule()) s->waitIdle();
    }
    ostrel_rmf::RMSchedule* partitionSchedule() { return stage->nodes->getPartitionSchedule(); }

    Logging logging;
    std::unique_ptr<Stage> stage;
};

TEST_F(PartitionTracking, RefreshesFollowTheScheduleAndTheConsole) {
    partitionNode("n1", "1", "M1", "S1");
    partitionNode("n2", "2", "M1", "S1");
    partitionNode("n3", "1", "M2", "S2");
    stage->define({str(HostnameId, "plain")});  // no partition
    stage->define({str(HostnameId, "half"), str(LParIDId, "2"), str(HWModelId, "M2")});  // neither
    EXPECT_EQ(stage->nodes->getPartitionStatus().count(), 3);
    EXPECT_EQ(power("n1"), 1u);
    EXPECT_EQ(power("plain"), 127u);
    for (const char* h : {"n1", "n2", "n3"}) {
        ManagedNodeRcp* r = stage->nodes->getRcpByHostname(h);
        stage->monitor(r, {PowerStatusDynId});
        r->unreserve();
    }
    stage->log.take();

    // n2's partition turns inactive, n3's vanishes: nothing happens before two minutes.
    console({"partition", "set", "M1*S1", "2", "inactive"});
    console({"machine", "remove", "M2*S2"});
    minutes(1);
    EXPECT_TRUE(exists("n2"));
    EXPECT_TRUE(exists("n3"));
    minutes(1);
    EXPECT_FALSE(exists("n2"));
    EXPECT_FALSE(exists("n3"));
    EXPECT_TRUE(exists("n1"));
    // Both were no longer active: each reported PowerStatus 0, then was removed.
    EXPECT_EQ(reportsAndRemovals(),
              (std::vector<std::string>{"power 0", "power 0", "undefined", "undefined"}));
    EXPECT_TRUE(exists("plain"));
    EXPECT_TRUE(exists("half"));

    // A poll that breaks half-way removes nothing, at the next refresh five minutes on.
    console({"fault", "ptnpoll", "fail", "1"});
    console({"partition", "set", "M1*S1", "1", "inactive"});
    minutes(5);
    EXPECT_TRUE(exists("n1"));
    EXPECT_EQ(power("n1"), 1u);
    console({"fault", "ptnpoll", "ok"});
    minutes(4);
    EXPECT_TRUE(exists("n1"));
    minutes(1);
    EXPECT_FALSE(exists("n1"));
    EXPECT_TRUE(exists("plain"));
    EXPECT_TRUE(exists("half"));
    EXPECT_EQ(partitionSchedule()->pendingCount(), 1u);
}

TEST_F(PartitionTracking, RenamesAndUpdatesTrackOnlyRealPartitions) {
    qz_resource_handle_t n1 = partitionNode("n1", "1", "M1", "S1");
    qz_resource_handle_t plain = stage->define({str(HostnameId, "plain")});
    auto update = [&](const qz_resource_handle_t& h, std::vector<rm_attribute_value_t> attrs) {
        cu_error_t* err = nullptr;
        EXPECT_EQ(stage->rcp(h)->updateAttributeValues(attrs.data(), attrs.size(), &err), 0);
        if (err != nullptr) cu_rel_error_1(err);
    };
    update(n1, {str(HostnameId, "n1b")});
    update(plain, {str(HostnameId, "plain2")});
    PartitionStatus& ps = stage->nodes->getPartitionStatus();
    EXPECT_EQ(ps.count(), 1);
    EXPECT_EQ(ps.getHostStatus("n1b"), 1);
    EXPECT_EQ(ps.getHostStatus("n1"), 127);
    // A node that becomes a partition is tracked; one that stops being one is not.
    update(plain, {str(LParIDId, "2"), str(HWModelId, "M2"), str(HWSerialNumId, "S2")});
    update(n1, {str(LParIDId, "")});
    EXPECT_EQ(ps.count(), 1);
    EXPECT_EQ(ps.getHostStatus("plain2"), 1);
    minutes(2);
    EXPECT_TRUE(exists("n1b"));
    EXPECT_TRUE(exists("plain2"));
    EXPECT_EQ(power("plain2"), 1u);
    EXPECT_EQ(power("n1b"), 127u);
}

TEST_F(PartitionTracking, AtStartOnlyPartitionsAreTrackedAndTheFirstRefreshRunsAtOnce) {
    partitionNode("n1", "1", "M1", "S1");
    partitionNode("n2", "2", "M1", "S1");
    stage->define({str(HostnameId, "plain")});
    console({"partition", "set", "M1*S1", "2", "inactive"});
    stage->restart();
    // The refresh during construction removed n2; the node that is no partition stays.
    EXPECT_TRUE(exists("n1"));
    EXPECT_FALSE(exists("n2"));
    EXPECT_TRUE(exists("plain"));
    EXPECT_EQ(stage->nodes->getPartitionStatus().count(), 1);
    EXPECT_EQ(power("n1"), 1u);

    // Without the package the daemon is not in partition mode and removes nothing.
    console({"plq", "off"});
    console({"machine", "remove", "M1*S1"});
    stage->restart();
    EXPECT_FALSE(stage->nodes->isPartitionMode());
    EXPECT_EQ(stage->nodes->getPartitionSchedule(), nullptr);
    EXPECT_TRUE(exists("n1"));
}

}  // namespace
