// The daemon object and its request loop. SIGTERM and SIGINT are caught from construction on;
// the handler, and stop() from any thread, write one byte into a pipe that handleVORL() waits
// on (writing to a pipe is safe in a signal handler). The status to return travels beside it.
#include "rmf/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "rmf/exceptions.h"
#include "rmf_trace.h"

namespace ostrel_rmf {

namespace {

// One daemon object per process; these are the process's stop channel.
std::atomic<int> g_stopWrite{-1};
int g_stopRead = -1;
std::atomic<int> g_stopStatus{0};
struct sigaction g_oldTerm;
struct sigaction g_oldInt;

void onStopSignal(int /*sig*/) {
    int saved = errno;
    int fd = g_stopWrite.load();
    if (fd >= 0) {
        char b = 'T';
        ssize_t ignored = ::write(fd, &b, 1);
        (void)ignored;
    }
    errno = saved;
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
    detail::applyTraceLevels(traceLevels_.c_str());

    g_stopRead = fds[0];
    g_stopStatus.store(0);
    g_stopWrite.store(fds[1]);

    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, &g_oldTerm);
    sigaction(SIGINT, &sa, &g_oldInt);
}

RMDaemon::~RMDaemon() {
    sigaction(SIGTERM, &g_oldTerm, nullptr);
    sigaction(SIGINT, &g_oldInt, nullptr);
    int w = g_stopWrite.exchange(-1);
    if (w >= 0) ::close(w);
    if (g_stopRead >= 0) ::close(g_stopRead);
    g_stopRead = -1;
}

int RMDaemon::handleVORL(int /*flags*/) {
    for (;;) {
        char b = 0;
        ssize_t n = ::read(g_stopRead, &b, 1);
        if (n == 1) return b == 'T' ? 0 : g_stopStatus.load();
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            detail::rmfTrace("%s: the stop channel failed", name_.c_str());
            return 1;
        }
        pollfd p{g_stopRead, POLLIN, 0};
        ::poll(&p, 1, -1);
    }
}

void RMDaemon::stop(int status) {
    g_stopStatus.store(status);
    int fd = g_stopWrite.load();
    if (fd >= 0) {
        char b = 'S';
        ssize_t ignored = ::write(fd, &b, 1);
        (void)ignored;
    }
}

}  // namespace ostrel_rmf
