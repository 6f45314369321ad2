// Attribute writes of one managed node. Both entry points check each attribute the same way
// (range, repeat, variety, read-only, type, then the attribute's own rule) and build one plan:
// the write lists, the notification list and the flags. setAttributeValues answers refused
// attributes one by one and writes the rest; updateAttributeValues writes all or nothing and
// leaves out strings that did not change. A write goes to the row, the distributed node table,
// the node groups and partition tracking, and is then reported: the persistent notification,
// the ConfigChanged pulse, ChangedAttributes with the written names, InstallStatus for Mode.
//
// A request that names Hostname or UniversalId holds the class's identity lock from the check
// of that identity to the row write, so no other request can take the same name in between.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "domain/managed_node/identity_lock.h"
#include "domain/managed_node/managed_node_rccp.h"
#include "domain/managed_node/managed_node_rcp.h"
#include "domain/managed_node/managed_node_support.h"
#include "frame/host_names.h"
#include "qz/values.h"

using namespace ostrel_rmf;
using namespace managed_node;

struct ManagedNodeRcp::WritePlan {
    bool update = false;  // updateAttributeValues: skip unchanged strings
    unsigned char seen[AttrBitBytes] = {};
    const char* names[PersResAttrCount] = {};
    const qz_value_t* values[PersResAttrCount] = {};
    qz_data_type_t types[PersResAttrCount] = {};
    int32_t ids[PersResAttrCount] = {};
    unsigned n = 0;
    rm_attribute_value_t notify[PersResAttrCount] = {};
    unsigned nNotify = 0;

    // The node's stored values (updateAttributeValues; Hostname and UniversalId always).
    qz_value_t stored[PersResAttrCount] = {};
    bool haveStored[PersResAttrCount] = {};

    const char* newHost = nullptr;  // the changed host name, NULL when it does not change
    bool uidGiven = false;
    uint64_t newUid = 0;
    bool partition = false;
    bool modeGiven = false;      // Mode passed its checks (written, or unchanged in an update)
    bool hostUnchanged = false;  // set by the check of the current element

    const char* currentHost() const { return stored[HostnameId].ptr_char; }
    uint64_t currentUid() const { return stored[UniversalIdId].val_uint64; }

    ~WritePlan() {
        for (unsigned id = 0; id < PersResAttrCount; ++id)
            if (haveStored[id]) qz_value_free(persResAttrs[id].data_type, stored[id]);
    }
};

namespace {

bool namesIdentity(const rm_attribute_value_t* attrs, unsigned count) {
    for (unsigned i = 0; i < count; ++i)
        if (attrs[i].rm_attribute_id == HostnameId || attrs[i].rm_attribute_id == UniversalIdId)
            return true;
    return false;
}

bool sameText(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return std::strcmp(a, b) == 0;
}

}  // namespace

void ManagedNodeRcp::_readStored(WritePlan& plan, const rm_attribute_value_t* attrs,
                                 unsigned count) {
    bool want[PersResAttrCount] = {};
    want[HostnameId] = want[UniversalIdId] = true;
    for (unsigned i = 0; i < count; ++i)
        if (isPersResAttrId(attrs[i].rm_attribute_id)) want[attrs[i].rm_attribute_id] = true;
    const char* names[PersResAttrCount];
    int32_t ids[PersResAttrCount];
    unsigned n = 0;
    for (unsigned id = 0; id < PersResAttrCount; ++id) {
        if (!want[id] || id == ResourceHandleId) continue;
        names[n] = persResAttrs[id].name;
        ids[n++] = static_cast<int32_t>(id);
    }
    qz_value_t values[PersResAttrCount];
    getManagedNodeRccp()->getTable()->getFieldsByKey(
        QZ_RSRC_HANDLE_PTR, handleKey(getResourceHandle()), n, names, values);
    for (unsigned i = 0; i < n; ++i) {
        plan.stored[ids[i]] = values[i];
        plan.haveStored[ids[i]] = true;
    }
}

