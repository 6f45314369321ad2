// The class control point of XELO.ManagedNode: the management domain's node table. One registry
// row (in the cached resource table "/XELO/ManagedNode/Resources") and one ManagedNodeRcp per
// node. It defines and removes nodes, answers the lookups the rest of the daemon makes (by host
// name, by universal id), keeps the registry table and the distributed node table in step with
// rollback, and writes the cached table to disk once per burst of changes ("TableSync").
//
// Identity: Hostname (never empty) and UniversalId (when not 0) name at most one node. Every
// check of these identities and the row write that follows it are one step under the class's
// identity lock, so two requests racing on one name cannot both pass. The lock is never held
// across a call into the distributed table, the node groups, a report or the audit log (the
// entries of its holder are written once it is released: identity_lock.h).
//
// Lock order: identityMutex_, then the framework's and the registry's own locks;
// publicationMutex_ (never under identityMutex_), then the registry's. tableSyncMutex_ and
// sessionMutex_ are leaves (only a schedule's own lock is taken under them).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "cu/thread_annotations.h"
#include "domain/managed_node/managed_node_attrs.h"
#include "domain/partition/partition_status.h"
#include "frame/family/family_rccp.h"
#include "mc/mc.h"
#include "rmf/rmf.h"

class IdentityLock;
class ManagedNodeRcp;
class NodeWBXClient;
class NodeWBXIface;
namespace tolmrm {
class DaemonRmcp;
}

class ManagedNodeRccp : public tolmrm::FamilyRccp {
  public:
    // Opens the class and resource tables, builds one ManagedNodeRcp per stored row and starts
    // the distributed-table work. clock drives the class's schedules (NULL: the time of day);
    // client makes the distributed-table and WBX calls (NULL: the product's). Throws the
    // framework's exceptions; nothing is left open then.
    ManagedNodeRccp(const char* className, rm_object_type type, ostrel_rmf::RMRmcp* controlPoint,
                    std::shared_ptr<ostrel_rmf::RMClock> clock = nullptr,
                    std::shared_ptr<NodeWBXClient> client = nullptr);
    // Stops the schedules, writes the resource table to disk, ends the WBX sessions, deletes
    // the resources and closes the tables.
    ~ManagedNodeRccp() override;

    ostrel_rmf::RMBaseTable* getClassTable() override { return classTable_; }
    ostrel_rmf::RMMonitor* getMonitor() override { return monitor_; }

    // ---- define and removal --------------------------------------------------------------
    // Framework request: one result, the new handle or the error. The options are not read.
    void defineResource(ostrel_rmf::RMDefineResourceResponse* response,
                        const qz_structured_data_t* options, const rm_attribute_value_t* attrs,
                        uint32_t count) override;
    // Defines one node. Returns a malloc'ed copy of the new handle (the caller frees it), or
    // NULL with *error set (the caller releases it). Nothing stays stored after an error.
    qz_resource_handle_t* createResource(const qz_structured_data_t* options,
                                         const rm_attribute_value_t* attrs, unsigned count,
                                         cu_error_t** error);
    // Framework request: one result per handle, then done; one ResourceUndefined report and
    // one undefine announcement for the nodes removed.
    void undefineResources(ostrel_rmf::RMUndefineResourcesResponse* response,
                           const qz_structured_data_t* options, const qz_resource_handle_t* handles,
                           uint32_t count) override;
    // Removes one node without a request; reports nothing to a caller. removeServerEntry not 0
    // also removes the node's management-server entry.
    void removeResource(qz_resource_handle_t handle, unsigned removeServerEntry);

