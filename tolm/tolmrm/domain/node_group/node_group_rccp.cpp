// XELO.NodeGroup class control point: construction and destruction, define, undefine, the
// reads of group rows, and "TableSync". The member checks are in node_group_checks.cpp, the
// recomputations and the node table's callbacks in node_group_expand.cpp, the distributed
// node-group table in node_group_wbxd.cpp.
#include "domain/node_group/node_group_rccp.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/node_group/node_group_rcp.h"
#include "frame/daemon_frame.h"
#include "frame/daemon_helpers.h"
#include "frame/node_tables.h"
#include "qz/select.h"
#include "qz/values.h"

using namespace ostrel_rmf;
using namespace node_group;

namespace {

// Both paths go to openLocalClassTables in the constructor, each paired there with its own
// attribute definitions and count.
const char* const kClassTablePath = "/XELO/NodeGroup/Class";
const char* const kResourceTablePath = "/XELO/NodeGroup/Resources";

// The columns a GroupRow is read from, in this order.
const char* const kRowColumns[] = {"Name", "ValidateNodes", "MemberList", "SelectStr",
                                   "ExpMemberList"};
// Has to equal the number of names in kRowColumns. takeRow and the value arrays in the read
// methods are sized by it and index by position, so a new column means changing the names, this
// count and takeRow together.
constexpr uint32_t kRowColumnCount = 5;

// Converts the five read values into a row and frees them.
GroupRow takeRow(qz_value_t v[kRowColumnCount]) {
    // Everything is copied into the row before the frees below, so the row owns its strings. NULL
    // text becomes an empty string. v[1] holds a plain number and has nothing to free.
    GroupRow row;
    row.name = v[0].ptr_char != nullptr ? v[0].ptr_char : "";
    row.validateNodes = v[1].val_uint32;
    row.memberList = toNames(v[2].ptr_array);
    row.selectStr = v[3].ptr_char != nullptr ? v[3].ptr_char : "";
    row.expMemberList = toNames(v[4].ptr_array);
    qz_value_free(QZ_CHAR_PTR, v[0]);
    qz_value_free(QZ_CHAR_PTR_ARRAY, v[2]);
    qz_value_free(QZ_CHAR_PTR, v[3]);
    qz_value_free(QZ_CHAR_PTR_ARRAY, v[4]);
    return row;
}

// Unreserves the groups reserved so far unless the whole list is handed out.
struct ReservedGroups {
    // Refers to the caller's list, so the guard has to be declared after that list and is then
    // destroyed before it.
    std::vector<std::pair<GroupRow, NodeGroupRcp*>>& out;
    bool keep = false;
    ~ReservedGroups() {
        if (keep) return;
        for (auto& g : out) g.second->unreserve();
    }
};

// An error record shared by the items that answer it.
using SharedError = std::shared_ptr<cu_error_t>;
// The shared pointer takes the record over from err. A null err gives a pointer whose get() is
// null, which is how undefineResources answers success.
SharedError share(nimba::ErrorPtr err) { return SharedError(err.release(), cu_rel_error_1); }

}  // namespace

RMRccp* initNodeGroup(const char* className, rm_object_type objectType, tolmrm::DaemonRmcp* rmcp) {
    return new NodeGroupRccp(className, objectType, rmcp);
}

