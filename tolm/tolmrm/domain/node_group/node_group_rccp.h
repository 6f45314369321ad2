// The class control point of XELO.NodeGroup: named groups of managed nodes, each defined by a
// member list (host names, and "+G" for the group G) or by a select string evaluated against
// the node table. It owns the class's registry tables, checks and stores defines, changes and
// removals (no cycles of nested groups), keeps every group's expansion (ExpMemberList) in step
// with the node table and with the other groups, and publishes one row per group in the
// distributed node-group table.
//
// One class lock (groupMutex_) is held around every read-check-write of a group and around
// each recomputation, so that a node callback and a group request cannot lose each other's
// member-list changes and two defines cannot create one name twice. It is never held across a
// call that waits for a running "TableSync" nor across anything that goes out: responses,
// reports, notifications and distributed-table publications are posted to the class's
// DeliveryQueue while the lock is held (so in the order of the changes) and sent once it is
// released.
//
// Lock order: groupMutex_, then the node table's look-ups (and the registry's own locks); the
// node table never calls the groups while it holds its identity lock. tableSyncMutex_ and the
// delivery queue's locks are taken without groupMutex_ (the queue's own is a leaf).
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "cu/thread_annotations.h"
#include "domain/node_group/delivery_queue.h"
#include "domain/node_group/group_strings.h"
#include "domain/node_group/group_table_calls.h"
#include "domain/node_group/name_list.h"
#include "domain/node_group/node_group_attrs.h"
#include "domain/node_group/node_group_callbacks.h"
#include "frame/family/family_rccp.h"
#include "rmf/rmf.h"

class NodeGroupRcp;
class NodeRow;
namespace node_group {
// The scheduled operation "TableSync": syncs the resource table, clears the pending handle.
void tableSync(void* rccp);
}  // namespace node_group
namespace tolmrm {
class DaemonRmcp;
}

// One group's row as the checks and the expansion read it.
struct GroupRow {
    std::string name;
    node_group::Names memberList;
    std::string selectStr;
    node_group::Names expMemberList;
    uint32_t validateNodes = 0;
};

// A sub-table of a selection, closed at scope end.
struct ClosedAtEnd {
    ostrel_rmf::RMTree* tree;
    ostrel_rmf::RMBaseTable* table;
    ~ClosedAtEnd() { tree->closeTable(table); }
};

class NodeGroupRccp : public tolmrm::FamilyRccp, public NodeGroupCallbacks {
  public:
    // Opens the tables, makes one NodeGroupRcp per stored row, recomputes every group's
    // expansion (no reports) and publishes the whole table. clock drives the schedule (NULL:
    // the time of day); calls make the distributed-table calls (NULL: the product's). Throws
    // the framework's exceptions; nothing is left open then.
    NodeGroupRccp(const char* className, rm_object_type type, ostrel_rmf::RMRmcp* controlPoint,
                  std::shared_ptr<ostrel_rmf::RMClock> clock = nullptr,
                  std::shared_ptr<GroupTableCalls> calls = nullptr);
    // Stops the schedule, then syncs and closes the tables.
    ~NodeGroupRccp() override;

    ostrel_rmf::RMBaseTable* getClassTable() override { return classTable_; }
    ostrel_rmf::RMMonitor* getMonitor() override { return monitor_; }

    void defineResource(ostrel_rmf::RMDefineResourceResponse* response,
                        const qz_structured_data_t* options, const rm_attribute_value_t* values,
                        uint32_t count) override;
    void undefineResources(ostrel_rmf::RMUndefineResourcesResponse* response,
                           const qz_structured_data_t* options, const qz_resource_handle_t* handles,
                           uint32_t count) override;

    // ---- the node table's callbacks --------------------------------------------------------
    void nodeAddCB(const qz_resource_handle_t* node) override;
    void nodeAttrChangeCB(const qz_resource_handle_t* node) override;
    void nodeDelOrChangeCB(const char* oldHostname, const char* newHostname) override;

