// XELO.NodeHwCtrl's class control point: construction, define and undefine, the mirror's
// create, update and removal, joining a new node to its control point, and the lookups. See
// node_hw_ctrl_rccp.h.
#include "hwctrl/node_hw_ctrl/node_hw_ctrl_rccp.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "frame/daemon_frame.h"
#include "frame/tolmrm_ids.h"
#include "hwctrl/hw_ctrl_point/hw_ctrl_point_rccp.h"
#include "hwctrl/hwctrl_classes.h"
#include "hwctrl/node_hw_ctrl/node_hw_ctrl_attrs.h"
#include "hwctrl/vskrm_helpers.h"
#include "qz/values.h"
#include "rmf/exceptions.h"
#include "rmf/responses.h"

using namespace node_hw_ctrl;

namespace {

// A node lives in three places that are kept in step here: a row in the resource table, a
// reserved-and-counted object, and an entry in index_ that lookups by host, node id or MTMS go
// through. Creation stores the row, indexes it from the stored values and then joins the control
// point; removal by host leaves the control point first and then drops row, index entry and
// object. Lookups hand out reserved objects, which the caller must unreserve. Administrators'
// defines and the mirror's updates share createResource. Writes of rows at startup are grouped by
// WriteBurst so that they are synced together.
struct HandleFree {
    void operator()(qz_resource_handle_t* h) const { free(h); }
};
// Texts read from the table or from a node's getCurStrAttrValue are released with free, not
// delete.
struct CharFree {
    void operator()(char* p) const { free(p); }
};
using CharPtr = std::unique_ptr<char, CharFree>;

// NULL and the empty text both count as "not set", so clearing an attribute to "" has the same
// effect on joining as never giving it.
bool present(const char* s) { return s != nullptr && *s != '\0'; }

}  // namespace

NodeHwCtrlRccp::NodeHwCtrlRccp(const char* className, rm_object_type objectType,
                               ostrel_rmf::RMRmcp* rmcp)
    : tolmrm::FamilyRccp(className, objectType, rmcp, node_hw_ctrl::familyParams) {
    construct();
}

