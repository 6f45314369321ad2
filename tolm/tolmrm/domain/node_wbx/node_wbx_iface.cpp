// The node-facing WBX calls of the node table, made through the owner's NodeWBXClient: names
// and addresses, sessions, the "SyncData" exchange, the removal of the node's entry, and the
// registration on "ConfigChanged". Server names enter selections only quoted.
#include "domain/node_wbx/node_wbx_iface.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "domain/managed_node/managed_node_attrs.h"
#include "domain/managed_node/managed_node_rccp.h"
#include "domain/node_wbx/node_wbx_client.h"
#include "frame/daemon_helpers.h"
#include "qz/select.h"
#include "qz/values.h"

namespace {

// Reaches a managed node through a short local-scope session: it finds the server's resource of
// this class by selection, acts on the first handle, and lets scope guards free the responses and
// end the session. The data exchange and the removal share this path but judge a missing resource
// differently: an error for the first, success for the second. The registration instead runs on a
// session its caller owns. Sessions, enumerations, actions and look-ups go through client(), so a
// substitute client sees them all. Names, addresses and attribute lists are handed out as heap
// copies for the caller to free.
const char* const kServerClass = "XELO.ManagementServer";

bool listed(const HostIdList& l, const char* name) {
    for (int i = 0; i < l.nameCount; ++i)
        if (std::strcmp(l.names[i], name) == 0) return true;
    return false;
}

// False means that memory ran out, and nothing else. An empty name, a duplicate or a full list
// adds nothing and still counts as success, so callers can pass every candidate without checking
// it first.
bool addName(HostIdList& l, const char* name) {
    if (name == nullptr || *name == '\0' || l.nameCount >= HostIdList::kMax || listed(l, name))
        return true;
    // The list owns this copy until freeHostIdsContent releases it.
    char* copy = strdup(name);
    if (copy == nullptr) return false;
    l.names[l.nameCount++] = copy;
    return true;
}

// Relies on the library's numbering: the pointer types must lie in one unbroken range between
// these two values.
bool isPointerType(qz_data_type_t type) { return type >= QZ_CHAR_PTR && type <= QZ_SD_PTR_ARRAY; }

const char* textOf(const char* s) { return s != nullptr ? s : ""; }

// The WBX client's record of a failed call (one made of the result when the client left
// none), traced and logged under logName.
nimba::ErrorPtr clientError(const char* logName, int rc) {
    cu_error_t* err = nullptr;
    cu_get_error_1(&err);
    if (err == nullptr)
        cu_pkg_error_1(&err, rc, nullptr, nullptr, 0, -1, "The WBX call failed with result %1$d.",
                       rc);
    traceError(logName, __FILE__, __LINE__, err);
    tolmrmlog_error(logName, err);
    // Callers that report the failure release the record into their out parameter; the others drop
    // the result, having made the call for its trace and log.
    return nimba::ErrorPtr(err);
}

// A session ended at scope end.
struct SessionGuard {
    NodeWBXIface& iface;
    // Callers set this back to null after a failed start, so the destructor does not end a session
    // that never began.
    mc_sess_hndl_t session = nullptr;
    // Callers declare this guard before their response guards; destruction runs in reverse, so
    // responses are freed while the session is still open.
    ~SessionGuard() {
        if (session != nullptr) iface.endSession(session);
    }
};

// A response freed at scope end.
struct ResponseGuard {
    NodeWBXClient& client;
    void* response = nullptr;
    ~ResponseGuard() {
        if (response != nullptr) client.mc_free_response_1(response);
    }
};

// Counts the ending null against both the caller's buffer and kMaxSelection: with a limit of 10,
// nine characters fit (9 + 1) and ten do not. On false, out is left untouched; a selection is
// never cut short, since a shortened one could match something else.
bool fits(const std::string& selection, char* out, size_t size) {
    if (selection.size() + 1 > size || selection.size() + 1 > NodeWBXIface::kMaxSelection)
        return false;
    std::memcpy(out, selection.c_str(), selection.size() + 1);
    return true;
}

}  // namespace

NodeWBXClient& NodeWBXIface::client() const { return owner_->getWBXClient(); }

// ---- names -----------------------------------------------------------------------------------

