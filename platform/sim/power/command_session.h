// One command session with a simulated control point (the protocol of sim/sp/README.md): the
// control point's name resolved through the platform's look-up, a connection to its address
// on SIMSP_PORT, the greeting, the login, requests answered one line each, and BYE. Every wait
// ends at the caller's deadline. A failure says what went wrong, so that each command gets
// the error of its kind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "credentials.h"
#include "line_socket.h"

namespace simsppower {

enum class Failure {
    None,
    Resolve,  // the name does not resolve, or cannot be looked up
    Connect,  // refused, unreachable
    Timeout,  // the deadline passed
    Closed,   // the control point closed the connection
    Garbage,  // a line that is not the protocol
    Login,    // the login was refused
    Stopped,  // the plug-in is stopping the connection
};

struct SessionError {
    Failure kind = Failure::None;
    std::string detail;  // for the message: what came, the system's reason
};

// Resolves a control point's name to its first IPv4 address.
bool resolveControlPoint(const std::string& cp, struct in_addr* addr, SessionError* error);

// A line outside the protocol as a message shows it: escaped, and cut when long.
std::string shownLine(const std::string& line);

// Maps how a wait ended to a failure.
Failure failureOf(simsp::Io io);

class CommandSession {
  public:
    // Connects, reads the greeting and logs in; wakeFd (optional) ends every wait early.
    bool open(const std::string& cp, uint16_t port, const Login& login, simsp::Deadline deadline,
              SessionError* error, int wakeFd = -1);
    // Sends one request and reads its answer's words ("OK" or "ERR" first; anything else
    // is Garbage).
    bool request(const std::vector<std::string>& words, simsp::Deadline deadline,
                 std::vector<std::string>* answer, SessionError* error);
    // Reads one line that is not an answer to a request (an event of a subscription).
    bool next(simsp::Deadline deadline, std::vector<std::string>* words, SessionError* error);
    // Says BYE (briefly, and only to a session in good order) and closes.
    void close();
    simsp::LineSocket& socket() { return socket_; }

  private:
    bool readWords(simsp::Deadline deadline, std::vector<std::string>* words, SessionError* error);

    simsp::LineSocket socket_;
    bool healthy_ = false;  // logged in, and nothing has failed since
};

}  // namespace simsppower
