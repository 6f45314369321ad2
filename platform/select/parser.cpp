// Recursive-descent parser of the select language (see parser.h and README.md for the
// grammar). A syntax error unwinds the descent as a SyntaxFailure, which parseProgram turns
// into the caller's ParseError; nothing half-built escapes.
#include "parser.h"

#include <algorithm>
#include <vector>

#include "lexer.h"

namespace qz::select {

namespace {

// Turns the token stream into flat tables that refer to each other by index: nodes point to
// comparisons or to ranges of children, and comparisons point to attributes, variables, literals,
// regexes or patterns. Control descends from parseOr through parseAnd and parseUnary to parseTerm,
// each returning the index of the node it built, with tok_ as the single token of lookahead they
// share. finish() runs after the descent, once the literals can no longer move. parseProgram
// drives all this and is where a failure thrown at any depth is caught.
struct SyntaxFailure {
    std::size_t position;
    std::string message;
};

class Parser {
  public:
    Parser(std::string_view text, Expression::Program* program) : lexer_(text), program_(program) {}

    void run() {
        // The parse methods expect tok_ to hold the first token they have not consumed, so the
        // lookahead is loaded before the descent starts.
        advance();
        if (tok_.kind == Token::Kind::End) throw SyntaxFailure{tok_.position, "empty expression"};
        program_->root = parseOr(0);
        // The descent stops at the first token it cannot use, such as the `b` in `a == 1 b` or a
        // stray `)`, and would otherwise ignore the rest.
        if (tok_.kind != Token::Kind::End) {
            throw SyntaxFailure{tok_.position, "expected '&&', '||' or the end of the expression"};
        }
        finish();
    }

  private:
    using K = Token::Kind;

    // Overwrites tok_, so whatever is needed from a token must be stored before advancing past it.
    void advance() {
        std::string message;
        std::size_t position = 0;
        if (!lexer_.next(&tok_, &message, &position)) {
            throw SyntaxFailure{position, std::move(message)};
        }
    }

    bool isWord(const char* word) const { return tok_.kind == K::Name && tok_.text == word; }

    uint32_t addNode(Node::Kind kind, uint32_t begin, uint32_t count) {
        program_->nodes.push_back(Node{kind, begin, count});
        return static_cast<uint32_t>(program_->nodes.size() - 1);
    }

    // One `&&` or `||` chain: a single node with all terms as children.
    // A term that is itself a chain of the same kind (a parenthesised `a && b` inside an
    // `&&`) is merged into it, so `a && (b && c)` is one conjunction of three terms.
    uint32_t chain(Node::Kind kind, const std::vector<uint32_t>& terms) {
        if (terms.size() == 1) return terms[0];
        std::vector<uint32_t> flat;
        for (uint32_t t : terms) {
            // One level of unpacking is enough, because n was itself flattened when built. In `a
            // && (b && c)` the leaves are nodes 0, 1 and 2, and the inner chain is node 3 with
            // children [1, 2]. The outer chain appends [0, 1, 2] at begin 2 and becomes node 4;
            // node 3 stays in the table but nothing refers to it.
            const Node n = program_->nodes[t];
            if (n.kind == kind) {
                flat.insert(flat.end(), program_->children.begin() + n.begin,
                            program_->children.begin() + n.begin + n.count);
            } else {
                flat.push_back(t);
            }
        }
        // The evaluator reads children[begin + i], so a node's children must be contiguous; that
        // is why they are gathered in flat and appended in one go.
        uint32_t begin = static_cast<uint32_t>(program_->children.size());
        program_->children.insert(program_->children.end(), flat.begin(), flat.end());
        return addNode(kind, begin, static_cast<uint32_t>(flat.size()));
    }

    uint32_t parseOr(int depth) {
        std::vector<uint32_t> terms{parseAnd(depth)};
        while (tok_.kind == K::Or) {
            advance();
            terms.push_back(parseAnd(depth));
        }
        return chain(Node::Kind::Or, terms);
    }

    // parseOr takes its terms from here, which makes `&&` bind tighter: `a || b && c` is `a || (b
    // && c)`.
    uint32_t parseAnd(int depth) {
        std::vector<uint32_t> terms{parseUnary(depth)};
        while (tok_.kind == K::And) {
            advance();
            terms.push_back(parseUnary(depth));
        }
        return chain(Node::Kind::And, terms);
    }

    uint32_t parseUnary(int depth) {
        if (tok_.kind == K::Not || tok_.kind == K::LParen) {
            // Each `!` and each `(` costs one level, so `!(a)` uses two. The limit bounds the
            // recursion here and, through the depth of the tree, in evaluation.
            if (depth >= kMaxNesting)
                throw SyntaxFailure{tok_.position, "expression nested too deeply"};
            if (tok_.kind == K::Not) {
                advance();
                // The operand is a whole comparison, so `!a == 1` means `!(a == 1)`. A Not node
                // keeps its child's index directly in begin, without going through children.
                uint32_t child = parseUnary(depth + 1);
                return addNode(Node::Kind::Not, child, 0);
            }
            std::size_t open = tok_.position;
            advance();
            uint32_t inner = parseOr(depth + 1);
            if (tok_.kind != K::RParen) {
                throw SyntaxFailure{tok_.position, "expected ')' to close the '(' at position " +
                                                       std::to_string(open)};
            }
            advance();
            return inner;
        }
        return parseTerm();
    }

