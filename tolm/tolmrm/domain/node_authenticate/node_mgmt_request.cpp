// "RequestNodeManagement": a node asks to be managed. In order:
//   1 shape (six fixed elements of fixed types), 2 the host-name lists of the pairs,
//   3 presence and form: host name, node id, public key, the lists' names, MTMS and digest of
//     a signed request; the host name must be one a node may have (NodeNameCheck),
//   4 permission (checkIfCanManage; the one-shot permission is claimed here), then the names
//     of the lists, and no name may be another node's Hostname,
//   5 the node's key under every name of list 1001, of list 1000, then its host name,
//   6 the server's public token, 7 the reply, 8 its digest, 9 the node's system data,
//   10 the node's resource created or updated, 11 the answer,
//   12 the permission reset on the node the request matched (when step 10 was reached; a
//      request that ended earlier gives its claim back unused),
//   13 after a successful answer: Mode "Managed", and for unsigned requests the remote-shell
//      worker.
// Every error of steps 1 to 11 is answered for the action index and ends the request.
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "domain/domain_classes.h"
#include "domain/managed_node/managed_node_rccp.h"
#include "domain/managed_node/managed_node_rcp.h"
#include "domain/node_authenticate/host_auth_calls.h"
#include "domain/node_authenticate/node_authenticate_attrs.h"
#include "domain/node_authenticate/node_authenticate_rccp.h"
#include "domain/node_authenticate/node_name_check.h"
#include "domain/node_authenticate/ssh_key_thread.h"
#include "domain/tolm_ctrl/tolm_ctrl_rccp.h"
#include "frame/daemon_helpers.h"
#include "host_names.h"
#include "qz/values.h"
#include "sd_signing.h"

using namespace node_authenticate;

namespace {

const char* const kOp = "reqNodeMgmt";
const char* const kKeyOp = "reqPublicKeyXchng";
const char* const kLogName = "NodeAuthenticateRccp::reqNodeMgmt";

const qz_data_type_t kFixedTypes[kFixedRequestElements] = {QZ_UINT32, QZ_BINARY_PTR, QZ_CHAR_PTR,
                                                           QZ_UINT64, QZ_CHAR_PTR,   QZ_BINARY_PTR};

nimba::ErrorPtr requestError(int errorId, int messageIndex, const char* label = kOp) {
    return nimba::ErrorPtr(pkg_error(errorId, messageIndex, label, nullptr));
}

bool sameHandle(const qz_resource_handle_t& a, const qz_resource_handle_t& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Every name of a list is a string (a NULL list has none).
bool namesPresent(const qz_array_t* list) {
    if (list == nullptr) return true;
    for (uint32_t i = 0; i < list->element_count; ++i)
        if (list->elements[i].ptr_char == nullptr) return false;
    return true;
}

using ReplyPtr = std::unique_ptr<qz_structured_data_t, void (*)(qz_structured_data_t*)>;

}  // namespace

struct NodeAuthenticateRccp::Request {
    const qz_structured_data_t* input = nullptr;
    uint32_t version = 0;
    const qz_binary_t* digest = nullptr;
    const char* host = nullptr;
    uint64_t nodeId = 0;
    const char* mtms = nullptr;
    const qz_binary_t* key = nullptr;
    qz_array_t* list1001 = nullptr;
    qz_array_t* list1000 = nullptr;

    bool isSigned() const { return version == kVersionSigned || version == kVersionSignedExtended; }
    bool isExtended() const {
        return version == kVersionUnsignedExtended || version == kVersionSignedExtended;
    }

