// A node's change moves that node in and out of select-string groups and of the groups that
// nest them. The class follows such a change by the one node; after every step each group's
// stored expansion must be what a whole recomputation gives (names and order), and the
// MembershipChanged reports and distributed-table rows must be those a whole recomputation
// makes: one per changed group, in the order of the passes (select-string groups, then the
// groups that nest groups; after a removal or a rename the groups that validate their nodes
// are rewritten and recomputed in the first pass).
#include <algorithm>
#include <map>

#include "domain/node_group/tests/node_group_stage.h"
#include "frame/managed_node_attr_ids.h"

using namespace ng_test;
using Names = std::vector<std::string>;

namespace {

std::string joined(const Names& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : ",") + n;
    return out;
}

Names namesOf(const qz_array_t* a) { return node_group::toNames(a); }

// Records each MembershipChanged report as "<handle's group> +added -removed =current".
class MembershipSink : public RMEventSink {
  public:
    std::map<std::string, std::string> groupOf;  // handle bytes -> group name
    void persistentClassAttrsModified(RMRccp*, const rm_attribute_value_t*, uint32_t) override {}
    void dynamicClassAttrsModified(RMRccp*, const rm_attribute_value_t*, uint32_t) override {}
    void persistentResourceAttrsModified(RMRcp*, const rm_attribute_value_t*, uint32_t) override {}
    void resourcesUndefined(RMRccp*, const qz_resource_handle_t*, uint32_t) override {}
    void dynamicResourceAttrsModified(RMRcp* rcp, const rm_attribute_value_t* list,
                                      uint32_t count) override {
        for (uint32_t i = 0; i < count; ++i) {
            if (list[i].rm_attribute_id != node_group::MembershipChangedDynId) continue;
            const qz_structured_data_t* sd = list[i].rm_value.ptr_sd;
            const std::string key(reinterpret_cast<const char*>(rcp->getResourceHandle()),
                                  sizeof(qz_resource_handle_t));
            nimba::MutexLock lock(mutex_);
            reports_.push_back(
                groupOf[key] + " +" +
                joined(namesOf(sd->elements[node_group::AddListElement].value.ptr_array)) + " -" +
                joined(namesOf(sd->elements[node_group::AddListElement + 1].value.ptr_array)) +
                " =" +
                joined(namesOf(sd->elements[node_group::AddListElement + 2].value.ptr_array)));
        }
    }
    std::vector<std::string> take() {
        nimba::MutexLock lock(mutex_);
        return std::move(reports_);
    }

  private:
    nimba::Mutex mutex_;
    std::vector<std::string> reports_ GUARDED_BY(mutex_);
};

// Writes a node's UserComment through the node table.
void setComment(Stage& stage, const qz_resource_handle_t& node, const char* text) {
    rm_attribute_value_t a = str(managed_node::UserCommentId, text);
    RMAttributeIdResponse rsp;
    static_cast<ManagedNodeRcp*>(stage.nodes->findRcpByHandle(&node))
        ->setAttributeValues(&rsp, &a, 1);
    for (const RMResponseElement& e : rsp.takeElements())
        EXPECT_EQ(e.error, nullptr) << tolmrm_test::errorText(e.error.get());
}

struct Group {
    std::string name;
    qz_resource_handle_t handle;
    bool select;
    bool validatedList;  // a member list with ValidateNodes 1
};

}  // namespace

