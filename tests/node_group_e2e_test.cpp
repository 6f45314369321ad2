// XELO.NodeGroup through WBX against the running domain daemon, with managed nodes defined:
// every define and change error in its order with its id and message, member lists with
// nested groups and their expansions, select-string groups, cycles and nested groups refused,
// ValidateNodes 0 and 1, the actions GetMembers, AddMembers and RemMembers with their errors,
// the MembershipChanged events a watcher receives after a node is defined (the select group
// before the group that nests it), the member lists a node removal and a rename rewrite,
// the expansions after a restart that followed a SIGKILL, the distributed group table, and
// concurrent defines of one name and member-list changes racing node renames.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cu/cu.h"
#include "mc/mc.h"
#include "qz/values.h"
#include "wbx_harness.h"

using namespace wbxtest;

namespace {

const char* kClass = "XELO.NodeGroup";
const char* kNodes = "XELO.ManagedNode";

// Takes the arguments by value so that the command path can be put in front of them without
// touching the caller's vector. Exit status, standard output and standard error come back together
// in the CommandRun.
CommandRun wbx(std::vector<std::string> args) {
    args.insert(args.begin(), wbxCliPath());
    return runCommand(args);
}

bool contains(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

// Lower-case hex without leading zeros, the form expectRefused looks for in the error text: 259
// gives "0x103". The cast makes a negative number print as its 32-bit two's complement.
std::string hex(int32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%x", static_cast<unsigned>(v));
    return b;
}

std::unique_ptr<Process> startDaemon() {
    auto p = std::make_unique<Process>(std::vector<std::string>{NG_TEST_DAEMON});
    // The wait also ends when the process dies, so a daemon that exits at startup does not use up
    // the whole timeout. That case passes here and is caught by the running check that follows.
    EXPECT_TRUE(waitUntil([&] { return classServed(kClass) || !p->running(); }))
        << "the domain daemon did not attach";
    EXPECT_TRUE(p->running());
    return p;
}

// Returns only once the class is no longer served. Without that wait a following startDaemon could
// take the old daemon's registration for the new one's and let the test go on too early.
void stopDaemon(std::unique_ptr<Process>& p, int sig) {
    p->stop(sig);
    p.reset();
    EXPECT_TRUE(waitUntil([] { return !classServed(kClass); }));
}

// The platform and the daemon, with the nodes named.
struct Stage {
    // The order matters: the daemon attaches to the platform, and nodes can be defined only once
    // the daemon serves its classes. The hosts are defined one after another, and select-string
    // expansions list them in that order.
    explicit Stage(std::vector<std::string> hosts = {}) {
        wbxd = startWbxd();
        daemon = startDaemon();
        for (const std::string& h : hosts) addNode(h);
    }
    // ASSERT_EQ returns from this function only. The calling test records the fatal failure but
    // carries on with the node missing.
    void addNode(const std::string& host, const std::string& hwType = "") {
        std::vector<std::string> args = {"define", kNodes, "Hostname=" + host};
        if (!hwType.empty()) args.push_back("HWType=" + hwType);
        CommandRun r = wbx(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // Declared before daemon, so it is destroyed after it: members go in reverse order, and the
    // daemon's Process ends while the platform's still exists.
    std::unique_ptr<Process> wbxd;
    std::unique_ptr<Process> daemon;
};

// Defines a group; the command's output (the handle) on success.
CommandRun defineGroup(std::vector<std::string> attrs) {
    attrs.insert(attrs.begin(), {"define", kClass});
    return wbx(attrs);
}
std::string mustDefine(std::vector<std::string> attrs) {
    CommandRun r = defineGroup(attrs);
    EXPECT_EQ(r.status, 0) << r.err;
    // Cuts 41 characters from offset 8, which needs at least 8 + 41 = 49 characters of output.
    // Shorter output, as after a failed define, yields an empty string instead of an exception
    // from substr.
    return r.out.size() >= 49 ? r.out.substr(8, 41) : "";
}

// Builds a select string that matches the name literally. Quotes and backslashes are escaped, so a
// name such as a"b becomes Name == "a\"b" and cannot end the string literal early.
std::string byName(const std::string& name) {
    std::string q = "\"";
    for (char c : name) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return "Name == " + q + "\"";
}

// One attribute of the group named name, as the JSON listing shows it.
std::string attrOf(const std::string& name, const std::string& attr) {
    // Asks for a single attribute, so the value is the text between its key and the closing "}}"
    // of the listing. For ValidateNodes the result is the bare text 1, for a list it is the whole
    // bracketed JSON array.
    CommandRun r = wbx({"--json", "list", kClass, "-s", byName(name), "-a", attr});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string key = "\"" + attr + "\": ";
    size_t at = r.out.find(key);
    // A missing key gives a marker holding the full output, which equals no expected value and
    // shows in the failure message what was listed.
    if (at == std::string::npos) return "<none: " + r.out + ">";
    size_t end = r.out.find("}}", at);
    return r.out.substr(at + key.size(), end - at - key.size());
}

// The selection has to come before the attributes, so the fixed words are inserted in front of the
// caller's list. The same holds for the action input in invoke.
CommandRun change(const std::string& name, std::vector<std::string> attrs) {
    attrs.insert(attrs.begin(), {"change", kClass, "-s", byName(name)});
    return wbx(attrs);
}

CommandRun invoke(const std::string& name, const std::string& action,
                  std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"invoke", kClass, action, "-s", byName(name)});
    return wbx(args);
}

// A refusal means exit status 1, the error number in hex and the message id, the last two on
// standard error. For 261 the text must contain "(error 0x105)". The checks do not stop the test,
// so a table of cases reports all its mismatches in one run.
void expectRefused(const CommandRun& r, int32_t errnum, const char* message) {
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(contains(r.err, "(error " + hex(errnum) + ")")) << r.err;
    EXPECT_TRUE(contains(r.err, message)) << r.err;
}

// Counts output lines, relying on the listing printing one line for each group and nothing when
// there are none.
size_t groupCount() {
    CommandRun r = wbx({"list", kClass});
    size_t n = 0;
    for (char c : r.out) n += c == '\n' ? 1 : 0;
    return n;
}

// A string array attribute over `storage` (NULL entries stay NULL).
mc_attribute_t listAttr(const char* name, std::vector<const char*>& items, qz_array_t*& block) {
    // The block goes back to the caller, who frees it after the request with a plain std::free.
    // The elements only point at the strings in items, so items must outlive the request and the
    // strings must not be freed with the block.
    block = qz_array_new(static_cast<uint32_t>(items.size()));
    for (size_t i = 0; i < items.size(); ++i)
        block->elements[i].ptr_char = const_cast<char*>(items[i]);
    mc_attribute_t a{};
    a.mc_at_name = const_cast<char*>(name);
    // The attribute is identified by its name here. The test for an unknown id does the reverse,
    // with a null name and the id set.
    a.mc_at_id = -1;
    a.mc_at_dtype = QZ_CHAR_PTR_ARRAY;
    a.mc_at_value.ptr_array = block;
    return a;
}

struct Answer {
    // Zero is acceptance. The helpers return -1 when the call itself failed or brought no
    // response, so a transport failure is not mistaken for an accepted request.
    int32_t errnum = 0;
    std::string msg;
};
Answer defineWith(mc_sess_hndl_t s, const std::vector<mc_attribute_t>& attrs) {
    mc_define_rsp_t* rsp = nullptr;
    Answer a;
    if (mc_define_resource_bp_1(s, &rsp, kClass, attrs.data(), attrs.size(), nullptr) != 0 ||
        rsp == nullptr)
        return {-1, "no answer"};
    a.errnum = rsp->mc_error.mc_errnum;
    // The text is copied into the Answer before the response that holds it is released. A null
    // message becomes an empty string, since a std::string cannot be built from null.
    a.msg = rsp->mc_error.mc_error_msg ? rsp->mc_error.mc_error_msg : "";
    mc_free_response_1(rsp);
    return a;
}

// The handle of the group named name.
qz_resource_handle_t handleOf(mc_sess_hndl_t s, const std::string& name) {
    mc_enumerate_rsp_t* e = nullptr;
    uint32_t n = 0;
    // Stays all zero unless exactly one group matches. In that case the test has already recorded
    // a failure, and the caller goes on with the zero handle.
    qz_resource_handle_t h{};
    EXPECT_EQ(mc_enumerate_resources_bp_1(s, &e, &n, kClass, byName(name).c_str()), 0);
    if (e != nullptr && e->mc_count == 1) h = e->mc_rsrc_hndls[0];
    EXPECT_TRUE(e != nullptr && e->mc_count == 1) << name;
    mc_free_response_1(e);
    return h;
}

Answer invokeWith(mc_sess_hndl_t s, const qz_resource_handle_t& h, const char* action,
                  qz_structured_data_t* input) {
    mc_action_rsp_t* rsp = nullptr;
    uint32_t n = 0;
    Answer a;
    // One handle is passed, so one response element is expected and only the first is read.
    if (mc_invoke_action_bp_1(s, &rsp, &n, &h, action, input) != 0 || rsp == nullptr || n < 1)
        return {-1, "no answer"};
    a.errnum = rsp[0].mc_error.mc_errnum;
    a.msg = rsp[0].mc_error.mc_error_msg ? rsp[0].mc_error.mc_error_msg : "";
    mc_free_response_1(rsp);
    return a;
}

}  // namespace

TEST(NodeGroupE2E, DefineErrorsComeInTheirOrderWithTheirIdsAndMessages) {
    Stage stage({"alpha", "beta"});
    // G1 supplies the taken name. G0 is a group without validation whose member zz is no node,
    // which is what the +G0 case below needs to be refused.
    mustDefine({"Name=G1", "ValidateNodes=1", "MemberList=alpha"});
    mustDefine({"Name=G0", "MemberList=zz"});
    struct Case {
        std::vector<std::string> attrs;
        int32_t errnum;
        const char* message;
    };
    // Attribute errors follow the order of the request: Name=G1 before ValidateNodes=2 answers
    // 259, the reverse order answers 260. As none of these defines succeeds, the name n stays free
    // and can serve case after case.
    const Case cases[] = {
        {{"Name=G1"}, 259, "2655-013"},
        {{"Name=G1", "ValidateNodes=2"}, 259, "2655-013"},  // the first failure ends it
        {{"ValidateNodes=2", "Name=G1"}, 260, "2655-014"},
        {{"Name=n", "MemberList=a,a"}, 261, "2655-015"},
        {{"Name=n", "SelectStr=Hostname === 1"}, 262, "2655-016"},
        {{"Name=n", "MemberList=alpha", "SelectStr=*"}, 98304, "2655-017"},
        {{"Name=n", "ValidateNodes=1", "MemberList=alpha,nosuch"}, 261, "2655-022"},
        {{"Name=n", "ValidateNodes=1", "MemberList=+G0"}, 261, "2655-024"},
        {{"Name=n", "MemberList=+nosuch"}, 261, "2655-056"},
        {{"Name=n", "SelectStr=*", "ValidateNodes=0"}, 98304, "2655-053"},
        {{"MemberList=alpha"}, 98310, "2655-005"},
        {{"Name=n", "ExpMemberList=alpha"}, 65542, "2655-001"},
        {{"Name=n", "Name=m"}, 98308, "2655-002"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        expectRefused(defineGroup(c.attrs), c.errnum, c.message);
    }
    // What the command cannot say: a value of the wrong type, an id the class does not have,
    // an empty host name in a validated list (refused by the node class), a NULL entry.
    Session s;
    mc_attribute_t wrongType = u32Attr("Name", 1);
    EXPECT_EQ(defineWith(s.get(), {wrongType}).errnum, 65556);
    // With no name given, the attribute can be looked up only by its id.
    mc_attribute_t noSuchId = strAttr(nullptr, "x");
    noSuchId.mc_at_id = 8;
    EXPECT_EQ(defineWith(s.get(), {strAttr("Name", "n"), noSuchId}).errnum, 65542);
    std::vector<const char*> empty = {"alpha", ""};
    qz_array_t* block = nullptr;
    Answer a = defineWith(s.get(), {strAttr("Name", "n"), u32Attr("ValidateNodes", 1),
                                    listAttr("MemberList", empty, block)});
    // Freed before the next listAttr call puts a new block into the same variable.
    std::free(block);
    EXPECT_EQ(a.errnum, 98304);
    EXPECT_TRUE(contains(a.msg, "2655-035")) << a.msg;
    std::vector<const char*> withNull = {"alpha", nullptr};
    a = defineWith(s.get(), {strAttr("Name", "n"), listAttr("MemberList", withNull, block)});
    std::free(block);
    EXPECT_EQ(a.errnum, 261);
    EXPECT_TRUE(contains(a.msg, "2655-022")) << a.msg;
    // The two are G1 and G0, so neither the command cases nor the direct requests left a group
    // behind.
    EXPECT_EQ(groupCount(), 2u);  // nothing was stored
}

TEST(NodeGroupE2E, DefinedGroupsExpandTheirMembersAndNestedGroups) {
    Stage stage({"n1", "n2"});
    mustDefine({"Name=B", "MemberList=y,z"});
    // B overlaps with A's own hosts: x and y come from A itself, B adds only z because y is
    // already there, and the expansion is x, y, z.
    mustDefine({"Name=A", "MemberList=x,+B,y"});
    mustDefine({"Name=C", "MemberList=c1"});
    mustDefine({"Name=D", "MemberList=+C"});
    // C is reachable both through D and directly, so c1 would show up twice if visited groups were
    // not remembered.
    mustDefine({"Name=E", "MemberList=+D,+C"});
    mustDefine({"Name=Empty"});
    mustDefine({"Name=All", "SelectStr=*"});
    // A host and a group of one name are different entries: +a names no group.
    expectRefused(defineGroup({"Name=AB", "MemberList=a,+a"}), 261, "2655-056");
    struct Case {
        const char* group;
        const char* attr;
        std::string expected;
    };
    // The ValidateNodes rows pin values that were never given: a select-string group reads 1, a
    // member-list group reads 0.
    const Case cases[] = {
        {"A", "ExpMemberList", "[\"x\", \"y\", \"z\"]"},
        {"B", "ExpMemberList", "[\"y\", \"z\"]"},
        {"E", "ExpMemberList", "[\"c1\"]"},  // C reached twice, visited once
        {"Empty", "ExpMemberList", "[]"},
        {"All", "ExpMemberList", "[\"n1\", \"n2\"]"},
        {"All", "ValidateNodes", "1"},
        {"A", "ValidateNodes", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.group) + " " + c.attr);
        EXPECT_EQ(attrOf(c.group, c.attr), c.expected);
    }
    // A, B, C, D, E, Empty and All make seven. The refused AB does not count.
    EXPECT_EQ(groupCount(), 7u);
}

TEST(NodeGroupE2E, SelectStringGroupsFollowTheNodeTable) {
    // Starts without hosts because these nodes need a hardware type, which the constructor does
    // not set.
    Stage stage;
    stage.addNode("b1", "blade");
    stage.addNode("r1", "rack");
    mustDefine({"Name=Blades", "SelectStr=HWType == \"blade\""});
    mustDefine({"Name=None", "SelectStr=HWType == \"tower\""});
    EXPECT_EQ(attrOf("Blades", "ExpMemberList"), "[\"b1\"]");
    EXPECT_EQ(attrOf("None", "ExpMemberList"), "[]");
    stage.addNode("b2", "blade");
    EXPECT_EQ(attrOf("Blades", "ExpMemberList"), "[\"b1\", \"b2\"]");
    ASSERT_EQ(wbx({"change", kNodes, "-s", "Hostname == \"r1\"", "HWType=blade"}).status, 0);
    // r1 shows up between b1 and b2, not at the end: the expansion follows the order in which the
    // nodes were defined, not the order in which they began to match.
    EXPECT_EQ(attrOf("Blades", "ExpMemberList"), "[\"b1\", \"r1\", \"b2\"]");
    ASSERT_EQ(wbx({"remove", kNodes, "-s", "Hostname == \"b1\""}).status, 0);
    EXPECT_EQ(attrOf("Blades", "ExpMemberList"), "[\"r1\", \"b2\"]");
}

TEST(NodeGroupE2E, ChangeErrorsComeInTheirOrderAndWholeRequestErrorsWriteNothing) {
    // Each group has a part in the cases: A nests B, S is a select-string group, V0 is not
    // validated, M1 is validated, and G has no nesting on either side.
    Stage stage({"alpha", "beta"});
    mustDefine({"Name=B", "MemberList=b1"});
    mustDefine({"Name=A", "MemberList=+B"});
    mustDefine({"Name=S", "SelectStr=*"});
    mustDefine({"Name=V0", "MemberList=zz"});
    mustDefine({"Name=M1", "ValidateNodes=1", "MemberList=alpha"});
    mustDefine({"Name=G", "MemberList=g1"});
    struct Case {
        const char* group;
        std::vector<std::string> attrs;
        int32_t errnum;
        const char* message;
    };
    // B taking +A would close the loop B, A, B, and +G is the shortest loop. B cannot be renamed
    // while A nests it. A group's own name counts as taken too. For the two rows with 65541 no
    // message id is expected, so only the number tells them apart. M1 is refused with 027 for a
    // select string alone but with 017 when a member list comes along.
    const Case cases[] = {
        {"B", {"MemberList=+A"}, 261, "2655-023"},
        {"G", {"MemberList=+G"}, 261, "2655-023"},
        {"B", {"Name=B2"}, 264, "2655-019"},
        {"A", {"Name=B"}, 259, "2655-013"},
        {"A", {"Name=A"}, 259, "2655-013"},
        {"A", {"MemberList=q,q"}, 261, "2655-015"},
        {"M1", {"MemberList=nosuch"}, 261, "2655-022"},
        {"A", {"ValidateNodes=1"}, 65541, "error"},
        {"A", {"ExpMemberList=x"}, 65541, "error"},
        {"V0", {"SelectStr=*"}, 98304, "2655-053"},
        {"V0", {"SelectStr="}, 98304, "2655-053"},
        {"V0", {"SelectStr=Hostname === 1"}, 262, "2655-016"},  // replaces 2655-053
        {"S", {"MemberList=alpha"}, 98304, "2655-026"},
        {"M1", {"SelectStr=*"}, 98304, "2655-027"},
        {"M1", {"MemberList=beta", "SelectStr=*"}, 98304, "2655-017"},
    };
    // The cases share one set of groups, so a change wrongly accepted would also disturb the rows
    // after it.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.group) + " " + c.message);
        expectRefused(change(c.group, c.attrs), c.errnum, c.message);
    }
    // Nothing of the refused changes was written.
    EXPECT_EQ(attrOf("B", "MemberList"), "[\"b1\"]");
    EXPECT_EQ(attrOf("M1", "MemberList"), "[\"alpha\"]");
    EXPECT_EQ(attrOf("S", "SelectStr"), "\"*\"");

