// A unit of work that runs on a thread of its own, started through
// RMRmcp::startCallbackThread(). start(argument) keeps the argument that run() receives.
#pragma once

namespace ostrel_rmf {

class RMRunnable {
  public:
    // (reserved 0, reserved 0, autoDelete, reserved 0): with autoDelete 1 (the form the daemons
    // use, (0, 0, 1, 0)) the framework deletes the runnable when run() has returned.
    RMRunnable(int reserved1 = 0, int reserved2 = 0, int autoDelete = 1, int reserved3 = 0);
    virtual ~RMRunnable();
    RMRunnable(const RMRunnable&) = delete;
    RMRunnable& operator=(const RMRunnable&) = delete;

    // ---- virtual slots, in order ---------------------------------------------------------
    virtual int run(void* argument) = 0;
    // Called on the runnable's thread when run() threw. Base: nothing (the framework traced it).
    virtual void handleException();
    // A synchronous signal reached the runnable's thread. Base: nothing.
    virtual void handleSyncSignals(int signal);

    void start(void* argument) { argument_ = argument; }
    void* getArgument() const { return argument_; }
    bool isAutoDelete() const { return autoDelete_; }

  private:
    void* argument_ = nullptr;
    bool autoDelete_;
};

}  // namespace ostrel_rmf
