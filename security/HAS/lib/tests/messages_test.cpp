// The messages of "qzhas.cat": the catalog built from the table holds the same texts as the
// built-in defaults, and an error record of the library renders with its arguments in place.
#include <gtest/gtest.h>

#include <cstring>

#include "has_internal.h"
#include "has_test_util.h"

using namespace has_test;

namespace {

TEST(HasMessages, TheCatalogHoldsTheDefaults) {
    nl_catd cat = cu_catopen_1(QZHAS_CATALOG, 0);
    // catopen's failure value is -1, not NULL, and the lookups below need an open catalog.
    ASSERT_NE(cat, reinterpret_cast<nl_catd>(-1));
    // Only the numbers listed here are compared, so a message added to the table needs its number
    // added too.
    const int used[] = {10, 11, 12, 14, 15, 16, 17, 18, 19, 37, 60};
    for (int i : used) {
        SCOPED_TRACE(i);
        ASSERT_GT(strlen(cu_mesgtbl_qzhas_msg[i]), 0u);
        // The fallback differs from the built-in text, so a message absent from the catalog fails
        // the comparison instead of passing by way of the default.
        EXPECT_STREQ(cu_catgets_1(cat, QZHAS_MSG_SET, i, "missing"), cu_mesgtbl_qzhas_msg[i]);
    }
    catclose(cat);
}

TEST(HasMessages, RecordsRenderWithTheirArguments) {
    struct Case {
        // Leaves an error record behind, through a real failing call or by setting one directly.
        std::function<int()> fail;
        const char* starts;
        const char* holds;
    };
    const Case cases[] = {
        {[] { return sec__test_file("/nonexistent-dir/x"); },
         "2650-958 libqz_has Failure: Security file access failure.",
         "\tFile name: /nonexistent-dir/x\n\tExpected permissions on this file: 444\n"},
        {[] { return sec_delete_host_token(nullptr); },
         "2650-951 libqz_has Failure: incorrect parameters provided to sec_delete_host_token.",
         "\tPositional parameter number: 1\n\tParameter value: 0x0\n"},
        {[] { return sec__set_error(QZHAS_E_FILE, QZHAS_MSG_NOSPACE, "fn", "/f"); },
         "2650-960 libqz_has Failure: No space left in /f.\n",
         "\tName of failing library routine: fn\n\tFile name used: /f\n"},
        {[] { return sec__set_error(QZHAS_E_LOCK, QZHAS_MSG_NOLOCK, "fn"); },
         "2650-978 libqz_has Failure: cannot lock trusted host list or key file.\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.starts);
        // The returned code is ignored; the record the call leaves is what gets rendered.
        c.fail();
        cu_error_t* e = nullptr;
        ASSERT_EQ(cu_get_error_1(&e), 0);
        ASSERT_NE(e, nullptr);
        char* msg = nullptr;
        ASSERT_EQ(cu_get_errmsg_1(e, &msg), 0);
        // Copied before the message is released, since the checks below still use the text.
        std::string text = msg;
        cu_rel_errmsg_1(msg);
        cu_rel_error_1(e);
        // A search backwards from position 0 can match only at the start, so this tests the
        // prefix.
        EXPECT_EQ(text.rfind(c.starts, 0), 0u) << text;
        EXPECT_NE(text.find(c.holds), std::string::npos) << text;
    }
}

}  // namespace
