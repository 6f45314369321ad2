// The outside calls that the node table and its NodeWBXIface make, behind one object: the rows
// of the distributed node table (the distributed-information library's calls) and the WBX
// client library's sessions. The node table takes its client at construction, as it takes its
// clock: the daemon's classes are made with the product's client, which makes the real calls;
// the unit tests pass a fake that records what is asked and refuses on request.
//
// Threads: the node table calls its client from every request thread and from its schedule;
// an implementation is safe for concurrent use.
#pragma once

#include <memory>

#include "mc/mc.h"

class NodeWBXClient {
  public:
    virtual ~NodeWBXClient();

    // The product's client, shared by every node table of the process.
    static std::shared_ptr<NodeWBXClient> product();

    // ---- the distributed node table: 0, or the failing code ----------------------------------
    // The row of the node named host is added (or replaced).
    virtual int addNodeRow(const char* host) = 0;
    // The row of the node named host is removed.
    virtual int removeNodeRow(const char* host) = 0;
    // The node's row moves from its old identity to its new one (newHost NULL: the host name
    // stays).
    virtual int updateNodeRow(const char* oldHost, unsigned long long oldUid, const char* newHost,
                              unsigned long long newUid) = 0;

    // ---- WBX sessions ------------------------------------------------------------------------
    virtual int mc_end_session_1(mc_sess_hndl_t session) = 0;
};
