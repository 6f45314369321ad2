// File helpers of libqz_has: the paths of the security files, testing and opening them,
// record locks with a bounded retry, seeking, writes that count only once they reached the
// disk, permission changes, and a free that wipes. Each failure maps its error number to the
// library's error ids and messages.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "cu/root.h"
#include "has_internal.h"

namespace {

// The mapping of a failed stat or open; perms are the file's expected permissions.
int statOpenError(int err, const char* path, int perms, const char* call, const char* routine) {
    // The first three errors mean that the path leads to no usable file, EACCES that it may not be
    // reached. Both carry the same message and differ in the id, which is what a caller can branch
    // on. ELOOP also arrives here when an open with O_NOFOLLOW meets a symbolic link.
    switch (err) {
        case ENOENT:
        case ENOTDIR:
        case ELOOP:
            return sec__set_error(QZHAS_E_FILE, QZHAS_MSG_ACCESS, path, perms, err);
        case EACCES:
            return sec__set_error(QZHAS_E_ACCESS, QZHAS_MSG_ACCESS, path, perms, err);
        case ENOMEM:
            // The size the failed call wanted is not known here, so the message reports 0 bytes.
            return sec__set_error(QZHAS_E_NOMEM, QZHAS_MSG_NOMEM, call, 0);
        default:
            return sec__set_error(QZHAS_E_INTERNAL, QZHAS_MSG_INTERNAL, call, err, routine);
    }
}

// The mapping of a failed chmod or fchmod.
int chmodError(int err, const char* path, const char* call, const char* routine) {
    // EPERM (not the owner) and EROFS (read-only file system) join EACCES as denied access. The
    // permissions named are QZHAS_PERMS_THL whatever mode was asked for, since the mode is not
    // passed in.
    switch (err) {
        case EPERM:
        case EACCES:
        case EROFS:
            return sec__set_error(QZHAS_E_ACCESS, QZHAS_MSG_ACCESS, path, QZHAS_PERMS_THL, err);
        case ENOENT:
        case ENOTDIR:
        case ELOOP:
            return sec__set_error(QZHAS_E_FILE, QZHAS_MSG_ACCESS, path, QZHAS_PERMS_THL, err);
        case ENOMEM:
            return sec__set_error(QZHAS_E_NOMEM, QZHAS_MSG_NOMEM, call, 0);
        default:
            return sec__set_error(QZHAS_E_INTERNAL, QZHAS_MSG_INTERNAL, call, err, routine);
    }
}

// Takes a whole-file record lock by polling with the non-blocking F_SETLK, so a holder that never
// lets go costs the caller a bounded wait. caller may be null; the helper's own name then stands
// in the messages. A shared lock needs a descriptor open for reading, an exclusive one a
// descriptor open for writing; otherwise fcntl fails with EBADF, which is not retried.
int lockFile(int fd, short type, const char* caller, const char* fn, const char* callName) {
    // A descriptor of -1 is shown in the message as 0xffffffff, because the value is passed as
    // unsigned.
    if (fd < 0) return sec__bad_parm(fn, 1, static_cast<unsigned>(fd));
    time_t start = time(nullptr);
    for (;;) {
        struct flock fl;
        memset(&fl, 0, sizeof fl);
        fl.l_type = type;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        fl.l_len = 0;  // the whole file, however long it grows
        if (fcntl(fd, F_SETLK, &fl) == 0) return 0;
        int err = errno;
        // A lock held by another process may be reported as EAGAIN or as EACCES, so both mean "try
        // again" here, not a permission problem.
        if (err != EINTR && err != EAGAIN && err != EACCES) {
            return sec__set_error(QZHAS_E_INTERNAL, QZHAS_MSG_INTERNAL, callName, err,
                                  caller ? caller : fn);
        }
        usleep(31);
        // The clock has whole seconds: a first try in second 100 gives up once the clock shows
        // 102, so the wait lasts between one and two seconds. The test follows the attempt, so at
        // least one attempt is made even if the clock jumps.
        if (time(nullptr) > start + 1) break;
    }
    return sec__set_error(QZHAS_E_LOCK, QZHAS_MSG_NOLOCK, caller ? caller : fn);
}

// An exhausted quota and a file at its size limit are reported like a full disk, by both the write
// and the synchronisation in sec__write_to_file.
bool isNoSpace(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG; }

}  // namespace

