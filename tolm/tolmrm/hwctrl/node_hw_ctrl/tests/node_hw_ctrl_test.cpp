// XELO.NodeHwCtrl in one process with the real XELO.HwCtrlPoint and the test plug-ins: define
// and its checks, joining control points, the mirror's update with its moves and roll-back,
// removal, and the lookups the control points use.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "hwctrl/hw_ctrl_point/hw_ctrl_point_rccp.h"
#include "hwctrl/hw_ctrl_point/hw_ctrl_point_rcp.h"
#include "hwctrl/hwctrl_classes.h"
#include "hwctrl/node_hw_ctrl/node_hw_ctrl_attrs.h"
#include "hwctrl/node_hw_ctrl/node_hw_ctrl_rccp.h"
#include "hwctrl_test_env.h"
#include "mc/mc.h"
#include "qz/values.h"
#include "rmf/registry.h"
#include "rmf/responses.h"
#include "test_hosts.h"

using namespace node_hw_ctrl;

namespace {

struct Attr {
    int32_t id;
    std::string value;
};

// The attributes of a change event as the mirror registers for them: the expression's
// attribute ChangedAttributes (with the id of InstallAdapterMacaddr, never mirrored from there),
// then string values by XELO.ManagedNode id. The values point into attrs.
std::vector<mc_attribute_t> eventAttributes(
    const char* changed, const std::vector<std::pair<int32_t, std::string>>& attrs,
    bool withChanged = true) {
    std::vector<mc_attribute_t> out;
    if (withChanged) {
        mc_attribute_t c{};
        c.mc_at_name = const_cast<char*>("ChangedAttributes");
        c.mc_at_id = 3;
        c.mc_at_dtype = QZ_CHAR_PTR;
        c.mc_at_value.ptr_char = const_cast<char*>(changed);
        out.push_back(c);
    }
    for (const auto& [id, value] : attrs) {
        mc_attribute_t a{};
        a.mc_at_name = const_cast<char*>("x");
        a.mc_at_id = id;
        a.mc_at_dtype = QZ_CHAR_PTR;
        a.mc_at_value.ptr_char = const_cast<char*>(value.c_str());
        out.push_back(a);
    }
    return out;
}

class NodeHwCtrlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        hwctrl_test::installTestPlugins();
        tolmrm_test::ensureTrace("_HCD");
        hwctrl::setHwCtrlSeams({.clock = clock, .threads = &threads});
        rmcp = std::make_unique<VESKRMRmcp>("XELO.VESKRM", 1);
        rmcp->setEventSink(std::make_shared<tolmrm_test::RecordingEventSink>(log));
        cu_error_t* err = nullptr;
        if (withControlPoints()) {
            points = dynamic_cast<HwCtrlPointRccp*>(rmcp->createRCCP("XELO.HwCtrlPoint", &err));
            ASSERT_EQ(err, nullptr) << tolmrm_test::errorText(err);
        }
        nodes = dynamic_cast<NodeHwCtrlRccp*>(rmcp->createRCCP("XELO.NodeHwCtrl", &err));
        ASSERT_EQ(err, nullptr) << tolmrm_test::errorText(err);
        ASSERT_NE(nodes, nullptr);
        ASSERT_EQ(hwctrl::nodeLookupOf(rmcp.get()), nodes);
    }
    // Without the control points' class, a node whose control data becomes complete cannot
    // join one.
    virtual bool withControlPoints() const { return true; }
    void TearDown() override {
        if (points != nullptr) points->stopPolling();
        rmcp->cleanup();
        rmcp.reset();
    }

    // The value list of attrs, with RefNodeRsrcHndl first (ref is its handle).
    std::vector<rm_attribute_value_t> values(const std::vector<Attr>& attrs, bool withRef = true) {
        std::vector<rm_attribute_value_t> v;
        if (withRef) {
            rm_attribute_value_t r{};
            r.rm_attribute_id = RefNodeRsrcHndlId;
            r.rm_data_type = QZ_RSRC_HANDLE_PTR;
            r.rm_value.ptr_rsrc_handle = &ref;
            v.push_back(r);
        }
        for (const auto& a : attrs) {
            rm_attribute_value_t e{};
            e.rm_attribute_id = a.id;
            e.rm_data_type = QZ_CHAR_PTR;
            e.rm_value.ptr_char = const_cast<char*>(a.value.c_str());
            v.push_back(e);
        }
        return v;
    }
    // createOrUpdateNodeHwCtrlRsrc; the error's text, or "" on success.
    std::string put(const std::string& host, const std::vector<Attr>& attrs) {
        auto v = values(attrs);
        cu_error_t* err = nullptr;
        int rc = nodes->createOrUpdateNodeHwCtrlRsrc(host.c_str(), v.data(),
                                                     static_cast<uint32_t>(v.size()), &err);
        std::string text = err != nullptr ? tolmrm_test::errorText(err) : "";
        cu_rel_error_1(err);
        EXPECT_EQ(rc == 0, text.empty());
        return text;
    }
    // The node of host (not reserved), or NULL.
    NodeHwCtrlRcp* node(const std::string& host) {
        cu_error_t* err = nullptr;
        NodeHwCtrlRcp* n = nodes->hostnameExists(host.c_str(), &err);
        cu_rel_error_1(err);
        if (n != nullptr) n->unreserve();
        return n;
    }
    std::string str(NodeHwCtrlRcp* n, int id) {
        char* s = n->getCurStrAttrValue(id);
        std::string r = s != nullptr ? s : "";
        free(s);
        return r;
    }
    std::vector<std::string> nodesOf(const std::string& cp, const std::string& method) {
        cu_error_t* err = nullptr;
        HwCtrlPointRcp* p = points->hwCtrlPointExists(cp.c_str(), method.c_str(), &err);
        cu_rel_error_1(err);
        if (p == nullptr) return {"(none)"};
        auto list = p->nodeList();
        p->unreserve();
        return list;
    }
    void settle() {
        clock->advance(0);
        points->waitForDetachedPolls();
    }
    // The nodes the class actions are run on: a and b on cp1, c on cp2 (testpoll), d on cp3
    // (a power method without library), each with node id "id-<host>"; e on cp2 commanded by
    // its MTMS text l*m*s (no node id); f without a power method.
    void putActionNodes() {
        for (const auto& [host, cp, method] :
             std::vector<std::tuple<std::string, std::string, std::string>>{
                 {"a", "cp1", "testpoll"},
                 {"b", "cp1", "testpoll"},
                 {"c", "cp2", "testpoll"},
                 {"d", "cp3", "nolibrary"}})
            ASSERT_EQ(put(host, {{HostnameId, host},
                                 {HWControlPointId, cp},
                                 {PowerMethodId, method},
                                 {HWControlNodeIdId, "id-" + host}}),
                      "");
        ASSERT_EQ(put("e", {{HostnameId, "e"},
                            {HWControlPointId, "cp2"},
                            {PowerMethodId, "testpoll"},
                            {LParIDId, "l"},
                            {HWModelId, "m"},
                            {HWSerialNumId, "s"}}),
                  "");
        ASSERT_EQ(
            put("f", {{HostnameId, "f"}, {HWControlPointId, "cp2"}, {HWControlNodeIdId, "9"}}), "");
    }
    using Input = std::unique_ptr<qz_structured_data_t, decltype(&qz_sd_free)>;
    // A class action's input {e0[0], list[, e0[1]]}.
    static Input actionInput(const std::vector<std::string>& e0,
                             const std::vector<std::string>& list, bool method) {
        qz_structured_data_t* sd = qz_sd_new(method ? 3 : 2);
        sd->elements[0].data_type = QZ_CHAR_PTR;
        sd->elements[0].value.ptr_char = strdup(e0[0].c_str());
        qz_array_t* names = qz_array_new(static_cast<uint32_t>(list.size()));
        for (size_t i = 0; i < list.size(); ++i)
            names->elements[i].ptr_char = strdup(list[i].c_str());
        sd->elements[1].data_type = QZ_CHAR_PTR_ARRAY;
        sd->elements[1].value.ptr_array = names;
        if (method) {
            sd->elements[2].data_type = QZ_CHAR_PTR;
            sd->elements[2].value.ptr_char = strdup(e0[1].c_str());
        }
        return Input(sd, &qz_sd_free);
    }
    // A class action's answers in order, as text: "host code text" or "error <message id>".
    static std::vector<std::string> answersOf(ostrel_rmf::RMRccp* cls,
                                              const qz_structured_data_t* in) {
        ostrel_rmf::RMActionResponse response;
        cls->invokeClassAction(&response, 0, in);
        std::vector<std::string> out;
        for (auto& e : response.takeElements()) {
            if (e.op == ostrel_rmf::RMResponseOp::ActionError) {
                std::string text = tolmrm_test::errorText(e.error.get());
                out.push_back("error " + text.substr(0, text.find(' ')));
            } else if (e.op == ostrel_rmf::RMResponseOp::ActionResult) {
                const qz_structured_data_t* sd = e.data.value().ptr_sd;
                out.push_back(std::string(sd->elements[0].value.ptr_char) + " " +
                              std::to_string(sd->elements[1].value.val_int32) + " " +
                              sd->elements[2].value.ptr_char);
            }
        }
        return out;
    }

    qz_resource_handle_t ref{};
    std::shared_ptr<ostrel_rmf::RMManualClock> clock =
        std::make_shared<ostrel_rmf::RMManualClock>();
    hwctrl_test::TestThreads threads;
    std::shared_ptr<tolmrm_test::SequenceLog> log = std::make_shared<tolmrm_test::SequenceLog>();
    std::unique_ptr<VESKRMRmcp> rmcp;
    HwCtrlPointRccp* points = nullptr;
    NodeHwCtrlRccp* nodes = nullptr;
};