NodeGroupRccp::NodeGroupRccp(const char* className, rm_object_type type, RMRmcp* controlPoint,
                             std::shared_ptr<RMClock> clock, std::shared_ptr<GroupTableCalls> calls)
    : FamilyRccp(className, type, controlPoint, node_group::familyParams),
      clock_(clock ? std::move(clock) : RMSystemClock::instance()),
      calls_(calls ? std::move(calls) : GroupTableCalls::product()) {
    traceId(TraceInfo, kTraceRccpEnter);
    // The family handed over the attribute tables; the class adds its actions.
    RMClassDefinitions d = getClassDefinitions();
    // The definitions are fetched, changed and set back as a whole, so the attribute tables the
    // family filled in survive; only the two action fields are replaced.
    d.resActions = resActions;
    d.resActionCount = ResActionCount;
    setClassDefinitions(d);

    tree_ = getRmcp()->getTree();
    // A constructor that throws never gets its destructor run, so the handler below has to repeat
    // the teardown itself before passing the exception on.
    try {
        if (tree_ == nullptr)
            throw RMOperError("NodeGroupRccp::NodeGroupRccp", __LINE__, __FILE__,
                              "no registry tree");
        localNodeId_ = getRmcp()->getNodeId();
        const tolmrm::ClassTables tables = tolmrm::openLocalClassTables(
            *getRmcp(), {kClassTablePath, persClassAttrs, PersClassAttrCount, kResourceTablePath,
                         persResAttrs, PersResAttrCount, 1});
        classTable_ = tables.classTable;
        resourceTable_ = tables.resourceTable;
        resourceTable_->setSyncMode(1);
        // The base class gets the same table pointer. _closeTables takes it back before the table
        // is closed.
        setResourceTable(resourceTable_);

        std::unique_ptr<RMRowSelection> rows(resourceTable_->getMetadata());
        for (uint32_t i = 0; i < rows->getCount(); ++i) {
            qz_resource_handle_t* h = nullptr;
            uint32_t variety = 0;
            resourceTable_->getFieldsByIndexV(i, 2, "ResourceHandle", &h, "Variety", &variety);
            if (h == nullptr) continue;  // a row without a handle cannot be served
            // The read hands over an allocated copy of the handle. The owner frees it at the end
            // of each turn, also when creating the resource object throws.
            std::unique_ptr<qz_resource_handle_t, decltype(&std::free)> owned(h, &std::free);
            // The pointer is not kept here. The object is found again by its handle through
            // findAndReserveRcp and goes away through deleteAllRcps or deleteRcp.
            new NodeGroupRcp(*h, this, variety);
        }

        schedule_ = std::make_unique<RMSchedule>(clock_);
        clearClassBitmaps();
        {
            // Every expansion again, without reports: select-string groups first, then every
            // other group (nesting and plain member lists alike), so that no stored list stays
            // stale after a stop that came before a sync.
            DeliveryQueue::FlushAtEnd flush(deliveries_);
            // Declared after flush and therefore released before it, so the deliveries queued
            // during the passes go out without groupMutex_ held.
            nimba::MutexLock lock(groupMutex_);
            updateExpMemListAllSlctStrNG(0, 0, nullptr);
            _updatePass(0, 0, nullptr, "NodeGroupRccp::updateExpMemListAllmemListNG",
                        [](const GroupRow& row) { return row.selectStr.empty(); });
        }
        // Set only once the tables, the resource objects and the stored expansions are all in
        // place; the destructor clears it before taking any of them down.
        ready_ = true;
        sendAllNodeGroupsWBXD();
    } catch (...) {
        // Leave nothing open behind a failed construction; the caller sees the exception.
        schedule_.reset();
        // The resource objects go before the tables, in the same order as in the destructor.
        deleteAllRcps();
        delete monitor_;
        monitor_ = nullptr;
        _closeTables();
        throw;
    }
    traceId(TraceInfo, kTraceRccpLeave);
}

NodeGroupRccp::~NodeGroupRccp() {
    traceId(TraceInfo, kTraceDestroyEnter);
    ready_ = false;
    // The schedule goes first, so that no "TableSync" runs while the table is synced and
    // closed.
    schedule_.reset();
    // Queued deliveries capture this object, so they have to run while its tables and resource
    // objects still exist.
    deliveries_.flush();
    if (resourceTable_ != nullptr) {
        // A destructor must not let an exception out. A failed sync is logged, and the rest of the
        // teardown still runs.
        try {
            resourceTable_->sync();
        } catch (const std::exception& e) {
            logCaughtError("NodeGroupRccp::~NodeGroupRccp", e);
        }
    }
    deleteAllRcps();
    delete monitor_;
    monitor_ = nullptr;
    _closeTables();
    traceId(TraceInfo, kTraceDestroyLeave);
}

// Also reached from a failed construction, where the tree may be null and there is then nothing to
// close. The pointers are cleared afterwards because the destructor tests resourceTable_ before it
// syncs.
void NodeGroupRccp::_closeTables() {
    setResourceTable(nullptr);
    if (tree_ == nullptr) return;
    tree_->closeTable(classTable_);
    tree_->closeTable(resourceTable_);
    classTable_ = nullptr;
    resourceTable_ = nullptr;
}

