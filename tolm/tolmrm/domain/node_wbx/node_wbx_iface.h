// The WBX work that concerns one managed node: its names and addresses, sessions to it, the
// "SyncData" exchange, and the removal of the node's management-server entry. The node table's
// class control point owns exactly one. This file holds the entry points the node table calls;
// the distributed-tables work gives them their sessions.
#pragma once

class ManagedNodeRccp;

class NodeWBXIface {
  public:
    explicit NodeWBXIface(ManagedNodeRccp* owner) : owner_(owner) {}

    // Removes the node's XELO.ManagementServer entry for serverName (NULL: this server's
    // primary host name). 0 when done, also when the node has no matching entry; -1 when it
    // failed.
    int removeMgmtSvrInfo(const char* nodeHost, const char* serverName);
    // Ends a session opened by this object. 0 or the client's result.
    int endSession(void* session);

    ManagedNodeRccp* getOwner() const { return owner_; }

  private:
    ManagedNodeRccp* owner_;
};