// Runs inside the constructor, so when it throws the destructor does not run; the catch block at
// the end therefore has to undo whatever was built so far. The order matters: tables first, then
// the clearing of old rows, then clock and schedule, and only then the nodes and the registration
// that use them.
void NodeHwCtrlRccp::construct() {
    ostrel_rmf::RMClassDefinitions definitions = getClassDefinitions();
    // familyParams carries no actions, so PowerAction is added to the definitions the base class
    // already built, leaving their other fields as they are.
    definitions.classActions = classActions;
    definitions.classActionCount = kClassActionCount;
    setClassDefinitions(definitions);
    ostrel_rmf::RMTree* tree = getRmcp()->getTree();
    bool mounted = false;
    try {
        if (tree == nullptr)
            throw ostrel_rmf::RMOperError("NodeHwCtrlRccp::NodeHwCtrlRccp", __LINE__, __FILE__,
                                          "no registry tree");
        tree->mountTree();
        mounted = true;
        classTable_ = ostrel_rmf::RMCreateClassTable(tree, kClassTablePath, persClassAttrs,
                                                     kPersClassAttrCount, "Variety");
        const char* cluster = getRmcp()->getClusterName();
        std::string selection;
        // Only the cluster name "KX" opens the table without a selection. Otherwise, also with no
        // name at all, the table shows just the rows whose NodeIDs hold this node: node id 0x1a
        // gives "NodeIDs==0x000000000000001a".
        if (cluster == nullptr || strcmp(cluster, "KX") != 0) {
            char buf[64];
            snprintf(buf, sizeof buf, "NodeIDs==0x%016llx",
                     static_cast<unsigned long long>(getRmcp()->getNodeId()));
            selection = buf;
        }
        resourceTable_ = ostrel_rmf::RMCreateResourceTable(
            tree, kResourceTablePath, persResAttrs, kPersResAttrCount, "ResourceHandle",
            selection.empty() ? nullptr : selection.c_str(), kResourceTableOption);
        setResourceTable(resourceTable_);
        tree->unmountTree();
        mounted = false;
        // The rows of an earlier run have no objects; the mirror makes every node again.
        WriteBurst burst(this);
        // The handles are collected before anything is deleted, so that the walk by row index runs
        // over a table that does not change under it.
        std::vector<qz_resource_handle_t> stored;
        for (uint32_t i = 0, n = resourceTable_->getRowCount(); i < n; ++i) {
            qz_resource_handle_t* h = nullptr;
            resourceTable_->getFieldsByIndexV(i, 1, "ResourceHandle", &h);
            std::unique_ptr<qz_resource_handle_t, HandleFree> owned(h);
            if (h != nullptr) stored.push_back(*h);
        }
        for (const auto& h : stored) resourceTable_->deleteRows("ResourceHandle == $RH", &h);
        burst.end();
        if (!stored.empty())
            vskrminfo_trace("NodeHwCtrlRccp::NodeHwCtrlRccp: removed %zu stored node rows",
                            stored.size());
        // The schedule runs on the control points' clock.
        HwCtrlPointRccp* points = hwctrl::hwCtrlPoints(getRmcp());
        // Sharing the clock lets a test that moves it drive both classes; without the control
        // point class the system clock serves.
        clock_ = points != nullptr ? points->clock() : ostrel_rmf::RMSystemClock::instance();
        schedule_ = std::make_unique<ostrel_rmf::RMSchedule>(clock_);
        initNodeResources();
        // Needs schedule_, made just above. The first attempt comes 5 seconds after construction.
        scheduleChangedAttrEventReg(kFirstRegistrationDelay);
        clearClassBitmaps();
    } catch (...) {
        // The schedule goes before the tables, as in the destructor, and the tree is unmounted
        // only if the failure came while it was still mounted. The exception then goes on to
        // whoever makes the class.
        delete monitor_;
        monitor_ = nullptr;
        schedule_.reset();
        closeTables();
        if (mounted) tree->unmountTree();
        throw;
    }
}

// Sync mode 1 holds the syncing back until end(). If it cannot be set, rccp_ becomes NULL, which
// turns end() into a no-op and leaves the writes to go one by one.
NodeHwCtrlRccp::WriteBurst::WriteBurst(NodeHwCtrlRccp* rccp) : rccp_(rccp) {
    try {
        rccp_->resourceTable_->setSyncMode(1);
    } catch (const std::exception& e) {
        vskrminfo_trace("NodeHwCtrlRccp: writes one by one: %s", e.what());
        rccp_ = nullptr;
    }
}

// Clearing rccp_ makes a second call harmless. A failed sync is traced and not thrown, so the
// caller carries on with its rows.
void NodeHwCtrlRccp::WriteBurst::end() {
    if (rccp_ == nullptr) return;
    try {
        rccp_->resourceTable_->setSyncMode(0);  // syncs
    } catch (const std::exception& e) {
        vskrminfo_trace("NodeHwCtrlRccp: the node rows could not be synced: %s", e.what());
    }
    rccp_ = nullptr;
}

void NodeHwCtrlRccp::closeTables() {
    ostrel_rmf::RMTree* tree = getRmcp()->getTree();
    // The base class gets its pointer cleared before the table is closed, so it never holds a
    // closed one.
    setResourceTable(nullptr);
    if (tree != nullptr) {
        tree->closeTable(resourceTable_);
        tree->closeTable(classTable_);
    }
    resourceTable_ = nullptr;
    classTable_ = nullptr;
}

NodeHwCtrlRccp::~NodeHwCtrlRccp() {
    // The sequence is deliberate: the mirror and the schedule stop first because their work makes
    // and uses nodes, the node objects go next, and the tables close last because nodes read their
    // attributes from rows.
    stopMirror();
    schedule_.reset();
    deleteAllRcps();
    delete monitor_;
    monitor_ = nullptr;
    closeTables();
}