TEST(NodeGroupFollow, ANodeMovingInAndOutOfGroupsGivesWhatAWholeRecomputationGives) {
    tolmrm_test::ensureTrace();
    Stage stage;
    auto sink = std::make_shared<MembershipSink>();
    stage.rmcp->setEventSink(sink);

    std::map<std::string, qz_resource_handle_t> node;
    for (const char* h : {"n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7"})
        node[h] = stage.addNode(h);
    auto comment = [&](const std::string& host, const char* text) {
        setComment(stage, node.at(host), text);
    };
    comment("n2", "b");
    comment("n5", "c");

    std::vector<Group> groups;
    auto selectGroup = [&](const char* name, const char* select) {
        groups.push_back(
            {name,
             stage.define({str(node_group::NameId, name), str(node_group::SelectStrId, select)}),
             true, false});
    };
    auto listGroup = [&](const char* name, uint32_t validate, std::vector<const char*> members) {
        List list(members);
        groups.push_back({name,
                          stage.define({str(node_group::NameId, name),
                                        tolmrm_test::u32(node_group::ValidateNodesId, validate),
                                        list.attr(node_group::MemberListId)}),
                          false, validate == 1});
    };
    selectGroup("ALL", "*");
    selectGroup("B", "UserComment == \"b\"");
    selectGroup("C", "UserComment =~ \"c\"");
    selectGroup("NOTB", "UserComment != \"b\" && Hostname =~ \"^n\"");
    listGroup("P", 1, {"n1", "n2", "n6"});
    listGroup("N1", 0, {"zz", "+B", "+C"});
    listGroup("N2", 0, {"+N1", "+NOTB", "n3"});
    listGroup("N3", 1, {"+P", "+B"});
    for (const Group& g : groups)
        sink->groupOf[std::string(reinterpret_cast<const char*>(&g.handle), sizeof g.handle)] =
            g.name;
    auto watch = [&] {
        stage.rmcp->setEventSink(sink);
        for (const Group& g : groups) {
            rm_monitoring_data_t item{node_group::MembershipChangedDynId, 0};
            RMAttributeValueResponse rsp;
            stage.group(g.handle)->startMonitoringResourceAttrs(&rsp, &item, 1);
        }
        sink->take();
        stage.table->take();
    };
    watch();

    struct Step {
        const char* what;
        std::function<void()> act;
        bool removedOrRenamed = false;
        bool quiet = false;  // changes no group's expansion
    };
    const Step steps[] = {
        // A row in the middle newly selected: its name goes where its row is.
        {"n3 joins B", [&] { comment("n3", "b"); }},
        {"n3 leaves B for C", [&] { comment("n3", "bc"); }},
        {"n3 leaves C", [&] { comment("n3", "x"); }},
        {"a node without a comment joins NOTB", [&] { comment("n4", "x"); }},
        {"an attribute change that moves nothing", [&] { comment("n4", "y"); }, false, true},
        {"a new node, the last row", [&] { node["n8"] = stage.addNode("n8"); }},
        {"the last row joins B", [&] { comment("n8", "b"); }},
        {"the first row joins C", [&] { comment("n0", "c"); }},
        {"a member of B and of P renamed", [&] { stage.renameNode(node.at("n2"), "m2"); }, true},
        {"the last row renamed", [&] { stage.renameNode(node.at("n8"), "n9"); }, true},
        {"a member of P removed", [&] { stage.nodes->removeResource(node.at("n1"), 0); }, true},
        {"a member of C removed", [&] { stage.nodes->removeResource(node.at("n5"), 0); }, true},
        {"a removed name defined again", [&] { node["n5"] = stage.addNode("n5"); }},
        {"the new n5 joins C", [&] { comment("n5", "c"); }},
        {"a node renamed out of NOTB", [&] { stage.renameNode(node.at("n7"), "x7"); }, true},
    };
    auto check = [&](const Step& step) {
        SCOPED_TRACE(step.what);
        std::map<std::string, Names> before;
        for (const Group& g : groups) before[g.name] = stage.expanded(g.handle);
        step.act();
        // What a whole recomputation gives: every select string evaluated over the whole node
        // table, then the nesting groups from the stored select-string lists.
        std::vector<std::pair<int, size_t>> order;
        std::vector<std::string> reports, rows;
        for (size_t i = 0; i < groups.size(); ++i) {
            const Group& g = groups[i];
            std::optional<Names> whole;
            {
                nimba::MutexLock lock(stage.groups->groupMutex());
                whole = stage.group(g.handle)->retExpandedMemberList(g.select ? 1 : 0);
            }
            ASSERT_TRUE(whole.has_value()) << g.name;
            Names added, removed;
            const bool differs =
                NodeGroupRcp::getDifference(before[g.name], *whole, &added, &removed) == 1;
            // A list with the same names in another order is not stored.
            EXPECT_EQ(stage.expanded(g.handle), differs ? *whole : before[g.name]) << g.name;
            if (!differs) continue;
            const bool firstPass = g.select || (step.removedOrRenamed && g.validatedList);
            order.push_back({firstPass ? 0 : 1, reports.size()});
            reports.push_back(g.name + " +" + joined(added) + " -" + joined(removed) + " =" +
                              joined(*whole));
            rows.push_back("8 " + g.name + "=" + joined(*whole));
        }
        std::stable_sort(order.begin(), order.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::string> wantReports, wantRows;
        for (const auto& [pass, k] : order) {
            wantReports.push_back(reports[k]);
            wantRows.push_back(rows[k]);
        }
        EXPECT_EQ(wantReports.empty(), step.quiet);
        EXPECT_EQ(sink->take(), wantReports);
        EXPECT_EQ(stage.table->take(), wantRows);
    };
    for (const Step& step : steps) check(step);

    // Rows stored before host names were checked may share a name: a list cannot tell them
    // apart, so a change of one of them is followed by the whole recomputation.
    stage.storeHostnameAsOfOld(node.at("n6"), "n0");
    stage.storeHostnameAsOfOld(node.at("n4"), "n3");
    stage.restart();
    watch();
    const Step shared[] = {
        {"a row sharing its name renamed", [&] { stage.renameNode(node.at("n6"), "q6"); }, true},
        {"a row sharing its name removed", [&] { stage.nodes->removeResource(node.at("n4"), 0); },
         true, true},
        {"the name's other row joins B", [&] { comment("n3", "b"); }},
    };
    for (const Step& step : shared) check(step);
}

// The groups a node's change is followed in are found again after every change of a group: a
// plain list that comes to nest a group, a group defined, a select string changed and a group
// removed between node changes. After each step every group's stored expansion is what a
// whole recomputation gives.
TEST(NodeGroupFollow, GroupsChangedBetweenNodeChangesAreFollowed) {
    tolmrm_test::ensureTrace();
    Stage stage;
    std::map<std::string, qz_resource_handle_t> node;
    for (const char* h : {"n0", "n1", "n2", "n3"}) node[h] = stage.addNode(h);
    auto comment = [&](const char* host, const char* text) {
        setComment(stage, node.at(host), text);
    };
    auto change = [&](const qz_resource_handle_t& g, rm_attribute_value_t a) {
        RMAttributeIdResponse rsp;
        stage.group(g)->setAttributeValues(&rsp, &a, 1);
        for (const RMResponseElement& e : rsp.takeElements())
            EXPECT_EQ(e.error, nullptr) << tolmrm_test::errorText(e.error.get());
    };
    std::map<std::string, std::pair<qz_resource_handle_t, bool>> groups;  // handle, select
    groups["S"] = {stage.define({str(node_group::NameId, "S"),
                                 str(node_group::SelectStrId, "UserComment == \"a\"")}),
                   true};
    List plain({"n1"});
    groups["P"] = {
        stage.define({str(node_group::NameId, "P"), plain.attr(node_group::MemberListId)}), false};
    List nesting({"+S"});
    struct Step {
        const char* what;
        std::function<void()> act;
        std::map<std::string, Names> expected;
    };
    const Step steps[] = {
        {"n1 joins S", [&] { comment("n1", "a"); }, {{"S", {"n1"}}, {"P", {"n1"}}}},
        {"P comes to nest S",
         [&] { change(groups["P"].first, nesting.attr(node_group::MemberListId)); },
         {{"S", {"n1"}}, {"P", {"n1"}}}},
        {"n2 joins S, and so P",
         [&] { comment("n2", "a"); },
         {{"S", {"n1", "n2"}}, {"P", {"n1", "n2"}}}},
        {"T defined",
         [&] {
             groups["T"] = {stage.define({str(node_group::NameId, "T"),
                                          str(node_group::SelectStrId, "UserComment == \"b\"")}),
                            true};
         },
         {{"S", {"n1", "n2"}}, {"P", {"n1", "n2"}}, {"T", {}}}},
        {"n3 joins T",
         [&] { comment("n3", "b"); },
         {{"S", {"n1", "n2"}}, {"P", {"n1", "n2"}}, {"T", {"n3"}}}},
        {"T selects what S selects",
         [&] { change(groups["T"].first, str(node_group::SelectStrId, "UserComment == \"a\"")); },
         {{"S", {"n1", "n2"}}, {"P", {"n1", "n2"}}, {"T", {"n1", "n2"}}}},
        {"n0 joins S and T",
         [&] { comment("n0", "a"); },
         {{"S", {"n0", "n1", "n2"}}, {"P", {"n0", "n1", "n2"}}, {"T", {"n0", "n1", "n2"}}}},
        {"T removed",
         [&] {
             stage.undefine(groups["T"].first);
             groups.erase("T");
         },
         {{"S", {"n0", "n1", "n2"}}, {"P", {"n0", "n1", "n2"}}}},
        {"n3 joins S",
         [&] { comment("n3", "a"); },
         {{"S", {"n0", "n1", "n2", "n3"}}, {"P", {"n0", "n1", "n2", "n3"}}}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        std::map<std::string, Names> stored;
        for (const auto& [name, g] : groups) {
            stored[name] = stage.expanded(g.first);
            nimba::MutexLock lock(stage.groups->groupMutex());
            EXPECT_EQ(stage.group(g.first)->retExpandedMemberList(g.second ? 1 : 0), stored[name])
                << name;
        }
        EXPECT_EQ(stored, step.expected);
    }
}