int NodeWBXIface::getNameAndIpAddrList(const char* host, HostIdList* out) {
    *out = HostIdList{};
    // The list was emptied first, so a caller may pass it to freeHostIdsContent after a failure
    // too.
    if (host == nullptr || *host == '\0') return -1;
    struct hostent* entry = nullptr;
    if (client().cu_gethostbyname_1(host, &entry) != 0 || entry == nullptr) return -1;
    // The name as asked goes in first, so it heads the list and cannot be crowded out when the
    // list fills up.
    bool ok = addName(*out, host);
    // For n1.dom the dot is at offset 2, which gives n1. A name without a dot, or one that starts
    // with it, has no short form.
    if (const char* dot = std::strchr(host, '.'); ok && dot != nullptr && dot != host) {
        const std::string shortName(host, static_cast<size_t>(dot - host));
        ok = addName(*out, shortName.c_str());
    }
    // The official name and the aliases often repeat what is already listed; addName drops the
    // repeats.
    if (ok) ok = addName(*out, entry->h_name);
    for (char** alias = entry->h_aliases; ok && alias != nullptr && *alias != nullptr; ++alias)
        ok = addName(*out, *alias);
    // Only four-byte IPv4 addresses are taken. For another family the address list stays empty and
    // the call still succeeds with the names.
    if (entry->h_addrtype == AF_INET && entry->h_length == 4) {
        for (char** a = entry->h_addr_list;
             ok && a != nullptr && *a != nullptr && out->addressCount < HostIdList::kMax; ++a) {
            char text[INET_ADDRSTRLEN];
            if (inet_ntop(AF_INET, *a, text, sizeof text) == nullptr) continue;
            char* copy = strdup(text);
            if (copy == nullptr) {
                ok = false;
                break;
            }
            out->addresses[out->addressCount++] = copy;
        }
    }
    // All or nothing: after a failed copy the names and addresses gathered so far are released,
    // and the caller sees an empty list.
    if (!ok) {
        freeHostIdsContent(*out);
        return -1;
    }
    return 0;
}

// Resetting the list clears the counts along with the pointers, so a second call on it frees
// nothing.
void NodeWBXIface::freeHostIdsContent(HostIdList& list) {
    for (int i = 0; i < list.nameCount; ++i) std::free(list.names[i]);
    for (int i = 0; i < list.addressCount; ++i) std::free(list.addresses[i]);
    list = HostIdList{};
}

// Returns a heap copy that the caller must free, or null when the local name cannot be had or the
// copy fails. A null host stands for the local machine.
char* NodeWBXIface::getPrimaryHostname(const char* host) {
    // The buffer starts zeroed and the call gets one byte less than its size, so the text ends in
    // a null even if the name is cut.
    char local[256] = {};
    if (host == nullptr) {
        if (client().gethostname(local, sizeof local - 1) != 0 || local[0] == '\0') return nullptr;
        host = local;
    }
    struct hostent* entry = nullptr;
    if (client().cu_gethostbyname_1(host, &entry) == 0 && entry != nullptr &&
        entry->h_name != nullptr && entry->h_name[0] != '\0')
        return strdup(entry->h_name);
    // When the resolver has no official name to offer, the name as given is better than none.
    return strdup(host);
}

// ---- sessions --------------------------------------------------------------------------------

int NodeWBXIface::startSession(const char* host, mc_session_opts_t options,
                               mc_sess_hndl_t* session) {
    *session = nullptr;
    // Without a host no contact is passed, so this is not a session to a particular node.
    if (host == nullptr) return client().mc_start_session_2(nullptr, 0, options, session);
    qz_contact_t contact{};
    contact.contact_type = QZ_CONTACT_IP;
    contact.port = 0;
    contact.host = host;
    return client().mc_start_session_2(&contact, 1, options, session);
}

int NodeWBXIface::startLocalSession(const char* host, mc_sess_hndl_t* session) {
    return startSession(host, MC_SESSION_OPTS_LOCAL_SCOPE, session);
}

int NodeWBXIface::startDistributedSession(const char* host, mc_sess_hndl_t* session) {
    return startSession(host, MC_SESSION_OPTS_DM_SCOPE, session);
}

int NodeWBXIface::endSession(mc_sess_hndl_t session) { return client().mc_end_session_1(session); }

// ---- selections ------------------------------------------------------------------------------

