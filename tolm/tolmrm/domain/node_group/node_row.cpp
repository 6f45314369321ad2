// One node's row as a snapshot of the node table (see node_row.h).
#include "domain/node_group/node_row.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "qz/select.h"
#include "qz/values.h"

using namespace ostrel_rmf;

namespace {

// Closes a sub-table at scope end.
struct Close {
    RMTree* tree;
    RMBaseTable* table;
    ~Close() { tree->closeTable(table); }
};

}  // namespace

NodeRow::NodeRow(RMTree* tree, RMBaseTable* nodeTable, const char* selection,
                 const qz_resource_handle_t* boundRH)
    : tree_(tree), nodeTable_(nodeTable) {
    // Every column, so that a select string finds the row's values and defaults as the node
    // table itself would.
    snapshot_ = nodeTable_->select(nullptr, 0, selection, boundRH);
    count_ = snapshot_->getRowCount();
    if (count_ == 0) return;
    char* host = nullptr;
    qz_resource_handle_t* handle = nullptr;
    snapshot_->getFieldsByIndexV(0, 2, "Hostname", &host, "ResourceHandle", &handle);
    if (host != nullptr) hostname_ = host;
    std::free(host);
    if (handle != nullptr) {
        handle_ = *handle;
        hasHandle_ = true;
    }
    std::free(handle);
}

NodeRow::~NodeRow() { tree_->closeTable(snapshot_); }

std::unique_ptr<NodeRow> NodeRow::byHandle(RMTree* tree, RMBaseTable* nodeTable,
                                           const qz_resource_handle_t& node) {
    return std::make_unique<NodeRow>(tree, nodeTable, "ResourceHandle == $RH", &node);
}

std::unique_ptr<NodeRow> NodeRow::byHostname(RMTree* tree, RMBaseTable* nodeTable,
                                             const std::string& name) {
    const std::string selection = "Hostname == " + qz::select::quote(name);
    return std::make_unique<NodeRow>(tree, nodeTable, selection.c_str());
}

bool NodeRow::isLastRow() const {
    if (count_ == 0 || !hasHandle_) return false;
    const uint32_t rows = nodeTable_->getRowCount();
    if (rows == 0) return false;
    qz_resource_handle_t* last = nullptr;
    try {
        nodeTable_->getFieldsByIndexV(rows - 1, 1, "ResourceHandle", &last);
    } catch (const std::exception&) {
        // The table shrank under the read: the row may not be last; the caller then takes the
        // whole selection, which is always right.
        return false;
    }
    const bool same = last != nullptr && std::memcmp(last, &handle_, sizeof handle_) == 0;
    std::free(last);
    return same;
}

bool NodeRow::matches(const std::string& selectString) const {
    if (count_ == 0 || selectString.empty()) return false;
    const char* selection = selectString == "*" ? "Hostname?=\"*\"" : selectString.c_str();
    static const char* const kColumns[] = {"Hostname"};
    RMBaseTable* hit = snapshot_->select(kColumns, 1, selection);
    Close close{tree_, hit};
    return hit->getRowCount() > 0;
}
