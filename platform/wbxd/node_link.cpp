// One connection of wbxd to a node's WBX daemon (see node_link.h).
#include "node_link.h"

#include <netinet/tcp.h>

#include <cstring>

#include "mc/mc.h"

namespace nimba::wbxd {

namespace {
// The handshake uses these fixed ids, one for each step, and requests start at 16, so no request
// id equals a handshake id. send() keeps to that when its counter wraps.
constexpr uint32_t kHelloId = 1;
constexpr uint32_t kChallengeId = 2;
constexpr uint32_t kProveId = 3;
constexpr uint32_t kFirstRequestId = 16;
}  // namespace

NodeLink::NodeLink(asio::io_context& io, Listener& listener, std::string host,
                   std::vector<std::string> addresses, uint16_t port, Identity identity)
    : io_(io),
      listener_(listener),
      host_(std::move(host)),
      addresses_(std::move(addresses)),
      port_(port),
      identity_(std::move(identity)),
      socket_(io),
      nextId_(kFirstRequestId) {}

void NodeLink::start() {
    since_ = Clock::now();
    state_ = State::Connecting;
    connectNext();
}

// Closed is set before the socket is closed: the handlers that the close cancels still run later,
// see the state and return at once.
void NodeLink::close() {
    state_ = State::Closed;
    asio::error_code ignored;
    socket_.close(ignored);
}

// Only the first failure is told: close() sets Closed, so a later one, say a write error after a
// read error, returns at the first line. The reason is copied into the posted handler, as the
// caller's string may be gone by then.
void NodeLink::fail(const std::string& why) {
    if (state_ == State::Closed) return;
    close();
    // Told from the loop, never from inside a call the owner made.
    auto self = shared_from_this();
    asio::post(io_, [self, why] { self->listener_.linkDown(*self, why); });
}

// Tries the addresses in list order and moves nextAddress_ on before each attempt, so the chain of
// retries ends after the last entry. Text that is not a dotted IPv4 address is skipped without a
// connection attempt.
void NodeLink::connectNext() {
    if (nextAddress_ >= addresses_.size()) {
        return fail(addresses_.empty() ? "the node table names no address of it"
                                       : "none of its addresses accepts a connection");
    }
    asio::error_code ec;
    auto addr = asio::ip::make_address_v4(addresses_[nextAddress_++], ec);
    if (ec) return connectNext();
    contact_ = addr.to_string();
    asio::error_code ignored;
    socket_.close(ignored);
    auto self = shared_from_this();
    socket_.async_connect(asio::ip::tcp::endpoint(addr, port_), [self](const asio::error_code& e) {
        // Without this test a close() during the connect would arrive here as an error and set off
        // a connect to the next address.
        if (self->state_ == State::Closed) return;
        if (e) return self->connectNext();
        asio::error_code ig;
        self->socket_.set_option(asio::ip::tcp::no_delay(true), ig);
        // Read when readable, without waiting in the read.
        self->socket_.non_blocking(true, ig);
        self->state_ = State::Hello;
        self->write(wbx::frame(wbx::Kind::Hello, kHelloId, [](codec::Writer& w) {
            w.u8(static_cast<uint8_t>(wbx::Role::Client));
            w.u32(MC_SESSION_OPTS_LOCAL_SCOPE);
            w.string(std::string_view("wbxd"));
        }));
        self->readMore();
    });
}

void NodeLink::readMore() {
    auto self = shared_from_this();
    socket_.async_wait(asio::ip::tcp::socket::wait_read, [self](const asio::error_code& ec) {
        if (self->state_ == State::Closed) return;
        if (ec) return self->fail("the connection failed: " + ec.message());
        self->readArrived();
    });
}

void NodeLink::readArrived() {
    // One buffer for every link of the thread: each read is handled before the next one.
    thread_local std::vector<char> buf(kKeepBytes);
    asio::error_code ec;
    size_t n = socket_.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return readMore();
    if (ec)
        return fail(ec == asio::error::eof ? "the node closed the connection"
                                           : "the connection failed: " + ec.message());
    // If 150 bytes arrive and the first frame takes 100, used is 100 and the last 50 go into in_;
    // the next read is appended to them in the other branch.
    if (in_.empty()) {
        // Frames straight from the buffer; only an unfinished one is kept.
        size_t used = takeFrames(buf.data(), n);
        if (used == std::string::npos) return;
        in_.insert(in_.end(), buf.data() + used, buf.data() + n);
    } else {
        in_.insert(in_.end(), buf.data(), buf.data() + n);
        size_t used = takeFrames(in_.data(), in_.size());
        if (used == std::string::npos) return;
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(used));
    }
    // A large frame's room is given back once it is through.
    if (in_.empty() && in_.capacity() > kKeepBytes) std::vector<char>().swap(in_);
    readMore();
}

