// One TCP connection of the line protocol, with a deadline on every wait. The descriptor is
// non-blocking and every wait is a poll(2) until the deadline, so no call blocks longer than
// its caller allows; a wake-up descriptor (Wakeup below) given to the socket ends a wait early,
// so that another thread can stop a reader without closing the descriptor under it.
//
// Lines may be queued and sent together (queueLine, then flush): one system call for many
// lines, so that a client can send several requests without waiting for each answer, and a
// server can answer the requests that came together in one write. Connections are made and
// taken with TCP_NODELAY, so a flushed write goes out at once.
//
// Threads: one thread uses a LineSocket at a time; another thread may only call shutdown() or
// signal the wake-up.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace simsp {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
inline Deadline never() { return Deadline::max(); }
inline Deadline after(std::chrono::milliseconds ms) { return Clock::now() + ms; }

// How a wait ended.
enum class Io {
    Ok,
    Closed,    // the peer closed the connection (or reset it)
    TimedOut,  // the deadline passed
    Failed,    // a system call failed (connect refused included); see error()
    TooLong,   // a line longer than kMaxLine arrived
    Woken      // the wake-up descriptor was signalled
};
const char* ioText(Io io);

// An event descriptor one thread signals to end another thread's waits.
class Wakeup {
  public:
    Wakeup();  // throws std::system_error when no descriptor can be had
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;
    void signal();  // stays signalled until clear()
    void clear();
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

class LineSocket {
  public:
    LineSocket() = default;
    explicit LineSocket(int fd);  // takes the descriptor over and makes it non-blocking
    ~LineSocket();
    LineSocket(LineSocket&& other) noexcept;
    LineSocket& operator=(LineSocket&& other) noexcept;
    LineSocket(const LineSocket&) = delete;
    LineSocket& operator=(const LineSocket&) = delete;

    // Connects to addr:port (host order port) before the deadline.
    static Io connectTo(const in_addr& addr, uint16_t port, Deadline deadline, LineSocket* out,
                        int wakeFd = -1);

    // The next line without its line feed.
    Io readLine(std::string* line, Deadline deadline);
    // Whether a whole line can be read at once: one is buffered, or comes with what the
    // descriptor has to give right now (one read, no wait).
    bool lineReady();
    // Sends line and a line feed (after what is queued).
    Io writeLine(const std::string& line, Deadline deadline);
    // Puts line and a line feed behind the queued lines, to go out with the next flush (not
    // for secrets: use writeLine).
    void queueLine(const std::string& line);
    bool hasQueued() const { return !out_.empty(); }
    // Sends the queued lines; the queue is empty afterwards, whether they went or not.
    Io flush(Deadline deadline);
    // Whether the peer has closed (or sent more), without waiting.
    bool peerClosed();

    void setWakeFd(int fd) { wake_ = fd; }
    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // errno of the last Failed.
    int error() const { return error_; }
    // Ends both directions; a wait in another thread then ends with Closed.
    void shutdown();
    void close();

  private:
    // Waits for events on the descriptor; Ok when they came.
    Io waitFor(short events, Deadline deadline);
    // Sends all of data.
    Io sendAll(const std::string& data, Deadline deadline);
    // One read into the buffer: Ok when bytes came, TimedOut when none were there (EAGAIN).
    Io readSome();

    int fd_ = -1;
    int wake_ = -1;
    int error_ = 0;
    std::string buffer_;  // bytes read past the last line handed out
    std::string out_;     // queued lines
};

}  // namespace simsp
