/* The logging library libnimba_jotl: a logging environment per program and the entries
 * written through it.
 *
 * A program opens an environment with jotl_init (its component id, LPP id, message catalog
 * and set), writes entries with jotl_rec / jotl_rec_v and closes it with jotl_fini.
 * Information entries (JOTL_INFO_MSG) become records of the audit-log resource "JOTL" of
 * class XELO.AuditLog, written through WBX; error and warning entries are accepted but not
 * written (JOTL_MSG_TYPE_NOT_ENABLED). Every operation answers a JOTLReturnCodes value; the
 * library never ends the process and never lets a C++ exception out.
 *
 * Threads: any number of threads may write entries on one environment at once; the entries
 * of one environment are written one after the other. jotl_fini must be called only after
 * every other thread has stopped using the environment (clear the shared handle variable
 * first); a handle that was closed answers JOTL_INVALID_ENV (or NULL) and is never read.
 *
 * Strings passed in are copied where the environment keeps them. The error record answered
 * by jotl_get_error belongs to the environment: the caller must not release it. */
#ifndef JOTL_JOTL_H
#define JOTL_JOTL_H

#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>

#include "cu/cu.h"
#include "qz/types.h"
#include "tr/tr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The environment; users hold a qz_jotl_ptr and never look inside. */
typedef struct qz_jotl qz_jotl_t;
typedef qz_jotl_t* qz_jotl_ptr;

/* Entry types, also the bits of an environment's mask of enabled types. */
typedef enum JOTLMessageTypes {
    JOTL_ALL_MSGS = -1,
    JOTL_ERROR_MSG = 1,
    JOTL_WARNING_MSG = 2,
    JOTL_INFO_MSG = 4,
    JOTL_LAST_MESSAGE_TYPE_VAL = 4
} JOTLMessageTypes;

/* The result of every operation. */
typedef enum JOTLReturnCodes {
    JOTL_SUCCESS = 0,
    JOTL_ALLOC_FAILURE = 1,
    JOTL_INVALID_ENV = 2,
    JOTL_INVALID_CATALOG = 3,
    JOTL_INVALID_MESSAGE_SET = 4,
    JOTL_INVALID_MESSAGE_ID = 5,
    JOTL_INVALID_COMP_ID = 6,
    JOTL_INVALID_LPP_ID = 7,
    JOTL_FFDC_ERROR = 8,
    JOTL_WBX_CONN_ERROR = 9,
    JOTL_WBX_PERM_DENIED = 10,
    JOTL_WBX_ERROR = 11,
    JOTL_BAD_NODE_ID = 12,
    JOTL_BAD_DETAIL_DATA = 13,
    JOTL_DETAIL_DATA_OVERSIZE = 14,
    JOTL_BAD_VREX_TEMP_ID = 15,
    JOTL_INVALID_MSG_TYPE = 16,
    JOTL_INVALID_DEF_MSG = 17,
    JOTL_ERROR_LOG_NOT_ENABLED = 18,
    JOTL_MSG_TYPE_NOT_ENABLED = 19,
    JOTL_BAD_PARAMS = 20,
    JOTL_TRUE = 21,
    JOTL_FALSE = 22,
    JOTL_INTERNAL_ERROR = 23,
    JOTL_LAST_RETURN_CODE_VAL = 23
} JOTLReturnCodes;

/* The library's message catalog and set, and the numbers of its messages. */
#define JOTL_MESSAGE_CATALOG "XELO.JOTL.cat"
#define JOTL_MESSAGE_SET 1
#define JOTL_SET_COUNT 13

/* The longest component id and LPP id, in characters. */
#define JOTL_MAX_ID_LEN 15

/* ---- the interface ---------------------------------------------------------------------- */

/* Makes an environment, finds (or creates) the audit-log resource "JOTL" and its template
 * through WBX, and stores the environment in *jotlptr. On failure *jotlptr is NULL (nothing is
 * stored when jotlptr is NULL) and the result says why: JOTL_INVALID_ENV (jotlptr NULL),
 * JOTL_INVALID_COMP_ID, JOTL_INVALID_CATALOG, JOTL_INVALID_MESSAGE_SET (negative set),
 * JOTL_ALLOC_FAILURE, JOTL_BAD_NODE_ID, JOTL_WBX_CONN_ERROR, JOTL_WBX_PERM_DENIED,
 * JOTL_WBX_ERROR, JOTL_INVALID_LPP_ID, JOTL_INTERNAL_ERROR. The failures of the node id and
 * WBX steps leave the calling thread's error record (cu_get_error_1) set. */
int jotl_init(qz_jotl_ptr* jotlptr, const char* compID, const char* lppName,
              const char* messageCatalog, int messageSet);

/* Closes and frees an environment. JOTL_SUCCESS, or JOTL_INVALID_ENV. */
int jotl_fini(qz_jotl_ptr jotlptr);

