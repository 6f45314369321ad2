// The trace facility end to end: registration, levels from strings and the environment, the
// lines in their files, the C++ trace manager, and many threads and processes writing at once.
// Every case runs in its own process under a fresh NIMBA_ROOT.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cu/cu.h"
#include "fresh_root.h"
#include "tr/tr.h"
#include "tr/trace_manager.h"

namespace {

using nimba::testing::currentRoot;

// The numbers after the name are the default level and the minimum level. So a fresh registration
// sets both bytes to 1, and a level string can turn either category off.
const tr_category_description_t kCategories[] = {
    {0, "Errors", 1, 0},
    {1, "Info", 1, 0},
};

// The thread id stays text so it can be compared with std::to_string(gettid()). The time is
// checked for its form in parseLine but not kept.
struct Line {
    std::string component, category, thread, text;
};

// std::getline strips the newline, so a line read here is one byte shorter than in the file. A
// file that can't be opened gives an empty vector, which the callers' size checks then report.
std::vector<std::string> readRaw(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string s; std::getline(in, s);) lines.push_back(s);
    return lines;
}

// The fields of one trace line "2026-01-31T12:34:56.123456Z comp cat 4711 text", or false
// when the line is not laid out so.
bool parseLine(const std::string& s, Line* out) {
    // A 'd' stands for a digit and other characters for themselves. The trailing blank belongs to
    // the pattern, so n is 28 and the component starts at s[28].
    static const char kTime[] = "dddd-dd-ddTdd:dd:dd.ddddddZ ";
    const size_t n = sizeof kTime - 1;
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
        // The cast matters because std::isdigit is undefined for negative values, which a plain
        // char above 127 can have.
        bool ok = kTime[i] == 'd' ? std::isdigit(static_cast<unsigned char>(s[i])) != 0
                                  : s[i] == kTime[i];
        if (!ok) return false;
    }
    std::string fields[3];
    size_t at = n;
    for (std::string& f : fields) {
        size_t sp = s.find(' ', at);
        // Refuses a missing blank as well as an empty field, which shows up as two blanks in a
        // row. Just three fields are cut this way, so the text that follows may contain blanks
        // itself.
        if (sp == std::string::npos || sp == at) return false;
        f = s.substr(at, sp - at);
        at = sp + 1;
    }
    // The thread field can't be empty here, so finding no non-digit means it is a number. The text
    // may be empty: substr accepts a start equal to the size.
    if (fields[2].find_first_not_of("0123456789") != std::string::npos) return false;
    *out = {fields[0], fields[1], fields[2], s.substr(at)};
    return true;
}

// Every line of a trace file, each checked for the line layout; a continuation line (one
// starting with a tab) is joined to the text of the line before it.
std::vector<Line> readLines(const std::string& path) {
    std::vector<Line> out;
    for (const std::string& s : readRaw(path)) {
        // A tabbed line with nothing before it has no text to join, so it goes on to parseLine,
        // which refuses it.
        if (!s.empty() && s[0] == '\t' && !out.empty()) {
            // Drops the tab and puts the line end back, so the text compares equal to what was
            // recorded.
            out.back().text += "\n" + s.substr(1);
            continue;
        }
        Line l;
        if (parseLine(s, &l)) {
            out.push_back(l);
        } else {
            // Not fatal: the bad line is left out of the result and reading goes on, so one run
            // reports further malformed lines too.
            ADD_FAILURE() << "malformed line: " << s;
        }
    }
    return out;
}

// The path Registry::add picks while QZ_TR_FILENAME is unset or empty.
std::string componentFile(const char* id) {
    return currentRoot().file(std::string("/var/ct/trace/") + id + ".trc");
}

