// One node group: its resource control point. Its row in the class's resource table holds
// everything (the object keeps no copy of an attribute); the object holds the ConfigChanged
// word and the bitmaps (the family's), and the three lists of a MembershipChanged report while
// that report is being sent.
//
// Every change of the group (attribute writes, AddMembers, RemMembers, a recomputation) runs
// under the class lock (NodeGroupRccp::groupMutex); what it sends out is posted to the class's
// delivery queue, with the group reserved until its item has run.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "cu/thread_annotations.h"
#include "domain/node_group/group_strings.h"
#include "frame/family/family_rcp.h"

class NodeGroupRccp;
struct GroupRow;

class NodeGroupRcp : public tolmrm::FamilyRcp {
  public:
    NodeGroupRcp(const qz_resource_handle_t& handle, NodeGroupRccp* rccp, uint32_t variety);
    ~NodeGroupRcp() override;

    void setAttributeValues(ostrel_rmf::RMAttributeIdResponse* response,
                            const rm_attribute_value_t* values, uint32_t count) override;
    // 0 GetMembers, 1 AddMembers, 2 RemMembers; another index answers the common error 65550.
    // The response is done after every action.
    void invokeAction(ostrel_rmf::RMActionResponse* response, int32_t actionIndex,
                      const qz_structured_data_t* input) override;

    // ---- expansion (the class lock held) ---------------------------------------------------
    // The functions that call the class's lock-holding checks are outside the lock analysis
    // (NO_THREAD_SAFETY_ANALYSIS): their callers hold NodeGroupRccp::groupMutex, which the
    // analysis cannot tie to this group's class.
    // Recomputes and stores this group's expansion; when it changed, posts the reports the
    // flags ask for. A failed computation changes nothing and reports nothing. 1 when a new
    // list was stored, 0 when the expansion was the same, -1 when it failed (the group is
    // then marked stale, see isStale).
    int updateExpMemList(int reportConfig, int reportMembership);
    // Stores `now` as the group's expansion, whose difference from the stored one (row) is
    // added and removed (not both empty), and posts what updateExpMemList posts for a change.
    void storeExpansion(const GroupRow& row, node_group::Names now, node_group::Names added,
                        node_group::Names removed, int reportConfig, int reportMembership);
    // True after a recomputation of this group failed, until one succeeds: its stored list may
    // lag behind, so a node's change recomputes it whole rather than by that node alone.
    bool isStale() const { return stale_; }
    // The group's expansion; nothing on failure.
    std::optional<node_group::Names> retExpandedMemberList(unsigned useSelect);
    // The same for the group's row already read.
    std::optional<node_group::Names> _expand(const GroupRow& row,
                                             unsigned useSelect) NO_THREAD_SAFETY_ANALYSIS;
    // 1 when the stored MemberList has an entry beginning with "+", 0 when not, -1 on a failed
    // read.
    int containsNG();
    // 1 when the stored attribute is not empty, 0 when it is, -1 on a failed read (*error set).
    int isMemListAttrSet(cu_error_t** error);
    int isSelectStrAttrSet(cu_error_t** error);
    int isValidateMembersSet(cu_error_t** error);

    // 1 when the lists differ: the names of newList not paired with an equal name of oldList
    // (in newList's order) are added, the unpaired names of oldList (in its order) removed.
    static int getDifference(const node_group::Names& oldList, const node_group::Names& newList,
                             node_group::Names* added, node_group::Names* removed);
    // 1 when an element equals name.
    static int strInList(const char* name, const qz_array_t* list);

    // ---- reports (posted; sent after the class lock is released) ---------------------------
    void reportConfigChange();
    void reportMembershipChange(node_group::Names added, node_group::Names removed,
                                std::shared_ptr<const node_group::Names> current);
    void notifyMembershipChange(const node_group::Names& memberList);
    void notifyExpMembershipChange(const node_group::Names& expandedList);

    NodeGroupRccp* getNgRccp() const { return rccp_; }

  protected:
    qz_value_t dynamicValue(int32_t id, bool* freeAfter) override;

  private:
    void returnMembers(ostrel_rmf::RMActionResponse* response, int32_t index,
                       const qz_structured_data_t* input);
    void addMembers(ostrel_rmf::RMActionResponse* response, int32_t index,
                    const qz_structured_data_t* input);
    void remMembers(ostrel_rmf::RMActionResponse* response, int32_t index,
                    const qz_structured_data_t* input);
    // AddMembers (adding) or RemMembers: the checks, then the new list when it differs.
    void _editMembers(ostrel_rmf::RMActionResponse* response, int32_t index,
                      const qz_structured_data_t* input, bool adding);
    // The checks of either action after the input's shape; NULL and the new list, or the error.
    cu_error_t* _planMembers(const GroupRow& row, const qz_array_t* in, bool adding,
                             node_group::Names* list) NO_THREAD_SAFETY_ANALYSIS;
    // The new MemberList of AddMembers or RemMembers: write, sync, notify, recompute (0/1),
    // ConfigChanged, then the groups that nest groups (1/1) when this one is nested.
    void _storeMemberList(const GroupRow& row, const node_group::Names& list);
    // After this group's definition changed: the groups that nest groups (1/1), when this one
    // is nested in another.
    void _updateNestingGroups(const std::string& name) NO_THREAD_SAFETY_ANALYSIS;
    // Posts an item that runs with this group reserved.
    void _post(std::function<void(NodeGroupRcp&)> item);
    // A persistent-attribute notification of one string-array attribute, when enabled.
    void _notifyList(int32_t id, std::shared_ptr<const node_group::Names> list);

    NodeGroupRccp* rccp_;
    std::atomic<bool> stale_{false};
    nimba::Mutex listsMutex_;  // the lists of the MembershipChanged report being sent
    bool listsSet_ GUARDED_BY(listsMutex_) = false;
    node_group::Names addList_ GUARDED_BY(listsMutex_);
    node_group::Names delList_ GUARDED_BY(listsMutex_);
    std::shared_ptr<const node_group::Names> currentList_ GUARDED_BY(listsMutex_);
};