nimba::ErrorPtr ManagedNodeRcp::_checkAttribute(const rm_attribute_value_t& a, WritePlan& plan,
                                                const char* op) {
    plan.hostUnchanged = false;
    const int32_t id = a.rm_attribute_id;
    if (!isPersResAttrId(id))
        return nimba::ErrorPtr(pkg_common_error(RM_COMMON_ERR_BAD_ATTR_ID, op, nullptr));
    const RMPersAttrDefs& def = persResAttrs[id];
    if (testAttrBit(plan.seen, id))
        return nimba::ErrorPtr(
            pkg_error(kErrAttrRepeated, kMsgAttrRepeated, op, nullptr, def.name));
    const uint32_t variety = getResourceVariety();
    if (variety >= 32 || (def.variety_mask & (1u << variety)) == 0)
        return nimba::ErrorPtr(pkg_common_error(RM_COMMON_ERR_VARIETY, op, nullptr));
    if (def.properties & RM_ATTR_READ_ONLY)
        return nimba::ErrorPtr(pkg_common_error(RM_COMMON_ERR_READ_ONLY, op, nullptr));
    if (a.rm_data_type != def.data_type)
        return nimba::ErrorPtr(pkg_common_error(RM_COMMON_ERR_DATA_TYPE, op, nullptr));

    ManagedNodeRccp* rccp = getManagedNodeRccp();
    switch (id) {
        case HostnameId: {
            const char* h = a.rm_value.ptr_char;
            if (h != nullptr && *h != '\0' && sameText(h, plan.currentHost())) {
                plan.hostUnchanged = true;
                break;
            }
            // A NULL host name is an empty one; a new name outside the host-name rule is
            // refused like an empty one. A name stored before the rule was kept stays
            // writable as it is (the unchanged case above).
            if (!tolmrm::isNodeHostName(h))
                return nimba::ErrorPtr(
                    pkg_error(kErrInvalidRequest, kMsgInvalidHostname, op, nullptr));
            nimba::ErrorPtr err;
            int known = rccp->hostnameExists(h, nimba::ErrorOut(err));
            if (known < 0) return err;
            if (known == 1)
                return nimba::ErrorPtr(
                    pkg_error(kErrInvalidRequest, kMsgHostnameExists, op, nullptr, h));
            plan.newHost = h;
            plan.partition = true;
            break;
        }
        case HWTypeId:
        case HWModelId:
        case HWSerialNumId:
        case LParIDId:
            plan.partition = true;
            break;
        case UniversalIdId: {
            nimba::ErrorPtr err;
            if (a.rm_value.val_uint64 != plan.currentUid() &&
                rccp->universalIdExists(a.rm_value.val_uint64, nimba::ErrorOut(err)) == 1)
                return nimba::ErrorPtr(
                    pkg_error(kErrInvalidRequest, kMsgUniversalIdExists, op, nullptr));
            break;
        }
        case AllowManageRequestId:
            if (a.rm_value.val_uint32 > 1)
                return nimba::ErrorPtr(
                    pkg_error(kErrDomainFailure, kMsgBadAllowManageRequest, op, nullptr));
            break;
        case ModeId:
            plan.modeGiven = true;
            break;
        default:
            break;
    }
    return nullptr;
}

void ManagedNodeRcp::_append(WritePlan& plan, int32_t id, const qz_value_t* value) {
    const RMPersAttrDefs& def = persResAttrs[id];
    plan.names[plan.n] = def.name;
    plan.values[plan.n] = value;
    plan.types[plan.n] = def.data_type;
    plan.ids[plan.n++] = id;
    if (isResourceAttrNotified(id)) plan.notify[plan.nNotify++] = {id, def.data_type, *value};
}

void ManagedNodeRcp::_accept(WritePlan& plan, const rm_attribute_value_t& a) {
    const int32_t id = a.rm_attribute_id;
    setAttrBit(plan.seen, id);
    if (id == UniversalIdId) {
        plan.uidGiven = true;
        plan.newUid = a.rm_value.val_uint64;
    }
    _append(plan, id, &a.rm_value);
    if (id == HostnameId && plan.newHost != nullptr) {
        setAttrBit(plan.seen, NameId);
        _append(plan, NameId, &a.rm_value);
    }
}

nimba::ErrorPtr ManagedNodeRcp::_write(WritePlan& plan, IdentityLock* held) {
    ManagedNodeRccp* rccp = getManagedNodeRccp();
    // The host name the node had; kept apart from the plan's stored copy for the callbacks.
    std::unique_ptr<char, decltype(&std::free)> oldHost(
        plan.currentHost() ? strdup(plan.currentHost()) : nullptr, &std::free);
    const uint64_t oldUid = plan.currentUid();
    const uint64_t newUid = plan.uidGiven ? plan.newUid : oldUid;
    if (nimba::ErrorPtr err =
            rccp->_updateResourceData(getResourceHandle(), oldHost.get(), oldUid, plan.newHost,
                                      newUid, plan.names, plan.values, plan.types, plan.n, held))
        return err;
    if (held != nullptr && held->owns_lock()) held->unlock();
    // Stored: the groups and partition tracking follow, and the write is done whatever they do.
    if (plan.newHost != nullptr)
        followStoredChange("NodeGroupRccp::nodeDelOrChangeCB",
                           [&] { rccp->_nodeDelOrChangeCB(oldHost.get(), plan.newHost); });
    else
        followStoredChange("NodeGroupRccp::nodeAttrChangeCB",
                           [&] { rccp->_nodeAttrChangeCB(*getResourceHandle()); });
    if (rccp->isPartitionMode() && plan.partition) {
        followStoredChange("ManagedNodeRcp::addPartitionEntry", [&] {
            rccp->getPartitionStatus().removeHost(oldHost.get());
            addPartitionEntry();
        });
    }
    return nullptr;
}

