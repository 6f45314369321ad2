// The logging environment: jotl_init and jotl_fini, the setters of its identity, catalog and
// set, the mask of enabled entry types, the error-log data, and the entry point of every entry
// (jotl_rec / jotl_rec_v). Information entries go on to the audit-log writer.
//
// jotl_init runs its steps in a fixed order: count the environment, check the arguments, make
// the environment, read the node id, open a WBX session, find or create the audit-log resource
// and its template and end the session, then set the identity and catalog, then enable every
// type. A failure at any step releases everything made so far, leaves the caller's handle NULL
// and takes the count back.
#include "jotl_env.h"

#include <errno.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include <new>

namespace {

// Frees everything an environment holds and the environment itself.
void destroyEnv(qz_jotl_t* env) {
    // No other thread may be able to reach env here: jotl_init calls this before registerLive,
    // jotl_fini after retireLive has waited out the uses. The session goes first, while the record
    // stopWBXSession works on is still whole.
    if (env->_wbx_session != nullptr) jotl::stopWBXSession(env);
    // The mark for "no catalog" is -1, not null. An environment given up in the middle of
    // jotl_init may still carry it, and it must not reach catclose.
    if (env->_msg_catalog_hndl != jotl::kNoCatalog) catclose(env->_msg_catalog_hndl);
    cu_rel_error_1(env->_pError);
    free(env->_compID);
    free(env->_messageCatalog);
    free(env->_lppName);
    free(env->_detailed_data);
    pthread_mutex_destroy(&env->_lock);
    pthread_mutex_destroy(&env->_record_lock);
    delete env;
}

// JOTL_ALL_MSGS (-1) and sums such as 1 + 2 = 3 count as invalid, so enableMsgs and
// jotl_disable_msgs test for JOTL_ALL_MSGS before they ask here.
bool isInvalidMsgType(long type) {
    return type != JOTL_ERROR_MSG && type != JOTL_WARNING_MSG && type != JOTL_INFO_MSG;
}

// Stores a copy of value (at most 15 characters) in *field under the environment's lock.
int setId(qz_jotl_t* env, char** field, const char* value, int invalidCode, const char* what) {
    // A value of 15 characters passes and one of 16 is refused with the caller's invalidCode. A
    // refused value leaves the field as it was.
    if (value == nullptr || strlen(value) > JOTL_MAX_ID_LEN) {
        jotl::trace("\tinvalid %s passed, returning %d\n", what, invalidCode);
        return invalidCode;
    }
    // Copied before the lock is taken, so other threads do not wait for the allocation. The swap
    // itself needs the lock because dumpEnv prints these strings under it.
    char* copy = strdup(value);
    jotl::MutexLock lock(&env->_lock);
    free(*field);
    *field = copy;
    if (copy == nullptr) {
        jotl::trace("\tstrdup() of %s failed, returning JOTL_ALLOC_FAILURE\n", what);
        return JOTL_ALLOC_FAILURE;
    }
    return JOTL_SUCCESS;
}

// Opens a catalog the locale-dependent way: in UTF-8 mode for the UTF-8 variant of the
// message locale (no locale or no variant: no catalog), otherwise for the message locale.
nl_catd openCatalog(const char* name) {
    if (cu_utf8_is_assumed_1()) {
        const char* locale = setlocale(LC_MESSAGES, nullptr);
        char* utf8 = nullptr;
        // The variant's name only proves that a UTF-8 form of the locale exists: it is freed
        // unused, and cu_catopen_1 gets just the catalog name.
        if (locale == nullptr || cu_get_utf8_locale_1(locale, &utf8) != 0 || utf8 == nullptr) {
            // Set by hand because no open has run, and setMessageCatalog puts strerror(errno) in
            // the trace after a kNoCatalog result.
            errno = ENOENT;
            return jotl::kNoCatalog;
        }
        free(utf8);
    }
    nl_catd cat;
    do {
        // Without this reset, an EINTR left by an earlier call could keep the loop going after a
        // failure that sets no errno. Only an open interrupted by a signal is tried again.
        errno = 0;
        cat = cu_catopen_1(name, NL_CAT_LOCALE);
    } while (cat == jotl::kNoCatalog && errno == EINTR);
    return cat;
}

}  // namespace

