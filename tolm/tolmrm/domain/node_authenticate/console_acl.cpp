// "setACL" and "clearACL": a node of a machine the console lists has its access entries and
// its public key set up on this server, and cleared again, with a message signed by its
// machine's console key. In order, for both:
//   1 shape: the fixed elements of their types, none of them NULL (NodePublicKey not empty),
//     optional host lists A (access entries and key) and B (key only) as string arrays whose
//     names are not NULL; refused with 98304 and 2655-200,
//   2 the digest over the fixed elements after it, with the key of the node's MTMS; a wrong
//     digest or an unknown machine is 2655-201,
//   3 every name (the node's host name and both lists) must be a name a node may have
//     (NodeNameCheck: no name of this server) and no other managed node's Hostname; 2655-200,
// all before anything is written. Then setACL makes its signed reply (2655-204 when it cannot),
// writes the access entries (2655-202 when the file or WBX's refresh fails) and stores the key
// (2655-202 when that fails; the access entries are then removed again), and answers the reply.
// clearACL removes the access entries and deletes the key under every name, going on after a
// failure, and answers 2655-202 when anything but a missing entry or token failed (a host that
// has none counts as cleared: nodes repeat the request); it answers no result element.
//
// The host authentication library is called through HostAuthCalls (its process-wide lock); no
// lock of this class is held then.
#include <cstdlib>
#include <memory>
#include <string>

#include "domain/domain_classes.h"
#include "domain/managed_node/managed_node_rccp.h"
#include "domain/managed_node/managed_node_rcp.h"
#include "domain/node_authenticate/host_auth_calls.h"
#include "domain/node_authenticate/node_authenticate_attrs.h"
#include "domain/node_authenticate/node_authenticate_rccp.h"
#include "domain/node_authenticate/node_name_check.h"
#include "frame/daemon_frame.h"
#include "frame/daemon_helpers.h"
#include "host_names.h"
#include "qz/values.h"
#include "sd_signing.h"
#include "sec/sec.h"

using namespace node_authenticate;

namespace {

constexpr int kTraceSetACLEntry = 39;
constexpr int kTraceSetACLExit = 40;
constexpr int kTraceClearACLEntry = 41;
constexpr int kTraceClearACLExit = 42;

const char* const kSetACLLabel = "NodeAuthenticateRccp::setACL";
const char* const kClearACLLabel = "NodeAuthenticateRccp::clearACL";

// Positions of the two actions' elements.
enum SetACLElement : uint32_t {
    kSetDigest = 0,
    kSetLParID = 1,
    kSetMTMS = 2,
    kSetPublicKey = 3,
    kSetHostname = 4,
    kSetFixed = 5,  // then optional list A (5) and list B (6)
};
enum ClearACLElement : uint32_t {
    kClearDigest = 0,
    kClearLParID = 1,
    kClearMTMS = 2,
    kClearHostname = 3,
    kClearFixed = 4,  // then optional list A (4) and list B (5)
};

const qz_data_type_t kSetACLTypes[kSetFixed] = {QZ_BINARY_PTR, QZ_CHAR_PTR, QZ_CHAR_PTR,
                                                QZ_BINARY_PTR, QZ_CHAR_PTR};
const qz_data_type_t kClearACLTypes[kClearFixed] = {QZ_BINARY_PTR, QZ_CHAR_PTR, QZ_CHAR_PTR,
                                                    QZ_CHAR_PTR};

// The reply of "setACL": the server's token and its signature, then (with a list) the
// server's canonical name and its name on the way to the node.
constexpr uint32_t kSetACLReply = 2;
constexpr uint32_t kSetACLReplyWithNames = 4;

nimba::ErrorPtr actionError(int message, const char* label) {
    return nimba::ErrorPtr(pkg_error(kErrInvalidRequest, message, label, nullptr));
}

bool listHasNames(const qz_array_t* list) { return list != nullptr && list->element_count > 0; }

// The fixed elements are there with their types and values, and the optional lists at `first`
// and `first + 1` are string arrays without NULL names (a NULL array is no list).
struct ConsoleInput {
    const qz_structured_data_t* sd = nullptr;
    const qz_array_t* listA = nullptr;
    const qz_array_t* listB = nullptr;

