// The node table's side of partition tracking: the set-up at start (callbacks, the nodes of
// the table that are partitions, the first refresh, the refresh schedule), the callbacks a
// refresh calls (power status reported, node removed), a node's (re)entry in the partition list
// and the power status the partition list gives. Outside partition mode the power status is
// the one last stored from the hardware daemon's events.
//
// Only real partitions are tracked: a node whose LParID, HWModel or HWSerialNum is unset or
// empty has no partition name and no entry, at start, at define and at every update, so that a
// refresh never removes a node that is no partition.
#include <cstdlib>
#include <memory>

#include "domain/managed_node/managed_node_rccp.h"
#include "domain/managed_node/managed_node_rcp.h"
#include "domain/managed_node/managed_node_support.h"
#include "frame/daemon_frame.h"

using namespace ostrel_rmf;
using namespace managed_node;

namespace {

// Minutes to the first refresh after start, and between the later ones.
constexpr uint32_t kFirstRefreshMinutes = 2;
constexpr uint32_t kRefreshMinutes = 5;

struct FreeString {
    void operator()(char* s) const { std::free(s); }
};
using String = std::unique_ptr<char, FreeString>;

}  // namespace

void ManagedNodeRccp::_startPartitionTracking() {
    partitionStatus_.setStatusChangeCB(PartitionStatusChangeCB, this);
    partitionStatus_.setDeleteCB(PartitionDeleteCB, this);
    partitionSchedule_ = std::make_unique<RMSchedule>(clock_);

    strent* hosts = nullptr;
    readHostList(&hosts);
    if (hosts != nullptr) {
        PartitionEntry* entries = nullptr;
        getPartitionInfo(&entries);
        partitionStatus_.addInitialHosts(entries);
        for (PartitionEntry* e = entries; e != nullptr;) {
            PartitionEntry* next = e->next;
            PartitionStatus::freePartitionEnt(e);
            e = next;
        }
        freestrlst(hosts);
    }
    partitionStatus_.updateStatus();
    powerStatusInterval_ = kFirstRefreshMinutes;
    schedulePowerStatusUpdates();
    powerStatusInterval_ = kRefreshMinutes;
}

void ManagedNodeRccp::readHostList(strent** out) {
    *out = nullptr;
    strent* tail = nullptr;
    std::unique_ptr<RMRowSelection> rows(resourceTable_->getMetadata());
    for (uint32_t i = 0; i < rows->getCount(); ++i) {
        char* host = nullptr;
        resourceTable_->getFieldsByIndexV(i, 1, "Hostname", &host);
        String owned(host);
        if (host == nullptr) continue;
        strent* e = createstrent(host);
        if (e == nullptr) {
            freestrlst(*out);
            *out = nullptr;
            throw RMOperError("ManagedNodeRccp::readHostList", __LINE__, __FILE__, "malloc");
        }
        if (tail == nullptr)
            *out = e;
        else
            tail->next = e;
        tail = e;
    }
}

void ManagedNodeRccp::getPartitionInfo(PartitionEntry** out) {
    *out = nullptr;
    PartitionEntry* tail = nullptr;
    std::unique_ptr<RMRowSelection> rows(resourceTable_->getMetadata());
    for (uint32_t i = 0; i < rows->getCount(); ++i) {
        char *host = nullptr, *lpar = nullptr, *model = nullptr, *serial = nullptr;
        resourceTable_->getFieldsByIndexV(i, 4, "Hostname", &host, "LParID", &lpar, "HWModel",
                                          &model, "HWSerialNum", &serial);
        String h(host), l(lpar), m(model), s(serial);
        String partition(makePartitionName(lpar, model, serial));
        if (host == nullptr || partition == nullptr) continue;  // no partition: not tracked
        auto* e = static_cast<PartitionEntry*>(std::malloc(sizeof(PartitionEntry)));
        if (e == nullptr) {
            tolmrminfo_trace("ManagedNodeRccp::getPartitionInfo: no memory for an entry");
            for (PartitionEntry* p = *out; p != nullptr;) {
                PartitionEntry* next = p->next;
                PartitionStatus::freePartitionEnt(p);
                p = next;
            }
            *out = nullptr;
            return;
        }
        *e = PartitionEntry{h.release(), partition.release(), PartitionStatus::kUnknown, nullptr};
        if (tail == nullptr)
            *out = e;
        else
            tail->next = e;
        tail = e;
    }
}

