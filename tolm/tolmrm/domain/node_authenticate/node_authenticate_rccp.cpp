// XELO.NodeAuthenticate's class control point: construction and destruction, the class-action
// dispatcher, "getSupportedProtocols", the access entries, and the signing and verification of
// the console's signed messages. The console actions are in console_acl.cpp, the console keys
// in console_keys.cpp. The management request is in node_mgmt_request.cpp, its pair
// scanners and its reply in node_request_pairs.cpp.
#include "domain/node_authenticate/node_authenticate_rccp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "acl_file.h"
#include "cu/root.h"
#include "domain/node_authenticate/node_authenticate_attrs.h"
#include "domain/node_authenticate/node_name_check.h"
#include "domain/partition/partition_status.h"
#include "frame/daemon_frame.h"
#include "frame/daemon_helpers.h"
#include "qz/values.h"
#include "refresh_wbx.h"
#include "sd_signing.h"
#include "sec/sec.h"

using namespace node_authenticate;

namespace {

// Entry and exit ids go in pairs. updateACLFile writes 44 only after an edit was attempted, so a
// 43 with no 44 behind it points to refused input.
constexpr int kTraceCtorEntry = 31;
constexpr int kTraceCtorExit = 32;
constexpr int kTraceDtorEntry = 33;
constexpr int kTraceDtorExit = 34;
constexpr int kTraceUpdateACLEntry = 43;
constexpr int kTraceUpdateACLEdited = 44;
constexpr int kTraceVerifyEntry = 49;
constexpr int kTraceVerifyExit = 50;
constexpr int kTraceConsoleTestEntry = 53;
constexpr int kTraceConsoleTestExit = 54;

// "root@<host>" is formatted into 511 characters, a comment into 255 (the editor then keeps
// 128 of a comment; host names of at most 123 characters make every identity fit whole).
constexpr size_t kIdentityRoom = 512;
constexpr size_t kCommentRoom = 256;

// Passing a null pointer to a %s conversion is undefined, so traces of a possibly missing MTMS go
// through here.
const char* text(const char* s) { return s != nullptr ? s : "(null)"; }

// snprintf cuts and terminates an overlong name instead of overrunning the buffer. The callers
// check the name first, so an accepted host of 123 characters yields 5 + 123 = 128.
std::string rootIdentity(const char* host) {
    char buf[kIdentityRoom];
    std::snprintf(buf, sizeof buf, "root@%s", host);
    return buf;
}

// The node's two entries of stanza "XELO.ManagedNode": root on the node may read and write,
// everyone else on it may read.
void nodeEntries(const char* host, StanzaEntry* root, StanzaEntry* others) {
    // One buffer serves both comments, and the identity passed below is a temporary string. Both
    // calls therefore depend on init not keeping the pointers it is given.
    char comment[kCommentRoom];
    std::snprintf(comment, sizeof comment, "grant root on %s r/w access", host);
    root->init(rootIdentity(host).c_str(), ACLFile::ACL_BOTH, ACLFile::ACL_READWRITE, comment);
    std::snprintf(comment, sizeof comment, "everyone else on %s has read-only access", host);
    others->init(host, ACLFile::ACL_BOTH, ACLFile::ACL_READ, comment);
}

// One error answered for the action and released.
void answerError(ostrel_rmf::RMActionResponse* response, int32_t index, nimba::ErrorPtr err) {
    // Taking the ErrorPtr by value makes this function its owner, so the error is freed on return,
    // after the response has used it. A null error answers nothing.
    if (err != nullptr) response->error(index, err.get());
}

}  // namespace

// The caller receives the new object and with it the ownership. A constructor that throws passes
// its exception on through here, and no object remains.
ostrel_rmf::RMRccp* initNodeAuthenticate(const char* className, rm_object_type objectType,
                                         tolmrm::DaemonRmcp* rmcp) {
    return new NodeAuthenticateRccp(className, objectType, rmcp);
}

