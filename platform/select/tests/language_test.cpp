// What selections and event expressions mean: every string the daemons, the logging library
// and the commands build, plus the language's rules (operators, precedence, types, arrays,
// missing values, @P, variables), each against rows that must and must not match.
#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include "qz/select.h"
#include "test_row.h"

namespace qz::select {
namespace {

using testing::TestRow;

// The reference handle, which the case table binds to $RH. The two handles below each differ from
// it in one place, so a comparison that skipped any part would be caught.
const qz_resource_handle_t kHandle1{0x01000000u,
                                    {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
// Same header as kHandle1; only the last id byte differs, 17 instead of 16.
const qz_resource_handle_t kHandle2{0x01000000u,
                                    {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17}};
// Same id as kHandle1; only the header differs.
const qz_resource_handle_t kHandle3{0x02000000u,
                                    {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};

// Rows by name. Each stands for one resource (or attribute report) of the system.
std::map<std::string, TestRow>& rows() {
    // Built on the first call and shared by the tests afterwards. A std::map keeps references to
    // its entries valid, so tests may hold on to a row. The fill itself takes no lock, so the
    // first call must not race with another.
    static std::map<std::string, TestRow> r;
    if (!r.empty()) return r;
    // operator[] alone creates the entry: a row with no attribute set, used for the missing-value
    // rules.
    r["empty"];
    r["log"].str("Name", "JOTL");
    // One extra letter here and lower case in the next row, so a prefix match or a comparison that
    // ignores case would fail the table.
    r["log-other"].str("Name", "JOTLX");
    r["log-lower"].str("Name", "jotl");
    // Of the next two rows, one changes only TemplateId and the other only Subsystem, so each
    // breaks exactly one term of the two-term selection.
    r["tmpl"].str("Subsystem", "JOTL").u32("TemplateId", 0);
    r["tmpl1"].str("Subsystem", "JOTL").u32("TemplateId", 1);
    r["tmpl-other"].str("Subsystem", "XELO").u32("TemplateId", 0);
    // The main matching row. 0xff is the second entry of NodeIDs, so a comparison that looked only
    // at the first element would miss it.
    r["node"]
        .str("Hostname", "n12.lab")
        .u64("UniversalId", 0xff)
        .u64s("NodeIDs", {1, 0xff})
        .handle("ResourceHandle", &kHandle1)
        .i32("PowerStatus", 1)
        .strs("ChangedAttributes", {"Hostname"})
        .str("ManagerType", "NIMBA");
    // Hostname is set but empty, which is different from node3, where it is absent: the pattern
    // "*" matches here and not there. UniversalId is 0x100, one above the 0xff that the cases look
    // for.
    r["node2"]
        .str("Hostname", "")
        .u64("UniversalId", 0x100)
        .u64s("NodeIDs", {1, 2})
        .handle("ResourceHandle", &kHandle2)
        .i32("PowerStatus", 0)
        .strs("ChangedAttributes", {""})
        .str("ManagerType", "OTHER");
    // Holds the edge values: the largest 64-bit id, an empty id array, a PowerStatus outside {0,
    // 1}, and an array in which only the second element lies outside {""}.
    r["node3"]
        .u64("UniversalId", 0xffffffffffffffffull)
        .u64s("NodeIDs", {})
        .handle("ResourceHandle", &kHandle3)
        .i32("PowerStatus", 127)
        .strs("ChangedAttributes", {"", "Status"});
    // The leading x puts node's host name in the middle of the string, so a pattern or a regular
    // expression that ignored the start of the text would wrongly match. The empty array checks
    // that `not in` needs at least one element.
    r["node4"].strs("ChangedAttributes", {}).str("Hostname", "xn12.lab");
    // Serves as the previous row for node: PowerStatus changed from 0 to 1, while
    // ChangedAttributes is equal.
    r["prev0"].i32("PowerStatus", 0).strs("ChangedAttributes", {"Hostname"});
    // The reverse of prev0 when set against node: PowerStatus is unchanged and ChangedAttributes
    // differs. Its array equals the one in node3, which gives the equal case for longer arrays.
    r["prev1"].i32("PowerStatus", 1).strs("ChangedAttributes", {"", "Status"});
    r["hwcp"].str("Name", "cp1").str("PowerMethod", "hmc");
    r["hwcp2"].str("Name", "cp1").str("PowerMethod", "bmc");
    // Shares its control point, partition id and model with lpar2. Only the serial number, node id
    // and handle differ, so in the four-term selection the last term alone decides.
    r["lpar"]
        .str("HWControlPoint", "cp1")
        .str("LParID", "7")
        .str("HWModel", "9119")
        .str("HWSerialNum", "02ABC")
        .str("HWControlNodeId", "n7")
        .handle("RefNodeRsrcHndl", &kHandle1);
    r["lpar2"]
        .str("HWControlPoint", "cp1")
        .str("LParID", "7")
        .str("HWModel", "9119")
        .str("HWSerialNum", "02ABD")
        .str("HWControlNodeId", "n8")
        .handle("RefNodeRsrcHndl", &kHandle2);
    r["event"].i32("ConfigChanged", 1);
    // Compared as the current row against the four rows around it in meaning: none at all, an
    // equal one, and ones with a single change.
    r["group"].membership("MembershipChanged", 1, {"n1", "n2"});
    // Built separately with equal contents, so `==` can hold only by comparing elements, not
    // addresses.
    r["group-same"].membership("MembershipChanged", 1, {"n1", "n2"});
    r["group-flag"].membership("MembershipChanged", 0, {"n1", "n2"});
    // Same number of names as group, with a different second one; the next row has fewer names.
    // Together they cover a changed element and a changed length.
    r["group-names"].membership("MembershipChanged", 1, {"n1", "n3"});
    r["group-fewer"].membership("MembershipChanged", 1, {"n1"});
    // Big does not fit a signed 32-bit integer and would turn into -294967296 there. Load and Half
    // are exact in binary, so equality tests on them are reliable. The first byte of Accent is
    // 0xc3, which sorts above "z" (0x7a) only when bytes are compared unsigned.
    r["nums"]
        .i32("Neg", -1)
        .u32("Big", 4000000000u)
        .u64("Max", 0xffffffffffffffffull)
        .i64("I64", -5)
        .f64("Load", 0.75)
        .f32("Half", 1.5f)
        .i32("Two", 2)
        .str("Word", "abc")
        .str("Accent", "\xc3\xa9")
        .str("Quote", "a\"b")
        .str("Slash", "a\\b");
    return r;
}

// One line of the table below. The expression must parse, since a syntax error cannot be expressed
// as an expected result.
struct Case {
    const char* expression;
    // Key into rows(); an unknown name makes at() throw instead of quietly testing an empty row.
    const char* row;
    const char* previous;  // nullptr: no previous-value row
    bool bind;             // $RH bound to kHandle1
    bool expected;
};

// Most rules appear as a match followed by a near miss, so keep both when adding one. Missing
// values need care: on "empty", Name!="JOTL" is false because the comparison has no value, while
// !(Name=="JOTL") is true because it negates a false comparison. Against an absent previous value,
// however, != holds. Backslashes pass through two layers: four in the C++ source are two in the
// select text and one in the value, so the regular expression receives \. and matches a literal
// dot.
const Case kCases[] = {
    // The logging library's selections.
    {"Name == \"JOTL\"", "log", nullptr, false, true},
    {"Name == \"JOTL\"", "log-other", nullptr, false, false},
    {"Name == \"JOTL\"", "log-lower", nullptr, false, false},
    {"Name == \"JOTL\"", "empty", nullptr, false, false},
    {"Subsystem==\"JOTL\" & TemplateId=0", "tmpl", nullptr, false, true},
    {"Subsystem==\"JOTL\" & TemplateId=0", "tmpl1", nullptr, false, false},
    {"Subsystem==\"JOTL\" & TemplateId=0", "tmpl-other", nullptr, false, false},
    // Node ids: a UINT64 and a UINT64_ARRAY (an element equal).
    {"UniversalId==0x00000000000000ff", "node", nullptr, false, true},
    {"UniversalId==0x00000000000000ff", "node2", nullptr, false, false},
    {"UniversalId==0xffffffffffffffff", "node3", nullptr, false, true},
    {"NodeIDs==0x00000000000000ff", "node", nullptr, false, true},
    {"NodeIDs==0x00000000000000ff", "node2", nullptr, false, false},
    {"NodeIDs==0x00000000000000ff", "node3", nullptr, false, false},  // empty array
    {"NodeIDs==0x00000000000000ff", "empty", nullptr, false, false},
    // Bound handles, compared bytewise (header included).
    {"ResourceHandle == $RH", "node", nullptr, true, true},
    {"ResourceHandle == $RH", "node2", nullptr, true, false},
    {"ResourceHandle == $RH", "node3", nullptr, true, false},
    {"ResourceHandle == $RH", "node", nullptr, false, false},  // unbound: no value
    {"RefNodeRsrcHndl == $RH", "lpar", nullptr, true, true},
    {"RefNodeRsrcHndl == $RH", "lpar2", nullptr, true, false},
    // Wildcard patterns; an unset attribute never matches.
    {"Hostname?=\"*\"", "node", nullptr, false, true},
    {"Hostname?=\"*\"", "node2", nullptr, false, true},  // "" matches "*"
    {"Hostname?=\"*\"", "node3", nullptr, false, false},
    {"Hostname?=\"n*.lab\"", "node", nullptr, false, true},
    {"Hostname?=\"n*.lab\"", "node4", nullptr, false, false},
    {"Hostname?=\"n*2*b\"", "node", nullptr, false, true},
    {"Hostname?=\"n*3*\"", "node", nullptr, false, false},
    // Previous values.
    {"PowerStatus!=PowerStatus@P", "node", "prev0", false, true},
    {"PowerStatus!=PowerStatus@P", "node", "prev1", false, false},
    {"PowerStatus!=PowerStatus@P", "node", nullptr, false, true},  // first report
    {"PowerStatus!=PowerStatus@P", "node", "empty", false, true},
    {"PowerStatus@P!=PowerStatus", "node", "empty", false, true},
    {"PowerStatus!=PowerStatus@P", "empty", "prev0", false, false},  // nothing reported
    {"PowerStatus==PowerStatus@P", "node", nullptr, false, false},
    {"PowerStatus@P==0", "node", "prev0", false, true},
    {"ChangedAttributes!=ChangedAttributes@P", "node", "prev0", false, false},  // equal arrays
    {"ChangedAttributes!=ChangedAttributes@P", "node", "prev1", false, true},
    {"ChangedAttributes==ChangedAttributes@P", "node3", "prev1", false, true},
    // Structured values compare by their elements, type and value.
    {"MembershipChanged!=MembershipChanged@P", "group", nullptr, false, true},  // first report
    {"MembershipChanged!=MembershipChanged@P", "group", "group-same", false, false},
    {"MembershipChanged!=MembershipChanged@P", "group", "group-flag", false, true},
    {"MembershipChanged!=MembershipChanged@P", "group", "group-names", false, true},
    {"MembershipChanged!=MembershipChanged@P", "group", "group-fewer", false, true},
    {"MembershipChanged==MembershipChanged@P", "group", "group-same", false, true},
    {"MembershipChanged==MembershipChanged@P", "group", "group-names", false, false},
    // An array holds `not in` when one element lies outside the set; an empty one never.
    {"ChangedAttributes not in {\"\"}", "node", nullptr, false, true},
    {"ChangedAttributes not in {\"\"}", "node2", nullptr, false, false},
    {"ChangedAttributes not in {\"\"}", "node3", nullptr, false, true},
    {"ChangedAttributes not in {\"\"}", "node4", nullptr, false, false},
    {"ChangedAttributes not in {\"\"}", "empty", nullptr, false, false},
    {"ChangedAttributes in {\"Status\", \"Hostname\"}", "node3", nullptr, false, true},
    {"ChangedAttributes in {\"Status\", \"Hostname\"}", "node2", nullptr, false, false},
    // Conjunctions of the hardware daemon and the domain daemon.
    {"Name==\"cp1\" && PowerMethod==\"hmc\"", "hwcp", nullptr, false, true},
    {"Name==\"cp1\" && PowerMethod==\"hmc\"", "hwcp2", nullptr, false, false},
    {"HWControlPoint==\"cp1\" && LParID==\"7\" && HWModel==\"9119\" && HWSerialNum==\"02ABC\"",
     "lpar", nullptr, false, true},
    {"HWControlPoint==\"cp1\" && LParID==\"7\" && HWModel==\"9119\" && HWSerialNum==\"02ABC\"",
     "lpar2", nullptr, false, false},
    {"HWControlPoint==\"cp1\" && HWControlNodeId==\"n7\"", "lpar", nullptr, false, true},
    {"HWControlPoint==\"cp1\" && HWControlNodeId==\"n7\"", "lpar2", nullptr, false, false},
    {"Hostname == \"n12.lab\" && ManagerType == \"NIMBA\"", "node", nullptr, false, true},
    {"Hostname == \"n12.lab\" && ManagerType == \"NIMBA\"", "node2", nullptr, false, false},
    {"Hostname==\"n12.lab\"", "node", nullptr, false, true},
    // A bare attribute holds when it was reported.
    {"ConfigChanged", "event", nullptr, false, true},
    {"ConfigChanged", "node", nullptr, false, false},
    // Boolean structure and precedence: ! over && over ||.
    {"Name==\"x\" || Name==\"JOTL\"", "log", nullptr, false, true},
    {"Name==\"JOTL\" || Name==\"x\" && Name==\"y\"", "log", nullptr, false, true},
    {"(Name==\"JOTL\" || Name==\"x\") && Name==\"y\"", "log", nullptr, false, false},
    {"!(Name==\"JOTL\")", "log", nullptr, false, false},
    {"!Name==\"JOTL\"", "log-other", nullptr, false, true},
    {"!!Name==\"JOTL\"", "log", nullptr, false, true},
    {"!(Name==\"JOTL\")", "empty", nullptr, false, true},
    {"Name!=\"JOTL\"", "log-other", nullptr, false, true},
    {"Name!=\"JOTL\"", "empty", nullptr, false, false},  // no value: every comparison false
    {"\"JOTL\" == Name", "log", nullptr, false, true},
    {"1 == 1", "empty", nullptr, false, true},
    // Numbers compare by value across widths and signs.
    {"Neg < 0", "nums", nullptr, false, true},
    {"Neg == 0xffffffffffffffff", "nums", nullptr, false, false},
    {"Neg != 0xffffffffffffffff", "nums", nullptr, false, true},
    {"Neg == -1", "nums", nullptr, false, true},
    {"Big > 2147483647", "nums", nullptr, false, true},
    {"Big == 4000000000", "nums", nullptr, false, true},
    {"Max == 18446744073709551615", "nums", nullptr, false, true},
    {"Max > -1", "nums", nullptr, false, true},
    {"I64 <= -5", "nums", nullptr, false, true},
    {"I64 >= -4", "nums", nullptr, false, false},
    {"Load > 0.5", "nums", nullptr, false, true},
    {"Load < 7.5e-1", "nums", nullptr, false, false},
    {"Half == 1.5", "nums", nullptr, false, true},
    {"Two == 2.0", "nums", nullptr, false, true},
    {"Two > Neg", "nums", nullptr, false, true},
    {"Two in {1, 2, 3}", "nums", nullptr, false, true},
    {"Two not in {1, 3}", "nums", nullptr, false, true},
    {"PowerStatus in {0, 1}", "node3", nullptr, false, false},
    // Strings compare by their exact bytes; strings and numbers never compare.
    {"Word < \"abd\"", "nums", nullptr, false, true},
    {"Word >= \"abc\"", "nums", nullptr, false, true},
    {"Accent > \"z\"", "nums", nullptr, false, true},
    {"Word == 5", "nums", nullptr, false, false},
    {"Word != 5", "nums", nullptr, false, false},
    {"Word in {\"x\", \"abc\"}", "nums", nullptr, false, true},
    {"Word not in {\"x\", \"abc\"}", "nums", nullptr, false, false},
    {"Quote == \"a\\\"b\"", "nums", nullptr, false, true},
    {"Slash == \"a\\\\b\"", "nums", nullptr, false, true},
    {"Slash == \"a\\\\\\\\b\"", "nums", nullptr, false, false},
    // Regular expressions (POSIX extended).
    {"Hostname =~ \"^n[0-9]+\\\\.lab$\"", "node", nullptr, false, true},
    {"Hostname =~ \"^n[0-9]+\\\\.lab$\"", "node4", nullptr, false, false},
    {"Hostname =~ \"(lab|com)$\"", "node", nullptr, false, true},
    {"Hostname =~ \".*\"", "empty", nullptr, false, false},
    {"ChangedAttributes =~ \"^Sta\"", "node3", nullptr, false, true},
    // Handles against handles only.
    {"ResourceHandle == \"x\"", "node", nullptr, false, false},
    {"ResourceHandle != $RH", "node2", nullptr, true, true},
    {"ResourceHandle < $RH", "node2", nullptr, true, false},
};

TEST(SelectLanguage, CasesMatchAndDoNotMatch) {
    // Built once for the whole table; a case that does not ask for it passes a null Bindings,
    // which leaves $RH without a value.
    Bindings bindings;
    bindings.bindHandle("RH", &kHandle1);
    for (const Case& c : kCases) {
        // Names the failing case in the output, since every case reports from the same line. The
        // leading std::string makes + join text instead of adding pointers.
        SCOPED_TRACE(std::string(c.expression) + " on " + c.row +
                     (c.previous ? std::string(" after ") + c.previous : std::string()));
        ParseError error;
        auto e = Expression::parse(c.expression, &error);
        // Stops the whole test on a syntax error, because e is dereferenced below. A wrong result
        // further down only records a failure and lets the remaining cases run.
        ASSERT_TRUE(e.has_value()) << error.message << " at " << error.position;
        // A null pointer means there is no previous row, which is a separate situation from a
        // previous row that lacks the attribute, as with "empty".
        const TestRow* previous = c.previous ? &rows().at(c.previous) : nullptr;
        EXPECT_EQ(e->evaluate(rows().at(c.row), previous, c.bind ? &bindings : nullptr),
                  c.expected);
    }
}

// 100 parentheses and 27 negations make 127 levels, one less than kMaxNesting (128). Raising
// either count or lowering the limit can turn the parse into a syntax error.
TEST(SelectLanguage, NestingUpToTheLimitEvaluates) {
    std::string text = std::string(100, '(') + "Name==\"JOTL\"" + std::string(100, ')');
    text = std::string(27, '!') + text;
    auto e = Expression::parse(text);
    ASSERT_TRUE(e.has_value());
    // The comparison is true on "log" and 27 negations make it false; on "log-other" it starts
    // false and ends true.
    EXPECT_FALSE(e->evaluate(rows().at("log")));  // an odd number of '!'
    EXPECT_TRUE(e->evaluate(rows().at("log-other")));
}

TEST(SelectLanguage, LongChainsAreFlat) {
    // Thousands of terms must neither recurse deeply nor change the result.
    std::string text = "Name==\"JOTL\"";
    // Gives 5001 terms, far beyond kMaxNesting, so parsing succeeds only if terms of a chain do
    // not count as nesting.
    for (int i = 0; i < 5000; ++i) text += " && Name==\"JOTL\"";
    auto e = Expression::parse(text);
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(e->evaluate(rows().at("log")));
    // The first term already fails here, whereas the row above needs every term to hold.
    EXPECT_FALSE(e->evaluate(rows().at("log-other")));
}

// Evaluates one shared const expression from four threads, covering a regular expression, an array
// comparison and a pattern. Since && binds tighter, "node" matches through the left side and "log"
// through the Name pattern. "node2" fails both: its Hostname is empty and it has no Name.
TEST(SelectLanguage, OneExpressionFromManyThreads) {
    auto e = Expression::parse("Hostname =~ \"^n[0-9]+\" && NodeIDs == 0xff || Name ?= \"J*\"");
    ASSERT_TRUE(e.has_value());
    const Expression& expr = *e;
    // Rows are fetched before the threads start, so the map is filled by this thread alone and the
    // workers only read from it.
    const TestRow& node = rows().at("node");
    const TestRow& log = rows().at("log");
    const TestRow& node2 = rows().at("node2");
    std::vector<std::thread> threads;
    // One counter for each thread. Separate elements can be written at the same time without a
    // lock, which a single shared count would need.
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        // t is copied because the loop changes it while threads run. The other captures are
        // references and stay valid because the threads are joined before the test returns.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                if (!expr.evaluate(node)) ++wrong[t];
                if (!expr.evaluate(log)) ++wrong[t];
                if (expr.evaluate(node2)) ++wrong[t];
            }
        });
    }
    // Joining comes before the check: it ends the writes to the counters and makes them visible
    // here.
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// Lets the original expression go out of scope before its copy is used. The compiled regular
// expression cannot be copied and is freed with its program, so the copy works only if it keeps
// that program alive.
TEST(SelectLanguage, CopiesShareTheCompiledForm) {
    std::optional<Expression> copy;
    {
        auto e = Expression::parse("Hostname =~ \"lab$\"");
        ASSERT_TRUE(e.has_value());
        copy = *e;
    }
    // Runs the regular expression after the original is gone, which would touch freed memory if
    // the copy did not share ownership.
    EXPECT_TRUE(copy->evaluate(rows().at("node")));
    // The text comes back as it was written, with its quotes and spacing.
    EXPECT_EQ(copy->text(), "Hostname =~ \"lab$\"");
}

}  // namespace
}  // namespace qz::select
