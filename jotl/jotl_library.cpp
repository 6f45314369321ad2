// The library's process-wide state: the count of environments, the trace component "_JTL"
// (registered while at least one environment exists), the registry of live environments, and
// the trace and error-recording helpers every operation uses.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "jotl_env.h"
#include "cu/thread_annotations.h"
#include "tr/tr.h"

namespace {

const char kComponent[] = "_JTL";
const char kVersion[] = "libnimba_jotl 1.0 (interface version 1)";

// Live environments and their uses in progress.
nimba::Mutex liveMutex;
// Signalled by releaseLive when the last use of a retiring handle ends; retireLive waits on it.
nimba::CondVar liveChanged;
struct LiveEntry {
    unsigned uses = 0;      // operations in progress on the handle
    bool retiring = false;  // jotl_fini is waiting for them; no new use is granted
};
// Keyed by address, so a handle can be looked up without being dereferenced.
std::unordered_map<const qz_jotl_t*, LiveEntry> live GUARDED_BY(liveMutex);

// A copy of a text with every '%' doubled, so that the family's error setter keeps it as it
// stands instead of reading it as a format.
std::string percentDoubled(const char* text) {
    // "50% full" becomes "50%% full", and a null text gives an empty string.
    std::string out;
    for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
        out.push_back(*p);
        if (*p == '%') out.push_back('%');
    }
    return out;
}

std::string messageOf(const cu_error_t* err) {
    char* msg = nullptr;
    // No error, a failed lookup and a missing text all give the empty string, so callers need no
    // check of their own.
    if (err == nullptr || cu_get_errmsg_1(err, &msg) != 0 || msg == nullptr) return "";
    std::string s(msg);
    cu_rel_errmsg_1(msg);
    return s;
}

}  // namespace

extern "C" {

pthread_mutex_t _lib_mutex = PTHREAD_MUTEX_INITIALIZER;
int _lib_init_completed = 0;
int _env_counter = 0;
tr_category_description_t jotl_trace_categories[1] = {{0, "Info", 1, 0}};
// Level 0 is what traceOn reads as off, so nothing is traced until the level is raised.
unsigned char jotl_trace_detail_levels[1] = {0};

void _initJOTLLibrary(void) {
    if (__atomic_load_n(&_lib_init_completed, __ATOMIC_ACQUIRE)) return;
    int rc = TR_OK;
    {
        jotl::MutexLock lock(&_lib_mutex);
        // Tested again under the lock, since another thread may have registered the component
        // after the first, unlocked test.
        if (_lib_init_completed) return;
        rc =
            tr_register_component_1(kComponent, jotl_trace_categories, 1, jotl_trace_detail_levels);
        // Set even when registration failed, so it is not tried again until _finiJOTLLibrary
        // clears the flag. It must also precede the version line below, which traceOn would
        // otherwise suppress.
        __atomic_store_n(&_lib_init_completed, 1, __ATOMIC_RELEASE);
    }
    if (rc != TR_OK) return;  // logging goes on without a trace
    jotl::trace("%s", kVersion);
}

void _finiJOTLLibrary(void) {
    if (__atomic_load_n(&_env_counter, __ATOMIC_ACQUIRE) > 0 ||
        !__atomic_load_n(&_lib_init_completed, __ATOMIC_ACQUIRE))
        return;
    jotl::MutexLock lock(&_lib_mutex);
    // Repeated under the lock because a jotl_init may have raised the count since the quick test
    // above.
    if (_env_counter > 0 || !_lib_init_completed) return;
    // Has to come before the unregistering. trace does not take _lib_mutex, so calling it with the
    // lock held cannot deadlock.
    jotl::trace("last jotl_env found, so cleaning up\n");
    tr_unregister_component_1(kComponent);
    __atomic_store_n(&_lib_init_completed, 0, __ATOMIC_RELEASE);
}

void _incEnvCounter(void) {
    jotl::MutexLock lock(&_lib_mutex);
    // The mutex orders the change against the test in _finiJOTLLibrary; the atomic store serves
    // that function's first read, made without the lock.
    __atomic_store_n(&_env_counter, _env_counter + 1, __ATOMIC_RELEASE);
}

void _decEnvCounter(void) {
    jotl::MutexLock lock(&_lib_mutex);
    if (_env_counter > 0) __atomic_store_n(&_env_counter, _env_counter - 1, __ATOMIC_RELEASE);
}

void recordID_f(const char* function, int line, int id) {
    (void)function;
    (void)line;
    tr_record_id_1(kComponent, 0, id, 0);
}

}  // extern "C"

