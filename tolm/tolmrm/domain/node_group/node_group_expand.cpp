// Recomputation of the groups' expansions over the whole class, and the node table's
// callbacks that cause it: a defined or changed node recomputes every select-string group and
// then every group that nests groups; a removed or renamed node also rewrites the member lists
// of the groups that validate their nodes, and "TableSync" writes those lists to disk a second
// later.
#include <string>

#include "domain/node_group/node_group_rccp.h"
#include "domain/node_group/node_group_rcp.h"
#include "frame/daemon_helpers.h"

using namespace ostrel_rmf;
using namespace node_group;

namespace {

// Unreserves the groups of a pass at scope end.
struct Unreserve {
    std::vector<std::pair<GroupRow, NodeGroupRcp*>>& groups;
    ~Unreserve() {
        for (auto& g : groups) g.second->unreserve();
    }
};

bool nestsGroups(const GroupRow& row) {
    for (const std::string& e : row.memberList)
        if (isNestedEntry(e)) return true;
    return false;
}

}  // namespace

void NodeGroupRccp::_updatePass(int reportConfig, int reportMembership, const char* exceptName,
                                const char* logName,
                                const std::function<bool(const GroupRow&)>& pick) {
    std::vector<std::pair<GroupRow, NodeGroupRcp*>> groups;
    try {
        groups = _reserveGroups();
    } catch (const std::exception& e) {
        logCaughtError(logName, e);
        return;
    }
    Unreserve unreserve{groups};
    try {
        for (auto& [row, rcp] : groups) {
            if (exceptName != nullptr && row.name == exceptName) continue;
            if (pick(row)) rcp->updateExpMemList(reportConfig, reportMembership);
        }
    } catch (const std::exception& e) {
        logCaughtError(logName, e);
    }
}

void NodeGroupRccp::updateExpMemListAllSlctStrNG(int reportConfig, int reportMembership,
                                                 const char* exceptName) {
    _updatePass(reportConfig, reportMembership, exceptName,
                "NodeGroupRccp::updateExpMemListAllSlctStrNG",
                [](const GroupRow& row) { return !row.selectStr.empty(); });
}

void NodeGroupRccp::updateExpMemListAllmemListNG(int reportConfig, int reportMembership,
                                                 const char* exceptName) {
    _updatePass(reportConfig, reportMembership, exceptName,
                "NodeGroupRccp::updateExpMemListAllmemListNG", nestsGroups);
}

void NodeGroupRccp::updateExpMemListAll(int reportConfig, int reportMembership,
                                        const char* exceptName) {
    // Select-string groups first, so that the groups nesting them read their fresh lists.
    updateExpMemListAllSlctStrNG(reportConfig, reportMembership, exceptName);
    updateExpMemListAllmemListNG(reportConfig, reportMembership, exceptName);
}

// ---- the node table's callbacks ------------------------------------------------------------

void NodeGroupRccp::nodeAddCB() {
    if (!ready_) return;
    DeliveryQueue::FlushAtEnd flush(deliveries_);
    nimba::MutexLock lock(groupMutex_);
    updateExpMemListAll(1, 1, nullptr);
}

void NodeGroupRccp::nodeAttrChangeCB() {
    if (!ready_) return;
    DeliveryQueue::FlushAtEnd flush(deliveries_);
    nimba::MutexLock lock(groupMutex_);
    updateExpMemListAll(1, 1, nullptr);
}

bool NodeGroupRccp::_rewriteMembers(NodeGroupRcp* rcp, const GroupRow& row, const char* oldHostname,
                                    const char* newHostname) {
    // A host name that begins with "+" (stored before host names were checked) is never taken
    // for a nested group: such entries are group references and stay as they are. A node
    // renamed to such a name can no longer be named in a list, so it leaves the list.
    const bool oldIsReference = oldHostname[0] == '+';
    const bool renamed = newHostname != nullptr;
    const bool newIsName = renamed && newHostname[0] != '+';
    Names list;
    list.reserve(row.memberList.size());
    bool found = false;
    for (const std::string& e : row.memberList) {
        if (!oldIsReference && e == oldHostname) {
            found = true;
            if (newIsName) list.emplace_back(newHostname);
            continue;
        }
        list.push_back(e);
    }
    // A removal writes only the lists that held the node; a rename writes every such list.
    if (!renamed && !found) return false;
    writeGroupList(rcp->getResourceHandle(), MemberListId, list);
    rcp->notifyMembershipChange(list);
    rcp->updateExpMemList(0, 1);
    rcp->reportConfigChange();
    return true;
}

void NodeGroupRccp::nodeDelOrChangeCB(const char* oldHostname, const char* newHostname) {
    if (!ready_) return;
    removeTableSyncOp();
    // "TableSync" is scheduled again however the callback ends; it runs after the lock was
    // released and everything went out.
    struct Reschedule {
        NodeGroupRccp* rccp;
        ~Reschedule() {
            try {
                rccp->scheduleTableSync();
            } catch (const std::exception& e) {
                logCaughtError("NodeGroupRccp::nodeDelOrChangeCB", e);
            }
        }
    } reschedule{this};
    DeliveryQueue::FlushAtEnd flush(deliveries_);
    nimba::MutexLock lock(groupMutex_);
    if (oldHostname == nullptr) return;
    std::vector<std::pair<GroupRow, NodeGroupRcp*>> groups;
    try {
        groups = _reserveGroups();
    } catch (const std::exception& e) {
        logCaughtError("NodeGroupRccp::nodeDelOrChangeCB", e);
        return;
    }
    Unreserve unreserve{groups};
    try {
        for (auto& [row, rcp] : groups) {
            if (!row.memberList.empty()) {
                if (row.validateNodes == 1) _rewriteMembers(rcp, row, oldHostname, newHostname);
            } else if (!row.selectStr.empty()) {
                rcp->updateExpMemList(1, 1);
            }
        }
        updateExpMemListAllmemListNG(1, 1, nullptr);
    } catch (const std::exception& e) {
        logCaughtError("NodeGroupRccp::nodeDelOrChangeCB", e);
    }
}
