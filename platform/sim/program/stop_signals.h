// How a simulator is stopped: SIGTERM, SIGINT or SIGHUP, taken by wait() on the main thread
// and never delivered to another thread, so that the main thread takes everything down in
// order (control socket, listeners, its hosts block). Make the object before starting any
// thread: the signals are blocked in the calling thread, and threads it starts afterwards
// inherit that. SIGPIPE is ignored, so a peer that goes away is an error of its socket rather
// than the end of the process.
#pragma once

#include <signal.h>

namespace simprogram {

class StopSignals {
  public:
    StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Waits for one of the stop signals; the signal.
    int wait();

    // Ends the wait from any thread (the control request STOP, a lifeline that ended).
    static void requestStop();

  private:
    sigset_t set_;
};

}  // namespace simprogram