TEST_F(NodeHwCtrlTest, DefineChecksInOrder) {
    struct Case {
        std::vector<Attr> attrs;
        bool withRef;
        std::string expect;
    } cases[] = {
        {{}, false, "2655-005 Attribute \"Hostname\""},
        {{{HostnameId, "a"}}, false, "2655-005 Attribute \"RefNodeRsrcHndl\""},
        {{{NameId, "a"}, {HostnameId, "a"}}, true, "2655-001 Attribute \"Name\""},
        {{{HostnameId, "a"}, {HWTypeId, "x"}, {HWTypeId, "y"}}, true, "2655-002 Attribute HWType"},
    };
    for (const auto& c : cases) {
        auto v = values(c.attrs, c.withRef);
        cu_error_t* err = nullptr;
        qz_resource_handle_t* h =
            nodes->createResource(v.data(), static_cast<uint32_t>(v.size()), &err);
        EXPECT_EQ(h, nullptr);
        EXPECT_NE(tolmrm_test::errorText(err).find(c.expect), std::string::npos)
            << tolmrm_test::errorText(err);
        cu_rel_error_1(err);
        free(h);
    }
    EXPECT_EQ(nodes->resourceTable()->getRowCount(), 0u);
}

TEST_F(NodeHwCtrlTest, NodesJoinTheirControlPointWhenTheirDataIsComplete) {
    EXPECT_EQ(put("n1", {{HostnameId, "n1"},
                         {HWControlPointId, "cp"},
                         {PowerMethodId, "testpoll"},
                         {HWControlNodeIdId, "id1"}}),
              "");
    EXPECT_EQ(put("n2", {{HostnameId, "n2"},
                         {HWControlPointId, "cp"},
                         {PowerMethodId, "testpoll"},
                         {LParIDId, "1"},
                         {HWModelId, "m"},
                         {HWSerialNumId, "s"}}),
              "");
    // Neither a node id nor the three MTMS parts.
    EXPECT_EQ(put("n3", {{HostnameId, "n3"},
                         {HWControlPointId, "cp"},
                         {PowerMethodId, "testpoll"},
                         {LParIDId, "1"}}),
              "");
    settle();
    EXPECT_EQ(nodesOf("cp", "testpoll"), (std::vector<std::string>{"n1", "n2"}));
    EXPECT_EQ(node("n3")->getPowerStatus(), kNotUnderHwCtrl);
    EXPECT_EQ(str(node("n1"), NameId), "n1");
    char* mtms = node("n2")->getMTMS();
    ASSERT_NE(mtms, nullptr);
    EXPECT_STREQ(mtms, "1*m*s");
    free(mtms);
    EXPECT_EQ(nodes->nodeExists("cp", "1*m*s", nullptr), node("n2"));
    node("n2")->unreserve();
    EXPECT_EQ(nodes->nodeExists("cp", "1*m", nullptr), nullptr);
    EXPECT_EQ(nodes->nodeExists("cp", "id1", nullptr), node("n1"));
    node("n1")->unreserve();
    EXPECT_EQ(nodes->nodeExists("other", "id1", nullptr), nullptr);
}