    // A valid member list with a taken name: the list is written, the name refused.
    expectRefused(change("A", {"MemberList=+B,a1", "Name=B"}), 259, "2655-013");
    // Own hosts come before those of nested groups: the list is +B,a1, yet a1 precedes b1.
    EXPECT_EQ(attrOf("A", "ExpMemberList"), "[\"a1\", \"b1\"]");
    // A select group becomes a member-list group in one request, and back.
    EXPECT_EQ(change("S", {"MemberList=alpha", "SelectStr="}).status, 0);
    EXPECT_EQ(attrOf("S", "ExpMemberList"), "[\"alpha\"]");
    // Both attributes must travel in one request. Setting SelectStr while members remain, or
    // MemberList while the select string remains, is refused in the cases above.
    EXPECT_EQ(change("S", {"MemberList=", "SelectStr=*"}).status, 0);
    EXPECT_EQ(attrOf("S", "ExpMemberList"), "[\"alpha\", \"beta\"]");
    // Renaming a group that nests none and is nested in none.
    EXPECT_EQ(change("G", {"Name=G2"}).status, 0);
    EXPECT_EQ(attrOf("G2", "MemberList"), "[\"g1\"]");
}

TEST(NodeGroupE2E, ANestedGroupCannotBeRemovedUntilItsNesterGoes) {
    Stage stage;
    mustDefine({"Name=B", "MemberList=b1"});
    mustDefine({"Name=A", "MemberList=+B"});
    mustDefine({"Name=F", "MemberList=f1"});
    Session s;
    const qz_resource_handle_t b = handleOf(s.get(), "B");
    const qz_resource_handle_t f = handleOf(s.get(), "F");
    const qz_resource_handle_t both[] = {b, f};
    mc_undefine_rsp_t* rsp = nullptr;
    uint32_t n = 0;
    // The call succeeds although one removal is refused. Each handle has its own error in the
    // response at its own index, so B's refusal does not stop F from being removed.
    ASSERT_EQ(mc_undefine_resources_bp_1(s.get(), &rsp, &n, kClass, both, 2, nullptr), 0);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(rsp[0].mc_error.mc_errnum, 264);
    EXPECT_TRUE(
        contains(rsp[0].mc_error.mc_error_msg ? rsp[0].mc_error.mc_error_msg : "", "2655-019"));
    EXPECT_EQ(rsp[1].mc_error.mc_errnum, 0);
    mc_free_response_1(rsp);
    // A and B remain, F is gone.
    EXPECT_EQ(groupCount(), 2u);
    // A has to go first. With its nester gone, B is no longer held and the next removal succeeds.
    EXPECT_EQ(wbx({"remove", kClass, "-s", byName("A")}).status, 0);
    EXPECT_EQ(wbx({"remove", kClass, "-s", byName("B")}).status, 0);
    EXPECT_EQ(groupCount(), 0u);
}

