// The class control point: the framework's object for one resource class. A class derives from
// RMRccp, hands its definitions to the framework in its constructor (setClassDefinitions) and
// overrides the request handlers its class implements. Every handler has a base default:
//   - enumerateResources lists the resource control points alive; validateResourceHandles
//     answers each handle by findRcpByHandle (65544 when unknown);
//   - enumerateSelectResources answers done() when the class has no resource, else the common
//     error 65545 (the class must implement selections over its table);
//   - every other request answers the common error 65545 (not supported) per element, or once,
//     and completes the response; the report operations do nothing.
//
// Resource control points register here when constructed. Lookups skip a deleted one at once.
// Lock order: the class's resource map lock, then a resource's own reservation lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cu/thread_annotations.h"
#include "qz/types.h"
#include "rmf/responses.h"
#include "rmf/row_read.h"
#include "rmf/types.h"

namespace ostrel_rmf {

class RMRmcp;
class RMRcp;
class RMBaseTable;
class RMCachedTable;

// The class's monitor object; the framework makes none, a class may hold and delete one.
class RMMonitor {
  public:
    virtual ~RMMonitor();
};

// The four attribute tables and the two action tables of a class. The tables are the class's
// static data: the framework keeps the pointers, never copies or frees them. An id (index) is
// the position in its table.
struct RMClassDefinitions {
    const RMPersAttrDefs* persClassAttrs = nullptr;
    uint32_t persClassAttrCount = 0;
    const RMDynAttrDefs* dynClassAttrs = nullptr;
    uint32_t dynClassAttrCount = 0;
    const RMPersAttrDefs* persResAttrs = nullptr;
    uint32_t persResAttrCount = 0;
    const RMDynAttrDefs* dynResAttrs = nullptr;
    uint32_t dynResAttrCount = 0;
    const RMActionDefs* classActions = nullptr;
    uint32_t classActionCount = 0;
    const RMActionDefs* resActions = nullptr;
    uint32_t resActionCount = 0;
};

class RMRccp {
  public:
    // Registers with rmcp, so that findRccpByName finds it at once. Throws RMOperError when rmcp
    // is NULL or the class is registered already.
    RMRccp(const char* className, rm_object_type objectType, RMRmcp* rmcp);

    // ---- virtual slots, in order ---------------------------------------------------------
    // Deletes the resource control points still registered, then unregisters.
    virtual ~RMRccp();
    virtual RMBaseTable* getClassTable();
    virtual RMMonitor* getMonitor();
    virtual void enumerateResources(RMEnumResourcesResponse* response);
    virtual void enumerateSelectResources(RMEnumResourcesResponse* response, const char* select);
    virtual void validateResourceHandles(RMValidateResourceHandlesResponse* response,
                                         const qz_resource_handle_t* handles, uint32_t count);
    virtual void defineResource(RMDefineResourceResponse* response,
                                const qz_structured_data_t* options,
                                const rm_attribute_value_t* values, uint32_t count);
    virtual void undefineResources(RMUndefineResourcesResponse* response,
                                   const qz_structured_data_t* options,
                                   const qz_resource_handle_t* handles, uint32_t count);
    virtual void refreshConfig(RMSimpleResponse* response);
    virtual void getClassAttributeValues(RMAttributeValueResponse* response, const int32_t* ids,
                                         uint32_t count);
    virtual void setClassAttributeValues(RMAttributeIdResponse* response,
                                         const rm_attribute_value_t* values, uint32_t count);
    virtual void invokeClassAction(RMActionResponse* response, int32_t index,
                                   const qz_structured_data_t* input);
    virtual void enablePersClassAttrsNotification(RMAttributeValueResponse* response,
                                                  const int32_t* ids, uint32_t count);
    virtual void disablePersClassAttrsNotification(RMAttributeIdResponse* response,
                                                   const int32_t* ids, uint32_t count);
    virtual void reportPersAttributeValues(const int32_t* ids, uint32_t count,
                                           RMAttributeValueResponse* response);
    virtual void startMonitoringClassAttrs(RMAttributeValueResponse* response,
                                           const rm_monitoring_data_t* items, uint32_t count);
    virtual void stopMonitoringClassAttrs(RMAttributeIdResponse* response, const int32_t* ids,
                                          uint32_t count);
    virtual void reportDynAttributeValues(const int32_t* ids, uint32_t count,
                                          RMAttributeValueResponse* response);
    virtual void coordinatorElected(RMSimpleResponse* response);
    // The daemon stops: end what this class's callback threads and schedules wait on (its
    // sessions, its schedules). RMRmcp::cleanup() calls it on every class, newest first, after
    // serving stopped and before it joins the callback threads and destroys any control
    // point; a daemon's own stop step may call it earlier. Called once per cleanup, never
    // from a request. Base: nothing.
    virtual void quiesce();
    // The read of many resources at once (rmf/row_read.h): the persistent attributes read.ids
    // of every resource the class's enumerate(Select)Resources would list for read.select, or
    // of read.handles, handed to sink in one pass. Answers false, having handed nothing, when
    // the class cannot read so; the caller then lists and reads each resource through its own
    // handlers. Throws as the registry does (a selection the table refuses). Base: false. A
    // class whose listing answers its resource table's rows and whose resources'
    // getAttributeValues answer their rows as stored overrides it with readTableRows.
    virtual bool readResourceRows(const RMRowRead& read, RMRowSink& sink);

