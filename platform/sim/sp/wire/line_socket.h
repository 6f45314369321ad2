// One TCP connection of the line protocol, with a deadline on every wait. The descriptor is
// non-blocking and every wait is a poll(2) until the deadline, so no call blocks longer than
// its caller allows; a wake-up descriptor (Wakeup below) given to the socket ends a wait early,
// so that another thread can stop a reader without closing the descriptor under it.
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
    // Sends line and a line feed.
    Io writeLine(const std::string& line, Deadline deadline);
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

    int fd_ = -1;
    int wake_ = -1;
    int error_ = 0;
    std::string buffer_;  // bytes read past the last line handed out
};

}  // namespace simsp