    // ---- lookups (each node returned is reserved: the caller unreserves it) ----------------
    // The node a management request or a node answer speaks of: by universal id first, then by
    // host name; kErrTwoNodesMatch (2655-033) when the two name different nodes.
    ManagedNodeRcp* hostExists(const char* hostname, uint64_t universalId, cu_error_t** error);
    // The node whose Hostname is exactly hostname (NULL for NULL or "").
    ManagedNodeRcp* getRcpByHostname(const char* hostname);
    // The node with this UniversalId (NULL for 0).
    ManagedNodeRcp* getRcpByUniversalId(uint64_t universalId);
    // The node of the first row the selection matches, or NULL.
    ManagedNodeRcp* getFirstRcpMatchSlctStr(const char* select);
    // 1 known, 0 unknown (also for NULL), -1 for "" with *error set (kErrInvalidRequest, 2655-035).
    int hostnameExists(const char* hostname, cu_error_t** error);
    // 1 when a node has this id, 0 for 0 or an unknown id; error is never set.
    int universalIdExists(uint64_t universalId, cu_error_t** error);
    // A malloc'ed array whose element i is a malloc'ed copy of the handle of stored row i (free
    // with qz_array_free(QZ_RSRC_HANDLE_PTR_ARRAY, a)), or NULL after a failure.
    qz_array_t* getAllRsrcHandles();

    // ---- rows (0 or -1 with *error set) ----------------------------------------------------
    // Adds a node's row (names/values/types, n of them) and its distributed-table row; a
    // refusal of the distributed table deletes the row again.
    int addResourceData(const char* hostname, const rm_attribute_value_t* attrs, unsigned count,
                        const char* const* names, const qz_value_t* const* values,
                        const qz_data_type_t* types, unsigned n, cu_error_t** error);
    // Writes n values of the node named oldHostname; newHostname is NULL when the host name
    // does not change. Moves the distributed row when the identity changes and puts the old
    // values back when the distributed table refuses.
    int updateResourceData(const char* oldHostname, uint64_t oldUniversalId,
                           const char* newHostname, uint64_t newUniversalId,
                           const rm_attribute_value_t* attrs, const char* const* names,
                           const qz_value_t* const* values, const qz_data_type_t* types, unsigned n,
                           cu_error_t** error);
    // Removes the node's distributed row, then its registry row.
    int removeResourceData(qz_resource_handle_t handle, cu_error_t** error);
    // Deletes the row of the node named hostname; -1 with an error when there is none.
    int deleteCacheRow(const char* hostname, cu_error_t** error);

    // ---- table sync ------------------------------------------------------------------------
    // Schedules "TableSync" RegSyncDelay seconds from now; a still pending one is cancelled
    // first, so at most one is ever pending.
    void scheduleTableSync();
    // Cancels the pending "TableSync", if any. Every writer of the table calls it first.
    void removeTableSyncOp();
    // Forgets the pending handle (the operation ran).
    void resetTableSyncOp();
    // True while a "TableSync" is pending; the number of times the table went to disk.
    bool isTableSyncPending() const;
    uint64_t getTableSyncCount() const;

    // ---- management support ----------------------------------------------------------------
    // Creates the node or updates the node hostExists finds; answers this server's node id, or
    // 0 with *error set.
    uint64_t createOrUpdateResourceRetNodeId(const char* hostname, uint64_t universalId,
                                             const rm_attribute_value_t* attrs, unsigned count,
                                             cu_error_t** error);
    // 127 error (*error set), 0 unknown node, 1 known, 2 known with AllowManageRequest 1.
    int isAllowMngReq(const char* hostname, uint64_t universalId, cu_error_t** error);
    // The same; for 1 and 2 *matched (when not NULL) receives the handle of the node the
    // request speaks of (the one hostExists finds), so that its permission can be claimed and
    // reset by handle, also when a rename of that node fails.
    int isAllowMngReq(const char* hostname, uint64_t universalId, qz_resource_handle_t* matched,
                      cu_error_t** error);
    // AllowManageRequest 1 back to 0, of the node named hostname / of the node `handle`.
    void resetAllowManageReqAttr(const char* hostname);
    void resetAllowManageReqAttr(const qz_resource_handle_t& handle);
    // True when a node other than `self` (NULL: any node) has this Hostname, compared without
    // regard to case (as the access-control file compares identities). name must be a host
    // name by the daemon's rule; for any other text, and when the table cannot be read, the
    // answer is true: the name cannot be shown to be free.
    bool hostnameTakenByOther(const char* name, const qz_resource_handle_t* self);
    // Mode := "Managed".
    void reqNodeMgmtSuccCB(const char* hostname);