    bool parse(const qz_structured_data_t* in, const qz_data_type_t* types, uint32_t fixed) {
        sd = in;
        if (in == nullptr || in->element_count < fixed) return false;
        for (uint32_t i = 0; i < fixed; ++i) {
            const qz_structured_data_element_t& e = in->elements[i];
            if (e.data_type != types[i]) return false;
            if (e.data_type == QZ_CHAR_PTR && e.value.ptr_char == nullptr) return false;
            if (e.data_type == QZ_BINARY_PTR && e.value.ptr_binary == nullptr) return false;
        }
        const qz_array_t** lists[] = {&listA, &listB};
        for (uint32_t k = 0; k < 2; ++k) {
            const uint32_t i = fixed + k;
            if (i >= in->element_count || in->elements[i].data_type != QZ_CHAR_PTR_ARRAY) continue;
            const qz_array_t* a = in->elements[i].value.ptr_array;
            for (uint32_t n = 0; a != nullptr && n < a->element_count; ++n)
                if (a->elements[n].ptr_char == nullptr) return false;
            *lists[k] = a;
        }
        return true;
    }
    const char* text(uint32_t i) const { return sd->elements[i].value.ptr_char; }
};

}  // namespace

const char* NodeAuthenticateRccp::_refusedConsoleName(const char* host, const qz_array_t* listA,
                                                      const qz_array_t* listB) {
    const NodeNameCheck names;
    if (names.check(host) != NodeNameCheck::Verdict::Accepted) return host;
    // The node's own entry in the node table, when it has one, may carry its names.
    ManagedNodeRccp* nodes = domain::managedNodes(getRmcp());
    qz_resource_handle_t self{};
    bool known = false;
    if (nodes != nullptr) {
        if (ManagedNodeRcp* rcp = nodes->getRcpByHostname(host)) {
            self = *rcp->getResourceHandle();
            known = true;
            rcp->unreserve();
        }
    }
    for (const qz_array_t* list : {listA, listB}) {
        for (uint32_t i = 0; list != nullptr && i < list->element_count; ++i) {
            const char* name = list->elements[i].ptr_char;
            if (names.check(name) != NodeNameCheck::Verdict::Accepted) return name;
            if (nodes != nullptr && nodes->hostnameTakenByOther(name, known ? &self : nullptr))
                return name;
        }
    }
    return nullptr;
}

int NodeAuthenticateRccp::setACL(ostrel_rmf::RMActionResponse* response, int32_t index,
                                 const qz_structured_data_t* input) {
    traceId(TraceInfo, kTraceSetACLEntry);
    nimba::ErrorPtr err = _setACL(response, index, input);
    if (err != nullptr) response->error(index, err.get());
    traceId(TraceInfo, kTraceSetACLExit);
    return err != nullptr ? 1 : 0;
}