    // ---- services --------------------------------------------------------------------------
    const char* getClassName() const { return className_.c_str(); }
    rm_object_type getObjectType() const { return objectType_; }
    RMRmcp* getRmcp() const { return rmcp_; }

    // Hands the class's definitions to the framework (call it in the constructor). The tables
    // must outlive the class control point.
    void setClassDefinitions(const RMClassDefinitions& definitions);
    const RMClassDefinitions& getClassDefinitions() const { return definitions_; }

    // The resource control point of a handle, not reserved; NULL when unknown or deleted.
    RMRcp* findRcpByHandle(const qz_resource_handle_t* handle);
    RMRcp* findRcpByHandle(const qz_resource_handle_t& handle) { return findRcpByHandle(&handle); }
    // The same, reserved (the caller calls unreserve()); NULL when unknown or deleted.
    RMRcp* findAndReserveRcp(const qz_resource_handle_t* handle);
    RMRcp* findAndReserveRcp(const qz_resource_handle_t& handle) {
        return findAndReserveRcp(&handle);
    }
    // findAndReserveRcp of many handles under one lock: out[i] for handles[i], NULL when unknown
    // or deleted. Handles in ascending order (rows made one after another) are found by one
    // walk instead of a search each: of the class's map for a few, of a copy of it in one
    // block (kept until the map changes) for many.
    std::vector<RMRcp*> findAndReserveRcps(const qz_resource_handle_t* handles, size_t n);
    // Every resource control point alive, each reserved (the caller unreserves each).
    std::vector<RMRcp*> reserveAllRcps();
    size_t rcpCount() const;

    // New resource handles, unique in the process and, with overwhelming likelihood, across
    // processes and restarts: `count` handles of `variety` into handles[0..count-1]. The first
    // word (flags) is reserved (0). Throws RMOperError for count 0 or handles NULL.
    void makeResourceHandles(uint32_t flags, uint32_t count, uint32_t variety,
                             qz_resource_handle_t* handles);
    // The same, for the class control point rccp (NULL: this one).
    void makeResourceHandles(RMRccp* rccp, uint32_t flags, uint32_t count, uint32_t variety,
                             qz_resource_handle_t* handles);
    // One new handle, returned (count must be 1; RMOperError otherwise).
    qz_resource_handle_t makeResourceHandles(uint32_t flags, uint32_t count, uint32_t variety);

    // The class's resource table (the framework keeps the pointer; the class owns the table).
    void setResourceTable(RMBaseTable* table);
    RMBaseTable* getResourceTable() const;

    // Notifications, handed to the daemon's event sink (nothing when none is set).
    void notifyResourcesUndefined(const qz_resource_handle_t* handles, uint32_t count);
    void notifyDynamicClassAttrsModified(const rm_attribute_value_t* list, uint32_t count);
    void notifyPersistentClassAttrsModified(const rm_attribute_value_t* list, uint32_t count);

  protected:
    // readResourceRows over the class's resource table (setResourceTable), keyed by a resource
    // handle column: the rows read.select matches, visited in pieces (RMBaseTable::openRows),
    // or read.handles' rows in one visit. False when the class has no resource table or the
    // table's key is no resource handle.
    bool readTableRows(const RMRowRead& read, RMRowSink& sink);

    // Deletes every resource control point still registered (deleteRcp on each). The framework
    // calls it before it destroys the class; a class may call it first in its destructor so that
    // the resources go while the class is whole.
    void deleteAllRcps();

  private:
    friend class RMRcp;
    friend class RMRmcp;
    void registerRcp(RMRcp* rcp);
    // Takes rcp out of the lookups; true when it was there.
    bool unregisterRcp(RMRcp* rcp);

    struct HandleLess {
        bool operator()(const qz_resource_handle_t& a, const qz_resource_handle_t& b) const;
    };
    // The map's entries in one block, as of one generation of the map.
    struct FlatRcps {
        uint64_t generation = 0;
        std::vector<std::pair<qz_resource_handle_t, RMRcp*>> entries;
    };
    // The block of the map as it is now, made again when the map has changed since.
    std::shared_ptr<const FlatRcps> flatRcpsLocked() REQUIRES_SHARED(rcpsMutex_);

    std::string className_;
    rm_object_type objectType_;
    RMRmcp* rmcp_;
    RMClassDefinitions definitions_;

    // Held shared to find and reserve (many threads find at once), exclusively to register
    // and unregister.
    mutable nimba::SharedMutex rcpsMutex_;
    std::map<qz_resource_handle_t, RMRcp*, HandleLess> rcps_ GUARDED_BY(rcpsMutex_);
    uint64_t rcpsGeneration_ GUARDED_BY(rcpsMutex_) = 0;  // counts the changes of rcps_
    nimba::Mutex flatMutex_;
    std::shared_ptr<const FlatRcps> flat_ GUARDED_BY(flatMutex_);
    RMBaseTable* resourceTable_ GUARDED_BY(rcpsMutex_) = nullptr;
};

}  // namespace ostrel_rmf
