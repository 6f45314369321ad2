// Message catalogs opened by name. The project's catalogs are installed under
// <root>/usr/share/nimba/nls/<locale>/<name>; a name is looked up there for the message
// locale, the locale without its code set and modifier, its language alone, and "C", in that
// order, so a system without a translation still finds the built-in English catalog. In the
// family's UTF-8 mode (cu_utf8_is_assumed_1) the texts must be UTF-8: the locale's UTF-8
// variant (cu_get_utf8_locale_1) is looked up first, and the locale as named only when its
// own code set is UTF-8.
#include <errno.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <new>
#include <string>
#include <vector>

#include "cu/cu.h"
#include "cu/root.h"

namespace {

const nl_catd kNoCatalog = reinterpret_cast<nl_catd>(-1);

nl_catd openRetrying(const char* path, int flag) {
    nl_catd cat;
    do {
        errno = 0;
        cat = catopen(path, flag);
    } while (cat == kNoCatalog && errno == EINTR);
    return cat;
}

// A locale name is used as one directory level only.
bool safeComponent(const std::string& s) {
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos;
}

// "de_DE.UTF-8", "C.utf8@euro": the code set between '.' and '@' is UTF-8.
bool hasUtf8CodeSet(const std::string& locale) {
    size_t dot = locale.find('.');
    if (dot == std::string::npos) return false;
    std::string cs = locale.substr(dot + 1, locale.find('@', dot) - dot - 1);
    return strcasecmp(cs.c_str(), "UTF-8") == 0 || strcasecmp(cs.c_str(), "UTF8") == 0;
}

// The locale names to try, most specific first, "C" last.
std::vector<std::string> localeCandidates(int flag) {
    std::string locale;
    if (flag == NL_CAT_LOCALE) {
        const char* l = setlocale(LC_MESSAGES, nullptr);
        if (l != nullptr) locale = l;
    } else {
        const char* l = getenv("LANG");
        if (l != nullptr) locale = l;
    }
    std::vector<std::string> out;
    auto add = [&](const std::string& s) {
        if (!safeComponent(s)) return;
        for (const std::string& o : out)
            if (o == s) return;
        out.push_back(s);
    };
    bool utf8Mode = cu_utf8_is_assumed_1() != 0;
    if (utf8Mode && !locale.empty()) {
        char* variant = nullptr;
        if (cu_get_utf8_locale_1(locale.c_str(), &variant) == CU_OK && variant != nullptr) {
            std::string v = variant;
            free(variant);
            add(v);
        }
    }
    if (locale != "C" && locale != "POSIX") {
        if (!utf8Mode || hasUtf8CodeSet(locale)) add(locale);
        add(locale.substr(0, locale.find_first_of(".@")));
        add(locale.substr(0, locale.find_first_of("_.@")));
    }
    add("C");
    return out;
}

}  // namespace

extern "C" nl_catd cu_catopen_1(const char* name, int flag) {
    if (name == nullptr || name[0] == '\0') {
        errno = EINVAL;
        return kNoCatalog;
    }
    if (strchr(name, '/') != nullptr) return openRetrying(name, flag);
    try {
        int lastErrno = ENOENT;
        for (const std::string& loc : localeCandidates(flag)) {
            std::string path = nimba::rooted("/usr/share/nimba/nls/" + loc + "/" + name);
            nl_catd cat = openRetrying(path.c_str(), flag);
            if (cat != kNoCatalog) return cat;
            lastErrno = errno;
        }
        errno = lastErrno;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
    }
    return kNoCatalog;
}

extern "C" const char* cu_catgets_1(nl_catd catd, int set, int num, const char* dflt) {
    if (catd == kNoCatalog) return dflt;
    return catgets(catd, set, num, dflt);
}