    uint32_t parseTerm() {
        Comparison c;
        c.left = parseOperand("expected an attribute name, a literal, '!' or '('");
        // To the lexer `in` and `not` are ordinary names. They act as operators only in this
        // position, so `in == 1` still compares an attribute called `in`.
        switch (tok_.kind) {
            case K::Eq:
                c.op = CompareOp::Eq;
                break;
            case K::Ne:
                c.op = CompareOp::Ne;
                break;
            case K::Lt:
                c.op = CompareOp::Lt;
                break;
            case K::Le:
                c.op = CompareOp::Le;
                break;
            case K::Gt:
                c.op = CompareOp::Gt;
                break;
            case K::Ge:
                c.op = CompareOp::Ge;
                break;
            case K::Regex:
                c.op = CompareOp::Regex;
                break;
            case K::Pattern:
                c.op = CompareOp::Pattern;
                break;
            default:
                if (isWord("in")) {
                    c.op = CompareOp::In;
                } else if (isWord("not")) {
                    c.op = CompareOp::NotIn;
                    advance();
                    if (!isWord("in"))
                        throw SyntaxFailure{tok_.position, "expected 'in' after 'not'"};
                } else if (c.left.kind == Operand::Kind::Attribute ||
                           c.left.kind == Operand::Kind::Previous) {
                    c.op = CompareOp::Present;  // a bare attribute
                    // tok_ already holds the token after the attribute, so this must return before
                    // the advance() below that steps over an operator.
                    return leaf(c);
                } else {
                    throw SyntaxFailure{tok_.position, "expected a comparison operator"};
                }
        }
        advance();
        if (c.op == CompareOp::In || c.op == CompareOp::NotIn) {
            parseSet(&c);
        } else if (c.op == CompareOp::Regex || c.op == CompareOp::Pattern) {
            parsePattern(&c);
        } else {
            c.right = parseOperand("expected an attribute name or a literal after the operator");
        }
        return leaf(c);
    }

    uint32_t leaf(const Comparison& c) {
        program_->comparisons.push_back(c);
        return addNode(Node::Kind::Leaf, static_cast<uint32_t>(program_->comparisons.size() - 1),
                       0);
    }

    Operand parseOperand(const char* expected) {
        Operand o;
        switch (tok_.kind) {
            case K::Name:
            case K::Previous:
                o.kind = tok_.kind == K::Name ? Operand::Kind::Attribute : Operand::Kind::Previous;
                o.index = attributeSlot(tok_.text, o.kind == Operand::Kind::Previous);
                break;
            case K::Variable:
                o.kind = Operand::Kind::Variable;
                o.index = variableIndex(tok_.text);
                break;
            case K::String:
            case K::Integer:
            case K::Unsigned:
            case K::Float:
                o.kind = Operand::Kind::Literal;
                o.index = addLiteral();
                break;
            default:
                throw SyntaxFailure{tok_.position, expected};
        }
        advance();
        return o;
    }

    uint32_t addLiteral() {
        Literal l;
        switch (tok_.kind) {
            case K::String:
                l.kind = Literal::Kind::String;
                l.text = tok_.text;
                break;
            case K::Integer:
                l.kind = Literal::Kind::Integer;
                l.integer = tok_.integer;
                break;
            case K::Unsigned:
                l.kind = Literal::Kind::Unsigned;
                l.unsigned_ = tok_.unsigned_;
                break;
            default:
                l.kind = Literal::Kind::Float;
                l.real = tok_.real;
                break;
        }
        program_->literals.push_back(std::move(l));
        return static_cast<uint32_t>(program_->literals.size() - 1);
    }

    void parseSet(Comparison* c) {
        if (tok_.kind != K::LBrace) throw SyntaxFailure{tok_.position, "expected '{' after 'in'"};
        advance();
        if (tok_.kind == K::RBrace) throw SyntaxFailure{tok_.position, "empty set"};
        // The set is a contiguous range of literals, since nothing else adds one before the
        // closing brace. For `a == 1 && b in {2, 3}` the literals are 1, 2, 3, giving begin 1 and
        // count 2. finish() gives scalars the same indices, which is how the evaluator finds the
        // members.
        c->begin = static_cast<uint32_t>(program_->literals.size());
        for (;;) {
            if (tok_.kind != K::String && tok_.kind != K::Integer && tok_.kind != K::Unsigned &&
                tok_.kind != K::Float) {
                throw SyntaxFailure{tok_.position, "expected a literal in the set"};
            }
            addLiteral();
            advance();
            if (tok_.kind == K::RBrace) break;
            if (tok_.kind != K::Comma) throw SyntaxFailure{tok_.position, "expected ',' or '}'"};
            advance();
        }
        c->count = static_cast<uint32_t>(program_->literals.size()) - c->begin;
        advance();
    }

