// The distributed node-group table: one row per group (its Name and its expanded host names),
// handed to WBX through the distributed-information library (GroupTableCalls). The whole table
// goes out at start and when the node table sets up its distributed information; single rows
// follow each define, removal, rename and reported change of an expansion.
//
// A refused publication is not wrong for ever: it marks the table stale, and the next
// publication of any row publishes the whole table instead.
#include <cstdlib>
#include <memory>

#include "domain/node_group/node_group_rccp.h"
#include "frame/daemon_helpers.h"
#include "qz/values.h"

using namespace ostrel_rmf;
using namespace node_group;

namespace {

// Frees a table of the library at scope end.
struct FreeTable {
    GroupTableCalls& calls;
    void* table;
    ~FreeTable() { calls.freeTable(table); }
};

bool refreshed(int rc) { return rc == 0 || rc == kGroupTableRefreshedToo; }

}  // namespace

int NodeGroupRccp::_publishAll() {
    void* table = nullptr;
    int rc = calls_->initTable(kGroupTableAll, &table);
    if (rc != 0) {
        tolmrminfo_trace("sendAllNodeGroupsWBXD::di_init_table err rc %d", rc);
        tableStale_ = true;
        return rc;
    }
    FreeTable free{*calls_, table};
    bool rowRefused = false;
    // One snapshot of every group, so that a change meanwhile moves no row under the loop.
    static const char* const kColumns[] = {"Name", "ExpMemberList"};
    RMBaseTable* rows = resourceTable_->select(kColumns, 2, nullptr);
    ClosedAtEnd close{tree_, rows};
    const uint32_t count = rows->getRowCount();
    for (uint32_t i = 0; i < count; ++i) {
        qz_value_t v[2] = {};
        rows->getFieldsByIndex(i, 2, kColumns, v);
        std::unique_ptr<char, decltype(&std::free)> name(v[0].ptr_char, &std::free);
        const Names hosts = toNames(v[1].ptr_array);
        qz_value_free(QZ_CHAR_PTR_ARRAY, v[1]);
        std::vector<char*> nodes = nodePointers(hosts);
        const int row = calls_->putGroup(table, name ? name.get() : "", nodes.data(),
                                         static_cast<unsigned>(nodes.size()));
        if (row != 0) {
            tolmrminfo_trace("sendAllNodeGroupsWBXD::di_ngn_table_entry err rc %d", row);
            rowRefused = true;
        }
    }
    rc = calls_->refreshTable(table);
    if (!refreshed(rc)) {
        tolmrminfo_trace("sendAllNodeGroupsWBXD::di_refresh_table err rc %d", rc);
        tableStale_ = true;
        return rc;
    }
    tableStale_ = rowRefused;
    return 0;
}

int NodeGroupRccp::_sendAll() {
    try {
        return _publishAll();
    } catch (const std::exception& e) {
        logCaughtError("NodeGroupRccp::sendAllNodeGroupsWBXD", e);
        tableStale_ = true;
        return -1;
    }
}

int NodeGroupRccp::sendAllNodeGroupsWBXD() {
    if (!ready_) return 0;  // the constructor publishes the whole table when it is done
    // In the order of the publications already on their way.
    int rc = 0;
    deliveries_.post([this, &rc] { rc = _sendAll(); });
    deliveries_.flush();
    return rc;
}

int NodeGroupRccp::updateWBXNGInfo(int op, const char* name, char** nodes, unsigned count) {
    void* table = nullptr;
    int rc = calls_->initTable(op, &table);
    if (rc != 0) {
        tolmrminfo_trace("sendAllNodeGroupsWBXD::di_init_table err rc %d", rc);
        return rc;
    }
    FreeTable free{*calls_, table};
    rc = calls_->putGroup(table, name, nodes, count);
    if (rc != 0) {
        tolmrminfo_trace("sendAllNodeGroupsWBXD::di_ngn_table_entry err rc %d", rc);
        return rc;
    }
    rc = calls_->refreshTable(table);
    if (!refreshed(rc)) {
        tolmrminfo_trace("sendAllNodeGroupsWBXD::di_refresh_table err rc %d", rc);
        return rc;
    }
    return 0;
}

int NodeGroupRccp::_publishRow(int op, const char* name, const Names& hosts) {
    if (tableStale_) return _sendAll();
    std::vector<char*> nodes = nodePointers(hosts);
    const int rc = updateWBXNGInfo(op, name, nodes.data(), static_cast<unsigned>(nodes.size()));
    if (rc != 0) tableStale_ = true;
    return rc;
}

std::optional<Names> NodeGroupRccp::getExpMemList(const char* name) {
    try {
        GroupRow row;
        if (readGroupsByName(name != nullptr ? name : "", &row) != 1) return std::nullopt;
        return row.expMemberList;
    } catch (const std::exception& e) {
        logCaughtError("NodeGroupRccp::getExpMemList", e);
        return std::nullopt;
    }
}

int NodeGroupRccp::addNodeGroupWBXD(const char* name) {
    const Names hosts = getExpMemList(name).value_or(Names{});
    return _publishRow(kGroupTableAdd, name, hosts);
}

int NodeGroupRccp::updateNodeGroupWBXD(const char* name, const char* newName) {
    if (newName == nullptr) {
        const Names hosts = getExpMemList(name).value_or(Names{});
        return _publishRow(kGroupTableUpdate, name, hosts);
    }
    const Names hosts = getExpMemList(newName).value_or(Names{});
    const int rc = _publishRow(kGroupTableRemove, name, Names{});
    if (rc != 0) return rc;
    return _publishRow(kGroupTableAdd, newName, hosts);
}

int NodeGroupRccp::removeNodeGroupWBXD(const char* name) {
    return _publishRow(kGroupTableRemove, name, Names{});
}