    // Steps 1 and 2: NULL when the shape holds, else the error.
    nimba::ErrorPtr parse(const qz_structured_data_t* in) {
        input = in;
        if (in == nullptr || in->element_count < kFixedRequestElements)
            return nimba::ErrorPtr(pkg_error(kErrBadActionInput, kMsgActionFieldCount, kOp, nullptr,
                                             "RequestNodeManagement"));
        for (uint32_t i = 0; i < kFixedRequestElements; ++i)
            if (in->elements[i].data_type != kFixedTypes[i])
                return nimba::ErrorPtr(pkg_error(kErrBadActionInput, kMsgActionFieldType, kOp,
                                                 nullptr, "RequestNodeManagement"));
        version = in->elements[kElemVersion].value.val_uint32;
        digest = in->elements[kElemDigest].value.ptr_binary;
        host = in->elements[kElemHostname].value.ptr_char;
        nodeId = in->elements[kElemNodeId].value.val_uint64;
        mtms = in->elements[kElemMTMS].value.ptr_char;
        key = in->elements[kElemPublicKey].value.ptr_binary;
        getNodeNames(in, &list1001, &list1000);
        return nullptr;
    }
};

void NodeAuthenticateRccp::reqNodeMgmt(ostrel_rmf::RMActionResponse* response, int32_t index,
                                       const qz_structured_data_t* input) {
    tolmrminfo_trace("reqNodeMgmt: Entered");
    Request request;
    nimba::ErrorPtr err = request.parse(input);
    if (err != nullptr) {
        response->error(index, err.get());
        return;
    }
    ManageClaim claim;
    bool stored = false;  // step 10 was reached
    try {
        err = _manage(response, index, request, claim, stored);
    } catch (const std::exception& e) {
        err = logCaughtError(kLogName, e);
    }
    if (err != nullptr) response->error(index, err.get());
    tolmrminfo_trace("reqNodeMgmt: succ value is %d", err == nullptr ? 1 : 0);

    // The one-shot permission is used by a request that reached the node table, whatever came
    // of it, and only on the node the request matched (a failed rename leaves it under its old
    // name). A signed request uses it up as well. A request that ended earlier gives it back.
    ManagedNodeRccp* nodes = domain::managedNodes(getRmcp());
    if (stored && claim.matched && nodes != nullptr && (claim.claimed || request.isSigned()))
        nodes->resetAllowManageReqAttr(claim.handle);
    if (claim.claimed) _releaseClaim(claim.handle);
    if (err != nullptr || nodes == nullptr) return;

    nodes->reqNodeMgmtSuccCB(request.host);
    if (request.isSigned()) return;
    TolmCtrlRccp* ctrl = domain::tolmCtrl(getRmcp());
    if (ctrl == nullptr || ctrl->isRemoteShellSetupRequired() != 1) return;
    char* copy = strdup(request.host);
    sshKeyThread* worker = copy != nullptr ? new (std::nothrow) sshKeyThread(copy) : nullptr;
    if (worker == nullptr) {
        std::free(copy);
        tolmrminfo_trace("reqNodeMgmt: no memory for the remote-shell worker");
        return;
    }
    tolmrminfo_trace("Invoking thread to gather ssh key for %s", request.host);
    worker->start(nullptr);
    pthread_t tid;
    if (getRmcp()->startCallbackThread(&tid, worker) != 0) {
        tolmrminfo_trace("reqNodeMgmt: the remote-shell worker could not be started");
        delete worker;
    }
}

nimba::ErrorPtr NodeAuthenticateRccp::_manage(ostrel_rmf::RMActionResponse* response, int32_t index,
                                              const Request& r, ManageClaim& claim, bool& stored) {
    // Step 3: what the request must hold, and the node's host name.
    if (r.host == nullptr || *r.host == '\0' || r.nodeId == 0 || r.key == nullptr ||
        r.key->length == 0 || !namesPresent(r.list1001) || !namesPresent(r.list1000) ||
        (r.isSigned() && (r.mtms == nullptr || r.digest == nullptr)))
        return requestError(kErrBadActionInput, kMsgBadActionInput);
    const NodeNameCheck names;
    const NodeNameCheck::Verdict hostVerdict = names.check(r.host);
    if (hostVerdict != NodeNameCheck::Verdict::Accepted) {
        tolmrminfo_trace("reqNodeMgmt: the node's host name was refused: %s",
                         NodeNameCheck::verdictText(hostVerdict));
        return requestError(kErrBadActionInput, kMsgBadActionInput);
    }

    // Step 4: permission.
    {
        nimba::ErrorPtr checkError;
        const int allowed = _checkIfCanManage(r, claim, nimba::ErrorOut(checkError));
        if (allowed == 127) {
            tolmrmlog_error(kLogName, checkError.get());
            return requestError(kErrDomainFailure, kMsgRequestNotVerified);
        }
        if (allowed == 0)
            return nimba::ErrorPtr(
                pkg_error(kErrDomainFailure, kMsgManageNotAuthorized, kOp, nullptr, r.host));
    }
    // No node may take the name of another: the host name, then every name of the lists.
    ManagedNodeRccp* nodes = domain::managedNodes(getRmcp());
    const qz_resource_handle_t* self = claim.matched ? &claim.handle : nullptr;
    if (nodes != nullptr && nodes->hostnameTakenByOther(r.host, self)) {
        tolmrminfo_trace("reqNodeMgmt: %s is the host name of another node", r.host);
        return requestError(kErrBadActionInput, kMsgBadActionInput);
    }
    for (const qz_array_t* list : {r.list1001, r.list1000}) {
        for (uint32_t i = 0; list != nullptr && i < list->element_count; ++i) {
            const char* name = list->elements[i].ptr_char;
            const char* why = _nameRefusal(names, nodes, name, claim);
            if (why == nullptr) continue;
            tolmrminfo_trace("reqNodeMgmt: a name for the node's key was refused: %s", why);
            return nimba::ErrorPtr(
                pkg_error(kErrDomainFailure, kMsgStoreNodeKeyFailed, kOp, nullptr, name));
        }
    }

    // Step 5: the node's key under all its names.
    sec_buffer_s nodeKey{0, nullptr};
    NIMBA_COMMON::binary2sec(const_cast<qz_binary_t*>(r.key), &nodeKey);
    auto store = [&](const char* name) -> nimba::ErrorPtr {
        const int rc = HostAuthCalls::storeHostToken(name, &nodeKey);
        if (rc == 0) return nullptr;
        tolmrminfo_trace("sec_store_host_token failed with rc [%d]", rc);
        return nimba::ErrorPtr(
            pkg_error(kErrDomainFailure, kMsgStoreNodeKeyFailed, kOp, nullptr, name));
    };
    for (const qz_array_t* list : {r.list1001, r.list1000})
        for (uint32_t i = 0; list != nullptr && i < list->element_count; ++i)
            if (nimba::ErrorPtr e = store(list->elements[i].ptr_char)) return e;
    if (nimba::ErrorPtr e = store(r.host)) return e;

    // Step 6: the server's public token (released on every way out).
    HostToken token;
    if (const int rc = HostAuthCalls::getLocalhostToken(SEC_LOCALHOST_PUBLIC, &token); rc != 0) {
        tolmrminfo_trace("sec_get_localhost_token failed with rc [%d]", rc);
        return requestError(kErrDomainFailure, kMsgServerKeyFailed, kKeyOp);
    }

    // Step 7: the reply.
    qz_binary_t* tokenBinary = nullptr;
    if (const int rc = NIMBA_COMMON::sec2binary(token.get(), tokenBinary); rc != 0) {
        tolmrminfo_trace("sec2binary failed with rc %d", rc);
        return requestError(kErrDomainFailure, kMsgResponseFailed, kKeyOp);
    }
    ReplyPtr reply(_buildReply(r, tokenBinary), &freeResponseSD);
    if (reply == nullptr) return requestError(kErrDomainFailure, kMsgResponseFailed, kKeyOp);

    // Step 8: its digest.
    qz_binary_t* digest = nullptr;
    if (r.isSigned()) {
        nimba::ErrorPtr signError;
        digest = createSignature(r.mtms, &reply->elements[kReplySignedFirstElement],
                                 kReplySignedElementCount, nimba::ErrorOut(signError));
    } else {
        digest = qz_binary_new(nullptr, 0);
    }
    if (digest == nullptr) return requestError(kErrDomainFailure, kMsgResponseFailed);
    reply->elements[0].value.ptr_binary = digest;

    // Steps 9 to 11: the node's resource from its own data, and the answer.
    unsigned count = 0;
    rm_attribute_value_t* list = getNodeSystemData(r.input, &count);
    if (list == nullptr) return requestError(kErrDomainFailure, kMsgNodeCreateOrUpdateFailed);
    if (nodes == nullptr) {
        freeNodeSystemData(list, count);
        return requestError(kErrDomainFailure, kMsgNodeCreateOrUpdateFailed);
    }
    nimba::ErrorPtr nodeError;
    tolmrminfo_trace("reqNodeMgmt: Before createOrUpdateResourceRetNodeId");
    stored = true;
    try {
        (void)nodes->createOrUpdateResourceRetNodeId(r.host, r.nodeId, list, count,
                                                     nimba::ErrorOut(nodeError));
    } catch (...) {
        freeNodeSystemData(list, count);
        throw;
    }
    tolmrminfo_trace("reqNodeMgmt: After  createOrUpdateResourceRetNodeId");
    freeNodeSystemData(list, count);
    if (nodeError != nullptr) {
        tolmrmlog_error(kLogName, nodeError.get());
        return requestError(kErrDomainFailure, kMsgNodeCreateOrUpdateFailed);
    }
    response->result(index, reply.get());
    return nullptr;
}

int NodeAuthenticateRccp::checkIfCanManage(const qz_structured_data_t* input, cu_error_t** error) {
    *error = nullptr;
    Request request;
    if (request.parse(input) != nullptr) return 0;
    ManageClaim claim;
    const int allowed = _checkIfCanManage(request, claim, error);
    if (claim.claimed) _releaseClaim(claim.handle);
    return allowed;
}

int NodeAuthenticateRccp::_checkIfCanManage(const Request& r, ManageClaim& claim,
                                            cu_error_t** error) {
    *error = nullptr;
    ManagedNodeRccp* nodes = domain::managedNodes(getRmcp());
    if (r.isSigned()) {
        const int verified = verifySignature(r.mtms, &r.input->elements[kSignedFirstElement],
                                             kSignedElementCount, r.digest, error);
        if (verified != 1) return verified;
        // The node the request speaks of: its names and its permission are its own.
        if (nodes != nullptr) {
            ManagedNodeRcp* rcp = nodes->hostExists(r.host, r.nodeId, error);
            if (*error != nullptr) return 127;
            if (rcp != nullptr) {
                claim.matched = true;
                claim.handle = *rcp->getResourceHandle();
                rcp->unreserve();
            }
        }
        return 1;
    }
    if (r.version != kVersionUnsigned && r.version != kVersionUnsignedExtended) return 0;

    // Without the node table every node is unknown.
    int known = 0;
    if (nodes != nullptr) {
        qz_resource_handle_t matched{};
        known = nodes->isAllowMngReq(r.host, r.nodeId, &matched, error);
        if (known == 127) return 127;
        if (known != 0) {
            claim.matched = true;
            claim.handle = matched;
        }
        if (known == 2) {
            if (_claim(*nodes, matched)) {
                claim.claimed = true;
                return 2;
            }
            known = 1;  // another request of the node holds the permission
        }
    }
    TolmCtrlRccp* ctrl = domain::tolmCtrl(getRmcp());
    if (ctrl == nullptr || ctrl->isAddUnrecognizedNodeSet() != 1) return 0;
    return known == 1 ? 2 : 1;
}

bool NodeAuthenticateRccp::_claim(ManagedNodeRccp& nodes, const qz_resource_handle_t& handle) {
    nimba::MutexLock lock(claimsMutex_);
    for (const qz_resource_handle_t& h : claimed_)
        if (sameHandle(h, handle)) return false;
    // Read again under the lock: a request that used the permission resets it before it lets
    // its claim go, so a permission seen here is one nobody has used.
    auto* rcp = static_cast<ManagedNodeRcp*>(nodes.findAndReserveRcp(handle));
    if (rcp == nullptr) return false;
    const bool set = rcp->getAllowManageReqFlag() == 1;
    rcp->unreserve();
    if (set) claimed_.push_back(handle);
    return set;
}

void NodeAuthenticateRccp::_releaseClaim(const qz_resource_handle_t& handle) {
    nimba::MutexLock lock(claimsMutex_);
    for (auto it = claimed_.begin(); it != claimed_.end(); ++it) {
        if (sameHandle(*it, handle)) {
            claimed_.erase(it);
            return;
        }
    }
}

const char* NodeAuthenticateRccp::_nameRefusal(const NodeNameCheck& check, ManagedNodeRccp* nodes,
                                               const char* name, const ManageClaim& claim) const {
    const NodeNameCheck::Verdict verdict = check.check(name);
    if (verdict != NodeNameCheck::Verdict::Accepted) return NodeNameCheck::verdictText(verdict);
    if (nodes != nullptr &&
        nodes->hostnameTakenByOther(name, claim.matched ? &claim.handle : nullptr))
        return "the host name of another node";
    return nullptr;
}

qz_structured_data_t* NodeAuthenticateRccp::_buildReply(const Request& r,
                                                        qz_binary_t* tokenBinary) {
    const uint32_t size = r.isExtended() ? kExtendedReplyElements : kReplyElements;
    qz_structured_data_t* reply = qz_sd_new(size);
    if (reply == nullptr) {
        std::free(tokenBinary);
        return nullptr;
    }
    bool whole = true;
    auto put = [&](uint32_t i, qz_data_type_t type, qz_value_t value) {
        reply->elements[i].data_type = type;
        reply->elements[i].value = value;
    };
    auto putString = [&](uint32_t i, char* s) {
        whole = whole && s != nullptr;
        put(i, QZ_CHAR_PTR, qz_value_t{.ptr_char = s});
    };
    auto putNames = [&](uint32_t i, int rc, qz_array_t* names, const char* what) {
        if (rc != 0) {
            tolmrminfo_trace("reqNodeMgmt::%s rc=%d", what, rc);
            names = qz_array_new(0);
            whole = whole && names != nullptr;
        }
        put(i, QZ_CHAR_PTR_ARRAY, qz_value_t{.ptr_array = names});
    };

    put(0, QZ_BINARY_PTR, qz_value_t{.ptr_binary = nullptr});  // the digest, step 8
    uint64_t serverNodeId = 0;
    try {
        serverNodeId = getRmcp()->getNodeId();
    } catch (const std::exception& e) {
        logCaughtError(kLogName, e);
        whole = false;
    }
    put(1, QZ_UINT64, qz_value_t{.val_uint64 = serverNodeId});
    put(2, QZ_BINARY_PTR, qz_value_t{.ptr_binary = tokenBinary});
    TolmCtrlRccp* ctrl = domain::tolmCtrl(getRmcp());
    put(3, QZ_INT32, qz_value_t{.val_int32 = kKeyClusterTM});
    putString(4, ctrl != nullptr ? ctrl->getClusterTM() : strdup(""));
    put(5, QZ_INT32, qz_value_t{.val_int32 = kKeyClusterSNum});
    putString(6, ctrl != nullptr ? ctrl->getClusterSNum() : strdup(""));
    if (r.isExtended()) {
        qz_array_t* primary = nullptr;
        put(7, QZ_INT32, qz_value_t{.val_int32 = kKeyPrimaryHostnames});
        const int rcPrimary = NIMBA_COMMON::fetchLocalHostPrimaryHostnames(&primary, 0);
        putNames(8, rcPrimary, primary, "fetchLocalHostPrimaryHostnames");
        qz_array_t* connectivity = nullptr;
        put(9, QZ_INT32, qz_value_t{.val_int32 = kKeyConnectivityNames});
        const int rcConn = NIMBA_COMMON::fetchConnectivityNames(
            r.host, &connectivity, NIMBA_COMMON::CONNECTIVITY_HOSTNAME);
        putNames(10, rcConn, connectivity, "fetchConnectivityNames");
    }
    if (!whole) {
        freeResponseSD(reply);
        return nullptr;
    }
    return reply;
}
