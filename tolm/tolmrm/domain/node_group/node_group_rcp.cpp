// One node group: construction, its expansion and the comparison with the stored one, the
// reports of a change, and the small reads of its own row. Attribute writes are in
// node_group_change.cpp, the actions in node_group_actions.cpp.
#include "domain/node_group/node_group_rcp.h"

#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "domain/node_group/node_group_rccp.h"
#include "frame/daemon_helpers.h"
#include "qz/values.h"

using namespace ostrel_rmf;
using namespace node_group;

namespace {

// A malloc'ed string array holding copies of the names (the owner frees it with
// qz_array_free).
qz_array_t* copyArray(const Names& names) {
    qz_array_t* a = qz_array_new(static_cast<uint32_t>(names.size()));
    if (a == nullptr) throw ostrel_base::CNoMemory();
    for (size_t i = 0; i < names.size(); ++i) {
        char* s = strdup(names[i].c_str());
        if (s == nullptr) {
            // Cuts the count to the copies already made, so that the free stops before slot i,
            // which got none: with a failure at i = 2, elements 0 and 1 are freed.
            a->element_count = static_cast<uint32_t>(i);
            qz_array_free(QZ_CHAR_PTR_ARRAY, a);
            throw ostrel_base::CNoMemory();
        }
        a->elements[i].ptr_char = s;
    }
    return a;
}

}  // namespace

NodeGroupRcp::NodeGroupRcp(const qz_resource_handle_t& handle, NodeGroupRccp* rccp,
                           uint32_t variety)
    : FamilyRcp(handle, rccp, variety), rccp_(rccp) {
    traceId(TraceInfo, kTraceRcpEnter);
    traceId(TraceInfo, kTraceRcpLeave);
}

NodeGroupRcp::~NodeGroupRcp() {
    traceId(TraceInfo, kTraceDestroyEnter);
    traceId(TraceInfo, kTraceDestroyLeave);
}

// ---- expansion -----------------------------------------------------------------------------

std::optional<Names> NodeGroupRcp::retExpandedMemberList(unsigned useSelect) {
    try {
        // The row is read outside _expand's own try block, so a failed read has to be caught here
        // to become an empty result.
        return _expand(rccp_->readGroupByHandle(getResourceHandle()), useSelect);
    } catch (const std::exception& e) {
        logCaughtError("NodeGroupRcp::retExpandedMemberList", e);
        return std::nullopt;
    }
}

// useSelect applies to this group's own row alone. With A = {h1, +B}, B = {h2, +C} and C = {h3},
// groups starts as [B], B's turn appends C, and nodes ends as h1, h2, h3. The loop tests
// groups.size() afresh on each turn, which is how groups found on the way get their own turn.
std::optional<Names> NodeGroupRcp::_expand(const GroupRow& row, unsigned useSelect) {
    try {
        NameList groups;
        NameList nodes;
        if (rccp_->addMembersOf(row, groups, &nodes, useSelect) != 1) return std::nullopt;
        // The nested groups breadth first, each once; a nested select-string group stands for
        // its stored list.
        for (size_t i = 0; i < groups.size(); ++i) {
            // Copied rather than referenced: the call below may append to groups, which could move
            // the strings while the name is still in use.
            const std::string g = groups.names()[i];
            // One unreadable nested group fails the whole expansion. A partial list would look to
            // the caller like removed members.
            if (rccp_->getandAddMembersToLst(g, groups, &nodes, 0) != 1) return std::nullopt;
        }
        return nodes.names();
    } catch (const std::exception& e) {
        logCaughtError("NodeGroupRcp::retExpandedMemberList", e);
        return std::nullopt;
    }
}

// Compares the lists as multisets. For old {a, b, a} and new {a, c}, one a pairs, c is added, and
// b and the second a are removed. {a, b} against {b, a} gives 0. Both outputs are cleared first,
// so neither may be one of the inputs.
int NodeGroupRcp::getDifference(const Names& oldList, const Names& newList, Names* added,
                                Names* removed) {
    added->clear();
    removed->clear();
    // Each name of the new list pairs with one equal, not yet paired name of the old list.
    std::unordered_map<std::string_view, size_t> unpairedOld;
    // The map keys are views into the strings of the two lists, which therefore must not change
    // until the function returns.
    for (const std::string& n : oldList) ++unpairedOld[n];
    std::unordered_map<std::string_view, size_t> pairedOld;
    for (const std::string& n : newList) {
        auto at = unpairedOld.find(n);
        if (at != unpairedOld.end() && at->second > 0) {
            --at->second;
            ++pairedOld[n];
        } else {
            added->push_back(n);
        }
    }
    // The first occurrences of a name in the old list are the paired ones.
    for (const std::string& n : oldList) {
        auto at = pairedOld.find(n);
        if (at != pairedOld.end() && at->second > 0)
            --at->second;
        else
            removed->push_back(n);
    }
    return added->empty() && removed->empty() ? 0 : 1;
}

