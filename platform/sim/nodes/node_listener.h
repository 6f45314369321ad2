// The nodes' WBX listeners: for each node a TCP listener on its own address and the WBX port,
// all served by one I/O thread. A node's side of WBX speaks the frames of wbx/wire.h: the
// hello, host authentication of the peer (the management server proves its host with the key
// it handed the node when the node was managed, see sec/host_proof.h), pings, which name the
// peer's identity, and the class XELO.ManagementServer: the node's entry for its management
// server (management_entry.h) enumerated with selections, queried, its action "SyncData",
// its undefine (with options), and event registrations, whose events follow every change of
// the entry (an undefined entry gives MC_EVENT_UNASSIGN | MC_EVENT_UNASSIGN_UNDEF). Every other
// class is answered MC_ERM_NOT_RUNNING. A node's fault makes it answer late or not at all.
#pragma once

#include <asio.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "node.h"

namespace simnodes {

class NodePeer;

class NodeListener {
  public:
    NodeListener();
    ~NodeListener();  // stop()
    NodeListener(const NodeListener&) = delete;
    NodeListener& operator=(const NodeListener&) = delete;

    // A node and its socket, bound and listening (taken over). Before start().
    void add(std::shared_ptr<Node> node, int listenFd);
    void start();
    void stop();

  private:
    void accept(size_t index);
    // On the I/O thread: tells the node's peers of a change of its entry.
    void entryChanged(size_t index, EntryChange change, const EntryState& before,
                      const EntryState& after);

    asio::io_context io_;
    std::vector<std::shared_ptr<Node>> nodes_;
    std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors_;
    std::vector<std::vector<std::weak_ptr<NodePeer>>> peers_;  // by node, I/O thread only
    std::thread thread_;
};

}  // namespace simnodes