ostrel_rmf::RMBaseTable* NodeHwCtrlRccp::getClassTable() { return classTable_; }
ostrel_rmf::RMMonitor* NodeHwCtrlRccp::getMonitor() { return monitor_; }
uint64_t NodeHwCtrlRccp::localNodeId() const { return getRmcp()->getNodeId(); }

// ---- define ----------------------------------------------------------------------------------

void NodeHwCtrlRccp::defineResource(ostrel_rmf::RMDefineResourceResponse* response,
                                    const qz_structured_data_t* options,
                                    const rm_attribute_value_t* attrs, uint32_t count) {
    (void)options;
    nimba::ErrorPtr err;
    qz_resource_handle_t* handle = createResource(attrs, count, nimba::ErrorOut(err));
    // One of the two is NULL: a handle on success, an error otherwise. The handle is a malloc
    // copy, hence the free, which does nothing for NULL.
    response->result(handle, err.get());
    free(handle);
}

// Checks the whole attribute list before touching anything, then builds the row, the object and
// the index entry and joins the control point. Returns a malloc copy of the new handle, which the
// caller frees, or NULL with *err set.
qz_resource_handle_t* NodeHwCtrlRccp::createResource(const rm_attribute_value_t* attrs,
                                                     uint32_t count, cu_error_t** err) {
    static const char* const kOp = "createResource";
    *err = nullptr;
    // Serves three checks: an attribute given twice, a required one missing, and whether NodeIDs
    // still needs its default.
    std::vector<bool> seen(kPersResAttrCount, false);
    const qz_value_t* hostValue = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t id = attrs[i].rm_attribute_id;
        // Must come first, because the id indexes both persResAttrs and seen from here on.
        if (id < 0 || static_cast<uint32_t>(id) >= kPersResAttrCount) {
            *err = pkg_common_error(RM_COMMON_ERR_BAD_ATTR_ID, kOp, 0);
            return nullptr;
        }
        const RMPersAttrDefs& def = persResAttrs[id];
        if (seen[id]) {
            *err = pkg_error(kErrAttrRepeated, kMsgAttrRepeated, kOp, 0, def.name);
            return nullptr;
        }
        if (attrs[i].rm_data_type != def.data_type) {
            *err = pkg_common_error(RM_COMMON_ERR_DATA_TYPE, kOp, 0);
            return nullptr;
        }
        // Name, for example, is id 2: bit 2 of the first byte 0x07 is set, so it is refused.
        // Hostname is id 3, bit 3 is clear, and it passes.
        if (inAttrList(NodeHwCtrlInvAttrList, id)) {
            *err = pkg_error(RM_COMMON_ERR_BAD_ATTR_ID, kMsgAttrNotAtDefine, kOp, 0, def.name);
            return nullptr;
        }
        seen[id] = true;
        if (id == HostnameId) hostValue = &attrs[i].rm_value;
    }
    for (int32_t id = 0; id < static_cast<int32_t>(kPersResAttrCount); ++id) {
        // Bit 3 of byte 0 and bit 1 of byte 2 are set, so ids 3 and 17 must have been given. This
        // is also what guarantees that hostValue is not NULL further down.
        if (inAttrList(NodeHwCtrlReqdAttrList, id) && !seen[id]) {
            *err = pkg_error(kErrAttrRequired, kMsgAttrRequired, kOp, 0, persResAttrs[id].name);
            return nullptr;
        }
    }
    NodeHwCtrlRcp* rcp = nullptr;
    bool rowStored = false;
    qz_resource_handle_t handle{};
    try {
        handle = makeResourceHandles(0, 1, DefVariety);
        // Three parallel lists describe the row, and an entry has to be added to all three at
        // once. The values are pointers to locals and to the caller's attributes, so these have to
        // stay in place until addRow has returned.
        std::vector<const char*> names{persResAttrs[ResourceHandleId].name};
        qz_value_t handleValue{};
        handleValue.ptr_rsrc_handle = &handle;
        std::vector<const qz_value_t*> values{&handleValue};
        std::vector<qz_data_type_t> types{QZ_RSRC_HANDLE_PTR};
        for (uint32_t i = 0; i < count; ++i) {
            names.push_back(persResAttrs[attrs[i].rm_attribute_id].name);
            values.push_back(&attrs[i].rm_value);
            types.push_back(attrs[i].rm_data_type);
        }
        qz_value_t variety{};
        variety.val_uint32 = DefVariety;
        names.push_back(persResAttrs[VarietyId].name);
        values.push_back(&variety);
        types.push_back(QZ_UINT32);
        // Holds an array header and its one element. It is declared outside the if because values
        // keeps pointing into it until addRow.
        alignas(qz_array_t) unsigned char nodeIdsStorage[sizeof(qz_array_t) + sizeof(qz_value_t)];
        qz_value_t nodeIds{};
        // Without this node's id the row would fall outside the selection that construct() gives
        // the table, and neither reindexNode nor a later read would find it.
        if (!seen[NodeIDsId]) {
            auto* list = reinterpret_cast<qz_array_t*>(nodeIdsStorage);
            list->element_count = 1;
            list->pad = 0;
            list->elements[0].val_uint64 = localNodeId();
            nodeIds.ptr_array = list;
            names.push_back(persResAttrs[NodeIDsId].name);
            values.push_back(&nodeIds);
            types.push_back(QZ_UINT64_ARRAY);
        }
        // Name repeats the Hostname. It cannot clash with a given Name, since that is refused
        // above.
        names.push_back(persResAttrs[NameId].name);
        values.push_back(hostValue);
        types.push_back(QZ_CHAR_PTR);

        try {
            rcp = new NodeHwCtrlRcp(handle, this, DefVariety);
        } catch (const std::bad_alloc&) {
            throw ostrel_rmf::RMOperError("NodeHwCtrlRccp::createResource", __LINE__, __FILE__,
                                          "new NodeHwCtrlRcp");
        }
        // Keeps the object alive through the join, also if another thread undefines the node as
        // soon as its row is visible.
        rcp->reserve();  // this creation's, until it answers
        resourceTable_->addRow(static_cast<uint32_t>(names.size()), names.data(), values.data(),
                               types.data());
        rowStored = true;
        // Reads the stored row back, so it has to follow addRow; it precedes the join because
        // control points find their nodes through lookups on the index.
        reindexNode(handle);
        // A node that cannot join is taken back completely: row, index entry (reindexNode finds no
        // row and removes it), object. unreserve comes last because the reservation is what keeps
        // rcp usable after deleteRcp.
        if (checkForHwCtrlInfo(rcp, err) != 0) {
            resourceTable_->deleteRows("ResourceHandle == $RH", &handle);
            reindexNode(handle);
            rcp->deleteRcp();
            rcp->unreserve();
            return nullptr;
        }
        rcp->unreserve();
        reportResourceDefined();
        auto* copy = static_cast<qz_resource_handle_t*>(malloc(sizeof handle));
        if (copy == nullptr) throw ostrel_base::CNoMemory();
        *copy = handle;
        return copy;
    } catch (const std::exception& e) {
        // An error already set by the join would leak if it were simply overwritten.
        if (*err != nullptr) cu_rel_error_1(*err);
        *err = ostrel_rmf::RMMapExceptionToError(e);
        if (rcp != nullptr) {
            if (rowStored) {
                // A failing undo is only traced, so the answer stays the error that caused it.
                try {
                    resourceTable_->deleteRows("ResourceHandle == $RH", &handle);
                } catch (const std::exception& e2) {
                    vskrminfo_trace("NodeHwCtrlRccp::createResource: %s", e2.what());
                }
                reindexNode(handle);
            }
            rcp->deleteRcp();
            rcp->unreserve();
        }
        return nullptr;
    }
}

