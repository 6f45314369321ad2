// One command session with a simulated control point (the protocol of sim/sp/README.md): the
// control point's name resolved through the platform's look-up, a connection to its address
// on SIMSP_PORT, the greeting, the login, requests answered one line each, and BYE. Every wait
// ends at the caller's deadline. A failure says what went wrong, so that each command gets
// the error of its kind.
//
// The requests of a call are pipelined: they are sent in windows of kPipelineWindow without
// waiting for each answer, and the answers, which the control point gives in turn, are read
// in order. A session that ended a call in good order can serve the next call (usable()):
// it stays logged in as the login it was opened with.
#pragma once

#include <cstdint>
#include <functional>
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

// The most requests a pipeline has sent and not yet seen answered: small enough that the
// answers never fill the socket buffers while the sender is still writing.
inline constexpr size_t kPipelineWindow = 128;

class CommandSession {
  public:
    // Gets one answer of a pipeline: the index of its request and its words ("OK" or "ERR"
    // first). false: the answer is not one the request can have (the session is over).
    using AnswerFn = std::function<bool(size_t index, const std::vector<std::string>& answer)>;

    // Connects, reads the greeting and logs in; wakeFd (optional) ends every wait early.
    bool open(const std::string& cp, uint16_t port, const Login& login, simsp::Deadline deadline,
              SessionError* error, int wakeFd = -1);
    // Sends one request and reads its answer's words ("OK" or "ERR" first; anything else
    // is Garbage).
    bool request(const std::vector<std::string>& words, simsp::Deadline deadline,
                 std::vector<std::string>* answer, SessionError* error);
    // Sends every line as a request, pipelined, and hands the answers to onAnswer in order.
    // Answers how many requests were answered; fewer than lines.size() when the session
    // ended, with *error saying why (the rest are not answered).
    size_t pipeline(const std::vector<std::string>& lines, simsp::Deadline deadline,
                    const AnswerFn& onAnswer, SessionError* error);
    // Whether the session can serve another call: logged in, in good order, and nothing has
    // come from the control point since its last answer (no close, no stray line).
    bool usable();
    // Whether the session logged in with these credentials.
    bool loggedInAs(const Login& login) const;
    // Reads one line that is not an answer to a request (an event of a subscription).
    bool next(simsp::Deadline deadline, std::vector<std::string>* words, SessionError* error);
    // Says BYE (briefly, and only to a session in good order) and closes.
    void close();
    simsp::LineSocket& socket() { return socket_; }

  private:
    bool readWords(simsp::Deadline deadline, std::vector<std::string>* words, SessionError* error);

    simsp::LineSocket socket_;
    bool healthy_ = false;  // logged in, and nothing has failed since
    Login login_;           // what the session logged in with (the password wiped at the end)
};

}  // namespace simsppower
