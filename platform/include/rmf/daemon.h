// The daemon object: one per resource-manager process. It applies the daemon's trace levels
// and serves in handleVORL() until the daemon is told to stop: SIGTERM or SIGINT, or stop()
// (the subsystem controller's stop request). handleVORL() answers the exit status.
//
// The constructor blocks SIGTERM and SIGINT in the calling thread and watches them through a
// signalfd, so a signal that arrives during start-up waits for handleVORL(). Make the daemon
// object before any other thread starts (threads inherit the mask); programs the framework
// starts get an empty mask. The destructor restores the mask.
#pragma once

#include <string>

namespace ostrel_rmf {

class RMDaemon {
  public:
    // (name, 0x40000, 0x500000, trace levels, trace ceiling string, 0). The numeric words are
    // kept. The trace levels ("component:category=level,...", "*" matching any) are applied
    // through the trace manager; the ceiling string ("*:*=255") is kept as given.
    RMDaemon(const char* name, unsigned options, unsigned limits, const char* traceLevels,
             const char* traceSpec, int reserved = 0);
    // Restores the calling thread's signal mask (a stop signal still pending is taken first).
    virtual ~RMDaemon();
    RMDaemon(const RMDaemon&) = delete;
    RMDaemon& operator=(const RMDaemon&) = delete;

    const char* getName() const { return name_.c_str(); }
    const char* getTraceLevels() const { return traceLevels_.c_str(); }
    const char* getTraceSpec() const { return traceSpec_.c_str(); }

    // Serves until stopped; answers the stop status: the last non-zero status given to stop(),
    // else 0 (after SIGTERM or SIGINT, or stop(0)). Returns at once when a stop arrived before
    // the call.
    int handleVORL(int flags = 0);

    // Asks handleVORL() to return. A non-zero status is a failure and is kept: neither a later
    // stop(0) nor a stop signal replaces it with 0. Safe from any thread.
    static void stop(int status = 0);

  private:
    std::string name_;
    std::string traceLevels_;
    std::string traceSpec_;
};

}  // namespace ostrel_rmf