TEST(NodeGroupE2E, ValidateNodesDecidesWhetherMembersMustBeNodes) {
    Stage stage({"alpha"});
    mustDefine({"Name=Loose", "MemberList=not-a-node,alpha"});
    EXPECT_EQ(attrOf("Loose", "ExpMemberList"), "[\"not-a-node\", \"alpha\"]");
    expectRefused(defineGroup({"Name=Strict", "ValidateNodes=1", "MemberList=not-a-node"}), 261,
                  "2655-022");
    mustDefine({"Name=Strict", "ValidateNodes=1", "MemberList=alpha"});
    // A validated group may nest Strict, which is validated itself. Loose was defined without
    // validation and is refused in the same place.
    mustDefine({"Name=Outer", "ValidateNodes=1", "MemberList=+Strict"});
    EXPECT_EQ(attrOf("Outer", "ExpMemberList"), "[\"alpha\"]");
    expectRefused(defineGroup({"Name=Outer2", "ValidateNodes=1", "MemberList=+Loose"}), 261,
                  "2655-024");
}

TEST(NodeGroupE2E, NamesAreLiteralsInEveryLookup) {
    Stage stage;
    // Pasted unescaped into a select string, this name would give Name == "q" || Name != "", which
    // matches every named group. A lookup that does not escape would then find the wrong groups.
    const std::string odd = "q\" || Name != \"";
    mustDefine({"Name=" + odd, "MemberList=h1"});
    mustDefine({"Name=plain", "MemberList=h2"});
    expectRefused(defineGroup({"Name=" + odd}), 259, "2655-013");
    mustDefine({"Name=outer", "MemberList=+" + odd});
    EXPECT_EQ(attrOf("outer", "ExpMemberList"), "[\"h1\"]");
    // Being refused as nested shows that the lookup of nesting groups also handled the odd name,
    // since outer does nest it.
    expectRefused(wbx({"remove", kClass, "-s", byName(odd)}), 264, "2655-019");
}

