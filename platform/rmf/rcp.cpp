// The resource control point: registration with its class, reservation and deferred deletion,
// bindings, notifications and the base defaults of the resource request handlers.
//
// Deletion: deleteRcp() first takes the object out of the class's map (under the map lock, so
// no lookup can find it afterwards), then marks it deleted under its own lock; whichever of
// deleteRcp() and unreserve() sees "deleted and not reserved" destroys it, exactly once.
//
// The event sink hears of a new object once its maker is done with it (the base constructor
// only defers the announcement, rmf/announcements.h), and of its removal at once.
#include "rmf/rcp.h"

#include "common_error.h"
#include "rm/rm.h"
#include "rmf/announcements.h"
#include "rmf/exceptions.h"
#include "rmf/rccp.h"
#include "rmf/rmcp.h"
#include "rmf_trace.h"

namespace ostrel_rmf {

namespace {

void announceRemoved(RMRccp* rccp, const qz_resource_handle_t& handle) {
    if (auto sink = rccp->getRmcp()->getEventSink()) sink->resourceRemoved(rccp, handle);
}

}  // namespace

RMRcp::RMRcp(const qz_resource_handle_t* handle, RMRccp* rccp, uint32_t variety)
    : handle_(handle ? *handle : qz_resource_handle_t{}), rccp_(rccp), variety_(variety) {
    if (handle == nullptr || rccp == nullptr) {
        throw RMOperError("RMRcp::RMRcp", __LINE__, __FILE__,
                          "a resource control point needs a handle and a class control point");
    }
    rccp_->registerRcp(this);
    RMRmcp* rmcp = rccp_->getRmcp();
    RMRccp* cls = rccp_;
    const qz_resource_handle_t h = handle_;
    try {
        // The derived constructor has still to run: the sink hears of the object when the
        // thread making it reaches its next settle point.
        detail::deferAnnouncement(cls, h, [rmcp, cls, h] {
            if (RMRcp* made = cls->findAndReserveRcp(&h)) {
                {
                    nimba::MutexLock lock(made->stateMutex_);
                    made->whole_ = true;
                }
                made->unreserve();
            }
            try {
                if (auto sink = rmcp->getEventSink()) sink->resourceMade(cls, h);
            } catch (const std::exception& e) {
                detail::rmfTrace("the event sink did not take a new resource: %s", e.what());
            }
        });
    } catch (...) {
        rccp_->unregisterRcp(this);
        throw;
    }
}

RMRcp::~RMRcp() {
    // Destroyed without deleteRcp() (a derived constructor threw): leave the lookups now.
    bool deleted;
    {
        nimba::MutexLock lock(stateMutex_);
        deleted = deleted_.load(std::memory_order_relaxed);
    }
    if (!deleted) {
        detail::cancelAnnouncements(rccp_, &handle_);
        if (rccp_->unregisterRcp(this)) announceRemoved(rccp_, handle_);
    }
}

RMRmcp* RMRcp::getRmcp() const { return rccp_->getRmcp(); }

void RMRcp::reserve() {
    nimba::MutexLock lock(stateMutex_);
    ++reservations_;
}

void RMRcp::unreserve() {
    bool destroy = false;
    {
        nimba::MutexLock lock(stateMutex_);
        if (reservations_ > 0) --reservations_;
        destroy = deleted_.load(std::memory_order_relaxed) && reservations_ == 0;
    }
    if (destroy) delete this;
}

bool RMRcp::isWhole() const {
    nimba::MutexLock lock(stateMutex_);
    return whole_;
}

bool RMRcp::isDeleted() const { return deleted_.load(std::memory_order_acquire); }

bool RMRcp::markDeleted() {
    nimba::MutexLock lock(stateMutex_);
    if (deleted_.load(std::memory_order_relaxed)) return false;
    deleted_.store(true, std::memory_order_release);
    return reservations_ == 0;
}

void RMRcp::deleteRcp() {
    detail::cancelAnnouncements(rccp_, &handle_);
    if (rccp_->unregisterRcp(this)) announceRemoved(rccp_, handle_);
    if (markDeleted()) delete this;
}

bool RMRcp::isBoundTo() const {
    nimba::MutexLock lock(stateMutex_);
    return bindings_ > 0;
}

void RMRcp::addBinding() {
    nimba::MutexLock lock(stateMutex_);
    ++bindings_;
}

void RMRcp::removeBinding() {
    nimba::MutexLock lock(stateMutex_);
    if (bindings_ > 0) --bindings_;
}

void RMRcp::notifyDynamicResourceAttrsModified(const rm_attribute_value_t* list, uint32_t count) {
    detail::settleAnnouncements();  // a resource made by this thread is heard of first
    if (auto sink = getRmcp()->getEventSink())
        sink->dynamicResourceAttrsModified(this, list, count);
}

void RMRcp::notifyPersistentResourceAttrsModified(const rm_attribute_value_t* list,
                                                  uint32_t count) {
    detail::settleAnnouncements();
    if (auto sink = getRmcp()->getEventSink()) {
        sink->persistentResourceAttrsModified(this, list, count);
    }
}

// ---- base defaults of the request handlers ---------------------------------------------------

void RMRcp::getAttributeValues(RMAttributeValueResponse* response, const int32_t* ids,
                               uint32_t count) {
    detail::notSupportedEach(response, ids, count);
}

void RMRcp::setAttributeValues(RMAttributeIdResponse* response, const rm_attribute_value_t* values,
                               uint32_t count) {
    detail::notSupportedEach(response, values, count);
}

void RMRcp::invokeAction(RMActionResponse* response, int32_t index,
                         const qz_structured_data_t* /*input*/) {
    detail::notSupportedAction(response, index);
}

void RMRcp::enablePersResourceAttrsNotification(RMAttributeValueResponse* response,
                                                const int32_t* ids, uint32_t count) {
    detail::notSupportedEach(response, ids, count);
}

void RMRcp::disablePersResourceAttrsNotification(RMAttributeIdResponse* response,
                                                 const int32_t* ids, uint32_t count) {
    detail::notSupportedEach(response, ids, count);
}

void RMRcp::reportPersAttributeValues(const int32_t* /*ids*/, uint32_t /*count*/,
                                      RMAttributeValueResponse* /*response*/) {}

void RMRcp::startMonitoringResourceAttrs(RMAttributeValueResponse* response,
                                         const rm_monitoring_data_t* items, uint32_t count) {
    detail::notSupportedEach(response, items, count);
}

void RMRcp::stopMonitoringResourceAttrs(RMAttributeIdResponse* response, const int32_t* ids,
                                        uint32_t count) {
    detail::notSupportedEach(response, ids, count);
}

void RMRcp::reportDynAttributeValues(const int32_t* /*ids*/, uint32_t /*count*/,
                                     RMAttributeValueResponse* /*response*/) {}

}  // namespace ostrel_rmf