TEST(Trace, LinesLandInTheComponentFileWithTheirFields) {
    // Starting at 9, a value neither category defaults to, shows that registration itself writes
    // the caller's bytes.
    unsigned char levels[2] = {9, 9};
    ASSERT_EQ(tr_register_component_1("_TLD", kCategories, 2, levels), TR_OK);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(levels[1], 1);
    ASSERT_EQ(tr_register_component_1("_RMF", kCategories, 2, nullptr), TR_OK);

    EXPECT_EQ(tr_record_data_1("_TLD", 1, "node %s has %d adapters", "n1", 3), TR_OK);
    // Values are written as eight hex digits, so 5u becomes 0x00000005. With a count of 0, as in
    // the next call, the word "values" is left out as well.
    EXPECT_EQ(tr_record_id_1("_TLD", 0, 10, 2, 5u, 0xdeadbeefu), TR_OK);
    EXPECT_EQ(tr_record_id_1("_TLD", 1, 0, 0), TR_OK);
    EXPECT_EQ(tr_record_data_1("_RMF", 0, "%s", "ends in line ends\n\n"), TR_OK);
    EXPECT_EQ(tr_record_data_1("_TLD", 1, "two\nlines"), TR_OK);

    auto tld = readLines(componentFile("_TLD"));
    // Five records were made, but one went to _RMF, which has its own file.
    ASSERT_EQ(tld.size(), 4u);
    // The records are made on this same thread, so its id is the one expected in the lines.
    const std::string me = std::to_string(::gettid());
    const struct {
        const char* category;
        const char* text;
    } expected[] = {
        {"Info", "node n1 has 3 adapters"},
        {"Errors", "id 10 values 0x00000005 0xdeadbeef"},
        {"Info", "id 0"},
        {"Info", "two\nlines"},
    };
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(tld[i].component, "_TLD");
        EXPECT_EQ(tld[i].category, expected[i].category);
        EXPECT_EQ(tld[i].thread, me);
        EXPECT_EQ(tld[i].text, expected[i].text);
    }
    // The continuation of a text with a line end inside starts with a tab.
    auto raw = readRaw(componentFile("_TLD"));
    // Four records take five physical lines, because the text "two\nlines" spans two.
    EXPECT_EQ(raw.size(), 5u);
    EXPECT_EQ(raw.back(), "\tlines");

    auto rmf = readLines(componentFile("_RMF"));
    ASSERT_EQ(rmf.size(), 1u);
    EXPECT_EQ(rmf[0].text, "ends in line ends");
}

TEST(Trace, RegistrationIsRefusedForBadArguments) {
    struct Case {
        const char* id;
        int count;
        int expected;
    } cases[] = {
        {nullptr, 2, TR_EINVAL}, {"", 2, TR_EINVAL},        {"../etc", 2, TR_EINVAL},
        {"a/b", 2, TR_EINVAL},   {".hidden", 2, TR_EINVAL}, {"sp ace", 2, TR_EINVAL},
        {"_TLD", 0, TR_EINVAL},  {"_TLD", -1, TR_EINVAL},   {"_TLD", 2, TR_OK},
        {"_TLD", 2, TR_EEXIST},  {"x.y-z_1", 1, TR_OK},
    };
    // The order of the table matters: _TLD must first be refused for its counts, then be
    // registered, and only then give TR_EEXIST.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id ? c.id : "(null)");
        EXPECT_EQ(tr_register_component_1(c.id, kCategories, c.count, nullptr), c.expected);
    }
    // One character over the longest id allowed; the characters themselves are valid, so the
    // length alone causes the refusal.
    std::string long_id(TR_MAX_ID + 1, 'a');
    EXPECT_EQ(tr_register_component_1(long_id.c_str(), kCategories, 2, nullptr), TR_EINVAL);
    const tr_category_description_t unnamed[] = {{0, nullptr, 1, 0}};
    EXPECT_EQ(tr_register_component_1("_UN", unnamed, 1, nullptr), TR_EINVAL);
    // Nothing was created outside the trace directory.
    struct stat st;
    // Had the id "../etc" been put into the path, /var/ct/trace/../etc.trc would have named this
    // file.
    EXPECT_NE(::stat(currentRoot().file("/var/ct/etc.trc").c_str(), &st), 0);

    EXPECT_EQ(tr_record_data_1("_NONE", 0, "x"), TR_ENOENT);
    // An unknown category of a known component gets the same code as an unknown component.
    EXPECT_EQ(tr_record_data_1("_TLD", 5, "x"), TR_ENOENT);
    // 17 is one over the limit of 16. The count is refused before an argument is read, so passing
    // no values here is well defined.
    EXPECT_EQ(tr_record_id_1("_TLD", 0, 1, 17), TR_EINVAL);
    EXPECT_EQ(tr_unregister_component_1("_NONE"), TR_ENOENT);
    EXPECT_EQ(tr_unregister_component_1("_TLD"), TR_OK);
    // Unregistering frees the id, so the same registration that gave TR_EEXIST above works again.
    EXPECT_EQ(tr_register_component_1("_TLD", kCategories, 2, nullptr), TR_OK);
}

