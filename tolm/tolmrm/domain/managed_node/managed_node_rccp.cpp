// XELO.ManagedNode class control point: construction and destruction, define, undefine and
// internal removal of nodes. Lookups are in managed_node_lookup.cpp, the row operations and the
// delayed table write in managed_node_rows.cpp, the management-request support in
// managed_node_mgmt.cpp.
#include "domain/managed_node/managed_node_rccp.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "domain/domain_classes.h"
#include "domain/managed_node/identity_lock.h"
#include "domain/managed_node/managed_node_rcp.h"
#include "domain/managed_node/managed_node_support.h"
#include "domain/node_group/node_group_callbacks.h"
#include "domain/node_wbx/node_wbx_client.h"
#include "domain/node_wbx/node_wbx_iface.h"
#include "frame/daemon_frame.h"
#include "frame/host_names.h"
#include "frame/node_tables.h"
#include "qz/values.h"

using namespace ostrel_rmf;
using namespace managed_node;

namespace {

const char* const kClassTablePath = "/XELO/ManagedNode/Class";
const char* const kResourceTablePath = "/XELO/ManagedNode/Resources";

// Frees a malloc'ed handle copy of the registry at scope end.
struct FreeOnExit {
    // Typed void* so that one guard serves the handle copies here and the malloc'ed strings of
    // _removeOneNode. A NULL pointer is fine, as std::free ignores it.
    void* p = nullptr;
    ~FreeOnExit() { std::free(p); }
};

}  // namespace

// Passes neither clock nor client, so the constructor falls back to the system clock and the
// product's client. An exception of the constructor passes through to the caller, and no object
// exists then.
RMRccp* initManagedNode(const char* className, rm_object_type objectType,
                        tolmrm::DaemonRmcp* rmcp) {
    return new ManagedNodeRccp(className, objectType, rmcp);
}

// The order of the set-up matters: the mode and the node id are read first, then the tables are
// opened, then one object is built per stored row, and only then does the background work start,
// because it looks up nodes and reads the table.
ManagedNodeRccp::ManagedNodeRccp(const char* className, rm_object_type type, RMRmcp* controlPoint,
                                 std::shared_ptr<RMClock> clock,
                                 std::shared_ptr<NodeWBXClient> client)
    : FamilyRccp(className, type, controlPoint, managed_node::familyParams),
      clock_(clock ? std::move(clock) : RMSystemClock::instance()),
      wbxClient_(client ? std::move(client) : NodeWBXClient::product()) {
    // The family handed over the attribute tables; the class adds its action.
    RMClassDefinitions d = getClassDefinitions();
    // d is a copy, so the added actions take effect only through setClassDefinitions below.
    d.resActions = resActions;
    d.resActionCount = ResActionCount;
    setClassDefinitions(d);

    RMTree* tree = getRmcp()->getTree();
    // Kept before the NULL test so that the failure path can rely on it: without a tree nothing
    // was opened, and _closeTables returns early on the NULL field.
    tree_ = tree;
    powerStatusInterval_ = 5;
    try {
        if (tree == nullptr) {
            throw RMOperError("ManagedNodeRccp::ManagedNodeRccp", __LINE__, __FILE__,
                              "no registry tree");
        }
        // Decided once, here. The mode selects the source of the power status (partition list or
        // hardware events) and whether define and removal keep the partition list in step, so it
        // has to be set before any of these run.
        partitionMode_ = partitionStatus_.runningOnPLQ();
        localNodeId_ = getRmcp()->getNodeId();
        const tolmrm::ClassTables tables = tolmrm::openLocalClassTables(
            *getRmcp(), {kClassTablePath, persClassAttrs, PersClassAttrCount, kResourceTablePath,
                         persResAttrs, PersResAttrCount, 1});
        classTable_ = tables.classTable;
        resourceTable_ = tables.resourceTable;
        resourceTable_->setSyncMode(1);
        setResourceTable(resourceTable_);

        std::unique_ptr<RMRowSelection> rows(resourceTable_->getMetadata());
        for (uint32_t i = 0; i < rows->getCount(); ++i) {
            // Declared inside the loop, so the handle copy of each row is freed at the end of its
            // own pass, also when the row is skipped or the constructor below throws.
            FreeOnExit handle;
            qz_resource_handle_t* h = nullptr;
            uint32_t variety = 0;
            resourceTable_->getFieldsByIndexV(i, 2, "ResourceHandle", &h, "Variety", &variety);
            handle.p = h;
            if (h == nullptr) continue;  // a row without a handle cannot be served
            // The pointer is not kept here: later code reaches the node through findAndReserveRcp,
            // and deleteAllRcps disposes of it, in the destructor as well as after a failure
            // further down in this constructor.
            new ManagedNodeRcp(h, this, variety);
        }

        // The interface object and the main schedule must exist before the distributed chain is
        // started, since that chain puts its repeat on the main schedule. The local registration
        // 15 seconds from now goes on the same schedule.
        wbxIface_ = std::make_unique<NodeWBXIface>(this);
        mainSchedule_ = std::make_unique<RMSchedule>(clock_);
        initializeDistributedWBXInfo(this);
        if (!partitionMode_) {
            scheduleLocalWBXEventReg(15);
        } else {
            // Partition mode registers for no hardware power events: getPowerStatus answers from
            // the partition list, which the scheduled refresh keeps current.
            _startPartitionTracking();
        }
    } catch (...) {
        // Leave nothing open behind a failed construction; the caller sees the exception.
        // A dispatch thread the chain started ends before the object goes.
        quiesce();
        getRmcp()->joinCallbackThreads();
        // C++ runs no destructor for an object whose constructor threw, so the teardown is
        // repeated here. It follows the destructor's order but leaves out the final write of the
        // table. The schedules go before the nodes and tables that their operations use.
        mainSchedule_.reset();
        partitionSchedule_.reset();
        deleteAllRcps();
        delete monitor_;
        monitor_ = nullptr;
        _closeTables();
        throw;
    }
}