    // ---- the distributed node table (through the client; 0, or the failing code) -----------
    // Every node with a UniversalId and a host that resolves, as the whole table.
    int sendAllManagedNodesWBXD();
    // The row of the node named host, added or replaced (-1: no such node; a node whose
    // UniversalId is 0, or whose host does not resolve, has no row: 0).
    int addNodeWBXD(const char* host);
    // The row of the node named host removed (no such node, or UniversalId 0: 0).
    int removeNodeWBXD(const char* host);
    // The row follows a change of Hostname or UniversalId (newHost NULL: the host name stays).
    // A failing add after a removal puts the old row back before the failure is answered.
    int updateNodeWBXD(const char* oldHost, unsigned long long oldUid, const char* newHost,
                       unsigned long long newUid);
    // One row: op 2 (add or replace) or 4 (remove: no host, empty lists). The caller holds
    // the publication lock.
    int updateWBXNodeInfo(uint32_t op, unsigned long long uid, const char* host,
                          const char* const* names, unsigned n, const char* const* addresses,
                          unsigned m) REQUIRES(publicationMutex_);
    // Nodes with a UniversalId left out of the last whole table because their host did not
    // resolve (the "InitDWBXInfo" chain runs again while there are any).
    unsigned getUnresolvedHostCount() const;

    // ---- sessions and events ---------------------------------------------------------------
    // "InitDWBXInfo" in 20 seconds / "PowerStatusEventReg" in `seconds`, on the main schedule;
    // a pending one is replaced, so at most one of each is pending. Nothing once quiesced.
    void scheduleDWBXUpdate();
    void scheduleLocalWBXEventReg(unsigned seconds);
    // A dispatch thread for the distributed / local session (sessionField: the field's
    // address, which the thread reads when it has no class control point).
    void createWBXCBThread(void* sessionField);
    void createLocalWBXCBThread(void* sessionField);
    // The node's entry for serverName is gone: the node is removed on the console, demoted to
    // "PreManaged" elsewhere (Status 127, UniversalId 0 with its distributed row, groups told).
    void rsrcUndefCB(const char* node, const char* serverName);
    // Status / PowerStatus of the node named host (an unknown host: nothing).
    void setHeartbeat(const char* host, unsigned status);
    void setPowerStatus(const char* host, unsigned status);
    // Stop: the schedules stop, the registrations and sessions end (their dispatch threads
    // return); the framework joins the threads after. Idempotent; also from the destructor.
    void quiesce() override;
    bool isQuiesced() const { return stopping_.load(); }
    // The sessions and registrations (0 / NULL when none).
    mc_sess_hndl_t getDistributedSession() const;
    mc_sess_hndl_t getLocalSession() const;
    mc_reg_id_t getDistributedRegId() const;
    mc_reg_id_t getLocalRegId() const;

    // ---- partition tracking (partition mode) -----------------------------------------------
    // The Hostname of every row, in table order (NULL for none). Throws RMOperError ("malloc").
    void readHostList(strent** out);
    // One entry (status 127) per row that is a partition (LParID, HWModel and HWSerialNum all
    // set), in table order; NULL after an allocation failure. The caller frees the entries.
    void getPartitionInfo(PartitionEntry** out);
    // Adds "NodePowerStatusUpdate" interval minutes from now to the partition-mode schedule.
    void schedulePowerStatusUpdates();
    // Reports PowerStatus of every node named in hosts.
    void PowerStatusChangeCB(strent* hosts);

    // ---- accessors -------------------------------------------------------------------------
    ostrel_rmf::RMCachedTable* getTable() const { return resourceTable_; }
    NodeWBXIface* getWBXIface() const { return wbxIface_.get(); }
    NodeWBXClient& getWBXClient() const { return *wbxClient_; }
    PartitionStatus& getPartitionStatus() { return partitionStatus_; }
    bool isPartitionMode() const { return partitionMode_ != 0; }
    ostrel_rmf::RMSchedule* getMainSchedule() const { return mainSchedule_.get(); }
    // The partition-mode schedule (NULL outside partition mode).
    ostrel_rmf::RMSchedule* getPartitionSchedule() const { return partitionSchedule_.get(); }
    uint32_t getPowerStatusInterval() const { return powerStatusInterval_; }