namespace jotl {

void registerLive(qz_jotl_t* env) {
    nimba::MutexLock lock(liveMutex);
    live[env] = LiveEntry{};
}

bool acquireLive(qz_jotl_t* env) {
    nimba::MutexLock lock(liveMutex);
    auto it = live.find(env);
    // A retiring handle is refused like an unknown one, so the number of uses can only fall while
    // jotl_fini waits.
    if (it == live.end() || it->second.retiring) return false;
    ++it->second.uses;
    return true;
}

void releaseLive(qz_jotl_t* env) {
    nimba::MutexLock lock(liveMutex);
    auto it = live.find(env);
    if (it == live.end()) return;
    // Wakes the waiter only when it can go on: with two uses left the first release brings the
    // count to 1 and stays silent, the second reaches 0 and notifies.
    if (--it->second.uses == 0 && it->second.retiring) liveChanged.notify_all();
}

bool retireLive(qz_jotl_t* env) {
    nimba::MutexLock lock(liveMutex);
    auto it = live.find(env);
    if (it == live.end() || it->second.retiring) return false;
    it->second.retiring = true;
    // The wait gives up liveMutex so that releaseLive can get in. Other threads may add
    // environments meanwhile, and a rehash would invalidate the iterator, so the entry is looked
    // up afresh here and erased by key.
    liveChanged.wait(liveMutex, [env]() REQUIRES(liveMutex) { return live.at(env).uses == 0; });
    live.erase(env);
    return true;
}

// Both tests work without a lock, which keeps a switched-off trace cheap on every call.
bool traceOn() {
    return __atomic_load_n(&_lib_init_completed, __ATOMIC_ACQUIRE) &&
           __atomic_load_n(&jotl_trace_detail_levels[0], __ATOMIC_RELAXED) != 0;
}

void trace(const char* format, ...) {
    if (!traceOn()) return;
    va_list ap;
    va_start(ap, format);
    tr_record_data_v_1(kComponent, 0, format, ap);
    va_end(ap);
}

void storeError(qz_jotl_t* env, int line) {
    trace("%s() called from line %d\n", "_cu_store_error", line);
    cu_error_t* err = nullptr;
    cu_get_error_1(&err);
    {
        // The environment takes over err and releases the error it held. If the thread has no
        // error, the stored one is cleared. The caller must not hold _lock, which is not
        // recursive.
        MutexLock lock(&env->_lock);
        cu_rel_error_1(env->_pError);
        env->_pError = err;
    }
    trace(err != nullptr ? "cu_get_error() did set _pError"
                         : "cu_get_error() did *not* set _pError");
}

void cloneError(int error_id, qz_jotl_t* env) {
    std::string text;
    {
        MutexLock lock(&env->_lock);
        if (env->_pError == nullptr) return;
        // The text is copied under the lock because storeError may release the record at any time;
        // the thread's error is then set with the lock free.
        text = messageOf(env->_pError);
    }
    cu_set_error_1(error_id, nullptr, JOTL_MESSAGE_CATALOG, JOTL_MESSAGE_SET, -1,
                   percentDoubled(text.c_str()).c_str());
}

// msgnum indexes the table unchecked, so it must lie between 0 and 12 (JOTL_SET_COUNT is 13).
void setJotlError(int msgnum) {
    cu_set_error_1(1, nullptr, JOTL_MESSAGE_CATALOG, JOTL_MESSAGE_SET, msgnum,
                   cu_mesgtbl_JOTL_set[msgnum]);
}

void setErrorFromResponse(const mc_errnum_t& error) {
    cu_set_error_1(error.mc_errnum, nullptr, nullptr, 0, -1,
                   percentDoubled(error.mc_error_msg).c_str());
}

void dumpLibraryError(const char* file, int line, const char* function, const char* sccsid) {
    // Leaves early so that the error is not fetched and its text not built when nothing would be
    // traced.
    if (!traceOn()) return;
    cu_error_t* err = nullptr;
    cu_get_error_1(&err);
    std::string text = err != nullptr ? messageOf(err) : "(none)";
    // The record fetched here is local to this report, unlike the one storeError keeps, so it is
    // released once its text is copied.
    cu_rel_error_1(err);
    trace(
        "--------- Underlying library function call error report --------\n File:\"%s\"\n "
        "Line:%d\n Function:\"%s\"\n sccs version:\"%s\"\n Library error was:%s",
        file, line, function, sccsid != nullptr ? sccsid : "", text.c_str());
}

void dumpEnv(const qz_jotl_t* env) {
    if (!traceOn()) return;
    if (env == nullptr) {
        trace("%s called, but env was NULL", "_dumpEnv");
        return;
    }
    char text[2048];
    {
        // Other threads may be writing the fields: read them under the lock.
        MutexLock lock(const_cast<pthread_mutex_t*>(&env->_lock));
        // Formatted into a local buffer so that the lock is free again before the trace call. The
        // catalog name has no length limit, and snprintf cuts a dump that exceeds 2047 characters.
        snprintf(
            text, sizeof text,
            "qz_jotl_t at %p\n"
            "\t_compID=[%s]\n"
            "\t_messageCatalog=[%s]\n"
            "\t_messageSet=%d\n"
            "\t_wbx_session=%p\n"
            "\t_auditlog_hndl_is_invalid=%u\n"
            "\t_lppName=[%s]\n"
            "\t_apiversion=%d\n"
            "\t_msg_mask=%08x\n"
            "\t_pError=%p\n"
            "\t_msg_catalog_hndl=%p\n"
            "\t_error_log_template_id=%d\n"
            "\t_detailed_data=%p\n"
            "\t_detailed_data_size=%zu",
            static_cast<const void*>(env), env->_compID ? env->_compID : "(null)",
            env->_messageCatalog ? env->_messageCatalog : "(null)", env->_messageSet,
            env->_wbx_session, env->_auditlog_hndl_is_invalid,
            env->_lppName ? env->_lppName : "(null)", env->_apiversion,
            // Eight digits: the bits of the entry types sit in the low word.
            static_cast<unsigned>(env->_msg_mask.load(std::memory_order_relaxed) & 0xffffffffUL),
            static_cast<const void*>(env->_pError),
            static_cast<const void*>(env->_msg_catalog_hndl), env->_error_log_template_id,
            env->_detailed_data, env->_detailed_data_size);
    }
    trace("%s", text);
}

}  // namespace jotl