TEST(Trace, LevelsFollowProgramStringsThenTheEnvironment) {
    struct Step {
        const char* program;  // applied with tr_set_levels_1, or NULL
        int result;
        unsigned char errors, info;  // the caller's bytes afterwards
    };
    ::setenv("QZ_TR_TRACE_LEVELS", "_JTL:*=8", 1);
    // Left uninitialised on purpose of the check: registration has to fill both bytes. The
    // environment variable must be set before this, as levels are computed during registration.
    unsigned char jtl[2], tld[2];
    ASSERT_EQ(tr_register_component_1("_JTL", kCategories, 2, jtl), TR_OK);
    ASSERT_EQ(tr_register_component_1("_TLD", kCategories, 2, tld), TR_OK);
    EXPECT_EQ(jtl[0], 8);
    EXPECT_EQ(jtl[1], 8);
    // The steps build on each other. "_TLD:Info=3" changes Info to 3 while Errors keeps the 255 of
    // the step before, and it takes effect although "bad item" in the same string makes the result
    // TR_EBADLEVELS. The last step then lowers Errors and leaves Info at 3.
    const Step steps[] = {
        {"*:Errors=255,_RMF:Info=2,_TLD:Info=0", TR_OK, 255, 0},
        {"*:*=255", TR_OK, 255, 255},
        {"_TLD:Info=3,bad item", TR_EBADLEVELS, 255, 3},
        {"*:Errors=0", TR_OK, 0, 3},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.program);
        EXPECT_EQ(tr_set_levels_1(s.program), s.result);
        EXPECT_EQ(tld[0], s.errors);
        EXPECT_EQ(tld[1], s.info);
        // The argument is a category id, not an index; for Info both are 1.
        EXPECT_EQ(tr_get_level_1("_TLD", 1), s.info);
        // The environment stays on top for the component it names.
        EXPECT_EQ(jtl[0], 8);
        EXPECT_EQ(jtl[1], 8);
    }
    EXPECT_EQ(tr_set_levels_1(nullptr), TR_EINVAL);

    // A component registered later gets the levels applied before it.
    unsigned char later[2];
    ASSERT_EQ(tr_register_component_1("_HCD", kCategories, 2, later), TR_OK);
    // Of the rules kept so far, "*:*=255" and then "*:Errors=0" match _HCD, which gives 0 and 255.
    // "_TLD:Info=3" names another component.
    EXPECT_EQ(later[0], 0);
    EXPECT_EQ(later[1], 255);

    // Off categories write nothing.
    EXPECT_EQ(tr_record_data_1("_TLD", 0, "not written"), TR_OK);
    // At this point _TLD has Errors at 0 and Info at 3, so one of the two records reaches the file
    // although both calls return TR_OK.
    EXPECT_EQ(tr_record_data_1("_TLD", 1, "written"), TR_OK);
    auto lines = readLines(componentFile("_TLD"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "written");

    // After unregistration the caller's bytes are left alone.
    ASSERT_EQ(tr_unregister_component_1("_TLD"), TR_OK);
    // _HCD is still registered and gets 77, while the bytes of the unregistered _TLD keep their
    // last value, 3.
    tr_set_levels_1("*:*=77");
    EXPECT_EQ(tld[1], 3);
    EXPECT_EQ(later[1], 77);
}

TEST(Trace, MinimumLevelIsAFloor) {
    // Errors has default 5 and minimum 2, so "*:*=0" takes it from 5 to 2. Info has minimum 0 and
    // can be switched off.
    const tr_category_description_t cats[] = {{0, "Errors", 5, 2}, {1, "Info", 0, 0}};
    unsigned char levels[2];
    ASSERT_EQ(tr_register_component_1("_MIN", cats, 2, levels), TR_OK);
    EXPECT_EQ(levels[0], 5);
    EXPECT_EQ(levels[1], 0);
    tr_set_levels_1("*:*=0");
    EXPECT_EQ(levels[0], 2);
    EXPECT_EQ(levels[1], 0);
}

TEST(Trace, NamedFileTakesEveryComponent) {
    std::string path = currentRoot().file("/trace.out");
    ::setenv("QZ_TR_FILENAME", path.c_str(), 1);
    ASSERT_EQ(tr_register_component_1("_A", kCategories, 2, nullptr), TR_OK);
    ASSERT_EQ(tr_register_component_1("_B", kCategories, 2, nullptr), TR_OK);
    tr_record_data_1("_A", 1, "from a");
    tr_record_data_1("_B", 0, "from b");
    // Both components append to the one file, so the lines stand in the order of the calls.
    auto lines = readLines(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].component, "_A");
    EXPECT_EQ(lines[1].component, "_B");
    EXPECT_EQ(lines[1].category, "Errors");
    struct stat st;
    // A named file replaces the component's own file, which is not even created.
    EXPECT_NE(::stat(componentFile("_A").c_str(), &st), 0);

    // The named file's directory is the user's to make.
    std::string missing = currentRoot().file("/no/such/dir/t.trc");
    ::setenv("QZ_TR_FILENAME", missing.c_str(), 1);
    // The variable is read anew at each registration, so the changed name applies to _C. The
    // missing directories are not created for a named file, the open fails and the result is
    // TR_EFILE.
    EXPECT_EQ(tr_register_component_1("_C", kCategories, 2, nullptr), TR_EFILE);
    // The C++ interface turns the same failure into a null pointer.
    EXPECT_EQ(ostrel_base::CTraceManager::newComponent("_C", kCategories, 2), nullptr);
}