namespace jotl {

int setComponentId(qz_jotl_t* env, const char* componentID) {
    trace("%s(%s) called\n", "jotl_set_component_id", componentID ? componentID : "NULL");
    return setId(env, &env->_compID, componentID, JOTL_INVALID_COMP_ID, "component id");
}

int setLppId(qz_jotl_t* env, const char* LPPID) {
    trace("%s(%s) called\n", "jotl_set_lpp_id", LPPID ? LPPID : "NULL");
    return setId(env, &env->_lppName, LPPID, JOTL_INVALID_LPP_ID, "LPP id");
}

int setMessageCatalog(qz_jotl_t* env, const char* messageCatalog) {
    trace("%s(%s) called\n", "jotl_set_message_catalog", messageCatalog ? messageCatalog : "NULL");
    if (messageCatalog == nullptr) return JOTL_INVALID_CATALOG;
    // The catalog is opened and its name copied before env changes, so each failure return leaves
    // the old name and descriptor in use together.
    nl_catd cat = openCatalog(messageCatalog);
    if (cat == kNoCatalog) {
        int e = errno;
        trace("catopen(%s) returned -1, error is [%s]", messageCatalog, strerror(e));
        return JOTL_INVALID_CATALOG;
    }
    char* copy = strdup(messageCatalog);
    if (copy == nullptr) {
        // The environment does not own the new descriptor yet, so it would leak if it were not
        // closed here.
        catclose(cat);
        return JOTL_ALLOC_FAILURE;
    }
    nl_catd old;
    {
        // Name and descriptor change in one locked step, so a reader holding the lock finds a
        // matching pair.
        MutexLock lock(&env->_lock);
        free(env->_messageCatalog);
        env->_messageCatalog = copy;
        old = env->_msg_catalog_hndl;
        env->_msg_catalog_hndl = cat;
    }
    // Entries take their text from the catalog under the lock, so the old one is unused now.
    if (old != kNoCatalog) catclose(old);
    return JOTL_SUCCESS;
}

// There is no range check here; jotl_init turns a negative set away before it gets this far.
int setMessageSet(qz_jotl_t* env, int messageSet) {
    trace("%s(%d) called\n", "jotl_set_message_set", messageSet);
    MutexLock lock(&env->_lock);
    env->_messageSet = messageSet;
    return JOTL_SUCCESS;
}

int enableMsgs(qz_jotl_t* env, long messageType) {
    trace("%s(%ld) called\n", "jotl_enable_msgs", messageType);
    MutexLock lock(&env->_lock);
    if (messageType == JOTL_ALL_MSGS) {
        // Sets every bit, not just 1 + 2 + 4 = 7. Disabling type 2 afterwards clears that one bit,
        // so types 1 and 4 stay on.
        env->_msg_mask.store(~0ul, std::memory_order_relaxed);
    } else if (isInvalidMsgType(messageType)) {
        trace("\tpassed message type is invalid\n");
        return JOTL_INVALID_MSG_TYPE;
    } else {
        // Adds one bit and keeps the others: with mask 1, enabling 4 gives 5, and enabling 4 again
        // leaves 5.
        env->_msg_mask.fetch_or(static_cast<unsigned long>(messageType), std::memory_order_relaxed);
    }
    return JOTL_SUCCESS;
}

}  // namespace jotl

