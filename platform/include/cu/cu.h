/* The family's common utilities (libqz_cu): per-thread error records and message packaging,
 * message catalogs, the node id, host look-ups, code-set conversion and the data-type table.
 *
 * Result codes: every int-returning call answers 0 for success; the non-zero codes used are
 * the CU_E* constants below. Strings and records handed out are caller-owned unless a
 * function says otherwise. No call ever lets a C++ exception escape. */
#ifndef CU_CU_H
#define CU_CU_H

#include <nl_types.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "qz/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- result codes ---------------------------------------------------------------------- */
#define CU_OK 0
#define CU_EINVAL 4      /* a bad argument */
#define CU_ENOMEM 15     /* memory cannot be allocated */
#define CU_EINTERNAL 17  /* a system call failed unexpectedly */
#define CU_ENOCONV 18    /* the code set cannot be converted to or from UTF-8 */
#define CU_EBADSTR 19    /* the string holds bytes invalid in its code set */
#define CU_EBADHANDLE 20 /* a conversion handle that is not open */
#define CU_ENOENT 21     /* a file the call needs is missing */
#define CU_ENOTFOUND 22  /* no error record / no such thing */
#define CU_EAGAIN 23     /* a passing shortage (descriptors); the call may be tried again */

/* ---- error records ------------------------------------------------------------------------ */

/* The type of one message argument, taken from its conversion in the default text. */
typedef enum cu_arg_type {
    CU_ARG_INT32 = 1,    /* %d %i (also with hh, h), %c %lc, and a '*' width or precision */
    CU_ARG_UINT32 = 2,   /* %u %o %x %X (also with hh, h) */
    CU_ARG_INT64 = 3,    /* %ld %lld %qd %jd %zd %td %Ld */
    CU_ARG_UINT64 = 4,   /* %lu %llu %lx %zu ... */
    CU_ARG_DOUBLE = 5,   /* %f %F %e %E %g %G %a %A, also %lf and %Lf (kept as double) */
    CU_ARG_CHAR_PTR = 6, /* %s, and %ls kept in the locale's multibyte form (NULL is kept as
                          * NULL and shown as "(null)") */
    CU_ARG_PTR = 7       /* %p */
} cu_arg_type_t;

typedef struct cu_error_arg {
    cu_arg_type_t cu_arg_type;
    union {
        int32_t cu_arg_int32;
        uint32_t cu_arg_uint32;
        int64_t cu_arg_int64;
        uint64_t cu_arg_uint64;
        double cu_arg_double;
        char* cu_arg_char_ptr;
        void* cu_arg_ptr;
    } cu_arg_value;
} cu_error_arg_t;

/* The family's error record. Every string is owned by the record. */
typedef struct cu_error {
    int32_t cu_error_id;     /* the error id (what the failing call returned) */
    char* cu_ffdc_id;        /* failure-data id, or NULL */
    char* cu_msg_cat;        /* message catalog name, or NULL */
    int32_t cu_msg_set;      /* catalog set */
    int32_t cu_msg_num;      /* catalog message number (-1: the default text only) */
    char* cu_msg_default;    /* built-in default text: a printf format, positional or not */
    uint32_t cu_arg_cnt;     /* number of message arguments */
    cu_error_arg_t* cu_args; /* the arguments, in positional order (%1$ first) */
} cu_error_t;

/* Set the calling thread's current error record. The message arguments follow the default
 * text's conversions: their number and types are those of the text's conversions, in the
 * order of their positions (%1$ ... %32$, or left to right when not positional). The same
 * argument may be used several times in the text (with one type). The default text is a
 * printf format like any other: a text that is to be kept as it stands (a message that was
 * formatted already) has each '%' doubled. A text that cannot be read as a format (%n, %m,
 * an unknown conversion, positional and plain conversions mixed, a position left out, one
 * position with two types) takes no argument and is shown as it stands. Returns error_id;
 * when memory runs out the thread keeps a record holding only the error id. */
int cu_set_error_1(int error_id, const char* ffdc_id, const char* msg_cat, int msg_set, int msg_num,
                   const char* msg_default, ...);
int cu_vset_error_1(int error_id, const char* ffdc_id, const char* msg_cat, int msg_set,
                    int msg_num, const char* msg_default, va_list args);

/* A caller-owned copy of the calling thread's current error record in *err, or NULL when the
 * thread has none. Returns 0 (also when there is none), CU_EINVAL for a NULL err. */
int cu_get_error_1(cu_error_t** err);

/* Forget the calling thread's current error record. */
void cu_clear_error_1(void);

/* Release a record (NULL is allowed). Always 0. */
int cu_rel_error_1(cu_error_t* err);

/* Package a new caller-owned record in *err, with the arguments read as for
 * cu_set_error_1. The thread's current record is not changed. Returns 0 or CU_ENOMEM. */
int cu_pkg_error_1(cu_error_t** err, int error_id, const char* ffdc_id, const char* msg_cat,
                   int msg_set, int msg_num, const char* msg_default, ...);
int cu_vpkg_error_1(cu_error_t** err, int error_id, const char* ffdc_id, const char* msg_cat,
                    int msg_set, int msg_num, const char* msg_default, va_list args);

/* A caller-owned deep copy of a record. Returns 0, CU_EINVAL or CU_ENOMEM. */
int cu_dup_error_1(const cu_error_t* err, cu_error_t** copy);