int NodeGroupRcp::updateExpMemList(int reportConfig, int reportMembership) {
    try {
        const GroupRow row = rccp_->readGroupByHandle(getResourceHandle());
        // A group with a select string has it evaluated now; a group without one is expanded from
        // its member list.
        std::optional<Names> now = _expand(row, row.selectStr.empty() ? 0 : 1);
        if (!now) {
            // A failed computation keeps the stored list and reports nothing.
            stale_ = true;
            return -1;
        }
        // Cleared before the store, so that an exception from the write below marks the group
        // stale again in the handler.
        stale_ = false;
        Names added;
        Names removed;
        // A list that differs in order alone counts as unchanged, so the stored order stays and
        // nothing is posted.
        if (getDifference(row.expMemberList, *now, &added, &removed) == 0) return 0;
        storeExpansion(row, std::move(*now), std::move(added), std::move(removed), reportConfig,
                       reportMembership);
        return 1;
    } catch (const std::exception& e) {
        // What was done stays done.
        stale_ = true;
        logCaughtError("NodeGroupRcp::updateExpMemList", e);
        return -1;
    }
}

void NodeGroupRcp::storeExpansion(const GroupRow& row, Names now, Names added, Names removed,
                                  int reportConfig, int reportMembership) {
    // The write comes first: if it throws, nothing has been posted about a list that was not
    // stored.
    rccp_->writeGroupList(getResourceHandle(), ExpMemberListId, now);
    // One copy of the stored list for the notification, the report and the publication.
    auto stored = std::make_shared<const Names>(std::move(now));
    _notifyList(ExpMemberListId, stored);
    if (reportConfig) reportConfigChange();
    if (reportMembership) {
        reportMembershipChange(std::move(added), std::move(removed), stored);
        NodeGroupRccp* rccp = rccp_;
        // The item runs later and without a reservation of this group, so it captures the class
        // pointer, a copy of the name and the shared list, but neither this nor row. It is posted
        // only along with a membership report; a recomputation with that flag at 0 leaves
        // publication to its caller.
        rccp_->deliveries().post([rccp, name = row.name, stored] {
            rccp->_publishRow(kGroupTableUpdate, name.c_str(), *stored);
        });
    }
}

int NodeGroupRcp::containsNG() {
    try {
        const GroupRow row = rccp_->readGroupByHandle(getResourceHandle());
        for (const std::string& e : row.memberList)
            if (isNestedEntry(e)) return 1;
        return 0;
    } catch (const std::exception& e) {
        logCaughtError("NodeGroupRcp::containsNG", e);
        return -1;
    }
}

// On success *error is left untouched; on failure the caller owns the error stored there.
int NodeGroupRcp::isMemListAttrSet(cu_error_t** error) {
    try {
        return rccp_->readGroupByHandle(getResourceHandle()).memberList.empty() ? 0 : 1;
    } catch (const std::exception& e) {
        *error = logCaughtError("NodeGroupRcp::isMemListAttrSet", e).release();
        return -1;
    }
}

int NodeGroupRcp::isSelectStrAttrSet(cu_error_t** error) {
    try {
        return rccp_->readGroupByHandle(getResourceHandle()).selectStr.empty() ? 0 : 1;
    } catch (const std::exception& e) {
        *error = logCaughtError("NodeGroupRcp::isSelectStrAttrSet", e).release();
        return -1;
    }
}

int NodeGroupRcp::isValidateMembersSet(cu_error_t** error) {
    try {
        return static_cast<int>(rccp_->readGroupByHandle(getResourceHandle()).validateNodes);
    } catch (const std::exception& e) {
        *error = logCaughtError("NodeGroupRcp::isValidateMembersSet", e).release();
        return -1;
    }
}

// A null name or list gives 0, and null elements are skipped. The comparison is exact, including
// case.
int NodeGroupRcp::strInList(const char* name, const qz_array_t* list) {
    if (name == nullptr || list == nullptr) return 0;
    for (uint32_t i = 0; i < list->element_count; ++i) {
        const char* s = list->elements[i].ptr_char;
        if (s != nullptr && std::strcmp(s, name) == 0) return 1;
    }
    return 0;
}

// ---- reports -------------------------------------------------------------------------------

void NodeGroupRcp::_post(std::function<void(NodeGroupRcp&)> item) {
    // Reserved before posting, because the item holds a bare this and may run after the caller has
    // released the class lock.
    reserve();
    rccp_->deliveries().post([this, item = std::move(item)] {
        // The destructor gives the reservation back even when the item throws, and only once the
        // item is done with the group.
        struct Unreserve {
            NodeGroupRcp* rcp;
            ~Unreserve() { rcp->unreserve(); }
        } unreserveAfter{this};
        item(*this);
    });
}