// Teardown runs from the users of the data to the data: background work, then the last write to
// disk, then the node objects, then the tables. Moving the close of the tables up would leave sync
// and the node objects with a closed table.
ManagedNodeRccp::~ManagedNodeRccp() {
    // The schedules stop and the sessions end first, so that no "TableSync", chain step or
    // event callback runs while the tables are taken down. The framework has joined the
    // dispatch threads already when it destroys the class (cleanup quiesces, then joins); a
    // class destroyed otherwise waits for them here.
    quiesce();
    getRmcp()->joinCallbackThreads();
    partitionSchedule_.reset();
    mainSchedule_.reset();
    if (resourceTable_ != nullptr) {
        try {
            resourceTable_->sync();
        } catch (const std::exception& e) {
            // Caught and logged because an exception leaving a destructor ends the process. The
            // rest of the teardown still runs after a failed write.
            logCaughtError("ManagedNodeRccp::~ManagedNodeRccp", e);
        }
    }
    deleteAllRcps();
    delete monitor_;
    monitor_ = nullptr;
    _closeTables();
    wbxIface_.reset();
}

// Shared by the destructor and the constructor's failure path. The base class gives up its table
// pointer first, so that it never refers to a closed table. After a failure before the tables were
// opened, both pointers handed to closeTable are NULL.
void ManagedNodeRccp::_closeTables() {
    setResourceTable(nullptr);
    RMTree* tree = tree_;
    if (tree == nullptr) return;
    tree->closeTable(classTable_);
    tree->closeTable(resourceTable_);
    classTable_ = nullptr;
    resourceTable_ = nullptr;
}

// ---- define --------------------------------------------------------------------------------

void ManagedNodeRccp::defineResource(RMDefineResourceResponse* response,
                                     const qz_structured_data_t* options,
                                     const rm_attribute_value_t* attrs, uint32_t count) {
    // Exactly one result is given: a handle with no error, or NULL with the error. The handle copy
    // is ours to free once the response has been given it, and freeing NULL after a failure does
    // nothing.
    nimba::ErrorPtr err;
    qz_resource_handle_t* handle = createResource(options, attrs, count, nimba::ErrorOut(err));
    response->result(handle, err.get());
    std::free(handle);
}

// error must not be NULL: it is written at once, so that a caller never reads a stale error after
// a success.
qz_resource_handle_t* ManagedNodeRccp::createResource(const qz_structured_data_t* options,
                                                      const rm_attribute_value_t* attrs,
                                                      unsigned count, cu_error_t** error) {
    (void)options;  // a define carries no options the class reads
    *error = nullptr;
    return _createResource(attrs, count, error);
}

