// The node-group class in one process, with the node table, on a fake distributed-information
// library: which rows of the distributed node-group table each change publishes and in what
// order (a rename as a removal then an addition, a node that joins a select group as an
// update), the whole table at start, a refresh answering 8 taken for success, and a refused
// publication followed by the whole table at the next one.
#include "domain/node_group/tests/node_group_stage.h"

using namespace ng_test;

namespace {
using Lines = std::vector<std::string>;

}  // namespace

TEST(NodeGroupTable, EachChangePublishesItsRowsInOrder) {
    tolmrm_test::ensureTrace();
    Stage stage;
    EXPECT_EQ(stage.table->take(), Lines{"1"});  // the whole (empty) table at start
    stage.addNode("n1");
    List members({"x", "y"});
    const qz_resource_handle_t a =
        stage.define({str(node_group::NameId, "A"), members.attr(node_group::MemberListId)});
    stage.define({str(node_group::NameId, "S"), str(node_group::SelectStrId, "*")});
    EXPECT_EQ(stage.table->take(), (Lines{"2 A=x,y", "2 S=n1"}));

    stage.addNode("n2");  // S gains the node: its row is updated
    EXPECT_EQ(stage.table->take(), Lines{"8 S=n1,n2"});

    stage.rename(a, "A2");  // a removal, then an addition with the same hosts
    EXPECT_EQ(stage.table->take(), (Lines{"4 A=", "2 A2=x,y"}));

    stage.table->refreshResult(8);  // also success: the rename goes on after the removal
    stage.rename(a, "A3");
    EXPECT_EQ(stage.table->take(), (Lines{"4 A2=", "2 A3=x,y"}));
    stage.table->refreshResult(0);

    stage.undefine(a);
    EXPECT_EQ(stage.table->take(), Lines{"4 A3="});

    stage.restart();
    EXPECT_EQ(stage.table->take(), Lines{"1 S=n1,n2"});
}

TEST(NodeGroupTable, ARefusedRowMakesTheNextPublicationAWholeOne) {
    tolmrm_test::ensureTrace();
    Stage stage;
    stage.table->take();
    List one({"h1"});
    List two({"h2"});
    stage.table->refusePuts(1);
    stage.define({str(node_group::NameId, "B"), one.attr(node_group::MemberListId)});
    EXPECT_EQ(stage.table->take(), Lines{});  // refused before its refresh
    stage.define({str(node_group::NameId, "C"), two.attr(node_group::MemberListId)});
    EXPECT_EQ(stage.table->take(), Lines{"1 B=h1 C=h2"});
    List three({"h3"});
    stage.define({str(node_group::NameId, "D"), three.attr(node_group::MemberListId)});
    EXPECT_EQ(stage.table->take(), Lines{"2 D=h3"});  // one row again once the table is whole
}