TEST(Trace, ErrorRecordsUnderAFunctionLabel) {
    ASSERT_EQ(tr_register_component_1("_TLD", kCategories, 2, nullptr), TR_OK);
    cu_error_t* err = nullptr;
    // The message uses numbered arguments: %1$d takes the 7 and %2$s takes "_TLD", which gives the
    // text expected below.
    ASSERT_EQ(cu_pkg_error_1(&err, 267, nullptr, "XELO.NOSUCH.cat", 1, 48,
                             "2655-048 The logging library answered %1$d for %2$s.", 7, "_TLD"),
              0);
    EXPECT_EQ(tr_record_error_1("_TLD", 0, "TOLMRM main", "tolmrm.cpp", 120, err), TR_OK);
    // A null error is accepted and still makes a line, with a fixed remark in place of the error
    // number and message.
    EXPECT_EQ(tr_record_error_1("_TLD", 0, "f", "x.cpp", 1, nullptr), TR_OK);
    // The error can be released before the file is read, because its message was already formatted
    // and written inside the record call.
    cu_rel_error_1(err);
    auto lines = readLines(componentFile("_TLD"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].category, "Errors");
    EXPECT_EQ(lines[0].text,
              "TOLMRM main: error 267 at tolmrm.cpp:120: 2655-048 The logging library answered 7 "
              "for _TLD.");
    EXPECT_EQ(lines[1].text, "f: (no error record) at x.cpp:1");
}

TEST(Trace, LongTextIsCut) {
    ASSERT_EQ(tr_register_component_1("_TLD", kCategories, 2, nullptr), TR_OK);
    // At twice the limit the text is cut even before the time and the other fields are added in
    // front of it.
    std::string big(TR_MAX_LINE * 2, 'x');
    EXPECT_EQ(tr_record_data_1("_TLD", 1, "%s", big.c_str()), TR_OK);
    auto raw = readRaw(componentFile("_TLD"));
    ASSERT_EQ(raw.size(), 1u);
    // The 1 is the newline that readRaw stripped: the cut line fills TR_MAX_LINE bytes with its
    // newline included.
    EXPECT_EQ(raw[0].size() + 1, static_cast<size_t>(TR_MAX_LINE));
    EXPECT_EQ(raw[0].substr(raw[0].size() - 4), "x...");
}

TEST(TraceManager, ComponentsOfTheFramework) {
    using ostrel_base::CTraceComponent;
    using ostrel_base::CTraceManager;
    // The caller owns the component that newComponent returns, hence the unique_ptr.
    std::unique_ptr<CTraceComponent> t(CTraceManager::newComponent("_TLD", kCategories, 2));
    ASSERT_NE(t, nullptr);
    // The refused duplicate must leave the first registration alone; the records through t further
    // down would write nothing if it had been removed.
    EXPECT_EQ(CTraceManager::newComponent("_TLD", kCategories, 2), nullptr);
    EXPECT_EQ(CTraceManager::newComponent(nullptr, kCategories, 2), nullptr);
    EXPECT_EQ(CTraceManager::newComponent("_X", kCategories, 0), nullptr);
    EXPECT_EQ(t->levels()[0], 1);
    // The string goes to the whole facility, not just to this component, so "*:" items would reach
    // other registered components too.
    EXPECT_EQ(t->setLevels("*:Errors=255,_TLD:Info=0"), TR_OK);
    EXPECT_EQ(t->levels()[0], 255);
    EXPECT_EQ(t->levels()[1], 0);
    // An index outside the categories reads as level 0, that is, off.
    EXPECT_EQ(t->level(7), 0);
    t->recordId(1, 8);  // Info is off
    t->recordId(0, 10, 42);
    t->recordData(0, "value %u", 9u);
    t->recordError(0, "TOLMRM main", "m.cpp", 3, nullptr);
    auto lines = readLines(componentFile("_TLD"));
    // Four records were made, but Info is at 0, so recordId(1, 8) wrote nothing.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "id 10 values 0x0000002a");
    EXPECT_EQ(lines[1].text, "value 9");
    EXPECT_EQ(lines[2].text, "TOLMRM main: (no error record) at m.cpp:3");
    // Deleting unregisters, so the id can be taken again.
    t.reset();
    std::unique_ptr<CTraceComponent> again(CTraceManager::newComponent("_TLD", kCategories, 2));
    EXPECT_NE(again, nullptr);
}