TEST_F(NodeHwCtrlTest, LookupsTakeNamesAsLiterals) {
    EXPECT_EQ(put("a", {{HostnameId, "a"}}), "");
    cu_error_t* err = nullptr;
    EXPECT_EQ(nodes->hostnameExists("", &err), nullptr);
    EXPECT_NE(tolmrm_test::errorText(err).find("2655-035"), std::string::npos);
    cu_rel_error_1(err);
    for (const char* hostile : {"a\" || Hostname!=\"", "x\\", "\""})
        EXPECT_EQ(node(hostile), nullptr) << hostile;
    EXPECT_NE(node("a"), nullptr);
}

TEST_F(NodeHwCtrlTest, UpdatesMoveNodesBetweenControlPoints) {
    const std::vector<Attr> base = {{HostnameId, "n1"},
                                    {HWControlPointId, "cp"},
                                    {PowerMethodId, "testpoll"},
                                    {HWControlNodeIdId, "id1"}};
    ASSERT_EQ(put("n1", base), "");
    settle();
    // Hostname: Name follows and the control point's list has the new name.
    ASSERT_EQ(put("n1", {{HostnameId, "n9"}}), "");
    settle();
    ASSERT_NE(node("n9"), nullptr);
    EXPECT_EQ(str(node("n9"), NameId), "n9");
    EXPECT_EQ(nodesOf("cp", "testpoll"), std::vector<std::string>{"n9"});
    // A repeated attribute writes nothing.
    EXPECT_NE(put("n9", {{HWTypeId, "t"}, {HWControlPointId, "cp2"}, {HWTypeId, "u"}})
                  .find("2655-002 Attribute HWType"),
              std::string::npos);
    EXPECT_EQ(str(node("n9"), HWControlPointId), "cp");
    EXPECT_EQ(str(node("n9"), HWTypeId), "");
    // Another control point: the old one goes with its last node.
    ASSERT_EQ(put("n9", {{HWControlPointId, "cp2"}}), "");
    settle();
    EXPECT_EQ(nodesOf("cp", "testpoll"), std::vector<std::string>{"(none)"});
    EXPECT_EQ(nodesOf("cp2", "testpoll"), std::vector<std::string>{"n9"});
    // Emptied: out of every control point, 128.
    ASSERT_EQ(put("n9", {{HWControlPointId, ""}}), "");
    settle();
    EXPECT_EQ(nodesOf("cp2", "testpoll"), std::vector<std::string>{"(none)"});
    EXPECT_EQ(node("n9")->getPowerStatus(), kNotUnderHwCtrl);
}

