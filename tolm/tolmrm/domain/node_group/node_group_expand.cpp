// Recomputation of the groups' expansions over the whole class, and the node table's
// callbacks: a defined, changed, removed or renamed node brings every select-string group and
// then every group that nests groups up to date; a removed or renamed node also rewrites the
// member lists of the groups that validate their nodes, and "TableSync" writes those lists to
// disk a second later.
//
// One node's change can only change that node's membership of a select-string group, so a
// callback evaluates each select string against the node's row alone and edits the stored
// expansion (kept in the node table's row order) by that one name, and recomputes only the
// nesting groups that reach a group whose expansion changed. Where that could differ from a
// whole recomputation, the whole recomputation is made instead: a group whose last
// recomputation failed (its list may lag), a group with both a member list and a select
// string, a name held by more than one node row, a node newly selected that is not the node
// table's last row (its place in the list would need the other rows), a pass that failed as a
// whole, and a callback that does not say which node changed.
#include <algorithm>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "domain/domain_classes.h"
#include "domain/managed_node/managed_node_rccp.h"
#include "domain/node_group/node_group_rccp.h"
#include "domain/node_group/node_group_rcp.h"
#include "domain/node_group/node_row.h"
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
        recomputeAll_ = true;  // the next node callback recomputes every group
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
        recomputeAll_ = true;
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

// ---- one node's change ---------------------------------------------------------------------

namespace {

enum class Edit { Same, Changed, Whole };

// The stored expansion of a select-string group after one node's change, edited by that
// node's name: oldName is the name the list may hold for the node (NULL: none), newName the
// name it should hold when selected is true. Whole when the edit cannot be made exactly.
Edit editByOneNode(const Names& stored, const char* oldName, const std::string* newName,
                   bool selected, bool lastRow, Names* now, Names* added, Names* removed) {
    const std::string* held = selected ? newName : nullptr;
    // The new name already held for another row: the lists disagree with the node table.
    if (newName != nullptr && (oldName == nullptr || *newName != oldName) &&
        std::find(stored.begin(), stored.end(), *newName) != stored.end())
        return Edit::Whole;
    const auto at =
        oldName != nullptr ? std::find(stored.begin(), stored.end(), oldName) : stored.end();
    if (at != stored.end()) {
        if (held != nullptr && *held == *at) return Edit::Same;
        *now = stored;
        const size_t pos = static_cast<size_t>(at - stored.begin());
        removed->push_back(*at);
        if (held != nullptr) {
            // A renamed row keeps its place in the table, so its name keeps its place here.
            (*now)[pos] = *held;
            added->push_back(*held);
        } else {
            now->erase(now->begin() + static_cast<std::ptrdiff_t>(pos));
        }
        return Edit::Changed;
    }
    if (held == nullptr) return Edit::Same;
    // The list is in the node table's row order: a newly selected name goes last only when
    // its row is the last one.
    if (!lastRow) return Edit::Whole;
    *now = stored;
    now->push_back(*held);
    added->push_back(*held);
    return Edit::Changed;
}

// The names of the groups that reach, through their nested groups, a group of `changed`.
class Reach {
  public:
    explicit Reach(const std::vector<std::pair<GroupRow, NodeGroupRcp*>>& groups) {
        for (const auto& g : groups) {
            std::vector<std::string>& nested = nested_[g.first.name];
            for (const std::string& e : g.first.memberList)
                if (isNestedEntry(e)) nested.push_back(e.substr(1));
        }
    }
    bool reaches(const GroupRow& row, const std::unordered_set<std::string>& changed) const {
        std::unordered_set<std::string> seen;
        std::deque<std::string> todo;
        for (const std::string& e : row.memberList)
            if (isNestedEntry(e)) todo.push_back(e.substr(1));
        while (!todo.empty()) {
            std::string g = std::move(todo.front());
            todo.pop_front();
            if (!seen.insert(g).second) continue;
            if (changed.count(g) != 0) return true;
            auto at = nested_.find(g);
            if (at == nested_.end()) continue;
            for (const std::string& n : at->second) todo.push_back(n);
        }
        return false;
    }

