// The compiled form of a select expression, shared by the parser (which builds it) and the
// evaluator (which walks it). A program is a flat array of nodes: `&&` and `||` nodes own a
// contiguous span of child indices (so a long chain of terms is one node, not a deep tree),
// `!` nodes one child, and leaf nodes one comparison. Literals are kept both as written (for
// equalityTerms) and as ready-to-compare scalars; regular expressions are compiled here once.
#pragma once

#include <regex.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qz/select.h"
#include "scalar.h"

namespace qz::select {

enum class CompareOp : uint8_t {
    Eq,
    Ne,
    Lt,
    Le,
    Gt,
    Ge,
    Regex,    // =~  right operand: a compiled regular expression
    Pattern,  // ?=  right operand: a `*` wildcard pattern
    In,       // in {...}
    NotIn,    // not in {...}
    Present,  // a bare attribute: holds when the row has a value for it
};

struct Operand {
    enum class Kind : uint8_t { Attribute, Previous, Literal, Variable };
    Kind kind = Kind::Literal;
    uint32_t index = 0;  // attribute slot, literal index or variable index
};

struct Comparison {
    CompareOp op = CompareOp::Eq;
    Operand left;
    Operand right;       // Eq..Ge only
    uint32_t begin = 0;  // In/NotIn: literal span; Regex: regex index; Pattern: pattern index
    uint32_t count = 0;  // In/NotIn: number of literals in the span
};

struct Node {
    enum class Kind : uint8_t { And, Or, Not, Leaf };
    Kind kind = Kind::Leaf;
    uint32_t begin = 0;  // And/Or: first entry in children; Not: child node; Leaf: comparison
    uint32_t count = 0;  // And/Or: number of children
};

// One compiled POSIX extended regular expression, freed with the program.
class CompiledRegex {
  public:
    CompiledRegex() = default;
    ~CompiledRegex() {
        if (compiled_) regfree(&regex_);
    }
    CompiledRegex(const CompiledRegex&) = delete;
    CompiledRegex& operator=(const CompiledRegex&) = delete;

    // Compiles `pattern`; on failure returns false and the reason in *message.
    bool compile(const std::string& pattern, std::string* message);
    bool matches(const char* text) const { return regexec(&regex_, text, 0, nullptr, 0) == 0; }

  private:
    regex_t regex_{};
    bool compiled_ = false;
};

struct Expression::Program {
    std::string text;
    std::vector<Node> nodes;
    std::vector<uint32_t> children;
    uint32_t root = 0;
    std::vector<Comparison> comparisons;
    std::vector<Literal> literals;  // as written
    std::vector<Scalar> scalars;    // literals[i] ready to compare (strings point into it)
    std::vector<std::unique_ptr<CompiledRegex>> regexes;
    std::vector<std::string> patterns;
    std::vector<AttributeUse> attributes;
    std::vector<std::string> variables;
};

}  // namespace qz::select
