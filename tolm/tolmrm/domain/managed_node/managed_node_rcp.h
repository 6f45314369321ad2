// The resource control point of one managed node. It keeps no copy of a persistent attribute:
// every read and write goes to the node's registry row, found by its resource handle. It holds
// the node's dynamic attributes (ConfigChanged, Status, PowerStatus, ChangedAttributes) and
// writes attribute changes (setAttributeValues per attribute, updateAttributeValues all or
// nothing), reporting each write to the clients that asked for it.
//
// One report at a time: the ChangedAttributes list is filled, reported and emptied as one step
// under reportMutex_, whichever thread writes the node.
#pragma once

#include <cstdint>

#include "cu/thread_annotations.h"
#include "domain/managed_node/managed_node_attrs.h"
#include "frame/family/family_rcp.h"
#include "rmf/rmf.h"

class IdentityLock;
class ManagedNodeRccp;

class ManagedNodeRcp : public tolmrm::FamilyRcp {
  public:
    // Throws RMOperError when the ChangedAttributes list cannot be allocated, or when handle
    // is NULL or rccp is not a class of the family.
    ManagedNodeRcp(const qz_resource_handle_t* handle, ostrel_rmf::RMRccp* rccp, unsigned variety);
    ~ManagedNodeRcp() override;

    // ---- attribute writes ------------------------------------------------------------------
    // Framework request: a refused attribute gets result(id, error), a written one nothing;
    // done() follows, then the reports.
    void setAttributeValues(ostrel_rmf::RMAttributeIdResponse* response,
                            const rm_attribute_value_t* attrs, uint32_t count) override;
    // Internal update, all or nothing: 0 when the request was valid (also when nothing needed
    // writing), -1 with *error set; nothing is written after an error. Strings equal to the
    // stored text are not written.
    int updateAttributeValues(const rm_attribute_value_t* attrs, unsigned count,
                              cu_error_t** error);
    // Framework request: index 0 is "SyncData"; any other answers RM_COMMON_ERR_ACTION_INDEX.
    // done() follows.
    void invokeAction(ostrel_rmf::RMActionResponse* response, int32_t index,
                      const qz_structured_data_t* input) override;
    // The reports for one attribute written outside the two entry points.
    void attrValChngNotification(qz_value_t value, int id);
    // Store Status / PowerStatus and report it, only when it differs.
    void setHeartbeat(unsigned status);
    void setPowerStatus(unsigned status);

    // ---- reads of the node's row (any failure: 0 or NULL) ----------------------------------
    // The stored value of persistent attribute id; a pointer value belongs to the caller.
    qz_value_t getAttrValue(int id);
    // malloc'ed copies (the caller frees them), NULL when unset.
    char* getHostName();
    char* getMode();
    uint64_t getHostUniversalId();
    uint32_t getAllowManageReqFlag();
    uint32_t getStatus() const;
    // The node's power status as reported (127 when unknown); in partition mode its
    // partition's status (127 for a node that is not tracked).
    uint32_t getPowerStatus();
    void resetChangedAttributes();
    ManagedNodeRccp* getManagedNodeRccp() const;

    // ---- the distributed-tables and partition work -----------------------------------------
    // The "SyncData" action (index 0), answered into response; invokeAction calls done().
    void syncData(ostrel_rmf::RMActionResponse* response, int index,
                  const qz_structured_data_t* input);
    // (Re)enters the node in the partition list (partition mode) when it is a partition, and
    // reports PowerStatus.
    void addPartitionEntry();

  protected:
    // Values of the dynamic attributes: the ConfigChanged word, Status, PowerStatus, a copy of
    // the ChangedAttributes list, and a copy of Mode ("" when none) for InstallStatus.
    qz_value_t dynamicValue(int32_t id, bool* freeAfter) override;

  private:
    friend class ManagedNodeRccp;
    struct WritePlan;

    // The checks of one attribute shared by both entry points; NULL when accepted.
    nimba::ErrorPtr _checkAttribute(const rm_attribute_value_t& a, WritePlan& plan,
                                    const char* logName);
    // Reads Hostname, UniversalId and every valid id of attrs into the plan, in one read.
    void _readStored(WritePlan& plan, const rm_attribute_value_t* attrs, unsigned count);
    // Marks an accepted attribute seen and appends it (and Name after a changed Hostname).
    void _accept(WritePlan& plan, const rm_attribute_value_t& a);
    void _append(WritePlan& plan, int32_t id, const qz_value_t* value);
    // Writes the plan's lists (registry, distributed table, groups, partitions); NULL when
    // written, else the error.
    nimba::ErrorPtr _write(WritePlan& plan, IdentityLock* held);
    // The reports after a successful write.
    void _report(const WritePlan& plan);
    // Reports ChangedAttributes with these names (while monitored, or for a node just defined,
    // which no registration monitors yet), then empties the list.
    void _reportChanged(const char* const* names, unsigned n, bool newNode = false)
        EXCLUDES(reportMutex_);
    // Empties the ChangedAttributes list.
    void _clearChanged() REQUIRES(reportMutex_);
    void _reportDyn(int32_t dynId);
    char* _getString(int id);

    // 38 slots; elements point into persResAttrs. Also held while the list is reported.
    nimba::Mutex reportMutex_;
    qz_array_t* changedAttributes_ PT_GUARDED_BY(reportMutex_) = nullptr;

    mutable nimba::Mutex statusMutex_;
    uint32_t status_ GUARDED_BY(statusMutex_) = managed_node::UnknownStatus;
    uint32_t powerStatus_ GUARDED_BY(statusMutex_) = managed_node::UnknownStatus;
};
