// The class control point: registration with the daemon's control point, the resource map
// behind the lookups and reservation, resource handles, the definitions hand-over, the
// notifications and the base defaults of every request handler.
#include "rmf/rccp.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "common_error.h"
#include "rm/rm.h"
#include "rmf/announcements.h"
#include "rmf/exceptions.h"
#include "rmf/rcp.h"
#include "rmf/rmcp.h"

namespace ostrel_rmf {

using detail::commonError;

// Keeps the map from resource handle to control point for one class and serves requests that a
// derived class does not override. Objects enter through registerRcp() as they are constructed and
// leave through unregisterRcp() when deleted. Lookups share rcpsMutex_, changes take it
// exclusively, and a lookup that reserves does so while still holding it. Large batches use a flat
// copy of the map, kept valid by a generation number that changes with the map. Notifications
// settle deferred announcements before they reach the event sink.
RMMonitor::~RMMonitor() = default;

// Orders by header first, then by the id bytes as unsigned values. The batch lookup relies on this
// being the same order in the map, the flat block and its own comparisons.
bool RMRccp::HandleLess::operator()(const qz_resource_handle_t& a,
                                    const qz_resource_handle_t& b) const {
    if (a.header != b.header) return a.header < b.header;
    return std::memcmp(a.id, b.id, sizeof a.id) < 0;
}

// The initialiser list runs before the checks, so a null className is replaced there first.
// Registration comes last: a constructor that throws on its arguments has registered nothing.
RMRccp::RMRccp(const char* className, rm_object_type objectType, RMRmcp* rmcp)
    : className_(className ? className : ""), objectType_(objectType), rmcp_(rmcp) {
    if (rmcp_ == nullptr || className == nullptr) {
        throw RMOperError("RMRccp::RMRccp", __LINE__, __FILE__,
                          "a class control point needs a class name and a control point");
    }
    rmcp_->registerRccp(this);
}

RMRccp::~RMRccp() {
    // The objects go first, while this map and rmcp_ are still usable, because deleteRcp() calls
    // back into both. An object that a request still holds is destroyed later, and its destructor
    // skips the class once it is marked deleted.
    deleteAllRcps();
    detail::cancelAnnouncements(this, nullptr);  // of resources made but never settled
    rmcp_->unregisterRccp(this);
}

void RMRccp::deleteAllRcps() {
    // Reserved while collected, so that none can go away between the lookup and its deletion;
    // the last unreserve destroys each (now, unless a request still holds it).
    for (RMRcp* rcp : reserveAllRcps()) {
        rcp->deleteRcp();
        rcp->unreserve();
    }
}

// ---- base defaults of the request handlers ---------------------------------------------------

RMBaseTable* RMRccp::getClassTable() { return nullptr; }
RMMonitor* RMRccp::getMonitor() { return nullptr; }

void RMRccp::enumerateResources(RMEnumResourcesResponse* response) {
    std::vector<qz_resource_handle_t> handles;
    {
        // The handles are copied under the lock and sent after it is released, so the response is
        // never called with the map locked. A resource removed in between may still be listed.
        nimba::SharedLock lock(rcpsMutex_);
        for (auto& [handle, rcp] : rcps_) handles.push_back(handle);
    }
    for (const qz_resource_handle_t& h : handles) response->addHandle(&h);
    response->done();
}

void RMRccp::enumerateSelectResources(RMEnumResourcesResponse* response, const char* /*select*/) {
    // With no resources the answer is empty whatever the selection says, so it can be given
    // without evaluating it.
    if (rcpCount() == 0) {
        response->done();
        return;
    }
    nimba::ErrorPtr err = commonError(RM_COMMON_ERR_NOT_SUPPORTED);
    response->error(err.get());
}

void RMRccp::validateResourceHandles(RMValidateResourceHandlesResponse* response,
                                     const qz_resource_handle_t* handles, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        // The object is not reserved, so the pointer may only be compared with nullptr here;
        // another thread could be deleting the object.
        if (findRcpByHandle(&handles[i]) != nullptr) {
            response->result(&handles[i], nullptr);
        } else {
            nimba::ErrorPtr err = commonError(RM_COMMON_ERR_BAD_HANDLE);
            response->result(&handles[i], err.get());
        }
    }
    response->done();
}

void RMRccp::defineResource(RMDefineResourceResponse* response,
                            const qz_structured_data_t* /*options*/,
                            const rm_attribute_value_t* /*values*/, uint32_t /*count*/) {
    nimba::ErrorPtr err = commonError(RM_COMMON_ERR_NOT_SUPPORTED);
    response->result(nullptr, err.get());
}

