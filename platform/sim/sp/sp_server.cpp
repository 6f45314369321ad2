// The simulated control points' listeners and connections (see sp_server.h).
#include "sp_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sp_session.h"

namespace simsp {

namespace {
// Queue length for listening again after Refuse; the descriptor given to add() is already
// listening.
constexpr int kBacklog = 64;
}

SpServer::~SpServer() { stop(); }

void SpServer::add(std::shared_ptr<ServiceProcessor> cp, int listenFd) {
    auto point = std::make_unique<Point>();
    point->cp = std::move(cp);
    point->listenFd = listenFd;
    point->changed = std::make_unique<Wakeup>();
    Point* p = point.get();
    // The observer keeps a bare pointer. It stays valid while points_ grows, because the vector
    // moves the unique_ptrs and not the Points; stop() takes the observer away again.
    p->cp->setFaultObserver([this, p](Fault fault) { faultChanged(p, fault); });
    points_.push_back(std::move(point));
}

void SpServer::start() {
    for (auto& p : points_) {
        Point* point = p.get();
        point->acceptThread = std::thread([this, point] { acceptLoop(point); });
    }
}

void SpServer::faultChanged(Point* point, Fault fault) {
    nimba::MutexLock lock(mutex_);
    // Once stop() has begun, the listening descriptor may already be closed, so it must not be
    // touched here.
    if (stopped_) return;
    if (fault == Fault::Refuse && point->listening) {
        // A listener shut down for reading refuses connects and keeps its address.
        ::shutdown(point->listenFd, SHUT_RD);
        point->listening = false;
    } else if (fault != Fault::Refuse && !point->listening) {
        // When this fails, listening stays false, and the next change to a fault other than Refuse
        // tries again.
        if (::listen(point->listenFd, kBacklog) == 0) {
            point->listening = true;
        } else {
            fprintf(stderr, "simsp: %s cannot listen again: %s\n", point->cp->name().c_str(),
                    strerror(errno));
        }
    }
    if (fault == Fault::Refuse || fault == Fault::Drop) closeConnections(point);
    // Signalled after the flag is set, so the accept loop wakes to the new value and rebuilds its
    // poll set.
    point->changed->signal();
}

// Only shuts down, which ends a blocked read in the session; serve() then closes the descriptor
// itself. It closes and sets done under one hold of mutex_, so a connection not done still owns
// its number.
void SpServer::closeConnections(Point* point) {
    for (Connection& c : point->connections)
        if (!c.done) ::shutdown(c.fd, SHUT_RDWR);
}

void SpServer::reap(Point* point) {
    for (auto it = point->connections.begin(); it != point->connections.end();) {
        if (it->done) {
            // Joining with mutex_ held cannot deadlock: done becomes visible only when serve() has
            // released the lock for the last time.
            it->thread.join();
            it = point->connections.erase(it);
        } else {
            ++it;
        }
    }
}

void SpServer::acceptLoop(Point* point) {
    for (;;) {
        bool listening;
        {
            nimba::MutexLock lock(mutex_);
            if (stopped_) return;
            reap(point);
            listening = point->listening;
            // Cleared under the same lock that reads the flag, so a change made later signals
            // again and is not lost.
            point->changed->clear();
        }
        pollfd fds[3] = {{stopping_.fd(), POLLIN, 0},
                         {point->changed->fd(), POLLIN, 0},
                         {point->listenFd, POLLIN, 0}};
        // While refusing, the listener is left out: a socket that is shut down can report a
        // hang-up at once, and the loop would spin.
        int n = ::poll(fds, listening ? 3 : 2, -1);
        if (n < 0 && errno != EINTR) {
            fprintf(stderr, "simsp: poll: %s\n", strerror(errno));
            return;
        }
        if (n <= 0 || fds[0].revents || fds[1].revents || !listening || !fds[2].revents) continue;
        int fd = ::accept4(point->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;  // refused meanwhile, or the peer gave up: nothing to serve
        // Taken before the connection is listed: either stop() finds it in the list and shuts it
        // down, or stopped_ is seen here.
        nimba::MutexLock lock(mutex_);
        if (stopped_) {
            ::close(fd);
            return;
        }
        point->connections.emplace_back();
        Connection* c = &point->connections.back();
        c->fd = fd;
        // Started with mutex_ held, so serve() cannot set done, and reap() cannot join, before the
        // thread member is assigned. The list keeps c valid while others come and go.
        c->thread = std::thread([this, point, c, fd] { serve(point, c, fd); });
    }
}

void SpServer::serve(Point* point, Connection* connection, int fd) {
    LineSocket socket(fd);
    {
        // A connection accepted just before the control point began to refuse is not served.
        Fault fault = point->cp->fault();
        if (fault != Fault::Refuse) {
            SpSession session(*point->cp, socket, stopping_.fd());
            session.run();
        }
    }
    nimba::MutexLock lock(mutex_);
    socket.close();
    connection->done = true;
}

void SpServer::stop() {
    {
        nimba::MutexLock lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        for (auto& p : points_) {
            closeConnections(p.get());
            ::shutdown(p->listenFd, SHUT_RDWR);
        }
    }
    stopping_.signal();
    // Accept threads are joined first; after that no list can grow, and the lists are walked
    // without mutex_, which each serve() still needs in order to finish.
    for (auto& p : points_)
        if (p->acceptThread.joinable()) p->acceptThread.join();
    for (auto& p : points_) {
        for (Connection& c : p->connections) c.thread.join();
        p->connections.clear();
        p->cp->setFaultObserver(nullptr);
        ::close(p->listenFd);
    }
}

}  // namespace simsp
