// End-to-end tests of the logging library and jotler against a real wbxd and the simulated
// audit-log manager XELO.AuditRM, each under the test's fresh root. They keep to what needs the
// real processes (the unit tests cover the library's logic on the in-process WBX): the lookups
// and records as wbxd and the manager answer them, programs starting at once, the failures
// (manager not running or dying, permission denied by the access-control file, sessions
// refused, the manager's faults), the records listed with wbx, and the jotler command as a
// program.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cu/root.h"
#include "fresh_root.h"
#include "jotl.h"
#include "mc/mc.h"
#include "qz/values.h"
#include "wbx_harness.h"

namespace {

using namespace wbxtest;

// Deleter for SdPtr. A unique_ptr does not call its deleter on null, so qz_sd_free gets a real
// structure here.
struct SdFree {
    void operator()(qz_structured_data_t* sd) const { qz_sd_free(sd); }
};
using SdPtr = std::unique_ptr<qz_structured_data_t, SdFree>;

// Takes the current error from the library and copies its text into a std::string before the
// message and the error are released; no error gives "". Call it right after the failing
// jotl_init, on the same thread.
std::string threadErrorText() {
    cu_error_t* err = nullptr;
    cu_get_error_1(&err);
    if (err == nullptr) return "";
    char* msg = nullptr;
    cu_get_errmsg_1(err, &msg);
    std::string s = msg != nullptr ? msg : "";
    cu_rel_errmsg_1(msg);
    cu_rel_error_1(err);
    return s;
}

// Looks resources up through a session of its own, apart from any the logging library holds. The
// handles are copied out before the response is freed. A failed call is a non-fatal test failure,
// so callers may get an empty vector and check the size before they index it.
std::vector<qz_resource_handle_t> find(const char* cls, const char* select) {
    Session s;
    mc_enumerate_rsp_t* rsp = nullptr;
    uint32_t n = 0;
    std::vector<qz_resource_handle_t> out;
    EXPECT_EQ(mc_enumerate_resources_bp_1(s.get(), &rsp, &n, cls, select), 0);
    if (rsp != nullptr && n > 0) {
        EXPECT_EQ(rsp->mc_error.mc_errnum, 0) << rsp->mc_error.mc_error_msg;
        for (uint32_t i = 0; i < rsp->mc_count; ++i) out.push_back(rsp->mc_rsrc_hndls[i]);
    }
    mc_free_response_1(rsp);
    return out;
}

// Selects by name without assuming one match: a second "JOTL" resource shows up as a second
// handle, which the tests on simultaneous starts rely on.
std::vector<qz_resource_handle_t> jotlLogs() { return find("XELO.AuditLog", "Name == \"JOTL\""); }
std::vector<qz_resource_handle_t> jotlTemplates() {
    return find("XELO.AuditLogTemplate", "Subsystem==\"JOTL\" & TemplateId=0");
}

// A fatal failure here leaves just this function; a caller looping over handles goes on with the
// next one.
void undefine(const qz_resource_handle_t& h) {
    Session s;
    mc_undefine_rsp_t* rsp = nullptr;
    ASSERT_EQ(mc_undefine_resource_bp_1(s.get(), &rsp, &h, nullptr), 0);
    EXPECT_EQ(rsp->mc_error.mc_errnum, 0) << rsp->mc_error.mc_error_msg;
    mc_free_response_1(rsp);
}

// Removes every "JOTL" resource and template, so that the next lookup finds none.
void removeJotlResources() {
    // The lookup has finished and returned its own vector before the first undefine, so removing
    // resources does not disturb the loop.
    for (const qz_resource_handle_t& h : jotlLogs()) undefine(h);
    for (const qz_resource_handle_t& h : jotlTemplates()) undefine(h);
}

// A copy of the record fields the tests use, which stays valid after the response is freed.
// Element 1 of the record is not kept.
struct Rec {
    int64_t time = 0;
    uint32_t templateId = 0;
    uint32_t node = 0;
    std::string comp;
    std::string text;
};

// Flattens the answer into one list, response by response and record by record, in the order
// received. JotlerCommand and SessionsRefusedThreeTimesDuringARecord depend on that order.
std::vector<Rec> records(const qz_resource_handle_t& h) {
    Session s;
    mc_action_rsp_t* rsp = nullptr;
    uint32_t n = 0;
    std::vector<Rec> out;
    EXPECT_EQ(mc_invoke_action_bp_1(s.get(), &rsp, &n, &h, "GetRecords", nullptr), 0);
    for (uint32_t i = 0; i < n; ++i) {
        EXPECT_EQ(rsp[i].mc_error.mc_errnum, 0) << rsp[i].mc_error.mc_error_msg;
        for (uint32_t k = 0; k < rsp[i].mc_count; ++k) {
            const qz_structured_data_t* sd = rsp[i].mc_data[k];
            // The count has to be checked before elements up to index 5 are read. A record of
            // another shape is reported and skipped, and the rest are still read.
            if (sd == nullptr || sd->element_count != 6) {
                ADD_FAILURE() << "a record that is not of 6 elements";
                continue;
            }
            Rec r;
            // The union members are picked by position, without looking at data_type, so these
            // lines must follow the record layout that the manager sends.
            r.time = sd->elements[0].value.val_int64;
            r.templateId = sd->elements[2].value.val_uint32;
            r.node = sd->elements[3].value.val_uint32;
            r.comp = sd->elements[4].value.ptr_char;
            r.text = sd->elements[5].value.ptr_char;
            out.push_back(r);
        }
    }
    mc_free_response_1(rsp);
    return out;
}

// The named persistent attributes of a resource, as text.
std::map<std::string, std::string> query(const qz_resource_handle_t& h,
                                         std::vector<const char*> names) {
    Session s;
    mc_query_rsp_t* rsp = nullptr;
    std::map<std::string, std::string> out;
    EXPECT_EQ(mc_query_p_handle_bp_1(s.get(), &rsp, &h, names.data(),
                                     static_cast<uint32_t>(names.size())),
              0);
    if (rsp == nullptr) return out;
    for (uint32_t i = 0; i < rsp->mc_attr_count; ++i) {
        const mc_attribute_t& a = rsp->mc_attrs[i];
        // An attribute of a type not handled below still gets an entry, with empty text, so
        // comparing whole maps shows it as a difference.
        std::string v;
        if (a.mc_at_dtype == QZ_CHAR_PTR) v = a.mc_at_value.ptr_char;
        if (a.mc_at_dtype == QZ_UINT32) v = std::to_string(a.mc_at_value.val_uint32);
        // Writes an array of structures as brace groups with nothing between them and commas
        // inside: two structures of (x, 8) and (y, 9) become "{x,8}{y,9}". The expected
        // FieldDefinitions text in the first test has this form.
        if (a.mc_at_dtype == QZ_SD_PTR_ARRAY) {
            const qz_array_t* arr = a.mc_at_value.ptr_array;
            for (uint32_t k = 0; k < arr->element_count; ++k) {
                const qz_structured_data_t* fd = arr->elements[k].ptr_sd;
                v += "{";
                for (uint32_t e = 0; e < fd->element_count; ++e) {
                    if (e > 0) v += ",";
                    // Anything that is not a string is printed through val_uint32, which suits
                    // field definitions; a wider or signed element would need its own branch.
                    if (fd->elements[e].data_type == QZ_CHAR_PTR)
                        v += fd->elements[e].value.ptr_char;
                    else
                        v += std::to_string(fd->elements[e].value.val_uint32);
                }
                v += "}";
            }
        }
        // Keyed by the name in the response, so the order in which attributes come back does not
        // matter to the callers' comparisons.
        out[a.mc_at_name] = v;
    }
    mc_free_response_1(rsp);
    return out;
}

// Tells the simulated manager how to misbehave, by a class action whose input is one string. The
// setting lasts beyond the call; the tests pass "" to get normal answers again.
int32_t setFaults(const char* text) {
    Session s;
    SdPtr in(qz_sd_new(1));
    in->elements[0].data_type = QZ_CHAR_PTR;
    in->elements[0].value.ptr_char = strdup(text);
    mc_action_rsp_t* rsp = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(
        mc_invoke_class_action_bp_1(s.get(), &rsp, &n, "XELO.AuditLog", "SetFaults", in.get()), 0);
    // -1 stands for "no response came", which callers asserting 0 can tell from a request the
    // manager accepted.
    int32_t err = n > 0 ? rsp[0].mc_error.mc_errnum : -1;
    mc_free_response_1(rsp);
    return err;
}

// Writes below the test's root, creating the directories first. The temporary stream is closed at
// the end of its statement, so the text is on file when the function returns.
void writeFile(const std::string& systemPath, const std::string& text) {
    std::string path = nimba::rooted(systemPath);
    ASSERT_EQ(system(("mkdir -p $(dirname '" + path + "')").c_str()), 0);
    std::ofstream(path) << text;
}

// Counts this process's descriptors that are sockets, by where the links in /proc/self/fd point.
// Comparing two counts shows a connection left open. The descriptor opendir itself holds is a
// directory and does not count.
size_t openSockets() {
    size_t n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d)) {
        char target[256];
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        // readlink does not end the text with a null byte, so the string is built from len. "."
        // and ".." are not links; they give -1 and are passed over.
        ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
        if (len > 0 && std::string(target, len).rfind("socket:", 0) == 0) ++n;
    }
    closedir(d);
    return n;
}

