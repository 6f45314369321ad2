// The two scanners of a management request's tagged pairs, as tables: which host-name lists
// getNodeNames finds (a list key before a non-array skipped alone, other keys skipping their
// pair, odd counts read nothing, the last list of a key winning, the key's type not looked
// at), and which attribute values getNodeSystemData makes (Hostname and UniversalId fixed and
// first, the first value of an id winning, ids outside 0 to 37 and non-string pointers not
// added, and nothing but the node's own system data taken).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/managed_node/managed_node_attrs.h"
#include "domain/node_authenticate/node_authenticate_rccp.h"
#include "frame/testing/tolmrm_test_support.h"
#include "node_authenticate_fixture.h"

namespace {

using namespace na_test;
using namespace managed_node;

const Bytes kKey = nodeKey(1);

// Tells three results apart in the table: no list is "-", a list without elements is "[]", and a
// NULL element shows as "<null>" instead of being read as a string.
std::string listText(const qz_array_t* list) {
    if (list == nullptr) return "-";
    std::string s = "[";
    for (uint32_t i = 0; i < list->element_count; ++i) {
        if (i) s += ",";
        s += list->elements[i].ptr_char ? list->elements[i].ptr_char : "<null>";
    }
    return s + "]";
}

// Each input opens with the six elements of request(), and pairs are looked for behind them. One
// list key with its array makes eight elements and is read; a further element makes nine, and then
// even the complete pair before it is passed over.
TEST(NodeRequestPairs, GetNodeNamesReadsTheListsOfKeys1001And1000) {
    const std::vector<const char*> a = {"a1", "a2"}, b = {"b1"}, c = {"c1"};
    // The step after a list key depends on what follows it. In 1000, 1001, [b1], 7 the first key
    // stands before a number and is skipped alone, so 1001 is the next key and finds its array; a
    // step of two would take the array for a key and miss it. The closing 7 makes the count even,
    // without which nothing would be read.
    struct Case {
        const char* what;
        Sd input;
        std::string list1001, list1000;
    } cases[] = {
        {"the six fixed elements alone", request(0, "n", 1, &kKey), "-", "-"},
        {"an odd count reads no pair", request(0, "n", 1, &kKey).u32(1000).names(&a).u32(1001), "-",
         "-"},
        {"seven elements", request(0, "n", 1, &kKey).u32(1000), "-", "-"},
        {"both lists", request(0, "n", 1, &kKey).u32(1001).names(&a).u32(1000).names(&b), "[a1,a2]",
         "[b1]"},
        {"a list key before a non-array is skipped alone",
         request(0, "n", 1, &kKey).u32(1000).u32(1001).names(&b).u32(7), "[b1]", "-"},
        {"a list key in the last element ends the scan",
         request(0, "n", 1, &kKey).u32(1000).u32(1000), "-", "-"},
        {"another key skips its pair",
         request(0, "n", 1, &kKey).u32(5).u32(1000).u32(1000).names(&c), "-", "[c1]"},
        {"a later pair replaces the list",
         request(0, "n", 1, &kKey).u32(1000).names(&a).u32(1000).names(&b), "-", "[b1]"},
        {"the key's type is not looked at",
         request(0, "n", 1, &kKey).u64(1001).names(&c).i32(1000).names(&a), "[c1]", "[a1,a2]"},
        {"a NULL list is no list", request(0, "n", 1, &kKey).u32(1000).names(nullptr), "-", "-"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both start as NULL for each case, so a list found in the case before cannot pass for a
        // result of this one.
        qz_array_t *l1001 = nullptr, *l1000 = nullptr;
        NodeAuthenticateRccp::getNodeNames(c.input.get(), &l1001, &l1000);
        EXPECT_EQ(listText(l1001), c.list1001);
        EXPECT_EQ(listText(l1000), c.list1000);
    }
    // A missing request has no elements to scan and must leave both lists NULL.
    qz_array_t *l1001 = nullptr, *l1000 = nullptr;
    NodeAuthenticateRccp::getNodeNames(nullptr, &l1001, &l1000);
    EXPECT_EQ(l1001, nullptr);
    EXPECT_EQ(l1000, nullptr);
}

TEST(NodeRequestPairs, GetNodeSystemDataTakesOnlyTheNodesOwnData) {
    const Bytes blob = {1, 2, 3};
    // The name and id from the request's fixed part, under attribute ids 2 and 20, open every
    // expected list, whatever pairs follow.
    const std::vector<std::string> fixed = {"2=\"node1\"", "20=77"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> all = fixed;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    // An id counts as seen at its first pair even when that value is not added: the binary for
    // HWModelId yields nothing, yet the string "b" after it is left out too. The ids -1 and 38 are
    // the nearest ones outside the range on either side. In the long case only the last pair is
    // kept, which also shows that the scan goes on behind skipped pairs.
    struct Case {
        const char* what;
        Sd input;
        std::vector<std::string> values;
    } cases[] = {
        {"the six fixed elements", request(0, "node1", 77, &kKey), fixed},
        {"seven elements read no pair", request(0, "node1", 77, &kKey).u32(HWTypeId), fixed},
        {"system data by id",
         request(0, "node1", 77, &kKey).u32(HWTypeId).str("p7").u32(InstallOSNameId).str("Linux"),
         with({"4=\"p7\"", "13=\"Linux\""})},
        {"Hostname and UniversalId cannot be replaced",
         request(0, "node1", 77, &kKey).u32(UniversalIdId).u64(99).u32(HostnameId).str("other"),
         fixed},
        {"ids outside 0 to 37", request(0, "node1", 77, &kKey).i32(-1).str("x").u32(38).str("y"),
         fixed},
        {"the first value of an id wins",
         request(0, "node1", 77, &kKey).u32(HWModelId).str("a").u32(HWModelId).str("b"),
         with({"5=\"a\""})},
        {"a binary is not added and its id stays taken",
         request(0, "node1", 77, &kKey).u32(HWModelId).bin(&blob).u32(HWModelId).str("b"), fixed},
        {"a NULL string is added as it is",
         request(0, "node1", 77, &kKey).u32(LParIDId).str(nullptr), with({"7=<none>"})},
        {"a number is added as it is", request(0, "node1", 77, &kKey).u32(MolvaneFailedId).i32(3),
         with({"35=3"})},
        {"identity, permission and administration attributes are skipped",
         request(0, "node1", 77, &kKey)
             .u32(AllowManageRequestId)
             .u32(1)
             .u32(ModeId)
             .str("Managed")
             .u32(UserCommentId)
             .str("x")
             .u32(HWControlPointId)
             .str("sp1")
             .u32(PowerMethodId)
             .str("other")
             .u32(ConsoleMethodId)
             .str("c")
             .u32(NameId)
             .str("n")
             .u32(NodeIDsId)
             .names(nullptr)
             .u32(NIMBAVersionId)
             .str("4.1"),
         with({"34=\"4.1\""})},
        {"an odd count reads no pair",
         request(0, "node1", 77, &kKey).u32(HWTypeId).str("p7").u32(HWModelId), fixed},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        unsigned count = 0;
        rm_attribute_value_t* list = NodeAuthenticateRccp::getNodeSystemData(c.input.get(), &count);
        // Even a request without pairs yields the two fixed values, so NULL is a failure; the
        // assertion leaves the test before the loop could read through it.
        ASSERT_NE(list, nullptr);
        std::vector<std::string> got;
        for (unsigned i = 0; i < count; ++i)
            got.push_back(tolmrm_test::valueText(list[i].rm_attribute_id, list[i].rm_data_type,
                                                 list[i].rm_value));
        EXPECT_EQ(got, c.values);
        // The caller gives the list back with the count it came with, after its values were turned
        // into the strings of got.
        NodeAuthenticateRccp::freeNodeSystemData(list, count);
    }
}

}  // namespace
