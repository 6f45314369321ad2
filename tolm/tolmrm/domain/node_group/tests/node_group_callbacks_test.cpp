// The node-group class's entry points that no WBX client reaches as such, in one process: the
// node table's callbacks (a removed or renamed node rewrites the member lists of the groups
// that validate their nodes, and an entry beginning with "+" stays a group reference also when
// a node row stored before host names were checked carries that very name), and an action
// index out of range (WBX names actions).
#include "domain/node_group/tests/node_group_stage.h"
#include "rm/rm.h"

using namespace ng_test;
using Names = std::vector<std::string>;

TEST(NodeGroupCallbacks, APlusHostNameIsNeverTakenForAGroupReference) {
    tolmrm_test::ensureTrace();
    Stage stage;
    const qz_resource_handle_t plus = stage.addNode("plus");
    const qz_resource_handle_t b = stage.addNode("b");
    List inner({"b"});
    List outer({"+G", "b"});
    const qz_resource_handle_t g = stage.define({str(node_group::NameId, "G"),
                                                 tolmrm_test::u32(node_group::ValidateNodesId, 1),
                                                 inner.attr(node_group::MemberListId)});
    const qz_resource_handle_t v = stage.define({str(node_group::NameId, "V"),
                                                 tolmrm_test::u32(node_group::ValidateNodesId, 1),
                                                 outer.attr(node_group::MemberListId)});
    stage.storeHostnameAsOfOld(plus, "+G");

    struct Case {
        const char* step;
        std::function<void()> act;
        Names g, v, vExpanded;
    };
    const Case cases[] = {
        {"the +G node renamed", [&] { stage.renameNode(plus, "c"); }, {"b"}, {"+G", "b"}, {"b"}},
        {"the +G node removed",
         [&] {
             stage.storeHostnameAsOfOld(plus, "+G");
             stage.nodes->removeResource(plus, 0);
         },
         {"b"},
         {"+G", "b"},
         {"b"}},
        {"a plain node renamed", [&] { stage.renameNode(b, "b2"); }, {"b2"}, {"+G", "b2"}, {"b2"}},
        {"a plain node removed", [&] { stage.nodes->removeResource(b, 0); }, {}, {"+G"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        c.act();
        EXPECT_EQ(stage.members(g), c.g);
        EXPECT_EQ(stage.members(v), c.v);
        EXPECT_EQ(stage.expanded(v), c.vExpanded);
    }
}

TEST(NodeGroupCallbacks, AnActionIndexOutOfRangeIsAnsweredAndTheResponseDone) {
    tolmrm_test::ensureTrace();
    Stage stage;
    const qz_resource_handle_t g = stage.define({str(node_group::NameId, "G")});
    RMActionResponse rsp;
    stage.group(g)->invokeAction(&rsp, 3, nullptr);
    std::vector<RMResponseElement> e = rsp.takeElements();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].op, RMResponseOp::ActionError);
    EXPECT_EQ(e[0].id, 3);
    ASSERT_NE(e[0].error, nullptr);
    EXPECT_EQ(e[0].error->cu_error_id, RM_COMMON_ERR_ACTION_INDEX);
    EXPECT_EQ(e[1].op, RMResponseOp::Done);
}
