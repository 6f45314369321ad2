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
    enum class Kind : uint8_t { None, String, Signed, Unsigned, Float, Handle, Binary, Other };
    Kind kind = Kind::None;
    union {
        const char* s;
        int64_t i;
        uint64_t u;
        double d;
        const qz_resource_handle_t* h;
        const qz_binary_t* b;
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
Scalar scalarOf(qz_data_type_t type, qz_value_t value);

// Ordering relations of two scalars.
enum class Relation : uint8_t { Less, Equal, Greater, Unordered, Different, Incomparable };

// How `a` relates to `b`: Less/Equal/Greater for ordered kinds; Unordered for a NaN;
// Different for unequal handles or binaries (which have no order); Incomparable for kinds
// that cannot be compared (a string with a number, ...).
Relation relate(const Scalar& a, const Scalar& b);

}  // namespace qz::select
