// Host names a node may use, as tables: the name check (the host-name rule, the length that
// fits an access entry, this server's names and every name that resolves to one of its
// addresses or to 127.0.0.1, while other loopback addresses stay free for simulated nodes);
// the same names refused as a node's host name (2655-050) and in its lists (2655-040 naming
// it), with nothing stored, and other nodes' names in any case; the access entries written
// and removed for one host and for a list, refused names leaving the file untouched; and the
// remote-shell worker, which runs its program only for a host name and never through a shell.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "acl_file.h"
#include "cu/root.h"
#include "domain/node_authenticate/node_authenticate_attrs.h"
#include "domain/node_authenticate/node_name_check.h"
#include "domain/node_authenticate/ssh_key_thread.h"
#include "frame/tolmrm_ids.h"
#include "node_authenticate_fixture.h"

namespace {

using namespace na_test;
using Verdict = NodeNameCheck::Verdict;

const Bytes kKey = nodeKey(2);

std::string selfName() {
    char self[256] = "";
    gethostname(self, sizeof self - 1);
    return self;
}

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

// An IPv4 address of an interface of this host other than the loopback's ("" when none).
std::string interfaceAddress() {
    ifaddrs* all = nullptr;
    std::string out;
    if (getifaddrs(&all) != 0) return out;
    for (ifaddrs* i = all; i != nullptr && out.empty(); i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        char buf[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
        if (std::strncmp(buf, "127.", 4) != 0) out = buf;
    }
    freeifaddrs(all);
    return out;
}

// Names on addresses of the root's hosts file.
void writeHosts() {
    std::string extra =
        "127.0.0.1 looped.test\n127.0.5.9 simnode.test\n127.0.5.10 n-1.example.org " +
        std::string(123, 'a') + "\n";
    const std::string iface = interfaceAddress();
    if (!iface.empty()) extra += iface + " viaiface.test\n";
    writeTestHosts(extra);
}

struct NameCase {
    std::string name;
    Verdict verdict;
};

std::vector<NameCase> nameCases() {
    std::vector<NameCase> cases = {
        {"node1", Verdict::Accepted},
        {"n-1.example.org", Verdict::Accepted},
        {std::string(123, 'a'), Verdict::Accepted},
        {std::string(124, 'a'), Verdict::TooLong},
        {"", Verdict::NotANodeHostName},
        {"a b", Verdict::NotANodeHostName},
        {"a\nb", Verdict::NotANodeHostName},
        {"a\tb", Verdict::NotANodeHostName},
        {"x*", Verdict::NotANodeHostName},
        {"*", Verdict::NotANodeHostName},
        {"-x", Verdict::NotANodeHostName},
        {".x", Verdict::NotANodeHostName},
        {"a;b", Verdict::NotANodeHostName},
        {"root@x", Verdict::NotANodeHostName},
        {"LOCALHOST", Verdict::NotANodeHostName},
        {"UnAuthent", Verdict::NotANodeHostName},
        {"localhost", Verdict::NotANodeHostName},
        {selfName(), Verdict::ServerName},
        {upper(selfName()), Verdict::ServerName},
        {"127.0.0.1", Verdict::ServerAddress},
        {"looped.test", Verdict::ServerAddress},
        {"simnode.test", Verdict::Accepted},
        {"127.0.5.9", Verdict::Accepted},
    };
    if (!interfaceAddress().empty()) {
        cases.push_back({"viaiface.test", Verdict::ServerAddress});
        cases.push_back({interfaceAddress(), Verdict::ServerAddress});
    }
    return cases;
}

TEST(NodeNames, TheCheckRefusesWhatIsNoNodeNameAndEveryNameOfThisServer) {
    writeHosts();
    const NodeNameCheck check;
    for (const NameCase& c : nameCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(NodeNameCheck::verdictText(check.check(c.name.c_str())),
                     NodeNameCheck::verdictText(c.verdict));
    }
    EXPECT_EQ(check.check(nullptr), Verdict::NotANodeHostName);
}

TEST(NodeNames, RefusedNamesFailTheRequestBeforeAnythingIsStored) {
    writeHosts();
    Stage s;
    s.setAddUnrecognized(1);
    s.define("other1", 901);
    std::vector<std::string> refused;
    for (const NameCase& c : nameCases())
        if (c.verdict != Verdict::Accepted) refused.push_back(c.name);
    // Another node's Hostname in another case. (The exact name and id of a node name that node
    // itself: with unknown nodes admitted, the request speaks for it.)
    refused.push_back("OTHER1");
    uint64_t id = 5000;
    for (const std::string& name : refused) {
        SCOPED_TRACE(name);
        // As the node's host name (an empty one is refused so too).
        Answer asHost = s.ask(request(0, name.c_str(), ++id, &kKey));
        EXPECT_EQ(asHost.errorId, kErrBadActionInput);
        EXPECT_EQ(asHost.msg, kMsgBadActionInput);
    }
    refused.push_back("other1");
    for (const std::string& name : refused) {
        SCOPED_TRACE(name);
        // As a name of either list of a node that may be managed.
        for (uint32_t key : {1000u, 1001u}) {
            const std::vector<const char*> names = {"ok1.test", name.c_str()};
            Answer inList = s.ask(request(0, "node9", 9, &kKey).u32(key).names(&names));
            EXPECT_EQ(inList.errorId, kErrDomainFailure);
            EXPECT_EQ(inList.msg, kMsgStoreNodeKeyFailed);
            EXPECT_EQ(inList.arg, name);
        }
    }
    EXPECT_EQ(Stage::thl().size(), 0u);
    EXPECT_FALSE(s.exists("node9"));

    // A node's own names are its own: managed again under its Hostname, and a list naming it.
    const std::vector<const char*> own = {"other1", "Other1-alias"};
    EXPECT_TRUE(s.ask(request(0, "other1", 901, &kKey).u32(1000).names(&own)).answered);
    EXPECT_EQ(Stage::thl().size(), 2u);
}

// The access-control file's lines of a stanza, from its header to the next header.
std::vector<std::string> stanzaLines(const std::string& acl, const std::string& stanza) {
    std::vector<std::string> out;
    std::istringstream in(acl);
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && std::isalpha(static_cast<unsigned char>(line[0])))
            inside = line.substr(0, line.find_first_of(" \t")) == stanza;
        else if (inside && !line.empty())
            out.push_back(line);
    }
    return out;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(NodeNames, AccessEntriesForOneHostAndForAList) {
    // No WBX daemon runs here: every edit is made, and its refresh is not accepted.
    Stage s;
    const std::string root1 =
        "\t                    root@node1\t* rw # grant root on node1 r/w access";
    const std::string host1 =
        "\t                         node1\t* r  # everyone else on node1 has read-only access";
    EXPECT_EQ(s.auth->updateACLFile("node1", 0), node_authenticate::kAclRefreshFailed);
    std::vector<std::string> lines = stanzaLines(Stage::aclText(), "XELO.ManagedNode");
    EXPECT_TRUE(has(lines, root1)) << Stage::aclText();
    EXPECT_TRUE(has(lines, host1)) << Stage::aclText();

    {
        // The root entry stands in stanza OTHER too; the removal takes it from there as well.
        StanzaEntry other;
        other.init("root@node1", ACLFile::ACL_BOTH, ACLFile::ACL_READWRITE, nullptr);
        ACLFile acl;
        ASSERT_EQ(acl.AddOrUpdateEntries("OTHER", &other, 1), 0);
        ASSERT_TRUE(
            has(stanzaLines(Stage::aclText(), "OTHER"), "\t                    root@node1\t* rw"));
    }
    EXPECT_EQ(s.auth->updateACLFile("node1", 1), node_authenticate::kAclRefreshFailed);
    EXPECT_EQ(Stage::aclText().find("node1"), std::string::npos) << Stage::aclText();

    const char* hosts[] = {"node2", "node3"};
    auto* list =
        static_cast<qz_array_t*>(std::calloc(1, sizeof(qz_array_t) + 2 * sizeof(qz_value_t)));
    list->element_count = 2;
    list->elements[0].ptr_char = const_cast<char*>(hosts[0]);
    list->elements[1].ptr_char = const_cast<char*>(hosts[1]);
    EXPECT_EQ(s.auth->updateACLFile(list, 0), node_authenticate::kAclRefreshFailed);
    lines = stanzaLines(Stage::aclText(), "XELO.ManagedNode");
    ASSERT_GE(lines.size(), 4u);
    // For each host in list order: its root entry, then its own.
    EXPECT_NE(lines[0].find("root@node2\t"), std::string::npos);
    EXPECT_NE(lines[1].find(" node2\t"), std::string::npos);
    EXPECT_NE(lines[2].find("root@node3\t"), std::string::npos);
    EXPECT_NE(lines[3].find(" node3\t"), std::string::npos);
    EXPECT_EQ(s.auth->updateACLFile(list, 1), node_authenticate::kAclRefreshFailed);
    EXPECT_EQ(Stage::aclText().find("node2"), std::string::npos);
    EXPECT_EQ(Stage::aclText().find("node3"), std::string::npos);

    // Refusals touch nothing.
    const std::string before = Stage::aclText();
    const std::string longName(124, 'h');
    struct Case {
        const char* what;
        const char* host;
        int remove;
        int result;
    } cases[] = {
        {"NULL host", nullptr, 0, 1},
        {"empty host", "", 0, 1},
        {"a blank in the name", "a b", 0, 3},
        {"a newline in the name", "a\nOTHER", 0, 3},
        {"a star", "*", 1, 3},
        {"a leading hyphen", "-x", 0, 3},
        {"124 characters", longName.c_str(), 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(s.auth->updateACLFile(c.host, c.remove), c.result);
    }
    EXPECT_EQ(s.auth->updateACLFile(static_cast<const qz_array_t*>(nullptr), 0), 1);
    list->elements[1].ptr_char = const_cast<char*>("bad name");
    EXPECT_EQ(s.auth->updateACLFile(list, 0), 3);
    list->elements[1].ptr_char = nullptr;
    EXPECT_EQ(s.auth->updateACLFile(list, 0), 1);
    list->element_count = 0;
    EXPECT_EQ(s.auth->updateACLFile(list, 0), 1);
    std::free(list);
    EXPECT_EQ(Stage::aclText(), before);
}

TEST(NodeNames, TheRemoteShellWorkerRunsOnlyForAHostName) {
    Stage s;  // writes the stand-in program
    struct Case {
        std::string name;
        bool runs;
    } cases[] = {
        {"node1", true},
        {std::string(255, 'h'), true},
        {"a b", false},
        {"a;b", false},
        {"$(touch x)", false},
        {"", false},
        {std::string(256, 'h'), false},
        {"-x", false},
        {".x", false},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sshKeyThread worker(strdup(c.name.c_str()));
        EXPECT_EQ(worker.run(nullptr), 0);
        if (c.runs) expected.push_back("-n " + c.name);
        EXPECT_EQ(Stage::shellRuns(), expected);
    }
    sshKeyThread none(nullptr);
    EXPECT_EQ(none.run(nullptr), 0);
    EXPECT_EQ(Stage::shellRuns(), expected);
}

}  // namespace
