// Audit-log entries held back while a lock is held that other threads wait for. Every entry
// of the logging library is a WBX round trip to the audit-log manager; a slow or stalled
// manager must not stall every thread that waits for the lock. While a LogHold is active on a
// thread, the entries the helpers write on that thread (pkg_error, pkg_common_error,
// tolmrmlog_error, logCaughtError) are kept in order and written, with the same message and
// arguments, when the outermost hold of the thread ends (after the lock was released).
//
// The trace lines of the helpers are not held back (they are local). tolmrmlog_info, which
// answers the logging library's result, is never held.
//
// Threads: a hold is the calling thread's alone; a LogHold is begun and ended on one thread.
#pragma once

#include "cu/cu.h"

namespace tolmrm {

class LogHold {
  public:
    LogHold() = default;
    // Ends the hold when it was begun (writing what it kept).
    ~LogHold();
    LogHold(const LogHold&) = delete;
    LogHold& operator=(const LogHold&) = delete;

    // Starts holding on this thread. Holds nest: the outermost end writes.
    void begin();
    // Stops holding, when begun; at the outermost hold of the thread the kept entries are
    // written in order. Never throws.
    void end() noexcept;

    // True while this thread holds entries.
    static bool holding();
    // For the helpers: keeps the entry of message `index` (default text `text`, a table entry
    // that outlives the hold) with the arguments of record `args`, when this thread holds;
    // false when it does not hold or cannot keep the entry (the caller writes it now).
    static bool keep(int line, int index, const char* text, const cu_error_t* args);

  private:
    bool begun_ = false;
};

}  // namespace tolmrm
