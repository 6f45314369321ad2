// A wbxd peer: asynchronous reads cut into frames, a queue of frames written in gathered
// writes (all that is queued, up to a limit, in one system call). See connection.h.
#include "connection.h"

#include <cstdlib>
#include <vector>

#include "server.h"

namespace nimba::wbxd {

namespace {

constexpr size_t kMaxGather = 256;            // frames in one write
constexpr size_t kGatherBytes = 1024 * 1024;  // bytes after which no more frames join a write

size_t outputLimit() {
    const char* v = std::getenv("WBX_MAX_OUTPUT_BYTES");
    if (v != nullptr && *v != '\0') {
        char* end = nullptr;
        unsigned long long n = std::strtoull(v, &end, 10);
        if (*end == '\0' && n >= 4096) return static_cast<size_t>(n);
    }
    return 2 * size_t(wbx::kMaxFrame);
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

void Connection::start() { readMore(); }

void Connection::readMore() {
    if (closed_) return;
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(readBuf_, sizeof(readBuf_)),
                            [self](const asio::error_code& ec, size_t n) { self->onRead(ec, n); });
}

void Connection::onRead(const asio::error_code& ec, size_t n) {
    if (closed_) return;
    if (ec) {
        close(ec == asio::error::eof ? "peer closed" : ec.message());
        return;
    }
    in_.append(readBuf_, n);
    for (;;) {
        size_t avail = in_.size() - inPos_;
        if (avail < 4) break;
        const auto* p = reinterpret_cast<const unsigned char*>(in_.data() + inPos_);
        uint32_t len =
            uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        if (len > wbx::kMaxFrame || len < 5) {
            close("bad frame length");
            return;
        }
        if (avail < 4 + size_t(len)) break;
        std::string_view body(in_.data() + inPos_ + 4, len);
        inPos_ += 4 + size_t(len);
        server_.onFrame(*this, body);
        if (closed_) return;
    }
    if (inPos_ == in_.size()) {
        in_.clear();
        inPos_ = 0;
    } else if (inPos_ > in_.size() / 2) {
        in_.erase(0, inPos_);
        inPos_ = 0;
    }
    bool partial = !in_.empty();
    if (partial && !partial_) partialSince_ = Clock::now();
    partial_ = partial;
    readMore();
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
    if (!writing_) writeMore();
}

void Connection::writeMore() {
    if (closed_ || out_.empty()) {
        writing_ = false;
        return;
    }
    writing_ = true;
    // Every queued frame (up to a limit) goes out in one gathered write.
    std::vector<asio::const_buffer> buffers;
    size_t bytes = 0;
    for (const std::string& f : out_) {
        if (!buffers.empty() && (buffers.size() >= kMaxGather || bytes >= kGatherBytes)) break;
        buffers.emplace_back(asio::buffer(f));
        bytes += f.size();
    }
    size_t frames = buffers.size();
    auto self = shared_from_this();
    asio::async_write(socket_, buffers, [self, frames, bytes](const asio::error_code& ec, size_t) {
        if (self->closed_) return;
        if (ec) {
            self->close(ec.message());
            return;
        }
        self->outBytes_ -= bytes;
        for (size_t i = 0; i < frames; ++i) self->out_.pop_front();
        self->lastProgress_ = Clock::now();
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
    server_.onClosed(*this, why);
}

}  // namespace nimba::wbxd
