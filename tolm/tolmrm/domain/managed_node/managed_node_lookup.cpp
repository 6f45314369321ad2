// Lookups of the node table: by host name, by universal id, by a selection, the identity
// checks of define and update, the node a management request speaks of, and the list of all
// handles. Every node found is handed out reserved. Values enter selections only as quoted
// literals, so a host name holding quotes or operators finds only itself; the registry answers
// these one-column equality selections from its hash indexes, so a lookup costs the same with
// ten nodes or ten thousand.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "domain/managed_node/managed_node_rccp.h"
#include "domain/managed_node/managed_node_rcp.h"
#include "domain/managed_node/managed_node_support.h"
#include "qz/select.h"
#include "qz/values.h"

using namespace ostrel_rmf;

ManagedNodeRcp* ManagedNodeRccp::getRcpByHostname(const char* hostname) {
    if (hostname == nullptr || *hostname == '\0') return nullptr;
    std::string select = "Hostname == " + qz::select::quote(hostname);
    return getFirstRcpMatchSlctStr(select.c_str());
}

ManagedNodeRcp* ManagedNodeRccp::getRcpByUniversalId(uint64_t universalId) {
    if (universalId == 0) return nullptr;
    char select[48];
    std::snprintf(select, sizeof select, "UniversalId==0x%016llx",
                  static_cast<unsigned long long>(universalId));
    return getFirstRcpMatchSlctStr(select);
}

ManagedNodeRcp* ManagedNodeRccp::getFirstRcpMatchSlctStr(const char* select) {
    tolmrminfo_trace("getFirstRcpMatchSlctStr: Select String %s", select ? select : "");
    RMTree* tree = tree_;
    RMBaseTable* sub = nullptr;
    ManagedNodeRcp* found = nullptr;
    try {
        static const char* const kColumns[] = {"ResourceHandle"};
        sub = resourceTable_->select(kColumns, 1, select);
        std::unique_ptr<RMRowSelection> rows(sub->getMetadata());
        if (rows->getCount() > 0) {
            qz_resource_handle_t* handle = nullptr;
            sub->getFieldsByIndexV(0, 1, "ResourceHandle", &handle);
            if (handle != nullptr) {
                found = static_cast<ManagedNodeRcp*>(findAndReserveRcp(handle));
                std::free(handle);
            }
        }
    } catch (const std::exception& e) {
        logCaughtError("ManagedNodeRccp::getFirstRcpMatchSlctStr", e);
        found = nullptr;
    }
    if (sub != nullptr) tree->closeTable(sub);
    return found;
}

int ManagedNodeRccp::hostnameExists(const char* hostname, cu_error_t** error) {
    if (hostname == nullptr) return 0;
    if (*hostname == '\0') {
        *error = pkg_error(kErrInvalidRequest, kMsgInvalidHostname, "hostnameExists", nullptr);
        return -1;
    }
    ManagedNodeRcp* rcp = getRcpByHostname(hostname);
    if (rcp == nullptr) return 0;
    rcp->unreserve();
    return 1;
}

int ManagedNodeRccp::universalIdExists(uint64_t universalId, cu_error_t** error) {
    (void)error;
    if (universalId == 0) return 0;
    ManagedNodeRcp* rcp = getRcpByUniversalId(universalId);
    if (rcp == nullptr) return 0;
    rcp->unreserve();
    return 1;
}

ManagedNodeRcp* ManagedNodeRccp::hostExists(const char* hostname, uint64_t universalId,
                                            cu_error_t** error) {
    ManagedNodeRcp* u = getRcpByUniversalId(universalId);
    ManagedNodeRcp* h = getRcpByHostname(hostname);
    if (u == nullptr) return h;
    char* uHost = u->getHostName();
    const bool same = uHost != nullptr && hostname != nullptr && std::strcmp(uHost, hostname) == 0;
    std::free(uHost);
    if (same || h == nullptr) {
        if (h != nullptr) h->unreserve();
        return u;
    }
    u->unreserve();
    h->unreserve();
    *error = pkg_error(kErrTwoNodesMatch, kMsgTwoNodesMatch, "hostExists", nullptr);
    return nullptr;
}

qz_array_t* ManagedNodeRccp::getAllRsrcHandles() {
    qz_array_t* list = nullptr;
    try {
        std::unique_ptr<RMRowSelection> rows(resourceTable_->getMetadata());
        const uint32_t count = rows->getCount();
        list = qz_array_new(count);
        if (list == nullptr) throw ostrel_base::CNoMemory();
        for (uint32_t i = 0; i < count; ++i) {
            qz_resource_handle_t* handle = nullptr;
            resourceTable_->getFieldsByIndexV(i, 1, "ResourceHandle", &handle);
            list->elements[i].ptr_rsrc_handle = handle;
        }
        return list;
    } catch (const std::exception& e) {
        if (list != nullptr) qz_array_free(QZ_RSRC_HANDLE_PTR_ARRAY, list);
        logCaughtError("ManagedNodeRccp::getAllRsrcHandles", e);
        return nullptr;
    }
}
