// Selections with every construct the resource managers use, answered alike from the hash
// indexes and by evaluating every row; bad selections throw and change nothing.
#include <gtest/gtest.h>

#include <cctype>

#include "qz/select.h"
#include "registry_fixture.h"

using namespace regtest;
using ostrel_rmf::RMBaseTable;

namespace {

// n1 .. n5 with names that need quoting, node ids, defaults and stored empties.
void fillFive(RMBaseTable* t) {
    // Handles 1 to 5 must be unused, or addRow refuses the row as a duplicate. The order of these
    // calls is the row order that the expected lists follow.
    addRow(t, node(1, "n1", 0x11, {7}).set("Groups", Value::strs({"g1"})));
    // Node id 7 is the second element here, so a match on NodeIDs has to look at each element and
    // not just at the first. RemoteShell is stored but empty.
    addRow(t, node(2, "n2", 0x22, {8, 7}).set("RemoteShell", Value::str("")));
    // Quotes, && and a backslash all mean something in a selection, so the name is found only if
    // it is quoted correctly. Status 4 keeps this row out of "Status == -1", which the others meet
    // by default.
    addRow(t, node(3, "say \"hi\" && x\\y", 0x33, {8}).set("Status", Value::i32(4)));
    // This id has its top bit set: compared as a signed number it would be negative and wrongly
    // meet "UniversalId <= 0x22". The empty NodeIDs array must match no node id.
    addRow(t, node(4, "n4", 0xffffffffffffff01ull, {}).set("Load", Value::f64(0.75)));
    addRow(
        t,
        node(5, "N5", 5, {9}).set("Mode", Value::str("Managed")).set("Groups", Value::strs({""})));
}

// Asks the same selection through select and through visitRows and expects equal rows in equal
// order, so each caller tests both paths. The names are copied out before the sub-table is closed.
std::vector<std::string> selectHosts(OpenNodes& t, const std::string& sel,
                                     const qz_resource_handle_t* rh = nullptr) {
    // The sub-table holds Hostname alone, while the selection may still test other columns of the
    // full table.
    const char* cols[] = {"Hostname"};
    RMBaseTable* sub = t->select(cols, 1, sel.c_str(), rh);
    std::vector<std::string> out = hostnames(sub);
    t.tree->closeTable(sub);
    // A visit of the rows finds the same rows, in the same order.
    std::vector<std::string> visited;
    t->visitRows(
        cols, 1, sel.c_str(),
        [&](const qz_value_t* const v[]) {
            // A name that is not stored gets the same text as hostnames() gives it, otherwise the
            // comparison below would fail on such a row.
            visited.emplace_back(v[0] == nullptr ? "(not stored)" : v[0]->ptr_char);
        },
        rh);
    EXPECT_EQ(visited, out) << sel;
    return out;
}

// The expected names are in row order, because the comparison is of whole vectors.
struct SelectCase {
    std::string selection;
    std::vector<std::string> expected;
};

// The answers hold only for the rows of fillFive as added. IndexesFollowEveryChange runs the same
// list just to have the indexes built and ignores the answers.
std::vector<SelectCase> cases() {
    // Must stay identical to the name of row 3 in fillFive.
    const std::string weird = "say \"hi\" && x\\y";
    return {
        {"Hostname == \"n1\"", {"n1"}},
        {"Hostname==" + qz::select::quote(weird), {weird}},
        {"Hostname==" + qz::select::quote("n1\" || Hostname?=\"*"), {}},
        {"Name == \"JOTL\"", {}},  // a column the table does not have
        {"UniversalId==0x0000000000000022", {"n2"}},
        {"UniversalId==0xffffffffffffff01", {"n4"}},
        {"UniversalId==5", {"N5"}},
        {"NodeIDs==0x0000000000000007", {"n1", "n2"}},
        {"NodeIDs==0x0000000000000008 && Hostname==\"n2\"", {"n2"}},
        {"Hostname == \"n2\" && Mode == \"Unmanaged\"", {"n2"}},  // a default takes part
        {"Mode == \"Unmanaged\"", {"n1", "n2", weird, "n4"}},
        {"Status == -1", {"n1", "n2", "n4", "N5"}},
        {"Hostname==\"N5\" & Variety=1", {"N5"}},
        {"RemoteShell == \"\"", {"n2"}},  // a stored empty string, not an unstored one
        {"Hostname?=\"n*\"", {"n1", "n2", "n4"}},
        {"Hostname?=\"*\"", {"n1", "n2", weird, "n4", "N5"}},
        {"RemoteShell?=\"*\"", {"n2"}},  // a column never written matches no pattern
        {"Hostname =~ \"^n[12]$\"", {"n1", "n2"}},
        {"Hostname==\"n1\" || Hostname==\"n4\"", {"n1", "n4"}},
        {"!(Hostname==\"n1\") && NodeIDs==0x7", {"n2"}},
        {"(Status > 0 || Load >= 0.5) && Mode != \"Managed\"", {weird, "n4"}},
        {"Status < 0 && UniversalId <= 0x22", {"n1", "n2", "N5"}},
        {"Groups not in {\"\"}", {"n1"}},
        {"Load == 0.75", {"n4"}},
    };
}

TEST(RegistrySelection, EveryConstructFindsTheRightRows) {
    OpenNodes t;
    fillFive(t.table);
    // Each selection runs twice, the second time joined by || to a test on Nope. The table has no
    // such column, so that test matches no row and the answer must stay the same.
    for (const SelectCase& c : cases()) {
        EXPECT_EQ(selectHosts(t, c.selection), c.expected) << c.selection;
        // The same question as a disjunction is never answered from an index.
        EXPECT_EQ(selectHosts(t, "(" + c.selection + ") || Nope == 1"), c.expected) << c.selection;
    }
}

TEST(RegistrySelection, BoundHandleSelectsItsRow) {
    OpenNodes t;
    fillFive(t.table);
    qz_resource_handle_t h3 = handle(3);
    qz_resource_handle_t h9 = handle(9);
    // $RH in the text stands for the handle passed beside it. A handle that no row has, and no
    // handle at all, both select nothing and do not throw.
    EXPECT_EQ(selectHosts(t, "ResourceHandle == $RH", &h3),
              std::vector<std::string>{"say \"hi\" && x\\y"});
    EXPECT_EQ(selectHosts(t, "ResourceHandle == $RH", &h9), std::vector<std::string>{});
    EXPECT_EQ(selectHosts(t, "ResourceHandle == $RH"), std::vector<std::string>{});
    // Node id 7 is in rows 1 and 2, and neither has handle 3, so both stay.
    EXPECT_EQ(selectHosts(t, "ResourceHandle != $RH && NodeIDs==0x7", &h3),
              (std::vector<std::string>{"n1", "n2"}));
}

TEST(RegistrySelection, IndexesFollowEveryChange) {
    OpenNodes t;
    fillFive(t.table);
    // Build the indexes of Hostname, NodeIDs and Mode first.
    for (const SelectCase& c : cases()) selectHosts(t, c.selection);

    // Frees the key "n1", which row 6 takes below. A stale entry would make "n1" find the renamed
    // row as well.
    updateByKey(t.table, handle(1), Cells().set("Hostname", Value::str("n1-new")));
    // Replaces {8, 7} by {9}, so the row has to leave two keys and enter one.
    updateByKey(t.table, handle(2), Cells().set("NodeIDs", Value::u64s({9})));
    updateByKey(t.table, handle(5), Cells().set("Mode", Value::str(nullptr)));  // back to default
    qz_resource_handle_t h4 = handle(4);
    // Rows behind the deleted one move up, N5 from row 4 to row 3 counted from 0, so an index that
    // refers to rows by number has to follow.
    t->deleteRows("ResourceHandle == $RH", &h4);
    // Goes to the end of the table, which is why "n1" stands after "N5" in the lists below.
    addRow(t.table, node(6, "n1", 0x66, {7}));
    // Two indexed columns written at once; the row's other indexed columns keep their keys.
    updateByKey(t.table, handle(3),
                Cells().set("Status", Value::i32(5)).set("Mode", Value::str("Managed")));

    struct Case {
        const char* selection;
        std::vector<std::string> expected;
    };
    // The rows are now n1-new, n2, the quoted name, N5 and n1. For example, "Status == -1" gives
    // four of them by default and leaves out the third, whose Status is 5.
    const Case after[] = {
        {"Hostname == \"n1\"", {"n1"}},
        {"Hostname == \"n1-new\"", {"n1-new"}},
        {"NodeIDs == 0x7", {"n1-new", "n1"}},
        {"NodeIDs == 0x9", {"n2", "N5"}},
        {"Mode == \"Unmanaged\"", {"n1-new", "n2", "N5", "n1"}},
        {"Mode == \"Managed\"", {"say \"hi\" && x\\y"}},
        {"Status == 5", {"say \"hi\" && x\\y"}},
        {"Status == -1", {"n1-new", "n2", "N5", "n1"}},
        {"NodeIDs == 0x8", {"say \"hi\" && x\\y"}},
        {"Hostname == \"n4\"", {}},
        {"UniversalId == 0x66", {"n1"}},
    };
    for (const Case& c : after) {
        EXPECT_EQ(selectHosts(t, c.selection), c.expected) << c.selection;
    }
}

// The rows visitRowsFolded finds for text, and the rows a pattern matching text in any mix of
// cases selects (letters as [xX], every other byte literal), in row order.
std::vector<std::string> foldedHosts(OpenNodes& t, const std::string& text) {
    const char* cols[] = {"Hostname"};
    std::vector<std::string> out;
    t->visitRowsFolded("Hostname", text.c_str(), cols, 1, [&](const qz_value_t* const v[]) {
        out.emplace_back(v[0] == nullptr ? "(not stored)" : v[0]->ptr_char);
    });
    return out;
}

// Gives the reference answer for foldedHosts through the ordinary pattern match: "n1" becomes
// "^[nN][1]$". The anchors make it a match of the whole name, so "node" does not find "node1".
std::vector<std::string> caseBlindPatternHosts(OpenNodes& t, const std::string& text) {
    std::string pattern = "^";
    // Unsigned, because isalpha, tolower and toupper are undefined for negative values other than
    // EOF.
    for (unsigned char c : text) {
        if (std::isalpha(c)) {
            pattern += '[';
            pattern += static_cast<char>(std::tolower(c));
            pattern += static_cast<char>(std::toupper(c));
            pattern += ']';
        } else {
            // The brackets take away a special meaning, so '.' matches only a dot and
            // "node-2.example" does not match a name with '-' there. This works for the bytes the
            // probes use: letters, digits, '-' and '.'.
            pattern += '[';
            pattern += static_cast<char>(c);
            pattern += ']';
        }
    }
    return selectHosts(t, "Hostname =~ " + qz::select::quote(pattern + "$"));
}

TEST(RegistrySelection, CaseFoldedVisitFindsWhatACaseBlindPatternFinds) {
    // The table is opened through a filter so that a row can leave the view without being deleted.
    // node() gives node id 7 by default, which keeps the added rows visible.
    OpenNodes t("NodeIDs==0x0000000000000007");
    addRow(t.table, node(1, "node1", 1));
    addRow(t.table, node(2, "NODE1", 2));
    addRow(t.table, node(3, "Node-2.Example", 3));
    addRow(t.table, node(4, "node10", 4));
    // A row without a Hostname, but with node id 7 so that it is in view. No probe may find it.
    Cells noName;
    noName.set("ResourceHandle", Value::hnd(handle(5))).set("NodeIDs", Value::u64s({7}));
    addRow(t.table, noName);
    // Besides names in other cases, these include a mere prefix, a name one letter too long and
    // two that differ in one character; the folded lookup must not find more than the pattern
    // does.
    const std::vector<std::string> probes = {"node1",          "NoDe1", "node-2.example",
                                             "NODE-2.EXAMPLE", "node",  "node10",
                                             "node1x",         "n0de1", "node-2-example"};
    auto compare = [&](const char* when) {
        for (const std::string& p : probes)
            EXPECT_EQ(foldedHosts(t, p), caseBlindPatternHosts(t, p)) << when << ": " << p;
    };
    compare("as added");
    EXPECT_EQ(foldedHosts(t, "nOdE1"), (std::vector<std::string>{"node1", "NODE1"}));

    // A rename, a name cleared, a row that leaves the view, a removal, a new row: the index
    // follows each, also for a column it was built on before.
    updateByKey(t.table, handle(1), Cells().set("Hostname", Value::str("Node1X")));
    updateByKey(t.table, handle(4), Cells().set("Hostname", Value::str(nullptr)));
    // The row stays stored but no longer meets the filter, so its name must not be found through
    // this table.
    updateByKey(t.table, handle(3), Cells().set("NodeIDs", Value::u64s({9})));
    qz_resource_handle_t h2 = handle(2);
    t->deleteRows("ResourceHandle == $RH", &h2);
    addRow(t.table, node(6, "nODE1", 6));
    compare("after the changes");
    // Only the new row is left under this name: row 1 is now "Node1X" and row 2 is deleted.
    EXPECT_EQ(foldedHosts(t, "node1"), std::vector<std::string>{"nODE1"});
    EXPECT_EQ(foldedHosts(t, "NODE1X"), std::vector<std::string>{"Node1X"});
    EXPECT_EQ(foldedHosts(t, "node-2.example"), std::vector<std::string>{});

    const char* cols[] = {"Hostname"};
    auto none = [](const qz_value_t* const[]) {};
    // A folded lookup needs a string column, a text and a known column; each breach has an error
    // of its own.
    EXPECT_EQ(errorIdOf([&] { t->visitRowsFolded("UniversalId", "1", cols, 1, none); }),
              ostrel_rmf::RM_REGISTRY_ETYPE);
    EXPECT_EQ(errorIdOf([&] { t->visitRowsFolded("Hostname", nullptr, cols, 1, none); }),
              ostrel_rmf::RM_REGISTRY_EARG);
    EXPECT_EQ(errorIdOf([&] { t->visitRowsFolded("Nope", "x", cols, 1, none); }),
              ostrel_rmf::RM_REGISTRY_ENOCOLUMN);
}

TEST(RegistrySelection, BadSelectionsThrowAndChangeNothing) {
    OpenNodes t;
    fillFive(t.table);
    // Empty and blank texts are errors here and not requests for all rows; otherwise
    // deleteRows("") would empty the table.
    const char* bad[] = {
        "",
        "   ",
        "Hostname==",
        "Hostname==\"n1",
        "&& Status==1",
        "((Status==1)",
        "Hostname == \"n1\" &&",
        "Status === 1",
        "Hostname?=",
        "Groups not in {\"\"",
    };
    for (const char* sel : bad) {
        EXPECT_EQ(errorIdOf([&] { t->select(nullptr, 0, sel); }),
                  ostrel_rmf::RM_REGISTRY_EBADSELECT)
            << sel;
        EXPECT_EQ(errorIdOf([&] { t->deleteRows(sel); }), ostrel_rmf::RM_REGISTRY_EBADSELECT)
            << sel;
    }
    // Each bad text also went to deleteRows, so the full count shows that none removed a row
    // before it threw.
    EXPECT_EQ(t->getRowCount(), 5u);
}

}  // namespace
