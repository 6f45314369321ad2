/* The resource-manager utility library (libqz_rm): the framework's common errors. A common
 * error is one that every resource class answers in the same words (an unknown attribute, a
 * read-only attribute, an unknown resource handle, ...). Each has an id, a message of the
 * catalog "qzrm.cat" (set 1) and a built-in default text used when the catalog is missing.
 * The default texts take no message arguments except RM_COMMON_ERR_INTERNAL (one %1$s). */
#ifndef RM_RM_H
#define RM_RM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RM_COMMON_ERR_INTERNAL 65537      /* an unexpected failure inside a resource manager */
#define RM_COMMON_ERR_READ_ONLY 65541     /* the attribute may not be changed */
#define RM_COMMON_ERR_BAD_ATTR_ID 65542   /* no such attribute, or not allowed in the request */
#define RM_COMMON_ERR_BAD_CLASS 65543     /* the resource class is not served here */
#define RM_COMMON_ERR_BAD_HANDLE 65544    /* the resource handle names no resource */
#define RM_COMMON_ERR_NOT_SUPPORTED 65545 /* the class does not support the request */
#define RM_COMMON_ERR_ACTION_INDEX 65550  /* the action index is out of range */
#define RM_COMMON_ERR_DATA_TYPE 65556     /* the value's data type differs from the definition */
#define RM_COMMON_ERR_VARIETY 65557       /* the attribute does not exist for this variety */

#define RM_COMMON_ERR_CATALOG "qzrm.cat"
#define RM_COMMON_ERR_SET 1

/* What an error record for a common error is made of. */
typedef struct rm_common_error {
    int32_t error_id;
    const char* msg_cat;     /* RM_COMMON_ERR_CATALOG */
    int32_t msg_set;         /* RM_COMMON_ERR_SET */
    int32_t msg_num;         /* message number in the catalog */
    const char* msg_default; /* built-in text (a printf format) */
} rm_common_error_t;

/* The entry of a common error id; never NULL. An id that is not a common error answers a
 * fallback entry (error_id 0, msg_num 0, a general text without arguments), so that a caller
 * always has something to package. The entries are static and never freed. */
const rm_common_error_t* rm_get_common_error(int error_id);

#ifdef __cplusplus
}
#endif

#endif
