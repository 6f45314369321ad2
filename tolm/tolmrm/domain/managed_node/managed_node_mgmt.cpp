// What a node's management request asks of the node table: create or update the node's
// resource, the one-shot permission AllowManageRequest (asked, then reset, by host name or by
// the handle of the node the request matched), Mode "Managed" after a successful request, and
// whether a name is another node's Hostname in any mix of cases.
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "domain/managed_node/managed_node_rccp.h"
#include "domain/managed_node/managed_node_rcp.h"
#include "domain/managed_node/managed_node_support.h"

using namespace ostrel_rmf;
using namespace managed_node;

namespace {

// Writes one attribute of a node's row by its handle.
void writeByKey(ManagedNodeRccp& rccp, ManagedNodeRcp& rcp, int32_t id, qz_value_t value) {
    // The key points at the handle inside rcp, so the caller keeps rcp reserved during the call.
    // The id indexes persResAttrs for both name and type, so value must fill the matching union
    // member: val_uint32 for AllowManageRequest, ptr_char for Mode. Only the row is written; the
    // notifications and the table sync are left to the caller.
    const qz_value_t key = handleKey(rcp.getResourceHandle());
    const char* names[] = {persResAttrs[id].name};
    const qz_value_t* values[] = {&value};
    const qz_data_type_t types[] = {persResAttrs[id].data_type};
    rccp.getTable()->updateFieldsByKey(QZ_RSRC_HANDLE_PTR, key, 1, names, values, types);
}

}  // namespace

