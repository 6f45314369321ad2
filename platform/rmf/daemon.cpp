// The daemon object and its request loop. The constructor blocks SIGTERM and SIGINT in the
// constructing thread (every thread started later inherits the mask) and opens a signalfd for
// them, so a stop signal is never lost, not even one that arrives during start-up, and no
// signal handler runs at all. stop() from any thread writes one byte into a pipe. handleVORL()
// waits on both.
//
// A failure stop status (not 0) is never replaced by 0: neither a later stop(0) (the subsystem
// controller's stop request) nor a stop signal taken at the same time can turn a failure into
// a clean exit. A later failure status replaces an earlier one (a severe error overrides a
// status the daemon asked for).
#include "rmf/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "rmf/exceptions.h"
#include "rmf_trace.h"

namespace ostrel_rmf {

namespace {

// One daemon object per process; these are the process's stop channels.
std::atomic<int> g_stopWrite{-1};
int g_stopRead = -1;
int g_signalFd = -1;
std::atomic<int> g_stopStatus{0};
sigset_t g_oldMask;

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

void drainSignals() {
    signalfd_siginfo info;
    while (::read(g_signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
}

}  // namespace

RMDaemon::RMDaemon(const char* name, unsigned /*options*/, unsigned /*limits*/,
                   const char* traceLevels, const char* traceSpec, int /*reserved*/)
    : name_(name ? name : ""),
      traceLevels_(traceLevels ? traceLevels : ""),
      traceSpec_(traceSpec ? traceSpec : "") {
    if (g_stopWrite.load() >= 0) {
        throw RMOperError("RMDaemon::RMDaemon", __LINE__, __FILE__,
                          "a daemon object exists already in this process");
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw RMOperError("RMDaemon::RMDaemon", __LINE__, __FILE__,
                          "the stop channel cannot be made", errno);
    }
    sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, &g_oldMask);
    g_signalFd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (g_signalFd < 0) {
        int e = errno;
        pthread_sigmask(SIG_SETMASK, &g_oldMask, nullptr);
        ::close(fds[0]);
        ::close(fds[1]);
        throw RMOperError("RMDaemon::RMDaemon", __LINE__, __FILE__,
                          "the stop signals cannot be watched", e);
    }
    detail::applyTraceLevels(traceLevels_.c_str());
    g_stopRead = fds[0];
    g_stopStatus.store(0);
    g_stopWrite.store(fds[1]);
}

RMDaemon::~RMDaemon() {
    // A stop signal still pending would end the process once unblocked: take it first.
    drainSignals();
    ::close(g_signalFd);
    g_signalFd = -1;
    pthread_sigmask(SIG_SETMASK, &g_oldMask, nullptr);
    int w = g_stopWrite.exchange(-1);
    if (w >= 0) ::close(w);
    ::close(g_stopRead);
    g_stopRead = -1;
}

int RMDaemon::handleVORL(int /*flags*/) {
    for (;;) {
        signalfd_siginfo info;
        if (::read(g_signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            return g_stopStatus.load();  // 0, unless a failure was reported meanwhile
        }
        char b = 0;
        if (::read(g_stopRead, &b, 1) == 1) return g_stopStatus.load();
        pollfd p[2] = {{g_signalFd, POLLIN, 0}, {g_stopRead, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) {
            detail::rmfTrace("%s: waiting for the stop request failed", name_.c_str());
            return 1;
        }
    }
}

void RMDaemon::stop(int status) {
    if (status != 0) g_stopStatus.store(status);
    int fd = g_stopWrite.load();
    if (fd >= 0) {
        char b = 'S';
        ssize_t ignored = ::write(fd, &b, 1);
        (void)ignored;
    }
}

}  // namespace ostrel_rmf
