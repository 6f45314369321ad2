// The resource actions of a node group: GetMembers (its expansion), AddMembers and RemMembers
// (its member list). An action's error is answered for its index, and the response is done
// after every action. AddMembers and RemMembers run under the class lock; their answers go
// out after it, in order.
#include <cstdlib>
#include <memory>
#include <unordered_set>

#include "domain/node_group/node_group_rccp.h"
#include "domain/node_group/node_group_rcp.h"
#include "frame/daemon_helpers.h"
#include "qz/values.h"

using namespace ostrel_rmf;
using namespace node_group;

namespace {

using SharedError = std::shared_ptr<cu_error_t>;

// The one string array of an AddMembers or RemMembers input, or the error of its shape. A
// missing input has no element.
cu_error_t* inputNames(const qz_structured_data_t* input, const char* action, const char* fn,
                       const qz_array_t** names) {
    if (input == nullptr || input->element_count != 1)
        return pkg_error(kErrBadActionInput, kMsgActionFieldCount, fn, nullptr, action);
    if (input->elements[0].data_type != QZ_CHAR_PTR_ARRAY)
        return pkg_error(kErrBadActionInput, kMsgActionFieldType, fn, nullptr, action);
    *names = input->elements[0].value.ptr_array;
    // Must come before toNames(), which turns a NULL element into "" and would hide it. A NULL
    // array passes this check and later reads as a list without names.
    if (hasNullString(*names))
        return pkg_error(kErrBadMemberList, kMsgMemberNotANode, fn, nullptr, "");
    return nullptr;
}

}  // namespace

void NodeGroupRcp::invokeAction(RMActionResponse* response, int32_t actionIndex,
                                const qz_structured_data_t* input) {
    switch (actionIndex) {
        case GetMembersAction:
            returnMembers(response, actionIndex, input);
            return;
        case AddMembersAction:
            addMembers(response, actionIndex, input);
            return;
        case RemMembersAction:
            remMembers(response, actionIndex, input);
            return;
        default: {
            nimba::ErrorPtr err(
                pkg_common_error(RM_COMMON_ERR_ACTION_INDEX, "invokeAction", nullptr));
            response->error(actionIndex, err.get());
            response->done();
            return;
        }
    }
}

void NodeGroupRcp::returnMembers(RMActionResponse* response, int32_t index,
                                 const qz_structured_data_t* input) {
    (void)input;
    // Has to outlive the array below, whose elements point into these strings, and must not change
    // once the array is made.
    Names members;
    try {
        members = rccp_->readGroupByHandle(getResourceHandle()).expMemberList;
    } catch (const std::exception& e) {
        // Answered as a group without members.
        logCaughtError("NodeGroupRcp::returnMembers", e);
        members.clear();
    }
    // A group without members is answered with no element at all, not with an empty array; two
    // members give one element holding an array of two. Plain free() releases only this structure,
    // as the array block belongs to the LentArray.
    std::unique_ptr<qz_structured_data_t, decltype(&std::free)> sd(
        qz_sd_new(members.empty() ? 0 : 1), &std::free);
    std::unique_ptr<LentArray> array;
    if (sd && !members.empty()) {
        array = std::make_unique<LentArray>(members);
        sd->elements[0].data_type = QZ_CHAR_PTR_ARRAY;
        sd->elements[0].value = array->value();
    }
    if (sd) {
        response->result(index, sd.get());
    } else {
        nimba::ErrorPtr err(
            pkg_error(kErrNoSystemResources, kMsgActionNoMemory, "returnMembers", nullptr));
        response->error(index, err.get());
    }
    response->done();
}

void NodeGroupRcp::addMembers(RMActionResponse* response, int32_t index,
                              const qz_structured_data_t* input) {
    _editMembers(response, index, input, true);
}

void NodeGroupRcp::remMembers(RMActionResponse* response, int32_t index,
                              const qz_structured_data_t* input) {
    _editMembers(response, index, input, false);
}