void RMRccp::undefineResources(RMUndefineResourcesResponse* response,
                               const qz_structured_data_t* /*options*/,
                               const qz_resource_handle_t* handles, uint32_t count) {
    nimba::ErrorPtr err = commonError(RM_COMMON_ERR_NOT_SUPPORTED);
    for (uint32_t i = 0; i < count; ++i) response->result(&handles[i], err.get());
    response->done();
}

void RMRccp::refreshConfig(RMSimpleResponse* response) {
    nimba::ErrorPtr err = commonError(RM_COMMON_ERR_NOT_SUPPORTED);
    response->done(err.get());
}

void RMRccp::getClassAttributeValues(RMAttributeValueResponse* response, const int32_t* ids,
                                     uint32_t count) {
    detail::notSupportedEach(response, ids, count);
}

void RMRccp::setClassAttributeValues(RMAttributeIdResponse* response,
                                     const rm_attribute_value_t* values, uint32_t count) {
    detail::notSupportedEach(response, values, count);
}

void RMRccp::invokeClassAction(RMActionResponse* response, int32_t index,
                               const qz_structured_data_t* /*input*/) {
    detail::notSupportedAction(response, index);
}

void RMRccp::enablePersClassAttrsNotification(RMAttributeValueResponse* response,
                                              const int32_t* ids, uint32_t count) {
    detail::notSupportedEach(response, ids, count);
}

void RMRccp::disablePersClassAttrsNotification(RMAttributeIdResponse* response, const int32_t* ids,
                                               uint32_t count) {
    detail::notSupportedEach(response, ids, count);
}

void RMRccp::reportPersAttributeValues(const int32_t* /*ids*/, uint32_t /*count*/,
                                       RMAttributeValueResponse* /*response*/) {}

void RMRccp::startMonitoringClassAttrs(RMAttributeValueResponse* response,
                                       const rm_monitoring_data_t* items, uint32_t count) {
    detail::notSupportedEach(response, items, count);
}

void RMRccp::stopMonitoringClassAttrs(RMAttributeIdResponse* response, const int32_t* ids,
                                      uint32_t count) {
    detail::notSupportedEach(response, ids, count);
}

void RMRccp::reportDynAttributeValues(const int32_t* /*ids*/, uint32_t /*count*/,
                                      RMAttributeValueResponse* /*response*/) {}

void RMRccp::coordinatorElected(RMSimpleResponse* response) {
    nimba::ErrorPtr err = commonError(RM_COMMON_ERR_NOT_SUPPORTED);
    response->done(err.get());
}

void RMRccp::quiesce() {}

// ---- services ----------------------------------------------------------------------------------

void RMRccp::setClassDefinitions(const RMClassDefinitions& definitions) {
    definitions_ = definitions;
}

// The result is not reserved. Unless the caller knows by other means that the object stays alive,
// it must use findAndReserveRcp() instead.
RMRcp* RMRccp::findRcpByHandle(const qz_resource_handle_t* handle) {
    if (handle == nullptr) return nullptr;
    nimba::SharedLock lock(rcpsMutex_);
    auto it = rcps_.find(*handle);
    return it == rcps_.end() ? nullptr : it->second;
}

RMRcp* RMRccp::findAndReserveRcp(const qz_resource_handle_t* handle) {
    if (handle == nullptr) return nullptr;
    nimba::SharedLock lock(rcpsMutex_);
    auto it = rcps_.find(*handle);
    if (it == rcps_.end()) return nullptr;
    // Reserving under the map lock closes the gap between lookup and use: deleteRcp() needs the
    // lock exclusively to remove the object, and afterwards sees the reservation and leaves the
    // destruction to unreserve(). The caller owes one unreserve().
    it->second->reserve();
    return it->second;
}

// Returns the map's entries as one sorted block, reusing the last one if the map has not changed.
// The caller must hold rcpsMutex_, shared at least, for the generation and the entries to belong
// together. The shared pointer keeps a block alive for its reader even after another replaces it.
std::shared_ptr<const RMRccp::FlatRcps> RMRccp::flatRcpsLocked() {
    {
        nimba::MutexLock lock(flatMutex_);
        if (flat_ != nullptr && flat_->generation == rcpsGeneration_) return flat_;
    }
    // The map cannot change while its lock is shared: the block made is of this generation.
    auto flat = std::make_shared<FlatRcps>();
    flat->generation = rcpsGeneration_;
    flat->entries.reserve(rcps_.size());
    for (const auto& [handle, rcp] : rcps_) flat->entries.emplace_back(handle, rcp);
    // flatMutex_ is not held while the block is built, so two threads may each build one. Both are
    // of the same generation, and it does not matter which stays.
    nimba::MutexLock lock(flatMutex_);
    flat_ = flat;
    return flat;
}