// ---- reads ---------------------------------------------------------------------------------

uint32_t NodeGroupRccp::readGroupsByName(const std::string& name, GroupRow* first) {
    // Returns how many rows carry the name. The first row is copied out only when there is one and
    // the caller passed a place for it; with no match, *first stays as it was, so callers have to
    // look at the count. The name is quoted so that it enters the selection as a string literal.
    const std::string select = "Name == " + qz::select::quote(name);
    RMBaseTable* sub = resourceTable_->select(kRowColumns, kRowColumnCount, select.c_str());
    // Ties the selected table to this scope, so that it is closed even when a read below throws.
    ClosedAtEnd close{tree_, sub};
    const uint32_t count = sub->getRowCount();
    if (count > 0 && first != nullptr) {
        qz_value_t v[kRowColumnCount] = {};
        sub->getFieldsByIndex(0, kRowColumnCount, kRowColumns, v);
        *first = takeRow(v);
    }
    return count;
}

GroupRow NodeGroupRccp::readGroupByHandle(const qz_resource_handle_t* handle) {
    qz_value_t key{};
    // The value union has no const handle member. The cast only lets the handle serve as a lookup
    // key.
    key.ptr_rsrc_handle = const_cast<qz_resource_handle_t*>(handle);
    qz_value_t v[kRowColumnCount] = {};
    resourceTable_->getFieldsByKey(QZ_RSRC_HANDLE_PTR, key, kRowColumnCount, kRowColumns, v);
    return takeRow(v);
}

void NodeGroupRccp::writeGroupList(const qz_resource_handle_t* handle, int32_t id,
                                   const Names& list) {
    // _reserveFollowedGroups chooses its groups by SelectStr and MemberList, so a change of
    // ExpMemberList alone cannot alter that choice. Leaving the version as it is then saves
    // another walk over the rows; any other column bumps it before the write.
    if (id != ExpMemberListId) listsChanged();
    qz_value_t key{};
    key.ptr_rsrc_handle = const_cast<qz_resource_handle_t*>(handle);
    LentArray array(list);
    const qz_value_t value = array.value();
    // id indexes persResAttrs directly, and the type below is fixed to a string array, so id has
    // to name a string-array column such as MemberListId or ExpMemberListId.
    const char* names[] = {persResAttrs[id].name};
    const qz_value_t* values[] = {&value};
    const qz_data_type_t types[] = {QZ_CHAR_PTR_ARRAY};
    resourceTable_->updateFieldsByKey(QZ_RSRC_HANDLE_PTR, key, 1, names, values, types);
}

std::set<std::string> NodeGroupRccp::_handlesWhere(const char* selection) {
    static const char* const kColumns[] = {"ResourceHandle"};
    RMBaseTable* sub = resourceTable_->select(kColumns, 1, selection);
    ClosedAtEnd close{tree_, sub};
    // Each handle is kept as its raw bytes, sizeof(qz_resource_handle_t) long, which gives the set
    // an ordering. A lookup has to build its key from the same bytes.
    std::set<std::string> out;
    const uint32_t count = sub->getRowCount();
    for (uint32_t i = 0; i < count; ++i) {
        qz_value_t v{};
        sub->getFieldsByIndex(i, 1, kColumns, &v);
        if (v.ptr_rsrc_handle != nullptr)
            out.emplace(reinterpret_cast<const char*>(v.ptr_rsrc_handle),
                        sizeof(qz_resource_handle_t));
        std::free(v.ptr_rsrc_handle);
    }
    return out;
}

std::set<std::string> NodeGroupRccp::_expansionsHolding(const std::string& name) {
    return _handlesWhere(("ExpMemberList == " + qz::select::quote(name)).c_str());
}