nimba::ErrorPtr NodeAuthenticateRccp::_setACL(ostrel_rmf::RMActionResponse* response, int32_t index,
                                              const qz_structured_data_t* input) {
    ConsoleInput in;
    if (!in.parse(input, kSetACLTypes, kSetFixed) ||
        input->elements[kSetPublicKey].value.ptr_binary->length == 0)
        return actionError(kMsgBadActionParams, kSetACLLabel);
    const char* host = in.text(kSetHostname);
    const char* mtms = in.text(kSetMTMS);
    tolmrminfo_trace("Processing request from node [%s]", host);
    if (verifyMessage(mtms, &input->elements[kSetLParID], kSetFixed - 1,
                      input->elements[kSetDigest]) != 0)
        return actionError(kMsgNodeNotAuthenticated, kSetACLLabel);
    if (const char* refused = _refusedConsoleName(host, in.listA, in.listB)) {
        tolmrminfo_trace("setACL: the name [%s] was refused", refused);
        return actionError(kMsgBadActionParams, kSetACLLabel);
    }

    const bool withNames = in.listA != nullptr || in.listB != nullptr;
    using Reply = std::unique_ptr<qz_structured_data_t, void (*)(qz_structured_data_t*)>;
    Reply reply(qz_sd_new(withNames ? kSetACLReplyWithNames : kSetACLReply), &freeResponseSD);
    if (reply == nullptr) return actionError(kMsgActionNoMemory, kSetACLLabel);

    // The server's token, signed with the machine's key.
    HostToken token;
    if (const int rc = HostAuthCalls::getLocalhostToken(SEC_LOCALHOST_PUBLIC, &token); rc != 0) {
        tolmrminfo_trace("sec_get_localhost_token() failed, rolling back");
        return actionError(kMsgActionNoMemory, kSetACLLabel);
    }
    sec_buffer_s key{0, nullptr};
    int absent;
    {
        nimba::MutexLock lock(keysMutex_);
        absent = getSecretKey(mtms, key);
    }
    if (absent != 0) {
        tolmrminfo_trace("setACL() unable to locate MTMS [%s]", mtms);
        return actionError(kMsgNodeNotAuthenticated, kSetACLLabel);
    }
    reply->elements[0].data_type = QZ_BINARY_PTR;
    if (const int rc = NIMBA_COMMON::sec2binary(token.get(), reply->elements[0].value.ptr_binary);
        rc != 0) {
        tolmrminfo_trace("sec2binary() failed with rc == %d, rolling back", rc);
        return actionError(kMsgActionNoMemory, kSetACLLabel);
    }
    sec_buffer_s signature{0, nullptr};
    if (const int rc = NIMBA_COMMON::signSD(&reply->elements[0], 1, &key, &signature); rc != 0) {
        tolmrminfo_trace("signSD() failed with rc == %d, rolling back", rc);
        return actionError(kMsgActionNoMemory, kSetACLLabel);
    }
    reply->elements[1].data_type = QZ_BINARY_PTR;
    const int signRc = NIMBA_COMMON::sec2binary(&signature, reply->elements[1].value.ptr_binary);
    sec_release_buffer(&signature);
    if (signRc != 0 || reply->elements[1].value.ptr_binary == nullptr) {
        tolmrminfo_trace("sec2binary failed with rc = %d, Rolling back", signRc);
        return actionError(kMsgActionNoMemory, kSetACLLabel);
    }
    if (withNames) {
        auto names = [&](uint32_t i, int rc, qz_array_t* list, const char* what) -> bool {
            if (rc != 0) {
                tolmrminfo_trace("setACL::%s rc=%d", what, rc);
                list = qz_array_new(0);
            }
            reply->elements[i].data_type = QZ_CHAR_PTR_ARRAY;
            reply->elements[i].value.ptr_array = list;
            return list != nullptr;
        };
        qz_array_t* primary = nullptr;
        const int rcPrimary = NIMBA_COMMON::fetchLocalHostPrimaryHostnames(&primary, 0);
        qz_array_t* connectivity = nullptr;
        const int rcConn = NIMBA_COMMON::fetchConnectivityNames(
            host, &connectivity, NIMBA_COMMON::CONNECTIVITY_HOSTNAME);
        const bool made = names(2, rcPrimary, primary, "fetchLocalHostPrimaryHostnames");
        if (!names(3, rcConn, connectivity, "fetchConnectivityNames") || !made)
            return actionError(kMsgActionNoMemory, kSetACLLabel);
    }

    // The access entries, then the key under every name.
    const bool aclByList = listHasNames(in.listA);
    const int aclRc = aclByList ? updateACLFile(in.listA, 0) : updateACLFile(host, 0);
    if (aclRc != 0) {
        tolmrminfo_trace("_updateACL() failed, rolling back");
        return actionError(kMsgAclUpdateFailed, kSetACLLabel);
    }
    sec_buffer_s nodeKey{0, nullptr};
    NIMBA_COMMON::binary2sec(input->elements[kSetPublicKey].value.ptr_binary, &nodeKey);
    int storeRc = 0;
    for (uint32_t i = 0; aclByList && storeRc == 0 && i < in.listA->element_count; ++i)
        storeRc = HostAuthCalls::storeHostToken(in.listA->elements[i].ptr_char, &nodeKey);
    if (listHasNames(in.listB)) {
        for (uint32_t i = 0; storeRc == 0 && i < in.listB->element_count; ++i)
            storeRc = HostAuthCalls::storeHostToken(in.listB->elements[i].ptr_char, &nodeKey);
    } else if (storeRc == 0) {
        storeRc = HostAuthCalls::storeHostToken(host, &nodeKey);
    }
    if (storeRc != 0) {
        tolmrminfo_trace("sec_store_host_token failed with rc [%d], rolling back", storeRc);
        const int undo = aclByList ? updateACLFile(in.listA, 1) : updateACLFile(host, 1);
        if (undo != 0) tolmrminfo_trace("setACL: the access entries were not removed, rc %d", undo);
        return actionError(kMsgAclUpdateFailed, kSetACLLabel);
    }

    if (const int rc = response->result(index, reply.get()); rc != 0) {
        tolmrminfo_trace("actionResponse() returned %d", rc);
        return actionError(kMsgActionNoMemory, kSetACLLabel);
    }
    tolmrminfo_trace("setACL() returing 0 for success");
    return nullptr;
}