// Result i belongs to handle i, and is nullptr if that handle is unknown. A handle given twice is
// reserved twice, so the caller owes one unreserve() for each non-null entry. Any order of handles
// works, but ascending ones are found fastest.
std::vector<RMRcp*> RMRccp::findAndReserveRcps(const qz_resource_handle_t* handles, size_t n) {
    // A few steps forward from the last handle found before a search of its own.
    constexpr size_t kWalk = 8;
    // From this many handles on, the map's block is walked: its entries lie one after another
    // in memory, where the map's nodes are a cache miss each.
    constexpr size_t kFlatFrom = 32;
    // Objects asked for this many ahead of their reservation, whose first touch is a cache
    // miss each.
    constexpr size_t kAhead = 8;
    std::vector<RMRcp*> out(n, nullptr);
    HandleLess less;
    nimba::SharedLock lock(rcpsMutex_);
    if (n >= kFlatFrom) {
        std::shared_ptr<const FlatRcps> flat = flatRcpsLocked();
        const auto& e = flat->entries;
        auto below = [&](const std::pair<qz_resource_handle_t, RMRcp*>& entry,
                         const qz_resource_handle_t& h) { return less(entry.first, h); };
        // Starting at the end makes the first handle take the binary search.
        size_t at = e.size();
        for (size_t i = 0; i < n; ++i) {
            const qz_resource_handle_t& h = handles[i];
            bool found = false;
            // Walking forward is right only if this handle is greater than the previous one, since
            // the position is the lower bound of that one. With keys 1 to 20, handles 3 and 5 need
            // two steps; from 3 to 15 the walk stops after eight steps at key 11, still below 15,
            // so found stays false and the binary search takes over.
            if (at < e.size() && i > 0 && less(handles[i - 1], h)) {
                for (size_t step = 0; step < kWalk && at < e.size() && less(e[at].first, h); ++step)
                    ++at;
                found = at == e.size() || !less(e[at].first, h);
            }
            if (!found) at = std::lower_bound(e.begin(), e.end(), h, below) - e.begin();
            // The position holds the first entry not below h. It is a match only if h is not below
            // that entry either; otherwise the handle is unknown and out[i] stays nullptr.
            if (at < e.size() && !less(h, e[at].first)) out[i] = e[at].second;
        }
    } else {
        // Small batches do the same walk and search on the map itself, which avoids building a
        // block for a few handles.
        auto it = rcps_.end();
        for (size_t i = 0; i < n; ++i) {
            const qz_resource_handle_t& h = handles[i];
            bool found = false;
            if (it != rcps_.end() && i > 0 && less(handles[i - 1], h)) {
                for (size_t step = 0; step < kWalk && it != rcps_.end() && less(it->first, h);
                     ++step) {
                    ++it;
                }
                found = it == rcps_.end() || !less(it->first, h);
            }
            if (!found) it = rcps_.lower_bound(h);
            if (it != rcps_.end() && !less(h, it->first)) out[i] = it->second;
        }
    }
    // Reservations are made after all allocations, so running out of memory above leaves no object
    // reserved. The map lock is still held, which keeps the found pointers valid until they are
    // reserved.
    for (size_t i = 0; i < n; ++i) {
        if (i + kAhead < n && out[i + kAhead] != nullptr) {
            __builtin_prefetch(out[i + kAhead]);
            __builtin_prefetch(reinterpret_cast<const char*>(out[i + kAhead]) + 64);
        }
        if (out[i] != nullptr) out[i]->reserve();
    }
    return out;
}

std::vector<RMRcp*> RMRccp::reserveAllRcps() {
    nimba::SharedLock lock(rcpsMutex_);
    std::vector<RMRcp*> all;
    // Room is made before the first reservation, so push_back() cannot fail and leave an object
    // reserved that the caller never hears of.
    all.reserve(rcps_.size());
    for (auto& [handle, rcp] : rcps_) {
        rcp->reserve();
        all.push_back(rcp);
    }
    return all;
}

size_t RMRccp::rcpCount() const {
    nimba::SharedLock lock(rcpsMutex_);
    return rcps_.size();
}

// Called from the RMRcp base constructor, so lookups can find the object before its derived
// constructor has run.
void RMRccp::registerRcp(RMRcp* rcp) {
    nimba::ExclusiveLock lock(rcpsMutex_);
    ++rcpsGeneration_;
    // For a handle already present emplace() leaves the map as it was, and the exception ends the
    // construction of the second object. The generation was raised anyway, which costs at most one
    // rebuild of the flat block.
    if (!rcps_.emplace(*rcp->getResourceHandle(), rcp).second) {
        throw RMOperError("RMRcp::RMRcp", __LINE__, __FILE__,
                          "the resource handle has a resource control point already");
    }
}

