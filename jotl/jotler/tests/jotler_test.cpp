// Tests of jotler, run in-process on the logging library and the in-process WBX: one table of
// command lines with the status, the output and the entry each must give, and the check of the
// message text's conversions.
#include "jotler.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_wbx.h"
#include "jotl.h"

namespace {

struct Outcome {
    int status = -1;
    std::string output;
    std::vector<std::string> entries;  // texts of the records written
};

Outcome runJotler(std::vector<std::string> words,
                  const std::function<void(fakewbx::State&)>& arm = nullptr) {
    fakewbx::reset();
    if (arm) {
        fakewbx::Access wbx;
        arm(*wbx);
    }
    words.insert(words.begin(), "jotler");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    Outcome r;
    r.status = jotlerMain(static_cast<int>(words.size()), argv.data(), out);
    fclose(out);
    r.output.assign(buf, len);
    free(buf);
    fakewbx::Access wbx;
    for (const fakewbx::Record& rec : wbx->records)
        r.entries.push_back(rec.sd->elements[5].value.ptr_char);
    return r;
}

// A complete type-4 call: every required option, each in one word.
std::vector<std::string> complete(const std::string& type = "-t4") {
    return {"-M%s|%s|%s", "-I999", "-S1", "-CXELO.JOTL.cat", "-ssccs 1.1",
            "-n42",       "-fa.c", type,  "-cTOLMRM",        "-lnimba"};
}

std::vector<std::string> without(std::vector<std::string> words, const std::string& prefix) {
    for (auto it = words.begin(); it != words.end(); ++it)
        if (it->rfind(prefix, 0) == 0) {
            words.erase(it);
            break;
        }
    return words;
}

std::vector<std::string> plus(std::vector<std::string> words,
                              const std::vector<std::string>& more) {
    words.insert(words.end(), more.begin(), more.end());
    return words;
}

TEST(Jotler, CommandLines) {
    const std::string usageHead =
        "\nLog an entry using JOTL C API\n\nusage: jotler -MISCmsnftci[AD]";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string output;  // exact, or the beginning when prefixOnly
        std::vector<std::string> entries;
        bool prefixOnly = false;
    };
    // A complete type-4 call with another message text.
    auto message = [](const std::string& text) {
        std::vector<std::string> words = without(complete(), "-M");
        words.insert(words.begin(), "-M" + text);
        return words;
    };
    auto places = [](int n, const std::string& place) {
        std::string text = place;
        for (int i = 1; i < n; ++i) text += "|" + place;
        return text;
    };
    const std::vector<std::string> elevenFields = {"1", "2", "3", "4",  "5", "6",
                                                   "7", "8", "9", "10", "11"};
    std::vector<std::string> splitType = complete();
    splitType[7] = "-t";
    splitType.insert(splitType.begin() + 8, "4");
    const Case cases[] = {
        {"complete type 4 with two fields",
         plus(complete(), {"one", "two"}),
         0,
         "",
         {"one|two|(null)"}},
        {"-t in two words shifts the fields",
         plus(splitType, {"one", "two"}),
         0,
         "",
         {"-lnimba|one|two"}},
        {"fields placed between the options",
         {"-M%s|%s|%s", "one", "-I999", "-S1", "-CXELO.JOTL.cat", "two", "-ssccs", "-n42", "-fa.c",
          "-t4", "-cTOLMRM", "-lnimba"},
         0,
         "",
         {"one|two|(null)"}},
        // Only nine fields reach the text: a text with nine places shows the first nine of
        // eleven, and one that names a tenth place is refused even when ten fields are given.
        {"more than nine fields fill the nine places",
         plus(message(places(9, "%s")), elevenFields),
         0,
         "",
         {"1|2|3|4|5|6|7|8|9"}},
        {"more than nine fields: a tenth plain place",
         plus(message(places(10, "%s")), elevenFields),
         200,
         "Message text \"" + places(10, "%s") +
             "\" refused: it may hold only %s, %1$s to %9$s and %%\n",
         {}},
        {"more than nine fields: a tenth numbered place",
         plus(message("%9$s|%10$s"), elevenFields),
         200,
         "Message text \"%9$s|%10$s\" refused: it may hold only %s, %1$s to %9$s and %%\n",
         {}},
        {"no -t",
         without(plus(complete(), {"one", "two"}), "-t"),
         200,
         "-666 is not a valid message type\n",
         {}},
        {"type 3", plus(complete("-t3"), {"one"}), 200, "3 is not a valid message type\n", {}},
        {"type 4 with nine words",
         without(complete(), "-l"),
         200,
         "Missing some parameter : try jotler -h for usage\n",
         {}},
        {"type 2 with eleven words",
         plus(complete("-t2"), {"-A5"}),
         200,
         "Missing some parameter : try jotler -h for usage\n",
         {}},
        {"type 2 with every option",
         plus(complete("-t2"), {"-A5", "-Ddetail"}),
         JOTL_MSG_TYPE_NOT_ENABLED,
         "",
         {}},
        {"type 1 without -A",
         plus(complete("-t1"), {"-Ddetail", "x"}),
         200,
         "Missing parameter VREXTemplateID\n",
         {}},
        {"type 1 without -D",
         plus(complete("-t1"), {"-A5", "x"}),
         200,
         "Missing parameter DetailedDataFile\n",
         {}},
        {"two missing: the first in order",
         plus(without(without(complete(), "-f"), "-M"), {"x", "y"}),
         200,
         "Missing parameter defaultMessage\n",
         {}},
        {"-h", {"-h"}, 0, usageHead, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome r = runJotler(c.args);
        EXPECT_EQ(r.status, c.status);
        if (c.prefixOnly)
            EXPECT_EQ(r.output.substr(0, c.output.size()), c.output);
        else
            EXPECT_EQ(r.output, c.output);
        EXPECT_EQ(r.entries, c.entries);
        EXPECT_EQ(_env_counter, 0);
    }
}

// Each required option left out of a complete call (a field keeps the word count) names itself.
TEST(Jotler, EachMissingOptionInOrder) {
    struct Case {
        const char* option;
        const char* name;
    };
    const Case cases[] = {{"-M", "defaultMessage"}, {"-I", "messageID"},   {"-S", "messageSet"},
                          {"-C", "messageCat"},     {"-n", "lineNum"},     {"-s", "sccsID"},
                          {"-l", "lppID"},          {"-c", "componentID"}, {"-f", "fileName"}};
    for (const Case& c : cases) {
        Outcome r = runJotler(plus(without(complete(), c.option), {"one", "two"}));
        EXPECT_EQ(r.status, 200) << c.option;
        EXPECT_EQ(r.output, std::string("Missing parameter ") + c.name + "\n") << c.option;
        EXPECT_TRUE(r.entries.empty());
    }
}

TEST(Jotler, LibraryFailuresEndWithTheLibrarysCode) {
    Outcome down = runJotler(plus(complete(), {"x"}),
                             [](fakewbx::State& s) { s.logEnumErrnum = MC_ERM_NOT_RUNNING; });
    EXPECT_EQ(down.status, JOTL_WBX_CONN_ERROR);
    EXPECT_EQ(down.output, "2653-803 XELO.AuditRM connection error.\n");

    Outcome refused =
        runJotler(plus(complete(), {"x"}), [](fakewbx::State& s) { s.actionErrnum = 65556; });
    EXPECT_EQ(refused.status, JOTL_WBX_ERROR);
    EXPECT_TRUE(refused.entries.empty());

    Outcome bad = runJotler(plus(without(complete(), "-C"), {"-CNoSuch.cat", "x"}));
    EXPECT_EQ(bad.status, JOTL_INVALID_CATALOG);
    EXPECT_EQ(bad.output, "") << "the library leaves no error record for a missing catalog";
}

// The text of an information entry is formatted with the nine field texts: only %s in its forms
// (plain or numbered, with flags, width and precision) and %% are let through.
TEST(Jotler, MessageTextsWithOtherConversionsAreRefused) {
    const std::string wide = "[" + std::string(510, ' ');  // "[%511s]" cut at 511 characters
    struct Case {
        std::string message;  // -M text; the catalog has no message 999
        bool accepted;
        std::string entry;  // written with the fields "a" and "b"
    };
    const Case cases[] = {
        {"%s and %s", true, "a and b"},
        {"%1$s then %9$s then %1$s", true, "a then (null) then a"},
        {"100%% done: %s", true, "100% done: a"},
        {"no conversion at all", true, "no conversion at all"},
        {"%s%s%s%s%s%s%s%s%s", true, "ab(null)(null)(null)(null)(null)(null)(null)"},
        {"[%-4s|%3s]", true, "[a   |  b]"},
        {"[%.1s]", true, "[a]"},
        {"[%2$-3s|%1$.0s]", true, "[b  |]"},
        {"[%+ #0's]", true, "[a]"},
        {"[%511s]", true, wide},
        {"%s%s%s%s%s%s%s%s%s%s", false, ""},  // a tenth text would be read
        {"%n", false, ""},
        {"%d", false, ""},
        {"%x%x%x", false, ""},
        {"%*s", false, ""},   // the width would be read from a field
        {"%.*s", false, ""},  // the precision as well
        {"%512s", false, ""},
        {"%.99999999999999999999s", false, ""},
        {"%-", false, ""},
        {"%10$s", false, ""},
        {"%0$s", false, ""},
        {"%1$s and %s", false, ""},
        {"%1$d", false, ""},
        {"%1$-*2$s", false, ""},
        {"ends in %", false, ""},
        {"%ls", false, ""},
        {"%hs", false, ""},
        {"%p", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(jotlerTextIsSafe(c.message.c_str()), c.accepted);
        std::vector<std::string> args = without(complete(), "-M");
        args.insert(args.begin(), "-M" + c.message);
        Outcome r = runJotler(plus(args, {"a", "b"}));
        if (c.accepted) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.entries, std::vector<std::string>{c.entry});
        } else {
            EXPECT_EQ(r.status, 200);
            EXPECT_NE(r.output.find("refused"), std::string::npos) << r.output;
            EXPECT_TRUE(r.entries.empty());
        }
    }
}

