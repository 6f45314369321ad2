// The daemons' error, log and trace helpers: the record and the audit-log entry carry the same
// text (also when the arguments are read twice), the bad-id text outside 1..76, message
// 2655-049 for forwarded records, nothing written without an environment, the console test.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cu/root.h"
#include "frame/daemon_helpers.h"
#include "frame/log_hold.h"
#include "frame/testing/recording_jotl.h"
#include "frame/testing/tolmrm_test_support.h"

namespace {

using tolmrm_test::errorText;

// Every test works through the global jotlHandle, which the helpers use without being passed it.
// SetUp opens it on the recording log and TearDown closes it, so a test that changes the handle
// has to put it back before it returns.
class TolmrmHelpers : public ::testing::Test {
  protected:
    void SetUp() override {
        tolmrm_test::ensureTrace();
        recording_jotl::setInitResult(0);
        ASSERT_EQ(jotl_init(&jotlHandle, "_TLD", "nimba.server", TOLMRM_MESSAGE_CATALOG, 1), 0);
        // Clearing comes after the opening, so that a count such as "exactly one entry" covers the
        // test's own calls only.
        recording_jotl::clear();
    }
    void TearDown() override {
        jotl_fini(jotlHandle);
        // A null handle makes a later helper call answer JOTL_INVALID_ENV instead of using the
        // closed environment.
        jotlHandle = nullptr;
    }
};

// Indexes 0 and 77 lie just outside the valid range and 76 is its last member. At 76 the argument
// node7 fills %1$s, while 66 has no placeholder and so ignores its "x". The argument at 40 holds
// percent signs and a quote, which must come out as plain data.
TEST_F(TolmrmHelpers, PkgErrorGivesOneTextToRecordAndEntry) {
    struct Case {
        int index;
        const char* argument;
        std::string expected;
    } cases[] = {
        {0, "x", "Bad message id for message set TOLMRM_set"},
        {66, "x", "2655-200 Bad or missing parameters to invocation of class action.\n"},
        {76, "node7", "2655-210 [node7] Could not allocate system resources to perform action.\n"},
        {77, "x", "Bad message id for message set TOLMRM_set"},
        {2, "ClusterTM", "2655-002 Attribute ClusterTM appears in request more than once.\n"},
        {40, "n%s%d\"1",
         "2655-040 An error occurred when storing the public key of the node "
         "n%s%d\"1 to the trusted host list file on the management server.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        recording_jotl::clear();
        cu_error_t* err = pkg_error(kErrInvalidRequest, c.index, "someFunction", 0, c.argument);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(err->cu_error_id, kErrInvalidRequest);
        // The record keeps the index it was given even when the text is the bad-id one, so 0 and
        // 77 are still found here.
        EXPECT_EQ(err->cu_msg_num, c.index);
        EXPECT_STREQ(err->cu_msg_cat, "XELO.TOLMRM.cat");
        EXPECT_EQ(err->cu_msg_set, 1);
        EXPECT_EQ(errorText(err), c.expected);
        const auto entries = recording_jotl::entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].text, c.expected);
        EXPECT_EQ(entries[0].messageType, JOTL_INFO_MSG);
        EXPECT_EQ(entries[0].messageId, c.index);
        EXPECT_EQ(entries[0].fileName, "Common");
        // The caller owns the record, so each pass releases its own.
        cu_rel_error_1(err);
    }
    // The record is traced under the function name.
    EXPECT_NE(
        tolmrm_test::traceText().find("someFunction: error " + std::to_string(kErrInvalidRequest)),
        std::string::npos);
}