bool NodeWBXIface::syncSelection(const char* serverName, char* out, size_t size) {
    if (serverName == nullptr) return false;
    // The second condition keeps out entries that carry the same Hostname under another kind of
    // manager.
    return fits("Hostname == " + qz::select::quote(serverName) + " && ManagerType == \"NIMBA\"",
                out, size);
}

bool NodeWBXIface::removalSelection(const char* serverName, char* out, size_t size) {
    if (serverName == nullptr) return false;
    // Unlike syncSelection, this selects by Hostname alone, whatever the ManagerType.
    return fits("Hostname==" + qz::select::quote(serverName), out, size);
}

// ---- "SyncData" ------------------------------------------------------------------------------

rm_attribute_value_t* NodeWBXIface::syncNodeData(const char* nodeHost, const char* serverName,
                                                 const qz_structured_data_t* input, unsigned* count,
                                                 cu_error_t** error) {
    static const char* const kLog = "NodeWBXIface::syncNodeData";
    static const char* const kExchange = "getNodeSystemData";
    *count = 0;
    *error = nullptr;
    char selection[kMaxSelection];
    // Checked before any session is opened, so a name that is too long costs no traffic to the
    // node.
    if (!syncSelection(serverName, selection, sizeof selection)) {
        *error = pkg_error(kErrDomainFailure, kMsgFunctionError, "syncNodeData", nullptr,
                           "syncNodeData", "the management server name does not fit a selection");
        return nullptr;
    }
    SessionGuard session{*this};
    if (int rc = startLocalSession(nodeHost, &session.session); rc != 0) {
        session.session = nullptr;
        *error = clientError(kLog, rc).release();
        return nullptr;
    }

    // Filled by value inside the block below, because the response that holds the original is
    // freed when that block ends.
    qz_resource_handle_t handle{};
    {
        mc_enumerate_rsp_t* found = nullptr;
        uint32_t n = 0;
        const int rc = client().mc_enumerate_resources_bp_1(session.session, &found, &n,
                                                            kServerClass, selection);
        // Set up before rc is looked at, so a response that came along with a failure is freed as
        // well.
        ResponseGuard guard{client(), found};
        if (rc != 0) {
            *error = clientError(kLog, rc).release();
            return nullptr;
        }
        // The call itself can succeed while the node's answer carries an error, so both rc and
        // this field must be checked before the handles are used.
        if (found != nullptr && found->mc_error.mc_errnum != 0) {
            *error = pkg_error(kErrDomainFailure, kMsgFunctionError, kExchange, nullptr, kExchange,
                               textOf(found->mc_error.mc_error_msg));
            return nullptr;
        }
        // Here a node without an entry for this server is an error, since there is nothing to send
        // the action to.
        if (found == nullptr || n == 0 || found->mc_count == 0 || found->mc_rsrc_hndls == nullptr) {
            *error = pkg_error(kErrDomainFailure, kMsgNoMgmtSvrResource, kExchange, nullptr);
            return nullptr;
        }
        // Only the first match is used, even if the selection found several.
        handle = found->mc_rsrc_hndls[0];
    }

    mc_action_rsp_t* reply = nullptr;
    uint32_t n = 0;
    const int rc =
        client().mc_invoke_action_bp_1(session.session, &reply, &n, &handle, "SyncData", input);
    ResponseGuard replyGuard{client(), reply};
    if (rc != 0) {
        *error = clientError("NodeWBXIface::getNodeSystemData", rc).release();
        return nullptr;
    }
    if (reply == nullptr || n == 0) {
        // No answer element at all: the node said nothing, which the caller must hear of.
        *error = pkg_error(kErrDomainFailure, kMsgNoMgmtSvrResource, kExchange, nullptr);
        return nullptr;
    }
    if (reply[0].mc_error.mc_errnum != 0) {
        *error = pkg_error(kErrDomainFailure, kMsgFunctionError, kExchange, nullptr, kExchange,
                           textOf(reply[0].mc_error.mc_error_msg));
        return nullptr;
    }

    // At most one entry per attribute id: the list can hold every accepted pair.
    auto* list = static_cast<rm_attribute_value_t*>(
        std::calloc(managed_node::PersResAttrCount, sizeof(rm_attribute_value_t)));
    // The array is sized by the number of attribute ids, and taken lets each id in once, so
    // entries cannot run past its end.
    if (list == nullptr) {
        *error = pkg_error(kErrNoSystemResources, kMsgHwNoSystemResources, "syncNodeData", nullptr);
        return nullptr;
    }
    // Indexed by attribute id, which is why the loop tests isPersResAttrId before it reads or sets
    // an element.
    bool taken[managed_node::PersResAttrCount] = {};
    unsigned entries = 0;
    unsigned skipped = 0;
    for (uint32_t d = 0; d < reply[0].mc_count; ++d) {
        const qz_structured_data_t* sd =
            reply[0].mc_data != nullptr ? reply[0].mc_data[d] : nullptr;
        if (sd == nullptr) continue;
        // Element 0 is not read; from 1 on, ids and values alternate. With five elements the pairs
        // are (1,2) and (3,4); with four, only (1,2), and the id left without a value is ignored.
        for (uint32_t i = 1; i + 1 < sd->element_count; i += 2) {
            const int32_t id = sd->elements[i].value.val_int32;
            const qz_structured_data_element_t& v = sd->elements[i + 1];
            // The first value of an id counts; identity, permission, hardware-control and
            // read-only attributes are not the node's to say.
            if (!managed_node::isPersResAttrId(id) || taken[id] ||
                !managed_node::isNodeSystemDataAttr(id)) {
                // A known id that is not accepted is marked too; an unknown one must not be, as it
                // would index outside the array.
                if (managed_node::isPersResAttrId(id)) taken[id] = true;
                ++skipped;
                continue;
            }
            // Marked before the type is checked, so a first value of an unusable type also shuts
            // out later values of the same id.
            taken[id] = true;
            // Text is the one pointer type that gets copied. The others would still point into the
            // reply, which replyGuard frees on return.
            if (v.data_type != QZ_CHAR_PTR && isPointerType(v.data_type)) {
                ++skipped;  // binaries, handles, structured data, arrays
                continue;
            }
            // The slot counts only once entries is raised at the end of the pass, so skipped pairs
            // leave no gaps in the list.
            rm_attribute_value_t& a = list[entries];
            a.rm_attribute_id = id;
            a.rm_data_type = v.data_type;
            if (v.data_type == QZ_CHAR_PTR) {
                // A NULL text is an empty one: the write path compares strings.
                a.rm_value.ptr_char = strdup(textOf(v.value.ptr_char));
                if (a.rm_value.ptr_char == nullptr) {
                    // The current slot is not yet counted, so exactly the finished entries and the
                    // list itself are freed.
                    freeAttrList(list, entries);
                    *error = pkg_error(kErrNoSystemResources, kMsgHwNoSystemResources,
                                       "syncNodeData", nullptr);
                    return nullptr;
                }
            } else {
                a.rm_value = v.value;
            }
            ++entries;
        }
    }
    if (skipped != 0)
        tolmrminfo_trace("syncNodeData: %u pairs of the answer of %s skipped", skipped,
                         textOf(nodeHost));
    // An answer with nothing usable returns null with *error still null and *count 0; a caller
    // tells it from a failure by *error, not by the returned pointer.
    if (entries == 0) {
        std::free(list);
        return nullptr;
    }
    *count = entries;
    // Ownership passes to the caller, who needs the count to release the list with freeAttrList.
    return list;
}