// The id returned is that of this daemon's own control point, not of the requesting node, and 0
// stands for failure with the reason in error.
uint64_t ManagedNodeRccp::createOrUpdateResourceRetNodeId(const char* hostname,
                                                          uint64_t universalId,
                                                          const rm_attribute_value_t* attrs,
                                                          unsigned count, cu_error_t** error) {
    *error = nullptr;
    uint64_t nodeId = 0;
    try {
        // Fetched before anything is changed, so a failure here leaves the node table as it was.
        nodeId = getRmcp()->getNodeId();
    } catch (const std::exception& e) {
        *error = logCaughtError("ManagedNodeRccp::createOrUpdateResourceRetNodeId", e).release();
        return 0;
    }
    // A NULL result means either no such node or that the name and the universal id match two
    // different nodes; only error tells them apart, and it must be tested before a create is
    // tried.
    ManagedNodeRcp* rcp = hostExists(hostname, universalId, error);
    if (*error != nullptr) return 0;
    if (rcp != nullptr) {
        int rc = rcp->updateAttributeValues(attrs, count, error);
        // Given back before rc is looked at, so a refused update does not keep the node reserved.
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
    return isAllowMngReq(hostname, universalId, nullptr, error);
}

// Answers 127 on an error, 0 when no node matches, 1 when the node exists without permission and 2
// when its AllowManageRequest is 1.
int ManagedNodeRccp::isAllowMngReq(const char* hostname, uint64_t universalId,
                                   qz_resource_handle_t* matched, cu_error_t** error) {
    *error = nullptr;
    ManagedNodeRcp* rcp = hostExists(hostname, universalId, error);
    if (*error != nullptr) return 127;
    if (rcp == nullptr) return 0;
    // Copied while the node is still reserved, so the caller can later reset the permission by
    // handle even when the match came from the universal id and the node's Hostname differs from
    // the name in the request.
    if (matched != nullptr) *matched = *rcp->getResourceHandle();
    const int answer = rcp->getAllowManageReqFlag() == 1 ? 2 : 1;
    rcp->unreserve();
    return answer;
}

void ManagedNodeRccp::resetAllowManageReqAttr(const char* hostname) {
    ManagedNodeRcp* rcp = getRcpByHostname(hostname);
    if (rcp == nullptr) return;
    _resetAllowManageReq(*rcp);
    rcp->unreserve();
}

void ManagedNodeRccp::resetAllowManageReqAttr(const qz_resource_handle_t& handle) {
    auto* rcp = static_cast<ManagedNodeRcp*>(findAndReserveRcp(handle));
    if (rcp == nullptr) return;
    _resetAllowManageReq(*rcp);
    rcp->unreserve();
}

// The caller holds the reservation on rcp and gives it back afterwards. A flag other than 1 leaves
// the row, the clients and the pending sync untouched.
void ManagedNodeRccp::_resetAllowManageReq(ManagedNodeRcp& rcp) {
    bool cancelled = false;
    try {
        if (rcp.getAllowManageReqFlag() == 1) {
            // The pending sync is taken off before the row changes, and cancelled records that a
            // new one is owed.
            removeTableSyncOp();
            cancelled = true;
            qz_value_t zero{};
            zero.val_uint32 = 0;
            writeByKey(*this, rcp, AllowManageRequestId, zero);
            rcp.attrValChngNotification(zero, AllowManageRequestId);
            _nodeAttrChangeCB(*rcp.getResourceHandle());
        }
    } catch (const std::exception& e) {
        logCaughtError("ManagedNodeRccp::resetAllowManageReqAttr", e);
        // Set here as well because the exception may have come from removeTableSyncOp itself,
        // before the flag was set; a sync is then scheduled anyway.
        cancelled = true;
    }
    if (cancelled) scheduleTableSync();
}

// True is the refusing answer: a null or empty name, a character other than a letter, digit, '-'
// or '.', and a failed look-up all count as taken. So "node_1" is taken whatever the table holds.
bool ManagedNodeRccp::hostnameTakenByOther(const char* name, const qz_resource_handle_t* self) {
    if (name == nullptr || *name == '\0') return true;
    for (const char* c = name; *c != '\0'; ++c) {
        // isalnum is undefined for negative values, which a plain char above 127 can be.
        const unsigned char u = static_cast<unsigned char>(*c);
        if (!std::isalnum(u) && u != '-' && u != '.') return true;
    }
    // One look-up in the table's case-folded index of Hostname: the rows holding the name in
    // any mix of cases.
    bool taken = false;
    try {
        static const char* const kColumns[] = {"ResourceHandle"};
        resourceTable_->visitRowsFolded(
            "Hostname", name, kColumns, 1, [&](const qz_value_t* const values[]) {
                const qz_resource_handle_t* handle =
                    values[0] != nullptr ? values[0]->ptr_rsrc_handle : nullptr;
                // The node's own row does not count: if self holds "NodeA", asking for "nodea"
                // finds only that row and answers false. With a null self, every row found counts.
                if (handle == nullptr || self == nullptr ||
                    std::memcmp(handle, self, sizeof *handle) != 0)
                    taken = true;
            });
    } catch (const std::exception& e) {
        logCaughtError("ManagedNodeRccp::hostnameTakenByOther", e);
        taken = true;
    }
    return taken;
}

void ManagedNodeRccp::reqNodeMgmtSuccCB(const char* hostname) {
    tolmrminfo_trace("reqNodeMgmtSuccCB: Entered for %s", hostname ? hostname : "");
    ManagedNodeRcp* rcp = getRcpByHostname(hostname);
    if (rcp == nullptr) return;
    try {
        std::unique_ptr<char, decltype(&std::free)> mode(rcp->getMode(), &std::free);
        // The comparison ignores case, so "managed" is left as it is; a missing Mode is written.
        if (mode == nullptr || strcasecmp(mode.get(), "Managed") != 0) {
            removeTableSyncOp();
            qz_value_t managed{};
            managed.ptr_char = const_cast<char*>("Managed");
            writeByKey(*this, *rcp, ModeId, managed);
            rcp->attrValChngNotification(managed, ModeId);
        }
        // Runs even when Mode was already "Managed", unlike the write and the client notification
        // above.
        _nodeAttrChangeCB(*rcp->getResourceHandle());
    } catch (const std::exception& e) {
        // Caught here so that the sync is still scheduled and the reservation given back after a
        // failed write.
        logCaughtError("ManagedNodeRccp::reqNodeMgmtSuccCB", e);
    }
    // scheduleTableSync cancels a pending operation itself, so a node already Managed adds no
    // second one.
    scheduleTableSync();
    rcp->unreserve();
    tolmrminfo_trace("reqNodeMgmtSuccCB: Leaving for %s", hostname ? hostname : "");
}