int NodeAuthenticateRccp::clearACL(ostrel_rmf::RMActionResponse* response, int32_t index,
                                   const qz_structured_data_t* input) {
    traceId(TraceInfo, kTraceClearACLEntry);
    nimba::ErrorPtr err = _clearACL(input);
    if (err != nullptr) response->error(index, err.get());
    traceId(TraceInfo, kTraceClearACLExit);
    return err != nullptr ? 1 : 0;
}

nimba::ErrorPtr NodeAuthenticateRccp::_clearACL(const qz_structured_data_t* input) {
    ConsoleInput in;
    if (!in.parse(input, kClearACLTypes, kClearFixed))
        return actionError(kMsgBadActionParams, kClearACLLabel);
    const char* host = in.text(kClearHostname);
    tolmrminfo_trace("processing request from node [%s]", host);
    if (verifyMessage(in.text(kClearMTMS), &input->elements[kClearLParID], kClearFixed - 1,
                      input->elements[kClearDigest]) != 0)
        return actionError(kMsgNodeNotAuthenticated, kClearACLLabel);
    if (const char* refused = _refusedConsoleName(host, in.listA, in.listB)) {
        tolmrminfo_trace("clearACL: the name [%s] was refused", refused);
        return actionError(kMsgBadActionParams, kClearACLLabel);
    }

    bool failed = false;
    auto aclRemoved = [&](int rc) {
        if (rc == 0) return;
        tolmrminfo_trace("_updateACL() failed with code %d", rc);
        failed = true;
    };
    // A host without an active token has nothing left to clear.
    auto deleteKey = [&](const char* name) {
        const int rc = HostAuthCalls::deleteHostToken(name);
        if (rc == 0 || rc == QZHAS_E_NOHOST) return;
        tolmrminfo_trace("**** sec_delete_host_token() failed with code %d", rc);
        failed = true;
    };
    if (listHasNames(in.listA)) {
        aclRemoved(updateACLFile(in.listA, 1));
        for (uint32_t i = 0; i < in.listA->element_count; ++i)
            deleteKey(in.listA->elements[i].ptr_char);
    } else {
        // The key goes even when the entries could not be removed: it is what the node is
        // trusted by.
        aclRemoved(updateACLFile(host, 1));
    }
    if (listHasNames(in.listB)) {
        for (uint32_t i = 0; i < in.listB->element_count; ++i)
            deleteKey(in.listB->elements[i].ptr_char);
    } else {
        deleteKey(host);
    }
    if (failed) return actionError(kMsgAclUpdateFailed, kClearACLLabel);
    return nullptr;
}