/* Writes one entry. The message text is message messageID of the environment's catalog and
 * set, or defaultMessage when the catalog lacks it, formatted with the arguments that follow
 * (printf conversions) and cut to 511 characters. fileName, lineNumber and sccsID go to the
 * trace only. Results: JOTL_INVALID_ENV, JOTL_INVALID_MSG_TYPE, JOTL_MSG_TYPE_NOT_ENABLED (a
 * disabled type, and every error or warning entry), and for an information entry
 * JOTL_SUCCESS, JOTL_WBX_CONN_ERROR, JOTL_WBX_PERM_DENIED, JOTL_WBX_ERROR or
 * JOTL_INTERNAL_ERROR. */
int jotl_rec(qz_jotl_ptr jotlptr, const char* fileName, int lineNumber, const char* sccsID,
             int messageType, int messageID, const char* defaultMessage, ...);
int jotl_rec_v(qz_jotl_ptr jotlptr, const char* fileName, int lineNumber, const char* sccsID,
               int messageType, int messageID, const char* defaultMessage, va_list fields);

/* Turn an entry type (1, 2, 4, or JOTL_ALL_MSGS) on or off. JOTL_SUCCESS,
 * JOTL_INVALID_MSG_TYPE, JOTL_INVALID_ENV. */
int jotl_enable_msgs(qz_jotl_ptr jotlptr, long messageType);
int jotl_disable_msgs(qz_jotl_ptr jotlptr, long messageType);
/* JOTL_TRUE or JOTL_FALSE for 1, 2 or 4; JOTL_INVALID_MSG_TYPE for anything else (also
 * JOTL_ALL_MSGS); JOTL_INVALID_ENV. */
int jotl_is_enabled(qz_jotl_ptr jotlptr, long messageType);

/* Opens messageCatalog and makes it the environment's catalog. JOTL_SUCCESS,
 * JOTL_INVALID_CATALOG (NULL, or it cannot be opened), JOTL_ALLOC_FAILURE, JOTL_INVALID_ENV. */
int jotl_set_message_catalog(qz_jotl_ptr jotlptr, const char* messageCatalog);
/* JOTL_SUCCESS or JOTL_INVALID_ENV. */
int jotl_set_message_set(qz_jotl_ptr jotlptr, int messageSet);
/* The catalog's result when it is not JOTL_SUCCESS, else the set's. */
int jotl_set_catalog_and_set(qz_jotl_ptr jotlptr, const char* messageCatalog, int messageSet);

/* At most 15 characters (the empty string is accepted). JOTL_SUCCESS, JOTL_INVALID_COMP_ID /
 * JOTL_INVALID_LPP_ID, JOTL_ALLOC_FAILURE, JOTL_INVALID_ENV. */
int jotl_set_component_id(qz_jotl_ptr jotlptr, const char* componentID);
int jotl_set_lpp_id(qz_jotl_ptr jotlptr, const char* LPPID);

/* Keeps an error-log template id and a copy of detail data with the environment (data and size
 * both given or both absent). JOTL_SUCCESS, JOTL_BAD_PARAMS, JOTL_ALLOC_FAILURE,
 * JOTL_INVALID_ENV. Nothing in the library reads them. */
int jotl_set_error_log_info(qz_jotl_ptr jotlptr, unsigned int VREXErrorLogTemplateID,
                            void* detailedData, size_t detailedDataSize);

/* The environment's last stored error record (owned by the environment), or NULL (also for an
 * invalid handle). */
cu_error_t* jotl_get_error(qz_jotl_ptr jotlptr);

/* ---- exported internals ------------------------------------------------------------------ */

/* Registers the trace component "_JTL" once (while at least one environment exists). */
void _initJOTLLibrary(void);
/* Unregisters it when no environment is left. */
void _finiJOTLLibrary(void);
/* The count of environments that exist (never below 0). */
void _incEnvCounter(void);
void _decEnvCounter(void);
/* Opens the environment's WBX session (hostname NULL: this host): 0 when a session is open
 * afterwards, 1 when none could be opened (three attempts). */
int _startWBXSession(qz_jotl_ptr jotlptr, const char* hostname);
/* Whether the library's template exists: JOTL_TRUE, JOTL_FALSE, JOTL_INTERNAL_ERROR (more than
 * one), JOTL_WBX_ERROR; 0 when WBX gave no answer. Uses the environment's open session. */
int _AuditLogTemplateExists(qz_jotl_ptr jotlptr);
/* Records trace id `id` under "_JTL"; function and line are not used. */
void recordID_f(const char* function, int line, int id);

/* ---- exported data -------------------------------------------------------------------------- */

extern pthread_mutex_t _lib_mutex; /* guards the next two */
extern int _lib_init_completed;    /* 1 while "_JTL" is registered */
extern int _env_counter;           /* environments that exist */
extern tr_category_description_t jotl_trace_categories[1];
extern unsigned char jotl_trace_detail_levels[1];
/* The built-in texts of message set JOTL_set (index = message number) and the text answered for
 * any other number. */
extern const char* const cu_mesgtbl_JOTL_set[JOTL_SET_COUNT];
extern const char* const cu_badid_JOTL_set;

#ifdef __cplusplus
}
#endif

#endif
