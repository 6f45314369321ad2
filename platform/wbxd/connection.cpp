// A wbxd peer: a read kept waiting in the event loop, what it brings cut into frames, a queue of
// frames written in gathered writes (all that is queued, up to a limit, in one system call). See
// connection.h.
#include "connection.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "server.h"

namespace nimba::wbxd {

namespace {

constexpr size_t kMaxGather = 256;            // frames in one write
constexpr size_t kGatherBytes = 1024 * 1024;  // bytes after which no more frames join a write
constexpr int kReadsPerWake = 4;              // reads of one connection before the others
constexpr size_t kKeepCapacity = 64 * 1024;   // input buffer kept for the next partial frame
// The read area of a resource manager, which brings the answers of many requests at once.
constexpr size_t kManagerAreaBytes = 64 * 1024;
// Frames are appended to an output buffer while it holds less than this; a larger frame is a
// buffer of its own. A drained buffer up to kKeepOutput is kept for the next frames.
constexpr size_t kChunkBytes = 64 * 1024;
constexpr size_t kKeepOutput = 256 * 1024;

size_t outputLimit() {
    static const size_t limit = [] {
        const char* v = std::getenv("WBX_MAX_OUTPUT_BYTES");
        if (v != nullptr && *v != '\0') {
            char* end = nullptr;
            unsigned long long n = std::strtoull(v, &end, 10);
            if (*end == '\0' && n >= 4096) return static_cast<size_t>(n);
        }
        return 2 * size_t(wbx::kMaxFrame);
    }();
    return limit;
}

}  // namespace

Connection::Connection(Server& server, uint64_t id_, Socket socket, Identity who_, bool local_,
                       uid_t uid_)
    : id(id_),
      who(std::move(who_)),
      local(local_),
      uid(uid_),
      server_(server),
      socket_(std::move(socket)),
      lastProgress_(Clock::now()) {}

void Connection::start() {
    asio::error_code ec;
    socket_.non_blocking(true, ec);
    if (ec) {
        close(ec.message());
        return;
    }
    waitReadable();
}

void Connection::waitReadable() {
    if (closed_) return;
    auto self = shared_from_this();
    if (area_.empty()) {
        // A wait for readiness; the reads go into the server's buffer.
        socket_.async_wait(Socket::wait_read,
                           [self](const asio::error_code& ec) { self->onRead(ec, 0); });
        return;
    }
    // A read of its own: it reads at once when bytes are there already, and otherwise stays
    // armed in the event loop without a change of the socket's registration (a wait is
    // registered anew each time).
    socket_.async_read_some(asio::buffer(area_.data(), area_.size()),
                            [self](const asio::error_code& ec, size_t n) { self->onRead(ec, n); });
}

void Connection::onRead(const asio::error_code& ec, size_t n) {
    if (closed_) return;
    if (ec) {
        close(ec == asio::error::eof ? "peer closed" : ec.message());
        return;
    }
    readInput(n);
    // The clients answered from this input get their answers before the next read is armed.
    server_.endRead();
    waitReadable();
}

void Connection::readInput(size_t n) {
    server_.beginRead();
    // After a wait there are bytes to read; after a read of the area, more when it came full.
    bool more = true;
    int reads = 0;
    if (!area_.empty()) {
        take(std::string_view(area_.data(), n));
        if (closed_) return;
        more = n == area_.size();
        ++reads;
    }
    // A few reads into the server's buffer, then the others get their turn (the wait or read
    // armed next completes at once when bytes are left).
    for (; more && reads < kReadsPerWake; ++reads) {
        std::span<char> buf = server_.readBuffer();
        asio::error_code rec;
        size_t got = socket_.read_some(asio::buffer(buf.data(), buf.size()), rec);
        if (rec == asio::error::would_block || rec == asio::error::try_again) break;
        if (rec) {
            close(rec == asio::error::eof ? "peer closed" : rec.message());
            return;
        }
        take(std::string_view(buf.data(), got));
        if (closed_) return;
        more = got == buf.size();
    }
    // A resource manager's answers come all the time: it reads into an area of its own (made
    // here, never while a frame read from it is being handled).
    if (role == wbx::Role::ResourceManager && hello && area_.empty()) {
        area_.resize(kManagerAreaBytes);
    }
}

void Connection::take(std::string_view data) {
    if (in_.empty()) {
        size_t used = consume(data);
        if (closed_) return;
        in_.assign(data.substr(used));
    } else {
        in_.append(data);
        size_t used = consume(in_);
        if (closed_) return;
        in_.erase(0, used);
    }
    // A large frame's buffer is not kept once the frame is through.
    if (in_.empty() && in_.capacity() > kKeepCapacity) std::string().swap(in_);
    bool partial = !in_.empty();
    if (partial && !partial_) partialSince_ = Clock::now();
    partial_ = partial;
    size_t before = heldReported_;
    heldReported_ = in_.size();
    server_.inputHeld(before, heldReported_);
}

size_t Connection::consume(std::string_view s) {
    size_t pos = 0;
    while (s.size() - pos >= 4) {
        const auto* p = reinterpret_cast<const unsigned char*>(s.data() + pos);
        uint32_t len =
            uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        if (len > wbx::kMaxFrame || len < 5) {
            close("bad frame length");
            return pos;
        }
        size_t limit = server_.frameLimit(*this);
        if (len > limit) {
            close("a frame of " + std::to_string(len) + " bytes, over the " +
                  std::to_string(limit) + " allowed before hello or without authentication");
            return pos;
        }
        if (s.size() - pos < 4 + size_t(len)) break;
        std::string_view body = s.substr(pos + 4, len);
        pos += 4 + size_t(len);
        server_.onFrame(*this, body);
        if (closed_) return pos;
    }
    return pos;
}

std::string& Connection::tail() {
    if (out_.empty() || out_.back().size() >= kChunkBytes) {
        out_.push_back(std::move(spare_));
        spare_ = std::string();
    }
    return out_.back();
}

void Connection::send(std::string framed) {
    if (closed_) return;
    size_t bytes = framed.size();
    if (bytes >= kChunkBytes) {
        out_.push_back(std::move(framed));
    } else {
        tail().append(framed);
    }
    queued(bytes);
}

void Connection::sendReframed(std::string_view body, uint32_t id) {
    if (closed_) return;
    std::string& to = tail();
    size_t at = to.size();
    to.resize(at + 4 + body.size());
    char* p = to.data() + at;
    uint32_t n = static_cast<uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    std::memcpy(p + 4, body.data(), body.size());
    for (int i = 0; i < 4; ++i) p[5 + i] = static_cast<char>((id >> (8 * i)) & 0xFF);
    queued(4 + body.size());
}

void Connection::queued(size_t bytes) {
    if (outBytes_ == 0) lastProgress_ = Clock::now();
    outBytes_ += bytes;
    if (outBytes_ > outputLimit()) {
        close("output limit reached (the peer does not read)");
        return;
    }
    // The write waits until the handler that queued this frame is through, so that every frame
    // it queues (an answer's elements and its end, all that one read brought) goes out in one
    // system call and reaches the peer in one wake-up: a client answered from a read is written
    // as soon as that read is handled; a resource manager's requests, and whatever is queued
    // outside a read, once every handler ready now has run (the requests of all the clients read
    // in one turn of the event loop leave together).
    if (!writing_ && !flushPosted_) {
        flushPosted_ = true;
        if (role != wbx::Role::ResourceManager && server_.writeAfterRead(*this)) return;
        auto self = shared_from_this();
        asio::post(socket_.get_executor(), [self] {
            self->flushPosted_ = false;
            self->writeMore();
        });
    }
}

void Connection::flush() {
    flushPosted_ = false;
    writeMore();
}

void Connection::writeMore() {
    if (closed_ || writing_) return;
    while (outBytes_ > 0) {
        // Every queued frame (up to a limit) goes out in one gathered write.
        iovec iov[kMaxGather];
        size_t n = 0, bytes = 0;
        for (auto it = out_.begin(); it != out_.end(); ++it) {
            if (n > 0 && (n >= kMaxGather || bytes >= kGatherBytes)) break;
            size_t skip = n == 0 ? outOffset_ : 0;
            iov[n].iov_base = const_cast<char*>(it->data() + skip);
            iov[n].iov_len = it->size() - skip;
            bytes += iov[n].iov_len;
            ++n;
        }
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = n;
        ssize_t put = ::sendmsg(socket_.native_handle(), &m, MSG_NOSIGNAL);
        if (put < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            close(std::strerror(errno));
            return;
        }
        lastProgress_ = Clock::now();
        auto left = static_cast<size_t>(put);
        outBytes_ -= left;
        // The buffers written whole go (also empty ones); the last one drained is kept for the
        // next frames unless it grew large.
        while (!out_.empty() && left >= out_.front().size() - outOffset_) {
            left -= out_.front().size() - outOffset_;
            if (out_.size() == 1 && out_.front().capacity() <= kKeepOutput) {
                spare_ = std::move(out_.front());
                spare_.clear();
            }
            out_.pop_front();
            outOffset_ = 0;
        }
        outOffset_ += left;
    }
    if (outBytes_ == 0) return;
    // The peer's buffer is full: the rest goes when it can take more.
    writing_ = true;
    auto self = shared_from_this();
    socket_.async_wait(Socket::wait_write, [self](const asio::error_code& ec) {
        self->writing_ = false;
        if (self->closed_) return;
        if (ec) {
            self->close(ec.message());
            return;
        }
        self->writeMore();
    });
}

bool Connection::stalled(Clock::time_point now, std::chrono::milliseconds timeout) const {
    if (closed_) return false;
    if (partial_ && now - partialSince_ > timeout) return true;
    return outBytes_ > 0 && now - lastProgress_ > timeout;
}

void Connection::close(const std::string& why) {
    if (closed_) return;
    closed_ = true;
    asio::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    socket_.close(ignored);
    out_.clear();
    spare_ = std::string();
    outBytes_ = 0;
    outOffset_ = 0;
    // The held input stops counting now; its memory goes with the object (a frame in it may be
    // the one being handled).
    size_t held = heldReported_;
    heldReported_ = 0;
    partial_ = false;
    server_.inputHeld(held, 0);
    server_.onClosed(*this, why);
}

}  // namespace nimba::wbxd
