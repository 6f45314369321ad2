// The resource control point: the framework's object for one resource. It is made with new and
// registers with its class control point in its constructor. A lookup hands it out reserved;
// deleteRcp() takes it out of every lookup at once and the object is destroyed at the last
// unreserve() (at once when nobody holds it). Never delete one with `delete`.
//
// The daemon's event sink hears of the object once the thread that made it is done with it
// (rmf/announcements.h: at that thread's next registry write or notification, or when the
// request, scheduled operation or callback it runs in returns), and of its removal at once
// (deleteRcp). So a constructor must neither write the registry nor notify.
//
// Every request handler has a base default that answers the common error 65545 (not
// supported) per element and completes the response; the report operations do nothing.
#pragma once

#include <atomic>
#include <cstdint>

#include "cu/thread_annotations.h"
#include "qz/types.h"
#include "rmf/responses.h"
#include "rmf/row_read.h"
#include "rmf/types.h"

namespace ostrel_rmf {

class RMRccp;
class RMRmcp;

class RMRcp {
  public:
    // Registers with rccp. Throws RMOperError when handle or rccp is NULL or the handle is
    // registered already.
    RMRcp(const qz_resource_handle_t* handle, RMRccp* rccp, uint32_t variety);
    RMRcp(const qz_resource_handle_t& handle, RMRccp* rccp, uint32_t variety)
        : RMRcp(&handle, rccp, variety) {}
    RMRcp(const RMRcp&) = delete;
    RMRcp& operator=(const RMRcp&) = delete;

    // ---- virtual slots, in order ---------------------------------------------------------
    virtual ~RMRcp();
    virtual void getAttributeValues(RMAttributeValueResponse* response, const int32_t* ids,
                                    uint32_t count);
    virtual void setAttributeValues(RMAttributeIdResponse* response,
                                    const rm_attribute_value_t* values, uint32_t count);
    virtual void invokeAction(RMActionResponse* response, int32_t index,
                              const qz_structured_data_t* input);
    virtual void enablePersResourceAttrsNotification(RMAttributeValueResponse* response,
                                                     const int32_t* ids, uint32_t count);
    virtual void disablePersResourceAttrsNotification(RMAttributeIdResponse* response,
                                                      const int32_t* ids, uint32_t count);
    virtual void reportPersAttributeValues(const int32_t* ids, uint32_t count,
                                           RMAttributeValueResponse* response);
    virtual void startMonitoringResourceAttrs(RMAttributeValueResponse* response,
                                              const rm_monitoring_data_t* items, uint32_t count);
    virtual void stopMonitoringResourceAttrs(RMAttributeIdResponse* response, const int32_t* ids,
                                             uint32_t count);
    virtual void reportDynAttributeValues(const int32_t* ids, uint32_t count,
                                          RMAttributeValueResponse* response);
    // Takes the object out of every lookup at once; it is destroyed at the last unreserve(), or
    // now when it is not reserved. A second call does nothing. An override must call the base.
    virtual void deleteRcp();
    // The current value of dynamic resource attribute id, as the resource answers it while it
    // is monitored, read without monitoring it (rmf/row_read.h): when the resource keeps the
    // value current whatever is monitored, take(value) is called with it and the answer is
    // true; false means it is known only through monitoring (start, report, stop). Base: false.
    virtual bool currentDynamicValue(int32_t id, const RMValueTake& take);

    // ---- services --------------------------------------------------------------------------
    const qz_resource_handle_t* getResourceHandle() const { return &handle_; }
    uint32_t getResourceVariety() const { return variety_; }
    RMRccp* getRccp() const { return rccp_; }
    RMRmcp* getRmcp() const;

    // Pins the object; every reserve() needs one unreserve(). unreserve() of the last holder of
    // a deleted object destroys it: the caller must not touch it afterwards.
    void reserve();
    void unreserve();
    bool isDeleted() const;
    // Its maker is done with it (the event sink has been or is being told of it): lookups find
    // the object from its base constructor on, but until then only the thread that made it may
    // call into it, since its derived constructor may still run.
    bool isWhole() const;

    // A client holds or monitors the resource. The WBX link counts its bindings.
    bool isBoundTo() const;
    void addBinding();
    void removeBinding();

    void notifyDynamicResourceAttrsModified(const rm_attribute_value_t* list, uint32_t count);
    void notifyPersistentResourceAttrsModified(const rm_attribute_value_t* list, uint32_t count);

  private:
    friend class RMRccp;
    // Marks the object deleted (it is out of the lookups); true when it must be destroyed now.
    bool markDeleted();

    qz_resource_handle_t handle_;
    RMRccp* rccp_;
    uint32_t variety_;

    mutable nimba::Mutex stateMutex_;
    uint32_t reservations_ GUARDED_BY(stateMutex_) = 0;
    uint32_t bindings_ GUARDED_BY(stateMutex_) = 0;
    // Set once under stateMutex_ (so that deletion and the last unreserve agree on who destroys
    // the object); read without it by isDeleted(), which many reads of a class ask per resource.
    std::atomic<bool> deleted_{false};
    bool whole_ GUARDED_BY(stateMutex_) = false;
};

}  // namespace ostrel_rmf