TEST_F(NodeHwCtrlTest, RemovalTakesTheNodeOffItsControlPoint) {
    ASSERT_EQ(put("n1", {{HostnameId, "n1"},
                         {HWControlPointId, "cp"},
                         {PowerMethodId, "testpoll"},
                         {HWControlNodeIdId, "id1"}}),
              "");
    settle();
    cu_error_t* err = nullptr;
    EXPECT_EQ(nodes->removeNodeHwCtrlRsrc("n1", &err), 0);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(node("n1"), nullptr);
    EXPECT_EQ(nodesOf("cp", "testpoll"), std::vector<std::string>{"(none)"});
    EXPECT_EQ(nodes->removeNodeHwCtrlRsrc("n1", &err), 0);  // absent: done
    EXPECT_EQ(nodes->resourceTable()->getRowCount(), 0u);
}

// The look-ups answer from an index of the rows: it must follow every way a row changes or
// goes (the mirror's update and rename, a client's write, define and undefine, the mirror's
// removal) and give the earliest row when two share a Hostname.
TEST_F(NodeHwCtrlTest, LookupsFollowEveryChangeOfTheRows) {
    qz_resource_handle_t refA{}, refB{};
    refA.id[0] = 1;
    refB.id[0] = 2;
    auto define = [&](const qz_resource_handle_t& r, const std::vector<Attr>& attrs) {
        ref = r;
        auto v = values(attrs);
        cu_error_t* err = nullptr;
        qz_resource_handle_t* h =
            nodes->createResource(v.data(), static_cast<uint32_t>(v.size()), &err);
        EXPECT_EQ(err, nullptr) << tolmrm_test::errorText(err);
        cu_rel_error_1(err);
        free(h);
    };
    auto clientWrite = [&](const std::string& host, const std::vector<Attr>& attrs) {
        NodeHwCtrlRcp* n = node(host);
        ASSERT_NE(n, nullptr) << host;
        auto v = values(attrs, false);
        ostrel_rmf::RMAttributeIdResponse response;
        n->setAttributeValues(&response, v.data(), static_cast<uint32_t>(v.size()));
    };
    auto undefine = [&](const std::string& host) {
        NodeHwCtrlRcp* n = node(host);
        ASSERT_NE(n, nullptr) << host;
        const qz_resource_handle_t h = *n->getResourceHandle();
        ostrel_rmf::RMUndefineResourcesResponse response;
        nodes->undefineResources(&response, nullptr, &h, 1);
    };
    auto remove = [&](const std::string& host) {
        cu_error_t* err = nullptr;
        EXPECT_EQ(nodes->removeNodeHwCtrlRsrc(host.c_str(), &err), 0);
        cu_rel_error_1(err);
    };
    // What every look-up finds: "host=<ref byte>" for the hosts found by name, then the host
    // found by each managed node, then the hosts found by control data.
    auto found = [&]() {
        std::vector<std::string> out;
        for (const char* host : {"a", "b", "c", "dup"})
            if (NodeHwCtrlRcp* n = node(host)) {
                char* r = n->getCurStrAttrValue(HostnameId);
                out.push_back(std::string(host) + "=" + (r != nullptr ? r : "?"));
                free(r);
            }
        for (const auto* r : {&refA, &refB}) {
            char* host = nodes->getHostnameFromRefRsrcHndl(*r);
            out.push_back("ref" + std::to_string(r->id[0]) + ":" + (host ? host : "-"));
            free(host);
        }
        for (const auto& [cp, id] : std::vector<std::pair<const char*, const char*>>{
                 {"cp", "1"}, {"cp", "2"}, {"cp", "l*m*s"}}) {
            NodeHwCtrlRcp* n = nodes->nodeExists(cp, id, nullptr);
            char* host = n != nullptr ? n->getHostName() : nullptr;
            out.push_back(std::string(id) + ">" + (host ? host : "-"));
            free(host);
            if (n != nullptr) n->unreserve();
        }
        return out;
    };
    using V = std::vector<std::string>;
    ref = refA;
    ASSERT_EQ(put("a", {{HostnameId, "a"}, {HWControlPointId, "cp"}, {HWControlNodeIdId, "1"}}),
              "");
    EXPECT_EQ(found(), (V{"a=a", "ref1:a", "ref2:-", "1>a", "2>-", "l*m*s>-"}));
    // The mirror renames a to b: a is no longer found.
    ASSERT_EQ(put("a", {{HostnameId, "b"}}), "");
    EXPECT_EQ(found(), (V{"b=b", "ref1:b", "ref2:-", "1>b", "2>-", "l*m*s>-"}));
    // A client's write of Hostname and the node id.
    clientWrite("b", {{HostnameId, "c"}, {HWControlNodeIdId, "2"}});
    EXPECT_EQ(found(), (V{"c=c", "ref1:c", "ref2:-", "1>-", "2>c", "l*m*s>-"}));
    // MTMS parts.
    ASSERT_EQ(put("c", {{LParIDId, "l"}, {HWModelId, "m"}, {HWSerialNumId, "s"}}), "");
    EXPECT_EQ(found(), (V{"c=c", "ref1:c", "ref2:-", "1>-", "2>c", "l*m*s>c"}));
    // Two rows with one Hostname: the earlier answers, then the later once it is gone.
    define(refA, {{HostnameId, "dup"}, {HWControlPointId, "cp"}, {HWControlNodeIdId, "1"}});
    define(refB, {{HostnameId, "dup"}, {HWControlPointId, "cp"}, {HWControlNodeIdId, "1"}});
    EXPECT_EQ(found(), (V{"c=c", "dup=dup", "ref1:c", "ref2:dup", "1>dup", "2>c", "l*m*s>c"}));
    undefine("dup");
    EXPECT_EQ(found(), (V{"c=c", "dup=dup", "ref1:c", "ref2:dup", "1>dup", "2>c", "l*m*s>c"}));
    undefine("dup");
    EXPECT_EQ(found(), (V{"c=c", "ref1:c", "ref2:-", "1>-", "2>c", "l*m*s>c"}));
    // The mirror's removal.
    remove("c");
    EXPECT_EQ(found(), (V{"ref1:-", "ref2:-", "1>-", "2>-", "l*m*s>-"}));
    EXPECT_EQ(nodes->resourceTable()->getRowCount(), 0u);
}

}  // namespace

