// The daemons' error, log and trace helpers. Records are packaged by the common utilities'
// message packaging (which types the arguments from the default text and never hands a
// caller's text to printf); audit-log entries go through the logging library with our own
// table texts as formats, so a value from a request only ever travels as an argument.
#include "frame/daemon_helpers.h"

#include <stdio.h>
#include <sys/time.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <string>

#include "cu/root.h"
#include "frame/log_hold.h"
#include "rm/rm.h"
#include "rmf/exceptions.h"

// Builds error records, trace lines and audit-log entries for the daemon code, working from two
// process globals, pTrace and jotlHandle. The packaging functions build a record, trace it when
// Errors is on, log it, and hand it to the caller. Existing records and caught exceptions join
// that path at logRecordText, which wraps their text in kMsgFunctionError. While the globals are
// still null, tracing and logging are skipped but records are still built.
tr_category_description_t traceCategories[2] = {
    {0, "Errors", 1, 0},
    {1, "Info", 1, 0},
};
// The length of traceCategories, whose order must match DaemonTraceCategory: TraceErrors (0) and
// TraceInfo (1) are passed on as category numbers.
const int numberOfCategories = 2;

ostrel_base::CTraceComponent* pTrace = nullptr;
qz_jotl_ptr jotlHandle = nullptr;

namespace {
std::atomic<const char*> helperLabel{"Common"};

// The audit-log entry of message 2655-049 for a record's text (kept while the thread holds
// its entries back).
void logRecordText(int line, const char* functionName, const cu_error_t* err) {
    qz_jotl_ptr env = jotlHandle;
    if (env == nullptr || err == nullptr) return;
    char* text = nullptr;
    if (cu_get_errmsg_1(err, &text) != 0 || text == nullptr) return;
    const char* function = functionName ? functionName : "";
    const char* format = cu_mesgtbl_TOLMRM_set[kMsgFunctionError];
    bool kept = false;
    // A thread that is holding entries back has the text packaged again as a kMsgFunctionError
    // record, because keep takes a record and not loose arguments. If keep answers false, the
    // entry is written directly below instead of being lost.
    if (tolmrm::LogHold::holding()) {
        nimba::ErrorPtr entry;
        cu_pkg_error_1(nimba::ErrorOut(entry), 0, nullptr, TOLMRM_MESSAGE_CATALOG,
                       TOLMRM_MESSAGE_SET, kMsgFunctionError, format, function, text);
        kept = tolmrm::LogHold::keep(line, kMsgFunctionError, format, entry.get());
    }
    if (!kept)
        jotl_rec(env, helperSourceLabel(), line, "%I", JOTL_INFO_MSG, kMsgFunctionError, format,
                 function, text);
    // Released only here, after both routes, because the packaging and the direct write both read
    // text.
    cu_rel_errmsg_1(text);
}
}  // namespace

// Only the pointer is stored, so the label must outlive every later log call; a string literal
// does. Null falls back to "Common".
void setHelperSourceLabel(const char* label) { helperLabel.store(label ? label : "Common"); }
const char* helperSourceLabel() { return helperLabel.load(); }

// The null test comes first, so callers that check this may use pTrace without testing it again.
bool traceErrorsOn() { return pTrace != nullptr && pTrace->level(TraceErrors) != 0; }
bool traceInfoOn() { return pTrace != nullptr && pTrace->level(TraceInfo) != 0; }

void traceId(DaemonTraceCategory category, int id) {
    if (pTrace != nullptr && pTrace->level(category) != 0) pTrace->recordId(category, id);
}

void traceIdValue(DaemonTraceCategory category, int id, uint32_t value) {
    if (pTrace != nullptr && pTrace->level(category) != 0) pTrace->recordId(category, id, value);
}

void traceError(const char* functionLabel, const char* file, int line, const cu_error_t* err) {
    if (traceErrorsOn()) pTrace->recordError(TraceErrors, functionLabel, file, line, err);
}

const char* tolmrmMessageText(int index) {
    // Index 0 and TOLMRM_SET_COUNT itself both fall outside the range and get the bad-id text, so
    // the result can always serve as a format.
    if (index >= 1 && index < TOLMRM_SET_COUNT) return cu_mesgtbl_TOLMRM_set[index];
    return cu_badid_TOLMRM_set;
}