// The length prefix is four bytes, lowest first, and does not count itself: 05 01 00 00 means a
// body of 261 bytes and moves pos on by 265. body points into the caller's buffer and holds only
// during onFrame().
size_t NodeLink::takeFrames(const char* data, size_t size) {
    size_t pos = 0;
    while (size - pos >= 4) {
        const auto* p = reinterpret_cast<const unsigned char*>(data + pos);
        uint32_t len =
            uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        // Checked before waiting for the body, so a length beyond the limit ends the link instead
        // of making in_ grow.
        if (len < 5 || len > wbx::kMaxFrame) {
            fail("a frame out of bounds");
            return std::string::npos;
        }
        if (size - pos - 4 < len) break;
        std::string_view body(data + pos + 4, len);
        pos += 4 + len;
        // A listener may close the link from inside its callback while onFrame() still returns
        // true, so the state is tested too. npos tells readArrived() to leave the buffer alone and
        // start no further wait.
        if (!onFrame(body) || state_ == State::Closed) return std::string::npos;
    }
    return pos;
}

// state_ decides which message may come next. A case that breaks out of the switch has met a
// message that does not fit and ends at the common failure below. Decoding and key errors become
// link failures here as well, so neither escapes into the read handler.
bool NodeLink::onFrame(std::string_view body) {
    try {
        codec::Reader r(body);
        wbx::Header h = wbx::decodeHeader(r);
        switch (state_) {
            case State::Hello: {
                if (h.kind != wbx::Kind::End || h.id != kHelloId) break;
                wbx::ErrorInfo e = wbx::decodeError(r);
                if (e.errnum != 0) {
                    fail("the node refused the session: " + e.msg);
                    return false;
                }
                if (!identity_.key) {
                    fail("this host has no key to prove its identity with");
                    return false;
                }
                state_ = State::Challenge;
                write(wbx::frame(wbx::Kind::Challenge, kChallengeId, [](codec::Writer&) {}));
                return true;
            }
            case State::Challenge: {
                if (h.kind == wbx::Kind::End) {
                    fail("the node gave no challenge: " + wbx::decodeError(r).msg);
                    return false;
                }
                if (h.kind != wbx::Kind::Challenge) break;
                wbx::ChallengeMsg c = wbx::decodeChallenge(r);
                wbx::ProveMsg p;
                p.host = identity_.host;
                p.serverName = contact_;
                p.signature = identity_.key->sign(sec::proofMessage(c.challenge, p.host, contact_));
                state_ = State::Prove;
                write(wbx::frame(wbx::Kind::Prove, kProveId,
                                 [&](codec::Writer& w) { wbx::encodeProve(w, p); }));
                return true;
            }
            case State::Prove: {
                if (h.kind != wbx::Kind::End || h.id != kProveId) break;
                wbx::ErrorInfo e = wbx::decodeError(r);
                if (e.errnum != 0) {
                    fail("the node refused this host's proof: " + e.msg);
                    return false;
                }
                state_ = State::Up;
                since_ = Clock::now();
                listener_.linkUp(*this);
                return true;
            }
            case State::Up:
                if (h.kind == wbx::Kind::Event) {
                    listener_.linkEvent(*this, h.id, body);
                    return true;
                }
                if (h.kind != wbx::Kind::Element && h.kind != wbx::Kind::End) break;
                // A probeId_ of 0 means that no probe waits. The answer to the link's own ping
                // ends here, as the listener was never given its id.
                if (h.id == probeId_ && probeId_ != 0) {
                    if (h.kind == wbx::Kind::End) {
                        probeId_ = 0;
                        probeSent_ = {};
                    }
                    return true;
                }
                listener_.linkAnswer(*this, h.id, h.kind, body);
                return true;
            default:
                break;
        }
        fail("an unexpected message from the node");
        return false;
    } catch (const codec::DecodeError& e) {
        fail(std::string("an unreadable message from the node: ") + e.what());
        return false;
    } catch (const sec::HostKeyError& e) {
        fail(std::string("this host's proof cannot be made: ") + e.what());
        return false;
    }
}

// The id after 4294967295 would be 0; the counter is set to 16 instead, which keeps the handshake
// ids and the 0 of an idle probe out of use.
uint32_t NodeLink::send(const wbx::Request& q) {
    uint32_t id = nextId_++;
    if (nextId_ < kFirstRequestId) nextId_ = kFirstRequestId;
    write(wbx::frame(wbx::Kind::Request, id, [&](codec::Writer& w) { wbx::encodeRequest(w, q); }));
    return id;
}

void NodeLink::probe() {
    if (state_ != State::Up || probeId_ != 0) return;
    wbx::Request q;
    q.op = wbx::Op::Ping;
    probeId_ = send(q);
    probeSent_ = Clock::now();
}

// Frames leave in the order written, one async_write at a time: while one is under way a new frame
// is only queued, and the completion handler picks it up. Two writes at once could mix their
// bytes.
void NodeLink::write(std::string framed) {
    if (state_ == State::Closed) return;
    out_.push_back(std::move(framed));
    if (!writing_) writeMore();
}

void NodeLink::writeMore() {
    if (out_.empty() || state_ == State::Closed) {
        writing_ = false;
        return;
    }
    writing_ = true;
    auto self = shared_from_this();
    // The buffer refers to the string at the front of out_, which has to stay there until the
    // handler pops it; push_back on a deque does not move it.
    asio::async_write(socket_, asio::buffer(out_.front()),
                      [self](const asio::error_code& ec, size_t) {
                          if (self->state_ == State::Closed) return;
                          if (ec) return self->fail("writing to the node failed: " + ec.message());
                          self->out_.pop_front();
                          self->writeMore();
                      });
}

}  // namespace nimba::wbxd
