// Connecting with retries. A failed connect is tried again when its return code is one that
// another attempt may mend (not a credential, a login, an unsupported command, an unknown
// node: -931, -929, -916, -911, -908, -907, -905, -904, -903), the first command's result is
// not -1, and no more than three retries were made in this request. Before each retry the
// connection is closed and the first command's error released; the wait is 400 ms, or 10 s
// when the connection's state (the first reply byte of its last successful connect) is 2 or
// this is the third retry, before which the first command's result is set to -1. So there are
// at most four attempts; the last failure, with -1 in the first command, is carried to every
// command (set_error), and a success puts 0 back (the Java call does).
//
// A retry whose wait would outlast the request's time (the bound of every plug-in call) is not
// made: the failure then stays with the first command as it is.
//
// The steps are a narrow interface, so that the rule is shown with a fake; the waits follow
// the test time scale (time_scale.h).
#pragma once

#include <chrono>

#include "hc/hc_plugin.h"

namespace brannoc {

inline constexpr std::chrono::milliseconds kShortRetryWait{400};
inline constexpr std::chrono::milliseconds kLongRetryWait{10000};
inline constexpr int kMaxConnectRetries = 3;
// The state byte of a connection that makes every retry wait long.
inline constexpr int kSlowRetryState = 2;

class ConnectSteps {
  public:
    virtual ~ConnectSteps() = default;
    // One connect: 0, or the class's return code (its error is in the first command).
    virtual int attempt() = 0;
    // Closes the connection when it is open; errors are dropped.
    virtual void close() = 0;
    // Whether the request has the time for a wait (nominal time; the steps scale it).
    virtual bool mayWait(std::chrono::milliseconds nominal) = 0;
    // Waits (nominal time; the steps scale it).
    virtual void wait(std::chrono::milliseconds nominal) = 0;
};

// Whether another attempt may mend a connect that answered code.
bool isRetryableConnectCode(int code);

// Connects with retries. retryCount counts the retries of the current request (the
// connection's field; the request resets it); state is the connection's state byte; first is
// the first command (NULL: no record, no retry rule on it). Answers 0 or the last code.
int connectWithRetries(ConnectSteps& steps, cmd_t* first, int* retryCount, int state);

}  // namespace brannoc
