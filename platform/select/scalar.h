// One comparable value of the select language, without copies: a literal of the expression or
// an element of a row's value, seen as a string, a signed or unsigned integer, a float, a
// resource handle or a binary. Comparing two scalars follows the language's rules: integers
// of every width by value, floats as doubles, strings by their exact bytes, handles and
// binaries bytewise and for (in)equality only; any other pairing never holds.
#pragma once

#include <cstdint>

#include "qz/types.h"

namespace qz::select {

struct Scalar {
    enum class Kind : uint8_t {
        None,
        String,
        Signed,
        Unsigned,
        Float,
        Handle,
        Binary,
        Structured,
        Other
    };
    Kind kind = Kind::None;
    union {
        const char* s;
        int64_t i;
        uint64_t u;
        double d;
        const qz_resource_handle_t* h;
        const qz_binary_t* b;
        const qz_structured_data_t* sd;
    };
    Scalar() : u(0) {}
};

// The array types (QZ_INT32_ARRAY to QZ_SD_PTR_ARRAY) and the type of their elements.
inline bool isArrayType(qz_data_type_t t) { return t >= QZ_INT32_ARRAY && t <= QZ_SD_PTR_ARRAY; }
inline qz_data_type_t arrayElementType(qz_data_type_t t) {
    return static_cast<qz_data_type_t>(t - (QZ_INT32_ARRAY - QZ_INT32));
}

// The scalar view of a non-array value; Kind::None when it holds no value (QZ_UNKNOWN,
// QZ_NONE, a NULL pointer), Kind::Other for values that compare with nothing.
inline Scalar scalarOf(qz_data_type_t type, qz_value_t value) {
    Scalar s;
    switch (type) {
        case QZ_INT32:
            s.kind = Scalar::Kind::Signed;
            s.i = value.val_int32;
            break;
        case QZ_UINT32:
            s.kind = Scalar::Kind::Unsigned;
            s.u = value.val_uint32;
            break;
        case QZ_INT64:
            s.kind = Scalar::Kind::Signed;
            s.i = value.val_int64;
            break;
        case QZ_UINT64:
            s.kind = Scalar::Kind::Unsigned;
            s.u = value.val_uint64;
            break;
        case QZ_FLOAT32:
            s.kind = Scalar::Kind::Float;
            s.d = value.val_float32;
            break;
        case QZ_FLOAT64:
            s.kind = Scalar::Kind::Float;
            s.d = value.val_float64;
            break;
        case QZ_CHAR_PTR:
            if (value.ptr_char != nullptr) {
                s.kind = Scalar::Kind::String;
                s.s = value.ptr_char;
            }
            break;
        case QZ_RSRC_HANDLE_PTR:
            if (value.ptr_rsrc_handle != nullptr) {
                s.kind = Scalar::Kind::Handle;
                s.h = value.ptr_rsrc_handle;
            }
            break;
        case QZ_BINARY_PTR:
            if (value.ptr_binary != nullptr) {
                s.kind = Scalar::Kind::Binary;
                s.b = value.ptr_binary;
            }
            break;
        case QZ_SD_PTR:
            if (value.ptr_sd != nullptr) {
                s.kind = Scalar::Kind::Structured;
                s.sd = value.ptr_sd;
            }
            break;
        case QZ_UNKNOWN:
        case QZ_NONE:
            break;
        default:
            s.kind = Scalar::Kind::Other;
            break;
    }
    return s;
}

// Ordering relations of two scalars.
enum class Relation : uint8_t { Less, Equal, Greater, Unordered, Different, Incomparable };

// How `a` relates to `b`: Less/Equal/Greater for ordered kinds; Unordered for a NaN;
// Different for unequal handles, binaries or structured data (which have no order; two
// structured data are equal when their elements are, type and value); Incomparable for kinds
// that cannot be compared (a string with a number, ...).
Relation relateSlow(const Scalar& a, const Scalar& b);
inline Relation relate(const Scalar& a, const Scalar& b) {
    if (a.kind == Scalar::Kind::String && b.kind == Scalar::Kind::String) {
        int c = __builtin_strcmp(a.s, b.s);  // compares as unsigned char: exact bytes
        return c < 0 ? Relation::Less : (c > 0 ? Relation::Greater : Relation::Equal);
    }
    return relateSlow(a, b);
}

}  // namespace qz::select