TEST(NodeGroupE2E, ActionsAnswerMembersAndChangeTheMemberList) {
    Stage stage({"alpha", "beta"});
    mustDefine({"Name=Empty"});
    mustDefine({"Name=B", "MemberList=b1"});
    mustDefine({"Name=A", "MemberList=x,+B"});
    mustDefine({"Name=S", "SelectStr=*"});
    mustDefine({"Name=Outer", "MemberList=+A"});

    CommandRun empty = invoke("Empty", "GetMembers");
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, "[]\n");  // no element
    CommandRun members = invoke("A", "GetMembers");
    // The answer is one element holding the whole expansion as an array, with +B replaced by b1. A
    // group without members answers with no element at all, not with an empty array.
    EXPECT_EQ(members.out, "[{x,b1}]\n") << members.out;

    struct Case {
        const char* group;
        const char* action;
        std::string members;
        int32_t errnum;  // 0: accepted
        const char* message;
        std::string memberList;  // after the request
    };
    // The rows run in order on the same groups, and each list is the state left by the rows before
    // it. Additions go to the end, so y,z follows +B, and removing +B,z from that leaves x and y.
    // Outer nests A, so adding +Outer to A would be a cycle. Removing a name that is not in the
    // list is accepted and changes nothing.
    const Case cases[] = {
        {"A", "AddMembers", "Members=x", 261, "2655-030", "[\"x\", \"+B\"]"},
        {"A", "AddMembers", "Members=y,y", 261, "2655-015", "[\"x\", \"+B\"]"},
        {"A", "AddMembers", "Members=+nosuch", 261, "2655-056", "[\"x\", \"+B\"]"},
        {"A", "AddMembers", "Members=+Outer", 261, "2655-023", "[\"x\", \"+B\"]"},
        {"S", "AddMembers", "Members=alpha", 266, "2655-026", "<none>"},
        {"S", "RemMembers", "Members=alpha", 266, "2655-026", "<none>"},
        {"A", "AddMembers", "Members=", 0, "", "[\"x\", \"+B\"]"},
        {"A", "AddMembers", "Members=y,z", 0, "", "[\"x\", \"+B\", \"y\", \"z\"]"},
        {"A", "RemMembers", "Members=nosuch", 0, "", "[\"x\", \"+B\", \"y\", \"z\"]"},
        {"A", "RemMembers", "Members=+B,z", 0, "", "[\"x\", \"y\"]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.members);
        CommandRun r = invoke(c.group, c.action, {c.members});
        if (c.errnum == 0) {
            EXPECT_EQ(r.status, 0) << r.err;
        } else {
            expectRefused(r, c.errnum, c.message);
        }
        if (c.memberList != "<none>") {
            EXPECT_EQ(attrOf(c.group, "MemberList"), c.memberList);
        }
    }
    // The nesting group follows the nested group's actions.
    EXPECT_EQ(attrOf("Outer", "ExpMemberList"), "[\"x\", \"y\"]");
    EXPECT_EQ(invoke("A", "GetMembers").out, "[{x,y}]\n");

    // The shapes the command cannot make.
    Session s;
    const qz_resource_handle_t a = handleOf(s.get(), "A");
    Answer none = invokeWith(s.get(), a, "AddMembers", nullptr);
    EXPECT_EQ(none.errnum, 266);
    EXPECT_TRUE(contains(none.msg, "2655-028")) << none.msg;
    qz_structured_data_t* wrong = qz_sd_new(1);
    wrong->elements[0].data_type = QZ_CHAR_PTR;
    // A heap copy, so that the structure does not point at a string literal when qz_sd_free runs.
    wrong->elements[0].value.ptr_char = strdup("x");
    Answer typed = invokeWith(s.get(), a, "RemMembers", wrong);
    qz_sd_free(wrong);
    EXPECT_EQ(typed.errnum, 266);
    EXPECT_TRUE(contains(typed.msg, "2655-029")) << typed.msg;
    // The message speaks of RemoveMembers although the action is invoked as RemMembers. The test
    // pins that spelling.
    EXPECT_TRUE(contains(typed.msg, "RemoveMembers")) << typed.msg;
    qz_structured_data_t* withNull = qz_sd_new(1);
    withNull->elements[0].data_type = QZ_CHAR_PTR_ARRAY;
    // The single element is left unfilled, so the request carries a NULL entry.
    withNull->elements[0].value.ptr_array = qz_array_new(1);
    Answer nul = invokeWith(s.get(), a, "AddMembers", withNull);
    qz_sd_free(withNull);
    EXPECT_EQ(nul.errnum, 261);
    EXPECT_TRUE(contains(nul.msg, "2655-022")) << nul.msg;
    EXPECT_EQ(attrOf("A", "MemberList"), "[\"x\", \"y\"]");
}

