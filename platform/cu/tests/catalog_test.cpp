// Message catalogs: the catalog the build made from the tests' table reads back byte for byte,
// and names are looked up by locale, language and "C" under the root, in UTF-8 mode for the
// locale's UTF-8 variant.
#include <gtest/gtest.h>
#include <locale.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cu/cu.h"
#include "cu/root.h"
#include "test_messages.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
const nl_catd kNone = reinterpret_cast<nl_catd>(-1);

// A one-message catalog (set CUTEST_SET, message 1 = text) at <root>/usr/share/nimba/nls/<dir>.
void makeCatalog(const std::string& dir, const std::string& text) {
    std::string d = nimba::rooted("/usr/share/nimba/nls/" + dir);
    fs::create_directories(d);
    std::string src = d + "/src.msg";
    std::ofstream(src) << "$set " << CUTEST_SET << "\n1 " << text << "\n";
    std::string out = d + "/" CUTEST_CATALOG;
    const char* argv[] = {"gencat", out.c_str(), src.c_str(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawnp(&pid, "gencat", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

std::string firstMessage(int flag) {
    nl_catd cat = cu_catopen_1(CUTEST_CATALOG, flag);
    if (cat == kNone) return "<not opened>";
    std::string text = cu_catgets_1(cat, CUTEST_SET, 1, "<missing>");
    catclose(cat);
    return text;
}

TEST(CuCatalog, BuiltCatalogHoldsTheTableExactly) {
    nl_catd cat = cu_catopen_1(CUTEST_CATALOG, NL_CAT_LOCALE);
    ASSERT_NE(cat, kNone) << "the build stages " CUTEST_CATALOG " under nls/C";
    EXPECT_STREQ(cu_catgets_1(cat, CUTEST_SET, 0, "dflt"), "dflt");  // entry 0 is reserved
    for (int i = 1; i < CUTEST_COUNT; ++i) {
        const char* want = cu_mesgtbl_CUTEST_set[i];
        bool emitted = want != nullptr && want[0] != '\0';
        EXPECT_STREQ(cu_catgets_1(cat, CUTEST_SET, i, "dflt"), emitted ? want : "dflt")
            << "entry " << i;
    }
    EXPECT_STREQ(cu_catgets_1(cat, CUTEST_SET + 1, 1, "other set"), "other set");
    catclose(cat);
}

TEST(CuCatalog, NamesWithASlashAreOpenedAsGiven) {
    std::string path = nimba::rooted("/usr/share/nimba/nls/C/" CUTEST_CATALOG);
    nl_catd cat = cu_catopen_1(path.c_str(), 0);
    ASSERT_NE(cat, kNone);
    EXPECT_STREQ(cu_catgets_1(cat, CUTEST_SET, 1, "x"), cu_mesgtbl_CUTEST_set[1]);
    catclose(cat);
    EXPECT_EQ(cu_catopen_1("/no/such/dir/x.cat", 0), kNone);
}

TEST(CuCatalog, MissingCatalogAnswersTheDefault) {
    EXPECT_EQ(cu_catopen_1("NOSUCH.cat", NL_CAT_LOCALE), kNone);
    EXPECT_EQ(cu_catopen_1(nullptr, 0), kNone);
    EXPECT_EQ(cu_catopen_1("", 0), kNone);
    EXPECT_STREQ(cu_catgets_1(kNone, 1, 1, "the default"), "the default");
}

TEST(CuCatalog, LookupByLocaleLanguageThenC) {
    // The staged C catalog is always there; more specific directories win over it.
    struct Case {
        const char* lang;      // LANG, read with flag 0
        const char* makeDir;   // a catalog made in this directory first (or nullptr)
        const char* expected;  // message 1 found
    };
    const Case cases[] = {
        {"de_DE.ISO-8859-1", nullptr, cu_mesgtbl_CUTEST_set[1]},
        {"de_DE.ISO-8859-1", "de", "from-de"},
        {"de_DE.ISO-8859-1", "de_DE", "from-de_DE"},
        {"de_DE.ISO-8859-1", "de_DE.ISO-8859-1", "from-de_DE.ISO-8859-1"},
        {"de_AT", nullptr, "from-de"},                 // only the language matches
        {"../..", nullptr, cu_mesgtbl_CUTEST_set[1]},  // never a directory outside nls
    };
    for (const Case& c : cases) {
        if (c.makeDir) makeCatalog(c.makeDir, std::string("from-") + c.makeDir);
        setenv("LANG", c.lang, 1);
        EXPECT_EQ(firstMessage(0), c.expected) << c.lang;
    }
    unsetenv("LANG");

    // NL_CAT_LOCALE follows the LC_MESSAGES locale.
    ASSERT_NE(setlocale(LC_MESSAGES, "C.UTF-8"), nullptr);
    EXPECT_EQ(firstMessage(NL_CAT_LOCALE), cu_mesgtbl_CUTEST_set[1]);
    makeCatalog("C.UTF-8", "from-C.UTF-8");
    EXPECT_EQ(firstMessage(NL_CAT_LOCALE), "from-C.UTF-8");
    setlocale(LC_MESSAGES, "C");
    EXPECT_EQ(firstMessage(NL_CAT_LOCALE), cu_mesgtbl_CUTEST_set[1]);
}

TEST(CuCatalog, Utf8ModeOpensTheUtf8VariantOfTheLocale) {
    for (const char* dir :
         {"de_DE.ISO-8859-1", "de_DE.UTF-8", "C.UTF-8", "fr_FR.ISO-8859-1", "fr_FR"})
        makeCatalog(dir, std::string("from-") + dir);
    const std::string builtIn = cu_mesgtbl_CUTEST_set[1];
    struct Case {
        const char* lang;  // LANG, read with flag 0
        bool utf8Mode;     // QZ_ASSUME_UTF8=1
        std::string expected;
    };
    const Case cases[] = {
        {"de_DE.ISO-8859-1", false, "from-de_DE.ISO-8859-1"},
        {"de_DE.ISO-8859-1", true, "from-de_DE.UTF-8"},
        {"de_DE.utf8", true, "from-de_DE.UTF-8"},
        // No UTF-8 catalog of the locale: never its Latin-1 one, the language's instead.
        {"fr_FR.ISO-8859-1", true, "from-fr_FR"},
        {"fr_FR.ISO-8859-1", false, "from-fr_FR.ISO-8859-1"},
        {"C", true, "from-C.UTF-8"},
        {"POSIX", true, "from-C.UTF-8"},
        {"C", false, builtIn},
        {"it_IT", true, builtIn},  // nothing of the language: the staged C catalog
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.lang) + (c.utf8Mode ? " in UTF-8 mode" : ""));
        setenv("LANG", c.lang, 1);
        if (c.utf8Mode) {
            setenv("QZ_ASSUME_UTF8", "1", 1);
        } else {
            unsetenv("QZ_ASSUME_UTF8");
        }
        EXPECT_EQ(firstMessage(0), c.expected);
    }
    unsetenv("LANG");
    // NL_CAT_LOCALE: the UTF-8 variant of the LC_MESSAGES locale.
    setenv("QZ_ASSUME_UTF8", "1", 1);
    ASSERT_NE(setlocale(LC_MESSAGES, "C"), nullptr);
    EXPECT_EQ(firstMessage(NL_CAT_LOCALE), "from-C.UTF-8");
    unsetenv("QZ_ASSUME_UTF8");
    EXPECT_EQ(firstMessage(NL_CAT_LOCALE), builtIn);
}

}  // namespace