/* The formatted message of a record in *msg (malloc'd; release with cu_rel_errmsg_1 or free):
 * the text of message msg_num of set msg_set of catalog msg_cat when the catalog has it,
 * otherwise the default text, with the record's arguments put into their places. A catalog
 * text whose conversions disagree with the record's arguments is not used. */
int cu_get_errmsg_1(const cu_error_t* err, char** msg);
void cu_rel_errmsg_1(char* msg);

/* ---- message catalogs ---------------------------------------------------------------------- */

/* Open a message catalog by name. A name without '/' is looked up under
 * <root>/usr/share/nimba/nls/<locale>/<name> for the LC_MESSAGES locale, its language part,
 * and "C" in turn (the root is NIMBA_ROOT, see cu/root.h); a name with '/' is opened as given.
 * flag is NL_CAT_LOCALE or 0, as for catopen(3). Answers (nl_catd)-1 when none opens. */
nl_catd cu_catopen_1(const char* name, int flag);

/* The text of message (set, num) of an open catalog, or dflt when the catalog is (nl_catd)-1
 * or lacks it. The text belongs to the catalog (valid until catclose) or is dflt. */
const char* cu_catgets_1(nl_catd catd, int set, int num, const char* dflt);

/* ---- the node id ----------------------------------------------------------------------------- */

/* This host's 64-bit node id (never 0): a random id made once and kept in
 * <root>/var/qz/cfg/node_id (16 hex digits, mode 0644); processes that make it at the same
 * time agree on one. Returns 0 with the id, CU_EINVAL for a NULL node_id, CU_ENOMEM, or
 * CU_EINTERNAL when it can be neither read nor made (a file that holds no id included). */
int cu_get_node_id_1(uint64_t* node_id);

/* ---- host look-ups ----------------------------------------------------------------------------
 */

struct hostent;

/* Forward look-up, thread-safe: <root>/etc/hosts first when it exists, then the system's
 * resolver (IPv4). Returns 0 with *entry pointing to an entry owned by the calling thread
 * (valid until its next look-up), or 0 with *entry NULL when the name does not resolve;
 * a non-zero code (CU_EINVAL, CU_ENOMEM, CU_EINTERNAL) for a failure to look up at all. */
int cu_gethostbyname_1(const char* name, struct hostent** entry);

/* Reverse look-up of an address of len bytes of family type (AF_INET, len 4), same
 * conventions. */
int cu_gethostbyaddr_1(const void* addr, int len, int type, struct hostent** entry);

/* ---- code sets --------------------------------------------------------------------------------
 */

typedef struct cu_iconv cu_iconv_t;

#define CU_ICONV_TO_UTF8 1   /* from the named code set to UTF-8 */
#define CU_ICONV_FROM_UTF8 2 /* from UTF-8 to the named code set */

/* Open a conversion between a code set (NULL or "": the current locale's) and UTF-8.
 * Returns 0, CU_EINVAL (a NULL handle or another direction), CU_ENOMEM, CU_EINTERNAL,
 * CU_EAGAIN (no descriptor free now), or CU_ENOCONV when the code set has no conversion.
 * A handle may be used from several threads; conversions on it take turns. */
int cu_iconv_open_1(const char* codeset, int direction, cu_iconv_t** handle);

/* Convert in (in_len bytes, a terminator included or not) into a new malloc'd, terminated
 * string *out whose length *out_len counts the terminator. Returns 0, CU_EINVAL (NULL out or
 * out_len), CU_ENOMEM, CU_EINTERNAL, CU_EBADHANDLE (a NULL handle), or CU_EBADSTR for bytes
 * invalid in the source code set or a character cut off at the end (then *out is NULL). */
int cu_iconv_str_1(cu_iconv_t* handle, const char* in, size_t in_len, char** out, size_t* out_len);

/* Close a handle; 0, CU_EBADHANDLE for NULL, CU_EINTERNAL (the handle is released anyway). */
int cu_iconv_close_1(cu_iconv_t* handle);

/* 1 when the family works in UTF-8 (the current locale's code set is UTF-8, or the
 * environment variable QZ_ASSUME_UTF8 is "1"), else 0. */
int cu_utf8_is_assumed_1(void);

/* The UTF-8 variant of a locale name ("de_DE" or "de_DE.ISO-8859-1" -> "de_DE.UTF-8",
 * "C"/"POSIX" -> "C.UTF-8") in *utf8_locale, malloc'd. Returns 0, CU_EINVAL or CU_ENOMEM. */
int cu_get_utf8_locale_1(const char* locale, char** utf8_locale);

/* ---- the data-type table and shared values ------------------------------------------------ */

#define CU_DTC_SCALAR 0x1 /* a scalar held in the value itself */
#define CU_DTC_ARRAY 0x2  /* an array type */
#define CU_DTC_PTR 0x4    /* a pointer whose target the value's owner frees */

typedef struct cu_dtc_entry {
    qz_data_type_t type;
    const char* name;            /* "QZ_INT32", ... */
    uint32_t flags;              /* CU_DTC_* */
    qz_data_type_t element_type; /* for arrays, the type of one element; else QZ_UNKNOWN */
} cu_dtc_entry_t;

/* One entry per data type 0 to 22, indexed by the type. */
extern const cu_dtc_entry_t cu_dtc_table_1[QZ_DATA_TYPE_COUNT];

/* The shared empty array: a valid qz_array_t of no element, used where an array value is
 * required but there is nothing to say. Never freed (qz_value_free() knows it). */
extern qz_array_t* const cu_ptr_empty_array_1;

#ifdef __cplusplus
}
#endif

#endif
