// One peer of wbxd (a client, a resource-manager daemon, a subsystem request): its socket, the
// framing of what it sends, and the queue of what goes to it.
//
// Everything runs on the server's one I/O thread, so a connection needs no lock. A connection
// waits until its socket is readable and then reads into the server's one read buffer, so that
// an idle connection holds no buffer; a resource manager, whose answers come all the time,
// keeps a read into an area of its own armed instead (a read that finds bytes there already
// needs no wake-up, and arming it again changes no registration). The frames complete in what
// was read are handed to the server one by one, and only the start of a frame not yet complete
// is kept (and counted against the server's input budget). A frame longer than the server
// allows this peer (small for a peer that has not said hello or is not authenticated), a frame
// left half-sent longer than the frame time-out, output that piles up over the output limit or
// makes no progress for the frame time-out: the connection is closed, and only it.
//
// Output: frames are appended to buffers of up to kChunkBytes (a large frame is a buffer of its
// own), and the drained buffer is kept for the next answers, so that a steady exchange costs no
// allocation; all that is queued (up to a limit) goes out in one gathered write.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
    // Queues the frame of a message of kind with id whose payload the callback writes,
    // encoded in place (wbx::appendFrame). Throws what the payload's encoding throws.
    template <typename F>
    void sendFrame(wbx::Kind kind, uint32_t id, F&& payload) {
        if (closed_) return;
        std::string& to = tail();
        size_t before = to.size();
        wbx::appendFrame(&to, kind, id, std::forward<F>(payload));
        queued(to.size() - before);
    }
    // Queues body (a frame's body as it came from another peer) with its id replaced.
    void sendReframed(std::string_view body, uint32_t id);
    // Writes what was queued for the end of a read (Server::writeAfterRead).
    void flush();
    // Closes the socket (once); the server forgets the connection.
    void close(const std::string& why);
    bool closed() const { return closed_; }
    // Half a frame waiting, or output not moving, for longer than timeout.
    bool stalled(Clock::time_point now, std::chrono::milliseconds timeout) const;
    // Bytes of a frame not yet complete that the connection holds.
    size_t heldInput() const { return heldReported_; }

    const uint64_t id;
    Identity who;      // UNAUTHENT for TCP peers until they prove a host
    const bool local;  // came in on the Unix socket
    const uid_t uid;   // the peer's user id (local peers)
    std::string peer;  // the peer's address as traces show it ("127.0.3.4:40122", "uid 0 pid 7")
    in_addr localAddress{};  // TCP: this end of the connection

    // Host authentication (TCP clients): one challenge per connection, one proof of it.
    enum class Proof { None, Challenged, Checking, Done };
    Proof proof = Proof::None;
    std::string challenge;

    // The server's view of the peer.
    bool hello = false;
    wbx::Role role = wbx::Role::Client;
    std::string rmName;      // a resource manager that attached
    bool dm = false;         // a client of the management-domain scope
    size_t outstanding = 0;  // requests of a client not yet answered

  private:
    void waitReadable();
    void onRead(const asio::error_code& ec, size_t n);
    // Takes in what the wait or the read brought (n bytes in the area) and what follows.
    void readInput(size_t n);
    // Takes bytes read: hands the complete frames to the server, keeps the rest.
    void take(std::string_view data);
    // Hands the complete frames at the start of s to the server; the bytes they took.
    size_t consume(std::string_view s);
    void writeMore();
    // The buffer the next frame is appended to.
    std::string& tail();
    // bytes were appended: the output limit, the progress clock, the write after the handler.
    void queued(size_t bytes);

    Server& server_;
    Socket socket_;
    bool closed_ = false;

    std::vector<char> area_;   // a resource manager's: where its armed read puts what comes
    std::string in_;           // the start of a frame not yet complete
    size_t heldReported_ = 0;  // in_'s size as the server knows it
    bool partial_ = false;
    Clock::time_point partialSince_;

    std::deque<std::string> out_;
    std::string spare_;     // a drained buffer, kept for the next answers
    size_t outBytes_ = 0;   // bytes of out_ not yet written
    size_t outOffset_ = 0;  // bytes of out_.front() written already
    bool writing_ = false;  // waiting for the socket to take more
    bool flushPosted_ = false;
    Clock::time_point lastProgress_;
};

}  // namespace nimba::wbxd