std::vector<std::pair<GroupRow, NodeGroupRcp*>> NodeGroupRccp::_reserveGroups() {
    // Everything but the stored expansion, which no pass needs to choose a group.
    static const char* const kColumns[] = {"Name", "ValidateNodes", "MemberList", "SelectStr",
                                           "ResourceHandle"};
    // Every resource object in the returned list is reserved, and the caller has to unreserve each
    // of them. If a read throws halfway, the guard below releases those gathered so far.
    std::vector<std::pair<GroupRow, NodeGroupRcp*>> out;
    ReservedGroups undo{out};
    const uint32_t count = resourceTable_->getRowCount();
    for (uint32_t i = 0; i < count; ++i) {
        qz_value_t v[kRowColumnCount] = {};  // ExpMemberList stays unread (NULL)
        qz_value_t read[5] = {};
        resourceTable_->getFieldsByIndex(i, 5, kColumns, read);
        // The first four columns here are in the order of kRowColumns, so they can be moved over
        // by index and are then freed by takeRow. read[4] is the handle, not a member list; it
        // stays out of v and is freed separately below.
        for (int k = 0; k < 4; ++k) v[k] = read[k];
        GroupRow row = takeRow(v);
        qz_resource_handle_t* h = read[4].ptr_rsrc_handle;
        RMRcp* rcp = h != nullptr ? findAndReserveRcp(h) : nullptr;
        std::free(h);
        if (rcp == nullptr) continue;  // a row without a resource is not served
        out.emplace_back(std::move(row), static_cast<NodeGroupRcp*>(rcp));
    }
    // Set only after the loop has finished. From here on the reservations belong to the caller.
    undo.keep = true;
    return out;
}

std::vector<std::pair<GroupRow, NodeGroupRcp*>> NodeGroupRccp::_reserveFollowedGroups() {
    static const char* const kColumns[] = {"Name", "ValidateNodes", "MemberList", "SelectStr"};
    // Which groups, found again (one pass over the group rows, nothing copied but handles)
    // after each change of a group; every such change bumps listsVersion_ under groupMutex_.
    if (followedVersion_ != listsVersion_.load()) {
        // Read before the walk and stored only after the new handles are in place. If the walk
        // throws, followedVersion_ stays old and the next call searches again instead of trusting
        // a partial list.
        const uint64_t version = listsVersion_.load();
        static const char* const kHandle[] = {"ResourceHandle"};
        std::vector<qz_resource_handle_t> handles;
        resourceTable_->visitRows(kHandle, 1, "SelectStr != \"\" || MemberList ?= \"+*\"",
                                  [&](const qz_value_t* const v[]) {
                                      if (v[0] != nullptr && v[0]->ptr_rsrc_handle != nullptr)
                                          handles.push_back(*v[0]->ptr_rsrc_handle);
                                  });
        // The handles were copied by value during the visit, so the list can be used again by
        // later calls. It may still name groups that have since lost their row or their resource
        // object, and both cases are skipped below.
        followed_ = std::move(handles);
        followedVersion_ = version;
    }
    std::vector<qz_value_t> keys(followed_.size());
    // The keys point into followed_, so that vector must not change until the visit by key has
    // returned.
    for (size_t i = 0; i < followed_.size(); ++i) keys[i].ptr_rsrc_handle = &followed_[i];
    // Parallel to followed_: rows[i] belongs to followed_[i]. An entry left empty marks a handle
    // whose row is gone.
    std::vector<std::optional<GroupRow>> rows(followed_.size());
    resourceTable_->visitRowsByKey(
        QZ_RSRC_HANDLE_PTR, keys.data(), static_cast<uint32_t>(keys.size()), kColumns, 4,
        [&](uint32_t i, const qz_value_t* const v[]) {
            if (v == nullptr) return;  // removed since: not served
            GroupRow row;
            row.name = v[0] != nullptr && v[0]->ptr_char != nullptr ? v[0]->ptr_char : "";
            row.validateNodes = v[1] != nullptr ? v[1]->val_uint32 : 0;
            row.memberList = toNames(v[2] != nullptr ? v[2]->ptr_array : nullptr);
            row.selectStr = v[3] != nullptr && v[3]->ptr_char != nullptr ? v[3]->ptr_char : "";
            rows[i] = std::move(row);
        });
    // As with _reserveGroups, the caller has to unreserve each entry. The order is that of
    // followed_, and expMemberList is left empty in each row because that column is not read.
    std::vector<std::pair<GroupRow, NodeGroupRcp*>> out;
    ReservedGroups undo{out};
    for (size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i]) continue;
        RMRcp* rcp = findAndReserveRcp(&followed_[i]);
        if (rcp == nullptr) continue;  // a row without a resource is not served
        out.emplace_back(std::move(*rows[i]), static_cast<NodeGroupRcp*>(rcp));
    }
    undo.keep = true;
    return out;
}