// Entries made while the thread holds them back are written, in order and with the texts
// they would have had at once, when the outermost hold ends; the records and the trace are
// not held back, and another thread's entries are not held.
TEST_F(TolmrmHelpers, HeldEntriesAreWrittenInOrderWhenTheHoldEnds) {
    // The list is in the order of the checks, not of the writing: expected[2] belongs to the other
    // thread and is written first, and the common error in between has no fixed text here.
    const std::vector<std::string> expected = {
        "2655-047 An error occurred when initializing the logging facility. The return code "
        "was 9 and the error message was no WBX.\n",
        "2655-006 A node with the hostname n%s\"1 already exists.\n",
        "2655-035 Hostname attribute value specified for the node is not valid.\n",
    };
    std::vector<cu_error_t*> records;
    {
        // There is no call of end() on this hold. Its entries come out when the scope closes,
        // which is why they are checked after the block.
        tolmrm::LogHold outer;
        outer.begin();
        records.push_back(
            pkg_error(kErrDomainFailure, kMsgLogInitFailedText, "first", 0, 9, "no WBX"));
        {
            tolmrm::LogHold inner;
            inner.begin();
            records.push_back(
                pkg_error(kErrInvalidRequest, kMsgHostnameExists, "second", 0, "n%s\"1"));
            // Ending the inner hold must write nothing, because the outer one is still open. The
            // destructor that follows must not end the outer hold either; the count of one entry
            // below would show both mistakes.
            inner.end();
        }
        records.push_back(pkg_common_error(RM_COMMON_ERR_READ_ONLY, "third", nullptr));
        tolmrmlog_error("fourth", records[0]);
        // The thread starts while this one is holding, so a hold kept for the whole process
        // instead of per thread would catch its entry too.
        std::thread other([] {
            nimba::ErrorPtr err(pkg_error(kErrInvalidRequest, kMsgInvalidHostname, "other", 0));
        });
        // Joining first makes sure the other thread's entry is recorded before the entries are
        // read.
        other.join();
        // Only the other thread's entry is written so far; the records are whole.
        ASSERT_EQ(recording_jotl::entries().size(), 1u);
        EXPECT_EQ(recording_jotl::entries()[0].text, expected[2]);
        EXPECT_EQ(errorText(records[0]), expected[0]);
        EXPECT_EQ(errorText(records[1]), expected[1]);
        EXPECT_NE(tolmrm_test::traceText().find("third: error"), std::string::npos);
    }
    const auto entries = recording_jotl::entries();
    // One entry from the other thread, then the four held ones: two from pkg_error, one from
    // pkg_common_error and one from tolmrmlog_error.
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[1].text, expected[0]);
    EXPECT_EQ(entries[1].messageId, kMsgLogInitFailedText);
    EXPECT_EQ(entries[2].text, expected[1]);
    EXPECT_EQ(entries[3].messageId, kMsgFunctionError);
    EXPECT_EQ(entries[3].text,
              "2655-049 The following error message was returned by function "
              "third: " +
                  errorText(records[2]) + ".");
    // The forwarded text keeps its own line end, so the period of message 2655-049 stands after
    // the newline.
    EXPECT_EQ(entries[4].text,
              "2655-049 The following error message was returned by function "
              "fourth: " +
                  expected[0] + ".");
    for (const auto& e : entries) EXPECT_EQ(e.fileName, "Common");
    // The records are released last because the expected text of entries[3] is read from
    // records[2].
    for (cu_error_t* r : records) cu_rel_error_1(r);
}

// A number and a string are read for the record and again for the entry. Both readings must give 9
// and "no WBX", so a reading that starts where the first one stopped would fail here.
TEST_F(TolmrmHelpers, PkgErrorWithTwoArguments) {
    cu_error_t* err =
        pkg_error(kErrDomainFailure, kMsgLogInitFailedText, "TOLMRM main", 0, 9, "no WBX");
    const std::string expected =
        "2655-047 An error occurred when initializing the logging facility. The return code "
        "was 9 and the error message was no WBX.\n";
    EXPECT_EQ(errorText(err), expected);
    ASSERT_EQ(recording_jotl::entries().size(), 1u);
    EXPECT_EQ(recording_jotl::entries()[0].text, expected);
    cu_rel_error_1(err);
}

// Record and entry differ for these errors: the record keeps the common id and the catalog
// qzrm.cat, while the entry has the id kMsgFunctionError and wraps the record's text.
TEST_F(TolmrmHelpers, CommonErrorsAreForwardedAsMessage49) {
    struct Case {
        int id;
    } cases[] = {{RM_COMMON_ERR_READ_ONLY},  {RM_COMMON_ERR_BAD_ATTR_ID},
                 {RM_COMMON_ERR_BAD_HANDLE}, {RM_COMMON_ERR_ACTION_INDEX},
                 {RM_COMMON_ERR_DATA_TYPE},  {RM_COMMON_ERR_VARIETY}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        recording_jotl::clear();
        cu_error_t* err = pkg_common_error(c.id, "getClassAttributeValues", 0);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(err->cu_error_id, c.id);
        EXPECT_STREQ(err->cu_msg_cat, "qzrm.cat");
        const std::string text = errorText(err);
        // The expected entry is built from this text, so an empty one would otherwise pass
        // unnoticed.
        EXPECT_FALSE(text.empty());
        const auto entries = recording_jotl::entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].messageId, kMsgFunctionError);
        EXPECT_EQ(entries[0].text,
                  "2655-049 The following error message was returned by "
                  "function getClassAttributeValues: " +
                      text + ".");
        cu_rel_error_1(err);
    }
}

