// Inside the logging library: the environment record behind qz_jotl_ptr, the registry of
// live environments that keeps a closed handle from being read, the trace helpers and the
// internal operations shared by the environment code (jotl_env.cpp) and the audit-log writer
// (audit_log_writer.cpp). Nothing outside libnimba_jotl includes this header.
//
// Locks of one environment: _record_lock serialises the WBX part of records (session, handle
// check, "AddRecord", session end) so that records never interleave; _lock guards the writes of
// the fields. When both are held, _record_lock is taken first. No call into WBX is made while
// _lock is held.
#pragma once

#include <nl_types.h>
#include <pthread.h>
#include <stdarg.h>

#include <atomic>
#include <cstdint>

#include "cu/cu.h"
#include "jotl.h"
#include "mc/mc.h"
#include "qz/types.h"

// The environment. The fields up to _lock are those every environment carries, in their order;
// _record_lock is the library's own addition.
struct qz_jotl {
    char* _compID = nullptr;
    char* _messageCatalog = nullptr;
    int _messageSet = 0;
    mc_sess_hndl_t _wbx_session = nullptr;
    qz_resource_handle_t _auditlog_hndl{};
    unsigned char _auditlog_hndl_is_invalid = 0;
    uint32_t _auditlog_template_id = 0;
    uint64_t _nodeId = 0;
    char* _lppName = nullptr;
    int _apiversion = 0;
    std::atomic<unsigned long> _msg_mask{0};
    cu_error_t* _pError = nullptr;
    nl_catd _msg_catalog_hndl = reinterpret_cast<nl_catd>(-1);
    int _error_log_template_id = 0;
    void* _detailed_data = nullptr;
    size_t _detailed_data_size = 0;
    pthread_mutex_t _lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_t _record_lock = PTHREAD_MUTEX_INITIALIZER;
};

namespace jotl {

inline const nl_catd kNoCatalog = reinterpret_cast<nl_catd>(-1);

// Holds a pthread mutex for a scope.
class MutexLock {
  public:
    explicit MutexLock(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
    ~MutexLock() { pthread_mutex_unlock(m_); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    pthread_mutex_t* m_;
};

// ---- live environments -----------------------------------------------------------------
// An environment is live from the end of a successful jotl_init until jotl_fini. Every
// operation on a handle first takes a use of it (EnvUse); a handle that is not live is never
// dereferenced. jotl_fini retires the handle: no new use is granted and the call waits until
// the uses in progress have ended.
void registerLive(qz_jotl_t* env);
bool acquireLive(qz_jotl_t* env);
void releaseLive(qz_jotl_t* env);
// True when env was live; then no use of it is left.
bool retireLive(qz_jotl_t* env);

// A use of a handle for one operation; valid() is false for an invalid handle.
class EnvUse {
  public:
    explicit EnvUse(qz_jotl_ptr env) : env_(env), held_(env != nullptr && acquireLive(env)) {}
    ~EnvUse() {
        if (held_) releaseLive(env_);
    }
    EnvUse(const EnvUse&) = delete;
    EnvUse& operator=(const EnvUse&) = delete;
    // The handle names a live environment whose interface version is 1.
    bool valid() const { return held_ && env_->_apiversion == 1; }

  private:
    qz_jotl_ptr env_;
    bool held_;
};

// ---- trace ----------------------------------------------------------------------------------
// One free-form line under "_JTL" (nothing while the component is off or not registered).
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool traceOn();

// ---- error recording ------------------------------------------------------------------------
// Replaces the environment's stored error by a copy of the thread's current family error.
void storeError(qz_jotl_t* env, int line);
// Raises the stored error again as the thread's error, with id error_id and its message text.
void cloneError(int error_id, qz_jotl_t* env);
// Sets the thread's error to error 1 with message msgnum of JOTL_set.
void setJotlError(int msgnum);
// Sets the thread's error from a response's error (its number and message text).
void setErrorFromResponse(const mc_errnum_t& error);
// The error report of a failed underlying call: source position, function, source version and
// the text of the thread's current family error.
void dumpLibraryError(const char* file, int line, const char* function, const char* sccsid);
void dumpEnv(const qz_jotl_t* env);

// ---- internal operations (the environment is live and in use) --------------------------------
int setComponentId(qz_jotl_t* env, const char* componentID);
int setLppId(qz_jotl_t* env, const char* LPPID);
int setMessageCatalog(qz_jotl_t* env, const char* messageCatalog);
int setMessageSet(qz_jotl_t* env, int messageSet);
int enableMsgs(qz_jotl_t* env, long messageType);

// The audit-log writer.
int startWBXSession(qz_jotl_t* env, const char* hostname);
int stopWBXSession(qz_jotl_t* env);
int handlesAreValid(qz_jotl_t* env);
int createAuditLogInstance(qz_jotl_t* env);
int auditLogTemplateExists(qz_jotl_t* env);
int setOrCreateAuditLogTemplateInstance(qz_jotl_t* env);
int setAuditLogHandle(qz_jotl_t* env, const char* resource_name);
int logINFO_MSG(qz_jotl_t* env, const char* fileName, int lineNumber, const char* sccsID,
                int messageID, const char* defaultMessage, va_list vargs);

}  // namespace jotl
