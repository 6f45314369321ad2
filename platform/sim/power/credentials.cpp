// The plug-in's user ids and passwords (see credentials.h).
#include "credentials.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "cu/cu.h"
#include "cu/root.h"
#include "cu/thread_annotations.h"
#include "mss/credential_store.h"
#include "sp_words.h"

namespace simsppower {

namespace {

using PwDecrypt = int (*)(const char* text, char* out, const signed char* data, int length);

constexpr const char* kDecryptDirectory = "/opt/nimba/lib";
constexpr const char* kDecryptLibrary = "libdecrypt.so";
constexpr size_t kDecryptOutSize = 256;
// The longest credentials file read.
constexpr size_t kMaxCredentialsFile = 64 * 1024;

// Loads the decryption library once; it stays loaded (a later look-up tries again when it
// could not be loaded).
PwDecrypt decryptFunction(std::string* why) {
    // The lock is held across dlopen and dlsym, so callers that arrive together wait and then find
    // fn set. Only a non-null fn is kept.
    static nimba::Mutex mutex;
    static PwDecrypt fn = nullptr;
    nimba::MutexLock lock(mutex);
    if (fn != nullptr) return fn;
    const std::string path = nimba::rooted(std::string(kDecryptDirectory) + "/" + kDecryptLibrary);
    void* handle = dlopen(path.c_str(), RTLD_NOW);
    if (handle == nullptr) {
        *why = "cannot load the decryption library " + path;
        return nullptr;
    }
    fn = reinterpret_cast<PwDecrypt>(dlsym(handle, "pw_decrypt"));
    if (fn == nullptr) *why = "the decryption library " + path + " has no pw_decrypt";
    return fn;
}

// Reads at most limit bytes of the file open at fd (limit + 1 when there is more).
bool readAll(int fd, size_t limit, std::string* out) {
    out->clear();
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        out->append(buf, static_cast<size_t>(n));
        // The check comes after a whole chunk is added, so out can pass limit by up to 4096 bytes.
        // That still returns true: callers have to check the size themselves.
        if (out->size() > limit) break;
    }
    explicit_bzero(buf, sizeof buf);
    return true;
}

// The names the store may keep the control point's entry under: its dotted address first,
// then its name as given.
std::vector<std::string> entryNames(const std::string& cp) {
    std::vector<std::string> names;
    hostent* he = nullptr;
    if (cu_gethostbyname_1(cp.c_str(), &he) == 0 && he != nullptr && he->h_addr_list[0]) {
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, he->h_addr_list[0], text, sizeof text) != nullptr)
            names.push_back(text);
    }
    // A cp already written as its dotted address is listed once, so the store is not asked twice
    // for the same entry.
    if (names.empty() || names[0] != cp) names.push_back(cp);
    return names;
}

// Moves on to the next name only when a name is not valid for an entry or has no entry. The first
// entry found decides: if it is unreadable, badly formed or does not decrypt, the look-up fails.
// dirfd stays open for findLogin to close.
bool fromStore(int dirfd, const std::string& cp, Login* out, std::string* why) {
    for (const std::string& name : entryNames(cp)) {
        if (!nimba::mss::isEntryName(name)) continue;
        std::string user;
        switch (nimba::mss::readUserId(dirfd, name, &user)) {
            case nimba::mss::UserIdRead::Missing:
                continue;
            case nimba::mss::UserIdRead::Unreadable:
                *why = "the credential store's entry " + name + " cannot be read";
                return false;
            case nimba::mss::UserIdRead::Found:
                break;
        }
        int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        std::string content;
        bool read = fd >= 0 &&
                    readAll(fd, nimba::mss::kUserIdReadLimit + nimba::mss::kMaxEncryptedLength + 1,
                            &content);
        if (fd >= 0) ::close(fd);
        size_t blank = content.find(' ');
        if (!read || blank == std::string::npos) {
            wipe(&content);
            *why = "the credential store's entry " + name + " cannot be read";
            return false;
        }
        // The encrypted password is what follows the first blank: "ops ABCD" has 8 bytes with the
        // blank at 3, leaving 8 - 3 - 1 = 4. The upper bound also catches an entry that overran
        // the read limit, provided its blank is at kUserIdReadLimit or before.
        const size_t length = content.size() - blank - 1;
        if (length == 0 || length > nimba::mss::kMaxEncryptedLength) {
            wipe(&content);
            *why = "the credential store's entry " + name + " holds no password it can give";
            return false;
        }
        PwDecrypt decrypt = decryptFunction(why);
        if (decrypt == nullptr) {
            wipe(&content);
            return false;
        }
        char clear[kDecryptOutSize] = {};
        int rc = decrypt(name.c_str(), clear,
                         reinterpret_cast<const signed char*>(content.data() + blank + 1),
                         static_cast<int>(length));
        wipe(&content);
        // Ends the text even if the decryption filled the whole buffer, since the assignment to
        // password reads up to the first NUL. An empty result counts as a failure even when rc is
        // 0.
        clear[kDecryptOutSize - 1] = '\0';
        if (rc != 0 || clear[0] == '\0') {
            explicit_bzero(clear, sizeof clear);
            *why = "the credential store's entry " + name + " does not decrypt";
            return false;
        }
        out->user = user;
        out->password = clear;
        explicit_bzero(clear, sizeof clear);
        return true;
    }
    *why = "the credential store has no entry for " + cp;
    return false;
}