TEST(NodeGroupE2E, AWatcherSeesTheSelectGroupBeforeTheGroupThatNestsIt) {
    Stage stage({"n1"});
    mustDefine({"Name=S", "SelectStr=*"});
    // T can be validated and still nest S because a select-string group counts as validated.
    mustDefine({"Name=T", "ValidateNodes=1", "MemberList=+S"});
    Session watch;
    EventRecorder rec(watch.get());
    const char* names[] = {"Name"};
    mc_reg_rsp_t* reg = nullptr;
    // Registered after the groups exist and before the node is added, so the events can only stem
    // from the new node. The names array asks for the group's Name with each event, which is how
    // the two are told apart.
    ASSERT_EQ(mc_reg_event_select_bp_2(watch.get(), &reg, 0, kClass, nullptr, names, 1,
                                       "MembershipChanged", nullptr, EventRecorder::callback, &rec),
              0);
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg->mc_error.mc_errnum, 0);
    mc_free_response_1(reg);

    stage.addNode("n2");
    ASSERT_TRUE(rec.waitFor(2));
    std::vector<Event> events = rec.events();
    ASSERT_EQ(events.size(), 2u);
    const std::string expected[] = {"S", "T"};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(events[i].values.size(), 2u);
        // n2 stands in the first list, the second is empty, and the last is the full expansion
        // after the change. T has S as its only member, so both groups report the same content.
        EXPECT_EQ(events[i].values[0], "(1;0;{n2};{};{n1,n2})");
        EXPECT_EQ(events[i].values[1], expected[i]);
    }
}

