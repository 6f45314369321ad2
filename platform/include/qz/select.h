/* The select and event-expression language: registry row filters, WBX enumeration and event
 * selections, node-group select strings and event expressions such as
 * "PowerStatus!=PowerStatus@P". An expression is parsed once into an immutable compiled form
 * (regular expressions included) and then evaluated against many rows; the caller supplies
 * each row through AttributeSource. The grammar and the exact semantics are written down in
 * platform/select/README.md.
 *
 * Values are put into select strings only through qz_select_quote(), so that no value can
 * change what a selection means. */
#ifndef QZ_SELECT_H
#define QZ_SELECT_H

#include "qz/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A string literal of the select language that stands for exactly `value`: the value between
 * double quotes, with every `"` and `\` preceded by a `\`. Returns a malloc'd string the
 * caller frees, or NULL when `value` is NULL or memory runs out. */
char* qz_select_quote(const char* value);

#ifdef __cplusplus
}

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/* The C++ form of qz_select_quote. Note: a `const char*` argument picks the C function above
 * (malloc'd result); C++ code with a char pointer should call qz::select::quote instead. */
std::string qz_select_quote(const std::string& value);

namespace qz::select {

// The same literal as qz_select_quote, as a std::string.
std::string quote(std::string_view value);

// One typed value, borrowed: whatever its pointer refers to belongs to the caller and must
// stay valid while an evaluation uses it.
struct TypedValue {
    qz_data_type_t type = QZ_UNKNOWN;
    qz_value_t value{};
};

// The caller's view of one row (a registry row, an attribute report, a previous-value row).
class AttributeSource {
  public:
    virtual ~AttributeSource() = default;
    // The value of the attribute `name`, which is attributes()[slot].name of the expression
    // being evaluated (callers may map slots to columns once per expression and ignore the
    // name). Returns false when the row holds no value for it. A value of type QZ_UNKNOWN or
    // QZ_NONE, or a NULL string, handle or binary pointer, counts as no value.
    virtual bool lookup(std::string_view name, std::size_t slot, TypedValue* value) const = 0;
};

// A simple AttributeSource: a list of (name, value) pairs looked up by name. The names are
// copied, the values are borrowed.
class NamedValues : public AttributeSource {
  public:
    NamedValues() = default;
    NamedValues(std::initializer_list<std::pair<std::string, TypedValue>> values);
    // Adds or replaces the value of `name`.
    void set(std::string_view name, TypedValue value);
    bool lookup(std::string_view name, std::size_t slot, TypedValue* value) const override;

  private:
    std::vector<std::pair<std::string, TypedValue>> values_;
};

// Values of the `$NAME` variables of an expression (names without the `$`). Values are
// borrowed. A variable with no binding counts as no value.
class Bindings {
  public:
    void bind(std::string_view name, TypedValue value);
    // `$name` stands for this resource handle (compared bytewise with handle attributes).
    void bindHandle(std::string_view name, const qz_resource_handle_t* handle);
    const TypedValue* find(std::string_view name) const;

  private:
    std::vector<std::pair<std::string, TypedValue>> values_;
};

// A literal or variable as written in the expression.
struct Literal {
    enum class Kind { String, Integer, Unsigned, Float, Variable };
    Kind kind = Kind::String;
    std::string text;        // String: the unescaped bytes; Variable: the name without `$`
    int64_t integer = 0;     // Integer: a decimal literal that fits int64_t
    uint64_t unsigned_ = 0;  // Unsigned: a hexadecimal literal, or a decimal above INT64_MAX
    double real = 0;         // Float
};

// One `name == literal` term of a conjunction (see Expression::equalityTerms). The term keeps
// the language's meaning: against an array attribute it holds when an element is equal.
struct EqualityTerm {
    std::string name;
    Literal value;
};

// An attribute the expression names: as itself, as `name@P` (its previous value), or both.
struct AttributeUse {
    std::string name;
    bool current = false;
    bool previous = false;
    friend bool operator==(const AttributeUse&, const AttributeUse&) = default;
};

// Where and why a parse failed; position is a byte offset into the text.
struct ParseError {
    std::size_t position = 0;
    std::string message;
};

// A compiled expression: immutable, cheap to copy, safe to evaluate from many threads at once.
class Expression {
  public:
    // Parses `text`. On a syntax error returns nothing and fills *error (when given). An empty
    // or blank text is an error: a caller that means "every row" passes no expression at all.
    static std::optional<Expression> parse(std::string_view text, ParseError* error = nullptr);

    // Whether the expression holds for `row`. `previous` answers `name@P` operands (NULL: no
    // previous values), `bindings` the `$NAME` variables. Allocates nothing.
    bool evaluate(const AttributeSource& row, const AttributeSource* previous = nullptr,
                  const Bindings* bindings = nullptr) const;

    // The text the expression was parsed from.
    const std::string& text() const;
    // Every attribute the expression names, once each, in order of first appearance; the
    // index of an entry is the slot passed to AttributeSource::lookup.
    const std::vector<AttributeUse>& attributes() const;
    // The `$NAME` variables it uses (names without `$`), once each.
    const std::vector<std::string>& variables() const;
    // When the whole expression is one `name == literal` comparison, or a conjunction (`&&`)
    // of such comparisons (literal on either side, `$NAME` variables included, no `@P`), the
    // (name, literal) pairs in order; otherwise nothing. Lets a table answer it from an index.
    std::optional<std::vector<EqualityTerm>> equalityTerms() const;

    struct Program;

  private:
    explicit Expression(std::shared_ptr<const Program> program);
    std::shared_ptr<const Program> program_;
};

}  // namespace qz::select

#endif /* __cplusplus */

#endif
