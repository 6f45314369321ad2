// Reading files from directories others may write (see trusted_file.h).
#include "frame/trusted_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cu/root.h"

namespace tolmrm {

// Reads a whole file into *text through a single descriptor: it opens the name, checks type, owner
// and mode with fstat, then reads in blocks up to the limit. The text is emptied first and again
// after a failed read, so it holds content just when the result is Read. An empty file also gives
// Read with an empty text, so callers must test the result and not the text. The second function
// turns a result into words for traces.
TrustedRead readTrustedFile(const char* systemPath, std::string* text, size_t maxBytes) {
    text->clear();
    const std::string path = nimba::rooted(systemPath);
    // O_NOFOLLOW applies to the last part of the path alone; links in the directories above it are
    // still followed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    // ENOENT alone counts as Missing. Other failures, such as ELOOP for a link at the name or
    // EACCES for lacking permission, are reported as Untrusted.
    if (fd < 0) return errno == ENOENT ? TrustedRead::Missing : TrustedRead::Untrusted;
    struct stat st {};
    // The owner is compared with the effective user, so a daemon not running as root refuses a
    // file owned by root. Mode 0644 passes; 0664 fails on the group write bit.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ::close(fd);
        return TrustedRead::Untrusted;
    }
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        // The size is tested before the block is added, so a file of exactly maxBytes passes and
        // one byte more fails. Setting n to -1 sends an oversized file down the same path as a
        // read error.
        if (text->size() + static_cast<size_t>(n) > maxBytes) {
            n = -1;
            break;
        }
        text->append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // Drops the blocks already collected, so a caller never sees part of a file.
    if (n < 0) {
        text->clear();
        return TrustedRead::Failed;
    }
    return TrustedRead::Read;
}

const char* trustedReadText(TrustedRead r) {
    switch (r) {
        case TrustedRead::Read:
            return "read";
        case TrustedRead::Missing:
            return "not found";
        case TrustedRead::Untrusted:
            return "not a trusted file (a regular file of this user, writable by no one else)";
        case TrustedRead::Failed:
            return "not readable";
    }
    // The switch has no default, which lets a compiler warn when a new enumerator is not handled;
    // this line serves a value outside the enum.
    return "?";
}

}  // namespace tolmrm