// Works in three stages. The request is checked and gathered into parallel lists of names, values
// and types; the defaults are added and the row is stored; then partition tracking, node groups
// and reports are told. A refusal in the first stage needs no undo, as neither object nor row
// exists yet.
qz_resource_handle_t* ManagedNodeRccp::_createResource(const rm_attribute_value_t* attrs,
                                                       unsigned count, cu_error_t** error) {
    static const char* const kOp = "createResource";
    // The new node, reserved by this define from its construction to the answer: once its row
    // is stored another request may remove it, and the object must outlive that.
    ManagedNodeRcp* rcp = nullptr;
    // Holds a reference to the pointer, so it sees the node created further down and does nothing
    // while there is none. Being declared outside the try, it runs after the catch block too,
    // which still uses the node.
    struct Unreserve {
        ManagedNodeRcp*& rcp;
        ~Unreserve() {
            if (rcp != nullptr) rcp->unreserve();
        }
    } unreserveAtEnd{rcp};
    // Tells the catch block how much to undo: before the row is stored only the object has to go,
    // afterwards the row as well.
    bool rowStored = false;
    std::string hostname;
    try {
        // One bit per attribute id. It serves three tests: an attribute given twice, a required
        // one left out, and whether NodeIDs and Mode need their defaults.
        unsigned char seen[AttrBitBytes] = {};
        // The row lists; position 0 is the new handle's.
        const char* names[PersResAttrCount];
        // The lists have one slot per persistent attribute, which suffices only while each
        // attribute is entered once. ResourceHandle, Variety and Name are entered below without a
        // look at seen, so this depends on ManagedNodeInvAttrList refusing them in a request.
        const qz_value_t* values[PersResAttrCount];
        qz_data_type_t types[PersResAttrCount];
        unsigned n = 1;
        // Kept apart from names because the change report must name what the request gave, without
        // the handle and the defaults added below.
        const char* given[PersResAttrCount];  // names of the request's attributes, in order
        unsigned nGiven = 0;
        const qz_value_t* hostValue = nullptr;
        const char* partition[3] = {nullptr, nullptr, nullptr};  // LParID, HWModel, HWSerialNum

        // Taken before the first lookup and handed to _addResourceData, so that no other define
        // can take the same name or id between the check and the write. Its scope is the try
        // block: stack unwinding releases it before the catch block calls removeResourceData,
        // which must not run under it.
        IdentityLock identity(identityMutex_);
        for (unsigned i = 0; i < count; ++i) {
            const rm_attribute_value_t& a = attrs[i];
            const int32_t id = a.rm_attribute_id;
            // Has to come first, since id is used below as an index into persResAttrs and the bit
            // lists.
            if (!isPersResAttrId(id)) {
                *error = pkg_common_error(RM_COMMON_ERR_BAD_ATTR_ID, kOp, nullptr);
                return nullptr;
            }
            const RMPersAttrDefs& def = persResAttrs[id];
            if (testAttrBit(seen, id)) {
                *error = pkg_error(kErrAttrRepeated, kMsgAttrRepeated, kOp, nullptr, def.name);
                return nullptr;
            }
            // rm_value is a union, so the type must be confirmed before the switch reads a member
            // of it. A string attribute sent as a number would otherwise be followed as a pointer.
            if (a.rm_data_type != def.data_type) {
                *error = pkg_common_error(RM_COMMON_ERR_DATA_TYPE, kOp, nullptr);
                return nullptr;
            }
            if (testAttrBit(ManagedNodeInvAttrList, id)) {
                *error = pkg_error(RM_COMMON_ERR_BAD_ATTR_ID, kMsgAttrNotAtDefine, kOp, nullptr,
                                   def.name);
                return nullptr;
            }
            switch (id) {
                case HostnameId: {
                    // A NULL host name is an empty one; a name outside the host-name rule
                    // is refused like an empty one, before it is looked up.
                    const char* h = a.rm_value.ptr_char;
                    if (!tolmrm::isNodeHostName(h)) {
                        *error = pkg_error(kErrInvalidRequest, kMsgInvalidHostname, kOp, nullptr);
                        return nullptr;
                    }
                    cu_error_t* herr = nullptr;
                    int known = hostnameExists(h, &herr);
                    // A negative answer is a failed check, not an unknown name. Its error passes
                    // to the caller as it is.
                    if (known < 0) {
                        *error = herr;
                        return nullptr;
                    }
                    if (known == 1) {
                        *error = pkg_error(kErrInvalidRequest, kMsgHostnameExists, kOp, nullptr, h);
                        return nullptr;
                    }
                    hostValue = &a.rm_value;
                    hostname = h;
                    break;
                }
                case UniversalIdId: {
                    nimba::ErrorPtr uerr;
                    // An id of 0 means none and is answered with 0, so any number of nodes may be
                    // defined with UniversalId 0.
                    if (universalIdExists(a.rm_value.val_uint64, nimba::ErrorOut(uerr)) == 1) {
                        *error = pkg_error(kErrInvalidRequest, kMsgUniversalIdExists, kOp, nullptr);
                        return nullptr;
                    }
                    break;
                }
                case AllowManageRequestId:
                    if (a.rm_value.val_uint32 > 1) {
                        *error =
                            pkg_error(kErrDomainFailure, kMsgBadAllowManageRequest, kOp, nullptr);
                        return nullptr;
                    }
                    break;
                case LParIDId:
                case HWModelId:
                case HWSerialNumId: {
                    // The slots follow the argument order of makePartitionName, whatever the order
                    // in the request: a serial number given first still lands in slot 2. The name
                    // can be built only after the loop, when all the parts have been seen.
                    int k = id == LParIDId ? 0 : id == HWModelId ? 1 : 2;
                    partition[k] = a.rm_value.ptr_char;
                    break;
                }
                default:
                    break;
            }
            // Reached only when the attribute passed every check. The lists start at 1 and given
            // at 0, so after three attributes n is 4 and nGiven is 3. The values point into the
            // request and are not copied here.
            setAttrBit(seen, id);
            names[n] = def.name;
            values[n] = &a.rm_value;
            types[n] = def.data_type;
            ++n;
            given[nGiven++] = def.name;
        }
        // Can be tested only after the whole request has been read, as attributes come in any
        // order. Name is filled from hostValue below, which only the Hostname case sets, so
        // Hostname has to be among the required attributes.
        for (int32_t id = 0; id < static_cast<int32_t>(PersResAttrCount); ++id) {
            if (testAttrBit(ManagedNodeReqdAttrList, id) && !testAttrBit(seen, id)) {
                *error = pkg_error(kErrAttrRequired, kMsgAttrRequired, kOp, nullptr,
                                   persResAttrs[id].name);
                return nullptr;
            }
        }

        // The lists hold pointers to this handle and to the value objects below, so these must
        // stay in scope until _addResourceData returns.
        qz_resource_handle_t handle = makeResourceHandles(0, 1, DefResVariety);
        qz_value_t handleValue{};
        handleValue.ptr_rsrc_handle = &handle;
        names[0] = persResAttrs[ResourceHandleId].name;
        values[0] = &handleValue;
        types[0] = QZ_RSRC_HANDLE_PTR;

        qz_value_t varietyValue{};
        varietyValue.val_uint32 = DefResVariety;
        names[n] = persResAttrs[VarietyId].name;
        values[n] = &varietyValue;
        types[n++] = QZ_UINT32;

        // The one-element node list; it outlives the row write.
        const tolmrm::LocalNodeIds nodeIds(localNodeId_);
        if (!testAttrBit(seen, NodeIDsId)) {
            names[n] = persResAttrs[NodeIDsId].name;
            values[n] = nodeIds.value();
            types[n++] = QZ_UINT64_ARRAY;
        }
        // Name is stored with the same value as Hostname, whatever else the request holds.
        names[n] = persResAttrs[NameId].name;
        values[n] = hostValue;
        types[n++] = QZ_CHAR_PTR;
        // Declared outside the if because values keeps its address until the row is written. The
        // cast is needed only since the union member is a non-const pointer.
        qz_value_t modeValue{};
        if (!testAttrBit(seen, ModeId)) {
            modeValue.ptr_char = const_cast<char*>("PreManaged");
            names[n] = persResAttrs[ModeId].name;
            values[n] = &modeValue;
            types[n++] = QZ_CHAR_PTR;
        }

        try {
            rcp = new ManagedNodeRcp(&handle, this, DefResVariety);
            rcp->reserve();
        } catch (const std::bad_alloc&) {
            throw RMOperError("ManagedNodeRccp::DefineResource", __LINE__, __FILE__,
                              "new ManagedNodeRcp");
        }
        // A non-NULL result is the error. The row is then not stored, also when it was the
        // distributed table that refused, so only the object is left to delete. On success the
        // identity lock has already been released, which the calls below into the node groups and
        // the reports require.
        if (nimba::ErrorPtr err =
                _addResourceData(hostname.c_str(), names, values, types, n, &identity)) {
            *error = err.release();
            rcp->deleteRcp();
            return nullptr;
        }
        // From here on an exception must also take the row back.
        rowStored = true;

        if (partitionMode_) {
            // Only a real partition is tracked: all three parts set and not empty.
            char* name = makePartitionName(partition[0], partition[1], partition[2]);
            if (name != nullptr) partitionStatus_.addHost(hostname.c_str(), name);
            std::free(name);
        }
        _nodeAddCB(handle);
        reportResourceDefined();
        // The hardware daemon mirrors nodes from ChangedAttributes reports only: a new node is
        // reported like a changed one, with the attributes the request gave.
        rcp->_reportChanged(given, nGiven, true);

        // Allocated with malloc because the caller releases it with free. If this fails, the
        // exception leads to the catch block, which removes the stored node again.
        auto* copy = static_cast<qz_resource_handle_t*>(std::malloc(sizeof handle));
        if (copy == nullptr) throw ostrel_base::CNoMemory();
        *copy = handle;
        return copy;
    } catch (const std::exception& e) {
        nimba::ErrorPtr err = logCaughtError("ManagedNodeRccp::createResource", e);
        // NULL when the failure came during the checks or while the object was being built; there
        // is nothing to undo then.
        if (rcp != nullptr) {
            if (rowStored) {
                // Undo the stored node, so that a retry makes no duplicate and a restart
                // brings nothing back.
                qz_resource_handle_t handle = *rcp->getResourceHandle();
                // The undo's own error is dropped: the caller gets kErrRollbackFailed in place of
                // the first error, because a node that may still be stored matters more to it than
                // the original cause.
                nimba::ErrorPtr uerr;
                if (removeResourceData(handle, nimba::ErrorOut(uerr)) != 0)
                    err.reset(pkg_error(kErrRollbackFailed, kMsgRollbackFailed, kOp, nullptr));
            }
            rcp->deleteRcp();
        }
        *error = err.release();
        return nullptr;
    }
}

