// One managed node: construction, the reads of its row, its dynamic attributes and their
// reports, the Status and PowerStatus setters and the action dispatcher. Attribute writes are
// in managed_node_update.cpp.
#include "domain/managed_node/managed_node_rcp.h"

#include <cstdlib>
#include <cstring>

#include "domain/managed_node/managed_node_rccp.h"
#include "domain/managed_node/managed_node_support.h"
#include "qz/values.h"

using namespace ostrel_rmf;
using namespace managed_node;

namespace {

constexpr size_t kChangedListBytes = sizeof(qz_array_t) + PersResAttrCount * sizeof(qz_value_t);
static_assert(kChangedListBytes == 312, "ChangedAttributes list: count, pad, 38 values");

}  // namespace

namespace {

const qz_resource_handle_t& checkedHandle(const qz_resource_handle_t* handle) {
    if (handle == nullptr)
        throw RMOperError("ManagedNodeRcp::ManagedNodeRcp", __LINE__, __FILE__, "no handle");
    return *handle;
}

tolmrm::FamilyRccp* checkedClass(RMRccp* rccp) {
    auto* family = dynamic_cast<tolmrm::FamilyRccp*>(rccp);
    if (family == nullptr)
        throw RMOperError("ManagedNodeRcp::ManagedNodeRcp", __LINE__, __FILE__, "no class");
    return family;
}

}  // namespace

ManagedNodeRcp::ManagedNodeRcp(const qz_resource_handle_t* handle, RMRccp* rccp, unsigned variety)
    : FamilyRcp(checkedHandle(handle), checkedClass(rccp), variety) {
    changedAttributes_ = static_cast<qz_array_t*>(std::malloc(kChangedListBytes));
    if (changedAttributes_ == nullptr)
        throw RMOperError("ManagedNodeRcp::ManagedNodeRcp", __LINE__, __FILE__, "malloc");
    std::memset(changedAttributes_, 0, kChangedListBytes);
}

ManagedNodeRcp::~ManagedNodeRcp() { std::free(changedAttributes_); }

ManagedNodeRccp* ManagedNodeRcp::getManagedNodeRccp() const {
    return static_cast<ManagedNodeRccp*>(getRccp());
}

// ---- reads of the row ----------------------------------------------------------------------

qz_value_t ManagedNodeRcp::getAttrValue(int id) {
    qz_value_t v{};
    if (!isPersResAttrId(id)) return v;
    try {
        const char* names[] = {persResAttrs[id].name};
        getManagedNodeRccp()->getTable()->getFieldsByKey(
            QZ_RSRC_HANDLE_PTR, handleKey(getResourceHandle()), 1, names, &v);
    } catch (const std::exception& e) {
        (void)e;  // a failed read answers "nothing", as the callers expect
        std::memset(&v, 0, sizeof v);
    }
    return v;
}

char* ManagedNodeRcp::_getString(int id) { return getAttrValue(id).ptr_char; }

char* ManagedNodeRcp::getHostName() { return _getString(HostnameId); }

char* ManagedNodeRcp::getMode() { return _getString(ModeId); }

uint64_t ManagedNodeRcp::getHostUniversalId() { return getAttrValue(UniversalIdId).val_uint64; }

uint32_t ManagedNodeRcp::getAllowManageReqFlag() {
    return getAttrValue(AllowManageRequestId).val_uint32;
}

uint32_t ManagedNodeRcp::getStatus() const {
    nimba::MutexLock lock(statusMutex_);
    return status_;
}

void ManagedNodeRcp::resetChangedAttributes() {
    nimba::MutexLock lock(reportMutex_);
    _clearChanged();
}

void ManagedNodeRcp::_clearChanged() { std::memset(changedAttributes_, 0, kChangedListBytes); }

// ---- reports -------------------------------------------------------------------------------

void ManagedNodeRcp::_reportDyn(int32_t dynId) { reportDynAttributeValues(&dynId, 1, nullptr); }

qz_value_t ManagedNodeRcp::dynamicValue(int32_t id, bool* freeAfter) {
    *freeAfter = false;
    qz_value_t v{};
    switch (id) {
        case StatusDynId:
            v.val_uint32 = getStatus();
            return v;
        case PowerStatusDynId:
            v.val_uint32 = getPowerStatus();
            return v;
        case ChangedAttributesDynId: {
            // A copy: the list is the node's and is emptied right after its report. Only a
            // client's report comes here: the node's own goes out from _reportChanged.
            nimba::MutexLock lock(reportMutex_);
            qz_value_t list{};
            list.ptr_array = changedAttributes_;
            if (qz_value_copy(QZ_CHAR_PTR_ARRAY, list, &v) != 0) throw ostrel_base::CNoMemory();
            *freeAfter = true;
            return v;
        }
        case InstallStatusDynId: {
            char* mode = getMode();
            v.ptr_char = mode != nullptr ? mode : strdup("");
            if (v.ptr_char == nullptr) throw ostrel_base::CNoMemory();
            *freeAfter = true;
            return v;
        }
        default:
            return FamilyRcp::dynamicValue(id, freeAfter);
    }
}

void ManagedNodeRcp::_reportChanged(const char* const* names, unsigned n, bool newNode) {
    if (n == 0) return;
    nimba::MutexLock lock(reportMutex_);
    // A node defined a moment ago is reported even unmonitored: the registrations that cover
    // its class meet it with this report and monitor it from here on. The list goes out as it
    // is, under its lock (the sink copies what it is given).
    if (!isResourceAttrMonitored(ChangedAttributesDynId) && !newNode) return;
    if (n > PersResAttrCount) n = PersResAttrCount;
    changedAttributes_->element_count = n;
    for (unsigned i = 0; i < n; ++i)
        changedAttributes_->elements[i].ptr_char = const_cast<char*>(names[i]);
    rm_attribute_value_t v{ChangedAttributesDynId, QZ_CHAR_PTR_ARRAY, {}};
    v.rm_value.ptr_array = changedAttributes_;
    try {
        notifyDynamicResourceAttrsModified(&v, 1);
    } catch (...) {
        _clearChanged();  // the list is empty between reports, whatever happened
        throw;
    }
    _clearChanged();
}

void ManagedNodeRcp::attrValChngNotification(qz_value_t value, int id) {
    if (!isPersResAttrId(id)) return;
    if (isResourceAttrNotified(id)) {
        rm_attribute_value_t v{id, persResAttrs[id].data_type, value};
        notifyPersistentResourceAttrsModified(&v, 1);
    }
    configChangedPulse();
    const char* name = persResAttrs[id].name;
    _reportChanged(&name, 1);
    if (id == ModeId) _reportDyn(InstallStatusDynId);
}

void ManagedNodeRcp::setHeartbeat(unsigned status) {
    {
        nimba::MutexLock lock(statusMutex_);
        if (status_ == status) return;
        status_ = status;
    }
    _reportDyn(StatusDynId);
}

void ManagedNodeRcp::setPowerStatus(unsigned status) {
    {
        nimba::MutexLock lock(statusMutex_);
        if (powerStatus_ == status) return;
        powerStatus_ = status;
    }
    _reportDyn(PowerStatusDynId);
}

// ---- actions -------------------------------------------------------------------------------

void ManagedNodeRcp::invokeAction(RMActionResponse* response, int32_t index,
                                  const qz_structured_data_t* input) {
    if (index == SyncDataActionIndex) {
        syncData(response, index, input);
    } else {
        nimba::ErrorPtr err(pkg_common_error(RM_COMMON_ERR_ACTION_INDEX, "invokeAction", nullptr));
        response->error(index, err.get());
    }
    response->done();
}
