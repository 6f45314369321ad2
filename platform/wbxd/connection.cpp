// A wbxd peer: asynchronous reads cut into frames, a queue of frames written in gathered
// writes (all that is queued, up to a limit, in one system call). See connection.h.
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
    socket_.async_wait(Socket::wait_read,
                       [self](const asio::error_code& ec) { self->onReadable(ec); });
}

void Connection::onReadable(const asio::error_code& ec) {
    if (closed_) return;
    if (ec) {
        close(ec.message());
        return;
    }
    // A few reads per wake-up, then the others get their turn; the wait re-arms at once when
    // bytes are left.
    for (int i = 0; i < kReadsPerWake; ++i) {
        std::span<char> buf = server_.readBuffer();
        asio::error_code rec;
        size_t n = socket_.read_some(asio::buffer(buf.data(), buf.size()), rec);
        if (rec == asio::error::would_block || rec == asio::error::try_again) break;
        if (rec) {
            close(rec == asio::error::eof ? "peer closed" : rec.message());
            return;
        }
        take(std::string_view(buf.data(), n));
        if (closed_) return;
        if (n < buf.size()) break;
    }
    waitReadable();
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

void Connection::send(std::string framed) {
    if (closed_) return;
    if (outBytes_ + framed.size() > outputLimit()) {
        close("output limit reached (the peer does not read)");
        return;
    }
    if (out_.empty()) lastProgress_ = Clock::now();
    outBytes_ += framed.size();
    out_.push_back(std::move(framed));
    // The write waits until the handler that queued this frame is through, so that every frame
    // it queues (an answer's elements and its end, all that one read brought) goes out in one
    // system call and reaches the peer in one wake-up.
    if (!writing_ && !flushPosted_) {
        flushPosted_ = true;
        auto self = shared_from_this();
        asio::post(socket_.get_executor(), [self] {
            self->flushPosted_ = false;
            self->writeMore();
        });
    }
}

void Connection::writeMore() {
    if (closed_ || writing_) return;
    while (!out_.empty()) {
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
        while (left > 0) {
            size_t rest = out_.front().size() - outOffset_;
            if (left < rest) {
                outOffset_ += left;
                break;
            }
            left -= rest;
            out_.pop_front();
            outOffset_ = 0;
        }
    }
    if (out_.empty()) return;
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
    return !out_.empty() && now - lastProgress_ > timeout;
}

void Connection::close(const std::string& why) {
    if (closed_) return;
    closed_ = true;
    asio::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    socket_.close(ignored);
    out_.clear();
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