    // ---- checks and look-ups (the class lock held) -----------------------------------------
    // 1 when every entry is acceptable, 0 with *error set.
    int validateMembers(const qz_array_t* memberList, unsigned validateNodes, const char* groupName,
                        cu_error_t** error) REQUIRES(groupMutex_);
    // 1 valid, 0 invalid.
    int validateSelectStr(const char* selectString) REQUIRES(groupMutex_);
    // 1 a group of that Name exists, 0 none, -1 the look-up failed (*error set).
    int ngExist(const char* name, cu_error_t** error) REQUIRES(groupMutex_);
    // 1 another group's MemberList holds "+name", 0 none, -1 the look-up failed.
    int isMemberofOtherNG(const char* name) REQUIRES(groupMutex_);
    // 1 the named group's ValidateNodes is 1, 0 not, -1 not found exactly once or failed.
    int isValidateMembersSet(const char* name, cu_error_t** error) REQUIRES(groupMutex_);
    // 1 nesting candidate in groupName makes a cycle, 0 not, -1 failed (*error set).
    int checkForCyclicDep(const char* groupName, const char* candidate, cu_error_t** error)
        REQUIRES(groupMutex_);
    // Appends the named group's nested groups to groups and its host names to nodes (a select
    // string evaluated now when useSelect, else its stored ExpMemberList): 1, or -1 when the
    // group is not found exactly once, a read fails or the select string cannot be evaluated.
    // nodes NULL collects the nested groups only.
    int getandAddMembersToLst(const std::string& name, NameList& groups, NameList* nodes,
                              unsigned useSelect) REQUIRES(groupMutex_);
    // The same for a row already read.
    int addMembersOf(const GroupRow& row, NameList& groups, NameList* nodes, unsigned useSelect)
        REQUIRES(groupMutex_);
    // The host names a select string stands for, in the node table's row order ("*": every
    // node with a host name; NULL or "": none). Nothing when the selection failed, which is
    // not the same as no node.
    std::optional<node_group::Names> selectStrMembers(const char* selectString)
        REQUIRES(groupMutex_);

    // ---- recomputation (the class lock held) -----------------------------------------------
    // Every select-string group, then every group that nests groups, skipping exceptName.
    void updateExpMemListAll(int reportConfig, int reportMembership, const char* exceptName)
        REQUIRES(groupMutex_);
    void updateExpMemListAllSlctStrNG(int reportConfig, int reportMembership,
                                      const char* exceptName) REQUIRES(groupMutex_);
    void updateExpMemListAllmemListNG(int reportConfig, int reportMembership,
                                      const char* exceptName) REQUIRES(groupMutex_);

    // ---- the distributed node-group table --------------------------------------------------
    // The whole table (operation 1): 0, the library's code, or -1 after an exception.
    int sendAllNodeGroupsWBXD() override;
    // One row each; 0 or the library's code.
    int addNodeGroupWBXD(const char* name);
    int updateNodeGroupWBXD(const char* name, const char* newName);
    int removeNodeGroupWBXD(const char* name);
    int updateWBXNGInfo(int op, const char* name, char** nodes, unsigned count);
    // The stored ExpMemberList of the group of that Name; nothing when not found exactly once
    // or on a failed read.
    std::optional<node_group::Names> getExpMemList(const char* name);

    // ---- table sync ------------------------------------------------------------------------
    // "TableSync" one second from now; a pending one is cancelled first.
    void scheduleTableSync();
    void removeTableSyncOp();
    void resetTableSyncOp();
    bool isTableSyncPending() const;

    // ---- reads (throw as the registry does) -------------------------------------------------
    // The rows whose Name is exactly name (a quoted literal): how many, and the first.
    uint32_t readGroupsByName(const std::string& name, GroupRow* first);
    GroupRow readGroupByHandle(const qz_resource_handle_t* handle);
    // Writes one string-array attribute of the group's row (cached, no sync).
    void writeGroupList(const qz_resource_handle_t* handle, int32_t id,
                        const node_group::Names& list);

    ostrel_rmf::RMCachedTable* getTable() const { return resourceTable_; }
    ostrel_rmf::RMTree* getTree() const { return tree_; }
    DeliveryQueue& deliveries() { return deliveries_; }
    nimba::Mutex& groupMutex() RETURN_CAPABILITY(groupMutex_) { return groupMutex_; }

  private:
    friend void node_group::tableSync(void* rccp);
    friend class NodeGroupRcp;

