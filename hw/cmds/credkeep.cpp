// credkeep (see credkeep.h). Every way out of the command goes through CredKeep::main: a
// fatal message throws Exit, so the terminal guard, the wiped password buffers, the key and
// the encrypted buffer are all released on the way, whatever failed.
#include "credkeep.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <locale.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <new>
#include <string_view>

#include "cu/cu.h"
#include "hccmds_messages.h"
#include "terminal_mode.h"

namespace {

// A password buffer: the line typed, wiped when it goes out of scope.
struct PasswordBuffer {
    // The longest line kept; anything longer is refused anyway.
    static constexpr size_t kCapacity = 256;
    char bytes[kCapacity];
    PasswordBuffer() { explicit_bzero(bytes, sizeof bytes); }
    ~PasswordBuffer() { explicit_bzero(bytes, sizeof bytes); }
};

struct TypedKey {
    sec_key_desc key{};
    ~TypedKey() { sec_release_typed_key(&key); }
};

struct SecBuffer {
    sec_buffer_desc buf{};
    ~SecBuffer() { sec_release_buffer(&buf); }
};

// One line of fd into buf (capacity bytes, the line end dropped, NUL-terminated). *len is the
// line's length, capacity when it did not fit (the rest of the line is read and dropped).
// False when the input ends, or fails, before a line end.
bool readLine(int fd, char* buf, size_t capacity, size_t* len) {
    size_t n = 0;
    bool longer = false;
    for (;;) {
        char c;
        ssize_t r = read(fd, &c, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            explicit_bzero(&c, sizeof c);
            return false;
        }
        if (c == '\n') break;
        if (n + 1 < capacity) {
            buf[n++] = c;
        } else {
            longer = true;
        }
        explicit_bzero(&c, sizeof c);
    }
    buf[n] = '\0';
    *len = longer ? capacity : n;
    return true;
}

bool writeAll(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool fileSystemFull(int err) { return err == ENOSPC || err == EDQUOT; }

// The store directory's path without its trailing '/', for the calls that must not follow a
// symbolic link in its last component.
std::string storePath() {
    std::string dir = nimba::mss::storeDirectory();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

// Makes dir and its missing parents (parents 0755, dir itself 0600, whatever the umask).
void makeStore(const std::string& dir) {
    for (size_t slash = dir.find('/', 1); slash != std::string::npos;
         slash = dir.find('/', slash + 1)) {
        mkdir(dir.substr(0, slash).c_str(), 0755);
    }
    if (mkdir(dir.c_str(), 0600) == 0) chmod(dir.c_str(), 0600);
}

}  // namespace

CredKeep::~CredKeep() {
    if (dirfd_ >= 0) close(dirfd_);
}

// ---- messages -----------------------------------------------------------------------------

std::string CredKeep::vgetmsg(int i, va_list args) const {
    const bool known = i >= 1 && i < kHCcmdsCount && cu_mesgtbl_HCcmds_set[i] != nullptr;
    const char* dflt = known ? cu_mesgtbl_HCcmds_set[i] : kHCcmdsBadId;
    cu_error_t* rec = nullptr;
    std::string text;
    if (cu_vpkg_error_1(&rec, 0, nullptr, known ? kHCcmdsCatalog : nullptr, kHCcmdsSet,
                        known ? i : -1, dflt, args) == 0 &&
        rec != nullptr) {
        char* msg = nullptr;
        if (cu_get_errmsg_1(rec, &msg) == 0 && msg != nullptr) text = msg;
        cu_rel_errmsg_1(msg);
    }
    cu_rel_error_1(rec);
    return text.empty() ? dflt : text;
}

std::string CredKeep::getmsg(int i, ...) const {
    va_list ap;
    va_start(ap, i);
    std::string text = vgetmsg(i, ap);
    va_end(ap);
    return text;
}

void CredKeep::set_error(int i, ...) const {
    va_list ap;
    va_start(ap, i);
    fputs(vgetmsg(i, ap).c_str(), stderr);
    va_end(ap);
}

void CredKeep::fatal_error(int i, ...) const {
    va_list ap;
    va_start(ap, i);
    fputs(vgetmsg(i, ap).c_str(), stderr);
    va_end(ap);
    throw Exit{1};
}

void CredKeep::exitWithUsage() const {
    set_error(kMsgArgumentCount, name_.c_str());
    set_error(kMsgUsage, name_.c_str());
    throw Exit{5};
}

// ---- the store directory and host names -----------------------------------------------------

void CredKeep::permissionsViolated() const {
    set_error(kMsgPermissions, name_.c_str(), nimba::mss::storeDirectory().c_str());
    throw Exit{4};
}

void CredKeep::matchPermission() {
    const std::string dir = storePath();
    int fd = nimba::mss::openStoreDirectory();
    if (fd < 0 && errno == ENOENT) {
        makeStore(dir);
        fd = nimba::mss::openStoreDirectory();
    }
    // The checks are made on the directory actually opened (never through a symbolic link),
    // so it cannot be swapped between the check and its use.
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 0777) != 0600) {
        if (fd >= 0) close(fd);
        permissionsViolated();
    }
    dirfd_ = fd;
}