// Returns true only to the call that really removed the object, so that its removal is announced
// once.
bool RMRccp::unregisterRcp(RMRcp* rcp) {
    nimba::ExclusiveLock lock(rcpsMutex_);
    auto it = rcps_.find(*rcp->getResourceHandle());
    // Comparing the pointer keeps an object from removing another one that is registered under the
    // same handle.
    if (it == rcps_.end() || it->second != rcp) return false;
    rcps_.erase(it);
    // Without this the flat block would still count as current and hand out a pointer to the
    // removed object.
    ++rcpsGeneration_;
    return true;
}

namespace {

// Eight bytes that differ between processes (and restarts), and a counter within the process:
// together they never repeat in one process and collide across processes only by chance of
// 2^-64.
struct HandleSource {
    unsigned char prefix[8];
    std::atomic<uint64_t> counter{1};

    HandleSource() {
        // If the system gives no random bytes, the prefix is mixed from the time and the process
        // id instead.
        if (getrandom(prefix, sizeof prefix, 0) != static_cast<ssize_t>(sizeof prefix)) {
            timespec ts{};
            clock_gettime(CLOCK_REALTIME, &ts);
            uint64_t mix = (static_cast<uint64_t>(ts.tv_sec) << 32) ^
                           static_cast<uint64_t>(ts.tv_nsec) ^
                           (static_cast<uint64_t>(getpid()) << 16);
            std::memcpy(prefix, &mix, sizeof prefix);
        }
    }
};

HandleSource& handleSource() {
    // Created at first use and shared by all classes, so handles from different class control
    // points draw on one counter.
    static HandleSource source;
    return source;
}

}  // namespace

void RMRccp::makeResourceHandles(uint32_t /*flags*/, uint32_t count, uint32_t variety,
                                 qz_resource_handle_t* handles) {
    if (count == 0 || handles == nullptr) {
        throw RMOperError("makeResourceHandles", __LINE__, __FILE__,
                          "no room for the resource handles");
    }
    HandleSource& source = handleSource();
    for (uint32_t i = 0; i < count; ++i) {
        // The atomic increment gives each handle its own number, even when several threads make
        // handles at once.
        uint64_t n = source.counter.fetch_add(1);
        qz_resource_handle_t& h = handles[i];
        h.header = variety;
        std::memcpy(h.id, source.prefix, 8);
        // The counter is stored with its highest byte first: 258 (0x0102) puts 1 in id[14] and 2
        // in id[15]. Byte comparison thus follows the numbers, and handles made later in a process
        // sort after earlier ones of the same variety.
        for (int b = 0; b < 8; ++b) h.id[8 + b] = static_cast<unsigned char>(n >> (56 - 8 * b));
    }
}

void RMRccp::makeResourceHandles(RMRccp* rccp, uint32_t flags, uint32_t count, uint32_t variety,
                                 qz_resource_handle_t* handles) {
    (rccp ? rccp : this)->makeResourceHandles(flags, count, variety, handles);
}

// Returns by value, so there is room for one handle only; other counts are refused.
qz_resource_handle_t RMRccp::makeResourceHandles(uint32_t flags, uint32_t count, uint32_t variety) {
    if (count != 1) {
        throw RMOperError("makeResourceHandles", __LINE__, __FILE__,
                          "one handle is returned at a time");
    }
    qz_resource_handle_t h{};
    makeResourceHandles(flags, 1, variety, &h);
    return h;
}

void RMRccp::setResourceTable(RMBaseTable* table) {
    nimba::ExclusiveLock lock(rcpsMutex_);
    resourceTable_ = table;
}

RMBaseTable* RMRccp::getResourceTable() const {
    nimba::SharedLock lock(rcpsMutex_);
    return resourceTable_;
}

void RMRccp::notifyResourcesUndefined(const qz_resource_handle_t* handles, uint32_t count) {
    // Deferred announcements go out first, so that the sink does not hear of the end of a resource
    // before it has heard of its making. Without a sink the notification is dropped.
    detail::settleAnnouncements();
    if (auto sink = rmcp_->getEventSink()) sink->resourcesUndefined(this, handles, count);
}

void RMRccp::notifyDynamicClassAttrsModified(const rm_attribute_value_t* list, uint32_t count) {
    detail::settleAnnouncements();
    if (auto sink = rmcp_->getEventSink()) sink->dynamicClassAttrsModified(this, list, count);
}

void RMRccp::notifyPersistentClassAttrsModified(const rm_attribute_value_t* list, uint32_t count) {
    detail::settleAnnouncements();
    if (auto sink = rmcp_->getEventSink()) sink->persistentClassAttrsModified(this, list, count);
}

}  // namespace ostrel_rmf
