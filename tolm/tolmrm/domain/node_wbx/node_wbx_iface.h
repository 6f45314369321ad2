// The WBX work that concerns one managed node: its names and addresses, sessions to it and to
// this host's WBX daemon, the "SyncData" exchange, the removal of the node's management-server
// entry and the registration on the management servers' "ConfigChanged". The node table's
// class control point owns exactly one; it keeps no state between calls, and every outside
// call goes through the owner's NodeWBXClient.
#pragma once

#include <cstddef>

#include "cu/cu.h"
#include "mc/mc.h"
#include "qz/types.h"
#include "rmf/types.h"

class ManagedNodeRccp;
class NodeWBXClient;

// The names and IPv4 addresses of one host, filled by getNameAndIpAddrList and emptied by
// freeHostIdsContent. Every string is owned.
struct HostIdList {
    static constexpr int kMax = 32;
    char* names[kMax] = {};
    int nameCount = 0;
    char* addresses[kMax] = {};  // dotted decimal
    int addressCount = 0;
};

class NodeWBXIface {
  public:
    // The longest selection this class builds (a longer server name is refused, never cut).
    static constexpr size_t kMaxSelection = 256;

    explicit NodeWBXIface(ManagedNodeRccp* owner) : owner_(owner) {}

    // The host's names (the given one, its part before the first '.', the resolver's canonical
    // name and aliases, no name twice, at most 32) and addresses (at most 32). 0, or -1 when the
    // host does not resolve (the list is then empty).
    int getNameAndIpAddrList(const char* host, HostIdList* out);
    static void freeHostIdsContent(HostIdList& list);
    // The canonical name of host (NULL: this host, by gethostname), or the name itself when the
    // resolver gives none; a malloc'ed copy, NULL when there is no name at all.
    char* getPrimaryHostname(const char* host);

    // A session: with a NULL host to this host's WBX daemon, else to the host's over TCP.
    // The WBX client's result; the caller ends the session with endSession.
    int startSession(const char* host, mc_session_opts_t options, mc_sess_hndl_t* session);
    int startLocalSession(const char* host, mc_sess_hndl_t* session);
    int startDistributedSession(const char* host, mc_sess_hndl_t* session);
    int endSession(mc_sess_hndl_t session);

    // The "SyncData" exchange with the node's XELO.ManagementServer entry for serverName: a
    // malloc'ed list of the node's answer (the caller frees it with freeAttrList), *count
    // entries. Only the node's own system data is taken (the node-request rule: known ids of
    // that kind, the first value of an id, no binary values), so the list never holds more
    // than one entry per attribute. NULL with *error set when the exchange failed; NULL with
    // count 0 and no error when the node answered pairs of which none was taken.
    rm_attribute_value_t* syncNodeData(const char* nodeHost, const char* serverName,
                                       const qz_structured_data_t* input, unsigned* count,
                                       cu_error_t** error);
    static void freeAttrList(rm_attribute_value_t* list, unsigned count);

    // Undefines the node's XELO.ManagementServer entry for serverName (NULL or "": this server's
    // primary host name). 0 when done, also when the node has no such entry; -1 when it failed
    // (no session, the enumeration or the undefine refused).
    int removeMgmtSvrInfo(const char* nodeHost, const char* serverName);

    // Registers callback on "ConfigChanged" of every XELO.ManagementServer of the session's
    // scope, with immediate evaluation, the event carrying "Hostname". 0 and *id, or non-zero
    // (logged; a refusal in the response too).
    int regForMgmtSvrConfigChngEvnt(mc_sess_hndl_t session, mc_event_cb_2_t callback,
                                    void* argument, mc_reg_id_t* id);

    // The selections, with the server name quoted: false when it does not fit kMaxSelection.
    static bool syncSelection(const char* serverName, char* out, size_t size);
    static bool removalSelection(const char* serverName, char* out, size_t size);

    ManagedNodeRccp* getOwner() const { return owner_; }

  private:
    NodeWBXClient& client() const;
    ManagedNodeRccp* owner_;
};