// ---- define --------------------------------------------------------------------------------

void NodeGroupRccp::defineResource(RMDefineResourceResponse* response,
                                   const qz_structured_data_t* options,
                                   const rm_attribute_value_t* values, uint32_t count) {
    (void)options;  // a define carries no options the class reads
    // Declared before the lock so that it is destroyed after it. The response is thus called once
    // groupMutex_ is free, and client code may call back into the class without meeting a lock
    // held by this thread.
    DeliveryQueue::FlushAtEnd flush(deliveries_);
    nimba::MutexLock lock(groupMutex_);
    nimba::ErrorPtr err;
    NodeGroupRcp* rcp = _define(values, count, nimba::ErrorOut(err));
    if (rcp == nullptr) {
        SharedError e = share(std::move(err));
        // The closure holds a share of the error record, which keeps it alive until the response
        // has been called.
        deliveries_.post([response, e] { response->result(nullptr, e.get()); });
        return;
    }
    // Copied while the lock is held. By the time the delivery runs, another thread may have
    // undefined the group and its resource object may be gone.
    const qz_resource_handle_t handle = *rcp->getResourceHandle();
    deliveries_.post([this, response, handle] {
        response->result(&handle, nullptr);
        reportResourceDefined();
    });
}

NodeGroupRcp* NodeGroupRccp::_define(const rm_attribute_value_t* values, uint32_t count,
                                     cu_error_t** error) {
    // Works in three stages: each attribute alone, then the request as a whole, then row,
    // expansion and announcement. A null return comes with *error set, and nothing has been
    // created before the first two stages pass. The caller holds groupMutex_, so the name check
    // and the new row cannot be separated by another define.
    static const char* const kOp = "defineResource";
    NodeGroupRcp* rcp = nullptr;
    bool rowAdded = false;
    qz_resource_handle_t handle{};
    try {
        // Indexed by attribute id. An entry is filled only after its attribute has passed every
        // check, so a non-null entry also reveals a repeat: with Name, MemberList, Name the third
        // one is refused.
        const rm_attribute_value_t* given[PersResAttrCount] = {};
        for (uint32_t i = 0; i < count; ++i) {
            const rm_attribute_value_t& a = values[i];
            const int32_t id = a.rm_attribute_id;
            // Has to come first, because id is used below as an index into persResAttrs and given.
            if (!isPersResAttrId(id)) {
                *error = pkg_common_error(RM_COMMON_ERR_BAD_ATTR_ID, kOp, nullptr);
                return nullptr;
            }
            const RMPersAttrDefs& def = persResAttrs[id];
            if (given[id] != nullptr) {
                *error = pkg_error(kErrAttrRepeated, kMsgAttrRepeated, kOp, nullptr, def.name);
                return nullptr;
            }
            if (a.rm_data_type != def.data_type) {
                *error = pkg_common_error(RM_COMMON_ERR_DATA_TYPE, kOp, nullptr);
                return nullptr;
            }
            if (testAttrBit(NodeGroupInvAttrList, id)) {
                *error = pkg_error(RM_COMMON_ERR_BAD_ATTR_ID, kMsgAttrNotAtDefine, kOp, nullptr,
                                   def.name);
                return nullptr;
            }
            switch (id) {
                case NameId: {
                    const char* name = a.rm_value.ptr_char;
                    if (name == nullptr) {  // no name at all: as if none was given
                        *error =
                            pkg_error(kErrAttrRequired, kMsgAttrRequired, kOp, nullptr, def.name);
                        return nullptr;
                    }
                    cu_error_t* lookup = nullptr;
                    // Three outcomes: negative means the lookup itself failed and its error record
                    // is passed on to the caller, 1 means the name is taken, and anything else
                    // lets the define go on.
                    const int exists = ngExist(name, &lookup);
                    if (exists < 0) {
                        *error = lookup;
                        return nullptr;
                    }
                    if (exists == 1) {
                        *error = pkg_error(kErrGroupExists, kMsgGroupExists, kOp, nullptr, name);
                        return nullptr;
                    }
                    break;
                }
                case ValidateNodesId:
                    if (a.rm_value.val_uint32 > 1) {
                        *error =
                            pkg_error(kErrBadValidateNodes, kMsgBadValidateNodes, kOp, nullptr);
                        return nullptr;
                    }
                    break;
                case MemberListId:
                    // Null entries are ruled out before the duplicate check, so that check
                    // compares real strings only.
                    if (hasNullString(a.rm_value.ptr_array)) {
                        *error = pkg_error(kErrBadMemberList, kMsgMemberNotANode, kOp, nullptr, "");
                        return nullptr;
                    }
                    if (checkForDuplicateStrings(a.rm_value.ptr_array) == 1) {
                        *error = pkg_error(kErrBadMemberList, kMsgDuplicateMembers, kOp, nullptr);
                        return nullptr;
                    }
                    break;
                case SelectStrId:
                    if (validateSelectStr(a.rm_value.ptr_char) == 0) {
                        *error = pkg_error(kErrBadSelectStr, kMsgBadSelectStr, kOp, nullptr);
                        return nullptr;
                    }
                    break;
                default:
                    break;
            }
            given[id] = &a;
        }

        // Over the whole request.
        const qz_array_t* members =
            given[MemberListId] != nullptr ? given[MemberListId]->rm_value.ptr_array : nullptr;
        const char* selectStr =
            given[SelectStrId] != nullptr ? given[SelectStrId]->rm_value.ptr_char : nullptr;
        // An empty list or an empty string counts as not given. A request with two members and
        // SelectStr "" is therefore a plain member-list group, and one with both empty passes as a
        // group without members.
        const bool hasMembers = arrayCount(members) > 0;
        const bool hasSelect = selectStr != nullptr && *selectStr != '\0';
        const char* name = given[NameId] != nullptr ? given[NameId]->rm_value.ptr_char : nullptr;
        bool validateNodesOne = false;
        if (hasMembers && hasSelect) {
            *error = pkg_error(kErrInvalidRequest, kMsgMemberListAndSelectStr, kOp, nullptr);
            return nullptr;
        }
        if (hasMembers) {
            const unsigned validate =
                given[ValidateNodesId] != nullptr ? given[ValidateNodesId]->rm_value.val_uint32 : 0;
            // Without a name there is no group to make a cycle with; the request then fails
            // for the missing name below.
            if (validateMembers(members, validate, name, error) == 0) return nullptr;
        } else if (hasSelect) {
            // A select string goes only with ValidateNodes 1. An explicit 0 is refused, an
            // explicit 1 is stored as given, and a missing one is added to the row as 1 further
            // down. For a member list, a missing value is checked as 0.
            if (given[ValidateNodesId] != nullptr &&
                given[ValidateNodesId]->rm_value.val_uint32 == 0) {
                *error = pkg_error(kErrInvalidRequest, kMsgSelectStrNeedsValidate, kOp, nullptr);
                return nullptr;
            }
            validateNodesOne = given[ValidateNodesId] == nullptr;
        }
        // This runs after the checks on values, so a request with several faults reports those
        // first. Beyond this loop name is known to be set, which the copy into groupName relies
        // on.
        for (int32_t id = 0; id < static_cast<int32_t>(PersResAttrCount); ++id) {
            if (testAttrBit(NodeGroupReqdAttrList, id) && given[id] == nullptr) {
                *error = pkg_error(kErrAttrRequired, kMsgAttrRequired, kOp, nullptr,
                                   persResAttrs[id].name);
                return nullptr;
            }
        }

        // The new row.
        handle = makeResourceHandles(0, 1, DefResVariety);
        // Room for the largest row. NodeIDs and ValidateNodes are added only when they were not
        // given, so together with the given attributes they fill at most PersResAttrCount entries;
        // the handle and the variety take the other two. With just Name and SelectStr given, n
        // ends at 6: handle, Name, SelectStr, Variety, NodeIDs, ValidateNodes.
        const char* names[PersResAttrCount + 2];
        const qz_value_t* rowValues[PersResAttrCount + 2];
        qz_data_type_t types[PersResAttrCount + 2];
        uint32_t n = 0;
        qz_value_t handleValue{};
        handleValue.ptr_rsrc_handle = &handle;
        names[n] = persResAttrs[ResourceHandleId].name;
        rowValues[n] = &handleValue;
        types[n++] = QZ_RSRC_HANDLE_PTR;
        for (int32_t id = 0; id < static_cast<int32_t>(PersResAttrCount); ++id) {
            if (given[id] == nullptr) continue;
            names[n] = persResAttrs[id].name;
            // Only the address is stored. The request's values, and the local values used for the
            // added columns, have to stay alive until addRow returns, which is why the locals are
            // declared outside the conditions that use them.
            rowValues[n] = &given[id]->rm_value;
            types[n++] = persResAttrs[id].data_type;
        }
        qz_value_t varietyValue{};
        varietyValue.val_uint32 = DefResVariety;
        names[n] = persResAttrs[VarietyId].name;
        rowValues[n] = &varietyValue;
        types[n++] = QZ_UINT32;
        const tolmrm::LocalNodeIds nodeIds(localNodeId_);
        if (given[NodeIDsId] == nullptr) {
            names[n] = persResAttrs[NodeIDsId].name;
            rowValues[n] = nodeIds.value();
            types[n++] = QZ_UINT64_ARRAY;
        }
        qz_value_t validateValue{};
        validateValue.val_uint32 = 1;
        if (validateNodesOne) {
            names[n] = persResAttrs[ValidateNodesId].name;
            rowValues[n] = &validateValue;
            types[n++] = QZ_UINT32;
        }
        try {
            // Created before the row, so a failure here leaves nothing in the table to take back.
            rcp = new NodeGroupRcp(handle, this, DefResVariety);
        } catch (const std::bad_alloc&) {
            throw RMOperError("NodeGroupRccp::defineResource", __LINE__, __FILE__,
                              "new NodeGroupRcp");
        }
        listsChanged();
        resourceTable_->addRow(n, names, rowValues, types);
        // Set before the sync, so that a failed sync also leads to the row being deleted in the
        // handler below.
        rowAdded = true;
        resourceTable_->sync();

        // The new group's expansion, stored without a comparison or a report.
        if (std::optional<Names> expanded = rcp->retExpandedMemberList(hasSelect ? 1 : 0))
            writeGroupList(&handle, ExpMemberListId, *expanded);
        const std::string groupName = name;
        // Posted before defineResource posts its answer, so the announcement of the group is
        // queued ahead of the response. The name is captured as a copy because the request's
        // string may not last that long.
        deliveries_.post([this, groupName] { addNodeGroupWBXD(groupName.c_str()); });
        return rcp;
    } catch (const std::exception& e) {
        nimba::ErrorPtr err = logCaughtError("NodeGroupRccp::defineResource", e);
        if (rowAdded) {
            // No orphan row: a group that is not answered as defined is not stored.
            try {
                listsChanged();
                resourceTable_->deleteRows("ResourceHandle == $RH", &handle);
                resourceTable_->sync();
            } catch (const std::exception& undo) {
                // A failure while undoing is only logged and traced. The caller still gets the
                // first error, the one that made the define fail.
                nimba::ErrorPtr logged = logCaughtError("NodeGroupRccp::defineResource", undo);
                traceError("NodeGroupRccp::defineResource", __FILE__, __LINE__, logged.get());
            }
        }
        if (rcp != nullptr) rcp->deleteRcp();
        *error = err.release();
        return nullptr;
    }
}