// Builds the object in dependency order: definitions, schedule, class table, access entries, and
// the machine-list callback last. The callback receives this, so a constructor that throws in the
// table step has not yet given the pointer away.
NodeAuthenticateRccp::NodeAuthenticateRccp(const char* className, rm_object_type objectType,
                                           ostrel_rmf::RMRmcp* rmcp,
                                           std::shared_ptr<ostrel_rmf::RMClock> clock)
    : tolmrm::FamilyRccp(className, objectType, rmcp, node_authenticate::familyParams) {
    traceId(TraceInfo, kTraceCtorEntry);
    // The family handed over the attribute tables; the class adds its actions.
    ostrel_rmf::RMClassDefinitions d = getClassDefinitions();
    // The definitions are fetched, changed in two fields and stored back, so the attribute tables
    // set by the family base survive.
    d.classActions = classActions;
    d.classActionCount = kClassActionCount;
    setClassDefinitions(d);
    schedule_ = std::make_unique<ostrel_rmf::RMSchedule>(std::move(clock));

    ostrel_rmf::RMTree* tree = getRmcp()->getTree();
    // Tells the handler whether the tree needs unmounting. If mountTree throws it is still false;
    // if RMCreateClassTable throws it is true and the tree is unmounted before the exception goes
    // on.
    bool mounted = false;
    try {
        // Thrown inside the try block so that a missing tree takes the same clean-up path; mounted
        // is still false there, so the null pointer is not used.
        if (tree == nullptr)
            throw ostrel_rmf::RMOperError("NodeAuthenticateRccp::NodeAuthenticateRccp", __LINE__,
                                          __FILE__, "no registry tree");
        tree->mountTree();
        mounted = true;
        classTable_ = ostrel_rmf::RMCreateClassTable(tree, kClassTablePath, persClassAttrs,
                                                     kPersClassAttrCount, "Variety");
        tree->unmountTree();
        mounted = false;
    } catch (...) {
        if (mounted) tree->unmountTree();
        // The destructor does not run for an object whose constructor throws, so the handler
        // undoes the work itself and then rethrows the original exception.
        schedule_.reset();
        traceId(TraceInfo, kTraceCtorExit);
        throw;
    }
    clearClassBitmaps();

    // Whether this server is the console: traced only, nothing depends on it.
    traceId(TraceInfo, kTraceConsoleTestEntry);
    // The file is opened only to see whether that works; a marker that exists but cannot be read
    // counts as absent.
    std::ifstream marker(nimba::rooted(kConsoleMarkerFile));
    tolmrminfo_trace(marker.is_open() ? "We are running on the PLQ"
                                      : "We are not running on the PLQ");
    traceId(TraceInfo, kTraceConsoleTestExit);

    grantACLAccess();
    // Every machine the console lists gets a key, whatever the mode: the list comes only with
    // partition refreshes, and whether this server is in partition mode is known only later,
    // when XELO.ManagedNode is made.
    PartitionStatus::registerForCECList(cecListCallbackPoll, this);
    traceId(TraceInfo, kTraceCtorExit);
}

NodeAuthenticateRccp::~NodeAuthenticateRccp() {
    traceId(TraceInfo, kTraceDtorEntry);
    // The callback was registered with this as its argument, so it is withdrawn before the members
    // it works on are torn down.
    PartitionStatus::registerForCECList(nullptr, nullptr);
    delete monitor_;
    monitor_ = nullptr;
    ostrel_rmf::RMTree* tree = getRmcp()->getTree();
    if (tree != nullptr && classTable_ != nullptr) tree->closeTable(classTable_);
    classTable_ = nullptr;
    // The schedule goes before the keys, because its retry operation runs tryToSetKeyOnCEC, which
    // reads the key maps.
    schedule_.reset();
    {
        nimba::MutexLock lock(keysMutex_);
        // The binding is a reference, so the buffer in the map itself is released. Retired keys
        // wait until here because getSecretKey hands out the stored bytes without copying, and a
        // signature may still be using a key that has left the map. A buffer must be in only one
        // of the two containers, or it would be released twice.
        for (auto& [cec, key] : secretKeys_) sec_release_buffer(&key);
        secretKeys_.clear();
        for (sec_buffer_s& key : retiredKeys_) sec_release_buffer(&key);
        retiredKeys_.clear();
        pushState_.clear();
    }
    traceId(TraceInfo, kTraceDtorExit);
}

// The qualified call goes straight to RMRccp, past any override in FamilyRccp; the next two
// methods do the same.
void NodeAuthenticateRccp::enumerateResources(ostrel_rmf::RMEnumResourcesResponse* response) {
    ostrel_rmf::RMRccp::enumerateResources(response);
}

void NodeAuthenticateRccp::enumerateSelectResources(ostrel_rmf::RMEnumResourcesResponse* response,
                                                    const char* select) {
    ostrel_rmf::RMRccp::enumerateSelectResources(response, select);
}

