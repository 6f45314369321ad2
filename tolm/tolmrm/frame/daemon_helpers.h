// The error, log and trace helpers of both resource-manager daemons, and the two process
// globals they read: the daemon's trace component `pTrace` and its logging environment
// `jotlHandle`.
//
// Error records: pkg_error packages a message of TOLMRM_set, pkg_common_error one of the
// framework's common errors; both trace the record (category Errors) and write an audit-log
// information entry with the same text. Every record they return belongs to the caller, which
// hands it to a response (or traces it) and releases it with cu_rel_error_1.
//
// Logging: every entry is an information entry (JOTL_INFO_MSG). With no logging environment
// (jotlHandle NULL) every logging call writes nothing and answers JOTL_INVALID_ENV.
//
// A thread that holds a lock other threads wait for holds its audit-log entries back for that
// time (frame/log_hold.h): the helpers then keep the entries and the hold writes them after.
//
// Threads: the helpers hold no lock and keep no state but a thread's held entries; they may be
// called from any thread.
// `pTrace`, `jotlHandle` and the helper label are written by the daemon's main only while no
// other thread runs (before the control point starts, after every thread that logs ended).
#pragma once

#include <time.h>

#include <exception>

#include "cu/cu.h"
#include "cu/error_ptr.h"
#include "frame/tolmrm_ids.h"
#include "frame/tolmrm_messages.h"
#include "jotl.h"
#include "tr/trace_manager.h"

// Trace categories of the daemons' components: byte 0 of the level bytes is "Errors", byte 1
// "Info".
enum DaemonTraceCategory : int { TraceErrors = 0, TraceInfo = 1 };
extern tr_category_description_t traceCategories[2];
extern const int numberOfCategories;

// The daemon's trace component (NULL until main made it; every helper then traces nothing).
extern ostrel_base::CTraceComponent* pTrace;
// The daemon's logging environment (NULL until jotl_init succeeded, and for good when it
// failed).
extern qz_jotl_ptr jotlHandle;

// The source label the helpers hand to the logging library with each entry ("Common" in the
// domain daemon, "HwCtrlCommon" in the hardware daemon). Set by the daemon frame at start.
void setHelperSourceLabel(const char* label);
const char* helperSourceLabel();

// Whether a category of pTrace is on (false without a component).
bool traceErrorsOn();
bool traceInfoOn();
// Record trace id `id` (with up to one value) under a category when it is on.
void traceId(DaemonTraceCategory category, int id);
void traceIdValue(DaemonTraceCategory category, int id, uint32_t value);
// Record an error record under a function label (category Errors) when Errors is on.
void traceError(const char* functionLabel, const char* file, int line, const cu_error_t* err);

// The default text of message `index` of TOLMRM_set: the table's entry for 1 to 76, the
// bad-id text otherwise.
const char* tolmrmMessageText(int index);

// An error record for a common error of the framework (RM_COMMON_ERR_*) with its catalog entry and
// text, and the message arguments. Traced under functionName and logged as message 2655-049 naming
// functionName and the record's text.
cu_error_t* pkg_common_error(int commonErrorId, const char* functionName, const char* ffdcId, ...);

// An error record with message `messageIndex` of TOLMRM_set (catalog "XELO.TOLMRM.cat", set 1;
// the message arguments fill %1$, %2$). Traced under functionName and written to the audit log
// as the same message with the same arguments.
cu_error_t* pkg_error(int errorId, int messageIndex, const char* functionName, const char* ffdcId,
                      ...);
cu_error_t* vpkg_error(int errorId, int messageIndex, const char* functionName, const char* ffdcId,
                       va_list args);

// One audit-log entry (message 2655-049) for a record the caller got from elsewhere; nothing
// for a NULL record or one without a message text. No trace.
void tolmrmlog_error(const char* functionName, const cu_error_t* err);

// The error record of an exception a handler caught (the framework's mapping), written to the
// audit log under functionName as tolmrmlog_error does. The caller answers it or drops it.
nimba::ErrorPtr logCaughtError(const char* functionName, const std::exception& e);

// One audit-log information entry with message `messageIndex` of TOLMRM_set; answers the
// logging library's result (JOTL_INVALID_ENV without an environment). No trace.
int tolmrmlog_info(int messageIndex, ...);
int vtolmrmlog_info(int messageIndex, va_list args);

// One printf-style trace line under Info when Info is on. Values from requests go into the
// arguments, never into the format.
void tolmrminfo_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void vtolmrminfo_trace(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// The time of day for schedules: seconds, and microseconds times 1000 as nanoseconds.
void getCurrentTime(struct timespec* out);

// The console marker file (under the root).
#define KVZ_BIN_FILE "/opt/plq/bin/lsplq"
// 1 when KVZ_BIN_FILE can be opened for reading, else 0; traces which.
int isOnAnKVZ();