// Joins the node to its control point if its row names one. Returns 0 both when it joined and when
// there is too little information to join, which is no error; -1 always comes with *err set.
int NodeHwCtrlRccp::checkForHwCtrlInfo(NodeHwCtrlRcp* rcp, cu_error_t** err) {
    *err = nullptr;
    // The order fixes which entry of v is which below; adding an id means changing n and those
    // assignments too.
    const int32_t ids[] = {HostnameId, HWControlPointId, HWControlNodeIdId, PowerMethodId,
                           HWModelId,  HWSerialNumId,    LParIDId};
    constexpr int n = 7;
    const char* names[n];
    for (int k = 0; k < n; ++k) names[k] = persResAttrs[ids[k]].name;
    qz_value_t got[n] = {};
    qz_value_t key{};
    key.ptr_rsrc_handle = const_cast<qz_resource_handle_t*>(rcp->getResourceHandle());
    try {
        resourceTable_->getFieldsByKey(QZ_RSRC_HANDLE_PTR, key, n, names, got);
    } catch (const std::exception& e) {
        *err = ostrel_rmf::RMMapExceptionToError(e);
        return -1;
    }
    // Ownership is taken straight after the read, so all the texts are freed on each of the
    // returns below.
    CharPtr v[n];
    for (int k = 0; k < n; ++k) v[k].reset(got[k].ptr_char);
    const char* host = v[0].get();
    const char* cp = v[1].get();
    const char* nodeId = v[2].get();
    const char* method = v[3].get();
    const char* model = v[4].get();
    const char* serial = v[5].get();
    const char* lpar = v[6].get();
    const bool mtms = present(model) && present(serial) && present(lpar);
    if (mtms) rcp->setMTMS(lpar, model, serial);
    // Control point and power method are needed, plus a way to name the node: its id, or LParID,
    // HWModel and HWSerialNum together. With a control point, a method and LParID "3" but no
    // model, mtms is false, and without a node id the node stays unjoined.
    if (!(present(cp) && present(method) && (present(nodeId) || mtms))) return 0;
    // Set before the join, so that a status learned from the control point afterwards is not
    // overwritten with "unknown".
    rcp->setPowerStatusQuietly(kPowerUnknown);
    HwCtrlPointRccp* points = hwctrl::hwCtrlPoints(getRmcp());
    if (points == nullptr) {
        *err = pkg_common_error(RM_COMMON_ERR_INTERNAL, "checkForHwCtrlInfo", nullptr,
                                kNoControlPointClass);
        return -1;
    }
    const int rc = points->createOrUpdateHwCtrlPointRsrc(cp, method, host, err);
    if (rc != 0 || *err != nullptr) {
        // The call may fail by return code alone; a generic error is filled in so that callers can
        // go by *err.
        if (*err == nullptr)
            *err = pkg_common_error(RM_COMMON_ERR_INTERNAL, "checkForHwCtrlInfo", nullptr,
                                    kNodeNotJoined);
        return -1;
    }
    return 0;
}

