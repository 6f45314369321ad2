// The node table's identity lock as its holder takes it: the class's identity mutex, and the
// holder's audit-log entries held back for as long as it is held. Every error made under the
// lock (a refused define, a refused Hostname or UniversalId, an undone rename) is written to
// the audit log, a WBX round trip each, only once the lock is released, so a slow or stalled
// audit-log manager never stalls the defines and writes that wait for the lock.
#pragma once

#include <mutex>

#include "frame/log_hold.h"

class IdentityLock {
  public:
    // Takes the lock at once unless deferred.
    explicit IdentityLock(std::mutex& mutex, bool deferred = false) : mutex_(mutex) {
        if (!deferred) lock();
    }
    ~IdentityLock() { unlock(); }
    IdentityLock(const IdentityLock&) = delete;
    IdentityLock& operator=(const IdentityLock&) = delete;

    void lock() {
        hold_.begin();
        mutex_.lock();
        owned_ = true;
    }
    // Releases the lock, then writes the entries made while it was held.
    void unlock() noexcept {
        if (!owned_) return;
        owned_ = false;
        mutex_.unlock();
        hold_.end();
    }
    bool owns_lock() const { return owned_; }

  private:
    std::mutex& mutex_;
    tolmrm::LogHold hold_;
    bool owned_ = false;
};