cu_error_t* pkg_common_error(int commonErrorId, const char* functionName, const char* ffdcId, ...) {
    const rm_common_error_t* common = rm_get_common_error(commonErrorId);
    cu_error_t* err = nullptr;
    va_list args;
    va_start(args, ffdcId);
    cu_vpkg_error_1(&err, commonErrorId, ffdcId, common->msg_cat, common->msg_set, common->msg_num,
                    common->msg_default, args);
    va_end(args);
    // File and line name this helper, not the caller, so functionName is what tells a reader where
    // the error arose.
    traceError(functionName, __FILE__, __LINE__, err);
    logRecordText(__LINE__, functionName, err);
    return err;
}

cu_error_t* vpkg_error(int errorId, int messageIndex, const char* functionName, const char* ffdcId,
                       va_list args) {
    const char* text = tolmrmMessageText(messageIndex);
    // The arguments are read twice: once for the record, once for the log entry.
    va_list forLog;
    // Packaging the record uses up args, and reading a va_list again after that is undefined, so
    // the copy has to be taken before the first use.
    va_copy(forLog, args);
    cu_error_t* err = nullptr;
    cu_vpkg_error_1(&err, errorId, ffdcId, TOLMRM_MESSAGE_CATALOG, TOLMRM_MESSAGE_SET, messageIndex,
                    text, args);
    traceError(functionName, __FILE__, __LINE__, err);
    qz_jotl_ptr env = jotlHandle;
    // The direct write happens only when keep declines the entry, so one error does not appear
    // twice. Unlike logRecordText, this logs the message under its own index with its original
    // arguments.
    if (env != nullptr && !tolmrm::LogHold::keep(__LINE__, messageIndex, text, err))
        jotl_rec_v(env, helperSourceLabel(), __LINE__, "%I", JOTL_INFO_MSG, messageIndex, text,
                   forLog);
    va_end(forLog);
    return err;
}

cu_error_t* pkg_error(int errorId, int messageIndex, const char* functionName, const char* ffdcId,
                      ...) {
    va_list args;
    va_start(args, ffdcId);
    cu_error_t* err = vpkg_error(errorId, messageIndex, functionName, ffdcId, args);
    va_end(args);
    return err;
}

void tolmrmlog_error(const char* functionName, const cu_error_t* err) {
    logRecordText(__LINE__, functionName, err);
}

nimba::ErrorPtr logCaughtError(const char* functionName, const std::exception& e) {
    // The ErrorPtr owns the mapped record, so a caller that ignores the result does not leak it.
    nimba::ErrorPtr err(ostrel_rmf::RMMapExceptionToError(e));
    logRecordText(__LINE__, functionName, err.get());
    return err;
}

int vtolmrmlog_info(int messageIndex, va_list args) {
    qz_jotl_ptr env = jotlHandle;
    if (env == nullptr) return JOTL_INVALID_ENV;
    return jotl_rec_v(env, helperSourceLabel(), __LINE__, "%I", JOTL_INFO_MSG, messageIndex,
                      tolmrmMessageText(messageIndex), args);
}

int tolmrmlog_info(int messageIndex, ...) {
    va_list args;
    va_start(args, messageIndex);
    int rc = vtolmrmlog_info(messageIndex, args);
    va_end(args);
    return rc;
}

void vtolmrminfo_trace(const char* format, va_list args) {
    // This test also covers a null pTrace, and the format is not expanded while Info is off.
    if (traceInfoOn()) pTrace->recordDataV(TraceInfo, format, args);
}

void tolmrminfo_trace(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vtolmrminfo_trace(format, args);
    va_end(args);
}

void getCurrentTime(struct timespec* out) {
    if (out == nullptr) return;
    struct timeval now {};
    gettimeofday(&now, nullptr);
    out->tv_sec = now.tv_sec;
    // No carry into the seconds is needed: the largest tv_usec, 999999, gives 999999000, still
    // below one second.
    out->tv_nsec = now.tv_usec * 1000;
}

// Being able to open the marker is the whole test; its content is not read. runDaemon ignores the
// answer and calls this for the trace line alone.
int isOnAnKVZ() {
    const std::string path = nimba::rooted(KVZ_BIN_FILE);
    FILE* marker = fopen(path.c_str(), "r");
    if (marker != nullptr) {
        tolmrminfo_trace("We are running on the KVZ");
        fclose(marker);
        return 1;
    }
    tolmrminfo_trace("We are not running on the KVZ");
    return 0;
}