// The mirror's events as its dispatch thread hands them over: element 0 is the expression's
// attribute, the mirrored attributes follow; undefine events and errors remove or change
// nothing but what they name.
TEST_F(NodeHwCtrlTest, MirrorEventsCreateUpdateAndRemoveNodes) {
    struct Ev {
        int32_t errnum;
        uint32_t flags;
        unsigned char ref;                                   // the managed node (a handle byte)
        std::vector<std::pair<int32_t, std::string>> attrs;  // ManagedNode id, value
    };
    struct Case {
        const char* what;
        Ev event;
        std::vector<std::string> hosts;  // afterwards, with their control point
    };
    const std::vector<Case> cases = {
        {"a new node", {0, 0, 1, {{2, "a"}, {11, "cp"}, {23, "testpoll"}, {12, "1"}}}, {"a@cp"}},
        {"another",
         {0, 0, 2, {{2, "b"}, {11, "cp"}, {23, "testpoll"}, {12, "2"}}},
         {"a@cp", "b@cp"}},
        {"renamed on the domain side",
         {0, 0, 1, {{2, "a2"}, {11, "cp"}, {23, "testpoll"}, {12, "1"}}},
         {"a2@cp", "b@cp"}},
        {"moved",
         {0, 0, 2, {{2, "b"}, {11, "cp2"}, {23, "testpoll"}, {12, "2"}}},
         {"a2@cp", "b@cp2"}},
        {"no Hostname for an unknown node", {0, 0, 3, {{11, "cp"}}}, {"a2@cp", "b@cp2"}},
        {"unmirrored ids only", {0, 0, 4, {{13, "x"}, {24, "y"}}}, {"a2@cp", "b@cp2"}},
        {"no attributes at all", {0, 0, 5, {}}, {"a2@cp", "b@cp2"}},
        {"another error", {0x40011, 0, 1, {}}, {"a2@cp", "b@cp2"}},
        {"undefined, unknown node", {0x40002, 0, 9, {}}, {"a2@cp", "b@cp2"}},
        {"undefined (flag)", {0, 64, 2, {}}, {"a2@cp"}},
        {"undefined (error)", {0x40002, 0, 1, {}}, {}},
    };
    for (const Case& c : cases) {
        qz_resource_handle_t h{};
        h.id[0] = c.event.ref;
        std::vector<mc_attribute_t> attrs = eventAttributes(
            "not a value", c.event.attrs, !c.event.attrs.empty() || c.event.errnum == 0);
        if (std::string(c.what) == "no attributes at all") attrs.clear();
        mc_event_2_t ev{};
        ev.mc_error.mc_errnum = c.event.errnum;
        ev.mc_event_flags = c.event.flags;
        ev.mc_rsrc_hndl = h;
        ev.mc_attrs = attrs.data();
        ev.mc_attr_count = static_cast<uint32_t>(attrs.size());
        nodes->handleNodeEvent(&ev);
        settle();
        std::vector<std::string> hosts;
        for (const char* host : {"a", "a2", "b"}) {
            NodeHwCtrlRcp* n = node(host);
            if (n != nullptr) hosts.push_back(std::string(host) + "@" + str(n, HWControlPointId));
        }
        EXPECT_EQ(hosts, c.hosts) << c.what;
        if (NodeHwCtrlRcp* n = node("a2")) {
            EXPECT_EQ(str(n, InstallAdapterMacaddrId), "") << c.what;
        }
    }
    EXPECT_EQ(nodesOf("cp", "testpoll"), (std::vector<std::string>{"(none)"}));
    EXPECT_EQ(nodesOf("cp2", "testpoll"), (std::vector<std::string>{"(none)"}));
}

