// Scalar views of qz values and their comparison (see scalar.h).
#include "scalar.h"

#include <cstring>

namespace qz::select {

namespace {

bool isNumber(Scalar::Kind k) {
    return k == Scalar::Kind::Signed || k == Scalar::Kind::Unsigned || k == Scalar::Kind::Float;
}

template <typename T>
Relation order(T a, T b) {
    if (a < b) return Relation::Less;
    if (b < a) return Relation::Greater;
    if (a == b) return Relation::Equal;
    return Relation::Unordered;  // NaN
}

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

Relation relateNumbers(const Scalar& a, const Scalar& b) {
    using K = Scalar::Kind;
    if (a.kind == K::Float || b.kind == K::Float) return order(asDouble(a), asDouble(b));
    if (a.kind == K::Signed && b.kind == K::Signed) return order(a.i, b.i);
    if (a.kind == K::Unsigned && b.kind == K::Unsigned) return order(a.u, b.u);
    // One signed, one unsigned: a negative value is below every unsigned one.
    if (a.kind == K::Signed) {
        return a.i < 0 ? Relation::Less : order(static_cast<uint64_t>(a.i), b.u);
    }
    return b.i < 0 ? Relation::Greater : order(a.u, static_cast<uint64_t>(b.i));
}

}  // namespace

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
        default:
            return Relation::Incomparable;
    }
}

}  // namespace qz::select