// Gives each test a running wbxd with the audit-log manager attached. Tests open env_ with init()
// and may stop or replace either process; TearDown closes an environment still open while the
// fixture's processes still exist, since those go with the members afterwards.
class JotlE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        wbxd_ = startWbxd();
        startAuditRm();
    }
    // The new process is started before the assignment destroys the old Process object, so a test
    // that calls this again must first see the old manager end, as ManagerDyingMidRecord does with
    // wait().
    void startAuditRm(std::vector<std::string> env = {}) {
        rm_ = std::make_unique<Process>(std::vector<std::string>{JOTL_TEST_AUDITRM}, env);
        // The process existing is not enough: lookups work once wbxd serves the class. A timeout
        // here counts as a fatal failure in SetUp, so googletest skips the test body.
        ASSERT_TRUE(waitUntil([] { return classServed("XELO.AuditLog"); }))
            << "the audit-log manager did not start";
    }
    void TearDown() override {
        // A test that closes env_ itself must set it to null, or it would be closed a second time
        // here.
        if (env_ != nullptr) {
            EXPECT_EQ(jotl_fini(env_), JOTL_SUCCESS);
        }
    }
    int init(const char* comp = "TOLMRM") {
        return jotl_init(&env_, comp, "nimba", JOTL_MESSAGE_CATALOG, JOTL_MESSAGE_SET);
    }
    // Members are destroyed in reverse order, so the manager goes before the wbxd it is attached
    // to.
    std::unique_ptr<Process> wbxd_, rm_;
    qz_jotl_ptr env_ = nullptr;
};

