// The node table's identity lock as its holder takes it: the class's identity mutex, and the
// holder's audit-log entries held back for as long as it is held. Every error made under the
// lock (a refused define, a refused Hostname or UniversalId, an undone rename) is written to
// the audit log, a WBX round trip each, only once the lock is released, so a slow or stalled
// audit-log manager never stalls the defines and writes that wait for the lock.
#pragma once

#include "cu/thread_annotations.h"
#include "frame/log_hold.h"

//
// The identity mutex guards a step (checks and the row write that follows), not fields, and the
// holder hands the lock to the row helpers, which release it early (before the distributed
// table is told) when they get it; whether it is held is known only at run time (owns_lock).
// So this holder is not a scoped capability the lock analysis follows, and it takes and
// releases the mutex outside that analysis.
class IdentityLock {
  public:
    // Takes the lock at once unless deferred.
    explicit IdentityLock(nimba::Mutex& mutex, bool deferred = false) : mutex_(mutex) {
        if (!deferred) lock();
    }
    ~IdentityLock() { unlock(); }
    IdentityLock(const IdentityLock&) = delete;
    IdentityLock& operator=(const IdentityLock&) = delete;

    void lock() NO_THREAD_SAFETY_ANALYSIS {
        hold_.begin();
        mutex_.lock();
        owned_ = true;
    }
    // Releases the lock, then writes the entries made while it was held.
    void unlock() noexcept NO_THREAD_SAFETY_ANALYSIS {
        if (!owned_) return;
        owned_ = false;
        mutex_.unlock();
        hold_.end();
    }
    bool owns_lock() const { return owned_; }

  private:
    nimba::Mutex& mutex_;
    tolmrm::LogHold hold_;
    bool owned_ = false;
};