    void parsePattern(Comparison* c) {
        if (tok_.kind != K::String) {
            throw SyntaxFailure{tok_.position, c->op == CompareOp::Regex
                                                   ? "expected a string literal after '=~'"
                                                   : "expected a string literal after '?='"};
        }
        if (c->op == CompareOp::Regex) {
            // Compiling here makes a bad pattern a syntax error at the string's position, and
            // evaluation reuses the compiled form for each row.
            auto regex = std::make_unique<CompiledRegex>();
            std::string message;
            if (!regex->compile(tok_.text, &message)) {
                throw SyntaxFailure{tok_.position, "invalid regular expression: " + message};
            }
            // For `=~` and `?=` begin indexes regexes or patterns, not literals; the pattern
            // string is never entered among the literals.
            c->begin = static_cast<uint32_t>(program_->regexes.size());
            program_->regexes.push_back(std::move(regex));
        } else {
            c->begin = static_cast<uint32_t>(program_->patterns.size());
            program_->patterns.push_back(tok_.text);
        }
        advance();
    }

    // A name has one slot, shared by its current and previous uses: `X != X@P` alone gives a
    // single entry with both flags set, and index 0 in both operands. The index follows first
    // appearance and is passed to the row's lookup() during evaluation, so entries must not be
    // reordered or removed.
    uint32_t attributeSlot(const std::string& name, bool previous) {
        auto& uses = program_->attributes;
        auto it = std::find_if(uses.begin(), uses.end(),
                               [&](const AttributeUse& u) { return u.name == name; });
        if (it == uses.end()) it = uses.insert(uses.end(), AttributeUse{name, false, false});
        (previous ? it->previous : it->current) = true;
        return static_cast<uint32_t>(it - uses.begin());
    }

    uint32_t variableIndex(const std::string& name) {
        auto& vars = program_->variables;
        auto it = std::find(vars.begin(), vars.end(), name);
        if (it == vars.end()) it = vars.insert(vars.end(), name);
        return static_cast<uint32_t>(it - vars.begin());
    }

    // The literals are complete: make their comparable views (strings point into them).
    void finish() {
        // Must come after the last addLiteral(): growing literals can move the strings, which
        // would leave the pointers stored in s.s dangling.
        auto& scalars = program_->scalars;
        scalars.resize(program_->literals.size());
        for (std::size_t i = 0; i < scalars.size(); ++i) {
            const Literal& l = program_->literals[i];
            Scalar& s = scalars[i];
            switch (l.kind) {
                case Literal::Kind::String:
                    s.kind = Scalar::Kind::String;
                    s.s = l.text.c_str();
                    break;
                case Literal::Kind::Integer:
                    s.kind = Scalar::Kind::Signed;
                    s.i = l.integer;
                    break;
                case Literal::Kind::Unsigned:
                    s.kind = Scalar::Kind::Unsigned;
                    s.u = l.unsigned_;
                    break;
                case Literal::Kind::Float:
                    s.kind = Scalar::Kind::Float;
                    s.d = l.real;
                    break;
                case Literal::Kind::Variable:
                    break;
            }
        }
    }

    Lexer lexer_;
    Token tok_;
    Expression::Program* program_;
};

}  // namespace

bool CompiledRegex::compile(const std::string& pattern, std::string* message) {
    // REG_NOSUB asks for a yes or no without match offsets. The pattern passes as a C string
    // without loss because the lexer refuses NUL bytes.
    int rc = regcomp(&regex_, pattern.c_str(), REG_EXTENDED | REG_NOSUB);
    if (rc != 0) {
        char buf[256];
        regerror(rc, &regex_, buf, sizeof buf);
        *message = buf;
        return false;
    }
    // Set only on success: after a failed regcomp the contents of regex_ are undefined and must
    // not reach regexec or regfree.
    compiled_ = true;
    return true;
}

bool parseProgram(std::string_view text, Expression::Program* program, ParseError* error) {
    // The program owns its copy of the text, and tokens copy theirs too, so nothing in it depends
    // on the caller's view after the return.
    program->text.assign(text);
    try {
        // Only syntax errors become a false return; a failed allocation passes through to the
        // caller. After false the program holds whatever was parsed so far, and Expression::parse
        // drops it.
        Parser(text, program).run();
        return true;
    } catch (const SyntaxFailure& f) {
        if (error != nullptr) {
            error->position = f.position;
            error->message = f.message;
        }
        return false;
    }
}

}  // namespace qz::select