extern "C" {

int jotl_init(qz_jotl_ptr* jotlptr, const char* compID, const char* lppName,
              const char* messageCatalog, int messageSet) {
    // Counted before the library is set up, because _finiJOTLLibrary unregisters the trace only at
    // count 0. A jotl_fini on another thread then cannot take the trace away from this call.
    _incEnvCounter();
    _initJOTLLibrary();
    jotl::trace("%s(%s,%s,%s,%d) called\n", "jotl_init", compID ? compID : "NULL",
                lppName ? lppName : "NULL", messageCatalog ? messageCatalog : "NULL", messageSet);

    // The way out while there is no environment to free. The count must drop first, since
    // _finiJOTLLibrary does nothing while it is above 0. If this was the only environment, the
    // trace line that follows is dropped.
    auto giveUp = [](int rc) {
        _decEnvCounter();
        _finiJOTLLibrary();
        jotl::trace("jotl_init returning %d\n", rc);
        return rc;
    };
    if (jotlptr == nullptr) return giveUp(JOTL_INVALID_ENV);
    *jotlptr = nullptr;
    // Only NULL is caught here. An id that is too long, or a NULL lppName, is found by setId after
    // the WBX steps, so a node id or session failure is reported ahead of it.
    if (compID == nullptr) return giveUp(JOTL_INVALID_COMP_ID);
    if (messageCatalog == nullptr) return giveUp(JOTL_INVALID_CATALOG);
    if (messageSet < 0) return giveUp(JOTL_INVALID_MESSAGE_SET);

    // The nothrow form gives null instead of an exception, which must not leave through the C
    // interface.
    qz_jotl_t* env = new (std::nothrow) qz_jotl_t{};
    if (env == nullptr) {
        jotl::setJotlError(2);
        return giveUp(JOTL_ALLOC_FAILURE);
    }
    pthread_mutex_init(&env->_lock, nullptr);
    pthread_mutex_init(&env->_record_lock, nullptr);
    env->_apiversion = 1;
    env->_wbx_session = nullptr;
    env->_msg_catalog_hndl = jotl::kNoCatalog;
    *jotlptr = env;

    // The way out once env exists. It was never registered as live, so it can be destroyed without
    // retireLive.
    auto fail = [&](int rc) {
        destroyEnv(env);
        *jotlptr = nullptr;
        return giveUp(rc);
    };

    if (cu_get_node_id_1(&env->_nodeId) != 0) {
        jotl::trace("failure in fetching NodeID - possible that we are not running as root.");
        jotl::setJotlError(5);
        return fail(JOTL_BAD_NODE_ID);
    }

    if (jotl::startWBXSession(env, nullptr) != 0) {
        jotl::setJotlError(3);
        return fail(JOTL_WBX_CONN_ERROR);
    }
    int rc = jotl::setAuditLogHandle(env, "JOTL");
    // Ended before the result is looked at, so every branch below leaves with the session step
    // already done.
    jotl::stopWBXSession(env);
    switch (rc) {
        case JOTL_SUCCESS:
            break;
        case JOTL_WBX_CONN_ERROR:
        case JOTL_WBX_PERM_DENIED:
        case JOTL_WBX_ERROR:
            // Must come before fail: cloneError reads the error stored in env, and destroyEnv
            // releases it.
            jotl::cloneError(9, env);
            return fail(rc);
        case JOTL_INTERNAL_ERROR:
            return fail(JOTL_INTERNAL_ERROR);
        default:
            jotl::trace("_setAuditLogHandle() reuturned invalid code of %d", rc);
            return fail(JOTL_INTERNAL_ERROR);
    }

    int src = jotl::setComponentId(env, compID);
    // The chain stops at the first setter that fails, so src names the earliest problem.
    if (src == JOTL_SUCCESS) src = jotl::setLppId(env, lppName);
    if (src == JOTL_SUCCESS) src = jotl::setMessageCatalog(env, messageCatalog);
    if (src == JOTL_SUCCESS) src = jotl::setMessageSet(env, messageSet);
    if (src != JOTL_SUCCESS) {
        // These are the failure codes the setters give now. A new one would reach the caller as
        // JOTL_INTERNAL_ERROR until it is added here.
        bool passOn = src == JOTL_ALLOC_FAILURE || src == JOTL_INVALID_COMP_ID ||
                      src == JOTL_INVALID_LPP_ID || src == JOTL_INVALID_CATALOG;
        return fail(passOn ? src : JOTL_INTERNAL_ERROR);
    }
    if (jotl::enableMsgs(env, JOTL_ALL_MSGS) != JOTL_SUCCESS) return fail(JOTL_INTERNAL_ERROR);
    env->_error_log_template_id = 0;
    env->_detailed_data = nullptr;
    env->_detailed_data_size = 0;

    // Last step on purpose: until now the handle in *jotlptr is not live, and any operation on it
    // answers JOTL_INVALID_ENV. That is also why the steps above call the jotl:: setters and not
    // the public ones.
    jotl::registerLive(env);
    jotl::trace("jotl_init returning %d\n", JOTL_SUCCESS);
    return JOTL_SUCCESS;
}

int jotl_fini(qz_jotl_ptr jotlptr) {
    jotl::trace("%s(%p) called\n", "jotl_fini", static_cast<void*>(jotlptr));
    // retireLive looks the pointer up without reading through it and returns true only when no use
    // is left. Of two calls racing on one handle, one gets false and answers JOTL_INVALID_ENV.
    if (jotlptr == nullptr || !jotl::retireLive(jotlptr)) return JOTL_INVALID_ENV;
    jotl::dumpEnv(jotlptr);
    destroyEnv(jotlptr);
    // The count goes down before the cleanup call, which otherwise would still see this
    // environment and keep "_JTL" registered.
    _decEnvCounter();
    _finiJOTLLibrary();
    return JOTL_SUCCESS;
}

int jotl_enable_msgs(qz_jotl_ptr jotlptr, long messageType) {
    // The use lasts until the function returns, so a jotl_fini on another thread waits and env
    // stays valid throughout the call. The other operations follow the same pattern.
    jotl::EnvUse use(jotlptr);
    if (!use.valid()) return JOTL_INVALID_ENV;
    return jotl::enableMsgs(jotlptr, messageType);
}

int jotl_disable_msgs(qz_jotl_ptr jotlptr, long messageType) {
    jotl::EnvUse use(jotlptr);
    if (!use.valid()) return JOTL_INVALID_ENV;
    jotl::trace("%s(%ld) called\n", "jotl_disable_msgs", messageType);
    // Declared after use and therefore released before it. The other way round, jotl_fini could
    // destroy the mutex while it is still held.
    jotl::MutexLock lock(&jotlptr->_lock);
    if (messageType == JOTL_ALL_MSGS) {
        jotlptr->_msg_mask.store(0, std::memory_order_relaxed);
    } else if (isInvalidMsgType(messageType)) {
        jotl::trace("\tpassed message type is invalid\n");
        return JOTL_INVALID_MSG_TYPE;
    } else {
        jotlptr->_msg_mask.fetch_and(~static_cast<unsigned long>(messageType),
                                     std::memory_order_relaxed);
    }
    return JOTL_SUCCESS;
}

int jotl_is_enabled(qz_jotl_ptr jotlptr, long messageType) {
    jotl::EnvUse use(jotlptr);
    if (!use.valid()) return JOTL_INVALID_ENV;
    if (isInvalidMsgType(messageType)) return JOTL_INVALID_MSG_TYPE;
    unsigned long mask = jotlptr->_msg_mask.load(std::memory_order_relaxed);
    // Both answers are nonzero (21 and 22), so callers must compare with JOTL_TRUE and not use the
    // result as a condition.
    return (mask & static_cast<unsigned long>(messageType)) != 0 ? JOTL_TRUE : JOTL_FALSE;
}

int jotl_set_message_catalog(qz_jotl_ptr jotlptr, const char* messageCatalog) {
    jotl::EnvUse use(jotlptr);
    if (!use.valid()) return JOTL_INVALID_ENV;
    return jotl::setMessageCatalog(jotlptr, messageCatalog);
}

int jotl_set_message_set(qz_jotl_ptr jotlptr, int messageSet) {
    jotl::EnvUse use(jotlptr);
    if (!use.valid()) return JOTL_INVALID_ENV;
    return jotl::setMessageSet(jotlptr, messageSet);
}

int jotl_set_catalog_and_set(qz_jotl_ptr jotlptr, const char* messageCatalog, int messageSet) {
    jotl::EnvUse use(jotlptr);
    if (!use.valid()) return JOTL_INVALID_ENV;
    // One use covers both steps. If the catalog fails, the set stays as it was.
    int rc = jotl::setMessageCatalog(jotlptr, messageCatalog);
    if (rc != JOTL_SUCCESS) return rc;
    return jotl::setMessageSet(jotlptr, messageSet);
}

int jotl_set_component_id(qz_jotl_ptr jotlptr, const char* componentID) {
    jotl::EnvUse use(jotlptr);
    if (!use.valid()) return JOTL_INVALID_ENV;
    return jotl::setComponentId(jotlptr, componentID);
}

int jotl_set_lpp_id(qz_jotl_ptr jotlptr, const char* LPPID) {
    jotl::EnvUse use(jotlptr);
    if (!use.valid()) return JOTL_INVALID_ENV;
    return jotl::setLppId(jotlptr, LPPID);
}

int jotl_set_error_log_info(qz_jotl_ptr jotlptr, unsigned int VREXErrorLogTemplateID,
                            void* detailedData, size_t detailedDataSize) {
    jotl::EnvUse use(jotlptr);
    if (!use.valid()) return JOTL_INVALID_ENV;
    jotl::trace("%s(%u,%p,%zu) called\n", "jotl_set_error_log_info", VREXErrorLogTemplateID,
                detailedData, detailedDataSize);
    // Data with size 0, or NULL with size 8, makes the two sides differ and is refused. NULL with
    // size 0 passes and clears the data kept before.
    if ((detailedData == nullptr) != (detailedDataSize == 0)) {
        jotl::trace("conflicting detailedData and detailedDataSize parameters");
        return JOTL_BAD_PARAMS;
    }
    void* copy = nullptr;
    if (detailedData != nullptr) {
        copy = malloc(detailedDataSize);
        if (copy == nullptr) return JOTL_ALLOC_FAILURE;
        memcpy(copy, detailedData, detailedDataSize);
    }
    // The copy is complete by now, so data, size and template id change together under a short
    // lock.
    jotl::MutexLock lock(&jotlptr->_lock);
    free(jotlptr->_detailed_data);
    jotlptr->_detailed_data = copy;
    jotlptr->_detailed_data_size = detailedDataSize;
    jotlptr->_error_log_template_id = static_cast<int>(VREXErrorLogTemplateID);
    return JOTL_SUCCESS;
}

cu_error_t* jotl_get_error(qz_jotl_ptr jotlptr) {
    jotl::EnvUse use(jotlptr);
    if (!use.valid()) return nullptr;
    jotl::MutexLock lock(&jotlptr->_lock);
    return jotlptr->_pError;
}

int jotl_rec(qz_jotl_ptr jotlptr, const char* fileName, int lineNumber, const char* sccsID,
             int messageType, int messageID, const char* defaultMessage, ...) {
    jotl::trace("%s(message type=%d) called, calling jotl_v()\n", "jotl_rec", messageType);
    va_list ap;
    va_start(ap, defaultMessage);
    int rc = jotl_rec_v(jotlptr, fileName, lineNumber, sccsID, messageType, messageID,
                        defaultMessage, ap);
    va_end(ap);
    return rc;
}

int jotl_rec_v(qz_jotl_ptr jotlptr, const char* fileName, int lineNumber, const char* sccsID,
               int messageType, int messageID, const char* defaultMessage, va_list fields) {
    // Taken before the trace line but tested after it, so calls with an invalid handle show up in
    // the trace too.
    jotl::EnvUse use(jotlptr);
    jotl::trace("%s('%s',%d,'%s',%d,%d,'%s',...) called\n", "jotl_rec_v",
                fileName ? fileName : "NULL", lineNumber, sccsID ? sccsID : "NULL", messageType,
                messageID, defaultMessage ? defaultMessage : "NULL");
    if (!use.valid()) return JOTL_INVALID_ENV;
    jotl::dumpEnv(jotlptr);
    // Must precede the mask test: -1 has all bits set and would match as soon as one type is
    // enabled.
    if (isInvalidMsgType(messageType)) return JOTL_INVALID_MSG_TYPE;
    // Read without _lock, which the atomic mask allows. An entry already past this test is still
    // written if the type is disabled meanwhile.
    unsigned long mask = jotlptr->_msg_mask.load(std::memory_order_relaxed);
    if ((mask & static_cast<unsigned long>(messageType)) == 0) {
        jotl::trace("message type is not enabled\n");
        return JOTL_MSG_TYPE_NOT_ENABLED;
    }
    // Error and warning entries end here even with their bit set, so jotl_is_enabled can answer
    // JOTL_TRUE for a type that is not written.
    if (messageType != JOTL_INFO_MSG) return JOTL_MSG_TYPE_NOT_ENABLED;
    return jotl::logINFO_MSG(jotlptr, fileName, lineNumber, sccsID, messageID, defaultMessage,
                             fields);
}

}  // extern "C"
