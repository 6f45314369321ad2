// Malformed selections fail with a message and the byte position of the fault, never with a
// crash or an expression that matches; and the read-only views (attributes, variables,
// equality terms) describe what a well-formed expression refers to.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "qz/select.h"
#include "test_row.h"

namespace qz::select {
namespace {

// Exercises the selection parser mainly through tables: one of malformed texts with the expected
// fault, one of the attributes and variables a text refers to, and one of the equality terms it
// reduces to. Each table has a test that parses every row afresh and compares the result with the
// expected columns. Between them, a randomized test damages valid selections and checks only that
// parsing and evaluation end in an orderly way. In this table's type the text is a std::string,
// since some cases contain NUL bytes.
struct ErrorCase {
    std::string text;
    std::size_t position;
    const char* message;  // a part of the message
};

// Positions are zero-based byte offsets. A fault at the end of the input is placed at the text's
// length, so "Name ==" gives 7, while an unterminated literal is placed at its opening quote, 8 in
// Name == "JOTL. An unknown escape points at its backslash. For nesting, offset 128 is the 129th
// parenthesis or '!', so the first 128 levels are accepted. Cases with a NUL pass an explicit
// length, because construction from a plain C string would stop at that byte.
const ErrorCase kErrors[] = {
    {"", 0, "empty expression"},
    {"  \t\n", 4, "empty expression"},
    {"Name ==", 7, "expected an attribute name or a literal"},
    {"Name == \"JOTL", 8, "unterminated string literal"},
    {"Name == \"JOTL\\\"", 8, "unterminated string literal"},
    {"Name == \"a\\nb\"", 10, "unknown escape"},
    {"Name === \"x\"", 7, "expected an attribute name or a literal"},
    {"(Name == 1", 10, "expected ')'"},
    {"Name == 1)", 9, "expected '&&', '||' or the end"},
    {"Name == 1 &&", 12, "expected an attribute name, a literal"},
    {"&& Name == 1", 0, "expected an attribute name, a literal"},
    {"Name == 1 || || Other == 2", 13, "expected an attribute name, a literal"},
    {"Name == 1 | Other == 2", 10, "single '|'"},
    {"Name == 1 Other == 2", 10, "expected '&&', '||' or the end"},
    {"Name@Q == 1", 4, "@P"},
    {"Name@ == 1", 4, "@P"},
    {"Name@Px == 1", 4, "@P"},
    {"Name == 0x", 8, "hexadecimal digits"},
    {"Name == 0x1ffffffffffffffff", 8, "64 bits"},
    {"Name == 99999999999999999999", 8, "out of range"},
    {"Name == -9223372036854775809", 8, "out of range"},
    {"Name == 12abc", 8, "malformed number"},
    {"Name == 0xffz", 8, "malformed number"},
    {"Name == -0x1", 8, "malformed number"},
    {"Name == 1.5.3", 8, "malformed number"},
    {"Name == - 1", 8, "unexpected '-'"},
    {"Name in {}", 9, "empty set"},
    {"Name in {\"a\" \"b\"}", 13, "expected ',' or '}'"},
    {"Name in {\"a\",}", 13, "expected a literal in the set"},
    {"Name in \"a\"", 8, "expected '{'"},
    {"Name in {Other}", 9, "expected a literal in the set"},
    {"Name in {\"a\"", 12, "expected ',' or '}'"},
    {"Name not {\"a\"}", 9, "expected 'in' after 'not'"},
    {"Name =~ \"(\"", 8, "invalid regular expression"},
    {"Name =~ \"a{2,1}\"", 8, "invalid regular expression"},
    {"Name =~ Other", 8, "string literal after '=~'"},
    {"Name ?= 5", 8, "string literal after '?='"},
    {"Name ? \"x\"", 5, "unexpected '?'"},
    {"\"JOTL\"", 6, "expected a comparison operator"},
    {"$RH", 3, "expected a comparison operator"},
    {"5 && Name == 1", 2, "expected a comparison operator"},
    {"$ == 1", 0, "variable name"},
    {"Name # 1", 5, "unexpected '#'"},
    {"Name == \xc3\xa9", 8, "unexpected byte 0xc3"},
    {std::string("Name == \"a\0b\"", 13), 10, "NUL byte"},
    {std::string("Name == 1\0", 10), 9, "unexpected byte 0x00"},
    {"Name ! = 1", 5, "expected '&&', '||' or the end"},
    {"()", 1, "expected an attribute name, a literal"},
    {std::string(129, '(') + "Name == 1" + std::string(129, ')'), 128, "nested too deeply"},
    {std::string(200, '!') + "Name == 1", 128, "nested too deeply"},
};

TEST(SelectSyntax, MalformedTextIsAnErrorWithItsPosition) {
    for (const ErrorCase& c : kErrors) {
        SCOPED_TRACE("text: " + c.text);
        // A fresh record for each case keeps a position or message left by an earlier one from
        // satisfying the checks.
        ParseError error;
        auto e = Expression::parse(c.text, &error);
        EXPECT_FALSE(e.has_value());
        EXPECT_EQ(error.position, c.position) << error.message;
        // Only a fragment is searched for, so the rest of the wording can change without touching
        // the table.
        EXPECT_NE(error.message.find(c.message), std::string::npos) << error.message;
        EXPECT_FALSE(Expression::parse(c.text).has_value());  // no error record asked for
    }
}

TEST(SelectSyntax, MutatedSelectionsParseOrFailCleanly) {
    // Bytes flipped, dropped and doubled in well-formed strings: each result either fails with
    // a position inside the text or parses and evaluates (run under the sanitizers).
    const std::string seeds[] = {
        "Subsystem==\"JOTL\" & TemplateId=0",
        "PowerStatus!=PowerStatus@P || ChangedAttributes not in {\"\", \"a\\\"b\"}",
        "!(Hostname =~ \"^n[0-9]+$\") && (NodeIDs==0x00000000000000ff || Name ?= \"*x*\")",
        "ResourceHandle == $RH && Load >= -1.5e3",
    };
    // Mostly characters with a meaning in the grammar, so that a replacement tends to land on an
    // operator, quote or bracket. The array also holds the terminating NUL, which the "sizeof
    // alphabet - 1" below leaves out of the draw.
    const char alphabet[] = "\"\\=!&|(){},@$*?~<>- 0x9aZ.\n";
    testing::TestRow row;
    // Only some of the attributes named in the seeds are set and nothing is bound to $RH, so
    // evaluation also meets names without a value.
    row.str("Subsystem", "JOTL").u32("TemplateId", 0).strs("ChangedAttributes", {"", "x"});
    Bindings bindings;
    // The seed is fixed and the standard defines this generator's output, so a failing text comes
    // up again on the next run.
    std::mt19937 random(12345);
    for (int i = 0; i < 20000; ++i) {
        // The four seeds take turns, which gives each of them 5000 of the 20000 rounds.
        std::string text = seeds[i % 4];
        // One to four changes are stacked on the same text, each working on the outcome of the one
        // before.
        for (int k = 1 + static_cast<int>(random() % 4); k > 0; --k) {
            std::size_t at = random() % text.size();
            switch (random() % 3) {
                case 0:
                    text[at] = alphabet[random() % (sizeof alphabet - 1)];
                    break;
                case 1:
                    text.erase(at, 1);
                    break;
                default:
                    // Doubling a byte turns & into && or == into ===, which probes the borders
                    // between neighbouring operators.
                    text.insert(at, 1, text[at]);
                    break;
            }
            // An empty text would make the next "random() % text.size()" a division by zero.
            if (text.empty()) text = "x";
        }
        ParseError error;
        auto e = Expression::parse(text, &error);
        if (e) {
            // The result is dropped because a mutated text has no known answer; what counts is
            // that evaluation returns.
            e->evaluate(row, &row, &bindings);
        } else {
            // Equality is allowed, since a text that ends too early is reported at its length.
            EXPECT_LE(error.position, text.size()) << text;
            EXPECT_FALSE(error.message.empty()) << text;
        }
    }
}

struct UseCase {
    const char* text;
    std::vector<AttributeUse> attributes;
    std::vector<std::string> variables;
};

// The last flag is true for names written with @P. Repeated references are merged into one entry,
// in order of first appearance: Status@P and the later plain Status give the single entry
// {"Status", true, true}, ahead of Hostname, and $RH used twice is listed once. The vectors are
// compared whole, so a changed order fails too.
const UseCase kUses[] = {
    {"PowerStatus!=PowerStatus@P", {{"PowerStatus", true, true}}, {}},
    {"ChangedAttributes not in {\"\"}", {{"ChangedAttributes", true, false}}, {}},
    {"ConfigChanged", {{"ConfigChanged", true, false}}, {}},
    {"Status@P == 1 || Hostname?=\"*\" && !(Status == 2)",
     {{"Status", true, true}, {"Hostname", true, false}},
     {}},
    {"ResourceHandle == $RH && RefNodeRsrcHndl != $RH && X.y_2 == $Other",
     {{"ResourceHandle", true, false}, {"RefNodeRsrcHndl", true, false}, {"X.y_2", true, false}},
     {"RH", "Other"}},
};

TEST(SelectSyntax, AttributesAndVariablesReferenced) {
    for (const UseCase& c : kUses) {
        SCOPED_TRACE(c.text);
        auto e = Expression::parse(c.text);
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->attributes(), c.attributes);
        EXPECT_EQ(e->variables(), c.variables);
    }
}

// The terms stay empty when conjunction is false, because the test moves on before reading them.
struct TermCase {
    const char* text;
    bool conjunction;
    // Each term: name, kind, and the literal's value as text (string, number or variable).
    std::vector<std::tuple<std::string, Literal::Kind, std::string>> terms;
};

// Reads just the member that the kind selects, so one string column can hold the expected value of
// any kind. std::to_string prints a double with six decimals, 2.500000 for 2.5, which is why the
// table builds that entry with the same call.
std::string valueText(const Literal& l) {
    switch (l.kind) {
        case Literal::Kind::String:
        case Literal::Kind::Variable:
            return l.text;
        case Literal::Kind::Integer:
            return std::to_string(l.integer);
        case Literal::Kind::Unsigned:
            return std::to_string(l.unsigned_);
        case Literal::Kind::Float:
            return std::to_string(l.real);
    }
    // Reached only by a kind outside the cases above; without it control could run off the end of
    // a function that must return a value.
    return {};
}

// Terms come out in text order, with nested parentheses flattened and the attribute allowed on
// either side. A decimal 0 is Integer, while 0x00000000000000ff is Unsigned with value 255. One
// part that is not a plain attribute-equals-literal test spoils the whole: Name == "a" && (B == 1
// || C == 2) yields no terms at all, not just the one for Name.
const TermCase kTerms[] = {
    {"Name == \"JOTL\"", true, {{"Name", Literal::Kind::String, "JOTL"}}},
    {"Subsystem==\"JOTL\" & TemplateId=0",
     true,
     {{"Subsystem", Literal::Kind::String, "JOTL"}, {"TemplateId", Literal::Kind::Integer, "0"}}},
    {"NodeIDs==0x00000000000000ff", true, {{"NodeIDs", Literal::Kind::Unsigned, "255"}}},
    {"ResourceHandle == $RH", true, {{"ResourceHandle", Literal::Kind::Variable, "RH"}}},
    {"\"a\\\"b\" == Name", true, {{"Name", Literal::Kind::String, "a\"b"}}},
    {"A == -3 && (B == 2.5 && C == \"c\")",
     true,
     {{"A", Literal::Kind::Integer, "-3"},
      {"B", Literal::Kind::Float, std::to_string(2.5)},
      {"C", Literal::Kind::String, "c"}}},
    {"Name == \"a\" || Name == \"b\"", false, {}},
    {"Name == \"a\" && (B == 1 || C == 2)", false, {}},
    {"Name != \"a\"", false, {}},
    {"!(Name == \"a\")", false, {}},
    {"A == B", false, {}},
    {"A == A@P", false, {}},
    {"A@P == 1", false, {}},
    {"1 == 1", false, {}},
    {"Name in {\"a\"}", false, {}},
    {"ConfigChanged", false, {}},
};

TEST(SelectSyntax, ConjunctionsOfEqualities) {
    for (const TermCase& c : kTerms) {
        SCOPED_TRACE(c.text);
        auto e = Expression::parse(c.text);
        ASSERT_TRUE(e.has_value());
        auto terms = e->equalityTerms();
        // A text without such a reduction must still parse; only the list of terms is absent.
        ASSERT_EQ(terms.has_value(), c.conjunction);
        if (!terms) continue;
        // The sizes must agree before the loop, which indexes both lists with the same i.
        ASSERT_EQ(terms->size(), c.terms.size());
        for (std::size_t i = 0; i < c.terms.size(); ++i) {
            EXPECT_EQ((*terms)[i].name, std::get<0>(c.terms[i]));
            EXPECT_EQ((*terms)[i].value.kind, std::get<1>(c.terms[i]));
            EXPECT_EQ(valueText((*terms)[i].value), std::get<2>(c.terms[i]));
        }
    }
}

}  // namespace
}  // namespace qz::select
