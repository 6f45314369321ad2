// Tests of the logging environment on the in-process WBX: jotl_init's argument checks, order
// and clean-up, the identity and catalog setters, the mask of entry types, the error-log data,
// closed and invalid handles, and the library's life cycle with two environments.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fake_wbx.h"
#include "fresh_root.h"
#include "jotl.h"

namespace {

// Reads the error object the library keeps for the calling thread, so it must run on the thread
// that made the failing call. The result is "" both when there is no error object and when the
// error yields no message text.
std::string threadErrorText() {
    cu_error_t* err = nullptr;
    cu_get_error_1(&err);
    if (err == nullptr) return "";
    char* msg = nullptr;
    cu_get_errmsg_1(err, &msg);
    // The message is copied into the string before the two release calls, so the returned text
    // does not depend on what they free.
    std::string s = msg != nullptr ? msg : "";
    cu_rel_errmsg_1(msg);
    cu_rel_error_1(err);
    return s;
}

// Base fixture. The fake WBX starts fresh before the test body, and its counters of open sessions
// and responses must be back at zero afterwards, so a test on this fixture also fails when the
// library, on a good or a failing path, does not give back what it opened. A test must close its
// environments before it ends.
class JotlEnv : public ::testing::Test {
  protected:
    void SetUp() override { fakewbx::reset(); }
    void TearDown() override {
        fakewbx::Access wbx;
        EXPECT_EQ(wbx->sessionsOpen, 0) << "a session was left open";
        EXPECT_EQ(wbx->responsesOpen, 0) << "a response was not freed";
    }
};

TEST_F(JotlEnv, InitChecksItsArgumentsInOrderAndCleansUp) {
    // The two lengths sit on either side of the limit for both ids: 15 characters are accepted and
    // 16 are refused.
    const std::string id15(15, 'c'), id16(16, 'c');
    struct Case {
        const char* what;
        // When set, nullptr is passed in place of the address of env, so env keeps its starting
        // value and the check on it is skipped.
        bool nullHandle;
        const char* comp;
        const char* lpp;
        const char* catalog;
        int set;
        int expected;
        bool reachesWbx;  // the audit-log lookup ran (it comes before identity and catalog)
    };
    // The last column pins the order of the checks. A null component id and one of 16 characters
    // give the same code, JOTL_INVALID_COMP_ID, but the null is refused before the audit-log
    // lookup and the long one after it. A null catalog and one that is not installed differ in the
    // same way.
    const Case cases[] = {
        {"no handle variable", true, "comp", "lpp", JOTL_MESSAGE_CATALOG, 1, JOTL_INVALID_ENV,
         false},
        {"no component id", false, nullptr, "lpp", JOTL_MESSAGE_CATALOG, 1, JOTL_INVALID_COMP_ID,
         false},
        {"no catalog", false, "comp", "lpp", nullptr, 1, JOTL_INVALID_CATALOG, false},
        {"negative set", false, "comp", "lpp", JOTL_MESSAGE_CATALOG, -1, JOTL_INVALID_MESSAGE_SET,
         false},
        {"component id of 15", false, id15.c_str(), "lpp", JOTL_MESSAGE_CATALOG, 1, JOTL_SUCCESS,
         true},
        {"component id of 16", false, id16.c_str(), "lpp", JOTL_MESSAGE_CATALOG, 1,
         JOTL_INVALID_COMP_ID, true},
        {"empty component id", false, "", "lpp", JOTL_MESSAGE_CATALOG, 1, JOTL_SUCCESS, true},
        {"LPP id of 15", false, "comp", id15.c_str(), JOTL_MESSAGE_CATALOG, 1, JOTL_SUCCESS, true},
        {"LPP id of 16", false, "comp", id16.c_str(), JOTL_MESSAGE_CATALOG, 1, JOTL_INVALID_LPP_ID,
         true},
        {"no LPP id", false, "comp", nullptr, JOTL_MESSAGE_CATALOG, 1, JOTL_INVALID_LPP_ID, true},
        {"catalog not installed", false, "comp", "lpp", "NoSuch.cat", 1, JOTL_INVALID_CATALOG,
         true},
        {"set 0", false, "comp", "lpp", JOTL_MESSAGE_CATALOG, 0, JOTL_SUCCESS, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The rows share one test, so the reset makes the session and log counts below those of
        // this row alone.
        fakewbx::reset();
        qz_jotl_ptr env = reinterpret_cast<qz_jotl_ptr>(0x1);  // must be overwritten
        int rc = jotl_init(c.nullHandle ? nullptr : &env, c.comp, c.lpp, c.catalog, c.set);
        EXPECT_EQ(rc, c.expected);
        if (!c.nullHandle) {
            // The handle must be null exactly when jotl_init fails. As env starts out as a
            // non-null dummy, a failure that leaves the variable untouched breaks this check as
            // well.
            EXPECT_EQ(env == nullptr, rc != JOTL_SUCCESS);
        }
        {
            fakewbx::Access wbx;
            EXPECT_EQ(wbx->sessionStarts > 0, c.reachesWbx);
            // The lookup defines the resource even when a later check fails.
            EXPECT_EQ(wbx->logs.size(), c.reachesWbx ? 1u : 0u);
        }
        // A failed jotl_init has given no handle to close, so whatever it set up must be undone by
        // jotl_init itself. The two library counters below must be zero on both paths.
        if (rc == JOTL_SUCCESS) {
            EXPECT_EQ(jotl_fini(env), JOTL_SUCCESS);
        }
        EXPECT_EQ(_env_counter, 0);
        EXPECT_EQ(_lib_init_completed, 0);
    }
}

// The node id is needed before any WBX session is started, so the failure must show as no session
// start, a null handle, an environment count of zero and a message in the thread's error.
TEST_F(JotlEnv, NodeIdThatCannotBeReadIsBadNodeId) {
    // A node id file that holds no id is never replaced.
    std::string path = nimba::testing::currentRoot().file("/var/qz/cfg/node_id");
    // The file has to be in place before jotl_init reads it. The directory is made first, as it
    // may not exist yet in the test's root, and a failed command ends the test because the checks
    // below would then prove nothing.
    ASSERT_EQ(system(("mkdir -p $(dirname " + path + ") && echo garbage > " + path).c_str()), 0);
    qz_jotl_ptr env = nullptr;
    EXPECT_EQ(jotl_init(&env, "comp", "lpp", JOTL_MESSAGE_CATALOG, 1), JOTL_BAD_NODE_ID);
    EXPECT_EQ(env, nullptr);
    EXPECT_EQ(threadErrorText(), "2653-804 Unable to fetch nodes ID.");
    EXPECT_EQ(_env_counter, 0);
    fakewbx::Access wbx;
    EXPECT_EQ(wbx->sessionStarts, 0);
}

// Fixture for tests that need an open environment: jotl_init runs after the fake is reset, and
// jotl_fini before the base fixture counts what is still open.
class OpenEnv : public JotlEnv {
  protected:
    void SetUp() override {
        // The reset must come before jotl_init; done afterwards it would wipe the state the new
        // environment had just made in the fake.
        JotlEnv::SetUp();
        ASSERT_EQ(jotl_init(&env_, "comp", "lpp", JOTL_MESSAGE_CATALOG, JOTL_MESSAGE_SET),
                  JOTL_SUCCESS);
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when SetUp failed fatally. In that case jotl_init has left
        // env_ null and there is nothing to close.
        if (env_ != nullptr) {
            EXPECT_EQ(jotl_fini(env_), JOTL_SUCCESS);
        }
        JotlEnv::TearDown();
    }
    // Gives the number of records at this moment. Tests compare the value before and after a call,
    // so entries from earlier rows do not matter.
    size_t records() {
        fakewbx::Access wbx;
        return wbx->records.size();
    }
    qz_jotl_ptr env_ = nullptr;
};

// Each result depends on the steps before it, so a new step must be placed with the current mask
// in mind. For example, after "disable all" and "enable warning" the warning type is on while
// information stays off until "enable all".
TEST_F(OpenEnv, MessageTypeMask) {
    // Each step: an operation and its expected result, run in order on one environment.
    struct Step {
        const char* what;
        std::function<int(qz_jotl_ptr)> op;
        int expected;
    };
    // These three helpers take an entry type and return an operation that still waits for the
    // handle. The type is captured by value, since the operation runs after the helper has
    // returned.
    auto isOn = [](long t) { return [t](qz_jotl_ptr e) { return jotl_is_enabled(e, t); }; };
    auto on = [](long t) { return [t](qz_jotl_ptr e) { return jotl_enable_msgs(e, t); }; };
    auto off = [](long t) { return [t](qz_jotl_ptr e) { return jotl_disable_msgs(e, t); }; };
    const Step steps[] = {
        {"all on after init: error", isOn(JOTL_ERROR_MSG), JOTL_TRUE},
        {"all on after init: warning", isOn(JOTL_WARNING_MSG), JOTL_TRUE},
        {"all on after init: info", isOn(JOTL_INFO_MSG), JOTL_TRUE},
        {"is_enabled refuses ALL", isOn(JOTL_ALL_MSGS), JOTL_INVALID_MSG_TYPE},
        {"is_enabled refuses 3", isOn(3), JOTL_INVALID_MSG_TYPE},
        {"enable refuses 3", on(3), JOTL_INVALID_MSG_TYPE},
        {"disable refuses 8", off(8), JOTL_INVALID_MSG_TYPE},
        {"disable info", off(JOTL_INFO_MSG), JOTL_SUCCESS},
        {"info now off", isOn(JOTL_INFO_MSG), JOTL_FALSE},
        {"error still on", isOn(JOTL_ERROR_MSG), JOTL_TRUE},
        {"disable all", off(JOTL_ALL_MSGS), JOTL_SUCCESS},
        {"error off", isOn(JOTL_ERROR_MSG), JOTL_FALSE},
        {"warning off", isOn(JOTL_WARNING_MSG), JOTL_FALSE},
        {"enable warning", on(JOTL_WARNING_MSG), JOTL_SUCCESS},
        {"warning on", isOn(JOTL_WARNING_MSG), JOTL_TRUE},
        {"info still off", isOn(JOTL_INFO_MSG), JOTL_FALSE},
        {"enable all", on(JOTL_ALL_MSGS), JOTL_SUCCESS},
        {"info on again", isOn(JOTL_INFO_MSG), JOTL_TRUE},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(s.op(env_), s.expected) << s.what;
    }
}

// Two conditions decide the outcome: the type's bit in the mask, and whether it is the information
// type. Error and warning entries get JOTL_MSG_TYPE_NOT_ENABLED even with everything enabled,
// whereas 3 and JOTL_ALL_MSGS are refused as invalid types for a single entry.
TEST_F(OpenEnv, OnlyEnabledInformationEntriesAreWritten) {
    struct Case {
        const char* what;
        long disable;  // 0: nothing disabled
        int type;
        int expected;
        bool written;
    };
    const Case cases[] = {
        {"information", 0, JOTL_INFO_MSG, JOTL_SUCCESS, true},
        {"error, though enabled", 0, JOTL_ERROR_MSG, JOTL_MSG_TYPE_NOT_ENABLED, false},
        {"warning, though enabled", 0, JOTL_WARNING_MSG, JOTL_MSG_TYPE_NOT_ENABLED, false},
        {"type 3", 0, 3, JOTL_INVALID_MSG_TYPE, false},
        {"type ALL", 0, JOTL_ALL_MSGS, JOTL_INVALID_MSG_TYPE, false},
        {"information disabled", JOTL_INFO_MSG, JOTL_INFO_MSG, JOTL_MSG_TYPE_NOT_ENABLED, false},
        {"everything disabled", JOTL_ALL_MSGS, JOTL_INFO_MSG, JOTL_MSG_TYPE_NOT_ENABLED, false},
        {"everything disabled, error", JOTL_ALL_MSGS, JOTL_ERROR_MSG, JOTL_MSG_TYPE_NOT_ENABLED,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The rows share one environment, so this undoes what the previous row disabled.
        ASSERT_EQ(jotl_enable_msgs(env_, JOTL_ALL_MSGS), JOTL_SUCCESS);
        if (c.disable != 0) {
            ASSERT_EQ(jotl_disable_msgs(env_, c.disable), JOTL_SUCCESS);
        }
        size_t before = records();
        // Declared outside the block so that the count outlives the access object, which is gone
        // again before jotl_rec runs.
        int startsBefore;
        {
            fakewbx::Access wbx;
            startsBefore = wbx->sessionStarts;
        }
        EXPECT_EQ(jotl_rec(env_, __FILE__, __LINE__, "sccs", c.type, 1, "entry %s", "x"),
                  c.expected);
        EXPECT_EQ(records() - before, c.written ? 1u : 0u);
        fakewbx::Access wbx;
        // Checks both directions: a written entry must start a session, and a refused one must
        // not. The comparison is with the earlier count and not with zero because opening the
        // environment already started sessions.
        EXPECT_EQ(wbx->sessionStarts > startsBefore, c.written) << "WBX touched for nothing";
    }
}

// Data and size must be both given or both absent. A null pointer with size 0 is accepted, a
// pointer with size 0 and a null pointer with size 4 are refused, and the size may be smaller than
// the buffer, as in the row with size 1.
TEST_F(OpenEnv, ErrorLogInfoNeedsDataAndSizeTogether) {
    char data[4] = {1, 2, 3, 4};
    struct Case {
        void* data;
        size_t size;
        int expected;
    };
    const Case cases[] = {
        {nullptr, 0, JOTL_SUCCESS}, {data, 0, JOTL_BAD_PARAMS}, {nullptr, 4, JOTL_BAD_PARAMS},
        {data, 4, JOTL_SUCCESS},    {data, 1, JOTL_SUCCESS},
    };
    for (const Case& c : cases)
        EXPECT_EQ(jotl_set_error_log_info(env_, 7, c.data, c.size), c.expected)
            << "data " << (c.data != nullptr) << " size " << c.size;
}

// The setters keep the same limit of 15 characters as jotl_init and likewise tell empty from null:
// an empty component id is accepted, a null one is refused.
TEST_F(OpenEnv, SettersKeepTheirBounds) {
    const std::string id15(15, 'x'), id16(16, 'x');
    struct Case {
        const char* what;
        std::function<int(qz_jotl_ptr)> op;
        int expected;
    };
    // The operations capture the id strings by reference, which holds because they are run before
    // this function returns. They run in order on one environment, so a later row starts with the
    // values set by earlier ones.
    const Case cases[] = {
        {"comp 15", [&](qz_jotl_ptr e) { return jotl_set_component_id(e, id15.c_str()); },
         JOTL_SUCCESS},
        {"comp 16", [&](qz_jotl_ptr e) { return jotl_set_component_id(e, id16.c_str()); },
         JOTL_INVALID_COMP_ID},
        {"comp NULL", [](qz_jotl_ptr e) { return jotl_set_component_id(e, nullptr); },
         JOTL_INVALID_COMP_ID},
        {"comp empty", [](qz_jotl_ptr e) { return jotl_set_component_id(e, ""); }, JOTL_SUCCESS},
        {"lpp 15", [&](qz_jotl_ptr e) { return jotl_set_lpp_id(e, id15.c_str()); }, JOTL_SUCCESS},
        {"lpp 16", [&](qz_jotl_ptr e) { return jotl_set_lpp_id(e, id16.c_str()); },
         JOTL_INVALID_LPP_ID},
        {"catalog NULL", [](qz_jotl_ptr e) { return jotl_set_message_catalog(e, nullptr); },
         JOTL_INVALID_CATALOG},
        {"catalog missing", [](qz_jotl_ptr e) { return jotl_set_message_catalog(e, "No.cat"); },
         JOTL_INVALID_CATALOG},
        {"catalog and set, bad catalog",
         [](qz_jotl_ptr e) { return jotl_set_catalog_and_set(e, "No.cat", 2); },
         JOTL_INVALID_CATALOG},
        {"catalog and set",
         [](qz_jotl_ptr e) { return jotl_set_catalog_and_set(e, JOTL_MESSAGE_CATALOG, 1); },
         JOTL_SUCCESS},
        {"set", [](qz_jotl_ptr e) { return jotl_set_message_set(e, 1); }, JOTL_SUCCESS},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.op(env_), c.expected) << c.what;
    }
}

// Every operation answers an invalid handle (NULL, or one already closed) without touching it.
TEST_F(JotlEnv, InvalidAndClosedHandlesAreRefused) {
    qz_jotl_ptr closed = nullptr;
    ASSERT_EQ(jotl_init(&closed, "comp", "lpp", JOTL_MESSAGE_CATALOG, 1), JOTL_SUCCESS);
    // jotl_fini takes the handle by value, so closed keeps its old non-null address and serves
    // below as a stale handle.
    ASSERT_EQ(jotl_fini(closed), JOTL_SUCCESS);
    char data[1] = {0};
    struct Case {
        const char* what;
        std::function<int(qz_jotl_ptr)> op;
        int expected;
    };
    // Two rows do not expect JOTL_INVALID_ENV: jotl_get_error returns a pointer, so its null
    // result is mapped to 0, and _startWBXSession reports failure as 1.
    const Case cases[] = {
        {"fini", [](qz_jotl_ptr e) { return jotl_fini(e); }, JOTL_INVALID_ENV},
        {"rec", [](qz_jotl_ptr e) { return jotl_rec(e, "f", 1, "s", JOTL_INFO_MSG, 1, "text"); },
         JOTL_INVALID_ENV},
        {"enable", [](qz_jotl_ptr e) { return jotl_enable_msgs(e, JOTL_INFO_MSG); },
         JOTL_INVALID_ENV},
        {"disable", [](qz_jotl_ptr e) { return jotl_disable_msgs(e, JOTL_INFO_MSG); },
         JOTL_INVALID_ENV},
        {"is_enabled", [](qz_jotl_ptr e) { return jotl_is_enabled(e, JOTL_INFO_MSG); },
         JOTL_INVALID_ENV},
        {"catalog", [](qz_jotl_ptr e) { return jotl_set_message_catalog(e, JOTL_MESSAGE_CATALOG); },
         JOTL_INVALID_ENV},
        {"set", [](qz_jotl_ptr e) { return jotl_set_message_set(e, 1); }, JOTL_INVALID_ENV},
        {"catalog and set",
         [](qz_jotl_ptr e) { return jotl_set_catalog_and_set(e, JOTL_MESSAGE_CATALOG, 1); },
         JOTL_INVALID_ENV},
        {"component", [](qz_jotl_ptr e) { return jotl_set_component_id(e, "c"); },
         JOTL_INVALID_ENV},
        {"lpp", [](qz_jotl_ptr e) { return jotl_set_lpp_id(e, "l"); }, JOTL_INVALID_ENV},
        {"error log", [&](qz_jotl_ptr e) { return jotl_set_error_log_info(e, 1, data, 1); },
         JOTL_INVALID_ENV},
        {"get_error", [](qz_jotl_ptr e) { return jotl_get_error(e) == nullptr ? 0 : 1; }, 0},
        {"start session", [](qz_jotl_ptr e) { return _startWBXSession(e, nullptr); }, 1},
        {"template", [](qz_jotl_ptr e) { return _AuditLogTemplateExists(e); }, JOTL_INVALID_ENV},
    };
    // The cast gives both list entries the same type; with a bare nullptr the element type of the
    // list could not be deduced.
    for (qz_jotl_ptr h : {static_cast<qz_jotl_ptr>(nullptr), closed})
        for (const Case& c : cases)
            EXPECT_EQ(c.op(h), c.expected) << c.what << (h ? " on a closed handle" : " on NULL");
    // The refused calls must leave the count alone. A second jotl_fini that counted down again
    // would take it to -1.
    EXPECT_EQ(_env_counter, 0);
}

// The environment dump shows the mask of entry types in eight hexadecimal digits, with every
// type on after jotl_init and with one type off.
TEST_F(JotlEnv, EnvironmentDumpShowsTheMaskInEightDigits) {
    const std::string file = nimba::testing::currentRoot().file("/jotl.trc");
    // Both settings are in the process environment before jotl_init, so they are in place when the
    // trace component starts.
    setenv("QZ_TR_TRACE_LEVELS", "_JTL:*=8", 1);
    setenv("QZ_TR_FILENAME", file.c_str(), 1);
    qz_jotl_ptr env = nullptr;
    ASSERT_EQ(jotl_init(&env, "comp", "lpp", JOTL_MESSAGE_CATALOG, 1), JOTL_SUCCESS);
    EXPECT_EQ(jotl_rec(env, "f", 1, "s", JOTL_INFO_MSG, 999, "all on"), JOTL_SUCCESS);
    // This clears one bit of the mask: ffffffff without the bit of value 4 is fffffffb, the value
    // expected in the second and third dumps.
    ASSERT_EQ(jotl_disable_msgs(env, JOTL_INFO_MSG), JOTL_SUCCESS);
    EXPECT_EQ(jotl_rec(env, "f", 2, "s", JOTL_INFO_MSG, 999, "off"), JOTL_MSG_TYPE_NOT_ENABLED);
    EXPECT_EQ(jotl_fini(env), JOTL_SUCCESS);
    // The settings belong to the whole process, so they are removed to keep later tests from
    // tracing into this file.
    unsetenv("QZ_TR_TRACE_LEVELS");
    unsetenv("QZ_TR_FILENAME");

    // The file is read after jotl_fini because the last of the three expected dumps is written
    // there.
    std::ifstream in(file);
    ASSERT_TRUE(in) << file;
    std::vector<std::string> masks;
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find("_msg_mask=");
        // The rest of the line is kept, so the comparison also fails if a digit too many or other
        // text follows the mask.
        if (at != std::string::npos) masks.push_back(line.substr(at));
    }
    // Dumped by each jotl_rec and by jotl_fini.
    EXPECT_EQ(masks, (std::vector<std::string>{"_msg_mask=ffffffff", "_msg_mask=fffffffb",
                                               "_msg_mask=fffffffb"}));
}

// The library is set up by the first environment and torn down with the last. A trace level of -1
// stands for a component that is not registered, so this test needs every earlier test to have
// closed its environments.
TEST_F(JotlEnv, TraceComponentLivesWhileAnyEnvironmentDoes) {
    qz_jotl_ptr a = nullptr, b = nullptr;
    EXPECT_EQ(tr_get_level_1("_JTL", 0), -1);
    ASSERT_EQ(jotl_init(&a, "a", "lpp", JOTL_MESSAGE_CATALOG, 1), JOTL_SUCCESS);
    ASSERT_EQ(jotl_init(&b, "b", "lpp", JOTL_MESSAGE_CATALOG, 1), JOTL_SUCCESS);
    EXPECT_EQ(_env_counter, 2);
    EXPECT_NE(tr_get_level_1("_JTL", 0), -1);
    // Closing the environment that was opened first takes the count from 2 to 1. The component
    // must survive, as b still uses it.
    EXPECT_EQ(jotl_fini(a), JOTL_SUCCESS);
    EXPECT_EQ(_lib_init_completed, 1);
    EXPECT_NE(tr_get_level_1("_JTL", 0), -1);
    // Now the count drops to 0, and this call must take down the trace component as well.
    EXPECT_EQ(jotl_fini(b), JOTL_SUCCESS);
    EXPECT_EQ(_lib_init_completed, 0);
    EXPECT_EQ(tr_get_level_1("_JTL", 0), -1);
    EXPECT_EQ(_env_counter, 0);
    // A failed init (here before any allocation) leaves the library as it found it.
    EXPECT_EQ(jotl_init(nullptr, "c", "l", JOTL_MESSAGE_CATALOG, 1), JOTL_INVALID_ENV);
    EXPECT_EQ(_lib_init_completed, 0);
    EXPECT_EQ(_env_counter, 0);
}

}  // namespace