bool fromFile(const std::string& cp, Login* out, std::string* why) {
    const char* path = std::getenv(kCredentialsSetting);
    if (path == nullptr || *path == '\0') {
        *why = std::string("there is no credential store, and ") + kCredentialsSetting +
               " names no file";
        return false;
    }
    int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *why = std::string("cannot open ") + path + ": " + strerror(errno);
        return false;
    }
    struct stat st {};
    // The checks use the open descriptor, not the path, so they hold for the very file that is
    // read next. Mode 0600 passes, as 0600 & 077 is 0; 0640 leaves 040 and is refused before any
    // byte is read.
    const bool rootOnly = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                          (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & 077) == 0;
    std::string content;
    const bool read = rootOnly && readAll(fd, kMaxCredentialsFile, &content);
    ::close(fd);
    if (!rootOnly) {
        *why = std::string(path) +
               " is not a root-only file (a regular file of root's, no access for others)";
        return false;
    }
    if (!read || content.size() > kMaxCredentialsFile) {
        wipe(&content);
        *why = std::string("cannot read ") + path;
        return false;
    }
    // The lines are read in place, so that no copy of the file outlives this call unwiped.
    bool found = false, exact = false;
    std::string_view rest(content);
    // A line for cp ends the search, while a "*" line only serves until one turns up. With "* u1
    // x" before "cp1 u2 y", a look-up of cp1 first takes u1, then replaces it with u2. Of several
    // "*" lines the first counts, and lines that do not split into three words are skipped without
    // a message.
    while (!rest.empty() && !exact) {
        size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
        std::vector<std::string> w;
        if (!line.empty() && line[0] != '#' && simsp::splitLine(line, &w) && w.size() == 3 &&
            (w[0] == cp || (w[0] == "*" && !found))) {
            exact = w[0] == cp;
            found = true;
            out->user = w[1];
            // An earlier "*" line may have left its password here, so its bytes are cleared before
            // the new one is assigned.
            wipe(&out->password);
            out->password = w[2];
        }
        for (std::string& word : w) wipe(&word);
    }
    wipe(&content);
    if (!found) *why = std::string(path) + " has no line for " + cp;
    return found;
}

}  // namespace

void wipe(std::string* s) {
    // explicit_bzero is not optimised away, as a plain memset before release could be. It covers
    // size() bytes, so it must run before clear().
    if (!s->empty()) explicit_bzero(s->data(), s->size());
    s->clear();
}

Login::~Login() { wipe(&password); }

bool findLogin(const std::string& cp, Login* out, std::string* why) {
    int dirfd = nimba::mss::openStoreDirectory();
    if (dirfd >= 0) {
        bool ok = fromStore(dirfd, cp, out, why);
        ::close(dirfd);
        return ok;
    }
    // Only ENOENT leads on to the file; any other failure to open the store ends the look-up
    // instead of quietly switching source.
    if (errno != ENOENT) {
        *why = "cannot open the credential store " + nimba::mss::storeDirectory() + ": " +
               strerror(errno);
        return false;
    }
    return fromFile(cp, out, why);
}

}  // namespace simsppower