void NodeAuthenticateRccp::validateResourceHandles(
    ostrel_rmf::RMValidateResourceHandlesResponse* response, const qz_resource_handle_t* handles,
    uint32_t count) {
    ostrel_rmf::RMRccp::validateResourceHandles(response, handles, count);
}

// Each handler answers its own result or error, and done() follows once, after the switch. A
// handler that called done() itself would finish the response twice. The int results of setACL and
// clearACL are dropped because those methods have already answered their errors.
void NodeAuthenticateRccp::invokeClassAction(ostrel_rmf::RMActionResponse* response, int32_t index,
                                             const qz_structured_data_t* input) {
    switch (index) {
        case SetACLAction:
            setACL(response, index, input);
            break;
        case ClearACLAction:
            clearACL(response, index, input);
            break;
        case RequestNodeManagementAction:
            reqNodeMgmt(response, index, input);
            break;
        case GetSupportedProtocolsAction:
            retSupportedProtocols(response, index, input);
            break;
        default:
            answerError(response, index,
                        nimba::ErrorPtr(pkg_common_error(RM_COMMON_ERR_ACTION_INDEX,
                                                         "invokeClassAction", nullptr)));
            break;
    }
    response->done();
}

// The input is ignored, so the answer is the same for every caller: two QZ_UINT64 elements, 1 and
// then supportedProtocols, 15. The smart pointer keeps ownership of the reply and frees it after
// result() has returned.
void NodeAuthenticateRccp::retSupportedProtocols(ostrel_rmf::RMActionResponse* response,
                                                 int32_t index, const qz_structured_data_t*) {
    std::unique_ptr<qz_structured_data_t, decltype(&qz_sd_free)> reply(qz_sd_new(2), &qz_sd_free);
    if (reply == nullptr) {
        answerError(response, index,
                    nimba::ErrorPtr(pkg_error(kErrDomainFailure, kMsgResponseFailed,
                                              "retSupportedProtocols", nullptr)));
        return;
    }
    reply->elements[0].data_type = QZ_UINT64;
    reply->elements[0].value.val_uint64 = 1;
    reply->elements[1].data_type = QZ_UINT64;
    reply->elements[1].value.val_uint64 = supportedProtocols;
    response->result(index, reply.get());
}

// ---- signatures ------------------------------------------------------------------------------

int NodeAuthenticateRccp::getSecretKey(const char* cec, sec_buffer_s& key) {
    // A null name is turned into "not found" before the look-up, since building the map's
    // std::string key from a null pointer is undefined.
    auto it = cec != nullptr ? secretKeys_.find(cec) : secretKeys_.end();
    if (it == secretKeys_.end()) {
        key = sec_buffer_s{0, nullptr};
        return 1;
    }
    // Copies the length and the pointer only, so the caller shares the map's bytes and must not
    // release them. They outlive the lock because removed keys are parked in retiredKeys_ until
    // the destructor.
    key = it->second;
    return 0;
}

// The result starts as 1 and becomes 0 in one place, after verifySD returned 0, so an overlooked
// path ends as not authenticated. A digest of another type gives 1 without a key look-up; an
// unknown machine gives 3.
int NodeAuthenticateRccp::verifyMessage(const char* mtms,
                                        const qz_structured_data_element_t* elements, int count,
                                        const qz_structured_data_element_t& digest) {
    traceId(TraceInfo, kTraceVerifyEntry);
    int result = 1;
    sec_buffer_s key{0, nullptr};
    int absent;
    if (digest.data_type != QZ_BINARY_PTR) {
        tolmrminfo_trace("Message not authenticated. Signature type [%d] instead of Binary",
                         static_cast<int>(digest.data_type));
    } else {
        {
            // The lock covers the look-up alone; verification then runs on the shared key bytes
            // without blocking key updates.
            nimba::MutexLock lock(keysMutex_);
            absent = getSecretKey(mtms, key);
        }
        if (absent != 0) {
            tolmrminfo_trace("Unable to fetch secret key for MTMS [%s], aborting", text(mtms));
            result = 3;
        } else {
            sec_buffer_s signature{0, nullptr};
            NIMBA_COMMON::binary2sec(digest.value.ptr_binary, &signature);
            const int rc = NIMBA_COMMON::verifySD(elements, count, &key, &signature);
            if (rc == 0) {
                result = 0;
            } else {
                tolmrminfo_trace("verifySD() error code of [%d], message not authenticated", rc);
            }
        }
    }
    traceId(TraceInfo, kTraceVerifyExit);
    return result;
}

