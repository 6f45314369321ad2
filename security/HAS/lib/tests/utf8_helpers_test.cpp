// The code-set helpers: how the conversion-open results map to the library's errors, the
// bounded retry, a failed setup leaving both handles closed so that the next call tries
// again, and host names converted to UTF-8 in the locale in force.
#include <gtest/gtest.h>
#include <langinfo.h>
#include <locale.h>

#include <deque>

#include "has_internal.h"
#include "has_test_util.h"

using namespace has_test;

namespace {

// A conversion-open call that answers a scripted sequence; 0 opens a real handle.
std::deque<int> g_script;
int g_calls = 0;

// Counts each call, failed ones included, then takes the next scripted result. An empty script
// counts as 0, so once the script runs out every open is real.
int scriptedOpen(const char* codeset, int direction, cu_iconv_t** handle) {
    ++g_calls;
    int rc = 0;
    if (!g_script.empty()) {
        rc = g_script.front();
        g_script.pop_front();
    }
    if (rc != 0) return rc;
    return cu_iconv_open_1(codeset, direction, handle);
}

class HasUtf8Setup : public ::testing::Test {
  protected:
    void SetUp() override {
        sec__iconv_open_call = scriptedOpen;
        g_calls = 0;
    }
    void TearDown() override {
        sec__iconv_open_call = cu_iconv_open_1;
        // These handles are globals that outlive a test. They must be set to null after closing,
        // because sec__setup_utf8_hdls makes no open call for handles that are already open.
        for (cu_iconv_t** h : {&hto_utf8_hdl, &hfrom_utf8_hdl}) {
            if (*h != nullptr) cu_iconv_close_1(*h);
            *h = nullptr;
        }
    }
};

TEST_F(HasUtf8Setup, OpenResultsMapToErrors) {
    // Asked for at run time, since the no-conversion error names the code set of whatever locale
    // the test runs in.
    const std::string codeset = nl_langinfo(CODESET);
    struct Case {
        const char* what;
        std::deque<int> script;
        int expect;
        int msg;
        std::vector<std::string> args;
        // Attempts over both handles: the script {99, 99, 0, 0} spends three on the first handle
        // and one on the second, so 4.
        int calls;
        bool open;  // both handles open afterwards
    };
    const Case cases[] = {
        {"both open", {0, 0}, 0, -1, {}, 2, true},
        {"no memory", {CU_ENOMEM}, 6, 11, {"cu_iconv_open", "20"}, 1, false},
        {"internal failure",
         {CU_EINTERNAL},
         23,
         12,
         {"cu_iconv_open", "17", "sec__utf8_setup"},
         1,
         false},
        {"no conversion", {CU_ENOCONV}, 26, 14, {"sec__utf8_setup", codeset}, 1, false},
        {"passing trouble, then open", {99, 99, 0, 0}, 0, -1, {}, 4, true},
        {"passing trouble five times", {99, 99, 99, 99, 99}, 26, 15, {"sec__utf8_setup"}, 5, false},
        {"the second handle fails",
         {0, CU_ENOCONV},
         26,
         14,
         {"sec__utf8_setup", codeset},
         2,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // gtest runs the fixture once per test, not per case. Without this the handles opened at
        // the end of the previous case would still be open and the script would go unused.
        TearDown();
        SetUp();
        g_script = c.script;
        int rc = sec__setup_utf8_hdls(&hto_utf8_hdl, &hfrom_utf8_hdl);
        EXPECT_EQ(rc, c.expect);
        EXPECT_EQ(g_calls, c.calls);
        if (c.expect != 0) {
            ErrorRecord e = lastError();
            EXPECT_EQ(e.msg, c.msg);
            EXPECT_EQ(e.args, c.args);
        }
        // Checked on failure too: in the script {0, CU_ENOCONV} the first handle really opens, and
        // must be closed and null again when the second fails.
        EXPECT_EQ(hto_utf8_hdl != nullptr, c.open);
        EXPECT_EQ(hfrom_utf8_hdl != nullptr, c.open);
        // Whatever happened, the next call with a working open succeeds.
        g_script.clear();
        EXPECT_EQ(sec__setup_utf8_hdls(&hto_utf8_hdl, &hfrom_utf8_hdl), 0);
        EXPECT_NE(hto_utf8_hdl, nullptr);
        EXPECT_NE(hfrom_utf8_hdl, nullptr);
    }
}

TEST_F(HasUtf8Setup, OpenHandlesAreKept) {
    ASSERT_EQ(sec__setup_utf8_hdls(&hto_utf8_hdl, &hfrom_utf8_hdl), 0);
    cu_iconv_t* to = hto_utf8_hdl;
    // Restarts the count so that it covers only the second setup call.
    g_calls = 0;
    EXPECT_EQ(sec__setup_utf8_hdls(&hto_utf8_hdl, &hfrom_utf8_hdl), 0);
    EXPECT_EQ(g_calls, 0);
    EXPECT_EQ(hto_utf8_hdl, to);
}

TEST(HasUtf8, AnUnknownCodeSetIs26WithMessage14) {
    cu_iconv_t* h = nullptr;
    EXPECT_EQ(sec__open_utf8_hdl("NO-SUCH-CODESET-42", CU_ICONV_TO_UTF8, &h), QZHAS_E_CODESET);
    ErrorRecord e = lastError();
    EXPECT_EQ(e.msg, QZHAS_MSG_NOCONV);
    EXPECT_EQ(e.args, (std::vector<std::string>{"sec__utf8_setup", "NO-SUCH-CODESET-42"}));
    EXPECT_EQ(h, nullptr);
}

TEST(HasUtf8, NamesAreStoredInUtf8) {
    ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
    // A hex escape runs on to the first character that is not a hex digit; here u and t end
    // theirs.
    const std::string name = "n\xc5\x93ud-\xc3\xa9t\xc3\xa9";  // "nœud-été"
    // Starts from an empty list, so the whole file can be compared with a single slot.
    writeFile(thlPath(), {}, 0444);
    EXPECT_EQ(store(name, 0x2002, keyOf(8, 1)), 0);
    EXPECT_EQ(readFile(thlPath()), slot(name, 0x2002, keyOf(8, 1)));
    EXPECT_EQ(sec_delete_host_token(name.c_str()), 0);
}

TEST(HasUtf8, ANameInvalidInTheLocaleIs26WithMessage16) {
    setlocale(LC_ALL, "C");
    writeFile(thlPath(), {}, 0444);
    // The lone byte 0xe9 is not ASCII, and in UTF-8 it would begin a sequence that never
    // completes.
    EXPECT_EQ(store("caf\xe9", 0x2002, keyOf(8, 1)), QZHAS_E_CODESET);
    ErrorRecord e = lastError();
    EXPECT_EQ(e.msg, QZHAS_MSG_XLATE);
    EXPECT_EQ(e.args, std::vector<std::string>{"sec_conv_str_to_utf8"});
    // sec__create_thl_entry converts the name before sec__modify_thl opens the list, so a failed
    // conversion writes nothing.
    EXPECT_TRUE(readFile(thlPath()).empty());
}

}  // namespace
