// Values of every qz data type: the data-type table, deep copy, deep free and equality.
// Memory follows one rule (qz/values.h): a string, binary, handle or sbs is one malloc'd block;
// structured data and arrays are one block each whose pointer elements are blocks of their
// own; the shared empty array is static and is never freed.
#include "qz/values.h"

#include <stdlib.h>
#include <string.h>

#include <cstddef>
#include <cstring>

#include "cu/cu.h"

namespace {

// Recognized by its address, not by its count of zero. An empty array from qz_array_new is an
// ordinary heap block and does have to be freed.
qz_array_t gEmptyArray = {0, 0};

// The elements trail the header in the same block, so the size is counted from where they begin.
// sizeof the whole struct would also count the elements declared in it.
size_t sdBytes(uint32_t count) {
    return offsetof(qz_structured_data_t, elements) + count * sizeof(qz_structured_data_element_t);
}

size_t arrayBytes(uint32_t count) {
    return offsetof(qz_array_t, elements) + count * sizeof(qz_value_t);
}

// A binary and an sbs share their layout: a 32-bit length and the bytes.
template <typename T>
T* copyCounted(const T* src) {
    // Only the bytes in use are copied: with length 3 that is the 4-byte length and 3 bytes, 7 in
    // all. The caller has to rule out a null src.
    size_t bytes = offsetof(T, data) + src->length;
    // The block is never smaller than the struct itself, so an object with a short or empty
    // payload can still be handled as a whole T.
    T* out = static_cast<T*>(malloc(bytes < sizeof(T) ? sizeof(T) : bytes));
    if (out != nullptr) memcpy(out, src, bytes);
    return out;
}

template <typename T>
bool equalCounted(const T* a, const T* b) {
    // Two nulls are equal and one null is not, which also keeps the lines below from following a
    // null pointer. A null binary therefore differs from one of length 0.
    if (a == nullptr || b == nullptr) return a == b;
    return a->length == b->length && memcmp(a->data, b->data, a->length) == 0;
}

// Has to come before any use of a type as an index into cu_dtc_table_1, since callers may pass a
// number outside the enumeration.
bool validType(qz_data_type_t t) { return t >= QZ_UNKNOWN && t < QZ_DATA_TYPE_COUNT; }

}  // namespace

