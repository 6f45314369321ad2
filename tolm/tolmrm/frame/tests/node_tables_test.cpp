// A class's tables as this node serves them: the filter by node id (none in the cluster "KX"),
// rows a node makes carry its id, and a node of a named cluster sees only its own rows of a
// registry that holds other nodes' rows too.
#include "frame/node_tables.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cu/root.h"

namespace {

using namespace ostrel_rmf;

const RMPersAttrDefs kClassAttrs[] = {
    {"Variety", QZ_UINT32, 0, nullptr, 0, RM_ATTR_READ_ONLY, 0x2, 0},
};
const RMPersAttrDefs kResAttrs[] = {
    {"ResourceHandle", QZ_RSRC_HANDLE_PTR, 0, nullptr, 0, 0x32, 0x2, 0},
    {"NodeIDs", QZ_UINT64_ARRAY, 0, nullptr, 0, 0x0b, 0x2, 0},
};
const tolmrm::ClassTableDefs kDefs = {"/XELO/Probe/Class", kClassAttrs, 1, "/XELO/Probe/Resources",
                                      kResAttrs,           2,           1};

// A control point whose registry tree is the test's own.
class TreeRmcp : public RMRmcp {
  public:
    TreeRmcp() : RMRmcp("XELO.ProbeRMd", 1) {}
    RMTree* getTree() override { return &tree_; }

  private:
    RMTree tree_{"/var/qz/KX/registry/local_tree"};
};

void writeFile(const char* systemPath, const std::string& text) {
    const std::string path = nimba::rooted(systemPath);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path);
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

// Adds a row whose NodeIDs list is the one id.
void addRow(RMCachedTable* table, unsigned char tag, uint64_t nodeId) {
    qz_resource_handle_t handle{};
    handle.id[0] = tag;
    qz_value_t h{};
    h.ptr_rsrc_handle = &handle;
    const tolmrm::LocalNodeIds ids(nodeId);
    const char* names[] = {"ResourceHandle", "NodeIDs"};
    const qz_value_t* values[] = {&h, ids.value()};
    const qz_data_type_t types[] = {QZ_RSRC_HANDLE_PTR, QZ_UINT64_ARRAY};
    table->addRow(2, names, values, types);
}

void close(TreeRmcp& rmcp, const tolmrm::ClassTables& t) {
    rmcp.getTree()->closeTable(t.resourceTable);
    rmcp.getTree()->closeTable(t.classTable);
}

TEST(TolmrmNodeTables, SelectionNamesTheNodeOutsideTheClusterKX) {
    struct Case {
        const char* cluster;
        uint64_t nodeId;
        const char* expected;
    } cases[] = {
        {"KX", 0x1234, ""},
        {"KXY", 0x1234, "NodeIDs==0x0000000000001234"},
        {"kx", 0x1234, "NodeIDs==0x0000000000001234"},
        {"prod", 0xfedcba9876543210ULL, "NodeIDs==0xfedcba9876543210"},
        {nullptr, 0, "NodeIDs==0x0000000000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cluster != nullptr ? c.cluster : "(null)");
        EXPECT_EQ(tolmrm::localNodeSelection(c.cluster, c.nodeId), c.expected);
    }
}

TEST(TolmrmNodeTables, ANodeOfANamedClusterSeesItsOwnRowsOnly) {
    uint64_t self = 0;
    {
        // No cluster name: the cluster "KX", every row is shown and kept.
        TreeRmcp rmcp;
        self = rmcp.getNodeId();
        const tolmrm::ClassTables t = tolmrm::openLocalClassTables(rmcp, kDefs);
        ASSERT_NE(t.classTable, nullptr);
        ASSERT_NE(t.resourceTable, nullptr);
        EXPECT_EQ(t.classTable->getRowCount(), 1u);
        addRow(t.resourceTable, 1, self);
        addRow(t.resourceTable, 2, self ^ 1);
        addRow(t.resourceTable, 3, self);
        EXPECT_EQ(t.resourceTable->getRowCount(), 3u);
        close(rmcp, t);
    }
    writeFile("/var/qz/cfg/cluster_name", "prod\n");
    {
        TreeRmcp rmcp;
        const tolmrm::ClassTables t = tolmrm::openLocalClassTables(rmcp, kDefs);
        ASSERT_EQ(t.resourceTable->getRowCount(), 2u);
        for (uint32_t i = 0; i < 2; ++i) {
            qz_resource_handle_t* h = nullptr;
            t.resourceTable->getFieldsByIndexV(i, 1, "ResourceHandle", &h);
            ASSERT_NE(h, nullptr);
            EXPECT_NE(h->id[0], 2) << "the other node's row is shown";
            std::free(h);
        }
        // A deletion of every row reaches this node's rows only.
        const std::string both = tolmrm::localNodeSelection("prod", self) + " || " +
                                 tolmrm::localNodeSelection("prod", self ^ 1);
        EXPECT_EQ(t.resourceTable->deleteRows(both.c_str()), 2u);
        close(rmcp, t);
    }
    writeFile("/var/qz/cfg/cluster_name", "KX\n");
    TreeRmcp rmcp;
    const tolmrm::ClassTables t = tolmrm::openLocalClassTables(rmcp, kDefs);
    EXPECT_EQ(t.resourceTable->getRowCount(), 1u);
    close(rmcp, t);
}

TEST(TolmrmNodeTables, AFailedOpeningLeavesTheTreeUsable) {
    // The option word 3 is refused after the class table is made: it is closed again, and the
    // tree opens the same tables at once.
    TreeRmcp rmcp;
    tolmrm::ClassTableDefs bad = kDefs;
    bad.option = 3;
    EXPECT_ANY_THROW(tolmrm::openLocalClassTables(rmcp, bad));
    const tolmrm::ClassTables t = tolmrm::openLocalClassTables(rmcp, kDefs);
    EXPECT_NE(t.resourceTable, nullptr);
    close(rmcp, t);
}

}  // namespace
