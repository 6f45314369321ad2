// One peer of wbxd (a client, a resource-manager daemon, a subsystem request): its socket, the
// framing of what it sends, and the queue of what goes to it.
//
// Everything runs on the server's one I/O thread, so a connection needs no lock. Incoming bytes
// are cut into frames and handed to the server one by one. A frame over the maximum, a frame
// left half-sent longer than the frame time-out, output that piles up over the output limit or
// makes no progress for the frame time-out: the connection is closed, and only it.
#pragma once

#include <sys/types.h>

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "access_control.h"
#include "wbx/wire.h"

namespace nimba::wbxd {

class Server;

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    using Socket = asio::generic::stream_protocol::socket;
    using Clock = std::chrono::steady_clock;

    Connection(Server& server, uint64_t id, Socket socket, Identity who, bool local, uid_t uid);

    void start();
    // Queues a whole frame. Over the output limit the connection is closed instead.
    void send(std::string framed);
    // Closes the socket (once); the server forgets the connection.
    void close(const std::string& why);
    bool closed() const { return closed_; }
    // Half a frame waiting, or output not moving, for longer than timeout.
    bool stalled(Clock::time_point now, std::chrono::milliseconds timeout) const;

    const uint64_t id;
    const Identity who;
    const bool local;  // came in on the Unix socket
    const uid_t uid;   // the peer's user id (local peers)

    // The server's view of the peer.
    bool hello = false;
    wbx::Role role = wbx::Role::Client;
    std::string rmName;      // a resource manager that attached
    size_t outstanding = 0;  // requests of a client not yet answered

  private:
    void readMore();
    void onRead(const asio::error_code& ec, size_t n);
    void writeMore();

    Server& server_;
    Socket socket_;
    bool closed_ = false;

    std::string in_;
    size_t inPos_ = 0;
    bool partial_ = false;
    Clock::time_point partialSince_;
    char readBuf_[64 * 1024];

    std::deque<std::string> out_;
    size_t outBytes_ = 0;
    bool writing_ = false;
    Clock::time_point lastProgress_;
};

}  // namespace nimba::wbxd
