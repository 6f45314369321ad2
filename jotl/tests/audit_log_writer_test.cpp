// Tests of the audit-log writer on the in-process WBX: what jotl_init defines and how it finds
// what exists, the record an entry becomes, the answers to WBX failures, the programs racing to
// define, the re-creation of a removed resource, and many threads writing on one environment.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_wbx.h"
#include "fresh_root.h"
#include "jotl.h"
#include "qz/values.h"

namespace {

// Turns the error record that cu_get_error_1 hands out into its formatted text and releases both
// the text and the record. An empty string means that no error was set, or that it has no text.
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

// The wall clock in microseconds since the epoch, the unit of a record's time element, so the two
// compare directly: 2 s and 5 us give 2000005. The seconds are widened before the multiplication,
// which would overflow a 32-bit type.
int64_t nowMicros() {
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Puts a node id file under the current test root as sixteen hex digits: 0x100000005 becomes
// 0000000100000005. A failing ASSERT here ends only this helper; the calling test goes on.
void writeNodeId(uint64_t id) {
    std::string dir = nimba::testing::currentRoot().file("/var/qz/cfg");
    ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
    FILE* f = fopen((dir + "/node_id").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "%016llx\n", static_cast<unsigned long long>(id));
    fclose(f);
}

// Gives each test a freshly reset fake and at most one environment, env_, which TearDown closes. A
// test that opens a further environment closes it itself.
class Writer : public ::testing::Test {
  protected:
    void SetUp() override { fakewbx::reset(); }
    void TearDown() override {
        // Null when the test never called init() or when init() failed, and then there is nothing
        // to close.
        if (env_ != nullptr) {
            EXPECT_EQ(jotl_fini(env_), JOTL_SUCCESS);
        }
        // The counts are read after jotl_fini, so a session or response that is still open now has
        // been leaked by the library.
        fakewbx::Access wbx;
        EXPECT_EQ(wbx->sessionsOpen, 0) << "a session was left open";
        EXPECT_EQ(wbx->responsesOpen, 0) << "a response was not freed";
    }
    // The component "TOLMRM" given here is the text the record test expects in element 4 of each
    // record.
    int init() { return jotl_init(&env_, "TOLMRM", "nimba.lpp", JOTL_MESSAGE_CATALOG, 1); }
    // Message 999 is not in the catalog, whose table ends at 12, so the default text "%s" becomes
    // the format. The text goes in as an argument, and a percent sign in it is not read as a
    // conversion.
    int rec(const char* text) {
        return jotl_rec(env_, __FILE__, __LINE__, "sccs", JOTL_INFO_MSG, 999, "%s", text);
    }
    qz_jotl_ptr env_ = nullptr;
};

TEST_F(Writer, FirstInitDefinesTheResourceAndTemplateSecondDefinesNothing) {
    ASSERT_EQ(init(), JOTL_SUCCESS);
    {
        // The block ends this access to the fake before the second jotl_init below has to use it.
        fakewbx::Access wbx;
        ASSERT_EQ(wbx->logs.size(), 1u);
        ASSERT_EQ(wbx->templates.size(), 1u);
        // One definition for the audit-log resource and one for the template; the count must still
        // be 2 after the second init.
        EXPECT_EQ(wbx->defines, 2);
        const fakewbx::Resource& log = wbx->logs[0];
        // One expected attribute. A null text means that the value is a number and is compared
        // with number instead.
        struct Want {
            const char* name;
            int32_t id;
            qz_data_type_t type;
            const char* text;
            uint32_t number;
        };
        // DescriptionId 6 is an index into cu_mesgtbl_JOTL_set, where entry 6 is the sentence
        // describing the subsystem. Inserting a message before it would break this number.
        const Want logAttrs[] = {{"Name", 0, QZ_CHAR_PTR, "JOTL", 0},
                                 {"MessageCatalog", 3, QZ_CHAR_PTR, "XELO.JOTL.cat", 0},
                                 {"MessageSet", 4, QZ_UINT32, nullptr, 1},
                                 {"DescriptionId", 5, QZ_UINT32, nullptr, 6}};
        ASSERT_EQ(log.attrs.size(), 4u);
        for (size_t i = 0; i < 4; ++i) {
            const Want& w = logAttrs[i];
            const fakewbx::Attr& a = log.attrs[i];
            EXPECT_EQ(a.name, w.name);
            EXPECT_EQ(a.id, w.id) << w.name;
            // Stops the test on a wrong type, because the type decides which member of the value
            // is read next; reading a number as a pointer could crash.
            ASSERT_EQ(a.type, w.type) << w.name;
            if (w.text != nullptr)
                EXPECT_STREQ(a.value.ptr_char, w.text);
            else
                EXPECT_EQ(a.value.val_uint32, w.number) << w.name;
        }

        const fakewbx::Resource& t = wbx->templates[0];
        ASSERT_EQ(t.attrs.size(), 5u);
        const char* names[] = {"TemplateId", "Subsystem", "FieldDefinitions", "FormatMessageId",
                               "FormatMessageText"};
        const qz_data_type_t types[] = {QZ_UINT32, QZ_CHAR_PTR, QZ_SD_PTR_ARRAY, QZ_UINT32,
                                        QZ_CHAR_PTR};
        for (size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(t.attrs[i].name, names[i]);
            EXPECT_EQ(t.attrs[i].type, types[i]) << names[i];
        }
        // The same id 0 stands in the template's select string checked below, so a later lookup
        // finds this template again.
        EXPECT_EQ(t.attrs[0].value.val_uint32, 0u);
        EXPECT_STREQ(t.attrs[1].value.ptr_char, "JOTL");
        EXPECT_EQ(t.attrs[3].value.val_uint32, 0u);
        // The two places match the two string fields defined below, the component ID and the
        // message text.
        EXPECT_STREQ(t.attrs[4].value.ptr_char, "[%s] %s");

        struct Field {
            const char* name;
            uint32_t labelNum;
            const char* label;
            uint32_t descNum;
            const char* desc;
        };
        // The numbers are indexes into the library's message table and the texts are the defaults
        // at those indexes: 8 and 11 are the labels, 9 and 12 the descriptions. Number and text
        // have to be changed together.
        const Field fields[] = {
            {"Component ID", 8, "Component ID", 9, "Component ID of system logging this entry"},
            {"Message text", 11, "Message text", 12,
             "Message text from the system logging this entry"}};
        const qz_array_t* fds = t.attrs[2].value.ptr_array;
        ASSERT_EQ(fds->element_count, 2u);
        for (uint32_t i = 0; i < 2; ++i) {
            const qz_structured_data_t* fd = fds->elements[i].ptr_sd;
            ASSERT_EQ(fd->element_count, 7u);
            const qz_data_type_t fdTypes[] = {QZ_CHAR_PTR, QZ_UINT32,   QZ_UINT32, QZ_CHAR_PTR,
                                              QZ_UINT32,   QZ_CHAR_PTR, QZ_UINT32};
            for (uint32_t k = 0; k < 7; ++k) {
                EXPECT_EQ(fd->elements[k].data_type, fdTypes[k]);
            }
            EXPECT_STREQ(fd->elements[0].value.ptr_char, fields[i].name);
            // This element holds a type code as a number: it says that the field's own value is a
            // string.
            EXPECT_EQ(fd->elements[1].value.val_uint32, static_cast<uint32_t>(QZ_CHAR_PTR));
            EXPECT_EQ(fd->elements[2].value.val_uint32, fields[i].labelNum);
            EXPECT_STREQ(fd->elements[3].value.ptr_char, fields[i].label);
            EXPECT_EQ(fd->elements[4].value.val_uint32, fields[i].descNum);
            EXPECT_STREQ(fd->elements[5].value.ptr_char, fields[i].desc);
            EXPECT_EQ(fd->elements[6].value.val_uint32, 0u);
        }
        // The select strings, exactly.
        std::set<std::string> selects(wbx->selects.begin(), wbx->selects.end());
        // As a set, the comparison ignores how often and in what order the lookups ran, but a
        // third select string would fail it.
        EXPECT_EQ(selects, (std::set<std::string>{"Name == \"JOTL\"",
                                                  "Subsystem==\"JOTL\" & TemplateId=0"}));
    }
    // Another component and LPP still share the one resource, since neither appears in the select
    // strings. This environment is closed here because TearDown knows only env_.
    qz_jotl_ptr second = nullptr;
    ASSERT_EQ(jotl_init(&second, "other", "lpp", JOTL_MESSAGE_CATALOG, 1), JOTL_SUCCESS);
    EXPECT_EQ(jotl_fini(second), JOTL_SUCCESS);
    fakewbx::Access wbx;
    EXPECT_EQ(wbx->defines, 2);
    EXPECT_EQ(wbx->logs.size(), 1u);
}

TEST_F(Writer, RecordCarriesTimeNodeComponentAndFormattedText) {
    // The id has a bit set above the low 32, so the 5 expected in element 3 shows that the upper
    // half is dropped.
    writeNodeId(0x100000005ull);
    ASSERT_EQ(init(), JOTL_SUCCESS);
    // Longer than the 511 characters an entry keeps, so 89 of the 600 must be cut off.
    const std::string longText(600, 'x');
    struct Case {
        const char* what;
        std::function<int(qz_jotl_ptr)> write;
        std::string expected;
    };
    const Case cases[] = {
        {"two arguments",
         [](qz_jotl_ptr e) {
             return jotl_rec(e, "f.c", 1, "s", JOTL_INFO_MSG, 999, "%s and %s", "a", "b");
         },
         "a and b"},
        {"numbers and percent",
         [](qz_jotl_ptr e) { return jotl_rec(e, "f.c", 1, "s", JOTL_INFO_MSG, 999, "%d%%", 7); },
         "7%"},
        {"positional",
         [](qz_jotl_ptr e) {
             return jotl_rec(e, "f.c", 1, "s", JOTL_INFO_MSG, 999, "%2$s-%1$s", "a", "b");
         },
         "b-a"},
        {"cut at 511",
         [&](qz_jotl_ptr e) {
             return jotl_rec(e, "f.c", 1, "s", JOTL_INFO_MSG, 999, "%s", longText.c_str());
         },
         std::string(511, 'x')},
        {"catalog text wins over the default",
         [](qz_jotl_ptr e) { return jotl_rec(e, "f.c", 1, "s", JOTL_INFO_MSG, 4, "unused"); },
         "2653-803 XELO.AuditRM connection error."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The two clock readings enclose the write, so the record's time must lie between them,
        // both ends included.
        int64_t before = nowMicros();
        ASSERT_EQ(c.write(env_), JOTL_SUCCESS);
        int64_t after = nowMicros();
        fakewbx::Access wbx;
        ASSERT_FALSE(wbx->records.empty());
        const qz_structured_data_t* sd = wbx->records.back().sd;
        EXPECT_TRUE(qz_handle_equal(&wbx->records.back().log, &wbx->logs[0].handle));
        ASSERT_EQ(sd->element_count, 6u);
        const qz_data_type_t types[] = {QZ_INT64,  QZ_UINT32,   QZ_UINT32,
                                        QZ_UINT32, QZ_CHAR_PTR, QZ_CHAR_PTR};
        // All types are settled before any value is read, as each check below picks a member of
        // the value by its expected type.
        for (uint32_t i = 0; i < 6; ++i) {
            ASSERT_EQ(sd->elements[i].data_type, types[i]);
        }
        EXPECT_GE(sd->elements[0].value.val_int64, before);
        EXPECT_LE(sd->elements[0].value.val_int64, after);
        EXPECT_EQ(sd->elements[1].value.val_uint32, 0u);
        EXPECT_EQ(sd->elements[2].value.val_uint32, 0u);
        EXPECT_EQ(sd->elements[3].value.val_uint32, 5u) << "low 32 bits of the node id";
        EXPECT_STREQ(sd->elements[4].value.ptr_char, "TOLMRM");
        EXPECT_EQ(std::string(sd->elements[5].value.ptr_char), c.expected);
    }
}

// A failure switch of the fake, the call that meets it, what that call answers, and what the
// thread's error then says (jotl_init) or the environment keeps (jotl_rec).
TEST_F(Writer, WbxFailuresAnswerTheirCodes) {
    struct Case {
        const char* what;
        bool atInit;  // false: the failure meets a record on an open environment
        std::function<void(fakewbx::State&)> arm;
        int expected;
        // Searching for "" succeeds in any text, so an empty string here checks nothing.
        const char* errorText;  // a part of the thread's error (init) or "" for none checked
    };
    // The session cases fix the number of attempts: after two refusals the third attempt succeeds,
    // while three refusals end in JOTL_WBX_CONN_ERROR.
    const Case cases[] = {
        {"audit-log manager not running", true,
         [](fakewbx::State& s) { s.logEnumErrnum = MC_ERM_NOT_RUNNING; }, JOTL_WBX_CONN_ERROR,
         "2653-803 XELO.AuditRM connection error."},
        {"permission denied", true, [](fakewbx::State& s) { s.logEnumErrnum = MC_EPERM; },
         JOTL_WBX_PERM_DENIED, "refused by the fake WBX"},
        {"other response error", true, [](fakewbx::State& s) { s.logEnumErrnum = MC_ESERVER_GONE; },
         JOTL_WBX_ERROR, "refused by the fake WBX"},
        {"enumeration call fails", true,
         [](fakewbx::State& s) { s.logEnumCallFailure = MC_ETIMEDOUT; }, JOTL_WBX_ERROR,
         "enumeration failed"},
        {"sessions refused three times", true, [](fakewbx::State& s) { s.refuseSessions = 3; },
         JOTL_WBX_CONN_ERROR, "2653-802 Unable to start WBX session."},
        {"sessions refused twice", true, [](fakewbx::State& s) { s.refuseSessions = 2; },
         JOTL_SUCCESS, ""},
        {"no session, try again three times", true, [](fakewbx::State& s) { s.eagainSessions = 3; },
         JOTL_WBX_CONN_ERROR, "2653-802"},
        {"wbxd unreachable", true, [](fakewbx::State& s) { s.startFailure = MC_ECONNECT; },
         JOTL_WBX_CONN_ERROR, "2653-802"},
        {"record: sessions refused three times", false,
         [](fakewbx::State& s) { s.refuseSessions = 3; }, JOTL_WBX_CONN_ERROR, ""},
        {"record: action refused", false, [](fakewbx::State& s) { s.actionErrnum = 65556; },
         JOTL_WBX_ERROR, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp runs once for the whole test, not once per case, so each case clears the switches
        // and resources of the one before.
        fakewbx::reset();
        if (c.atInit) {
            {
                fakewbx::Access wbx;
                c.arm(*wbx);
            }
            qz_jotl_ptr env = nullptr;
            EXPECT_EQ(jotl_init(&env, "comp", "lpp", JOTL_MESSAGE_CATALOG, 1), c.expected);
            // The environment must be null exactly when jotl_init fails; a caller then has nothing
            // to close.
            EXPECT_EQ(env == nullptr, c.expected != JOTL_SUCCESS);
            if (c.expected != JOTL_SUCCESS) {
                std::string text = threadErrorText();
                EXPECT_NE(text.find(c.errorText), std::string::npos) << text;
            }
            if (env != nullptr) {
                EXPECT_EQ(jotl_fini(env), JOTL_SUCCESS);
            }
            // Holds on both paths: a failed init leaves no environment counted, and a successful
            // one is uncounted by jotl_fini.
            EXPECT_EQ(_env_counter, 0);
        } else {
            qz_jotl_ptr env = nullptr;
            // The environment is opened before the switch is set, so that the failure meets
            // jotl_rec and not jotl_init.
            ASSERT_EQ(jotl_init(&env, "comp", "lpp", JOTL_MESSAGE_CATALOG, 1), JOTL_SUCCESS);
            {
                fakewbx::Access wbx;
                c.arm(*wbx);
            }
            EXPECT_EQ(jotl_rec(env, "f", 1, "s", JOTL_INFO_MSG, 999, "lost"), c.expected);
            {
                fakewbx::Access wbx;
                EXPECT_TRUE(wbx->records.empty()) << "the entry is lost";
                // Both switches are cleared whichever one was set, so this block serves both
                // record cases.
                wbx->refuseSessions = 0;
                wbx->actionErrnum = 0;
            }
            // The next entry starts afresh.
            EXPECT_EQ(jotl_rec(env, "f", 1, "s", JOTL_INFO_MSG, 999, "next"), JOTL_SUCCESS);
            EXPECT_EQ(jotl_fini(env), JOTL_SUCCESS);
        }
        fakewbx::Access wbx;
        // Checked in every round, because the reset at the start of the next one would hide a
        // leak.
        EXPECT_EQ(wbx->sessionsOpen, 0);
        EXPECT_EQ(wbx->responsesOpen, 0);
    }
}

// With two resources of the same name the library cannot tell which is its own: it gives up and
// defines no third one.
TEST_F(Writer, TwoExistingResourcesAreAnInternalError) {
    fakewbx::addLog("JOTL");
    fakewbx::addLog("JOTL");
    EXPECT_EQ(init(), JOTL_INTERNAL_ERROR);
    EXPECT_EQ(env_, nullptr);
    fakewbx::Access wbx;
    EXPECT_EQ(wbx->defines, 0);
}

// Both templates match the select for subsystem JOTL and id 0. The code differs from the one for
// two log resources, JOTL_INTERNAL_ERROR.
TEST_F(Writer, TwoTemplatesFailTheLookup) {
    fakewbx::addTemplate("JOTL", 0);
    fakewbx::addTemplate("JOTL", 0);
    EXPECT_EQ(init(), JOTL_WBX_ERROR);  // the template step's failure is reported as WBX error
    EXPECT_EQ(env_, nullptr);
}

// Another program defines the resource (and the template) between this program's lookup and
// its own definition: this one's definition is refused, and it takes the one that exists.
TEST_F(Writer, LosingTheRaceToDefineTakesTheWinnersResource) {
    qz_resource_handle_t winner{};
    bool raced = false;
    {
        fakewbx::Access wbx;
        // The hook runs inside the library's own definition call, after its lookup found nothing,
        // and adds the rival object at that moment. It captures winner and raced by reference, so
        // it must not outlive this test's locals.
        wbx->beforeDefine = [&](const std::string& className) {
            if (className == "XELO.AuditLog") {
                winner = fakewbx::addLog("JOTL");
                raced = true;
            } else {
                fakewbx::addTemplate("JOTL", 0);
            }
        };
    }
    ASSERT_EQ(init(), JOTL_SUCCESS);
    // Without this check the test would also pass if the hook never ran and no race took place.
    ASSERT_TRUE(raced);
    ASSERT_EQ(rec("after the race"), JOTL_SUCCESS);
    fakewbx::Access wbx;
    // Dropped before winner and raced go out of scope, since TearDown still calls the library
    // afterwards.
    wbx->beforeDefine = nullptr;
    EXPECT_EQ(wbx->logs.size(), 1u);
    EXPECT_EQ(wbx->templates.size(), 1u);
    ASSERT_EQ(wbx->records.size(), 1u);
    // The entry must go to the rival's resource, which shows that its handle was looked up again
    // after the refusal.
    EXPECT_TRUE(qz_handle_equal(&wbx->records[0].log, &winner));
}

TEST_F(Writer, RemovedResourceIsCreatedAgainByTheNextEntry) {
    ASSERT_EQ(init(), JOTL_SUCCESS);
    ASSERT_EQ(rec("first"), JOTL_SUCCESS);
    qz_resource_handle_t old;
    {
        fakewbx::Access wbx;
        // The handle is copied while the resource still exists; after removeLog the list no longer
        // holds it.
        old = wbx->logs[0].handle;
    }
    fakewbx::removeLog(old);
    ASSERT_EQ(rec("second"), JOTL_SUCCESS);
    fakewbx::Access wbx;
    ASSERT_EQ(wbx->logs.size(), 1u);
    EXPECT_FALSE(qz_handle_equal(&wbx->logs[0].handle, &old));
    // The fake keeps the record written to the removed resource, so the second entry is at index
    // 1.
    ASSERT_EQ(wbx->records.size(), 2u);
    EXPECT_TRUE(qz_handle_equal(&wbx->records[1].log, &wbx->logs[0].handle));
    EXPECT_STREQ(wbx->records[1].sd->elements[5].value.ptr_char, "second");
    EXPECT_EQ(wbx->templates.size(), 1u) << "the template was there and is not defined again";
}

// A session whose end fails is forgotten: the next entry opens a fresh session instead of
// reusing the dead one.
TEST_F(Writer, FailedSessionEndIsNotReused) {
    ASSERT_EQ(init(), JOTL_SUCCESS);
    {
        fakewbx::Access wbx;
        wbx->failEnds = 1;
    }
    // The entry counts as written although ending its session failed; the failure shows only in
    // the stored error.
    EXPECT_EQ(rec("its session's end fails"), JOTL_SUCCESS);
    EXPECT_NE(jotl_get_error(env_), nullptr) << "the failed end is kept as the stored error";
    EXPECT_EQ(rec("on a fresh session"), JOTL_SUCCESS);
    EXPECT_EQ(rec("and another"), JOTL_SUCCESS);
    fakewbx::Access wbx;
    EXPECT_EQ(wbx->records.size(), 3u);
}

TEST_F(Writer, ThirtyTwoThreadsOnOneEnvironment) {
    ASSERT_EQ(init(), JOTL_SUCCESS);
    const int kThreads = 32, kEach = 40;
    std::vector<std::thread> threads;
    // One slot per thread, sized before the threads start, so each thread counts its failures
    // without a lock.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run; the rest is
        // shared by reference and lives until the joins.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Thread and entry number make each text unique, and the run of 100 equal letters
                // would show two texts mixed together. Threads 1 and 27 share the letter 'b' and
                // differ by their number. The longest text has 119 characters, well below the cut
                // at 511.
                std::string text = "thread " + std::to_string(t) + " entry " + std::to_string(i) +
                                   " " + std::string(100, static_cast<char>('a' + t % 26));
                if (jotl_rec(env_, __FILE__, __LINE__, "s", JOTL_INFO_MSG, 999, "%s",
                             text.c_str()) != JOTL_SUCCESS)
                    ++failures[t];
            }
        });
    }
    // Joined before any check: an ASSERT that returned with threads still joinable would terminate
    // the program, and the failure counts are complete only now.
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
    }
    fakewbx::Access wbx;
    // 32 threads with 40 entries each make 1280 records. Together with the search for each text
    // below, this shows that every entry was written exactly once, as the set alone would hide
    // duplicates.
    ASSERT_EQ(wbx->records.size(), static_cast<size_t>(kThreads * kEach));
    std::set<std::string> texts;
    for (const fakewbx::Record& r : wbx->records) texts.insert(r.sd->elements[5].value.ptr_char);
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i)
            EXPECT_EQ(texts.count("thread " + std::to_string(t) + " entry " + std::to_string(i) +
                                  " " + std::string(100, static_cast<char>('a' + t % 26))),
                      1u);
    // The environment lets one thread at a time hold a session, so even with 32 writers no second
    // session is ever open.
    EXPECT_EQ(wbx->maxSessionsOpen, 1) << "records of one environment interleaved";
    EXPECT_EQ(wbx->sessionsOpen, 0);
}

}  // namespace