// Frees text values only, which matches syncNodeData: it stores no other pointer type. The count
// must be the one returned with the list.
void NodeWBXIface::freeAttrList(rm_attribute_value_t* list, unsigned count) {
    if (list == nullptr) return;
    for (unsigned i = 0; i < count; ++i)
        if (list[i].rm_data_type == QZ_CHAR_PTR) std::free(list[i].rm_value.ptr_char);
    std::free(list);
}

// ---- removal of the node's entry -------------------------------------------------------------

int NodeWBXIface::removeMgmtSvrInfo(const char* nodeHost, const char* serverName) {
    static const char* const kLog = "NodeWBXIface::removeMgmtSvrInfo";
    // An empty host is refused here because startSession takes a null one as a session without a
    // contact, and the removal would then not go to the node meant.
    if (nodeHost == nullptr || *nodeHost == '\0') return -1;
    char* primary = nullptr;
    if (serverName == nullptr || *serverName == '\0') {
        // primary is set only on this path, so the guard below frees the local copy and never the
        // caller's string; freeing null does nothing.
        primary = getPrimaryHostname(nullptr);
        serverName = primary;
    }
    struct FreeName {
        char* p;
        ~FreeName() { std::free(p); }
    } freeName{primary};
    // Tested again because the local name may not have been found either.
    if (serverName == nullptr || *serverName == '\0') return -1;
    char selection[kMaxSelection];
    if (!removalSelection(serverName, selection, sizeof selection)) {
        tolmrminfo_trace("removeMgmtSvrInfo: the server name does not fit a selection");
        return -1;
    }

    SessionGuard session{*this};
    if (int rc = startLocalSession(nodeHost, &session.session); rc != 0) {
        session.session = nullptr;
        // The returned record is dropped at once: this method reports only -1, and the details go
        // to the trace and the log.
        clientError(kLog, rc);
        return -1;
    }
    mc_enumerate_rsp_t* found = nullptr;
    uint32_t n = 0;
    int rc =
        client().mc_enumerate_resources_bp_1(session.session, &found, &n, kServerClass, selection);
    ResponseGuard guard{client(), found};
    if (rc != 0) {
        clientError(kLog, rc);
        return -1;
    }
    // No matching entry means that the goal is already reached, so removing twice succeeds both
    // times.
    if (found == nullptr) return 0;
    if (found->mc_error.mc_errnum != 0) return -1;
    // The order matters: the node's own error is tested before this, or a failed search would pass
    // for an entry already gone.
    if (n == 0 || found->mc_count == 0 || found->mc_rsrc_hndls == nullptr) return 0;

    qz_structured_data_t* options = qz_sd_new(1);
    if (options == nullptr) return -1;
    options->elements[0].data_type = QZ_UINT32;
    options->elements[0].value.val_uint32 = 1;
    mc_undefine_rsp_t* undone = nullptr;
    rc = client().mc_undefine_resource_bp_1(session.session, &undone, &found->mc_rsrc_hndls[0],
                                            options);
    // Released right after the call, before its result is examined, so no return below can leak
    // it.
    qz_sd_free(options);
    ResponseGuard undoneGuard{client(), undone};
    if (rc != 0) {
        clientError(kLog, rc);
        return -1;
    }
    // A refused undefine is a failure; an entry that went meanwhile is removed all the same.
    if (undone != nullptr && undone->mc_error.mc_errnum != 0 &&
        undone->mc_error.mc_errnum != MC_ERSRC_GONE) {
        tolmrminfo_trace("removeMgmtSvrInfo: the node refused the undefine: %s",
                         textOf(undone->mc_error.mc_error_msg));
        return -1;
    }
    return 0;
}

