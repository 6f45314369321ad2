// XELO.TolmCtrl's resource control point: the checked write of the domain settings. See
// tolm_ctrl_rcp.h.
#include "domain/tolm_ctrl/tolm_ctrl_rcp.h"

#include <memory>
#include <optional>
#include <vector>

#include "domain/tolm_ctrl/tolm_ctrl_attrs.h"
#include "domain/tolm_ctrl/tolm_ctrl_rccp.h"
#include "frame/daemon_helpers.h"
#include "rmf/exceptions.h"

using namespace tolm_ctrl;

namespace {
constexpr int kTraceCtorEntry = 97;
constexpr int kTraceCtorExit = 98;
constexpr int kTraceDtorEntry = 95;
constexpr int kTraceDtorExit = 96;
constexpr int kTraceWrite = 102;
// Exclusive upper bound: 59 is accepted and 60 is refused.
constexpr uint32_t kRegSyncDelayLimit = 60;

// The message of a value the attribute does not accept, or 0.
int valueCheck(const rm_attribute_value_t& element) {
    // Each case reads the union member that belongs to its attribute, so the element's data type
    // must have been checked before this is called.
    switch (element.rm_attribute_id) {
        case AddUnrecognizedNodesId:
            return element.rm_value.val_uint32 > 1 ? kMsgBadAddUnrecognized : 0;
        case RemoteShellId:
            return (element.rm_value.ptr_char == nullptr || element.rm_value.ptr_char[0] == '\0')
                       ? kMsgBadRemoteShell
                       : 0;
        case SetupRemoteShellId:
            return element.rm_value.val_uint32 > 1 ? kMsgBadSetupRemoteShell : 0;
        case RegSyncDelayId:
            return (element.rm_value.val_uint32 == 0 ||
                    element.rm_value.val_uint32 >= kRegSyncDelayLimit)
                       ? kMsgBadRegSyncDelay
                       : 0;
        default:
            return 0;  // ClusterTM and ClusterSNum take any value of their type
    }
}
}  // namespace

// The base gets the same class pointer; tolmCtrl_ keeps it under its concrete type to reach the
// settings mutex and the cached flag. It is not owned.
TolmCtrlRcp::TolmCtrlRcp(const qz_resource_handle_t& handle, TolmCtrlRccp* rccp, uint32_t variety)
    : tolmrm::FamilyRcp(handle, rccp, variety), tolmCtrl_(rccp) {
    traceId(TraceInfo, kTraceCtorEntry);
    traceId(TraceInfo, kTraceCtorExit);
}

TolmCtrlRcp::~TolmCtrlRcp() {
    traceId(TraceInfo, kTraceDtorEntry);
    traceId(TraceInfo, kTraceDtorExit);
}

// Judges each element on its own, then writes all accepted ones together. A refused element gets
// its error at once and does not stop the others: with AddUnrecognizedNodes 1 and RegSyncDelay 60,
// the first is written and the second is answered with an error.
void TolmCtrlRcp::setAttributeValues(ostrel_rmf::RMAttributeIdResponse* response,
                                     const rm_attribute_value_t* values, uint32_t count) {
    std::vector<const char*> names;
    std::vector<const qz_value_t*> valuePtrs;
    std::vector<qz_data_type_t> types;
    std::vector<int32_t> writtenIds;
    std::vector<rm_attribute_value_t> notifyList;
    std::vector<bool> written(kPersResAttrCount, false);
    std::optional<uint32_t> addUnrecognized;
    for (uint32_t i = 0; i < count; ++i) {
        const rm_attribute_value_t& element = values[i];
        const int32_t id = element.rm_attribute_id;
        traceIdValue(TraceInfo, kTraceWrite, static_cast<uint32_t>(id));
        nimba::ErrorPtr err;
        // The order of the checks matters. The id must be proved valid first because the later
        // branches index written and persResAttrs with it, and the data type must match before
        // valueCheck reads the union.
        if (!tolmrm::isValidAttrId(persResAttrs, kPersResAttrCount, id)) {
            err.reset(pkg_common_error(RM_COMMON_ERR_BAD_ATTR_ID, "setAttributeValues", 0));
        } else if (written[id]) {
            err.reset(pkg_error(kErrAttrRepeated, kMsgAttrRepeated, "setAttributeValues", 0,
                                persResAttrs[id].name));
        } else if (!tolmrm::varietyHas(persResAttrs[id].variety_mask, getResourceVariety())) {
            err.reset(pkg_common_error(RM_COMMON_ERR_VARIETY, "setAttributeValues", 0));
        } else if ((persResAttrs[id].properties & RM_ATTR_READ_ONLY) != 0) {
            err.reset(pkg_common_error(RM_COMMON_ERR_READ_ONLY, "setAttributeValues", 0));
        } else if (element.rm_data_type != persResAttrs[id].data_type) {
            err.reset(pkg_common_error(RM_COMMON_ERR_DATA_TYPE, "setAttributeValues", 0));
        } else if (int message = valueCheck(element); message != 0) {
            err.reset(pkg_error(kErrDomainFailure, message, "setAttributeValues", 0));
        }
        if (err) {
            response->result(id, err.get());
            continue;
        }
        // Marked only on acceptance, so a refused value does not block a later one: RegSyncDelay
        // 60 then 30 writes 30, while 30 then 40 writes 30 and refuses 40 as repeated.
        written[id] = true;
        names.push_back(persResAttrs[id].name);
        // Points into the caller's array, which works because element is a reference and not a
        // loop-local copy.
        valuePtrs.push_back(&element.rm_value);
        types.push_back(element.rm_data_type);
        writtenIds.push_back(id);
        if (id == AddUnrecognizedNodesId) addUnrecognized = element.rm_value.val_uint32;
        if (isResourceAttrNotified(id)) notifyList.push_back(element);
    }
    if (!names.empty()) {
        try {
            // The stored setting and the cached flag change together or not at all.
            nimba::MutexLock lock(tolmCtrl_->settingsWriteMutex());
            writeOwnRow(static_cast<uint32_t>(names.size()), names.data(), valuePtrs.data(),
                        types.data());
            // Reached only if the write did not throw, so a failed write leaves the old flag. The
            // optional tells a written 0, which must clear the flag, from a request without this
            // attribute.
            if (addUnrecognized) tolmCtrl_->storeAddUnrecognizedFlagLocked(*addUnrecognized);
        } catch (const std::exception& e) {
            nimba::ErrorPtr err = logCaughtError("TolmCtrlRcp::setAttributeValues", e);
            // The values went out in one call, so its failure is reported for every accepted id;
            // refused ids already have their own error.
            for (int32_t id : writtenIds) response->result(id, err.get());
            // Emptying both lists suppresses the notification and the pulse below, since nothing
            // was changed.
            names.clear();
            notifyList.clear();
        }
    }
    // Runs on every normal path, even for an empty request or one whose elements were all refused.
    // The settings mutex is already released here, so neither the response nor the notifications
    // run under it.
    response->done();
    if (!notifyList.empty())
        notifyPersistentResourceAttrsModified(notifyList.data(),
                                              static_cast<uint32_t>(notifyList.size()));
    // names is still filled only after a successful write, so the pulse also follows when none of
    // the written attributes is notified.
    if (!names.empty()) configChangedPulse();
}
