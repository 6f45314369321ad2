// One row of the node table, taken as a snapshot, against which a group's select string is
// evaluated alone. The snapshot keeps every column of the node table with its definition and
// default, so a select string holds for it exactly when the same selection over the whole
// node table (its own, filtered view) would select that row; the other rows are never read.
// Used when one node changed: only that node's membership of a select-string group can change.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "rmf/rmf.h"

class NodeRow {
  public:
    // The rows of the node table's view that `selection` selects (boundRH: the value of
    // `$RH`). Throws as the registry does.
    NodeRow(ostrel_rmf::RMTree* tree, ostrel_rmf::RMBaseTable* nodeTable, const char* selection,
            const qz_resource_handle_t* boundRH = nullptr);
    ~NodeRow();
    NodeRow(const NodeRow&) = delete;
    NodeRow& operator=(const NodeRow&) = delete;

    // The row of the node with that resource handle, and the one row whose Hostname is exactly
    // name (a quoted literal). Throw as the registry does.
    static std::unique_ptr<NodeRow> byHandle(ostrel_rmf::RMTree* tree,
                                             ostrel_rmf::RMBaseTable* nodeTable,
                                             const qz_resource_handle_t& node);
    static std::unique_ptr<NodeRow> byHostname(ostrel_rmf::RMTree* tree,
                                               ostrel_rmf::RMBaseTable* nodeTable,
                                               const std::string& name);

    // How many rows the selection found; the rest of the answers are about the first.
    uint32_t count() const { return count_; }
    // Its Hostname; nothing when the row has none.
    const std::optional<std::string>& hostname() const { return hostname_; }
    // Whether the row is the node table's last row: a name it adds to a select-string group's
    // expansion (kept in the table's row order) then belongs at the end.
    bool isLastRow() const;
    // Whether the select string selects the row ("*": every node with a host name). Throws
    // the registry's error for a selection that is not valid.
    bool matches(const std::string& selectString) const;

  private:
    ostrel_rmf::RMTree* tree_;
    ostrel_rmf::RMBaseTable* nodeTable_;
    ostrel_rmf::RMBaseTable* snapshot_ = nullptr;
    uint32_t count_ = 0;
    std::optional<std::string> hostname_;
    qz_resource_handle_t handle_{};
    bool hasHandle_ = false;
};
