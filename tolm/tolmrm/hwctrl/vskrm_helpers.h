// The hardware daemon's names of the daemons' log and trace helpers (frame/daemon_helpers.h):
// the same helpers, under the daemon's own trace component "_HCD" and with the source label
// "HwCtrlCommon" in log entries (both set by the daemon's profile at start).
#pragma once

#include <stdarg.h>

#include "frame/daemon_helpers.h"

// One audit-log entry (message 2655-049) for a record got from elsewhere.
inline void vskrmlog_error(const char* functionName, const cu_error_t* err) {
    tolmrmlog_error(functionName, err);
}

// One audit-log information entry with a message of TOLMRM_set.
inline int vskrmlog_info(int messageIndex, ...) {
    va_list args;
    va_start(args, messageIndex);
    const int rc = vtolmrmlog_info(messageIndex, args);
    va_end(args);
    return rc;
}

// One printf-style trace line under Info.
__attribute__((format(printf, 1, 2))) inline void vskrminfo_trace(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vtolmrminfo_trace(format, args);
    va_end(args);
}
