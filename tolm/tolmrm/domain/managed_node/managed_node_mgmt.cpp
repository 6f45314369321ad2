// What a node's management request asks of the node table: create or update the node's
// resource, the one-shot permission AllowManageRequest (asked, then reset), and Mode "Managed"
// after a successful request.
#include <strings.h>

#include <cstdlib>
#include <memory>

#include "domain/managed_node/managed_node_rccp.h"
#include "domain/managed_node/managed_node_rcp.h"
#include "domain/managed_node/managed_node_support.h"

using namespace ostrel_rmf;
using namespace managed_node;

namespace {

// Writes one attribute of a node's row by its handle.
void writeByKey(ManagedNodeRccp& rccp, ManagedNodeRcp& rcp, int32_t id, qz_value_t value) {
    const qz_value_t key = handleKey(rcp.getResourceHandle());
    const char* names[] = {persResAttrs[id].name};
    const qz_value_t* values[] = {&value};
    const qz_data_type_t types[] = {persResAttrs[id].data_type};
    rccp.getTable()->updateFieldsByKey(QZ_RSRC_HANDLE_PTR, key, 1, names, values, types);
}

}  // namespace

uint64_t ManagedNodeRccp::createOrUpdateResourceRetNodeId(const char* hostname,
                                                          uint64_t universalId,
                                                          const rm_attribute_value_t* attrs,
                                                          unsigned count, cu_error_t** error) {
    *error = nullptr;
    uint64_t nodeId = 0;
    try {
        nodeId = getRmcp()->getNodeId();
    } catch (const std::exception& e) {
        *error = logCaughtError("ManagedNodeRccp::createOrUpdateResourceRetNodeId", e).release();
        return 0;
    }
    ManagedNodeRcp* rcp = hostExists(hostname, universalId, error);
    if (*error != nullptr) return 0;
    if (rcp != nullptr) {
        int rc = rcp->updateAttributeValues(attrs, count, error);
        rcp->unreserve();
        if (rc != 0) return 0;
    } else {
        qz_resource_handle_t* handle = createResource(nullptr, attrs, count, error);
        if (handle == nullptr) return 0;
        std::free(handle);
    }
    return nodeId;
}

int ManagedNodeRccp::isAllowMngReq(const char* hostname, uint64_t universalId, cu_error_t** error) {
    *error = nullptr;
    ManagedNodeRcp* rcp = hostExists(hostname, universalId, error);
    if (*error != nullptr) return 127;
    if (rcp == nullptr) return 0;
    const int answer = rcp->getAllowManageReqFlag() == 1 ? 2 : 1;
    rcp->unreserve();
    return answer;
}

void ManagedNodeRccp::resetAllowManageReqAttr(const char* hostname) {
    ManagedNodeRcp* rcp = getRcpByHostname(hostname);
    if (rcp == nullptr) return;
    bool cancelled = false;
    try {
        if (rcp->getAllowManageReqFlag() == 1) {
            removeTableSyncOp();
            cancelled = true;
            qz_value_t zero{};
            zero.val_uint32 = 0;
            writeByKey(*this, *rcp, AllowManageRequestId, zero);
            rcp->attrValChngNotification(zero, AllowManageRequestId);
            _nodeAttrChangeCB();
        }
    } catch (const std::exception& e) {
        logCaughtError("ManagedNodeRccp::resetAllowManageReqAttr", e);
        cancelled = true;
    }
    if (cancelled) scheduleTableSync();
    rcp->unreserve();
}

void ManagedNodeRccp::reqNodeMgmtSuccCB(const char* hostname) {
    tolmrminfo_trace("reqNodeMgmtSuccCB: Entered for %s", hostname ? hostname : "");
    ManagedNodeRcp* rcp = getRcpByHostname(hostname);
    if (rcp == nullptr) return;
    try {
        std::unique_ptr<char, decltype(&std::free)> mode(rcp->getMode(), &std::free);
        if (mode == nullptr || strcasecmp(mode.get(), "Managed") != 0) {
            removeTableSyncOp();
            qz_value_t managed{};
            managed.ptr_char = const_cast<char*>("Managed");
            writeByKey(*this, *rcp, ModeId, managed);
            rcp->attrValChngNotification(managed, ModeId);
        }
        _nodeAttrChangeCB();
    } catch (const std::exception& e) {
        logCaughtError("ManagedNodeRccp::reqNodeMgmtSuccCB", e);
    }
    // scheduleTableSync cancels a pending operation itself, so a node already Managed adds no
    // second one.
    scheduleTableSync();
    rcp->unreserve();
    tolmrminfo_trace("reqNodeMgmtSuccCB: Leaving for %s", hostname ? hostname : "");
}
