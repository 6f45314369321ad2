/* The family's trace facility (libqz_tr): named components with categories, a level of
 * detail per category, and trace lines written to a file.
 *
 * A component is registered under an id ("_JTL", "_TLD", ...) with its categories. Each
 * category has a level of detail from 0 (off) to 255; a line is recorded under a category
 * only while its level is not 0. The levels start at the categories' defaults and follow the
 * level strings applied to the process (tr_set_levels_1) and, on top of those, the
 * environment variable QZ_TR_TRACE_LEVELS; a level never goes below the category's minimum.
 *
 * Level strings: a comma-separated list of items "component:category=level". component is an
 * id, "*" for every component, or a prefix followed by "*" ("_T*"); category is a category
 * name, a category id in decimal, "*" for every category, or a name prefix followed by "*";
 * level is a decimal number 0 to 255. Blanks around the parts are allowed. Later items
 * override earlier ones. A malformed item is skipped and the call reports it; the good items
 * of the same string still apply. Example: "*:Errors=255,_RMF:Info=2,_TLD:Info=1".
 *
 * Output: every component writes to the file named by QZ_TR_FILENAME when that variable is set
 * and not empty at registration (used as it stands; its directory must exist), otherwise to
 * <root>/var/ct/trace/<id>.trc (directories made as needed; <root> is NIMBA_ROOT, see
 * cu/root.h). A line is
 *     2026-01-31T12:34:56.123456Z _TLD Info 4711 the text
 * (UTC time with microseconds, component id, category name, the writing thread's system-wide
 * id, the text). A text's trailing line ends are dropped; a line end inside it is followed by
 * a tab so that continuation lines are told apart. Each line is written whole with one
 * append, so lines of many threads and processes never mix. Lines longer than
 * TR_MAX_LINE bytes are cut and end in "...".
 *
 * Every call is safe from many threads at once and never lets a C++ exception escape. */
#ifndef TR_TR_H
#define TR_TR_H

#include <stdarg.h>
#include <stdint.h>

#include "cu/cu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- result codes ---------------------------------------------------------------------- */
#define TR_OK 0
#define TR_EINVAL 1     /* a bad argument (NULL, a count below 1, an id unfit for a file name) */
#define TR_EEXIST 2     /* a component of that id is already registered */
#define TR_ENOENT 3     /* no component of that id / no such category */
#define TR_ENOMEM 4     /* memory cannot be allocated */
#define TR_EFILE 5      /* the trace file cannot be opened */
#define TR_EBADLEVELS 6 /* a level string held malformed items (the good ones were applied) */

#define TR_MAX_ID 64          /* longest component id, in bytes */
#define TR_MAX_CATEGORIES 256 /* most categories per component */
#define TR_MAX_LINE 65536     /* longest trace line written, in bytes */

/* One category of a component. */
typedef struct tr_category_description {
    int category_id;             /* the id callers record under */
    const char* category_name;   /* "Errors", "Info": written in every line, used in levels */
    unsigned char default_level; /* the level before any level string applies */
    unsigned char minimum_level; /* no level string sets it lower */
} tr_category_description_t;

/* Register a component of count categories. levels, when not NULL, is the caller's array of
 * count bytes that the library keeps current until the component is unregistered: byte i is
 * the level of categories[i] (0 = off). It is filled before this call returns and rewritten
 * whenever the levels change; it is written with relaxed atomic stores, so a reader sees an
 * old or a new level, never a torn one. The categories and their names are copied.
 * A component id may hold letters, digits, '_', '-' and '.', not start with '.', and be at
 * most TR_MAX_ID bytes. Returns TR_OK, TR_EINVAL, TR_EEXIST, TR_ENOMEM or TR_EFILE. */
int tr_register_component_1(const char* component_id, const tr_category_description_t* categories,
                            int count, unsigned char* levels);

/* Unregister a component. After it returns the caller's level array is no longer written.
 * Lines being recorded on other threads at that moment still complete. Returns TR_OK or
 * TR_ENOENT. */
int tr_unregister_component_1(const char* component_id);

/* Apply a level string to every component, now and registered later, under the values of
 * QZ_TR_TRACE_LEVELS. Returns TR_OK, TR_EINVAL (NULL) or TR_EBADLEVELS. */
int tr_set_levels_1(const char* levels);

/* The current level of a category of a component, or -1 when there is no such one. */
int tr_get_level_1(const char* component_id, int category_id);

/* Record one printf-style line under a category when its level is not 0. Returns TR_OK (also
 * when the category is off), TR_EINVAL or TR_ENOENT. */
int tr_record_data_1(const char* component_id, int category_id, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int tr_record_data_v_1(const char* component_id, int category_id, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

/* Record trace id trace_id with value_count 32-bit values (passed as unsigned int arguments),
 * written as "id 10 values 0x00000005 0x00000007". value_count is 0 to 16. */
int tr_record_id_1(const char* component_id, int category_id, int trace_id, int value_count, ...);
int tr_record_id_values_1(const char* component_id, int category_id, int trace_id,
                          const uint32_t* values, int value_count);

/* Record an error record under a function label and source position, written as
 * "TOLMRM main: error 267 at tolmrm.cpp:120: <the record's formatted message>". A NULL
 * record is written as "(no error record)". The record is not released. */
int tr_record_error_1(const char* component_id, int category_id, const char* function_label,
                      const char* file, int line, const cu_error_t* error);

#ifdef __cplusplus
}
#endif

#endif