// What only the real processes show, one case each, every case starting from a manager that
// holds no "JOTL" resource or template: the select strings of the lookups as wbxd and the
// manager read them (a second environment finds what the first defined), WBX's answer for the
// handle of a removed resource (the next entry defines "JOTL" again), and the client's
// connections with 32 threads on one environment (none left open, no record lost). After each
// case there is one "JOTL" resource and one template, as the library defines them, and they hold
// exactly the case's records.
TEST_F(JotlE2E, LookupsAndRecordsAgainstTheRealProcesses) {
    const int kThreads = 32, kEach = 15;
    // Gives each entry a text of its own, so a lost or doubled record changes the multiset. Thread
    // 3, entry 7 gives "t3 e7 " and 200 times 'd'. Letters repeat from thread 26 on, but the
    // numbers still keep the texts apart.
    auto threadText = [](int t, int i) {
        return "t" + std::to_string(t) + " e" + std::to_string(i) + " " +
               std::string(200, static_cast<char>('a' + t % 26));
    };
    struct Case {
        const char* what;
        // Run on the environment jotl_init opened; answers the texts "JOTL" must then hold.
        std::function<std::multiset<std::string>(qz_jotl_ptr)> act;
        bool sameResource;  // "JOTL" is still the resource the first lookup defined
    };
    const Case cases[] = {
        {"a second environment finds what the first defined",
         [](qz_jotl_ptr) {
             qz_jotl_ptr second = nullptr;
             EXPECT_EQ(jotl_init(&second, "other", "nimba", JOTL_MESSAGE_CATALOG, 1), JOTL_SUCCESS);
             EXPECT_EQ(jotl_rec(second, "f", 1, "s", JOTL_INFO_MSG, 999, "from the second"),
                       JOTL_SUCCESS);
             // Closed inside the case, so that its connections are gone when the sockets are
             // counted again.
             EXPECT_EQ(jotl_fini(second), JOTL_SUCCESS);
             return std::multiset<std::string>{"from the second"};
         },
         true},
        {"a resource removed while the program runs is defined again by the next entry",
         [](qz_jotl_ptr env) {
             EXPECT_EQ(jotl_rec(env, "f", 1, "s", JOTL_INFO_MSG, 999, "before"), JOTL_SUCCESS);
             // The log resource goes but the template stays, and the environment still holds the
             // old handle. The next entry must therefore define a new resource yet leave a single
             // template. "before" disappears with the old resource, so just "after" is expected.
             for (const qz_resource_handle_t& h : jotlLogs()) undefine(h);
             EXPECT_TRUE(jotlLogs().empty());
             EXPECT_EQ(jotl_rec(env, "f", 2, "s", JOTL_INFO_MSG, 999, "after"), JOTL_SUCCESS);
             return std::multiset<std::string>{"after"};
         },
         false},
        {"32 threads on one environment",
         [&](qz_jotl_ptr env) {
             // The threads count failures here and the test checks once after the join, which
             // keeps the assertion on the main thread.
             std::atomic<int> failures{0};
             std::vector<std::thread> threads;
             std::multiset<std::string> texts;
             for (int t = 0; t < kThreads; ++t) {
                 for (int i = 0; i < kEach; ++i) texts.insert(threadText(t, i));
                 // t is copied because the loop changes it while the threads run. The rest is
                 // taken by reference and stays valid because the join comes before the return.
                 threads.emplace_back([&, t] {
                     for (int i = 0; i < kEach; ++i)
                         if (jotl_rec(env, "f", i, "s", JOTL_INFO_MSG, 999, "%s",
                                      threadText(t, i).c_str()) != JOTL_SUCCESS)
                             ++failures;
                 });
             }
             for (std::thread& th : threads) th.join();
             EXPECT_EQ(failures.load(), 0);
             return texts;
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Must come before init(), so that its lookups find nothing and have to define both
        // resources.
        removeJotlResources();
        ASSERT_EQ(init(), JOTL_SUCCESS);
        const std::vector<qz_resource_handle_t> defined = jotlLogs();
        ASSERT_EQ(defined.size(), 1u);
        // Taken after init(), so whatever the open environment holds is part of the baseline and
        // just the sockets the case adds would show.
        const size_t sockets = openSockets();
        const std::multiset<std::string> expected = c.act(env_);
        EXPECT_EQ(openSockets(), sockets) << "a session was left open";

        std::vector<qz_resource_handle_t> logs = jotlLogs(), tpls = jotlTemplates();
        ASSERT_EQ(logs.size(), 1u);
        ASSERT_EQ(tpls.size(), 1u);
        // Handles are compared rather than names: a resource defined anew is also called "JOTL"
        // but has another handle.
        EXPECT_EQ(qz_handle_equal(&logs[0], &defined[0]), c.sameResource);
        EXPECT_EQ(query(logs[0], {"Name", "MessageCatalog", "MessageSet", "DescriptionId"}),
                  (std::map<std::string, std::string>{{"Name", "JOTL"},
                                                      {"MessageCatalog", "XELO.JOTL.cat"},
                                                      {"MessageSet", "1"},
                                                      {"DescriptionId", "6"}}));
        EXPECT_EQ(query(tpls[0], {"TemplateId", "Subsystem", "FieldDefinitions", "FormatMessageId",
                                  "FormatMessageText"}),
                  (std::map<std::string, std::string>{
                      {"TemplateId", "0"},
                      {"Subsystem", "JOTL"},
                      {"FieldDefinitions",
                       "{Component ID,8,8,Component ID,9,Component ID of system logging this "
                       "entry,0}{Message text,8,11,Message text,12,Message text from the system "
                       "logging this entry,0}"},
                      {"FormatMessageId", "0"},
                      {"FormatMessageText", "[%s] %s"}}));
        // A multiset ignores order, which 32 threads do not fix, but still counts duplicates. That
        // case expects 32 * 15 = 480 texts.
        std::multiset<std::string> texts;
        for (const Rec& r : records(logs[0])) texts.insert(r.text);
        EXPECT_EQ(texts, expected);
        EXPECT_EQ(jotl_fini(env_), JOTL_SUCCESS);
        // The next round opens a new environment, and TearDown must not close this one again.
        env_ = nullptr;
    }
}

// Two programs calling jotl_init at the same moment, many times over: never two "JOTL"
// resources or templates, and both programs keep their environment.
TEST_F(JotlE2E, ProgramsStartingAtOnceNeverDefineTwo) {
    const int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        removeJotlResources();
        // Every other round the manager answers more slowly, so that both lookups are more
        // likely to find nothing before either defines.
        ASSERT_EQ(setFaults(round % 2 ? "delay=5" : ""), 0);
        // A new name each round: the file of an earlier round still exists, and a child waiting
        // for it would start at once instead of together with the other.
        std::string go = nimba::testing::currentRoot().file("/go." + std::to_string(round));
        std::string text = "round " + std::to_string(round);
        Process a({JOTL_TEST_CHILD, go, text}), b({JOTL_TEST_CHILD, go, text});
        // Both children are already started and poll for this file; its existence releases them,
        // not its content.
        std::ofstream(go) << "go";
        EXPECT_EQ(a.wait(), 0);
        EXPECT_EQ(b.wait(), 0);
        std::vector<qz_resource_handle_t> logs = jotlLogs();
        // Fatal, because logs[0] is used below. Two handles here would mean that both programs
        // defined the resource.
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(jotlTemplates().size(), 1u);
        // The round began with no resource, and each child writes one entry, hence 2. Fewer would
        // mean an entry went to another resource or was lost.
        EXPECT_EQ(records(logs[0]).size(), 2u) << "both programs wrote their entry";
    }
    // The last round, 19, is odd and left the delay switched on.
    ASSERT_EQ(setFaults(""), 0);
}

TEST_F(JotlE2E, ManagerNotRunning) {
    ASSERT_EQ(rm_->stop(), 0);
    // wbxd keeps running, and the test waits until it has noticed that the manager left. Otherwise
    // jotl_init might still meet the class as served.
    ASSERT_TRUE(waitUntil([] { return !classServed("XELO.AuditLog"); }));
    EXPECT_EQ(init(), JOTL_WBX_CONN_ERROR);
    EXPECT_EQ(env_, nullptr);
    EXPECT_NE(threadErrorText().find("2653-803 XELO.AuditRM connection error."), std::string::npos);
}

TEST_F(JotlE2E, ManagerFaults) {
    // The environment is opened before any fault is set, so the cases exercise jotl_rec on a
    // working environment. The last case, without a fault, shows that the same environment
    // recovers from the two failures before it.
    ASSERT_EQ(init(), JOTL_SUCCESS);
    struct Case {
        const char* faults;
        int expected;
    };
    const Case cases[] = {
        {"error", JOTL_WBX_ERROR},
        {"deny", JOTL_WBX_PERM_DENIED},  // the handle check fails, the lookup is refused
        {"", JOTL_SUCCESS},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(setFaults(c.faults), 0);
        EXPECT_EQ(jotl_rec(env_, "f", 1, "s", JOTL_INFO_MSG, 999, "x"), c.expected) << c.faults;
    }
    // Two resources named "JOTL" (let through on request): a lookup is an internal error.
    ASSERT_EQ(setFaults("duplicates"), 0);
    {
        // Defines the second resource directly through the client, since the library would find
        // and reuse the existing one. The block ends this session before jotl_init runs.
        Session s;
        mc_attribute_t name{};
        name.mc_at_name = const_cast<char*>("Name");
        name.mc_at_id = 0;
        name.mc_at_dtype = QZ_CHAR_PTR;
        name.mc_at_value.ptr_char = const_cast<char*>("JOTL");
        mc_define_rsp_t* rsp = nullptr;
        ASSERT_EQ(mc_define_resource_bp_1(s.get(), &rsp, "XELO.AuditLog", &name, 1, nullptr), 0);
        EXPECT_EQ(rsp->mc_error.mc_errnum, 0);
        mc_free_response_1(rsp);
    }
    qz_jotl_ptr other = nullptr;
    EXPECT_EQ(jotl_init(&other, "c", "l", JOTL_MESSAGE_CATALOG, 1), JOTL_INTERNAL_ERROR);
    EXPECT_EQ(other, nullptr);
}

TEST_F(JotlE2E, ManagerDyingMidRecord) {
    ASSERT_EQ(init(), JOTL_SUCCESS);
    setFaults("die");  // the manager ends while it serves this request
    // Success alone is ruled out, as the manager may vanish at different points of the request.
    // The exact code is checked after wait(), when the process has surely ended.
    EXPECT_NE(jotl_rec(env_, "f", 1, "s", JOTL_INFO_MSG, 999, "x"), JOTL_SUCCESS);
    rm_->wait();
    EXPECT_EQ(jotl_rec(env_, "f", 1, "s", JOTL_INFO_MSG, 999, "x"), JOTL_WBX_CONN_ERROR)
        << "the lookup is answered: the manager is not running";
    startAuditRm();
    // The same environment is used without another jotl_init: it must find the restarted manager
    // by itself.
    EXPECT_EQ(jotl_rec(env_, "f", 1, "s", JOTL_INFO_MSG, 999, "back"), JOTL_SUCCESS);
}

// The access-control file denies this user the audit-log class.
TEST(JotlE2EAccess, PermissionDeniedByTheAccessControlFile) {
    const char* user = getpwuid(getuid())->pw_name;
    // The class's own stanza names just nobody, while this user has rw under OTHER. A denial
    // therefore shows that the class stanza decides and OTHER is not consulted for it. The file is
    // in place before wbxd starts.
    writeFile("/var/qz/cfg/qzwbx.acls", std::string("XELO.AuditLog\n\tnobody@LOCALHOST\t* rw\n") +
                                            "OTHER\n\troot@LOCALHOST\t* rw\n\t" + user +
                                            "@LOCALHOST\t* rw\n\tLOCALHOST\t* r\n");
    auto wbxd = startWbxd();
    Process rm({JOTL_TEST_AUDITRM});
    // With the class served, the result below comes from the access rules; a missing manager would
    // give JOTL_WBX_CONN_ERROR, as in ManagerNotRunning.
    ASSERT_TRUE(waitUntil([] { return classServed("XELO.AuditLog"); }));
    qz_jotl_ptr env = nullptr;
    EXPECT_EQ(jotl_init(&env, "c", "l", JOTL_MESSAGE_CATALOG, 1), JOTL_WBX_PERM_DENIED);
    EXPECT_EQ(env, nullptr);
}

// A stand-in WBX daemon on the local socket that takes each connection and closes it at once,
// so that every session start is refused.
class RefusingWbxd {
  public:
    RefusingWbxd() {
        std::string path = nimba::rooted("/var/qz/soc/wbxd.sock");
        EXPECT_EQ(system(("mkdir -p $(dirname '" + path + "')").c_str()), 0);
        // bind fails on a path that already exists, and a stopped wbxd may have left its socket
        // file behind.
        unlink(path.c_str());
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Strictly less, to leave room for the final null byte. The address is zeroed and strncpy
        // copies at most one byte less than the field, so the path always ends in one.
        EXPECT_LT(path.size(), sizeof addr.sun_path);
        strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(fd_, 16), 0);
        path_ = path;
        // Started last, when the socket is listening and the members the thread reads are set.
        thread_ = std::thread([this] {
            for (;;) {
                int c = accept(fd_, nullptr, nullptr);
                if (c < 0) break;
                // Counted before the close: a client that has seen its connection end is already
                // in the total, so a test can read accepted() as soon as the library call returns.
                ++accepted_;
                close(c);
            }
        });
    }
    ~RefusingWbxd() {
        // On Linux, shutdown makes the blocked accept return an error, which ends the loop; close
        // alone would not wake the thread, and join would hang.
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
        // Leaves the path free for the real wbxd that a test starts next.
        unlink(path_.c_str());
    }
    int accepted() const { return accepted_.load(); }

  private:
    int fd_ = -1;
    std::string path_;
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

TEST(JotlE2ESessions, SessionsRefusedThreeTimesAtInit) {
    RefusingWbxd refusing;
    qz_jotl_ptr env = nullptr;
    EXPECT_EQ(jotl_init(&env, "c", "l", JOTL_MESSAGE_CATALOG, 1), JOTL_WBX_CONN_ERROR);
    EXPECT_EQ(env, nullptr);
    EXPECT_NE(threadErrorText().find("2653-802 Unable to start WBX session."), std::string::npos);
    // An exact count: giving up after two attempts or making a fourth would both fail here.
    EXPECT_EQ(refusing.accepted(), 3);
}

// wbxd goes away while a program runs and something refuses every session in its place: the
// entry is lost after three attempts; once wbxd is back, the next entry is written.
TEST_F(JotlE2E, SessionsRefusedThreeTimesDuringARecord) {
    ASSERT_EQ(init(), JOTL_SUCCESS);
    ASSERT_EQ(jotl_rec(env_, "f", 1, "s", JOTL_INFO_MSG, 999, "first"), JOTL_SUCCESS);
    ASSERT_EQ(wbxd_->stop(), 0);
    {
        RefusingWbxd refusing;
        EXPECT_EQ(jotl_rec(env_, "f", 2, "s", JOTL_INFO_MSG, 999, "lost"), JOTL_WBX_CONN_ERROR);
        EXPECT_EQ(refusing.accepted(), 3);
    }
    wbxd_ = startWbxd();
    // The manager was not restarted; it has to attach to the new wbxd by itself before the next
    // entry can succeed.
    ASSERT_TRUE(waitUntil([] { return classServed("XELO.AuditLog"); }))
        << "the audit-log manager did not attach to the new wbxd";
    ASSERT_EQ(jotl_rec(env_, "f", 3, "s", JOTL_INFO_MSG, 999, "third"), JOTL_SUCCESS);
    std::vector<Rec> recs = records(jotlLogs().at(0));
    std::vector<std::string> texts;
    for (const Rec& r : recs) texts.push_back(r.text);
    // An ordered comparison: the entry that failed must be missing, which also shows that it was
    // not kept and written later.
    EXPECT_EQ(texts, (std::vector<std::string>{"first", "third"}));
}

// The records are listed with the wbx command.
TEST_F(JotlE2E, RecordsAreListedWithWbx) {
    ASSERT_EQ(init(), JOTL_SUCCESS);
    // Goes through the format arguments, so the text to look for below is "seen by wbx"; "TOLMRM"
    // is the default component of init().
    ASSERT_EQ(jotl_rec(env_, "f", 1, "s", JOTL_INFO_MSG, 999, "seen by %s", "wbx"), JOTL_SUCCESS);
    auto list = runCommand({wbxCliPath(), "list", "XELO.AuditLog", "-s", "Name == \"JOTL\"", "-a",
                            "Name,RecordCount"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("JOTL"), std::string::npos) << list.out;
    auto recs = runCommand({wbxCliPath(), "invoke", "XELO.AuditLog", "GetRecords", "-s",
                            "Name == \"JOTL\"", "First=0", "Count=0"});
    EXPECT_EQ(recs.status, 0) << recs.err;
    EXPECT_NE(recs.out.find("seen by wbx"), std::string::npos) << recs.out;
    EXPECT_NE(recs.out.find("TOLMRM"), std::string::npos) << recs.out;
}

// Runs jotler as a separate program that opens its own environment, so env_ stays null. The cases
// share one log, and so their order matters to the count kept in before.
TEST_F(JotlE2E, JotlerCommand) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::vector<std::string> entries;  // the texts written by this run
    };
    const std::vector<std::string> base = {"-I999", "-S1", "-CXELO.JOTL.cat", "-ssccs", "-n1",
                                           "-fa.c", "-t4", "-cSCRIPT",        "-lnimba"};
    // Builds program, head, base, tail. The tail comes after the options because it holds the
    // values for the message's fields.
    auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
        std::vector<std::string> v = {JOTL_TEST_JOTLER};
        v.insert(v.end(), head.begin(), head.end());
        v.insert(v.end(), base.begin(), base.end());
        v.insert(v.end(), tail.begin(), tail.end());
        return v;
    };
    // The first case has three %s but two values, and the missing one is written as "(null)". The
    // last case leaves out the base options, so that no message type is given at all.
    const Case cases[] = {
        {"type 4 with two fields", with({"-M%s+%s+%s"}, {"one", "two"}), 0, "", {"one+two+(null)"}},
        {"%n refused", with({"-M%n%s"}, {"one"}), 200, "refused", {}},
        {"%d refused", with({"-M%d"}, {"one"}), 200, "refused", {}},
        {"no -t", {JOTL_TEST_JOTLER, "-Mx", "-I1"}, 200, "-666 is not a valid message type\n", {}},
    };
    size_t before = 0;
    for (const Case& c : cases) {
        auto r = runCommand(c.args);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.out << r.err;
        // An expected text that is empty or ends in a newline must be the whole output; any other,
        // such as "refused", need just occur in it.
        if (c.out.empty() || c.out.back() == '\n') {
            EXPECT_EQ(r.out, c.out) << c.what;
        } else {
            EXPECT_NE(r.out.find(c.out), std::string::npos) << c.what << ": " << r.out;
        }
        std::vector<qz_resource_handle_t> logs = jotlLogs();
        // Without a "JOTL" resource there are no records, which counts as an empty list rather
        // than a failure.
        std::vector<Rec> recs = logs.empty() ? std::vector<Rec>{} : records(logs[0]);
        std::vector<std::string> fresh;
        // Records from index before onwards were added by this run. After the first case before is
        // 1, so a refused format must leave the list at one record and fresh empty.
        for (size_t i = before; i < recs.size(); ++i) fresh.push_back(recs[i].text);
        EXPECT_EQ(fresh, c.entries) << c.what;
        before = recs.size();
        if (!recs.empty()) {
            EXPECT_EQ(recs.back().comp, "SCRIPT");
        }
    }
}

}  // namespace
