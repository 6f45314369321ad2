// The tables of a class filtered to this node, and the NodeIDs value of its new rows.
#include "frame/node_tables.h"

#include <cstdio>
#include <cstring>

namespace tolmrm {

// For cluster "KX" the selection is empty, so the rows are not narrowed to one node. Otherwise
// node id 0x1a gives "NodeIDs==0x000000000000001a", 27 characters, well within the buffer.
std::string localNodeSelection(const char* clusterName, uint64_t nodeId) {
    if (clusterName != nullptr && std::strcmp(clusterName, "KX") == 0) return std::string();
    char filter[64];
    std::snprintf(filter, sizeof filter, "NodeIDs==0x%016llx",
                  static_cast<unsigned long long>(nodeId));
    return filter;
}

ClassTables openLocalClassTables(ostrel_rmf::RMRmcp& rmcp, const ClassTableDefs& defs) {
    ostrel_rmf::RMTree* tree = rmcp.getTree();
    const std::string selection = localNodeSelection(rmcp.getClusterName(), rmcp.getNodeId());
    ClassTables tables;
    tree->mountTree();
    try {
        tables.classTable = ostrel_rmf::RMCreateClassTable(tree, defs.classPath, defs.classAttrs,
                                                           defs.classAttrCount, "Variety");
        // An empty selection is passed as a null pointer, not as an empty string.
        tables.resourceTable = ostrel_rmf::RMCreateResourceTable(
            tree, defs.resourcePath, defs.resourceAttrs, defs.resourceAttrCount, "ResourceHandle",
            selection.empty() ? nullptr : selection.c_str(), defs.option);
    } catch (...) {
        // Only classTable can have been opened here, because the resource table comes last; it is
        // closed while the tree is still mounted.
        tree->closeTable(tables.classTable);
        tree->unmountTree();
        throw;
    }
    tree->unmountTree();
    return tables;
}

LocalNodeIds::LocalNodeIds(uint64_t nodeId) {
    // The one-element array is built in place in storage_, so value_ must not be used after this
    // object is gone.
    auto* list = reinterpret_cast<qz_array_t*>(storage_);
    list->element_count = 1;
    list->pad = 0;
    list->elements[0].val_uint64 = nodeId;
    value_.ptr_array = list;
}

}  // namespace tolmrm