  private:
    friend class ManagedNodeRcp;
    friend class WBXCBThread;
    friend class LocalWBXCBThread;
    friend void tableSync(void* classControlPoint);
    friend void initializeDistributedWBXInfo(void* rccp);
    friend void regLocalWBXEvent(void* rccp);
    friend void powerStatusEventCB(mc_sess_hndl_t session, mc_event_2_t* event, void* rccp);

    // createResource with the identity lock held from the checks to the row write.
    qz_resource_handle_t* _createResource(const rm_attribute_value_t* attrs, unsigned count,
                                          cu_error_t** error);
    // addResourceData (NULL when stored, else the error); `held` (when not NULL) is the
    // identity lock, released after the row is stored and before the distributed table is
    // told.
    nimba::ErrorPtr _addResourceData(const char* hostname, const char* const* names,
                                     const qz_value_t* const* values, const qz_data_type_t* types,
                                     unsigned n, IdentityLock* held);
    // updateResourceData of the node `handle` (NULL: the node named oldHostname); `held` as
    // above, released after the row write.
    nimba::ErrorPtr _updateResourceData(const qz_resource_handle_t* handle, const char* oldHostname,
                                        uint64_t oldUniversalId, const char* newHostname,
                                        uint64_t newUniversalId, const char* const* names,
                                        const qz_value_t* const* values,
                                        const qz_data_type_t* types, unsigned n,
                                        IdentityLock* held);
    // Steps 2 to 5 of an undefine for one node: NULL when removed, else the error.
    nimba::ErrorPtr _removeOneNode(ManagedNodeRcp* rcp, bool removeServerEntry,
                                   const char* logName);
    // The node-group class control point's callbacks; skipped when that class is absent.
    void _nodeAddCB(const qz_resource_handle_t& node);
    void _nodeAttrChangeCB(const qz_resource_handle_t& node);
    void _nodeDelOrChangeCB(const char* oldHostname, const char* newHostname);
    // AllowManageRequest 1 back to 0 on a node the caller holds reserved.
    void _resetAllowManageReq(ManagedNodeRcp& rcp);
    // The partition-tracking set-up of the constructor (partition mode only).
    void _startPartitionTracking();
    // Closes whatever the constructor opened (on failure and in the destructor).
    void _closeTables();
    // The locked forms of the row publications.
    int _addNodeWBXD(const char* host) REQUIRES(publicationMutex_);
    int _removeNodeWBXD(const char* host) REQUIRES(publicationMutex_);
    // The add-or-replace row of (uid, host), resolved now: 0 also when the host does not
    // resolve (no row then; *unresolved set when given).
    int _publishRow(unsigned long long uid, const char* host, bool* unresolved = nullptr)
        REQUIRES(publicationMutex_);
    int _removeRow(unsigned long long uid) REQUIRES(publicationMutex_);
    // Whether the node named host has this UniversalId now; whether a node has this id now.
    bool _nodeStands(unsigned long long uid, const char* host) REQUIRES(publicationMutex_);
    bool _idTaken(unsigned long long uid) REQUIRES(publicationMutex_);
    // The start-up chain's steps; the local chain's.
    void _initDWBXInfo();
    void _regLocalWBXEvent();
    // A dispatch call on a session returned rc: the fields are cleared (and the session ended
    // and the chain scheduled again unless rc is 4).
    void _distributedDispatchEnded(mc_sess_hndl_t session, int rc);
    // The local registration `id` ended with its serving daemon (its session stays): every
    // node's PowerStatus becomes 127 and the chain registers again in 30 seconds.
    void _localRegistrationEnded(mc_reg_id_t id);
    // Starts a dispatch runnable on a callback thread (false: not started, deleted).
    bool _startDispatch(ostrel_rmf::RMRunnable* runnable, void* sessionField);
    // Stores a chain's new session and registration (false once quiesced: nothing stored).
    bool _installChain(bool local, mc_sess_hndl_t session, mc_reg_id_t id);
    // Clears the local or distributed chain's fields when they hold session: true then.
    bool _clearChain(bool local, mc_sess_hndl_t session);
    // The dispatch of a runnable: the chain's session until it ends, then its end told.
    int _dispatch(bool local);
    void _localDispatchEnded(mc_sess_hndl_t session, int rc);
    // Ends the registrations and sessions (quiesce, destructor).
    void _endWBXSessions();

