// The nodes' WBX listeners: for each node a TCP listener on its own address and the WBX port,
// all served by one I/O thread. A node's side of WBX speaks the frames of wbx/wire.h: the
// hello, host authentication of the peer (the management server proves its host with the key
// it handed the node when the node was managed, see sec/host_proof.h), and pings, which name
// the peer's identity. The node serves no resource class yet (the management server's class
// comes with the node's side of the distributed tables): every other request is answered
// MC_ERM_NOT_RUNNING. A node's fault makes it answer late or not at all.
#pragma once

#include <asio.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "node.h"

namespace simnodes {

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

    asio::io_context io_;
    std::vector<std::shared_ptr<Node>> nodes_;
    std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors_;
    std::thread thread_;
};

}  // namespace simnodes
