// The registry tables of a class as this node serves them. Every class of both daemons keeps a
// class table (one row) and a resource table whose permanent row filter is this node's id in
// NodeIDs, "NodeIDs==0x<node id>", so that a registry shared by the nodes of a cluster shows
// each node only its own rows. In the cluster "KX" (a host on its own) there is no filter.
// A row a class makes carries this node's id as its one-element NodeIDs list unless the
// define names a list itself.
#pragma once

#include <cstdint>
#include <string>

#include "qz/types.h"
#include "rmf/registry.h"
#include "rmf/rmcp.h"
#include "rmf/types.h"

namespace tolmrm {

// "NodeIDs==0x%016llx" of nodeId, or "" (no filter) when clusterName is "KX".
std::string localNodeSelection(const char* clusterName, uint64_t nodeId);

// Where a class keeps its two tables and what they hold.
struct ClassTableDefs {
    const char* classPath;  // "/XELO/ManagedNode/Class"
    const RMPersAttrDefs* classAttrs;
    uint32_t classAttrCount;
    const char* resourcePath;  // "/XELO/ManagedNode/Resources"
    const RMPersAttrDefs* resourceAttrs;
    uint32_t resourceAttrCount;
    int option;  // the resource table's option word (1 or 2)
};

struct ClassTables {
    ostrel_rmf::RMBaseTable* classTable = nullptr;       // keyed by "Variety"
    ostrel_rmf::RMCachedTable* resourceTable = nullptr;  // keyed by "ResourceHandle"
};

// Opens both tables of a class on rmcp's registry tree (which must exist) under one mount of
// the tree, the resource table filtered to this node by localNodeSelection. The tree is
// unmounted again before it returns. Throws what the registry throws; then no table stays
// open and the tree is unmounted. The tables are the tree's until RMTree::closeTable.
ClassTables openLocalClassTables(ostrel_rmf::RMRmcp& rmcp, const ClassTableDefs& defs);

// This node's id as a one-element NodeIDs value for a new row (QZ_UINT64_ARRAY). The value
// points into the object: keep it alive until the row is written.
class LocalNodeIds {
  public:
    explicit LocalNodeIds(uint64_t nodeId);
    LocalNodeIds(const LocalNodeIds&) = delete;
    LocalNodeIds& operator=(const LocalNodeIds&) = delete;

    const qz_value_t* value() const { return &value_; }

  private:
    alignas(qz_array_t) unsigned char storage_[sizeof(qz_array_t) + sizeof(qz_value_t)];
    qz_value_t value_{};
};

}  // namespace tolmrm