  private:
    std::unordered_map<std::string, std::vector<std::string>> nested_;
};

}  // namespace

// What the select-string groups need to know of one node's change.
struct NodeGroupRccp::NodeChange {
    const NodeRow* row = nullptr;   // the node's row now (NULL: removed)
    const char* oldName = nullptr;  // the name the lists may hold for it (NULL: a new node)
    bool exact = false;             // the change can be followed by that one name
    bool lastRow = false;           // the node's row is the node table's last
    // The groups (handles as bytes) whose stored expansion holds the node's unchanged name;
    // NULL when the name changed or is not known.
    const std::set<std::string>* holding = nullptr;
};

std::unique_ptr<NodeRow> NodeGroupRccp::_nodeByHandle(const qz_resource_handle_t& node) {
    ManagedNodeRccp* nodes = domain::managedNodes(getRmcp());
    if (nodes == nullptr || nodes->getTable() == nullptr) return nullptr;
    return NodeRow::byHandle(tree_, nodes->getTable(), node);
}

std::unique_ptr<NodeRow> NodeGroupRccp::_nodeByName(const std::string& hostname) {
    ManagedNodeRccp* nodes = domain::managedNodes(getRmcp());
    if (nodes == nullptr || nodes->getTable() == nullptr) return nullptr;
    return NodeRow::byHostname(tree_, nodes->getTable(), hostname);
}

int NodeGroupRccp::_followSelectGroup(NodeGroupRcp* rcp, const GroupRow& row,
                                      const NodeChange& change, bool newNode) {
    // Only a plain select-string group whose stored list is up to date is edited by the one
    // name; any other is recomputed whole.
    if (!change.exact || rcp->isStale() || !row.memberList.empty())
        return rcp->updateExpMemList(1, 1);
    try {
        const std::string* name =
            change.row != nullptr && change.row->hostname() ? &*change.row->hostname() : nullptr;
        const bool selected = name != nullptr && change.row->matches(row.selectStr);
        // A new node's name is in no list that is up to date.
        if (newNode && !selected) return 0;
        // A node that kept its name stays in the list or out of it as it was: the list is read
        // (a copy of every name) only when the node joins or leaves.
        if (!newNode && change.holding != nullptr && name != nullptr && change.oldName != nullptr &&
            *name == change.oldName) {
            const qz_resource_handle_t* h = rcp->getResourceHandle();
            const std::string key(reinterpret_cast<const char*>(h), sizeof *h);
            if ((change.holding->count(key) != 0) == selected) return 0;
        }
        const GroupRow stored = readGroupByHandle(rcp->getResourceHandle());
        Names now, added, removed;
        switch (editByOneNode(stored.expMemberList, change.oldName, name, selected, change.lastRow,
                              &now, &added, &removed)) {
            case Edit::Same:
                return 0;
            case Edit::Whole:
                return rcp->updateExpMemList(1, 1);
            case Edit::Changed:
                break;
        }
        rcp->storeExpansion(stored, std::move(now), std::move(added), std::move(removed), 1, 1);
        return 1;
    } catch (const std::exception& e) {
        // The select string cannot be evaluated on the row, or a read failed: the whole
        // recomputation decides (and logs what fails there), as it always did.
        tolmrminfo_trace("NodeGroupRccp: group %s recomputed whole: %s", row.name.c_str(),
                         e.what());
        return rcp->updateExpMemList(1, 1);
    }
}

void NodeGroupRccp::_updateNestingAfter(
    const std::vector<std::pair<GroupRow, NodeGroupRcp*>>& groups,
    const std::unordered_set<std::string>& changed) {
    // A nesting group's expansion is made of the member lists and the stored select-string
    // lists it reaches: it changes only when one of those did.
    const Reach reach(groups);
    for (const auto& [row, rcp] : groups) {
        if (!nestsGroups(row)) continue;
        if (rcp->isStale() || reach.reaches(row, changed)) rcp->updateExpMemList(1, 1);
    }
}