TEST(NodeGroupE2E, ARemovedOrRenamedNodeLeavesOnlyValidatedLists) {
    Stage stage({"alpha", "beta"});
    mustDefine({"Name=V1", "ValidateNodes=1", "MemberList=alpha,beta"});
    mustDefine({"Name=W1", "ValidateNodes=1", "MemberList=beta"});
    mustDefine({"Name=V0", "MemberList=alpha"});
    mustDefine({"Name=Outer", "ValidateNodes=1", "MemberList=+V1"});
    ASSERT_EQ(wbx({"remove", kNodes, "-s", "Hostname == \"alpha\""}).status, 0);
    EXPECT_EQ(attrOf("V1", "MemberList"), "[\"beta\"]");
    EXPECT_EQ(attrOf("V0", "MemberList"), "[\"alpha\"]");
    // Outer's own list still reads +V1. Only its expansion moves, because it follows V1's
    // rewritten list.
    EXPECT_EQ(attrOf("Outer", "ExpMemberList"), "[\"beta\"]");
    ASSERT_EQ(wbx({"change", kNodes, "-s", "Hostname == \"beta\"", "Hostname=gamma"}).status, 0);
    EXPECT_EQ(attrOf("V1", "MemberList"), "[\"gamma\"]");
    // Both validated groups held beta, so one rename has to rewrite more than one list.
    EXPECT_EQ(attrOf("W1", "MemberList"), "[\"gamma\"]");
    EXPECT_EQ(attrOf("V0", "MemberList"), "[\"alpha\"]");
    EXPECT_EQ(attrOf("Outer", "ExpMemberList"), "[\"gamma\"]");
}