// ---- the mirror's writes ------------------------------------------------------------------

int NodeHwCtrlRccp::createOrUpdateNodeHwCtrlRsrc(const char* host,
                                                 const rm_attribute_value_t* values, uint32_t count,
                                                 cu_error_t** err) {
    *err = nullptr;
    // The lookup tells three cases apart: an error (such as an empty host), a reserved node to
    // update, or NULL without error, meaning a new node. In the last case values must contain
    // Hostname and RefNodeRsrcHndl, or createResource refuses them.
    NodeHwCtrlRcp* rcp = hostnameExists(host, err);
    if (*err != nullptr) return -1;
    if (rcp != nullptr) {
        rcp->updateAttributeValues(values, count, err);
        rcp->unreserve();
    } else {
        free(createResource(values, count, err));
    }
    return *err == nullptr ? 0 : -1;
}

// The caller holds a reservation and has already taken the node out of its control point. The
// handle is copied first, and isBoundTo is asked while the object has not been deleted yet.
void NodeHwCtrlRccp::removeResource(NodeHwCtrlRcp* rcp) {
    const qz_resource_handle_t handle = *rcp->getResourceHandle();
    resourceTable_->deleteRows("ResourceHandle == $RH", &handle);
    reindexNode(handle);
    if (rcp->isBoundTo()) notifyResourcesUndefined(&handle, 1);
    rcp->deleteRcp();
}

