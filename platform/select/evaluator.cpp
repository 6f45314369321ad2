// Evaluation of a compiled expression over one row. Each operand is resolved to "no value", a
// scalar, or an array; a comparison with an array operand holds when one element satisfies
// it (two arrays compare as wholes, for == and != only). Nothing is allocated: rows hand out
// borrowed values and literals were made comparable at parse time.
#include "program.h"
#include "wildcard.h"

namespace qz::select {

namespace {

struct Resolved {
    Scalar scalar;
    const qz_array_t* elements = nullptr;  // NULL: an empty array
    qz_data_type_t element_type = QZ_UNKNOWN;
    bool present = false;
    bool array = false;

    uint32_t size() const { return elements == nullptr ? 0 : elements->element_count; }
    Scalar at(uint32_t i) const { return scalarOf(element_type, elements->elements[i]); }
};

// Fills *r from a row's value (r starts as "no value"). Written in place rather than returned:
// this runs for every operand of every row.
void fromValue(const TypedValue& v, Resolved* r) {
    if (isArrayType(v.type)) {
        r->present = true;
        r->array = true;
        r->element_type = arrayElementType(v.type);
        r->elements = v.value.ptr_array;
        return;
    }
    r->scalar = scalarOf(v.type, v.value);
    r->present = r->scalar.kind != Scalar::Kind::None;
}

struct Context {
    const Expression::Program& program;
    const AttributeSource& row;
    const AttributeSource* previous;
    const Bindings* bindings;

    void resolve(const Operand& o, Resolved* r) const {
        TypedValue v;
        switch (o.kind) {
            case Operand::Kind::Literal:
                r->present = true;
                r->scalar = program.scalars[o.index];
                return;
            case Operand::Kind::Attribute:
                if (row.lookup(program.attributes[o.index].name, o.index, &v)) fromValue(v, r);
                return;
            case Operand::Kind::Previous:
                if (previous != nullptr &&
                    previous->lookup(program.attributes[o.index].name, o.index, &v)) {
                    fromValue(v, r);
                }
                return;
            case Operand::Kind::Variable: {
                const TypedValue* bound =
                    bindings == nullptr ? nullptr : bindings->find(program.variables[o.index]);
                if (bound != nullptr) fromValue(*bound, r);
                return;
            }
        }
    }

    bool evaluate(uint32_t index) const;
    bool compare(const Comparison& c) const;
};

inline bool holds(CompareOp op, Relation r) {
    switch (op) {
        case CompareOp::Eq:
            return r == Relation::Equal;
        case CompareOp::Ne:
            return r == Relation::Less || r == Relation::Greater || r == Relation::Unordered ||
                   r == Relation::Different;
        case CompareOp::Lt:
            return r == Relation::Less;
        case CompareOp::Le:
            return r == Relation::Less || r == Relation::Equal;
        case CompareOp::Gt:
            return r == Relation::Greater;
        case CompareOp::Ge:
            return r == Relation::Greater || r == Relation::Equal;
        default:
            return false;
    }
}

bool arraysEqual(const Resolved& a, const Resolved& b) {
    if (a.size() != b.size()) return false;
    for (uint32_t i = 0; i < a.size(); ++i) {
        Scalar x = a.at(i), y = b.at(i);
        // Two missing elements (NULL strings) are alike; anything else must be equal.
        if (x.kind == Scalar::Kind::None && y.kind == Scalar::Kind::None) continue;
        if (relate(x, y) != Relation::Equal) return false;
    }
    return true;
}

// One scalar against the patterns or the set of comparison `c`.
bool matchOne(const Expression::Program& p, const Comparison& c, const Scalar& s) {
    switch (c.op) {
        case CompareOp::Regex:
            return s.kind == Scalar::Kind::String && p.regexes[c.begin]->matches(s.s);
        case CompareOp::Pattern:
            return s.kind == Scalar::Kind::String && wildcardMatch(s.s, p.patterns[c.begin]);
        case CompareOp::In:
        case CompareOp::NotIn: {
            if (s.kind == Scalar::Kind::None) return false;
            bool member = false;
            for (uint32_t i = 0; i < c.count && !member; ++i) {
                member = relate(s, p.scalars[c.begin + i]) == Relation::Equal;
            }
            return c.op == CompareOp::In ? member : !member;
        }
        default:
            return false;
    }
}

bool Context::compare(const Comparison& c) const {
    Resolved left;
    resolve(c.left, &left);
    if (c.op == CompareOp::Present) return left.present;

    if (c.op == CompareOp::Regex || c.op == CompareOp::Pattern || c.op == CompareOp::In ||
        c.op == CompareOp::NotIn) {
        if (!left.present) return false;
        if (!left.array) return matchOne(program, c, left.scalar);
        for (uint32_t i = 0; i < left.size(); ++i) {
            if (matchOne(program, c, left.at(i))) return true;
        }
        return false;
    }

    if (c.right.kind == Operand::Kind::Literal) {  // the common case, kept short
        const Scalar& literal = program.scalars[c.right.index];
        if (!left.present) return false;
        if (!left.array) return holds(c.op, relate(left.scalar, literal));
        for (uint32_t i = 0; i < left.size(); ++i) {
            if (holds(c.op, relate(left.at(i), literal))) return true;
        }
        return false;
    }
    Resolved right;
    resolve(c.right, &right);
    if (!left.present || !right.present) {
        // A previous value that does not exist differs from any value that does: this is what
        // makes `X != X@P` hold on the first report of X. Any other missing value makes the
        // comparison false, != included.
        const Operand& missing = left.present ? c.right : c.left;
        return c.op == CompareOp::Ne && (left.present || right.present) &&
               missing.kind == Operand::Kind::Previous;
    }
    if (left.array && right.array) {
        if (c.op == CompareOp::Eq) return arraysEqual(left, right);
        if (c.op == CompareOp::Ne) return !arraysEqual(left, right);
        return false;
    }
    if (left.array) {
        for (uint32_t i = 0; i < left.size(); ++i) {
            if (holds(c.op, relate(left.at(i), right.scalar))) return true;
        }
        return false;
    }
    if (right.array) {
        for (uint32_t i = 0; i < right.size(); ++i) {
            if (holds(c.op, relate(left.scalar, right.at(i)))) return true;
        }
        return false;
    }
    return holds(c.op, relate(left.scalar, right.scalar));
}

bool Context::evaluate(uint32_t index) const {
    const Node& n = program.nodes[index];
    switch (n.kind) {
        case Node::Kind::Leaf:
            return compare(program.comparisons[n.begin]);
        case Node::Kind::Not:
            return !evaluate(n.begin);
        case Node::Kind::And:
            for (uint32_t i = 0; i < n.count; ++i) {
                if (!evaluate(program.children[n.begin + i])) return false;
            }
            return true;
        case Node::Kind::Or:
            for (uint32_t i = 0; i < n.count; ++i) {
                if (evaluate(program.children[n.begin + i])) return true;
            }
            return false;
    }
    return false;
}

}  // namespace

bool Expression::evaluate(const AttributeSource& row, const AttributeSource* previous,
                          const Bindings* bindings) const {
    Context context{*program_, row, previous, bindings};
    return context.evaluate(program_->root);
}

}  // namespace qz::select