// Error and warning entries are never formatted by the library, so their texts are not checked:
// they end with the library's answer, whatever conversions they hold.
TEST(Jotler, TextsThatAreNeverFormattedAreNotChecked) {
    for (const char* type : {"-t1", "-t2"}) {
        for (const char* message : {"-M%d", "-M%n%s", "-M%*s"}) {
            SCOPED_TRACE(std::string(type) + " " + message);
            std::vector<std::string> args = without(complete(type), "-M");
            args.insert(args.begin(), message);
            Outcome r = runJotler(plus(args, {"-A5", "-Ddetail", "x"}));
            EXPECT_EQ(r.status, JOTL_MSG_TYPE_NOT_ENABLED);
            EXPECT_EQ(r.output, "");
            EXPECT_TRUE(r.entries.empty());
        }
    }
}

// A catalog message with a conversion other than %s is refused as well: message 1 of the
// library's own catalog takes a number.
TEST(Jotler, CatalogTextIsCheckedToo) {
    std::vector<std::string> args = without(without(complete(), "-I"), "-M");
    args.insert(args.begin(), {"-I1", "-Mharmless %s"});
    Outcome r = runJotler(plus(args, {"a"}));
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.output.find("2653-800"), std::string::npos) << r.output;
    EXPECT_TRUE(r.entries.empty());
}

}  // namespace