void ManagedNodeRcp::_report(const WritePlan& plan) {
    followStoredChange("ManagedNodeRcp::report", [&] {
        if (plan.nNotify > 0) notifyPersistentResourceAttrsModified(plan.notify, plan.nNotify);
        configChangedPulse();
        _reportChanged(plan.names, plan.n);
        if (plan.modeGiven) _reportDyn(InstallStatusDynId);
    });
}

int ManagedNodeRcp::updateAttributeValues(const rm_attribute_value_t* attrs, unsigned count,
                                          cu_error_t** error) {
    *error = nullptr;
    try {
        WritePlan plan;
        plan.update = true;
        IdentityLock identity(getManagedNodeRccp()->identityMutex_, true);
        if (namesIdentity(attrs, count)) identity.lock();
        _readStored(plan, attrs, count);
        for (unsigned i = 0; i < count; ++i) {
            const rm_attribute_value_t& a = attrs[i];
            if (nimba::ErrorPtr err = _checkAttribute(a, plan, "updateAttributeValues")) {
                *error = err.release();
                return -1;
            }
            const int32_t id = a.rm_attribute_id;
            const bool unchanged =
                plan.hostUnchanged || (a.rm_data_type == QZ_CHAR_PTR && plan.haveStored[id] &&
                                       sameText(a.rm_value.ptr_char, plan.stored[id].ptr_char));
            if (unchanged) {
                setAttrBit(plan.seen, id);
                tolmrminfo_trace("Not updating id %d, No value change\n", id);
                continue;
            }
            _accept(plan, a);
        }
        if (plan.n == 0) {
            tolmrminfo_trace("No Attributes to be updated\n");
            return 0;
        }
        if (nimba::ErrorPtr err = _write(plan, &identity)) {
            *error = err.release();
            return -1;
        }
        _report(plan);
        return 0;
    } catch (const std::exception& e) {
        nimba::ErrorPtr err = logCaughtError("ManagedNodeRcp::updateAttributeValues", e);
        nimba::ErrorPtr earlier(*error);
        *error = err.release();
        return -1;
    }
}

void ManagedNodeRcp::setAttributeValues(RMAttributeIdResponse* response,
                                        const rm_attribute_value_t* attrs, uint32_t count) {
    WritePlan plan;
    bool written = false;
    uint32_t checked = 0;  // attributes answered or planned so far
    try {
        IdentityLock identity(getManagedNodeRccp()->identityMutex_, true);
        if (namesIdentity(attrs, count)) identity.lock();
        _readStored(plan, nullptr, 0);
        for (uint32_t i = 0; i < count; ++i) {
            const rm_attribute_value_t& a = attrs[i];
            if (nimba::ErrorPtr err = _checkAttribute(a, plan, "setAttributeValues")) {
                response->result(a.rm_attribute_id, err.get());
                ++checked;
                continue;
            }
            _accept(plan, a);
            ++checked;
        }
        if (plan.n > 0) {
            if (nimba::ErrorPtr err = _write(plan, &identity)) {
                for (unsigned i = 0; i < plan.n; ++i) response->result(plan.ids[i], err.get());
            } else {
                written = true;
            }
        }
    } catch (const std::exception& e) {
        nimba::ErrorPtr err = logCaughtError("ManagedNodeRcp::setAttributeValues", e);
        if (!written) {
            for (unsigned i = 0; i < plan.n; ++i) response->result(plan.ids[i], err.get());
            // Attributes the failure came before were neither checked nor written: they are
            // refused too, so that no attribute reads as written when it is not.
            for (uint32_t i = checked; i < count; ++i)
                response->result(attrs[i].rm_attribute_id, err.get());
        }
    }
    response->done();
    if (written) _report(plan);
}
