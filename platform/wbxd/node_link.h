// One connection of wbxd to the WBX daemon of a node of the management domain: connecting to
// the node's addresses in turn, the hello, this host's proof of its identity (the node checks
// it with the key it was given when it was managed), requests with ids of the link's own, and
// the frames that come back (answers by id, events by the node's registration id). A link that
// is refused its proof, loses its connection or is closed ends for good; its owner makes a new
// one to reconnect.
//
// Everything runs on wbxd's one I/O thread: no lock. The owner is told through Listener calls,
// never from inside its own calls into the link (they are posted).
//
// A link holds no read buffer of its own: it waits for the socket to be readable and reads into
// one buffer of the thread, keeping only the start of a frame not yet complete (a domain of
// thousands of nodes, most of them connecting or down at any time, costs no 64 KiB apiece).
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sec/host_proof.h"
#include "wbx/wire.h"

namespace nimba::wbxd {

class NodeLink : public std::enable_shared_from_this<NodeLink> {
  public:
    using Clock = std::chrono::steady_clock;

    class Listener {
      public:
        virtual ~Listener() = default;
        // The node has taken the proof: requests may go.
        virtual void linkUp(NodeLink& link) = 0;
        // The link has ended (never called after close()).
        virtual void linkDown(NodeLink& link, const std::string& why) = 0;
        // An Element or the End of the request the link sent with id.
        virtual void linkAnswer(NodeLink& link, uint32_t id, wbx::Kind kind,
                                std::string_view body) = 0;
        // An event of the node's registration nodeRegId.
        virtual void linkEvent(NodeLink& link, uint32_t nodeRegId, std::string_view body) = 0;
    };

    // What this host proves: its name and its key (shared by every link).
    struct Identity {
        std::string host;
        std::shared_ptr<const sec::HostKey> key;
    };

    NodeLink(asio::io_context& io, Listener& listener, std::string host,
             std::vector<std::string> addresses, uint16_t port, Identity identity);

    // Connects; the listener hears linkUp or linkDown.
    void start();
    // Ends the link without telling the listener.
    void close();
    bool up() const { return state_ == State::Up; }
    bool closed() const { return state_ == State::Closed; }
    const std::string& host() const { return host_; }
    const std::vector<std::string>& addresses() const { return addresses_; }
    // When the link started (connecting) or came up.
    Clock::time_point since() const { return since_; }

    // Sends a request (the link must be up); the id its answer will carry.
    uint32_t send(const wbx::Request& q);
    // The liveness probe: a ping, unless one is waiting already. The time the waiting probe
    // went out (time_point{} when none waits).
    void probe();
    Clock::time_point probeSent() const { return probeSent_; }
    // The bytes of input the link holds now (the capacity of its partial frame), and the most
    // it keeps between frames.
    size_t heldBytes() const { return in_.capacity(); }
    static constexpr size_t kKeepBytes = 64 * 1024;

  private:
    enum class State { Idle, Connecting, Hello, Challenge, Prove, Up, Closed };

    void connectNext();
    void readMore();
    // The socket is readable: what has arrived is read and its whole frames handled.
    void readArrived();
    // Handles the whole frames at the start of data; the bytes they took, or npos when the
    // link ended.
    size_t takeFrames(const char* data, size_t size);
    // One frame from the node; false ends the link.
    bool onFrame(std::string_view body);
    void write(std::string framed);
    void writeMore();
    void fail(const std::string& why);

    asio::io_context& io_;
    Listener& listener_;
    const std::string host_;
    const std::vector<std::string> addresses_;
    const uint16_t port_;
    const Identity identity_;
    asio::ip::tcp::socket socket_;
    State state_ = State::Idle;
    size_t nextAddress_ = 0;
    std::string contact_;  // the address connected to: the name the proof is made for
    Clock::time_point since_;

    std::vector<char> in_;  // the start of a frame not yet complete
    std::deque<std::string> out_;
    bool writing_ = false;

    uint32_t nextId_ = 1;
    uint32_t probeId_ = 0;
    Clock::time_point probeSent_{};
};

}  // namespace nimba::wbxd
