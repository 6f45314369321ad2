// Attribute writes of one node group: the per-attribute checks in their order (a refused
// attribute is answered by itself and the others still go), the whole-request checks (which
// refuse every accepted attribute and write nothing), then one write of the row and what
// follows it: the expansion, ConfigChanged, the groups that nest this one, and the distributed
// table. Everything runs under the class lock; the answers go out after it, in order.
#include <memory>
#include <vector>

#include "domain/node_group/node_group_rccp.h"
#include "domain/node_group/node_group_rcp.h"
#include "frame/daemon_helpers.h"
#include "rmf/exceptions.h"

using namespace ostrel_rmf;
using namespace node_group;

namespace {

using SharedError = std::shared_ptr<cu_error_t>;

bool nonEmpty(const char* s) { return s != nullptr && *s != '\0'; }

}  // namespace

// Each refused attribute gets its own error answer, and accepted ones get none unless the request
// fails as a whole. Each path posts done() once, after any error answers, so the caller sees
// exactly one end of the request.
void NodeGroupRcp::setAttributeValues(RMAttributeIdResponse* response,
                                      const rm_attribute_value_t* values, uint32_t count) {
    static const char* const kOp = "setAttributeValues";
    static const char* const kLogName = "NodeGroupRcp::setAttributeValues";
    DeliveryQueue& out = rccp_->deliveries();
    // This must be declared before the lock. Destructors run in reverse order, so the mutex is
    // released first and the queue is flushed afterwards. Swapping the two lines would run the
    // response callbacks with the class lock held.
    DeliveryQueue::FlushAtEnd flush(out);
    nimba::MutexLock lock(rccp_->groupMutex());
    // The error is captured as a shared pointer because the posted call runs after this function's
    // locals are gone. It also lets answerAll give one error to several attributes and release it
    // once, after the last answer.
    auto answer = [&](int32_t id, SharedError err) {
        out.post([response, id, err] { response->result(id, err.get()); });
    };
    auto answerAll = [&](const std::vector<rm_attribute_value_t>& list, SharedError err) {
        for (const rm_attribute_value_t& v : list) answer(v.rm_attribute_id, err);
        out.post([response] { response->done(); });
    };
    auto share = [](cu_error_t* err) { return SharedError(err, cu_rel_error_1); };

    // This is the row as stored before the request. The checks below compare against these values,
    // so a refused or pending attribute of the same request does not influence them.
    GroupRow current;
    try {
        current = rccp_->readGroupByHandle(getResourceHandle());
    } catch (const std::exception& e) {
        // Without the current row nothing can be checked, so each attribute gets the same read
        // error and nothing is written.
        std::vector<rm_attribute_value_t> all(values, values + count);
        answerAll(all, share(logCaughtError(kLogName, e).release()));
        return;
    }

    std::vector<bool> seen(PersResAttrCount, false);
    std::vector<rm_attribute_value_t> accepted;
    for (uint32_t i = 0; i < count; ++i) {
        const rm_attribute_value_t& v = values[i];
        const int32_t id = v.rm_attribute_id;
        traceIdValue(TraceInfo, kTraceWrite, static_cast<uint32_t>(id));
        // The type-specific checks below run only when this general check passes, so an attribute
        // is answered with a single error.
        cu_error_t* err = checkWrite(seen, v, kOp);
        if (err == nullptr) {
            switch (id) {
                case NameId: {
                    const char* name = v.rm_value.ptr_char;
                    if (name == nullptr) {
                        err = pkg_error(kErrAttrRequired, kMsgAttrRequired, kOp, nullptr,
                                        persResAttrs[NameId].name);
                        break;
                    }
                    cu_error_t* lookup = nullptr;
                    // A positive answer also covers the group's own present name, so renaming a
                    // group to the name it already has is refused. On -1 the look-up's error is
                    // passed on as the answer.
                    const int exists = rccp_->ngExist(name, &lookup);
                    if (exists < 0)
                        err = lookup;
                    else if (exists == 1)
                        err = pkg_error(kErrGroupExists, kMsgGroupExists, kOp, nullptr, name);
                    else if (rccp_->isMemberofOtherNG(current.name.c_str()) != 0)
                        err = pkg_error(kErrGroupIsMember, kMsgGroupIsMember, kOp, nullptr);
                    break;
                }
                // The cheap checks on the list itself come first, then the look-ups in the tables.
                // The result of validateMembers is not needed, because a refusal shows in err. The
                // stored name is passed so that a list leading back to this group is detected.
                case MemberListId: {
                    const qz_array_t* list = v.rm_value.ptr_array;
                    if (hasNullString(list))
                        err = pkg_error(kErrBadMemberList, kMsgMemberNotANode, kOp, nullptr, "");
                    else if (checkForDuplicateStrings(list) == 1)
                        err = pkg_error(kErrBadMemberList, kMsgDuplicateMembers, kOp, nullptr);
                    else
                        rccp_->validateMembers(list, current.validateNodes, current.name.c_str(),
                                               &err);
                    break;
                }
                // Two errors can apply to the same string. For a group with ValidateNodes 0 and a
                // malformed string, the first error is released and replaced, so the caller
                // receives the bad-select-string error alone.
                case SelectStrId:
                    if (current.validateNodes == 0)
                        err =
                            pkg_error(kErrInvalidRequest, kMsgSelectStrNeedsValidate, kOp, nullptr);
                    if (rccp_->validateSelectStr(v.rm_value.ptr_char) == 0) {
                        // An invalid select string is the error that stands.
                        cu_rel_error_1(err);
                        err = pkg_error(kErrBadSelectStr, kMsgBadSelectStr, kOp, nullptr);
                    }
                    break;
                default:
                    break;
            }
        }
        // The id is marked even when its value was refused. The range test guards the vector,
        // which has 8 entries: an id of 8 or -1 would index outside it.
        if (isPersResAttrId(id)) seen[id] = true;
        if (err != nullptr)
            answer(id, share(err));
        else
            accepted.push_back(v);
    }

    // Over the accepted attributes.
    const rm_attribute_value_t* members = nullptr;
    const rm_attribute_value_t* select = nullptr;
    const rm_attribute_value_t* name = nullptr;
    // These pointers refer to elements of accepted, so nothing may be added to that vector from
    // here on.
    for (const rm_attribute_value_t& v : accepted) {
        if (v.rm_attribute_id == MemberListId) members = &v;
        if (v.rm_attribute_id == SelectStrId) select = &v;
        if (v.rm_attribute_id == NameId) name = &v;
    }
    // An empty list or empty string counts as clearing the attribute, which lets one request
    // switch the kind of group. With a stored member list, sending SelectStr alone is refused, but
    // sending it with an empty MemberList passes: hasMembers is false and members is not null.
    const bool hasMembers = members != nullptr && arrayCount(members->rm_value.ptr_array) > 0;
    const bool hasSelect = select != nullptr && nonEmpty(select->rm_value.ptr_char);
    cu_error_t* whole = nullptr;
    if (hasMembers && hasSelect)
        whole = pkg_error(kErrInvalidRequest, kMsgMemberListAndSelectStr, kOp, nullptr);
    else if (hasMembers && select == nullptr && !current.selectStr.empty())
        whole = pkg_error(kErrInvalidRequest, kMsgMemberListWithSelectStr, kOp, nullptr);
    else if (hasSelect && members == nullptr && !current.memberList.empty())
        whole = pkg_error(kErrInvalidRequest, kMsgSelectStrWithMemberList, kOp, nullptr);
    // Attributes refused in the loop already have their answers, so this error goes to the
    // accepted ones alone and none is answered twice.
    if (whole != nullptr) {
        answerAll(accepted, share(whole));
        return;
    }
    if (accepted.empty()) {
        out.post([response] { response->done(); });
        return;
    }

    // The three arrays run in parallel: index i in each describes the same attribute. The value
    // pointers refer into accepted, which must stay unchanged until the row is written.
    std::vector<const char*> names;
    std::vector<const qz_value_t*> valuePtrs;
    std::vector<qz_data_type_t> types;
    for (const rm_attribute_value_t& v : accepted) {
        names.push_back(persResAttrs[v.rm_attribute_id].name);
        valuePtrs.push_back(&v.rm_value);
        types.push_back(v.rm_data_type);
    }
    // Success is posted only after both the write and the sync returned. If either throws, each
    // accepted attribute gets the error and the follow-up work below is skipped.
    try {
        rccp_->listsChanged();
        writeOwnRow(static_cast<uint32_t>(names.size()), names.data(), valuePtrs.data(),
                    types.data());
        rccp_->getTable()->sync();
    } catch (const std::exception& e) {
        answerAll(accepted, share(logCaughtError(kLogName, e).release()));
        return;
    }
    out.post([response] { response->done(); });

    // The written attributes whose notification is on. The request's values outlive the
    // queue: it is flushed before this handler returns.
    const rm_attribute_value_t* first = accepted.data();
    const size_t written = accepted.size();
    // accepted is destroyed before the queue is flushed, so the queued call owns a copy of the
    // entries. Whether each attribute is notified is asked when that call runs, not here.
    auto notified = std::make_shared<std::vector<rm_attribute_value_t>>(first, first + written);
    _post([notified](NodeGroupRcp& rcp) {
        std::vector<rm_attribute_value_t> on;
        for (const rm_attribute_value_t& v : *notified)
            if (rcp.isResourceAttrNotified(v.rm_attribute_id)) on.push_back(v);
        if (!on.empty())
            rcp.notifyPersistentResourceAttrsModified(on.data(), static_cast<uint32_t>(on.size()));
    });

    const bool definitionChanged = members != nullptr || select != nullptr;
    // The row already carries the new name, so later look-ups must use it. The pointer is not null
    // here, because a null Name was refused above.
    const std::string finalName = name != nullptr ? name->rm_value.ptr_char : current.name;
    // The first argument is 0 so that the recomputation does not report ConfigChanged itself, and
    // the call below reports it once. Nesting groups come last because they build on this group's
    // new list. A rename alone needs no such pass, since a nested group cannot be renamed.
    if (definitionChanged) updateExpMemList(0, 1);
    reportConfigChange();
    if (definitionChanged) _updateNestingGroups(finalName);
    NodeGroupRccp* rccp = rccp_;
    // A rename passes both names so that the old entry can be matched with the new one. The
    // strings are captured by value because the flush happens after these locals are destroyed.
    if (name != nullptr) {
        const std::string oldName = current.name;
        out.post([rccp, oldName, finalName] {
            rccp->updateNodeGroupWBXD(oldName.c_str(), finalName.c_str());
        });
    } else {
        out.post([rccp, finalName] { rccp->updateNodeGroupWBXD(finalName.c_str(), nullptr); });
    }
}

// The named group is left out of the pass because the caller has just recomputed it. The pass
// covers each other group that nests any group, not just those reaching this one.
void NodeGroupRcp::_updateNestingGroups(const std::string& name) {
    // A failed check counts as nested: recomputing too much loses nothing.
    if (rccp_->isMemberofOtherNG(name.c_str()) != 0)
        rccp_->updateExpMemListAllmemListNG(1, 1, name.c_str());
}
