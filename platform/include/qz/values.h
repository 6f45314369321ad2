/* Copying and freeing of qz values of every type. A pointer-typed value (cu_dtc_table_1 flag
 * CU_DTC_PTR) is one malloc'd block per string, binary, handle or sbs; structured data and
 * arrays are one block each whose pointer elements are blocks of their own. The shared empty
 * array (cu_ptr_empty_array_1) is never freed. */
#ifndef QZ_VALUES_H
#define QZ_VALUES_H

#include "qz/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when values of this type point to memory their owner frees. */
int qz_type_is_pointer(qz_data_type_t type);
/* 1 for the array types 13 to 22. */
int qz_type_is_array(qz_data_type_t type);
/* The element type of an array type (QZ_INT32_ARRAY -> QZ_INT32), else QZ_UNKNOWN. */
qz_data_type_t qz_array_element_type(qz_data_type_t array_type);
/* The array type of an element type, or QZ_UNKNOWN. */
qz_data_type_t qz_array_type_of(qz_data_type_t element_type);

/* Free what a value of this type points to (nothing for scalars; NULL pointers allowed). */
void qz_value_free(qz_data_type_t type, qz_value_t value);

/* A deep copy of a value into *copy. Returns 0, or -1 when memory runs out (then *copy holds
 * nothing to free). */
int qz_value_copy(qz_data_type_t type, qz_value_t value, qz_value_t* copy);

/* Allocation helpers; each returns NULL when memory runs out. */
qz_binary_t* qz_binary_new(const void* data, uint32_t length);
qz_structured_data_t* qz_sd_new(uint32_t element_count); /* elements zeroed, QZ_NONE */
qz_array_t* qz_array_new(uint32_t element_count);        /* elements zeroed */
qz_resource_handle_t* qz_handle_copy(const qz_resource_handle_t* handle);
void qz_sd_free(qz_structured_data_t* sd);
void qz_array_free(qz_data_type_t array_type, qz_array_t* array);

/* Bytewise equality of two handles (NULL equals only NULL). */
int qz_handle_equal(const qz_resource_handle_t* a, const qz_resource_handle_t* b);

/* Deep equality of two values of one type (floats compared bitwise). */
int qz_value_equal(qz_data_type_t type, qz_value_t a, qz_value_t b);

#ifdef __cplusplus
}
#endif

#endif
