// A connection of the line protocol with a deadline on every wait (see line_socket.h).
#include "line_socket.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "sp_words.h"

namespace simsp {

// Moves lines over a non-blocking TCP descriptor, trying the system call first and polling only
// when it would block. Received bytes gather in buffer_, from which readLine cuts lines; queued
// lines gather in out_ until writeLine or flush hands them to sendAll. Connecting, reading and
// sending share waitFor, which works out the time left before each poll and lets a signalled
// Wakeup end the wait.
const char* ioText(Io io) {
    switch (io) {
        case Io::Ok:
            return "ok";
        case Io::Closed:
            return "connection closed";
        case Io::TimedOut:
            return "timed out";
        case Io::Failed:
            return "failed";
        case Io::TooLong:
            return "line too long";
        case Io::Woken:
            return "stopped";
    }
    return "?";
}

Wakeup::Wakeup() {
    // Non-blocking matters to both users: clear() reads until nothing is left, and signal() must
    // not hang on a full counter.
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

Wakeup::~Wakeup() { ::close(fd_); }

void Wakeup::signal() {
    uint64_t one = 1;
    // The counter only needs to be non-zero: a full counter is as signalled as any.
    if (::write(fd_, &one, sizeof one) < 0 && errno != EAGAIN) {
        throw std::system_error(errno, std::generic_category(), "eventfd write");
    }
}

void Wakeup::clear() {
    uint64_t value;
    // A read returns the whole counter and resets it to zero, so the next one fails with EAGAIN
    // and ends the loop.
    while (::read(fd_, &value, sizeof value) > 0) {
    }
}

namespace {

// A flushed write leaves at once instead of waiting for the acknowledgement of the one
// before it (a pipelined client and a batching server send small writes back to back). Not
// every descriptor is TCP: a failure here changes nothing else.
void noDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

LineSocket::LineSocket(int fd) : fd_(fd) {
    if (fd_ >= 0) {
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        noDelay(fd_);
    }
}

LineSocket::~LineSocket() { close(); }

LineSocket::LineSocket(LineSocket&& other) noexcept
    : fd_(other.fd_),
      wake_(other.wake_),
      error_(other.error_),
      buffer_(std::move(other.buffer_)),
      out_(std::move(other.out_)) {
    // Without this both objects would own the descriptor, and the destructor of other would close
    // it under this one.
    other.fd_ = -1;
}

LineSocket& LineSocket::operator=(LineSocket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        wake_ = other.wake_;
        error_ = other.error_;
        buffer_ = std::move(other.buffer_);
        out_ = std::move(other.out_);
        other.fd_ = -1;
    }
    return *this;
}

void LineSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Bytes left from the old connection must not be read as lines of the next; error_ is kept, so
    // error() still works after the close.
    buffer_.clear();
    out_.clear();
}

void LineSocket::shutdown() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

Io LineSocket::waitFor(short events, Deadline deadline) {
    for (;;) {
        int timeout = -1;
        if (deadline != never()) {
            // Rounded up: with 0.4 ms left this gives 1, while rounding down would give 0 and
            // report TimedOut before the deadline.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return Io::TimedOut;
            // The cap keeps the value within an int. A longer wait takes several rounds: 90 s is
            // one poll of 60 s, then one of about 30 s.
            timeout = left.count() > 60000 ? 60000 : static_cast<int>(left.count());
        }
        pollfd fds[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
        int n = ::poll(fds, wake_ >= 0 ? 2 : 1, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            error_ = errno;
            return Io::Failed;
        }
        // Checked first, so a signalled wake-up wins even when the socket is ready as well.
        if (wake_ >= 0 && (fds[1].revents & POLLIN)) return Io::Woken;
        // Errors and hang-ups count as Ok too; the system call that follows the wait finds out
        // which it was. When poll merely ran out of time, the loop checks the deadline again.
        if (fds[0].revents != 0) return Io::Ok;
    }
}

Io LineSocket::connectTo(const in_addr& addr, uint16_t port, Deadline deadline, LineSocket* out,
                         int wakeFd) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    LineSocket s(fd);
    s.setWakeFd(wakeFd);
    if (fd < 0) {
        s.error_ = errno;
        *out = std::move(s);
        return Io::Failed;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr = addr;
    Io io = Io::Ok;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (errno != EINPROGRESS) {
            s.error_ = errno;
            io = Io::Failed;
        } else if ((io = s.waitFor(POLLOUT, deadline)) == Io::Ok) {
            // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded,
            // for instance with ECONNREFUSED.
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                s.error_ = err;
                io = Io::Failed;
            }
        }
    }
    // After a failure the caller gets a closed socket that still carries the error number.
    if (io != Io::Ok) s.close();
    *out = std::move(s);
    return io;
}

