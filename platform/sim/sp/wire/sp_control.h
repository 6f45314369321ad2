// The simulator's control socket, as its clients (simspctl, the test harness, the demo) reach
// it: a Unix socket at <root>/var/simsp/<simulator name>.ctl, one request line and one answer
// line at a time, in the words of the protocol ("OK ..." or "ERR <text>"). The requests are
// listed in ../README.md. The serving side makes its socket with listenControlSocket (simnodes'
// control socket is made and reached the same way, at its own path).
#pragma once

#include <string>
#include <vector>

#include "line_socket.h"

namespace simsp {

// The rooted path of a simulator's control socket.
std::string controlSocketPath(const std::string& simulator);

// Makes a simulator's control socket at path, mode 0600 in a directory of mode 0700 (made when
// missing), so only the simulator's user (or root) controls it, and listens on it with the
// backlog; the listening descriptor. A socket left by a simulator that did not end cleanly (no
// one answers on it) is replaced. Throws std::runtime_error when a simulator answers there
// already, or the socket cannot be made.
int listenControlSocket(const std::string& path, const std::string& simulator, int backlog);
// The next connection on a listening control socket; -1 once `stopping` is signalled.
int acceptUntilStopped(int listenFd, const Wakeup& stopping);

// One connection to a simulator's control socket.
class ControlClient {
  public:
    // Connects; false (with *why) when the simulator does not listen.
    bool connect(const std::string& simulator, std::string* why);
    // The same for a control socket at path (other simulators' sockets speak the same lines).
    bool connectPath(const std::string& path, std::string* why);
    // Sends one request and reads its answer; false (with *why) when the connection fails.
    // *answer holds the answer's words ("OK" or "ERR" first).
    bool request(const std::vector<std::string>& words, std::vector<std::string>* answer,
                 std::string* why, std::chrono::milliseconds limit = std::chrono::seconds(10));

  private:
    LineSocket socket_;
};

}  // namespace simsp