void NodeGroupRccp::_followNode(const qz_resource_handle_t* node, bool newNode,
                                const char* logName) {
    if (node == nullptr || recomputeAll_.exchange(false)) {
        updateExpMemListAll(1, 1, nullptr);
        return;
    }
    std::vector<std::pair<GroupRow, NodeGroupRcp*>> groups;
    try {
        groups = _reserveFollowedGroups();
    } catch (const std::exception& e) {
        recomputeAll_ = true;
        logCaughtError(logName, e);
        return;
    }
    Unreserve unreserve{groups};
    try {
        std::unique_ptr<NodeRow> now = _nodeByHandle(*node);
        std::set<std::string> holding;
        NodeChange change;
        change.row = now.get();
        if (now != nullptr && now->count() == 1 && now->hostname()) {
            // The name must be this row's alone, or the lists cannot tell the rows apart.
            std::unique_ptr<NodeRow> named = _nodeByName(*now->hostname());
            change.exact = named != nullptr && named->count() == 1;
            change.oldName = now->hostname()->c_str();
            change.lastRow = change.exact && now->isLastRow();
            if (!newNode) {
                holding = _expansionsHolding(*now->hostname());
                change.holding = &holding;
            }
        } else if (now != nullptr && now->count() == 1) {
            change.exact = true;  // a row without a host name is in no list and joins none
        }
        std::unordered_set<std::string> changed;
        for (auto& [row, rcp] : groups) {
            if (row.selectStr.empty()) continue;
            if (_followSelectGroup(rcp, row, change, newNode) == 1) changed.insert(row.name);
        }
        _updateNestingAfter(groups, changed);
    } catch (const std::exception& e) {
        recomputeAll_ = true;
        logCaughtError(logName, e);
    }
}

// ---- the node table's callbacks ------------------------------------------------------------

void NodeGroupRccp::nodeAddCB(const qz_resource_handle_t* node) {
    if (!ready_) return;
    DeliveryQueue::FlushAtEnd flush(deliveries_);
    nimba::MutexLock lock(groupMutex_);
    _followNode(node, true, "NodeGroupRccp::nodeAddCB");
}

void NodeGroupRccp::nodeAttrChangeCB(const qz_resource_handle_t* node) {
    if (!ready_) return;
    DeliveryQueue::FlushAtEnd flush(deliveries_);
    nimba::MutexLock lock(groupMutex_);
    _followNode(node, false, "NodeGroupRccp::nodeAttrChangeCB");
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
    const bool whole = recomputeAll_.exchange(false);
    std::vector<std::pair<GroupRow, NodeGroupRcp*>> groups;
    try {
        groups = _reserveGroups();
    } catch (const std::exception& e) {
        recomputeAll_ = true;
        logCaughtError("NodeGroupRccp::nodeDelOrChangeCB", e);
        return;
    }
    Unreserve unreserve{groups};
    try {
        // The node's row under its new name; none after a removal. The old name must be held
        // by no row now, and the new one by this row alone.
        std::unique_ptr<NodeRow> now;
        NodeChange change;
        change.oldName = oldHostname;
        if (!whole) {
            if (newHostname != nullptr) now = _nodeByName(newHostname);
            std::unique_ptr<NodeRow> old = _nodeByName(oldHostname);
            change.row = now.get();
            change.exact = old != nullptr && old->count() == 0 &&
                           (newHostname == nullptr || (now != nullptr && now->count() == 1));
            change.lastRow = change.exact && now != nullptr && now->isLastRow();
        }
        std::unordered_set<std::string> changed;
        for (auto& [row, rcp] : groups) {
            if (!row.memberList.empty()) {
                if (row.validateNodes == 1 && _rewriteMembers(rcp, row, oldHostname, newHostname))
                    changed.insert(row.name);
            } else if (!row.selectStr.empty()) {
                if (_followSelectGroup(rcp, row, change, false) == 1) changed.insert(row.name);
            }
        }
        if (whole)
            updateExpMemListAllmemListNG(1, 1, nullptr);
        else
            _updateNestingAfter(groups, changed);
    } catch (const std::exception& e) {
        recomputeAll_ = true;
        logCaughtError("NodeGroupRccp::nodeDelOrChangeCB", e);
    }
}
