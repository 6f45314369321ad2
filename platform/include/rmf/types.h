/* Plain records of the resource-manager framework: the request elements a handler receives
 * (attribute values, monitoring items), the object type and asynchronous-error level, and the
 * definition records through which a class tells the framework (and WBX) its attributes,
 * structured data and actions. Every record is C-compatible; definition tables are static data
 * of the class and are never copied or freed by the framework. */
#ifndef RMF_TYPES_H
#define RMF_TYPES_H

#include <stddef.h>
#include <stdint.h>

#include "qz/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One attribute value of a request, a report or an answer: 16 bytes. */
typedef struct rm_attribute_value {
    int32_t rm_attribute_id;     /* position of the attribute in its definition table */
    qz_data_type_t rm_data_type; /* type of rm_value */
    qz_value_t rm_value;
} rm_attribute_value_t;

/* One item of a start-monitoring request: 8 bytes, the attribute id first. The second word
 * carries the client's monitoring options and is not read by the handlers. */
typedef struct rm_monitoring_data {
    int32_t rm_attribute_id;
    uint32_t rm_options;
} rm_monitoring_data_t;

/* The kind of object a class control point is made for; the system only makes 0. */
typedef uint32_t rm_object_type;
#define RM_OBJECT_TYPE_CLASS 0u

/* Severity of an error the framework reports to the resource manager control point. */
typedef enum rm_async_error_level {
    RM_ASYNC_ERROR_WARNING = 0, /* the framework recovered; information only */
    RM_ASYNC_ERROR_SEVERE = 1   /* the framework cannot go on serving */
} rm_async_error_level;

/* ---- definition records -------------------------------------------------------------------- */

/* Property bits of a persistent attribute definition. */
#define RM_ATTR_READ_ONLY 0x20u       /* a write of the attribute is refused (common error 65541) */
#define RM_ATTR_NOT_AT_DEFINE 0x10u   /* a define request may not carry the attribute */
#define RM_ATTR_DEFINE_OPTIONAL 0x08u /* a define request may carry the attribute */
#define RM_ATTR_DEFINE_REQUIRED 0x04u /* a define request must carry the attribute */
#define RM_ATTR_PASSTHROUGH_2 0x02u   /* kept and shown as given; no meaning to the framework */
#define RM_ATTR_PASSTHROUGH_1 0x01u   /* kept and shown as given; no meaning to the framework */

/* Level word of a dynamic attribute definition. */
#define RM_DYN_LEVEL_RESOURCE 2u
#define RM_DYN_LEVEL_CLASS 3u

/* One persistent attribute: {name, type, 0, default pointer, default count, property bits,
 * variety mask, 0}. The default is `default_count` values at `default_value`: one value for a
 * scalar or string type, the elements for an array type (0 elements: the empty array). No
 * default: NULL and 0; a column never written then reads as "not stored". Bit v of the variety
 * mask is set when the attribute exists for resources of variety v. */
typedef struct RMPersAttrDefs {
    const char* name;
    qz_data_type_t data_type;
    uint32_t reserved1; /* 0 */
    const qz_value_t* default_value;
    uint32_t default_count;
    uint32_t properties; /* RM_ATTR_* */
    uint32_t variety_mask;
    uint32_t reserved2; /* 0 */
} RMPersAttrDefs;

/* One element of a structured-data definition. */
typedef struct RMSDElementDef {
    qz_data_type_t data_type;
    const char* name;
} RMSDElementDef;

/* A structured-data definition: an element count and one (type, name) pair per element. */
typedef struct RMSDDefs {
    uint32_t element_count;
    const RMSDElementDef* elements;
} RMSDDefs;

/* One dynamic attribute: {name, type, SD definition (QZ_SD_PTR values) or NULL, level
 * (RM_DYN_LEVEL_CLASS 3 or RM_DYN_LEVEL_RESOURCE 2), 1, variety mask, 0}. */
typedef struct RMDynAttrDefs {
    const char* name;
    qz_data_type_t data_type;
    const RMSDDefs* sd_def;
    uint32_t level;
    uint32_t reserved1; /* 1 */
    uint32_t variety_mask;
    uint32_t reserved2; /* 0 */
} RMDynAttrDefs;

/* One action: {name, input SD definition or NULL, output SD definition or NULL, 1, variety
 * mask, 0}. The action's index is its position in its table. */
typedef struct RMActionDefs {
    const char* name;
    const RMSDDefs* input_def;
    const RMSDDefs* output_def;
    uint32_t reserved1; /* 1 */
    uint32_t variety_mask;
    uint32_t reserved2; /* 0 */
} RMActionDefs;

#ifdef __cplusplus
}

static_assert(sizeof(rm_attribute_value_t) == 16, "request element layout");
static_assert(offsetof(rm_attribute_value_t, rm_value) == 8, "request element layout");
static_assert(sizeof(rm_monitoring_data_t) == 8, "monitoring item layout");
#endif

#endif