extern "C" {

// The enumerator is also turned into its own name, so the type and the text in an entry cannot
// drift apart.
#define CU_DTC(t, f, e) \
    { t, #t, f, e }
// Indexed directly by type, so the entries must stand in the order of the enumeration. Types that
// are not arrays carry QZ_UNKNOWN as their element type, and arrays carry both flags because they
// too are held through a pointer.
const cu_dtc_entry_t cu_dtc_table_1[QZ_DATA_TYPE_COUNT] = {
    CU_DTC(QZ_UNKNOWN, 0, QZ_UNKNOWN),
    CU_DTC(QZ_NONE, 0, QZ_UNKNOWN),
    CU_DTC(QZ_INT32, CU_DTC_SCALAR, QZ_UNKNOWN),
    CU_DTC(QZ_UINT32, CU_DTC_SCALAR, QZ_UNKNOWN),
    CU_DTC(QZ_INT64, CU_DTC_SCALAR, QZ_UNKNOWN),
    CU_DTC(QZ_UINT64, CU_DTC_SCALAR, QZ_UNKNOWN),
    CU_DTC(QZ_FLOAT32, CU_DTC_SCALAR, QZ_UNKNOWN),
    CU_DTC(QZ_FLOAT64, CU_DTC_SCALAR, QZ_UNKNOWN),
    CU_DTC(QZ_CHAR_PTR, CU_DTC_PTR, QZ_UNKNOWN),
    CU_DTC(QZ_BINARY_PTR, CU_DTC_PTR, QZ_UNKNOWN),
    CU_DTC(QZ_RSRC_HANDLE_PTR, CU_DTC_PTR, QZ_UNKNOWN),
    CU_DTC(QZ_SD_PTR, CU_DTC_PTR, QZ_UNKNOWN),
    CU_DTC(QZ_SBS_PTR, CU_DTC_PTR, QZ_UNKNOWN),
    CU_DTC(QZ_INT32_ARRAY, CU_DTC_PTR | CU_DTC_ARRAY, QZ_INT32),
    CU_DTC(QZ_UINT32_ARRAY, CU_DTC_PTR | CU_DTC_ARRAY, QZ_UINT32),
    CU_DTC(QZ_INT64_ARRAY, CU_DTC_PTR | CU_DTC_ARRAY, QZ_INT64),
    CU_DTC(QZ_UINT64_ARRAY, CU_DTC_PTR | CU_DTC_ARRAY, QZ_UINT64),
    CU_DTC(QZ_FLOAT32_ARRAY, CU_DTC_PTR | CU_DTC_ARRAY, QZ_FLOAT32),
    CU_DTC(QZ_FLOAT64_ARRAY, CU_DTC_PTR | CU_DTC_ARRAY, QZ_FLOAT64),
    CU_DTC(QZ_CHAR_PTR_ARRAY, CU_DTC_PTR | CU_DTC_ARRAY, QZ_CHAR_PTR),
    CU_DTC(QZ_BINARY_PTR_ARRAY, CU_DTC_PTR | CU_DTC_ARRAY, QZ_BINARY_PTR),
    CU_DTC(QZ_RSRC_HANDLE_PTR_ARRAY, CU_DTC_PTR | CU_DTC_ARRAY, QZ_RSRC_HANDLE_PTR),
    CU_DTC(QZ_SD_PTR_ARRAY, CU_DTC_PTR | CU_DTC_ARRAY, QZ_SD_PTR),
};
#undef CU_DTC

// The pointer is const so that its address can serve as the mark of the shared array in the copy
// and free functions.
qz_array_t* const cu_ptr_empty_array_1 = &gEmptyArray;

int qz_type_is_pointer(qz_data_type_t type) {
    return validType(type) && (cu_dtc_table_1[type].flags & CU_DTC_PTR) != 0;
}

int qz_type_is_array(qz_data_type_t type) {
    return validType(type) && (cu_dtc_table_1[type].flags & CU_DTC_ARRAY) != 0;
}

qz_data_type_t qz_array_element_type(qz_data_type_t array_type) {
    // Needs no test of the array flag: the table already answers QZ_UNKNOWN for types that are not
    // arrays.
    return validType(array_type) ? cu_dtc_table_1[array_type].element_type : QZ_UNKNOWN;
}

// Searches the table backwards from element to array type. QZ_SBS_PTR, for one, appears in no
// array entry and gives QZ_UNKNOWN.
qz_data_type_t qz_array_type_of(qz_data_type_t element_type) {
    for (const cu_dtc_entry_t& e : cu_dtc_table_1)
        if ((e.flags & CU_DTC_ARRAY) && e.element_type == element_type) return e.type;
    return QZ_UNKNOWN;
}

// The type decides how the value is released, so it must be the one the value was made with.
// Scalars, QZ_NONE and unknown types own nothing and are ignored. The value comes in by copy, so
// the caller's own pointer still holds the old address afterwards.
void qz_value_free(qz_data_type_t type, qz_value_t value) {
    switch (type) {
        case QZ_CHAR_PTR:
        case QZ_BINARY_PTR:
        case QZ_RSRC_HANDLE_PTR:
        case QZ_SBS_PTR:
            // These types are a single block with nothing hanging from it, and free() accepts
            // null, so no check is needed.
            free(value.ptr);
            break;
        case QZ_SD_PTR:
            qz_sd_free(value.ptr_sd);
            break;
        default:
            if (qz_type_is_array(type)) qz_array_free(type, value.ptr_array);
            break;
    }
}

void qz_sd_free(qz_structured_data_t* sd) {
    if (sd == nullptr) return;
    // Children go first, because their pointers are read from the block that is freed last. Each
    // element is freed by its own tag, so a tag that does not match its value would free the wrong
    // thing.
    for (uint32_t i = 0; i < sd->element_count; ++i)
        qz_value_free(sd->elements[i].data_type, sd->elements[i].value);
    free(sd);
}

void qz_array_free(qz_data_type_t array_type, qz_array_t* array) {
    // The shared array has static storage, and passing it to free() would be undefined behaviour.
    if (array == nullptr || array == cu_ptr_empty_array_1) return;
    qz_data_type_t et = qz_array_element_type(array_type);
    // Scalar elements own no memory, so the walk is made only for pointer elements. Null elements
    // among them are freed as nothing.
    if (qz_type_is_pointer(et))
        for (uint32_t i = 0; i < array->element_count; ++i) qz_value_free(et, array->elements[i]);
    free(array);
}

qz_binary_t* qz_binary_new(const void* data, uint32_t length) {
    size_t bytes = offsetof(qz_binary_t, data) + length;
    qz_binary_t* b = static_cast<qz_binary_t*>(
        calloc(1, bytes < sizeof(qz_binary_t) ? sizeof(qz_binary_t) : bytes));
    if (b == nullptr) return nullptr;
    b->length = length;
    if (data != nullptr && length > 0) memcpy(b->data, data, length);
    return b;
}

qz_structured_data_t* qz_sd_new(uint32_t element_count) {
    qz_structured_data_t* sd =
        static_cast<qz_structured_data_t*>(calloc(1, sdBytes(element_count)));
    if (sd == nullptr) return nullptr;
    sd->element_count = element_count;
    // Zeroed memory would read as QZ_UNKNOWN, so each tag is set to QZ_NONE. Structured data that
    // is only partly filled can then be freed at any moment.
    for (uint32_t i = 0; i < element_count; ++i) sd->elements[i].data_type = QZ_NONE;
    return sd;
}

// The elements start as zero, which means null for pointer types, so an array filled halfway can
// be freed. A count of 0 still gives a block of its own, not the shared empty array.
qz_array_t* qz_array_new(uint32_t element_count) {
    qz_array_t* a = static_cast<qz_array_t*>(calloc(1, arrayBytes(element_count)));
    if (a != nullptr) a->element_count = element_count;
    return a;
}

qz_resource_handle_t* qz_handle_copy(const qz_resource_handle_t* handle) {
    if (handle == nullptr) return nullptr;
    qz_resource_handle_t* h =
        static_cast<qz_resource_handle_t*>(malloc(sizeof(qz_resource_handle_t)));
    if (h != nullptr) memcpy(h, handle, sizeof *h);
    return h;
}

int qz_handle_equal(const qz_resource_handle_t* a, const qz_resource_handle_t* b) {
    if (a == nullptr || b == nullptr) return a == b;
    // Header and id are compared together as the bytes of the struct.
    return memcmp(a, b, sizeof *a) == 0;
}

// Builds the copy in a local value and stores it only when complete. Returns 0 on success; on
// failure it returns -1 with *copy zeroed, so a caller can free the result without looking at the
// return value. Nested data is copied by calling itself for each element.
int qz_value_copy(qz_data_type_t type, qz_value_t value, qz_value_t* copy) {
    if (copy == nullptr) return -1;
    qz_value_t out{};
    // Initializing a union with empty braces is certain to set only its first member. Clearing the
    // 64-bit member makes a pointer that is never assigned below read as null.
    out.val_uint64 = 0;
    bool ok = true;
    switch (type) {
        case QZ_CHAR_PTR:
            // A null source is no failure: ok stays true and the copy is null as well. The same
            // holds for the other pointer types.
            if (value.ptr_char != nullptr) ok = (out.ptr_char = strdup(value.ptr_char)) != nullptr;
            break;
        case QZ_BINARY_PTR:
            if (value.ptr_binary != nullptr)
                ok = (out.ptr_binary = copyCounted(value.ptr_binary)) != nullptr;
            break;
        case QZ_SBS_PTR:
            if (value.ptr_sbs != nullptr)
                ok = (out.ptr_sbs = copyCounted(value.ptr_sbs)) != nullptr;
            break;
        case QZ_RSRC_HANDLE_PTR:
            if (value.ptr_rsrc_handle != nullptr)
                ok = (out.ptr_rsrc_handle = qz_handle_copy(value.ptr_rsrc_handle)) != nullptr;
            break;
        case QZ_SD_PTR: {
            const qz_structured_data_t* src = value.ptr_sd;
            if (src == nullptr) break;
            qz_structured_data_t* sd = qz_sd_new(src->element_count);
            if (sd == nullptr) {
                ok = false;
                break;
            }
            for (uint32_t i = 0; i < src->element_count && ok; ++i) {
                qz_structured_data_element_t& e = sd->elements[i];
                if (qz_value_copy(src->elements[i].data_type, src->elements[i].value, &e.value) !=
                    0) {
                    ok = false;  // e stays QZ_NONE, so the partial copy frees cleanly
                    break;
                }
                // The tag comes after the value, since qz_sd_free would act on it.
                e.data_type = src->elements[i].data_type;
            }
            if (!ok) {
                // Releases the elements copied so far together with the block.
                qz_sd_free(sd);
                break;
            }
            out.ptr_sd = sd;
            break;
        }
        default:
            if (qz_type_is_array(type)) {
                const qz_array_t* src = value.ptr_array;
                if (src == nullptr) break;
                if (src == cu_ptr_empty_array_1) {
                    // Keeping the address is what lets qz_array_free recognize the copy as the
                    // shared array later.
                    out.ptr_array = cu_ptr_empty_array_1;  // shared, never freed
                    break;
                }
                qz_array_t* a = qz_array_new(src->element_count);
                if (a == nullptr) {
                    ok = false;
                    break;
                }
                qz_data_type_t et = qz_array_element_type(type);
                if (!qz_type_is_pointer(et)) {
                    // Scalars sit in slots of full qz_value_t size, so one block copy takes them
                    // all, whatever their width.
                    memcpy(a->elements, src->elements, src->element_count * sizeof(qz_value_t));
                } else {
                    // Elements not yet copied are zero, which frees as nothing.
                    for (uint32_t i = 0; i < src->element_count && ok; ++i)
                        ok = qz_value_copy(et, src->elements[i], &a->elements[i]) == 0;
                }
                if (!ok) {
                    qz_array_free(type, a);
                    break;
                }
                out.ptr_array = a;
            } else {
                // Also reached by QZ_NONE, QZ_UNKNOWN and numbers outside the enumeration, whose
                // bits are copied as they are.
                out = value;  // a scalar
            }
            break;
    }
    if (!ok) {
        std::memset(copy, 0, sizeof *copy);
        copy->val_uint64 = 0;
        return -1;
    }
    *copy = out;
    return 0;
}

// Compares by content, following pointers. The type applies to both values, so the caller has to
// know that they share it; inside structured data the tags are compared first.
int qz_value_equal(qz_data_type_t type, qz_value_t a, qz_value_t b) {
    switch (type) {
        case QZ_NONE:
            // An element without a value has nothing to compare, so leftover bits are ignored.
            return 1;
        case QZ_INT32:
        case QZ_UINT32:
        case QZ_FLOAT32:
            // Floats are compared by their bits: 0.0 and -0.0 differ, while a NaN equals a NaN
            // with the same bits. Only 32 bits are looked at, because the rest of the slot carries
            // no meaning for these types.
            return a.val_uint32 == b.val_uint32;
        case QZ_INT64:
        case QZ_UINT64:
        case QZ_FLOAT64:
        case QZ_UNKNOWN:
            return a.val_uint64 == b.val_uint64;
        case QZ_CHAR_PTR:
            if (a.ptr_char == nullptr || b.ptr_char == nullptr) return a.ptr_char == b.ptr_char;
            return strcmp(a.ptr_char, b.ptr_char) == 0;
        case QZ_BINARY_PTR:
            return equalCounted(a.ptr_binary, b.ptr_binary);
        case QZ_SBS_PTR:
            return equalCounted(a.ptr_sbs, b.ptr_sbs);
        case QZ_RSRC_HANDLE_PTR:
            return qz_handle_equal(a.ptr_rsrc_handle, b.ptr_rsrc_handle);
        case QZ_SD_PTR: {
            const qz_structured_data_t* x = a.ptr_sd;
            const qz_structured_data_t* y = b.ptr_sd;
            if (x == nullptr || y == nullptr) return x == y;
            if (x->element_count != y->element_count) return 0;
            for (uint32_t i = 0; i < x->element_count; ++i) {
                // The tag has to match before the values are read, as it decides which union
                // member is valid in both.
                if (x->elements[i].data_type != y->elements[i].data_type) return 0;
                if (!qz_value_equal(x->elements[i].data_type, x->elements[i].value,
                                    y->elements[i].value))
                    return 0;
            }
            return 1;
        }
        default: {
            // A type outside the table is equal to nothing, not even to itself.
            if (!qz_type_is_array(type)) return 0;
            const qz_array_t* x = a.ptr_array;
            const qz_array_t* y = b.ptr_array;
            if (x == nullptr || y == nullptr) return x == y;
            // Checked before the loop, which runs by x's count and would otherwise read past a
            // shorter y. Two empty arrays are equal even if one is the shared array and the other
            // a heap block.
            if (x->element_count != y->element_count) return 0;
            qz_data_type_t et = qz_array_element_type(type);
            for (uint32_t i = 0; i < x->element_count; ++i)
                if (!qz_value_equal(et, x->elements[i], y->elements[i])) return 0;
            return 1;
        }
    }
}

}  // extern "C"