void ManagedNodeRccp::schedulePowerStatusUpdates() {
    if (partitionSchedule_ == nullptr) return;
    // The class's clock (the time of day, or the tests' manual clock).
    timespec when = clock_->now();
    when.tv_sec += static_cast<time_t>(powerStatusInterval_) * 60;
    if (partitionSchedule_->addOperation("NodePowerStatusUpdate", nodePowerStatusUpdate, this,
                                         when) == nullptr)
        tolmrminfo_trace("schedulePowerStatusUpdates: the refresh could not be scheduled");
}

void ManagedNodeRccp::PowerStatusChangeCB(strent* hosts) {
    for (strent* h = hosts; h != nullptr; h = h->next) {
        try {
            ManagedNodeRcp* rcp = getRcpByHostname(h->name);
            if (rcp == nullptr) continue;
            struct Unreserve {
                ManagedNodeRcp* r;
                ~Unreserve() { r->unreserve(); }
            } release{rcp};
            rcp->_reportDyn(PowerStatusDynId);
        } catch (const std::exception& e) {
            logCaughtError("PowerStatusChangeCB", e);
        }
    }
}

void nodePowerStatusUpdate(void* rccp) {
    auto* self = static_cast<ManagedNodeRccp*>(rccp);
    if (self == nullptr) return;
    if (self->isPartitionMode()) self->getPartitionStatus().updateStatus();
    self->schedulePowerStatusUpdates();
}

void PartitionStatusChangeCB(void* rccp, strent* hosts) {
    static_cast<ManagedNodeRccp*>(rccp)->PowerStatusChangeCB(hosts);
}

void PowerStatusChangeCBStub(void* rccp, strent* hosts) {
    static_cast<ManagedNodeRccp*>(rccp)->PowerStatusChangeCB(hosts);
}

void PartitionDeleteCB(void* rccp, char* host) {
    auto* self = static_cast<ManagedNodeRccp*>(rccp);
    if (self == nullptr || host == nullptr) return;
    qz_resource_handle_t handle{};
    try {
        ManagedNodeRcp* rcp = self->getRcpByHostname(host);
        if (rcp == nullptr) return;
        handle = *rcp->getResourceHandle();
        rcp->unreserve();
    } catch (const std::exception& e) {
        logCaughtError("PartitionDeleteCB", e);
        return;
    }
    tolmrminfo_trace("PartitionDeleteCB: removing node %s, its partition is inactive or gone",
                     host);
    self->removeResource(handle, 0);
}

void ManagedNodeRcp::addPartitionEntry() {
    ManagedNodeRccp* rccp = getManagedNodeRccp();
    String host(getHostName());
    String lpar(_getString(LParIDId)), model(_getString(HWModelId)),
        serial(_getString(HWSerialNumId));
    String partition(makePartitionName(lpar.get(), model.get(), serial.get()));
    if (host != nullptr && partition != nullptr)
        rccp->getPartitionStatus().addHost(host.get(), partition.get());
    _reportDyn(PowerStatusDynId);
}

uint32_t ManagedNodeRcp::getPowerStatus() {
    ManagedNodeRccp* rccp = getManagedNodeRccp();
    if (rccp != nullptr && rccp->isPartitionMode()) {
        String host(getHostName());
        if (host == nullptr) return UnknownStatus;
        return static_cast<uint32_t>(rccp->getPartitionStatus().getHostStatus(host.get()));
    }
    nimba::MutexLock lock(statusMutex_);
    return powerStatus_;
}
