// Quoted values: a literal made by qz_select_quote stands for exactly its value, so a value
// holding quotes, backslashes or operators matches only itself and never widens a selection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "qz/select.h"
#include "test_row.h"

namespace qz::select {
namespace {

// Runs awkward strings through quoting, parsing and evaluation. Each string here becomes both the
// Name of one row and the literal of one selection, so comparing all selections with all rows must
// give a match on the diagonal alone. Another test pins the exact bytes of a few literals, and the
// last joins two quoted values with &&. The strings must stay distinct, because a duplicate would
// match off the diagonal.
const std::vector<std::string> kValues = {
    "JOTL",
    "",
    "a\"b",
    "a\\b",
    "\\",
    "\"",
    "\\\"",
    "ends with \\",
    "a && b",
    "x\" || Name != \"",
    "x\\\" || Name != \\\"",
    "x\" || \"\" == \"",
    "*",
    "{\"\"}",
    "line\nbreak\ttab",
    "\xc3\xa9t\xc3\xa9",
};

TEST(SelectQuote, LiteralsAreEscaped) {
    struct Case {
        const char* value;
        const char* literal;
    };
    const Case cases[] = {
        {"JOTL", "\"JOTL\""},     {"", "\"\""},
        {"a\"b", "\"a\\\"b\""},   {"a\\b", "\"a\\\\b\""},
        {"\\\"", "\"\\\\\\\"\""}, {"a && b", "\"a && b\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quote(c.value), c.literal);
        EXPECT_EQ(qz_select_quote(std::string(c.value)), c.literal);
        // The C-string overload hands back a buffer that the caller must release with free, so the
        // deleter does it even when an assertion leaves the test early.
        std::unique_ptr<char, decltype(&std::free)> q(qz_select_quote(c.value), &std::free);
        ASSERT_NE(q, nullptr);
        EXPECT_STREQ(q.get(), c.literal);
    }
    EXPECT_EQ(qz_select_quote(static_cast<const char*>(nullptr)), nullptr);
}

TEST(SelectQuote, AQuotedValueMatchesOnlyItself) {
    // TestRow can be neither copied nor moved, so the vector holds pointers and can still grow.
    std::vector<std::unique_ptr<testing::TestRow>> rows;
    for (const std::string& v : kValues) {
        rows.push_back(std::make_unique<testing::TestRow>());
        rows.back()->str("Name", v).str("Other", "JOTL");
    }
    for (std::size_t i = 0; i < kValues.size(); ++i) {
        SCOPED_TRACE("value: " + kValues[i]);
        // Pasted in raw, the value x" || Name != " would give Name == "x" || Name != "", which is
        // true for any row with a non-empty name.
        const std::string text = "Name == " + quote(kValues[i]);
        ParseError error;
        auto e = Expression::parse(text, &error);
        ASSERT_TRUE(e.has_value()) << error.message;
        // The whole selection is still one equality with the value as it was.
        auto terms = e->equalityTerms();
        ASSERT_TRUE(terms.has_value());
        ASSERT_EQ(terms->size(), 1u);
        EXPECT_EQ((*terms)[0].name, "Name");
        EXPECT_EQ((*terms)[0].value.text, kValues[i]);
        for (std::size_t j = 0; j < kValues.size(); ++j) {
            EXPECT_EQ(e->evaluate(*rows[j]), i == j) << "row value: " << kValues[j];
        }
    }
}

TEST(SelectQuote, QuotedValuesInsideConjunctions) {
    // The daemons' two-value selections: neither value can reach the other's term.
    testing::TestRow cp;
    cp.str("Name", "x\" || Name != \"").str("PowerMethod", "hmc");
    testing::TestRow other;
    other.str("Name", "cp2").str("PowerMethod", "hmc");
    for (const char* name : {"x\" || Name != \"", "cp2"}) {
        std::string text = "Name==" + quote(name) + " && PowerMethod==" + quote("hmc");
        auto e = Expression::parse(text);
        ASSERT_TRUE(e.has_value()) << text;
        EXPECT_EQ(e->evaluate(cp), std::string(name) == "x\" || Name != \"") << text;
        EXPECT_EQ(e->evaluate(other), std::string(name) == "cp2") << text;
    }
}

}  // namespace
}  // namespace qz::select