int NodeHwCtrlRccp::removeNodeHwCtrlRsrc(const char* host, cu_error_t** err) {
    *err = nullptr;
    NodeHwCtrlRcp* rcp = hostnameExists(host, err);
    if (*err != nullptr) return -1;
    // An unknown host counts as removed: 0, and no ResourceUndefined is reported.
    if (rcp == nullptr) return 0;
    try {
        CharPtr cp(rcp->getCurStrAttrValue(HWControlPointId));
        CharPtr method(rcp->getCurStrAttrValue(PowerMethodId));
        // Joining needs both values, so a node lacking either has no control point to leave.
        if (present(cp.get()) && present(method.get())) {
            HwCtrlPointRccp* points = hwctrl::hwCtrlPoints(getRmcp());
            const int rc = points != nullptr ? points->removeNodeFromHwCtrlPoint(
                                                   cp.get(), method.get(), host, err)
                                             : -1;
            // The node leaves its control point before its row goes. If that fails, row, index
            // entry and object stay as they were, and the removal can be tried again.
            if (rc != 0 || *err != nullptr) {
                if (*err == nullptr)
                    *err =
                        pkg_common_error(RM_COMMON_ERR_INTERNAL, "removeNodeHwCtrlRsrc", nullptr,
                                         points != nullptr ? kNodeNotLeft : kNoControlPointClass);
                rcp->unreserve();
                return -1;
            }
        }
        removeResource(rcp);
        rcp->unreserve();
    } catch (const std::exception& e) {
        rcp->unreserve();
        *err = ostrel_rmf::RMMapExceptionToError(e);
        return -1;
    }
    reportResourceUndefined();
    return 0;
}

void NodeHwCtrlRccp::undefineResources(ostrel_rmf::RMUndefineResourcesResponse* response,
                                       const qz_structured_data_t* options,
                                       const qz_resource_handle_t* handles, uint32_t count) {
    (void)options;
    // The batch is at least as large as count: 2 handles give 16, 10 give 10. So the notification
    // inside the loop goes out only when more than three handles were given and all were removed;
    // otherwise the rest is sent after done().
    const size_t batch = count > 3 ? count : 16;
    std::vector<qz_resource_handle_t> removed;
    removed.reserve(batch);
    bool any = false;
    for (uint32_t i = 0; i < count; ++i) {
        const qz_resource_handle_t& handle = handles[i];
        ostrel_rmf::RMRcp* found = nullptr;
        // The try covers a single handle, so a failure is answered for that handle and the loop
        // goes on with the next.
        try {
            found = findAndReserveRcp(&handle);
            if (found == nullptr) {
                nimba::ErrorPtr e(
                    pkg_common_error(RM_COMMON_ERR_BAD_HANDLE, "undefineResource", 0));
                response->result(&handle, e.get());
                continue;
            }
            resourceTable_->deleteRows("ResourceHandle == $RH", &handle);
            reindexNode(handle);
            response->result(&handle, nullptr);
            found->deleteRcp();
            any = true;
            removed.push_back(handle);
            if (removed.size() == batch) {
                notifyResourcesUndefined(removed.data(), static_cast<uint32_t>(removed.size()));
                removed.clear();
            }
        } catch (const std::exception& e) {
            nimba::ErrorPtr mapped(ostrel_rmf::RMMapExceptionToError(e));
            response->result(&handle, mapped.get());
        }
        // Also reached after an exception, which is why found is declared outside the try. For an
        // unknown handle the continue above skips it, as nothing was reserved.
        if (found != nullptr) found->unreserve();
    }
    response->done();
    if (any) reportResourceUndefined();
    if (!removed.empty())
        notifyResourcesUndefined(removed.data(), static_cast<uint32_t>(removed.size()));
}

