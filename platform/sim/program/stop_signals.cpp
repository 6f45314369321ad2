// A simulator's stop signals (see stop_signals.h).
#include "stop_signals.h"

#include <pthread.h>
#include <unistd.h>

namespace simprogram {

// Blocks the stop signals so that they stay pending until sigwait() takes one; requestStop() sends
// a real SIGTERM, so both ways of stopping end in wait().
StopSignals::StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

int StopSignals::wait() {
    int sig = 0;
    while (sigwait(&set_, &sig) != 0) {
    }
    return sig;
}

void StopSignals::requestStop() { ::kill(::getpid(), SIGTERM); }

}  // namespace simprogram