std::string CredKeep::resolveHost(const std::string& host) {
    hostent* entry = nullptr;
    in_addr addr{};
    int rc = inet_pton(AF_INET, host.c_str(), &addr) == 1
                 ? cu_gethostbyaddr_1(&addr, sizeof addr, AF_INET, &entry)
                 : cu_gethostbyname_1(host.c_str(), &entry);
    // A host that cannot be looked up is named as typed, as one that does not resolve.
    if (rc != 0 || entry == nullptr || entry->h_addrtype != AF_INET ||
        entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr) {
        return host;
    }
    char dotted[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, entry->h_addr_list[0], dotted, sizeof dotted) == nullptr) return host;
    return dotted;
}

bool CredKeep::getUserId(const std::string& entry, std::string* user) const {
    return nimba::mss::readUserId(dirfd_, entry, user) == nimba::mss::UserIdRead::Found;
}

// ---- the modes ------------------------------------------------------------------------------

int CredKeep::QueryAll() {
    dirent** names = nullptr;
    // Entry names only: no dot files (the key among them), no shadow files.
    int n = scandirat(
        dirfd_, ".", &names,
        [](const dirent* d) { return nimba::mss::isEntryName(d->d_name) ? 1 : 0; }, alphasort);
    if (n < 0) permissionsViolated();
    for (int i = 0; i < n; ++i) {
        const std::string entry = resolveHost(names[i]->d_name);
        free(names[i]);
        std::string user;
        if (getUserId(entry, &user)) printf("%-15s   %s\n", entry.c_str(), user.c_str());
    }
    free(names);
    return 0;
}

int CredKeep::Query(const std::string& host) {
    const std::string entry = resolveHost(host);
    std::string user;
    if (!getUserId(entry, &user)) fatal_error(kMsgNotFound, name_.c_str());
    printf("%-15s   %s\n", entry.c_str(), user.c_str());
    return 0;
}

size_t CredKeep::read_pw_string(char* pw, char* again, size_t capacity) {
    TerminalMode terminal(STDIN_FILENO);
    if (!terminal.switchLocalModesOff()) fatal_error(kMsgTerminal, name_.c_str());
    size_t len = 0;
    for (;;) {
        fputs(getmsg(kMsgPassword).c_str(), stderr);
        size_t againLen = 0;
        if (!readLine(STDIN_FILENO, pw, capacity, &len))
            fatal_error(kMsgCannotStore, name_.c_str());
        fputs(getmsg(kMsgVerify).c_str(), stderr);
        if (!readLine(STDIN_FILENO, again, capacity, &againLen))
            fatal_error(kMsgCannotStore, name_.c_str());
        const bool same =
            len == againLen && memcmp(pw, again, len < capacity ? len : capacity) == 0;
        explicit_bzero(again, capacity);
        if (same) break;
        fputs(getmsg(kMsgMismatch).c_str(), stderr);
    }
    fputs("\n", stderr);
    if (!terminal.restore()) fatal_error(kMsgTerminal, name_.c_str());
    return len;
}

void CredKeep::getKey(sec_key_desc* key) {
    const std::string path = nimba::mss::keyFilePath();
    int rc = sec_read_typed_key(path.c_str(), SEC_TYPED_KEY_ANY_VERSION, key);
    if (rc == SEC_E_NOKEY) {
        // Only a key file that is not there is made; one that cannot be read stays as it is,
        // or every entry made under it would be lost.
        if (sec_generate_sym_key(SEC_KEY_SYM_AES256, key) != SEC_OK)
            fatal_error(kMsgKey, name_.c_str());
        rc = sec_write_typed_key(path.c_str(), key);
        if (rc == SEC_E_EXISTS) {
            // Another run made the key meanwhile: its key is the store's.
            sec_release_typed_key(key);
            rc = sec_read_typed_key(path.c_str(), SEC_TYPED_KEY_ANY_VERSION, key);
        }
    }
    if (rc != SEC_OK || key->type != SEC_KEY_SYM_AES256) {
        sec_release_typed_key(key);
        fatal_error(kMsgKey, name_.c_str());
    }
}