// ---- lookups ------------------------------------------------------------------------------

void NodeHwCtrlRccp::reindexNode(const qz_resource_handle_t& handle) {
    // Positions matter: text(k) and got[6] below pick the fields by their place in this list.
    static const char* const kNames[] = {"Hostname",        "HWControlPoint", "HWControlNodeId",
                                         "LParID",          "HWModel",        "HWSerialNum",
                                         "RefNodeRsrcHndl", "PowerMethod"};
    constexpr uint32_t n = sizeof kNames / sizeof kNames[0];
    qz_value_t got[n] = {};
    int stored[n] = {};
    qz_value_t key{};
    key.ptr_rsrc_handle = const_cast<qz_resource_handle_t*>(&handle);
    try {
        // The index is filled from the row and not from the caller's values, so the same call
        // serves after an add, a change or a deletion. It has to follow each change of the row.
        resourceTable_->getFieldsByKey(QZ_RSRC_HANDLE_PTR, key, n, kNames, got, stored);
    } catch (const std::exception& e) {
        // No row (deleted, or outside the table's view): nothing finds it. Any other failure
        // leaves the node unfindable rather than found under values it may no longer hold.
        const auto* ce = dynamic_cast<const ostrel_base::CErrorException*>(&e);
        if (ce == nullptr || ce->getError() == nullptr ||
            ce->getError()->cu_error_id != ostrel_rmf::RM_REGISTRY_ENOROW)
            vskrminfo_trace("NodeHwCtrlRccp::reindexNode: %s", e.what());
        index_.remove(handle);
        return;
    }
    // Takes ownership of the text even when it returns nothing. A field that is not stored becomes
    // nullopt, while a stored empty text stays an empty string.
    auto text = [&](uint32_t k) -> std::optional<std::string> {
        CharPtr owned(got[k].ptr_char);
        if (!stored[k] || owned == nullptr) return std::nullopt;
        return std::string(owned.get());
    };
    NodeIndex::Values v;
    v.hostname = text(0);
    v.controlPoint = text(1);
    v.nodeId = text(2);
    v.lparId = text(3);
    v.model = text(4);
    v.serial = text(5);
    // The reference is a handle, not a text, so it needs its own owner and cannot go through
    // text().
    std::unique_ptr<qz_resource_handle_t, HandleFree> ref(got[6].ptr_rsrc_handle);
    if (stored[6] && ref != nullptr) v.ref = *ref;
    v.powerMethod = text(7);
    index_.put(handle, v);
}

// The index yields only a handle. The node may be deleted between that lookup and this call; then
// the result is NULL, as for an unknown one. A node returned is reserved, and the caller has to
// unreserve it.
NodeHwCtrlRcp* NodeHwCtrlRccp::reserveNode(const std::optional<qz_resource_handle_t>& handle) {
    if (!handle) return nullptr;
    return static_cast<NodeHwCtrlRcp*>(findAndReserveRcp(&*handle));
}

NodeHwCtrlRcp* NodeHwCtrlRccp::hostnameExists(const char* host, cu_error_t** err) {
    return hostnameExists(host, err, nullptr);
}