TEST_F(TolmrmHelpers, LogErrorWritesOnlyForARecord) {
    tolmrmlog_error("X::y", nullptr);
    EXPECT_TRUE(recording_jotl::entries().empty());

    cu_error_t* err = nullptr;
    // With no catalog named, the text comes from the format given here: "sda" fills %1$s. It has
    // no line end, so the entry closes with "gone." on one line.
    cu_pkg_error_1(&err, 5, nullptr, nullptr, 0, -1, "disk %1$s is gone", "sda");
    tolmrmlog_error("X::y", err);
    cu_rel_error_1(err);
    ASSERT_EQ(recording_jotl::entries().size(), 1u);
    EXPECT_EQ(recording_jotl::entries()[0].text,
              "2655-049 The following error message was returned by function X::y: disk sda "
              "is gone.");
}

TEST_F(TolmrmHelpers, LogInfoAnswersTheLibrarysResult) {
    EXPECT_EQ(tolmrmlog_info(6, "node1"), JOTL_SUCCESS);
    ASSERT_EQ(recording_jotl::entries().size(), 1u);
    EXPECT_EQ(recording_jotl::entries()[0].text,
              "2655-006 A node with the hostname node1 already exists.\n");
}

// A null handle stops the log entries only. The two packaging helpers must still return a record,
// since their callers report the error with it.
TEST_F(TolmrmHelpers, NothingIsWrittenWithoutAnEnvironment) {
    qz_jotl_ptr saved = jotlHandle;
    jotlHandle = nullptr;
    EXPECT_EQ(tolmrmlog_info(6, "node1"), JOTL_INVALID_ENV);
    tolmrmlog_error("X::y", nullptr);
    cu_error_t* a = pkg_error(kErrDomainFailure, kMsgBadRemoteShell, "setAttributeValues", 0);
    cu_error_t* b = pkg_common_error(RM_COMMON_ERR_BAD_ATTR_ID, "setAttributeValues", 0);
    // These checks are EXPECT and not ASSERT: a failed ASSERT would return at once, and the handle
    // would not be restored for TearDown to close.
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    cu_rel_error_1(a);
    cu_rel_error_1(b);
    EXPECT_TRUE(recording_jotl::entries().empty());
    jotlHandle = saved;
}

TEST_F(TolmrmHelpers, ConsoleTestFollowsTheMarkerFile) {
    // The marker must not exist yet under the test's root, or the first answer would already be 1.
    EXPECT_EQ(isOnAnKVZ(), 0);
    const std::string marker = nimba::rooted(KVZ_BIN_FILE);
    // The part of the path before the last slash is the directory, which has to exist before the
    // stream can create the file.
    ASSERT_EQ(system(("mkdir -p " + marker.substr(0, marker.rfind('/'))).c_str()), 0);
    // An empty file is enough, as the answer depends on its presence and not on its content.
    std::ofstream(marker) << "";
    EXPECT_EQ(isOnAnKVZ(), 1);
    // The trace is read once after both calls. Neither phrase contains the other, so each search
    // proves its own line.
    const std::string trace = tolmrm_test::traceText();
    EXPECT_NE(trace.find("We are not running on the KVZ"), std::string::npos);
    EXPECT_NE(trace.find("We are running on the KVZ"), std::string::npos);
}

// The nanoseconds must be a multiple of 1000: 123456000 passes and 123456789 does not. They also
// stay below one full second, as a timespec requires.
TEST_F(TolmrmHelpers, CurrentTimeHasMicrosecondGrain) {
    struct timespec t {};
    getCurrentTime(&t);
    EXPECT_GT(t.tv_sec, 0);
    EXPECT_EQ(t.tv_nsec % 1000, 0);
    EXPECT_LT(t.tv_nsec, 1000000000);
}

// The value must appear as it was passed. If the finished line were used as a format again, %s and
// %n would read arguments that do not exist, and %n would write through one.
TEST_F(TolmrmHelpers, TraceLinesKeepValuesOutOfTheFormat) {
    tolmrminfo_trace("node %s", "%s%n%d");
    EXPECT_NE(tolmrm_test::traceText().find("node %s%n%d"), std::string::npos);
}

}  // namespace
