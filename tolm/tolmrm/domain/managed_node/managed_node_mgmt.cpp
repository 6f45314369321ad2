// What a node's management request asks of the node table: create or update the node's
// resource, the one-shot permission AllowManageRequest (asked, then reset, by host name or by
// the handle of the node the request matched), Mode "Managed" after a successful request, and
// whether a name is another node's Hostname in any mix of cases.
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "domain/managed_node/managed_node_rccp.h"
#include "domain/managed_node/managed_node_rcp.h"
#include "domain/managed_node/managed_node_support.h"
#include "qz/select.h"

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
    return isAllowMngReq(hostname, universalId, nullptr, error);
}

int ManagedNodeRccp::isAllowMngReq(const char* hostname, uint64_t universalId,
                                   qz_resource_handle_t* matched, cu_error_t** error) {
    *error = nullptr;
    ManagedNodeRcp* rcp = hostExists(hostname, universalId, error);
    if (*error != nullptr) return 127;
    if (rcp == nullptr) return 0;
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

void ManagedNodeRccp::_resetAllowManageReq(ManagedNodeRcp& rcp) {
    bool cancelled = false;
    try {
        if (rcp.getAllowManageReqFlag() == 1) {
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
        cancelled = true;
    }
    if (cancelled) scheduleTableSync();
}

bool ManagedNodeRccp::hostnameTakenByOther(const char* name, const qz_resource_handle_t* self) {
    if (name == nullptr || *name == '\0') return true;
    // A regular expression that matches the name in any mix of cases, and nothing else.
    std::string pattern = "^";
    for (const char* c = name; *c != '\0'; ++c) {
        const unsigned char u = static_cast<unsigned char>(*c);
        if (std::isalpha(u)) {
            pattern += '[';
            pattern += static_cast<char>(std::tolower(u));
            pattern += static_cast<char>(std::toupper(u));
            pattern += ']';
        } else if (std::isdigit(u) || u == '-') {
            pattern += *c;
        } else if (u == '.') {
            pattern += "[.]";
        } else {
            return true;
        }
    }
    pattern += '$';
    const std::string select = "Hostname =~ " + qz::select::quote(pattern);
    RMBaseTable* sub = nullptr;
    bool taken = false;
    try {
        static const char* const kColumns[] = {"ResourceHandle"};
        sub = resourceTable_->select(kColumns, 1, select.c_str());
        std::unique_ptr<RMRowSelection> rows(sub->getMetadata());
        for (uint32_t i = 0; i < rows->getCount() && !taken; ++i) {
            qz_resource_handle_t* handle = nullptr;
            sub->getFieldsByIndexV(i, 1, "ResourceHandle", &handle);
            taken = handle == nullptr || self == nullptr ||
                    std::memcmp(handle, self, sizeof *handle) != 0;
            std::free(handle);
        }
    } catch (const std::exception& e) {
        logCaughtError("ManagedNodeRccp::hostnameTakenByOther", e);
        taken = true;
    }
    if (sub != nullptr) tree_->closeTable(sub);
    return taken;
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
        _nodeAttrChangeCB(*rcp->getResourceHandle());
    } catch (const std::exception& e) {
        logCaughtError("ManagedNodeRccp::reqNodeMgmtSuccCB", e);
    }
    // scheduleTableSync cancels a pending operation itself, so a node already Managed adds no
    // second one.
    scheduleTableSync();
    rcp->unreserve();
    tolmrminfo_trace("reqNodeMgmtSuccCB: Leaving for %s", hostname ? hostname : "");
}
