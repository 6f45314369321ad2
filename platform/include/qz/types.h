/* The family's value types: the typed values that WBX requests, events, structured data and
 * the registry carry. Pointer-typed values (strings, binaries, handles, structured data,
 * arrays) are owned by whoever holds the value and are freed with qz_value_free() (see
 * qz/values.h). */
#ifndef QZ_TYPES_H
#define QZ_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum qz_data_type {
    QZ_UNKNOWN = 0,
    QZ_NONE = 1,
    QZ_INT32 = 2,
    QZ_UINT32 = 3,
    QZ_INT64 = 4,
    QZ_UINT64 = 5,
    QZ_FLOAT32 = 6,
    QZ_FLOAT64 = 7,
    QZ_CHAR_PTR = 8,
    QZ_BINARY_PTR = 9,
    QZ_RSRC_HANDLE_PTR = 10,
    QZ_SD_PTR = 11,
    QZ_SBS_PTR = 12,
    QZ_INT32_ARRAY = 13,
    QZ_UINT32_ARRAY = 14,
    QZ_INT64_ARRAY = 15,
    QZ_UINT64_ARRAY = 16,
    QZ_FLOAT32_ARRAY = 17,
    QZ_FLOAT64_ARRAY = 18,
    QZ_CHAR_PTR_ARRAY = 19,
    QZ_BINARY_PTR_ARRAY = 20,
    QZ_RSRC_HANDLE_PTR_ARRAY = 21,
    QZ_SD_PTR_ARRAY = 22
} qz_data_type_t;

#define QZ_DATA_TYPE_COUNT 23

struct qz_binary;
struct qz_resource_handle;
struct qz_structured_data;
struct qz_sbs;
struct qz_array;

/* Eight bytes: one scalar or one pointer, as named by a qz_data_type_t beside it. */
typedef union qz_value {
    int32_t val_int32;
    uint32_t val_uint32;
    int64_t val_int64;
    uint64_t val_uint64;
    float val_float32;
    double val_float64;
    char* ptr_char;
    struct qz_binary* ptr_binary;
    struct qz_resource_handle* ptr_rsrc_handle;
    struct qz_structured_data* ptr_sd;
    struct qz_sbs* ptr_sbs;
    struct qz_array* ptr_array;
    void* ptr;
} qz_value_t;

/* A counted byte string: keys, tokens, digests. Allocated as one block of
 * offsetof(qz_binary_t, data) + length bytes. */
typedef struct qz_binary {
    uint32_t length;
    unsigned char data[];
} qz_binary_t;

/* A structured byte string: opaque bytes of a structure the receiver knows how to read. */
typedef struct qz_sbs {
    uint32_t length;
    unsigned char data[];
} qz_sbs_t;

/* The WBX handle of one resource: a 32-bit header and 16 identifier bytes, compared bytewise. */
typedef struct qz_resource_handle {
    uint32_t header;
    unsigned char id[16];
} qz_resource_handle_t;

typedef struct qz_structured_data_element {
    qz_data_type_t data_type;
    uint32_t pad;
    qz_value_t value;
} qz_structured_data_element_t;

/* A counted list of typed elements: the input and output of actions. One block of
 * offsetof(qz_structured_data_t, elements) + count * sizeof(element) bytes. */
typedef struct qz_structured_data {
    uint32_t element_count;
    uint32_t pad;
    qz_structured_data_element_t elements[];
} qz_structured_data_t;

/* A counted list of values of one type (the array type names the element type). One block
 * of offsetof(qz_array_t, elements) + count * sizeof(qz_value_t) bytes. */
typedef struct qz_array {
    uint32_t element_count;
    uint32_t pad;
    qz_value_t elements[];
} qz_array_t;

/* Where to reach a host. */
typedef enum qz_contact_type { QZ_CONTACT_IP = 1 } qz_contact_type_t;

typedef struct qz_contact {
    qz_contact_type_t contact_type;
    uint16_t port; /* 0: the service's default port */
    const char* host;
} qz_contact_t;

#ifdef __cplusplus
}
#endif

#endif