    // Define's checks and row; the handle of the new group, or NULL with *error set.
    NodeGroupRcp* _define(const rm_attribute_value_t* values, uint32_t count, cu_error_t** error)
        REQUIRES(groupMutex_);
    // The rows and their resources, each reserved (the caller unreserves), without the stored
    // expansion.
    std::vector<std::pair<GroupRow, NodeGroupRcp*>> _reserveGroups() REQUIRES(groupMutex_);
    // The same for the groups one node's change can touch alone, in row order: the groups
    // with a select string and the groups that nest groups (a plain member list follows a
    // node's removal or rename only, which reserves every group).
    std::vector<std::pair<GroupRow, NodeGroupRcp*>> _reserveFollowedGroups() REQUIRES(groupMutex_);
    // A member list may have changed (see listsVersion_).
    void listsChanged() { ++listsVersion_; }
    // The handles (as bytes) of the group rows that selection selects.
    std::set<std::string> _handlesWhere(const char* selection) REQUIRES(groupMutex_);
    // The groups whose stored expansion holds name, answered from the table's index of the
    // column without copying any list out.
    std::set<std::string> _expansionsHolding(const std::string& name) REQUIRES(groupMutex_);
    // Recomputes every group whose row passes `pick`, skipping exceptName.
    void _updatePass(int reportConfig, int reportMembership, const char* exceptName,
                     const char* logName, const std::function<bool(const GroupRow&)>& pick)
        REQUIRES(groupMutex_);
    // One node's change (node NULL: not known): every select-string group follows that node's
    // row alone where that gives what the whole recomputation would, then the nesting groups
    // that reach a changed group are recomputed; otherwise every group is recomputed whole.
    struct NodeChange;
    void _followNode(const qz_resource_handle_t* node, bool newNode, const char* logName)
        REQUIRES(groupMutex_);
    // One select-string group after one node's change: 1 when its stored expansion changed,
    // 0 when not, -1 when its recomputation failed.
    int _followSelectGroup(NodeGroupRcp* rcp, const GroupRow& row, const NodeChange& change,
                           bool newNode) REQUIRES(groupMutex_);
    // The groups that nest groups and reach one of `changed` (or whose last recomputation
    // failed), each recomputed (1/1).
    void _updateNestingAfter(const std::vector<std::pair<GroupRow, NodeGroupRcp*>>& groups,
                             const std::unordered_set<std::string>& changed) REQUIRES(groupMutex_);
    // The node table's row of a node, or its rows of a host name; NULL without a node table.
    std::unique_ptr<NodeRow> _nodeByHandle(const qz_resource_handle_t& node) REQUIRES(groupMutex_);
    std::unique_ptr<NodeRow> _nodeByName(const std::string& hostname) REQUIRES(groupMutex_);
    // The member-list rewrite of one group after a node removal or rename; true when written.
    bool _rewriteMembers(NodeGroupRcp* rcp, const GroupRow& row, const char* oldHostname,
                         const char* newHostname) REQUIRES(groupMutex_);
    void _closeTables();
    // The whole table: what sendAllNodeGroupsWBXD does, without and with the exception
    // handling; called from the delivery queue's runner.
    int _publishAll();
    int _sendAll();
    // A row publication that failed makes the next publication a whole one.
    int _publishRow(int op, const char* name, const node_group::Names& hosts);

    // Fields in the order the class keeps them.
    ostrel_rmf::RMBaseTable* classTable_ = nullptr;
    ostrel_rmf::RMCachedTable* resourceTable_ = nullptr;
    ostrel_rmf::RMMonitor* monitor_ = nullptr;
    std::unique_ptr<ostrel_rmf::RMSchedule> schedule_;
    mutable nimba::Mutex tableSyncMutex_;
    ostrel_rmf::RMScheduleHandle tableSyncOp_ GUARDED_BY(tableSyncMutex_) = nullptr;
    timespec tableSyncDue_ GUARDED_BY(tableSyncMutex_){};

    nimba::Mutex groupMutex_;
    DeliveryQueue deliveries_;
    std::shared_ptr<ostrel_rmf::RMClock> clock_;
    std::shared_ptr<GroupTableCalls> calls_;
    std::atomic<bool> tableStale_{false};  // a publication failed: publish all next time
    // The next node callback recomputes every group rather than following one node: set when
    // a pass over the groups failed as a whole, and at first, as node changes made while the
    // class was being made were not followed.
    std::atomic<bool> recomputeAll_{true};
    // Bumped by every write that may change a member list or a select string (define,
    // undefine, a change of a group, a rewritten list); the groups a node's change can touch
    // are looked up again after one.
    std::atomic<uint64_t> listsVersion_{1};
    uint64_t followedVersion_ GUARDED_BY(groupMutex_) = 0;
    std::vector<qz_resource_handle_t> followed_ GUARDED_BY(groupMutex_);  // in row order
    // Set once construction is done: the node table may find the class by name while it is
    // being made (its own schedule runs meanwhile); until then the callbacks do nothing, and
    // the constructor recomputes and publishes everything itself.
    std::atomic<bool> ready_{false};
    ostrel_rmf::RMTree* tree_ = nullptr;
    uint64_t localNodeId_ = 0;
};

// The class factory of XELO.NodeGroup.
ostrel_rmf::RMRccp* initNodeGroup(const char* className, rm_object_type objectType,
                                  tolmrm::DaemonRmcp* rmcp);

// 1 when two different positions of the list hold equal strings, else 0.
int checkForDuplicateStrings(const qz_array_t* list);