void CredKeep::writeEntry(const std::string& entry, const std::string& content) {
    const std::string shadow = entry + nimba::mss::kShadowSuffix;
    // A shadow file left by an earlier failure is replaced by a new file of our own, never
    // written through (it could be a link to elsewhere).
    if (unlinkat(dirfd_, shadow.c_str(), 0) != 0 && errno != ENOENT)
        fatal_error(kMsgCannotStore, name_.c_str());
    int fd =
        openat(dirfd_, shadow.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400);
    bool ok = fd >= 0 && fchmod(fd, 0400) == 0 && writeAll(fd, content.data(), content.size()) &&
              fsync(fd) == 0;
    int err = errno;
    if (fd >= 0 && close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && renameat(dirfd_, shadow.c_str(), dirfd_, entry.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlinkat(dirfd_, shadow.c_str(), 0);
        fatal_error(fileSystemFull(err) ? kMsgFileSystemFull : kMsgCannotStore, name_.c_str());
    }
    // The rename itself reaches the disk with the directory.
    if (fsync(dirfd_) != 0) fatal_error(kMsgCannotStore, name_.c_str());
}

int CredKeep::Create(const std::string& host, const std::string& user) {
    const std::string entry = resolveHost(host);
    SecBuffer enc;
    {
        PasswordBuffer pw, again;
        const size_t len = read_pw_string(pw.bytes, again.bytes, PasswordBuffer::kCapacity);
        // What the power plug-in cannot read back is not stored: nothing, or more than it
        // takes.
        if (len >= PasswordBuffer::kCapacity ||
            !nimba::mss::isStorablePassword(std::string_view(pw.bytes, len))) {
            fatal_error(kMsgEncrypt, name_.c_str());
        }
        TypedKey key;
        getKey(&key.key);
        if (nimba::mss::sealPassword(&key.key, entry, user, std::string_view(pw.bytes, len),
                                     &enc.buf) != MSS_OK) {
            fatal_error(kMsgEncrypt, name_.c_str());
        }
    }
    struct stat st;
    const bool existed = fstatat(dirfd_, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    std::string content = user;
    content.push_back(' ');
    content.append(static_cast<const char*>(enc.buf.value), enc.buf.length);
    writeEntry(entry, content);
    set_error(existed ? kMsgUpdated : kMsgCreated, name_.c_str());
    return 0;
}

// ---- start ------------------------------------------------------------------------------------

int CredKeep::main(int argc, char** argv) {
    setlocale(LC_ALL, "");
    const char* arg0 = argc > 0 && argv[0] != nullptr ? argv[0] : "credkeep";
    const char* slash = strrchr(arg0, '/');
    try {
        CredKeep cmd(slash != nullptr ? slash + 1 : arg0);
        try {
            opterr = 0;
            int c;
            while ((c = getopt(argc, argv, "h")) != -1) {
                if (c == 'h') {
                    cmd.set_error(kMsgUsage, cmd.name_.c_str());
                    return 0;
                }
                cmd.set_error(kMsgBadFlag, cmd.name_.c_str(), optopt);
                cmd.exitWithUsage();
            }
            const int nargs = argc - optind;
            if (nargs > 2) cmd.exitWithUsage();
            // The host becomes a file name in the store and the user id a line in it: refuse
            // what would reach outside the store or could not be read back.
            if (nargs >= 1 && !nimba::mss::isEntryName(argv[optind])) cmd.exitWithUsage();
            if (nargs == 2 && !nimba::mss::isUserId(argv[optind + 1])) cmd.exitWithUsage();
            cmd.matchPermission();
            int status = nargs == 0   ? cmd.QueryAll()
                         : nargs == 1 ? cmd.Query(argv[optind])
                                      : cmd.Create(argv[optind], argv[optind + 1]);
            fflush(stdout);
            return status;
        } catch (const Exit& e) {
            fflush(stdout);
            return e.status;
        }
    } catch (const std::bad_alloc&) {
        fputs("credkeep: out of memory\n", stderr);
        return 1;
    }
}