// ---- undefine ------------------------------------------------------------------------------

void NodeGroupRccp::undefineResources(RMUndefineResourcesResponse* response,
                                      const qz_structured_data_t* options,
                                      const qz_resource_handle_t* handles, uint32_t count) {
    (void)options;
    DeliveryQueue::FlushAtEnd flush(deliveries_);
    nimba::MutexLock lock(groupMutex_);
    auto answer = [&](const qz_resource_handle_t& h, nimba::ErrorPtr err) {
        // Answers are queued, not given at once. Handle and error are captured by value because
        // the queue is flushed after the locals of this method are gone.
        SharedError e = share(std::move(err));
        deliveries_.post([response, h, e] { response->result(&h, e.get()); });
    };
    // Shared for the same reason: this variable is declared after flush and is destroyed before
    // the flush runs, so the last delivery needs its own hold on the list.
    auto removed = std::make_shared<std::vector<qz_resource_handle_t>>();
    for (uint32_t i = 0; i < count; ++i) {
        const qz_resource_handle_t handle = handles[i];
        RMRcp* found = nullptr;
        try {
            found = findAndReserveRcp(&handle);
            if (found == nullptr) {
                answer(handle, nimba::ErrorPtr(pkg_common_error(RM_COMMON_ERR_BAD_HANDLE,
                                                                "undefineResource", nullptr)));
                continue;
            }
            const GroupRow row = readGroupByHandle(&handle);
            // Each handle is judged against the rows as they stand at its turn, so order matters.
            // If group B lists group A, the request A, B refuses A and removes B, while B, A
            // removes both. A refusal or failure of one handle does not stop the others.
            if (isMemberofOtherNG(row.name.c_str()) != 0) {
                answer(handle, nimba::ErrorPtr(pkg_error(kErrGroupIsMember, kMsgGroupIsMember,
                                                         "undefineResource", nullptr)));
            } else {
                listsChanged();
                resourceTable_->deleteRows("ResourceHandle == $RH", &handle);
                resourceTable_->sync();
                answer(handle, nullptr);
                const std::string name = row.name;
                deliveries_.post([this, name] { removeNodeGroupWBXD(name.c_str()); });
                // The reservation taken above is still held here and is given back only at the end
                // of the turn, after the last use of found.
                found->deleteRcp();
                removed->push_back(handle);
            }
        } catch (const std::exception& e) {
            answer(handle, logCaughtError("NodeGroupRccp::undefineResources", e));
        }
        if (found != nullptr) found->unreserve();
    }
    // Posted last, so done() follows the answers for all handles. The counters and the
    // notification are touched only when at least one group was really removed.
    deliveries_.post([this, response, removed] {
        response->done();
        if (!removed->empty()) {
            reportResourceUndefined();
            notifyResourcesUndefined(removed->data(), static_cast<uint32_t>(removed->size()));
        }
    });
}

