// The simulator's control socket (its path and the client side are wire/sp_control.h): tests,
// the demo and simspctl change states, credentials, delays and faults through it while the
// control points serve. The socket has mode 0600 in a directory of mode 0700, so only the
// simulator's own user (or root) controls it. Requests are served one at a time, each line
// within a few seconds, by one thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "line_socket.h"
#include "service_processor.h"

namespace simsp {

class ControlServer {
  public:
    // onStop is called (on the control thread) after STOP was answered.
    ControlServer(std::string simulator, std::vector<std::shared_ptr<ServiceProcessor>> cps,
                  std::function<void()> onStop);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Binds the socket (replacing one left by a simulator of the same name that no longer
    // answers) and starts serving; throws std::runtime_error when another simulator of the
    // same name answers there, or the socket cannot be made.
    void start();
    // Stops serving and removes the socket.
    void stop();

    // The answer to one request (for the tests).
    std::vector<std::string> answer(const std::vector<std::string>& words, bool* stop);

  private:
    void loop();
    void serveConnection(int fd);
    ServiceProcessor* find(const std::string& name);

    const std::string simulator_;
    const std::vector<std::shared_ptr<ServiceProcessor>> cps_;
    const std::function<void()> onStop_;
    std::string path_;
    int listenFd_ = -1;
    Wakeup stopping_;
    std::thread thread_;
};

}  // namespace simsp