void NodeGroupRcp::reportConfigChange() {
    _post([](NodeGroupRcp& rcp) { rcp.configChangedPulse(); });
}

void NodeGroupRcp::reportMembershipChange(Names added, Names removed,
                                          std::shared_ptr<const Names> current) {
    _post([added = std::move(added), removed = std::move(removed),
           current = std::move(current)](NodeGroupRcp& rcp) {
        // Checked when the item runs, not when it was posted, so a report that nobody monitors by
        // then is dropped before the lists are copied.
        if (!rcp.isResourceAttrMonitored(MembershipChangedDynId)) return;
        {
            // The report call below passes only an attribute id; dynamicValue picks the lists up
            // from these fields. The lock ends with this block because dynamicValue takes it too.
            nimba::MutexLock lock(rcp.listsMutex_);
            rcp.addList_ = added;
            rcp.delList_ = removed;
            rcp.currentList_ = current;
            rcp.listsSet_ = true;
        }
        // Runs on an exception as well, so that a later read of the attribute does not see the
        // lists of a finished report.
        struct Clear {
            NodeGroupRcp& rcp;
            ~Clear() {
                nimba::MutexLock lock(rcp.listsMutex_);
                rcp.listsSet_ = false;
                rcp.addList_.clear();
                rcp.delList_.clear();
                rcp.currentList_.reset();
            }
        } clearAfter{rcp};
        const int32_t id = MembershipChangedDynId;
        rcp.reportDynAttributeValues(&id, 1, nullptr);
    });
}

void NodeGroupRcp::_notifyList(int32_t id, std::shared_ptr<const Names> list) {
    _post([id, list = std::move(list)](NodeGroupRcp& rcp) {
        if (!rcp.isResourceAttrNotified(id)) return;
        // The value handed over below points into array, so array and the captured list must both
        // outlive the notify call.
        LentArray array(*list);
        rm_attribute_value_t v{};
        v.rm_attribute_id = id;
        v.rm_data_type = QZ_CHAR_PTR_ARRAY;
        v.rm_value = array.value();
        rcp.notifyPersistentResourceAttrsModified(&v, 1);
    });
}

void NodeGroupRcp::notifyMembershipChange(const Names& memberList) {
    // Copies the list, so the caller may change or destroy its own before the posted item runs.
    _notifyList(MemberListId, std::make_shared<const Names>(memberList));
}

void NodeGroupRcp::notifyExpMembershipChange(const Names& expandedList) {
    _notifyList(ExpMemberListId, std::make_shared<const Names>(expandedList));
}

qz_value_t NodeGroupRcp::dynamicValue(int32_t id, bool* freeAfter) {
    if (id != MembershipChangedDynId) return FamilyRcp::dynamicValue(id, freeAfter);
    // A copy of the lists of the report being sent; outside a report, counts 0 and empty
    // lists.
    Names added, removed;
    std::shared_ptr<const Names> current;
    {
        // The lists are copied under the lock and the value is built after it is released, so the
        // allocations do not hold up a report, and a report ending meanwhile cannot change what is
        // built.
        nimba::MutexLock lock(listsMutex_);
        if (listsSet_) {
            added = addList_;
            removed = delList_;
            current = currentList_;
        }
    }
    static const Names kNone;
    qz_structured_data_t* sd = qz_sd_new(MembershipElementCount);
    if (sd == nullptr) throw ostrel_base::CNoMemory();
    // Frees the structure if a copyArray call below throws.
    std::unique_ptr<qz_structured_data_t, decltype(&qz_sd_free)> owned(sd, &qz_sd_free);
    sd->elements[AddCountElement].data_type = QZ_INT32;
    sd->elements[AddCountElement].value.val_int32 = static_cast<int32_t>(added.size());
    sd->elements[DelCountElement].data_type = QZ_INT32;
    sd->elements[DelCountElement].value.val_int32 = static_cast<int32_t>(removed.size());
    // The order must match the three consecutive elements starting at AddListElement: added,
    // removed, current. With h3 added to {h1, h2}, the counts are 1 and 0 and the lists {h3}, {}
    // and {h1, h2, h3}.
    const Names* lists[] = {&added, &removed, current ? current.get() : &kNone};
    for (uint32_t k = 0; k < 3; ++k) {
        qz_structured_data_element_t& e = sd->elements[AddListElement + k];
        e.data_type = QZ_CHAR_PTR_ARRAY;
        e.value.ptr_array = copyArray(*lists[k]);
    }
    *freeAfter = true;
    qz_value_t v{};
    // Released only once every element is filled; from here the structure belongs to the caller,
    // which freeAfter tells to free it.
    v.ptr_sd = owned.release();
    return v;
}
