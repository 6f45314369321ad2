// The credential store's names, user ids and password binding (mss/credential_store.h).
#include "mss/credential_store.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstring>

#include "cu/root.h"

namespace nimba::mss {

namespace {

constexpr std::string_view kShadow = kShadowSuffix;

// The associated data of an entry: its name, a NUL, its user id.
std::string associatedData(std::string_view name, std::string_view user) {
    std::string aad;
    aad.reserve(name.size() + 1 + user.size());
    aad.append(name);
    // Without the NUL, name "ab" with user "c" and name "a" with user "bc" would give the same
    // bytes. Neither isEntryName nor isUserId lets a NUL through, so the split stays unique.
    aad.push_back('\0');
    aad.append(user);
    return aad;
}

// Points into s without copying, so s must outlive the descriptor; callers keep the string in a
// local variable.
sec_buffer_desc view(const std::string& s) {
    return sec_buffer_desc{s.size(), const_cast<char*>(s.data())};
}

}  // namespace

std::string storeDirectory() { return nimba::rooted(kStoreDirectory); }

std::string keyFilePath() { return storeDirectory() + kKeyFileName; }

int openStoreDirectory() {
    // Without its trailing '/': a path ending in '/' is followed through a symbolic link even
    // with O_NOFOLLOW.
    std::string dir = storeDirectory();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // The caller closes the descriptor; it is -1 with errno set when the open fails.
    return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool isEntryName(std::string_view name) {
    // The leading-dot rule shuts out "." and ".." as well as the key file.
    if (name.empty() || name.size() > NAME_MAX || name.front() == '.') return false;
    if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
        return false;
    // The size is compared first because the subtraction would wrap for a name shorter than the
    // suffix.
    return !(name.size() >= kShadow.size() && name.substr(name.size() - kShadow.size()) == kShadow);
}

bool isUserId(std::string_view user) {
    // The user id and its blank must lie within the bytes read back.
    return !user.empty() && user.size() < kUserIdReadLimit &&
           user.find_first_of(std::string_view(" \n\0", 3)) == std::string_view::npos;
}

bool isStorablePassword(std::string_view password) {
    return !password.empty() && password.size() <= kMaxPasswordLength &&
           password.find('\0') == std::string_view::npos;
}

UserIdRead readUserId(int dirfd, const std::string& name, std::string* user) {
    user->clear();
    if (!isEntryName(name)) return UserIdRead::Missing;
    // O_NONBLOCK keeps the open from hanging on a FIFO; a symbolic link fails the open and is
    // reported as Unreadable.
    int fd = openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? UserIdRead::Missing : UserIdRead::Unreadable;
    char buf[kUserIdReadLimit];
    size_t done = 0;
    bool failed = false;
    while (done < sizeof buf) {
        ssize_t n = read(fd, buf + done, sizeof buf - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    if (failed) return UserIdRead::Unreadable;
    std::string_view line(buf, done);
    // The encrypted bytes may hold newlines and blanks of their own, so only the first of each
    // counts. A newline ahead of the first blank leaves no user id, and the entry is Unreadable.
    line = line.substr(0, line.find('\n'));
    size_t blank = line.find(' ');
    if (blank == std::string_view::npos || blank == 0) return UserIdRead::Unreadable;
    user->assign(line.substr(0, blank));
    return UserIdRead::Found;
}

int sealPassword(const sec_key_desc* key, std::string_view name, std::string_view user,
                 std::string_view password, sec_buffer_t enc) {
    // openPassword must rebuild exactly these bytes, which ties the sealed password to its name
    // and user id.
    const std::string aad = associatedData(name, user);
    const sec_buffer_desc assoc = view(aad);
    const sec_buffer_desc clear{password.size(), const_cast<char*>(password.data())};
    return mss_des_encrypt_message(key, &clear, enc, &assoc);
}

int openPassword(const sec_key_desc* key, std::string_view name, std::string_view user,
                 const void* data, size_t length, sec_buffer_t clear) {
    const std::string aad = associatedData(name, user);
    const sec_buffer_desc assoc = view(aad);
    const sec_buffer_desc enc{length, const_cast<void*>(data)};
    return mss_des_decrypt_message(key, &enc, clear, &assoc);
}

}  // namespace nimba::mss