// ---- table sync ----------------------------------------------------------------------------

void NodeGroupRccp::scheduleTableSync() {
    // Drops an operation still waiting, so bursts of writes share one sync, one second after the
    // last of them: writes at 10.0 and 10.6 lead to a single sync at 11.6. The call takes
    // tableSyncMutex_ itself and so has to come before the lock below.
    removeTableSyncOp();
    timespec when = clock_->now();
    when.tv_sec += 1;
    nimba::MutexLock lock(tableSyncMutex_);
    tableSyncDue_ = when;
    // Without a schedule, as during teardown, nothing is queued and the null handle reads as no
    // sync pending.
    tableSyncOp_ =
        schedule_ ? schedule_->addOperation("TableSync", tableSync, this, when) : nullptr;
}

void NodeGroupRccp::removeTableSyncOp() {
    nimba::MutexLock lock(tableSyncMutex_);
    if (tableSyncOp_ != nullptr && schedule_) schedule_->removeOperation(tableSyncOp_);
    tableSyncOp_ = nullptr;
}

void NodeGroupRccp::resetTableSyncOp() {
    // Taken before the lock, so an operation scheduled in between has a later due time and is
    // kept. For example, a sync due at 11.0 is running when a writer at 11.02 schedules the next
    // for 12.02; the reset at 11.05 finds 12.02 still ahead and leaves that handle alone.
    const timespec now = clock_->now();
    nimba::MutexLock lock(tableSyncMutex_);
    // Forget the handle only when its time has come: a writer may have scheduled the next one
    // while this one ran.
    if (now.tv_sec > tableSyncDue_.tv_sec ||
        (now.tv_sec == tableSyncDue_.tv_sec && now.tv_nsec >= tableSyncDue_.tv_nsec))
        tableSyncOp_ = nullptr;
}

bool NodeGroupRccp::isTableSyncPending() const {
    nimba::MutexLock lock(tableSyncMutex_);
    // Stays true while the sync is running, until resetTableSyncOp has cleared the handle.
    return tableSyncOp_ != nullptr;
}

void node_group::tableSync(void* rccp) {
    auto* self = static_cast<NodeGroupRccp*>(rccp);
    if (self == nullptr) return;
    // Runs as a callback of the schedule, so a failing sync is logged here and not thrown into it.
    try {
        self->resourceTable_->sync();
    } catch (const std::exception& e) {
        logCaughtError("NodeGroupRccp::tableSync", e);
    }
    // Done after a failed sync too; otherwise the finished operation would go on being reported as
    // pending.
    self->resetTableSyncOp();
}