// ---- undefine and removal ------------------------------------------------------------------

nimba::ErrorPtr ManagedNodeRccp::_removeOneNode(ManagedNodeRcp* rcp, bool removeServerEntry,
                                                const char* logName) {
    (void)logName;
    // The host name, server and id are read before the row is deleted, since the steps after the
    // deletion still need them. The caller must hold rcp reserved; deleting the object is left to
    // the caller as well.
    char* host = rcp->getHostName();
    FreeOnExit hostGuard{host};
    char* server = rcp->_getString(ManagementServerId);
    FreeOnExit serverGuard{server};
    // An empty server name counts as none. The guard keeps the original pointer, so the string is
    // still freed.
    if (server != nullptr && *server == '\0') server = nullptr;
    const uint64_t uid = rcp->getHostUniversalId();

    nimba::ErrorPtr err;
    // The only step that can fail the removal. After an error the steps below are skipped and the
    // caller keeps the object, so the node stays usable.
    if (removeResourceData(*rcp->getResourceHandle(), nimba::ErrorOut(err)) != 0) return err;
    // The row is gone: the node is removed whatever partition tracking and the groups do.
    if (host != nullptr) {
        if (partitionMode_)
            followStoredChange("PartitionStatus::removeHost",
                               [&] { partitionStatus_.removeHost(host); });
        // A NULL new name tells the groups that the node is gone; a rename would give both names.
        followStoredChange("NodeGroupRccp::nodeDelOrChangeCB",
                           [&] { _nodeDelOrChangeCB(host, nullptr); });
    }
    // The call comes last in the condition, so it is made only when the caller asked for it and
    // the node has an id and a host name. A removal started by partition tracking passes false,
    // and a node with UniversalId 0 is skipped in any case.
    if (removeServerEntry && uid != 0 && host != nullptr &&
        wbxIface_->removeMgmtSvrInfo(host, server) != 0) {
        // Traced and logged; the node is gone all the same.
        nimba::ErrorPtr logged(pkg_error(kErrDomainFailure, kMsgRemoveMgmtSvrFailed,
                                         "removeMgmtSvrInfo", nullptr, host));
    }
    return nullptr;
}