// ---- the "ConfigChanged" registration --------------------------------------------------------

int NodeWBXIface::regForMgmtSvrConfigChngEvnt(mc_sess_hndl_t session, mc_event_cb_2_t callback,
                                              void* argument, mc_reg_id_t* id) {
    static const char* const kLog = "NodeWBXIface::regForMgmtSvrConfigChngEvnt";
    const char* names[] = {"Hostname"};
    mc_reg_rsp_t* response = nullptr;
    // No selection and no rearm expression are given. The session belongs to the caller, and
    // argument must stay valid while events can still reach the callback.
    const int rc = client().mc_reg_event_select_bp_2(session, &response, MC_REG_OPTS_IMMED_EVAL,
                                                     kServerClass, nullptr, names, 1,
                                                     "ConfigChanged", nullptr, callback, argument);
    ResponseGuard guard{client(), response};
    if (rc != 0) {
        clientError(kLog, rc);
        // A failed call returns the library's own code, while a missing or refused answer returns
        // -1; *id is written only on success.
        return rc;
    }
    if (response == nullptr) return -1;
    if (response->mc_error.mc_errnum != 0) {
        nimba::ErrorPtr err(
            pkg_error(kErrDomainFailure, kMsgFunctionError, "regForMgmtSvrConfigChngEvnt", nullptr,
                      "regForMgmtSvrConfigChngEvnt", textOf(response->mc_error.mc_error_msg)));
        return -1;
    }
    *id = response->mc_registration_id;
    return 0;
}
