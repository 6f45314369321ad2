// Parsing of the access-control file and matching of identities against its entries. Names of
// identities and hosts compare case-insensitively (as the file's editor compares identities);
// stanza names compare exactly (as class names do). "*" inside an identity part matches any run
// of characters.
#include "access_control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace nimba::wbxd {

namespace {

// Greedy at first: a '*' initially takes nothing, and each later mismatch makes the most recent
// one swallow one more character. With "a*c" against "abcc", the star takes "b", the first "c"
// matches but text is left over, so the star grows to "bc" and the last "c" ends the match.
bool globMatch(std::string_view pat, std::string_view s) {
    // Iterative wildcard match with back-tracking to the last '*'.
    size_t p = 0, i = 0, star = std::string_view::npos, mark = 0;
    while (i < s.size()) {
        // A '*' in the pattern is kept out of the literal comparison, so a '*' occurring in the
        // text cannot use it up as an ordinary character.
        if (p < pat.size() && pat[p] != '*' &&
            std::tolower(static_cast<unsigned char>(pat[p])) ==
                std::tolower(static_cast<unsigned char>(s[i]))) {
            ++p;
            ++i;
        } else if (p < pat.size() && pat[p] == '*') {
            star = p++;
            mark = i;
        } else if (star != std::string_view::npos) {
            // Only the last star is retried; earlier ones need no second try, since the last can
            // absorb whatever they would have taken.
            p = star + 1;
            i = ++mark;
        } else {
            return false;
        }
    }
    while (p < pat.size() && pat[p] == '*') ++p;
    // The text is used up here, so pattern characters left after trailing stars mean no match.
    return p == pat.size();
}

bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The views point into the caller's text, which must outlive them. A '#' ends the line only at the
// start of a token; "a#b" stays one token.
std::vector<std::string_view> tokens(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        if (i >= line.size()) break;
        if (line[i] == '#') break;  // the entry's comment
        size_t j = i;
        while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
        out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

}  // namespace

std::string Identity::text() const {
    // The user and host are ignored without authentication, even when they are filled in.
    if (!authenticated) return "UNAUTHENT";
    if (user.empty()) return host;
    return user + "@" + host;
}

AccessControl::AccessControl(std::string daemonUser) : daemonUser_(std::move(daemonUser)) {}

// Unlike load, this accepts a text without stanzas, after which allowed refuses every request.
void AccessControl::parse(std::string_view text) { stanzas_ = parseStanzas(text); }

AccessControl::Stanzas AccessControl::parseStanzas(std::string_view text) {
    Stanzas stanzas;
    std::vector<Entry>* current = nullptr;
    size_t pos = 0;
    // The bound includes text.size() so that a last line without a newline is handled; size + 1 is
    // the value that ends the loop.
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = (nl == std::string_view::npos) ? text.size() + 1 : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line[0] == '#') continue;
        if (std::isalpha(static_cast<unsigned char>(line[0]))) {
            auto t = tokens(line);
            // The stanza exists from its header on, even if no entry follows, and then hides
            // "OTHER" for that class. A repeated header adds to the same list. The pointer stays
            // good as more stanzas are inserted, because unordered_map does not move its elements
            // on a rehash.
            current = &stanzas[std::string(t.empty() ? line : t[0])];
            continue;
        }
        if (current == nullptr) continue;  // lines before the first stanza mean nothing
        auto t = tokens(line);
        if (t.size() < 3) continue;
        Entry e;
        e.identity = std::string(t[0]);
        if (t[1] == "C") {
            e.classLevel = true;
        } else if (t[1] == "R") {
            e.resourceLevel = true;
        } else if (t[1] == "*") {
            e.classLevel = e.resourceLevel = true;
        } else {
            continue;
        }
        for (char c : t[2]) {
            if (c == 'r') {
                e.read = true;
            } else if (c == 'w') {
                e.write = true;
            } else {
                // One unknown letter voids the whole permission: "rx" first sets read, then clears
                // it here, and the entry is dropped below.
                e.read = e.write = false;
                break;
            }
        }
        if (!e.read && !e.write) continue;
        current->push_back(std::move(e));
    }
    return stanzas;
}

// The file is read and parsed into locals, and stanzas_ is replaced only at the end, so each
// failure leaves the rules in force as they were.
bool AccessControl::load(const std::string& path, std::string* why) {
    auto fail = [&](std::string text) {
        if (why != nullptr) *why = std::move(text);
        return false;
    };
    // Non-blocking open, so that a FIFO at the path cannot hold the daemon; only a regular file
    // is read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return fail(std::string("cannot be opened: ") + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail("is not a regular file");
    }
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, since close may change errno before the message is built.
            int e = errno;
            ::close(fd);
            return fail(std::string("cannot be read: ") + std::strerror(e));
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    Stanzas stanzas = parseStanzas(text);
    if (stanzas.empty()) return fail("holds no stanza");
    stanzas_ = std::move(stanzas);
    return true;
}

bool AccessControl::matchIdentity(std::string_view pattern, const Identity& who) const {
    // This comes before the wildcard tests, so an unauthenticated peer is matched by "UNAUTHENT"
    // alone and not by "*".
    if (iequal(pattern, "UNAUTHENT")) return !who.authenticated;
    if (!who.authenticated) return false;
    if (pattern == "*") return true;
    size_t at = pattern.find('@');
    if (at == std::string_view::npos) {
        // A host identity: every user of that host.
        return globMatch(pattern, who.host);
    }
    std::string_view pu = pattern.substr(0, at), ph = pattern.substr(at + 1);
    if (!globMatch(ph, who.host)) return false;
    // A host identity has no user, and "*" would match the empty name; without this check "*@*"
    // would cover host identities too.
    if (who.user.empty()) return false;
    if (globMatch(pu, who.user)) return true;
    // What is granted to root of this host is granted to wbxd's own user as well.
    return iequal(pu, "root") && iequal(ph, "LOCALHOST") && iequal(who.host, "LOCALHOST") &&
           !daemonUser_.empty() && who.user == daemonUser_;
}

bool AccessControl::allowed(const std::string& className, Level level, Need need,
                            const Identity& who) const {
    auto it = stanzas_.find(className);
    // The fallback depends on the stanza being absent, not on its entries: a class whose own
    // stanza matches nobody is refused without a look at "OTHER".
    if (it == stanzas_.end()) it = stanzas_.find("OTHER");
    if (it == stanzas_.end()) return false;
    for (const Entry& e : it->second) {
        if (level == Level::Class ? !e.classLevel : !e.resourceLevel) continue;
        if (need == Need::Read ? !e.read : !e.write) continue;
        // Entries only grant, so the first match settles the answer and their order has no effect
        // on it.
        if (matchIdentity(e.identity, who)) return true;
    }
    return false;
}

bool ensureAclFile(const std::string& path, const std::string& templatePath) {
    namespace fs = std::filesystem;
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    // A missing file sets ec and an empty one gives size 0; both go on to the copy.
    if (!ec && size > 0) return true;
    fs::create_directories(fs::path(path).parent_path(), ec);
    // The copy is made beside the target and renamed over it, so a reader of path does not meet a
    // half-written file. Both names share a directory, as a rename cannot cross file systems.
    std::string tmp = path + ".tmpl";
    fs::copy_file(templatePath, tmp, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        fs::remove(tmp, ec);
        return false;
    }
    ::chmod(tmp.c_str(), 0644);
    fs::rename(tmp, path, ec);
    if (ec) {
        fs::remove(tmp, ec);
        return false;
    }
    return true;
}

}  // namespace nimba::wbxd