TEST(TraceConcurrency, ManyThreadsWriteWholeLines) {
    constexpr int kThreads = 8;
    constexpr int kLines = 2000;
    unsigned char levels[2];
    ASSERT_EQ(tr_register_component_1("_TLD", kCategories, 2, levels), TR_OK);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // The padding has a length and a letter of its own per thread, from 0 characters for
            // thread 0 to 259 for thread 7, so a mix of two lines would show up in the text.
            std::string pad(t * 37 % 300, 'a' + t);
            for (int i = 0; i < kLines; ++i) {
                tr_record_data_1("_TLD", 1, "t%d i%d %s end", t, i, pad.c_str());
            }
        });
    }
    // Meanwhile levels change and another component comes and goes.
    threads.emplace_back([] {
        for (int i = 0; i < 300; ++i) {
            // These strings change Errors alone. Info stays at its default 1, so the writers lose
            // no line to a level change and the exact count below holds.
            tr_set_levels_1(i % 2 ? "*:Errors=3" : "*:Errors=4");
            // Adding and removing _TMP changes the registry while the writers look up _TLD in it.
            if (tr_register_component_1("_TMP", kCategories, 2, nullptr) == TR_OK) {
                tr_record_data_1("_TMP", 0, "tmp %d", i);
                tr_unregister_component_1("_TMP");
            }
        }
    });
    for (auto& th : threads) th.join();
    auto lines = readLines(componentFile("_TLD"));
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    // The index expected next for each thread; a missing entry starts at 0.
    std::map<int, int> next;
    for (const Line& l : lines) {
        // "t<thread> i<index> <pad> end"
        int t = -1, i = -1, used = 0;
        // %n is not counted in the result, so 2 means both numbers were read. The blank before %n
        // skips any run of blanks, so used points at the padding, or at "end" for thread 0, whose
        // empty padding leaves two blanks.
        ASSERT_EQ(std::sscanf(l.text.c_str(), "t%d i%d %n", &t, &i, &used), 2) << l.text;
        ASSERT_TRUE(t >= 0 && t < kThreads) << l.text;
        // Lines of different threads may interleave, but those of one thread must keep its order
        // of calls.
        EXPECT_EQ(i, next[t]++) << "lines of one thread out of order";
        std::string pad(t * 37 % 300, static_cast<char>('a' + t));
        EXPECT_EQ(l.text.substr(static_cast<size_t>(used)), pad.empty() ? "end" : pad + " end");
    }
}

TEST(TraceConcurrency, ManyProcessesShareOneNamedFile) {
    constexpr int kProcs = 4;
    constexpr int kLines = 1000;
    std::string path = currentRoot().file("/shared.trc");
    ::setenv("QZ_TR_FILENAME", path.c_str(), 1);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcs; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::string id = "_P" + std::to_string(p);
            // Registering after the fork gives each child its own open of the shared file, so the
            // test covers appends through separate descriptors.
            int rc = tr_register_component_1(id.c_str(), kCategories, 2, nullptr);
            std::string pad(500 + p, 'p');
            // The loop stops at the first failure, and the exit status carries it to the parent.
            for (int i = 0; rc == TR_OK && i < kLines; ++i) {
                rc = tr_record_data_1(id.c_str(), 1, "%d %s", i, pad.c_str());
            }
            ::_exit(rc == TR_OK ? 0 : 1);
        }
        // Just the parent gets here, as the child leaves through _exit, which also skips the exit
        // handlers it inherited from the test program.
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        // The file is read after the last child has ended, so the line count is final.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto lines = readLines(path);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kProcs * kLines));
    std::map<std::string, int> count;
    for (const Line& l : lines) {
        int p = l.component[2] - '0';
        // The text is the index, a blank and 500 + p characters. The count so far is also the
        // index expected next: the eleventh line of _P2 has index 10 and so 2 + 1 + 502 = 505
        // characters.
        EXPECT_EQ(l.text.size(), std::to_string(count[l.component]).size() + 1 + 500 + p);
        count[l.component]++;
    }
    for (int p = 0; p < kProcs; ++p) EXPECT_EQ(count["_P" + std::to_string(p)], kLines);
}

}  // namespace