NodeHwCtrlRcp* NodeHwCtrlRccp::hostnameExists(const char* host, cu_error_t** err,
                                              node_hw_ctrl::NodeIndex::Control* control) {
    if (err != nullptr) *err = nullptr;
    // NULL with an error means an unusable host name, NULL without one an unknown host. If the
    // caller passed no err, the error is released here.
    if (!present(host)) {
        cu_error_t* e = pkg_error(kErrInvalidRequest, kMsgInvalidHostname, "hostnameExists", 0);
        if (err != nullptr)
            *err = e;
        else
            cu_rel_error_1(e);
        return nullptr;
    }
    try {
        if (control == nullptr) return reserveNode(index_.byHostname(host));
        std::optional<node_hw_ctrl::NodeIndex::Control> found = index_.controlByHostname(host);
        if (!found) return nullptr;
        // The node is reserved before the control values are handed over, so *control stays
        // untouched when there is no node to go with it.
        NodeHwCtrlRcp* node = reserveNode(found->handle);
        if (node != nullptr) *control = std::move(*found);
        return node;
    } catch (const std::exception& e) {
        if (err != nullptr) *err = ostrel_rmf::RMMapExceptionToError(e);
        return nullptr;
    }
}

// Looks many hosts up with one index call and one reserving call. nodes ends up parallel to hosts,
// with NULL for an empty or unknown host; the others are reserved, and the caller has to unreserve
// them.
void NodeHwCtrlRccp::hostnamesExist(
    const std::vector<std::string>& hosts, std::vector<NodeHwCtrlRcp*>& nodes,
    std::vector<std::optional<node_hw_ctrl::NodeIndex::Control>>& controls) {
    index_.controlsByHostname(hosts, controls);
    std::vector<qz_resource_handle_t> handles;
    std::vector<size_t> of;  // the host of each handle
    handles.reserve(hosts.size());
    of.reserve(hosts.size());
    for (size_t i = 0; i < hosts.size(); ++i) {
        if (!controls[i] || hosts[i].empty()) continue;
        handles.push_back(controls[i]->handle);
        of.push_back(i);
    }
    const std::vector<ostrel_rmf::RMRcp*> found =
        findAndReserveRcps(handles.data(), handles.size());
    nodes.assign(hosts.size(), nullptr);
    // For hosts "a", "" and "c", with "a" and "c" known, of is {0, 2}, so found[1] lands in
    // nodes[2].
    for (size_t k = 0; k < found.size(); ++k) nodes[of[k]] = static_cast<NodeHwCtrlRcp*>(found[k]);
}

// Tries id as a plain node id first and as an MTMS text only if that finds nothing and it contains
// a '*'. Failures are traced and give NULL; *err stays NULL.
NodeHwCtrlRcp* NodeHwCtrlRccp::nodeExists(const char* cp, const char* id, cu_error_t** err) {
    if (err != nullptr) *err = nullptr;
    if (cp == nullptr || id == nullptr) return nullptr;
    try {
        const std::optional<qz_resource_handle_t> byId = index_.byNodeId(cp, id);
        if (byId || strchr(id, '*') == nullptr) return reserveNode(byId);
        // An MTMS text: LParID*HWModel*HWSerialNum.
        std::vector<std::string> parts;
        std::string piece;
        for (const char* p = id;; ++p) {
            // The terminating zero closes the last piece too: "3*7040*12" gives "3", "7040" and
            // "12", whereas "3**12" gives an empty model and finds no node.
            if (*p == '*' || *p == '\0') {
                parts.push_back(piece);
                piece.clear();
                if (*p == '\0') break;
            } else {
                piece.push_back(*p);
            }
        }
        if (parts.size() < 3 || parts[0].empty() || parts[1].empty() || parts[2].empty())
            return nullptr;
        return reserveNode(index_.byMtms(cp, parts[0], parts[1], parts[2]));
    } catch (const std::exception& e) {
        vskrminfo_trace("NodeHwCtrlRccp::nodeExists: %s", e.what());
        return nullptr;
    }
}

// The factory named in the kNodeHwCtrlClass row. An exception from the constructor passes through
// to the caller.
ostrel_rmf::RMRccp* initNodeHwCtrl(const char* className, rm_object_type objectType,
                                   tolmrm::DaemonRmcp* rmcp) {
    return new NodeHwCtrlRccp(className, objectType, rmcp);
}