// Looks up the machine's key, signs the elements into a security buffer and converts that into the
// binary the caller receives. The failures are traced separately but reported as one error,
// decided by whether a binary came out.
qz_binary_t* NodeAuthenticateRccp::createSignature(const char* mtms,
                                                   const qz_structured_data_element_t* elements,
                                                   int count, cu_error_t** error) {
    *error = nullptr;
    sec_buffer_s key{0, nullptr};
    int absent;
    {
        nimba::MutexLock lock(keysMutex_);
        absent = getSecretKey(mtms, key);
    }
    qz_binary_t* result = nullptr;
    if (absent != 0) {
        tolmrminfo_trace("getSecretKey: Unable to locate MTMS %s", text(mtms));
    } else {
        sec_buffer_s signature{0, nullptr};
        int rc = NIMBA_COMMON::signSD(elements, count, &key, &signature);
        if (rc != 0) {
            tolmrminfo_trace("signSD: Failed with rc %d", rc);
        } else {
            rc = NIMBA_COMMON::sec2binary(&signature, result);
            if (rc != 0) tolmrminfo_trace("sec2binary failed with rc %d", rc);
        }
        // Reached whether signSD succeeded or failed, which is why the buffer starts out empty.
        // The key is not released here: its bytes belong to secretKeys_.
        sec_release_buffer(&signature);
    }
    if (result == nullptr)
        *error = pkg_error(kErrDomainFailure, kMsgSignFailed, "createSignature", nullptr);
    return result;
}

// The result runs opposite to verifyMessage: a matching signature gives 1 here and 0 there.
// Callers must compare with 1, since 127 for a missing key is also non-zero. A mere mismatch
// returns 0 and leaves *error null.
int NodeAuthenticateRccp::verifySignature(const char* mtms,
                                          const qz_structured_data_element_t* elements, int count,
                                          const qz_binary_t* digest, cu_error_t** error) {
    *error = nullptr;
    sec_buffer_s key{0, nullptr};
    int absent;
    {
        nimba::MutexLock lock(keysMutex_);
        absent = getSecretKey(mtms, key);
    }
    if (absent != 0) {
        tolmrminfo_trace("getSecretKey: Unable to locate MTMS %s", text(mtms));
        *error =
            pkg_error(kErrDomainFailure, kMsgVerifySignatureFailed, "verifySignature", nullptr);
        return 127;
    }
    sec_buffer_s signature{0, nullptr};
    NIMBA_COMMON::binary2sec(const_cast<qz_binary_t*>(digest), &signature);
    const int rc = NIMBA_COMMON::verifySD(elements, count, &key, &signature);
    if (rc == 0) return 1;
    tolmrminfo_trace("verifySD: Failed with return code %d", rc);
    return 0;
}

// ---- access entries --------------------------------------------------------------------------

void NodeAuthenticateRccp::grantACLAccess() const {
    StanzaEntry entries[2];
    entries[0].init("*", ACLFile::ACL_CLASS, ACLFile::ACL_READWRITE,
                    "Everyone has access to the class");
    entries[1].init("UNAUTHENT", ACLFile::ACL_CLASS, ACLFile::ACL_READWRITE, nullptr);
    ACLFile acl(ACLFile::DEFAULT_PATH);
    const int rc = acl.AddOrUpdateEntries(kAclStanzaClass, entries, 2);
    // Start goes on either way; without the entries nodes cannot reach the class.
    if (rc != 0)
        tolmrminfo_trace("grantACLAccess: the access-control file was not updated, rc %d", rc);
    // The refresh is requested even after a failed edit, and its result is not looked at;
    // updateACLFile reports it instead.
    refreshwbx();
}