// Keeps the low 32 bits to fit the %x of the message: 0x7f1234567890 becomes 0x34567890, and a
// null pointer becomes 0. The result is for display and cannot be turned back into a pointer.
extern "C" unsigned sec__ptr_value(const void* p) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

extern "C" int sec__bad_parm(const char* fn, int pos, unsigned value) {
    return sec__set_error(QZHAS_E_INTERNAL, QZHAS_MSG_BADPARM, fn, pos, value);
}

// A count below len means the end of the file came first: asking for 28 bytes with 10 left returns
// 10. Callers must therefore compare the count with len. On an error the bytes read so far are not
// reported, though the file offset has moved past them.
extern "C" ssize_t sec__read_full(int fd, void* buf, size_t len) {
    size_t got = 0;
    while (got < len) {
        ssize_t n = read(fd, static_cast<char*>(buf) + got, len - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// On success the caller owns the buffer in *out; on failure *out is left untouched. A variable
// that is set but empty still wins over the system path and gives an empty path, which the test
// and open helpers then reject as a bad parameter.
extern "C" int sec__path_from_env(const char* env_name, const char* system_path, const char* fn,
                                  char** out) {
    char* buf = static_cast<char*>(calloc(SEC_PATH_BUFLEN, 1));
    if (buf == nullptr) return sec__set_error(QZHAS_E_NOMEM, QZHAS_MSG_NOMEM, fn, SEC_PATH_BUFLEN);
    // Not honoured in set-user-id or set-group-id processes, where the environment is
    // someone else's.
    const char* env = secure_getenv(env_name);
    if (env != nullptr) {
        // strncpy adds no terminator when it cuts a long value. The copy stops one byte short of
        // the buffer, and calloc has already zeroed that last byte, so the path ends properly.
        strncpy(buf, env, SEC_PATH_BUFLEN - 1);
    } else if (cu_rooted_path_1(system_path, buf, SEC_PATH_BUFLEN) != 0) {
        free(buf);
        return sec__set_error(QZHAS_E_INTERNAL, QZHAS_MSG_INTERNAL, "cu_rooted_path_1", -1, fn);
    }
    *out = buf;
    return 0;
}

// len has to be the size the buffer was allocated with: less leaves part of the content in freed
// memory, more writes past the end.
extern "C" void sec__safe_free(void* buf, size_t len) {
    if (buf == nullptr) return;
    // explicit_bzero is used because a compiler may drop a plain memset on memory that is freed
    // straight after.
    explicit_bzero(buf, len);
    free(buf);
}

extern "C" int sec__test_file(const char* path) { return sec__test_file_ex(path, QZHAS_PERMS_THL); }

// Only asks whether stat succeeds. The file's type and actual mode are not examined, and perms
// serves the message alone. Symbolic links are followed, so a dangling link counts as a missing
// file.
extern "C" int sec__test_file_ex(const char* path, int perms) {
    if (path == nullptr || *path == '\0') {
        return sec__bad_parm("sec__test_file", 1, sec__ptr_value(path));
    }
    struct stat st;
    if (stat(path, &st) == 0) return 0;
    return statOpenError(errno, path, perms, "stat", "sec__test_file");
}

extern "C" int sec__open_file(const char* path, int rw, int* fd) {
    return sec__open_file_ex(path, rw, QZHAS_PERMS_THL, 0, fd);
}

// Tests the path, opens it, then checks what was really opened. *fd is set only on success, and
// each failure after the open closes the descriptor first. O_NONBLOCK stays set on the descriptor
// handed out.
extern "C" int sec__open_file_ex(const char* path, int rw, int perms, int nofollow, int* fd) {
    if (path == nullptr || *path == '\0') {
        return sec__bad_parm("sec__open_file", 1, sec__ptr_value(path));
    }
    if (rw != 0 && rw != 1) return sec__bad_parm("sec__open_file", 2, static_cast<unsigned>(rw));
    if (fd == nullptr) return sec__bad_parm("sec__open_file", 3, 0);
    // This test follows links, so with nofollow a link to an existing file passes here and is
    // turned down by the open with ELOOP.
    int rc = sec__test_file_ex(path, perms);
    if (rc != 0) return rc;
    // Non-blocking, so that a FIFO or a device at the path cannot hold the caller: it is
    // refused below, and a regular file reads and writes the same either way.
    int flags = (rw ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK | (nofollow ? O_NOFOLLOW : 0);
    int d;
    do {
        d = open(path, flags);
    } while (d < 0 && errno == EINTR);
    // The file may have gone or changed since the test above, so a failed open goes through the
    // same mapping again.
    if (d < 0) return statOpenError(errno, path, perms, "open", "sec__open_htl");
    struct stat st;
    // fstat looks at the open descriptor, not the path, so the type check below applies to the
    // very file that will be used even if the path has been replaced meanwhile.
    if (fstat(d, &st) != 0) {
        // The error number is saved first because close may overwrite errno.
        int err = errno;
        close(d);
        return sec__set_error(QZHAS_E_INTERNAL, QZHAS_MSG_INTERNAL, "fstat", err, "sec__open_htl");
    }
    if (!S_ISREG(st.st_mode)) {
        // A security file is a regular file; anything else is answered as a damaged one.
        close(d);
        // The error number is 0 because no system call failed; the file is merely of the wrong
        // type.
        return sec__set_error(QZHAS_E_FILE, QZHAS_MSG_ACCESS, path, perms, 0);
    }
    *fd = d;
    return 0;
}

// Setting the descriptor to -1 makes a second call harmless and keeps a reused descriptor number
// from being closed by mistake.
extern "C" int sec__close_file(int* fd) {
    if (fd != nullptr && *fd >= 0) {
        // Record locks belong to the process and the file, so closing this descriptor also
        // releases locks the process took on the same file through another one.
        close(*fd);
        *fd = -1;
    }
    return 0;
}

extern "C" int sec__readlock_file(int fd, const char* caller) {
    return lockFile(fd, F_RDLCK, caller, "sec__readlock_file", "fcntl(F_RDLCK)");
}

// Needs a descriptor from an open with rw 1; a read-only one fails at once with QZHAS_E_INTERNAL
// instead of waiting.
extern "C" int sec__writelock_file(int fd, const char* caller) {
    return lockFile(fd, F_WRLCK, caller, "sec__writelock_file", "fcntl(F_WRLCK)");
}

extern "C" int sec__unlock_file(int fd, const char* caller) {
    if (fd < 0) return sec__bad_parm("sec__unlock_file", 1, static_cast<unsigned>(fd));
    struct flock fl;
    // Zeroed start and length cover the whole file, the same range lockFile locks, so nothing
    // stays locked behind.
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    // Releasing a lock does not wait for other holders, so there is no time limit here; just an
    // interrupted call is repeated.
    while (fcntl(fd, F_SETLKW, &fl) != 0) {
        if (errno == EINTR) continue;
        return sec__set_error(QZHAS_E_INTERNAL, QZHAS_MSG_INTERNAL, "fcntl(F_UNLCK)", errno,
                              caller ? caller : "sec__unlock_file");
    }
    return 0;
}

extern "C" int sec__seek_in_file(int fd, off_t offset, int whence, const char* caller,
                                 off_t* newoff) {
    if (fd < 0) return sec__bad_parm("sec__seek_in_file", 1, static_cast<unsigned>(fd));
    if (newoff == nullptr) return sec__bad_parm("sec__seek_in_file", 5, 0);
    off_t pos = lseek(fd, offset, whence);
    // Offset 0 is a valid answer, so only a negative result is a failure. *newoff keeps its old
    // value then.
    if (pos < 0) {
        return sec__set_error(QZHAS_E_INTERNAL, QZHAS_MSG_INTERNAL, "lseek", errno,
                              caller ? caller : "sec__seek_in_file");
    }
    *newoff = pos;
    return 0;
}

// On failure the bytes already written stay in the file and the offset has moved past them; a
// caller that needs all or nothing must restore the old end itself. With len 0 a null data pointer
// is allowed, and the call only synchronises the file.
extern "C" int sec__write_to_file(const char* fname, int fd, const void* data, size_t len,
                                  const char* caller) {
    if (fname == nullptr || *fname == '\0') {
        return sec__bad_parm("sec__write_to_file", 1, sec__ptr_value(fname));
    }
    if (fd < 0) return sec__bad_parm("sec__write_to_file", 2, static_cast<unsigned>(fd));
    if (data == nullptr && len > 0) return sec__bad_parm("sec__write_to_file", 3, 0);
    const char* who = caller ? caller : "sec__write_to_file";
    const char* p = static_cast<const char*>(data);
    size_t left = len;
    // A short write leaves the rest to write, never the whole buffer again.
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n > 0) {
            // If 60 of 100 bytes are taken, the next round writes the remaining 40 from position
            // 60.
            p += n;
            left -= static_cast<size_t>(n);
            continue;
        }
        // A write that returns 0 sets no errno, so it is treated as a full disk. This gives the
        // loop an end and avoids acting on a stale error number.
        int err = n == 0 ? ENOSPC : errno;
        if (err == EINTR || err == EAGAIN) continue;
        if (isNoSpace(err)) return sec__set_error(QZHAS_E_FILE, QZHAS_MSG_NOSPACE, who, fname);
        return sec__set_error(QZHAS_E_INTERNAL, QZHAS_MSG_INTERNAL, "write", err, who);
    }
    // The data counts as written only once it is on the disk.
    while (fdatasync(fd) != 0) {
        int err = errno;
        if (err == EINTR) continue;
        // A file system may put off allocating blocks until the data is flushed, so lack of space
        // can first show up here after each write succeeded.
        if (isNoSpace(err)) return sec__set_error(QZHAS_E_FILE, QZHAS_MSG_NOSPACE, who, fname);
        return sec__set_error(QZHAS_E_INTERNAL, QZHAS_MSG_INTERNAL, "fdatasync", err, who);
    }
    return 0;
}

// The existence test comes first, so a missing file is reported as by sec__test_file. The path is
// looked up again by chmod, which follows symbolic links; sec__change_fd_perms avoids the second
// lookup when the file is already open.
extern "C" int sec__change_file_perms(const char* path, mode_t mode) {
    if (path == nullptr || *path == '\0') {
        return sec__bad_parm("sec__change_file_perms", 1, sec__ptr_value(path));
    }
    int rc = sec__test_file(path);
    if (rc != 0) return rc;
    if (chmod(path, mode) == 0) return 0;
    return chmodError(errno, path, "chmod", "sec__change_file_perms");
}

// No existence test is needed, since the open descriptor keeps the file alive even if its path is
// gone. path must still be given, as the failure messages print it.
extern "C" int sec__change_fd_perms(const char* path, int fd, mode_t mode) {
    if (path == nullptr || *path == '\0') {
        return sec__bad_parm("sec__change_fd_perms", 1, sec__ptr_value(path));
    }
    if (fd < 0) return sec__bad_parm("sec__change_fd_perms", 2, static_cast<unsigned>(fd));
    if (fchmod(fd, mode) == 0) return 0;
    return chmodError(errno, path, "fchmod", "sec__change_fd_perms");
}