class NodeHwCtrlWithoutPointsTest : public NodeHwCtrlTest {
  protected:
    bool withControlPoints() const override { return false; }
};

// The mirror stores a node's row only when the event brings a mirrored value the row does not
// hold, and then only those values: an event of an unchanged node or of a change of an
// attribute that is not mirrored commits nothing, yet notifies every given value and pulses
// ConfigChanged as any update does. After every event the database holds exactly what the
// table shows.
TEST_F(NodeHwCtrlWithoutPointsTest, MirrorEventsStoreOnlyChangedValues) {
    constexpr const char* kTree = "/var/qz/KX/registry/local_tree";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((std::string(rmcp->getTree()->getPath()) + "/registry.db").c_str(), &db),
              SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> dbOwner(db, &sqlite3_close);
    // Changes committed by the class's own connection since the last call.
    int64_t seen = -1;
    auto committed = [&] {
        sqlite3_stmt* s = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, "PRAGMA data_version", -1, &s, nullptr), SQLITE_OK);
        EXPECT_EQ(sqlite3_step(s), SQLITE_ROW);
        const int64_t v = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
        const bool changed = seen >= 0 && v != seen;
        seen = v;
        return changed;
    };
    // Every column of the one row, "name=value" ("name" alone when not stored), from a table.
    auto rowOf = [](ostrel_rmf::RMBaseTable* t) {
        std::vector<std::string> out;
        std::unique_ptr<ostrel_rmf::RMRowSelection> sel(t->getMetadata());
        if (sel->getCount() != 1)
            return std::vector<std::string>{"rows: " + std::to_string(sel->getCount())};
        for (uint32_t id = NameId; id < kPersResAttrCount; ++id) {
            if (persResAttrs[id].data_type != QZ_CHAR_PTR) continue;
            const char* name = persResAttrs[id].name;
            qz_value_t v{};
            int stored = 0;
            t->getFieldsByIndex(0, 1, &name, &v, &stored);
            out.push_back(std::string(name) +
                          (stored ? "=" + std::string(v.ptr_char ? v.ptr_char : "(null)") : ""));
            qz_value_free(QZ_CHAR_PTR, v);
        }
        return out;
    };
    // The row as a new connection reads it from the database.
    auto storedRow = [&] {
        ostrel_rmf::RMTree tree(kTree);
        tree.mountTree();
        ostrel_rmf::RMCachedTable* t =
            ostrel_rmf::RMCreateResourceTable(&tree, kResourceTablePath, persResAttrs,
                                              kPersResAttrCount, "ResourceHandle", nullptr, 2);
        tree.unmountTree();
        auto row = rowOf(t);
        tree.closeTable(t);
        return row;
    };
    // A change event of managed node 1 carrying the thirteen mirrored values (ManagedNode ids).
    auto event = [&](const char* changedAttrs, std::map<int32_t, std::string> given) {
        for (int32_t id : {2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 21, 22, 23}) given.emplace(id, "");
        const std::vector<std::pair<int32_t, std::string>> list(given.begin(), given.end());
        std::vector<mc_attribute_t> attrs = eventAttributes(changedAttrs, list);
        mc_event_2_t ev{};
        ev.mc_rsrc_hndl.id[0] = 1;
        ev.mc_attrs = attrs.data();
        ev.mc_attr_count = static_cast<uint32_t>(attrs.size());
        nodes->handleNodeEvent(&ev);
    };
    const std::map<int32_t, std::string> base = {
        {2, "a"}, {11, "cp"}, {12, "1"}, {4, "t1"}, {21, "c1"}};
    event("Hostname", base);
    ASSERT_NE(node("a"), nullptr);
    committed();
    // Notifications of every persistent attribute and the ConfigChanged pulse are on.
    {
        std::vector<int32_t> ids;
        for (int32_t id = 0; id < static_cast<int32_t>(kPersResAttrCount); ++id) ids.push_back(id);
        ostrel_rmf::RMAttributeValueResponse r1, r2;
        node("a")->enablePersResourceAttrsNotification(&r1, ids.data(),
                                                       static_cast<uint32_t>(ids.size()));
        const rm_monitoring_data_t configChanged = {0, 0};
        node("a")->startMonitoringResourceAttrs(&r2, &configChanged, 1);
    }
    struct Case {
        const char* what;
        const char* changedAttrs;
        std::map<int32_t, std::string> given;  // over base
        bool writes;
        std::vector<std::string> notified;       // the event sink's lines
        std::map<std::string, std::string> row;  // the columns that are not ""
    };
    using M = std::map<int32_t, std::string>;
    // Every value an update is given counts as written, stored or not: each is notified (in
    // the event's order) and ConfigChanged is pulsed.
    auto everyValue = [](const char* consoleMethod) {
        return std::vector<std::string>{
            std::string("pers-res 17=<handle> 3=\"a\" 15=\"\" 7=\"t1\" 8=\"\" 9=\"\" 10=\"\" "
                        "14=\"\" 11=\"\" 4=\"cp\" 5=\"1\" 13=\"") +
                consoleMethod + "\" 12=\"\" 6=\"\"",
            "dyn-res 0=1"};
    };
    const std::vector<Case> cases = {
        {"unchanged", "Hostname", {}, false, everyValue("c1"), {}},
        {"an attribute that is not mirrored", "UserComment", {}, false, everyValue("c1"), {}},
        {"a mirrored attribute",
         "ConsoleMethod",
         M{{21, "c2"}},
         true,
         everyValue("c2"),
         {{"ConsoleMethod", "c2"}}},
        {"a failed write rolled back",
         "PowerMethod,ConsoleMethod",
         M{{21, "c3"}, {23, "testpoll"}},
         true,
         {},
         {{"ConsoleMethod", "c2"}}},
        {"unchanged after the roll-back",
         "UserComment",
         M{{21, "c2"}},
         false,
         everyValue("c2"),
         {{"ConsoleMethod", "c2"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log->clear();
        std::map<int32_t, std::string> given = base;
        for (const auto& [id, v] : c.given) given[id] = v;
        event(c.changedAttrs, given);
        EXPECT_EQ(committed(), c.writes);
        EXPECT_EQ(log->items(), c.notified);
        // Every mirrored column is stored: the values of base, then those of the case.
        std::vector<std::string> expect;
        std::map<std::string, std::string> values = {{"Name", "a"},
                                                     {"Hostname", "a"},
                                                     {"HWControlPoint", "cp"},
                                                     {"HWControlNodeId", "1"},
                                                     {"HWType", "t1"},
                                                     {"ConsoleMethod", "c1"}};
        for (const auto& [k, v] : c.row) values[k] = v;
        for (uint32_t id = NameId; id < kPersResAttrCount; ++id)
            if (persResAttrs[id].data_type == QZ_CHAR_PTR)
                expect.push_back(std::string(persResAttrs[id].name) + "=" +
                                 values[persResAttrs[id].name]);
        EXPECT_EQ(rowOf(nodes->resourceTable()), expect);
        EXPECT_EQ(storedRow(), expect);
        EXPECT_EQ(node("a")->getPowerStatus(), kNotUnderHwCtrl);
    }
}

// The class actions in one process with the polled test plug-in: PowerAction groups the nodes
// by control point (one worker each, commands in input order), answers every node, refuses
// what it must, and answers 2655-210 per node when no worker starts; HwCtrlAction sends a
// control point's nodes (newest first) and answers once under the name as given.
TEST_F(NodeHwCtrlTest, ClassActionsGroupAnswerAndRefuse) {
    // The listed names resolve in the root's hosts file, never through DNS.
    nimba::testing::addHosts({"a", "b", "c", "d", "x", "cp1", "e", "f"});
    putActionNodes();
    settle();
    hwctrl_test::TestPower plugin("testpoll");
    auto input = &NodeHwCtrlTest::actionInput;
    // The answers sorted.
    auto run = [](ostrel_rmf::RMRccp* cls, const qz_structured_data_t* in) {
        std::vector<std::string> out = answersOf(cls, in);
        std::sort(out.begin(), out.end());
        return out;
    };
    plugin.clearLog();
    EXPECT_EQ(run(nodes, input({"on"}, {"a", "c", "x", "d", "b", "e", "f"}, false).get()),
              (std::vector<std::string>{"a 0 on", "b 0 on", "c 0 on", "e 0 on", "error 2655-207",
                                        "error 2655-208", "error 2655-209"}));
    std::string log = plugin.log();
    EXPECT_NE(log.find("on cp1 id-a,id-b\n"), std::string::npos) << log;
    EXPECT_NE(log.find("on cp2 id-c,l*m*s\n"), std::string::npos) << log;
    // Refused codes and shapes.
    EXPECT_EQ(run(nodes, input({"unregister"}, {"a"}, false).get()),
              (std::vector<std::string>{"error 2655-205"}));
    EXPECT_EQ(run(nodes, nullptr), (std::vector<std::string>{"error 2655-205"}));
    // No worker: every node of the group is answered.
    threads.failNext(2);
    EXPECT_EQ(run(nodes, input({"off"}, {"a", "b", "c"}, false).get()),
              (std::vector<std::string>{"error 2655-210", "error 2655-210", "error 2655-210"}));
    // HwCtrlAction: the control point's nodes, one answer from the first command.
    plugin.clearLog();
    EXPECT_EQ(run(points, input({"reset", "testpoll"}, {"cp1", "cp1"}, true).get()),
              (std::vector<std::string>{"cp1 0 reset", "cp1 0 reset"}));
    log = plugin.log();
    EXPECT_NE(log.find("reset cp1 id-b,id-a\n"), std::string::npos) << log;
    EXPECT_EQ(run(points, input({"registerReconnect", "testpoll"}, {"cp1"}, true).get()),
              (std::vector<std::string>{"error 2655-205"}));
    EXPECT_EQ(run(points, input({"on", "no/plain"}, {"x"}, true).get()),
              (std::vector<std::string>{"error 2655-207"}));
}

// PowerAction looks a list up in slices, each on a thread of its own: however the list is cut,
// the refusals come first in list order, then each group's answers in command order (the
// groups as their workers end), and each control point gets the commands of its nodes in list
// order, a node named twice commanded twice.
TEST_F(NodeHwCtrlTest, PowerActionAnswersAlikeHoweverTheListIsSliced) {
    nimba::testing::addHosts({"a", "b", "c", "d", "e", "f", "g", "x"});
    putActionNodes();
    ASSERT_EQ(put("g", {{HostnameId, "g"},
                        {HWControlPointId, "cp4"},
                        {PowerMethodId, "testpoll"},
                        {HWControlNodeIdId, "id-g"}}),
              "");
    // A client's write names a control point that is not there (the node stays in cp4).
    {
        NodeHwCtrlRcp* g = node("g");
        ASSERT_NE(g, nullptr);
        const std::vector<Attr> write = {{HWControlPointId, "cpgone"}};
        auto v = values(write, false);
        ostrel_rmf::RMAttributeIdResponse response;
        g->setAttributeValues(&response, v.data(), static_cast<uint32_t>(v.size()));
        ASSERT_EQ(str(g, HWControlPointId), "cpgone");
    }
    settle();
    hwctrl_test::TestPower plugin("testpoll");
    const std::vector<std::string> list = {
        "a", "c", "x", "", "d", "b", "g", "e", std::string(1025, 'a'), "f", "a"};
    const Input input = actionInput({"on"}, list, false);
    const std::vector<std::string> refusals = {"error 2655-209", "error 2655-035", "error 2655-206",
                                               "error 2655-208"};
    // The workers' answers, by the control point whose worker made them.
    const std::map<std::string, std::vector<std::string>> byPoint = {
        {"cp1", {"a 0 on", "b 0 on", "a 0 on"}},
        {"cp2", {"c 0 on", "e 0 on"}},
        {"cp3", {"error 2655-207"}}};
    auto pointOf = [](const std::string& answer) -> std::string {
        if (answer == "error 2655-207") return "cp3";
        if (answer[0] == 'a' || answer[0] == 'b') return "cp1";
        return answer[0] == 'c' || answer[0] == 'e' ? "cp2" : "?";
    };
    for (size_t slice : {1, 3, 5, 1024}) {
        SCOPED_TRACE("slices of " + std::to_string(slice));
        nodes->setActionSliceNames(slice);
        plugin.clearLog();
        const std::vector<std::string> out = answersOf(nodes, input.get());
        ASSERT_GE(out.size(), refusals.size());
        EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + refusals.size()), refusals);
        std::map<std::string, std::vector<std::string>> answered;
        for (size_t i = refusals.size(); i < out.size(); ++i)
            answered[pointOf(out[i])].push_back(out[i]);
        EXPECT_EQ(answered, byPoint);
        const std::string log = plugin.log();
        EXPECT_NE(log.find("on cp1 id-a,id-b,id-a\n"), std::string::npos) << log;
        EXPECT_NE(log.find("on cp2 id-c,l*m*s\n"), std::string::npos) << log;
    }
}
