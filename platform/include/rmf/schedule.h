// Schedules: named operations that run at an absolute time (once) or every n milliseconds, on
// the schedule's own thread (one thread per RMSchedule, so a long operation delays only its own
// schedule). An operation runs without the schedule's lock held: it may add operations and may
// remove itself (a repeating one then stops). Removing a handle that already ran, or was removed,
// does nothing. The destructor drops pending operations and waits for a running one, unless it
// is called from inside that operation.
//
// Accounting: an operation may carry a release function. The schedule calls it exactly once,
// with the operation's argument, when it lets go of the operation without running it again:
// a one-shot operation that is removed or dropped (by the destructor) before it ran, a
// repeating one when it is removed or dropped (after its running call returned, when it was
// running). A one-shot operation that runs never has its release called: its function then
// owns the argument. Release functions run with no lock of the schedule held (on the thread
// that removed the operation, the destructor's thread, or the schedule's thread), so they may
// add operations. An addOperation that answers NULL queued nothing and releases nothing.
//
// Time comes from an RMClock: the system's time of day by default; tests give an RMManualClock
// and move it forward, then call waitIdle() to know the schedule has acted on the new time.
// The system's clock runs faster under the setting RMF_TIME_SCALE (see RMSystemClock), so that
// a daemon's delays of seconds and minutes pass quickly in an end-to-end test.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>

#include "cu/thread_annotations.h"

namespace ostrel_rmf {

// Opaque handle of one scheduled operation (never dereferenced; NULL is no operation).
typedef struct RMScheduleOperation* RMScheduleHandle;

class RMClock {
  public:
    virtual ~RMClock();
    // The time of day (seconds and nanoseconds), as getCurrentTime gives it.
    virtual timespec now() const = 0;
    // Blocks on cv (mu held on entry and on return) until deadline, or without a deadline
    // (NULL) until notified. Spurious returns are allowed.
    virtual void waitUntil(nimba::Mutex& mu, nimba::CondVar& cv, const timespec* deadline)
        REQUIRES(mu) = 0;
    // A schedule that waits on this clock: the clock wakes it when time moves (manual clocks),
    // taking mu to notify cv. Neither is called with mu held.
    virtual void attach(nimba::Mutex* mu, nimba::CondVar* cv);
    virtual void detach(nimba::Mutex* mu, nimba::CondVar* cv);
    // Changes each time the time moves by other means than its own passing (manual clocks).
    virtual uint64_t generation() const;
};

// The system's clock (CLOCK_REALTIME), optionally running `scale` times faster: from the moment
// the clock is made, now() moves scale seconds per real second (scale 1 is the time of day
// itself), and waitUntil turns a deadline on this clock back into real time. Delays computed
// as now() + d therefore pass in d / scale real seconds.
class RMSystemClock : public RMClock {
  public:
    // The scale of the setting RMF_TIME_SCALE (timeScaleSetting()).
    RMSystemClock();
    // A given scale (not finite or not above 0: 1).
    explicit RMSystemClock(double scale);
    timespec now() const override;
    void waitUntil(nimba::Mutex& mu, nimba::CondVar& cv, const timespec* deadline)
        REQUIRES(mu) override;
    double scale() const { return scale_; }
    // The process's clock (made at the first call, with the setting's scale).
    static std::shared_ptr<RMClock> instance();

    // The scale a setting's text names: a decimal number above 0 and at most 100000; NULL or
    // empty is 1; anything else is 1 as well, and the process's clock traces it.
    static double parseTimeScale(const char* text, bool* valid = nullptr);
    // parseTimeScale(getenv("RMF_TIME_SCALE")).
    static double timeScaleSetting();

  private:
    double scale_;
    int64_t originNs_;  // the real time at which the scaled time starts to run fast
};

// A clock that moves only when told.
class RMManualClock : public RMClock {
  public:
    explicit RMManualClock(timespec start = timespec{1000000, 0});
    timespec now() const override;
    void waitUntil(nimba::Mutex& mu, nimba::CondVar& cv, const timespec* deadline)
        REQUIRES(mu) override;
    void attach(nimba::Mutex* mu, nimba::CondVar* cv) override;
    void detach(nimba::Mutex* mu, nimba::CondVar* cv) override;
    uint64_t generation() const override;

    void advance(int64_t milliseconds);
    void set(timespec t);

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

class RMSchedule {
  public:
    explicit RMSchedule(std::shared_ptr<RMClock> clock = nullptr);
    // stop().
    ~RMSchedule();
    RMSchedule(const RMSchedule&) = delete;
    RMSchedule& operator=(const RMSchedule&) = delete;

    // Once at the absolute time `when` (a time in the past runs at once). NULL when the
    // schedule is being destroyed or function is NULL.
    RMScheduleHandle addOperation(const char* name, void (*function)(void*), void* argument,
                                  const timespec& when, void (*release)(void*) = nullptr);
    // Every intervalMs milliseconds, the first time intervalMs from now (0 is taken as 1).
    RMScheduleHandle addOperation(const char* name, void (*function)(void*), void* argument,
                                  uint32_t intervalMs, void (*release)(void*) = nullptr);
    // Cancels a pending operation; a repeating operation that is running does not run again.
    // A stale or NULL handle does nothing, nor does a handle of another schedule (handles are
    // unique in the process). Answers true when it removed an operation that was pending (its
    // release function has then been called, before the answer); false otherwise.
    bool removeOperation(RMScheduleHandle handle);

    // Stops the schedule for good: pending operations are dropped (and released), a running
    // one is waited for (unless stop() is called from inside it), and every later
    // addOperation answers NULL. Idempotent; the object stays valid until it is destroyed.
    void stop();

    // Number of pending operations (a running one-shot is not pending).
    size_t pendingCount() const;
    // Blocks until the schedule's thread has seen the clock's latest time, runs nothing that is
    // due and runs nothing at all. Must not be called from inside an operation of this schedule.
    void waitIdle() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace ostrel_rmf
