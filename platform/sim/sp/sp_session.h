// One connection to a simulated control point: the greeting, the login, the requests of a
// command session, and, after SUBSCRIBE, the event stream of a subscription (the protocol is
// written down in README.md). Every line the control point sends goes through send(), which
// shows the control point's fault and delay. Requests that arrive together are answered in
// turn and their answers sent together.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "line_socket.h"
#include "service_processor.h"

namespace simsp {

// The first line of every connection: "SIMSP 1 <control point name>".
inline constexpr const char* kGreeting = "SIMSP";
inline constexpr const char* kProtocolVersion = "1";
// The line the Garbage fault sends instead of every answer and event: it starts with no word
// of the protocol and does not even split into words ("%ZZ").
inline constexpr const char* kGarbageLine = "?? %ZZ #garbage# \x01\x7f";
// Answer codes of ERR.
inline constexpr const char* kErrBadRequest = "400";
inline constexpr const char* kErrLogin = "401";
inline constexpr const char* kErrNoNode = "404";

class SpSession {
  public:
    // stopFd is readable once the simulator stops; it ends a delay early.
    SpSession(ServiceProcessor& cp, LineSocket& socket, int stopFd)
        : cp_(cp), socket_(socket), stopFd_(stopFd) {}
    // Serves the connection until it ends; the caller closes the socket.
    void run();

  private:
    // Sends one line as the fault and delay of the moment say; false when the connection
    // is to end. Without a delay the line is queued until flush().
    bool send(const std::string& line);
    // Sends the queued lines; false when the connection is to end.
    bool flush();
    bool sendWords(const std::vector<std::string>& words);
    // Answers one request; false when the connection is to end. *subscription is set by
    // SUBSCRIBE.
    bool handle(const std::vector<std::string>& words, std::shared_ptr<Subscription>* subscription);
    void streamEvents(const std::shared_ptr<Subscription>& subscription);
    // Waits ms milliseconds, or less when the simulator stops; false when it stops.
    bool pause(int ms);

    ServiceProcessor& cp_;
    LineSocket& socket_;
    const int stopFd_;
    bool loggedIn_ = false;
};

}  // namespace simsp