    // Fields in the order the class keeps them.
    ostrel_rmf::RMBaseTable* classTable_ = nullptr;
    ostrel_rmf::RMCachedTable* resourceTable_ = nullptr;
    ostrel_rmf::RMMonitor* monitor_ = nullptr;
    std::unique_ptr<ostrel_rmf::RMSchedule> partitionSchedule_;
    std::unique_ptr<ostrel_rmf::RMSchedule> mainSchedule_;
    ostrel_rmf::RMScheduleHandle initDWBXInfoOp_ GUARDED_BY(sessionMutex_) = nullptr;
    ostrel_rmf::RMScheduleHandle localRegOp_ GUARDED_BY(sessionMutex_) = nullptr;
    ostrel_rmf::RMScheduleHandle tableSyncOp_ GUARDED_BY(tableSyncMutex_) = nullptr;
    uint32_t powerStatusInterval_ = 5;
    std::unique_ptr<NodeWBXIface> wbxIface_;
    // The chains' fields: written by the chain that owns them and by its dispatch thread, and
    // read by quiesce, so under sessionMutex_ (a leaf: no call is made with it held).
    mutable nimba::Mutex sessionMutex_;
    void* distributedSession_ GUARDED_BY(sessionMutex_) = nullptr;
    void* localSession_ GUARDED_BY(sessionMutex_) = nullptr;
    uint32_t distributedRegId_ GUARDED_BY(sessionMutex_) = 0;
    uint32_t localRegId_ GUARDED_BY(sessionMutex_) = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> localRefusalLogged_{false};  // a refused PowerStatus registration logged
    // Orders every publication of the distributed node table (whole and single rows). Taken
    // never with identityMutex_ held; held across the publication's registry reads and its
    // library calls, and across a removal's registry delete, nothing else.
    mutable nimba::Mutex publicationMutex_;
    unsigned unresolvedHosts_ GUARDED_BY(publicationMutex_) = 0;
    PartitionStatus partitionStatus_;
    int32_t partitionMode_ = 0;

    std::shared_ptr<ostrel_rmf::RMClock> clock_;
    std::shared_ptr<NodeWBXClient> wbxClient_;
    ostrel_rmf::RMTree* tree_ = nullptr;  // the control point's, taken once at construction
    uint64_t localNodeId_ = 0;

    nimba::Mutex identityMutex_;  // check and write of Hostname / UniversalId
    mutable nimba::Mutex tableSyncMutex_;
    timespec tableSyncDue_ GUARDED_BY(tableSyncMutex_) = {};
    uint64_t tableSyncCount_ GUARDED_BY(tableSyncMutex_) = 0;
};

// The scheduled operation "TableSync": writes the resource table to disk and clears the
// pending handle. NULL does nothing.
void tableSync(void* classControlPoint);

// The class factory of XELO.ManagedNode.
ostrel_rmf::RMRccp* initManagedNode(const char* className, rm_object_type objectType,
                                    tolmrm::DaemonRmcp* rmcp);

// The scheduled operations of the two chains ("InitDWBXInfo", also once from the
// constructor; "PowerStatusEventReg"). NULL does nothing.
void initializeDistributedWBXInfo(void* rccp);
void regLocalWBXEvent(void* rccp);
// The event callbacks of the two sessions (the event is freed in every case).
void mgmtSvrCfgChngEvntCB(mc_sess_hndl_t session, mc_event_2_t* event, void* rccp);
void powerStatusEventCB(mc_sess_hndl_t session, mc_event_2_t* event, void* rccp);

// Partition tracking: the scheduled refresh (a refresh, then the next one scheduled), the
// status-change callbacks (both report PowerStatus of the hosts) and the delete callback (the
// node named host is removed, its management-server entry left alone).
void nodePowerStatusUpdate(void* rccp);
void PartitionStatusChangeCB(void* rccp, strent* hosts);
void PowerStatusChangeCBStub(void* rccp, strent* hosts);
void PartitionDeleteCB(void* rccp, char* host);