Io LineSocket::readSome() {
    if (fd_ < 0) return Io::Closed;
    for (;;) {
        char chunk[4096];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n > 0) {
            buffer_.append(chunk, static_cast<size_t>(n));
            return Io::Ok;
        }
        if (n == 0) return Io::Closed;
        if (errno == EINTR) continue;
        if (errno == ECONNRESET || errno == EPIPE) return Io::Closed;
        // Here TimedOut means only that nothing has arrived yet; readLine takes it as the cue to
        // wait.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Io::TimedOut;
        error_ = errno;
        return Io::Failed;
    }
}

Io LineSocket::readLine(std::string* line, Deadline deadline) {
    for (;;) {
        size_t lf = buffer_.find('\n');
        if (lf != std::string::npos) {
            // The limit counts the line feed, so the longest accepted line has kMaxLine - 1
            // characters. The bytes stay in the buffer, so a further call returns TooLong again.
            if (lf + 1 > kMaxLine) return Io::TooLong;
            *line = buffer_.substr(0, lf);
            buffer_.erase(0, lf + 1);
            return Io::Ok;
        }
        // Stops a peer that sends no line feed from growing the buffer without end.
        if (buffer_.size() >= kMaxLine) return Io::TooLong;
        Io io = readSome();
        if (io == Io::Ok) continue;
        if (io != Io::TimedOut) return io;
        if ((io = waitFor(POLLIN, deadline)) != Io::Ok) return io;
    }
}

bool LineSocket::lineReady() {
    // An overlong line counts as ready, since readLine then returns TooLong without waiting.
    if (buffer_.find('\n') != std::string::npos || buffer_.size() >= kMaxLine) return true;
    return readSome() == Io::Ok &&
           (buffer_.find('\n') != std::string::npos || buffer_.size() >= kMaxLine);
}

Io LineSocket::writeLine(const std::string& line, Deadline deadline) {
    if (fd_ < 0) return Io::Closed;
    std::string data;
    // Takes over the queued lines, so they go out ahead of this one and the queue is left empty.
    data.swap(out_);
    data += line;
    data += '\n';
    // A line may carry a password (LOGIN): the copy is wiped on every way out.
    struct Wipe {
        std::string& s;
        ~Wipe() { explicit_bzero(s.data(), s.size()); }
    } wipe{data};
    return sendAll(data, deadline);
}

void LineSocket::queueLine(const std::string& line) {
    out_ += line;
    out_ += '\n';
}

Io LineSocket::flush(Deadline deadline) {
    if (out_.empty()) return Io::Ok;
    if (fd_ < 0) {
        out_.clear();
        return Io::Closed;
    }
    std::string data;
    // Emptied before sending: if sendAll fails, the unsent lines are dropped, not kept for another
    // flush.
    data.swap(out_);
    return sendAll(data, deadline);
}

Io LineSocket::sendAll(const std::string& data, Deadline deadline) {
    size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE, which
        // by default ends the process. A send may take only part: if 4096 of 10000 bytes go, the
        // next round starts at offset 4096.
        ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return Io::Closed;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            error_ = errno;
            return Io::Failed;
        }
        Io io = waitFor(POLLOUT, deadline);
        if (io != Io::Ok) return io;
    }
    return Io::Ok;
}

bool LineSocket::peerClosed() {
    if (fd_ < 0) return true;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char c;
    // MSG_PEEK leaves the byte for readSome. Zero means the peer has ended its stream; waiting
    // data gives 1, and the answer is false.
    ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace simsp