// Each handle is handled on its own: an unknown handle, a refusal or an exception answers that
// handle with an error and the loop goes on with the next.
void ManagedNodeRccp::undefineResources(RMUndefineResourcesResponse* response,
                                        const qz_structured_data_t* options,
                                        const qz_resource_handle_t* handles, uint32_t count) {
    (void)options;
    std::vector<qz_resource_handle_t> removed;
    // Room for every handle is taken before anything is removed, so push_back below never has to
    // allocate after a node is already gone. Two handles reserve 16 places, ten reserve 10.
    removed.reserve(count <= 3 ? 16 : count);
    for (uint32_t i = 0; i < count; ++i) {
        const qz_resource_handle_t& handle = handles[i];
        RMRcp* found = nullptr;
        try {
            found = findAndReserveRcp(&handle);
            if (found == nullptr) {
                nimba::ErrorPtr err(
                    pkg_common_error(RM_COMMON_ERR_BAD_HANDLE, "undefineResource", nullptr));
                response->result(&handle, err.get());
                // Nothing was reserved for this handle, so skipping the unreserve at the end of
                // the loop is right.
                continue;
            }
            auto* rcp = static_cast<ManagedNodeRcp*>(found);
            if (nimba::ErrorPtr err =
                    _removeOneNode(rcp, true, "ManagedNodeRccp::undefineResources")) {
                response->result(&handle, err.get());
            } else {
                response->result(&handle, nullptr);
                // Only a removed node loses its object; after an error it stays in service. The
                // reservation is still held here and is given back at the end of the pass.
                rcp->deleteRcp();
                removed.push_back(handle);
            }
        } catch (const std::exception& e) {
            nimba::ErrorPtr err = logCaughtError("ManagedNodeRccp::undefineResources", e);
            response->result(&handle, err.get());
        }
        // The one release for success, refusal and exception alike. A new early exit from the loop
        // body must not bypass it.
        if (found != nullptr) found->unreserve();
    }
    response->done();
    // Announced once for the whole request, after the answer is complete, and not at all when no
    // node was removed.
    if (!removed.empty()) {
        reportResourceUndefined();
        notifyResourcesUndefined(removed.data(), static_cast<uint32_t>(removed.size()));
    }
}