// Refused names return 1 or 3 before the editor is created. Otherwise the result is a bit
// combination: edits that return 0 followed by a rejected refresh give 0 | 16 = 16, so callers
// should test for non-zero rather than for a single code.
int NodeAuthenticateRccp::updateACLFile(const char* host, int remove) const {
    traceId(TraceInfo, kTraceUpdateACLEntry);
    if (host == nullptr || *host == '\0') {
        tolmrminfo_trace("Empty or NULL hostname passed\n");
        return 1;
    }
    // A name is written into the file's structure; only a host name keeps it intact.
    if (!NodeNameCheck::isNodeEntryName(host)) {
        tolmrminfo_trace("updateACLFile: a host name that cannot be an identity was refused");
        return 3;
    }
    ACLFile acl(ACLFile::DEFAULT_PATH);
    // Kept in a named string because the deletion lists below hold pointers into it.
    const std::string root = rootIdentity(host);
    int rc;
    if (remove == 0) {
        StanzaEntry entries[2];
        nodeEntries(host, &entries[0], &entries[1]);
        rc = acl.AddOrUpdateEntries(kAclStanzaNodes, entries, 2);
    } else {
        // For host n1 this removes root@n1 and n1 from the managed-node stanza and root@n1 from
        // OTHER, a stanza the adding branch does not write. The |= lets the second deletion run
        // even when the first one failed.
        const char* both[] = {root.c_str(), host};
        const char* rootOnly[] = {root.c_str()};
        rc = acl.DeleteEntries(kAclStanzaNodes, both, 2);
        rc |= acl.DeleteEntries(kAclStanzaOther, rootOnly, 1);
    }
    if (refreshwbx() != 0) {
        tolmrminfo_trace("updateACLFile: WBX did not accept the refresh of the file");
        rc |= kAclRefreshFailed;
    }
    traceId(TraceInfo, kTraceUpdateACLEdited);
    return rc;
}

// The list form makes one edit for many hosts. The elements are read as char pointers without a
// look at the array's type, so the caller must pass an array of strings.
int NodeAuthenticateRccp::updateACLFile(const qz_array_t* hosts, int remove) const {
    traceId(TraceInfo, kTraceUpdateACLEntry);
    if (hosts == nullptr || hosts->element_count == 0) {
        tolmrminfo_trace("Empty or NULL hostname passed\n");
        return 1;
    }
    const uint32_t n = hosts->element_count;
    // Every name is checked before anything is edited. With three names of which the last is
    // empty, the method returns 1 and the first two are not written either.
    for (uint32_t i = 0; i < n; ++i) {
        const char* host = hosts->elements[i].ptr_char;
        if (host == nullptr || *host == '\0') {
            tolmrminfo_trace("Empty or NULL hostname passed\n");
            return 1;
        }
        if (!NodeNameCheck::isNodeEntryName(host)) {
            tolmrminfo_trace("updateACLFile: a host name that cannot be an identity was refused");
            return 3;
        }
    }
    // The strings are completed before pointers to them are taken, and the vector must not grow
    // afterwards: moving a short string can move its characters and leave rootIds dangling.
    std::vector<std::string> roots;
    roots.reserve(n);
    for (uint32_t i = 0; i < n; ++i) roots.push_back(rootIdentity(hosts->elements[i].ptr_char));
    ACLFile acl(ACLFile::DEFAULT_PATH);
    int rc;
    if (remove == 0) {
        // Host i fills slots 2i and 2i + 1, root first. Three hosts need six entries, and the last
        // host takes slots 4 and 5.
        std::vector<StanzaEntry> entries(2 * n);
        for (uint32_t i = 0; i < n; ++i)
            nodeEntries(hosts->elements[i].ptr_char, &entries[2 * i], &entries[2 * i + 1]);
        rc = acl.AddOrUpdateEntries(kAclStanzaNodes, entries.data(), static_cast<int>(2 * n));
    } else {
        // Two parallel lists, since the root identities are needed twice: once for the
        // managed-node stanza and once for OTHER. The host names are deleted from the managed-node
        // stanza only.
        std::vector<const char*> rootIds, hostIds;
        for (uint32_t i = 0; i < n; ++i) {
            rootIds.push_back(roots[i].c_str());
            hostIds.push_back(hosts->elements[i].ptr_char);
        }
        const int count = static_cast<int>(n);
        rc = acl.DeleteEntries(kAclStanzaNodes, rootIds.data(), count);
        rc |= acl.DeleteEntries(kAclStanzaNodes, hostIds.data(), count);
        rc |= acl.DeleteEntries(kAclStanzaOther, rootIds.data(), count);
    }
    // One refresh covers the whole list, after the last edit. It is requested even if an edit
    // failed, because the other edits may have changed the file.
    if (refreshwbx() != 0) {
        tolmrminfo_trace("updateACLFile: WBX did not accept the refresh of the file");
        rc |= kAclRefreshFailed;
    }
    traceId(TraceInfo, kTraceUpdateACLEdited);
    return rc;
}