TEST(NodeGroupE2E, ARestartAfterACrashShowsTheExpansionsOfAnsweredChanges) {
    Stage stage({"n1"});
    mustDefine({"Name=A", "MemberList=x"});
    mustDefine({"Name=S", "SelectStr=*"});
    mustDefine({"Name=T", "MemberList=+A"});
    ASSERT_EQ(invoke("A", "AddMembers", {"Members=y"}).status, 0);
    // SIGKILL cannot be caught, so the daemon gets no chance to save on exit. Whatever appears
    // after the restart was stored before the kill or derived again from what was stored.
    stopDaemon(stage.daemon, SIGKILL);
    // The platform process keeps running. Only the daemon is replaced, in the slot that stopDaemon
    // emptied.
    stage.daemon = startDaemon();
    EXPECT_EQ(attrOf("A", "ExpMemberList"), "[\"x\", \"y\"]");
    EXPECT_EQ(attrOf("T", "ExpMemberList"), "[\"x\", \"y\"]");
    EXPECT_EQ(attrOf("S", "ExpMemberList"), "[\"n1\"]");
    EXPECT_EQ(invoke("A", "GetMembers").out, "[{x,y}]\n");
}

TEST(NodeGroupE2E, TheDistributedGroupTableFollowsTheGroups) {
    Stage stage({"n1"});
    mustDefine({"Name=A", "MemberList=x,y"});
    mustDefine({"Name=S", "SelectStr=*"});
    auto table = [] {
        CommandRun r = wbx({"--json", "domain", "groups"});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    };
    // Compared without waiting: the rows of newly defined groups must be in the table by the time
    // the defines are answered.
    EXPECT_EQ(table(),
              "{\"group\": \"A\", \"members\": [\"x\", \"y\"]}\n"
              "{\"group\": \"S\", \"members\": [\"n1\"]}\n");
    stage.addNode("n2");
    ASSERT_EQ(change("A", {"Name=A2"}).status, 0);
    // A change is answered before its row goes out (a removal, then an addition).
    const std::string renamed =
        "{\"group\": \"A2\", \"members\": [\"x\", \"y\"]}\n"
        "{\"group\": \"S\", \"members\": [\"n1\", \"n2\"]}\n";
    // Between the removal and the addition a reader can see neither A nor A2, so a single
    // comparison could fail on a correct table. Polling waits for the final state.
    EXPECT_TRUE(waitUntil([&] { return table() == renamed; })) << table();
    ASSERT_EQ(wbx({"remove", kClass, "-s", byName("A2")}).status, 0);
    EXPECT_EQ(table(), "{\"group\": \"S\", \"members\": [\"n1\", \"n2\"]}\n");
    // A restart publishes the whole table again.
    stopDaemon(stage.daemon, SIGKILL);
    stage.daemon = startDaemon();
    EXPECT_EQ(table(), "{\"group\": \"S\", \"members\": [\"n1\", \"n2\"]}\n");
}

