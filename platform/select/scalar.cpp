// Scalar views of qz values and their comparison (see scalar.h).
#include "scalar.h"

#include <cstring>

namespace qz::select {

namespace {

// Groups the three numeric kinds, so relateSlow can hand a mixed pair such as Signed with Float to
// relateNumbers before it insists on equal kinds.
bool isNumber(Scalar::Kind k) {
    return k == Scalar::Kind::Signed || k == Scalar::Kind::Unsigned || k == Scalar::Kind::Float;
}

// Takes both operands in one type, so callers convert first. Integers always settle in one of the
// three tests; a NaN fails all of them and drops through to Unordered.
template <typename T>
Relation order(T a, T b) {
    if (a < b) return Relation::Less;
    if (b < a) return Relation::Greater;
    if (a == b) return Relation::Equal;
    return Relation::Unordered;  // NaN
}

// Reads the union member that the kind selects. The default branch reads d, so only numeric
// scalars may be passed in.
double asDouble(const Scalar& s) {
    switch (s.kind) {
        case Scalar::Kind::Signed:
            return static_cast<double>(s.i);
        case Scalar::Kind::Unsigned:
            return static_cast<double>(s.u);
        default:
            return s.d;
    }
}

// Picks a common type before comparing, because C++ would silently convert a signed operand to
// unsigned. Compared directly, -1 and 18446744073709551615 would come out equal; here -1 is Less.
Relation relateNumbers(const Scalar& a, const Scalar& b) {
    using K = Scalar::Kind;
    if (a.kind == K::Float || b.kind == K::Float) return order(asDouble(a), asDouble(b));
    if (a.kind == K::Signed && b.kind == K::Signed) return order(a.i, b.i);
    if (a.kind == K::Unsigned && b.kind == K::Unsigned) return order(a.u, b.u);
    // One signed, one unsigned: a negative value is below every unsigned one.
    if (a.kind == K::Signed) {
        // The cast is reached only when i is zero or more, where it keeps the value.
        return a.i < 0 ? Relation::Less : order(static_cast<uint64_t>(a.i), b.u);
    }
    // Mirror case with the unsigned operand on the left, so the early answer flips: 7 against -1
    // is Greater.
    return b.i < 0 ? Relation::Greater : order(a.u, static_cast<uint64_t>(b.i));
}

// Declared ahead because sameStructure and sameValue call each other: an element may itself be a
// structure or an array.
bool sameValue(qz_data_type_t type, const qz_value_t& a, const qz_value_t& b);

// Equal lengths are required first, which keeps memcmp inside both buffers. At length zero the
// data pointers are not touched, since memcmp must not be given NULL even for no bytes.
bool sameBytes(const void* a, const void* b, uint32_t alen, uint32_t blen) {
    return alen == blen && (alen == 0 || std::memcmp(a, b, alen) == 0);
}

// Elements are matched by position, so the same elements in another order are unequal. An INT32 1
// and an INT64 1 also differ here, though relateNumbers calls them Equal.
bool sameStructure(const qz_structured_data_t* a, const qz_structured_data_t* b) {
    if (a == nullptr || b == nullptr) return a == b;
    if (a->element_count != b->element_count) return false;
    for (uint32_t i = 0; i < a->element_count; ++i) {
        const qz_structured_data_element_t& x = a->elements[i];
        const qz_structured_data_element_t& y = b->elements[i];
        // The type check has to come first: sameValue reads both unions through the single type it
        // is given.
        if (x.data_type != y.data_type || !sameValue(x.data_type, x.value, y.value)) return false;
    }
    return true;
}

// Equality of two values of one type, by content (NULL pointers alike only to NULL).
bool sameValue(qz_data_type_t type, const qz_value_t& a, const qz_value_t& b) {
    if (isArrayType(type)) {
        const qz_array_t* x = a.ptr_array;
        const qz_array_t* y = b.ptr_array;
        if (x == nullptr || y == nullptr) return x == y;
        if (x->element_count != y->element_count) return false;
        const qz_data_type_t element = arrayElementType(type);
        for (uint32_t i = 0; i < x->element_count; ++i) {
            if (!sameValue(element, x->elements[i], y->elements[i])) return false;
        }
        return true;
    }
    switch (type) {
        case QZ_INT32:
        case QZ_UINT32:
            return a.val_uint32 == b.val_uint32;
        case QZ_INT64:
        case QZ_UINT64:
            return a.val_uint64 == b.val_uint64;
        case QZ_FLOAT32:
            // Plain == means a NaN element makes a structure unequal even to itself.
            return a.val_float32 == b.val_float32;
        case QZ_FLOAT64:
            return a.val_float64 == b.val_float64;
        case QZ_CHAR_PTR:
            if (a.ptr_char == nullptr || b.ptr_char == nullptr) return a.ptr_char == b.ptr_char;
            return std::strcmp(a.ptr_char, b.ptr_char) == 0;
        case QZ_BINARY_PTR:
            if (a.ptr_binary == nullptr || b.ptr_binary == nullptr)
                return a.ptr_binary == b.ptr_binary;
            return sameBytes(a.ptr_binary->data, b.ptr_binary->data, a.ptr_binary->length,
                             b.ptr_binary->length);
        case QZ_SBS_PTR:
            if (a.ptr_sbs == nullptr || b.ptr_sbs == nullptr) return a.ptr_sbs == b.ptr_sbs;
            return sameBytes(a.ptr_sbs->data, b.ptr_sbs->data, a.ptr_sbs->length,
                             b.ptr_sbs->length);
        case QZ_RSRC_HANDLE_PTR:
            if (a.ptr_rsrc_handle == nullptr || b.ptr_rsrc_handle == nullptr)
                return a.ptr_rsrc_handle == b.ptr_rsrc_handle;
            return a.ptr_rsrc_handle->header == b.ptr_rsrc_handle->header &&
                   std::memcmp(a.ptr_rsrc_handle->id, b.ptr_rsrc_handle->id,
                               sizeof a.ptr_rsrc_handle->id) == 0;
        case QZ_SD_PTR:
            return sameStructure(a.ptr_sd, b.ptr_sd);
        default:  // QZ_UNKNOWN, QZ_NONE: no value
            return true;
    }
}

}  // namespace

// relate settles string pairs inline and sends the rest here. Numbers go before the kind check
// because their kinds may differ. Two None scalars pass that check but end in the default branch,
// so a missing value does not even equal another missing value.
Relation relateSlow(const Scalar& a, const Scalar& b) {
    using K = Scalar::Kind;
    if (isNumber(a.kind) && isNumber(b.kind)) return relateNumbers(a, b);
    if (a.kind != b.kind) return Relation::Incomparable;
    switch (a.kind) {
        case K::String: {
            int c = std::strcmp(a.s, b.s);  // compares as unsigned char: exact bytes
            return c < 0 ? Relation::Less : (c > 0 ? Relation::Greater : Relation::Equal);
        }
        case K::Handle:
            return a.h->header == b.h->header && std::memcmp(a.h->id, b.h->id, sizeof a.h->id) == 0
                       ? Relation::Equal
                       : Relation::Different;
        case K::Binary:
            return a.b->length == b.b->length && std::memcmp(a.b->data, b.b->data, a.b->length) == 0
                       ? Relation::Equal
                       : Relation::Different;
        case K::Structured:
            return sameStructure(a.sd, b.sd) ? Relation::Equal : Relation::Different;
        default:
            return Relation::Incomparable;
    }
}

}  // namespace qz::select
