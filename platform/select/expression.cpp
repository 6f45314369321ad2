// The public face of a compiled expression: parsing, and the read-only views callers use to
// register monitoring (attributes), check bindings (variables) and answer a selection from an
// index (equalityTerms). Evaluation lives in evaluator.cpp.
#include "parser.h"

namespace qz::select {

Expression::Expression(std::shared_ptr<const Program> program) : program_(std::move(program)) {}

std::optional<Expression> Expression::parse(std::string_view text, ParseError* error) {
    auto program = std::make_shared<Program>();
    if (!parseProgram(text, program.get(), error)) return std::nullopt;
    return Expression(std::move(program));
}

const std::string& Expression::text() const { return program_->text; }

const std::vector<AttributeUse>& Expression::attributes() const { return program_->attributes; }

const std::vector<std::string>& Expression::variables() const { return program_->variables; }

namespace {

// The (name, literal) of one `name == literal` comparison, if the leaf is one.
std::optional<EqualityTerm> equalityTerm(const Expression::Program& p, const Node& n) {
    if (n.kind != Node::Kind::Leaf) return std::nullopt;
    const Comparison& c = p.comparisons[n.begin];
    if (c.op != CompareOp::Eq) return std::nullopt;
    const Operand* name = &c.left;
    const Operand* value = &c.right;
    if (name->kind != Operand::Kind::Attribute) std::swap(name, value);
    if (name->kind != Operand::Kind::Attribute) return std::nullopt;
    EqualityTerm term;
    term.name = p.attributes[name->index].name;
    if (value->kind == Operand::Kind::Literal) {
        term.value = p.literals[value->index];
    } else if (value->kind == Operand::Kind::Variable) {
        term.value.kind = Literal::Kind::Variable;
        term.value.text = p.variables[value->index];
    } else {
        return std::nullopt;
    }
    return term;
}

}  // namespace

std::optional<std::vector<EqualityTerm>> Expression::equalityTerms() const {
    const Program& p = *program_;
    const Node& root = p.nodes[p.root];
    std::vector<EqualityTerm> terms;
    if (root.kind == Node::Kind::And) {
        for (uint32_t i = 0; i < root.count; ++i) {
            auto term = equalityTerm(p, p.nodes[p.children[root.begin + i]]);
            if (!term) return std::nullopt;
            terms.push_back(std::move(*term));
        }
    } else {
        auto term = equalityTerm(p, root);
        if (!term) return std::nullopt;
        terms.push_back(std::move(*term));
    }
    return terms;
}

}  // namespace qz::select