TEST(NodeGroupE2E, ConcurrentRequestsAndNodeChangesLoseNothing) {
    std::vector<std::string> hosts;
    // h0 to h3 are the members to be renamed, and h4 to h23 are the twenty that four clients add,
    // five each.
    for (int i = 0; i < 24; ++i) hosts.push_back("h" + std::to_string(i));
    Stage stage(hosts);
    // Eight clients define one name at once: one group is made.
    std::vector<std::thread> clients;
    std::atomic<int> made{0}, taken{0};
    for (int c = 0; c < 8; ++c) {
        clients.emplace_back([&] {
            // Each thread opens a session of its own, so the defines reach the daemon from
            // separate clients.
            Session s;
            Answer a = defineWith(s.get(), {strAttr("Name", "Same")});
            // Any other error raises neither counter, so the sums 1 and 7 also prove that no
            // request failed in another way.
            if (a.errnum == 0) ++made;
            if (a.errnum == 259) ++taken;
        });
    }
    for (auto& t : clients) t.join();
    // The joined threads must leave the vector, because joining them again in the second round
    // would throw.
    clients.clear();
    EXPECT_EQ(made.load(), 1);
    EXPECT_EQ(taken.load(), 7);

    // Members added by four clients while the node table renames the members it holds.
    mustDefine({"Name=V", "ValidateNodes=1", "MemberList=h0,h1,h2,h3"});
    for (int c = 0; c < 4; ++c) {
        // c is captured by value, since the loop variable changes while the thread is still
        // running.
        clients.emplace_back([c] {
            for (int k = 0; k < 5; ++k) {
                // Gives each client its own range: client 0 adds h4 to h8, client 3 adds h19 to
                // h23. No two clients add the same host, so each request has to succeed.
                const std::string name = "h" + std::to_string(4 + c * 5 + k);
                EXPECT_EQ(invoke("V", "AddMembers", {"Members=" + name}).status, 0) << name;
            }
        });
    }
    // The renames rewrite V's list because V is validated, and they do so while the other threads
    // append to it. An update based on a stale copy would lose an added host or bring back an old
    // name.
    clients.emplace_back([] {
        for (int i = 0; i < 4; ++i) {
            const std::string from = "h" + std::to_string(i);
            EXPECT_EQ(wbx({"change", kNodes, "-s", "Hostname == \"" + from + "\"",
                           "Hostname=r" + std::to_string(i)})
                          .status,
                      0);
        }
    });
    for (auto& t : clients) t.join();
    std::string list = attrOf("V", "MemberList");
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(contains(list, "\"r" + std::to_string(i) + "\"")) << list;
        // The quotes are part of the search text: a bare h1 would also be found in h10 to h19,
        // which are rightly in the list.
        EXPECT_FALSE(contains(list, "\"h" + std::to_string(i) + "\"")) << list;
    }
    for (int i = 4; i < 24; ++i)
        EXPECT_TRUE(contains(list, "\"h" + std::to_string(i) + "\"")) << list;
    // V nests no group, so its expansion must equal its member list exactly, order included.
    EXPECT_EQ(attrOf("V", "ExpMemberList"), list);
}