// The checks of AddMembers (adding) or RemMembers, in their order, then the new list.
cu_error_t* NodeGroupRcp::_planMembers(const GroupRow& row, const qz_array_t* in, bool adding,
                                       Names* list) {
    // Returns NULL with the new list in *list, or the error of the first check that fails. The
    // list must come in empty, because the removal only appends to it.
    const char* const fn = adding ? "addMembers" : "remMembers";
    const Names given = toNames(in);
    if (adding) {
        // Looks for repeats within the request alone, so n1 given twice gets this error even if
        // the group already holds n1.
        if (checkForDuplicateStrings(in) == 1)
            return pkg_error(kErrBadMemberList, kMsgDuplicateMembers, fn, nullptr);
        // Whole strings are compared, and one hit refuses the request: with n1 stored, adding n1
        // and n2 adds neither.
        const std::unordered_set<std::string> stored(row.memberList.begin(), row.memberList.end());
        for (const std::string& n : given)
            if (stored.count(n) != 0)
                return pkg_error(kErrBadMemberList, kMsgMemberAlreadyInGroup, fn, nullptr);
    }
    // A group with a select string takes no edits of its member list, removals included.
    if (!row.selectStr.empty())
        return pkg_error(kErrBadActionInput, kMsgMemberListWithSelectStr, fn, nullptr);
    if (adding) {
        cu_error_t* invalid = nullptr;
        // Here 0 is the refusal, and the error it left in invalid becomes the answer.
        if (rccp_->validateMembers(in, row.validateNodes, row.name.c_str(), &invalid) == 0)
            return invalid;
        *list = row.memberList;
        list->insert(list->end(), given.begin(), given.end());
    } else {
        // Names the group does not hold are ignored, and the rest keep their order: a, b, c
        // without b and x leaves a, c.
        const std::unordered_set<std::string> gone(given.begin(), given.end());
        for (const std::string& e : row.memberList)
            if (gone.count(e) == 0) list->push_back(e);
    }
    return nullptr;
}

void NodeGroupRcp::_editMembers(RMActionResponse* response, int32_t index,
                                const qz_structured_data_t* input, bool adding) {
    DeliveryQueue& out = rccp_->deliveries();
    // Locals are destroyed in reverse order, so this must stay above the lock: the other way
    // round, the queued items would run with the class lock still held.
    DeliveryQueue::FlushAtEnd flush(out);
    nimba::MutexLock lock(rccp_->groupMutex());
    auto finish = [&](cu_error_t* err) {
        // Takes over err. The pointer is shared because a queue item is a std::function, which
        // needs a copyable callable. The item also keeps the bare response pointer, which stays in
        // use until the flush at the end of this method has run it.
        SharedError e(err, cu_rel_error_1);
        out.post([response, index, e] {
            if (e) response->error(index, e.get());
            response->done();
        });
    };
    try {
        // Read under the lock that also covers the store, so that two edits of a group cannot both
        // start from the same old list and lose one change.
        const GroupRow row = rccp_->readGroupByHandle(getResourceHandle());
        const qz_array_t* in = nullptr;
        cu_error_t* err = inputNames(input, adding ? "AddMembers" : "RemoveMembers",
                                     adding ? "addMembers" : "remMembers", &in);
        // Comparing sizes is enough to see a change, since adding can only lengthen the list and
        // removing only shorten it: a, b without x stays at two and is not stored, without b it
        // drops to one and is.
        Names list;
        if (err == nullptr) err = _planMembers(row, in, adding, &list);
        // No names, or none removed: no effect.
        if (err == nullptr && list.size() != row.memberList.size()) _storeMemberList(row, list);
        // Queued after the store, so the answer goes out behind whatever the store itself has
        // posted.
        finish(err);
    } catch (const std::exception& e) {
        finish(logCaughtError(adding ? "NodeGroupRcp::addMembers" : "NodeGroupRcp::remMembers", e)
                   .release());
    }
}

// Runs under the class lock taken by _editMembers(). The new list is written and synced before the
// steps that make the change known. The row is still the one read before the change, so only its
// name is used here, and the new members come from list.
void NodeGroupRcp::_storeMemberList(const GroupRow& row, const Names& list) {
    rccp_->writeGroupList(getResourceHandle(), MemberListId, list);
    rccp_->getTable()->sync();
    notifyMembershipChange(list);
    updateExpMemList(0, 1);
    reportConfigChange();
    _updateNestingGroups(row.name);
}