// The handle is taken by value, so it stays valid for the announcement below after the node object
// has been released.
void ManagedNodeRccp::removeResource(qz_resource_handle_t handle, unsigned removeServerEntry) {
    RMRcp* found = nullptr;
    try {
        found = findAndReserveRcp(&handle);
        if (found == nullptr) {
            // Traced and logged; nobody to answer.
            nimba::ErrorPtr logged(pkg_common_error(RM_COMMON_ERR_BAD_HANDLE,
                                                    "ManagedNodeRccp::removeResource", nullptr));
            return;
        }
        auto* rcp = static_cast<ManagedNodeRcp*>(found);
        nimba::ErrorPtr err =
            _removeOneNode(rcp, removeServerEntry != 0, "ManagedNodeRccp::removeResource");
        if (err == nullptr) {
            rcp->deleteRcp();
            // Released before the announcements. Clearing found keeps the last line from releasing
            // it a second time, also when an announcement throws.
            found->unreserve();
            found = nullptr;
            notifyResourcesUndefined(&handle, 1);
            reportResourceUndefined();
        }
    } catch (const std::exception& e) {
        logCaughtError("ManagedNodeRccp::removeResource", e);
    }
    // Reached with a node still held only when the removal was refused or threw before the release
    // above.
    if (found != nullptr) found->unreserve();
}

// ---- node groups and reports ---------------------------------------------------------------

void ManagedNodeRccp::_nodeAddCB(const qz_resource_handle_t& node) {
    // nodeGroups gives NULL when the node-group class is absent; the call is then skipped, here
    // and in the two methods below.
    if (NodeGroupCallbacks* g = domain::nodeGroups(getRmcp())) g->nodeAddCB(&node);
}

void ManagedNodeRccp::_nodeAttrChangeCB(const qz_resource_handle_t& node) {
    if (NodeGroupCallbacks* g = domain::nodeGroups(getRmcp())) g->nodeAttrChangeCB(&node);
}

// With two names this reports a rename; with newHostname NULL, as _removeOneNode passes it, a
// removal.
void ManagedNodeRccp::_nodeDelOrChangeCB(const char* oldHostname, const char* newHostname) {
    if (NodeGroupCallbacks* g = domain::nodeGroups(getRmcp()))
        g->nodeDelOrChangeCB(oldHostname, newHostname);
}
