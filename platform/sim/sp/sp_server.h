// The network side of the simulated control points: one listening socket per control point
// (each on its own address, all on one port), an accept thread per control point and a thread
// per connection, which runs an SpSession.
//
// Faults reach the network here: Refuse stops listening (connects are refused, the address
// stays bound to the simulator) and closes the control point's open connections; Drop closes
// them; any other fault after Refuse listens again.
//
// Threads: add() and start() on one thread before anything else; stop() (or the destructor)
// ends every connection and joins every thread. mutex_ guards the connection lists and the
// listening flags; a connection's descriptor is shut down (never closed) by other threads,
// and only while it is in the list, so its number cannot be reused under them.
#pragma once

#include <list>
#include <memory>
#include <thread>
#include <vector>

#include "cu/thread_annotations.h"
#include "line_socket.h"
#include "service_processor.h"

namespace simsp {

class SpServer {
  public:
    SpServer() = default;
    ~SpServer();
    SpServer(const SpServer&) = delete;
    SpServer& operator=(const SpServer&) = delete;

    // Takes over listenFd, bound to the control point's address and listening.
    void add(std::shared_ptr<ServiceProcessor> cp, int listenFd) EXCLUDES(mutex_);
    void start() EXCLUDES(mutex_);
    void stop() EXCLUDES(mutex_);

  private:
    struct Connection {
        std::thread thread;
        int fd = -1;
        bool done = false;
    };
    struct Point {
        std::shared_ptr<ServiceProcessor> cp;
        int listenFd = -1;
        bool listening = true;
        std::unique_ptr<Wakeup> changed;  // a fault changed: the accept loop looks again
        std::list<Connection> connections;
        std::thread acceptThread;
    };

    void acceptLoop(Point* point) EXCLUDES(mutex_);
    void serve(Point* point, Connection* connection, int fd) EXCLUDES(mutex_);
    void faultChanged(Point* point, Fault fault) EXCLUDES(mutex_);
    void closeConnections(Point* point) REQUIRES(mutex_);
    void reap(Point* point) REQUIRES(mutex_);

    Wakeup stopping_;
    nimba::Mutex mutex_;
    bool stopped_ GUARDED_BY(mutex_) = false;
    // Points are made before start() and never removed, so their addresses stay valid.
    std::vector<std::unique_ptr<Point>> points_;
};

}  // namespace simsp
