// The trusted host list: a file of slots, each announcing its own size, each holding one
// record (seven big-endian header words, the host name in UTF-8, a zero byte, the key).
// Records are found by a linear read from the start (in large pieces, record after record); a store
// replaces the host's active record in its slot when the new one fits and appends otherwise, a
// delete marks the record inactive. The file only grows. A pass that changes the file sets it to
// 0644 through a descriptor, holds an exclusive record lock for its length and sets 0444 again at
// the end.
#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "has_internal.h"
#include "thl_index.h"

namespace {

constexpr const char* kThlPath = "/var/qz/cfg/qz_has.thl";
constexpr const char* kThlEnv = "QZSEC_TESTING_THL_FILE";
constexpr mode_t kModeAtRest = 0444;
constexpr mode_t kModeChanging = 0644;
// Slots up to this size are read without first checking them against the file's size.
constexpr uint32_t kSmallSlot = 64 * 1024;

int damaged() { return sec__set_error(QZHAS_E_FILE, QZHAS_MSG_CORRUPT, QZHAS_PERMS_THL); }

int here(int fd, const char* caller, off_t* pos) {
    return sec__seek_in_file(fd, 0, SEEK_CUR, caller, pos);
}

int seekTo(int fd, off_t pos, const char* caller) {
    off_t dummy;
    return sec__seek_in_file(fd, pos, SEEK_SET, caller, &dummy);
}

// The host name in UTF-8 (namebuf counts its terminator), the handles opened when needed.
int utf8Name(const char* hostname, char** name, size_t* namebuf) {
    int rc = sec__setup_utf8_hdls(&hto_utf8_hdl, &hfrom_utf8_hdl);
    if (rc != 0) return rc;
    return sec__conv_str_to_utf8(hostname, strlen(hostname) + 1, name, namebuf);
}

// Write len bytes at pos and return to back, whatever happened.
int writeAt(const char* fname, int fd, off_t pos, const void* data, size_t len, off_t back,
            const char* caller) {
    int rc = seekTo(fd, pos, caller);
    if (rc == 0) rc = sec__write_to_file(fname, fd, data, len, caller);
    int rc2 = seekTo(fd, back, caller);
    return rc != 0 ? rc : rc2;
}

// Open the list read-write into *fd, without following a link, and make sure it is the
// file open on modefd (the path may have been given another file in between).
int openSameFile(const char* fname, int modefd, int* fd) {
    int rc = sec__open_file_ex(fname, 1, QZHAS_PERMS_THL, 1, fd);
    if (rc != 0) return rc;
    struct stat a, b;
    if (fstat(modefd, &a) != 0 || fstat(*fd, &b) != 0) {
        int err = errno;
        sec__close_file(fd);
        return sec__set_error(QZHAS_E_INTERNAL, QZHAS_MSG_INTERNAL, "fstat", err, "sec__open_htl");
    }
    if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) {
        sec__close_file(fd);
        return sec__set_error(QZHAS_E_INTERNAL, QZHAS_MSG_INTERNAL, "open", ESTALE,
                              "sec__open_htl");
    }
    return 0;
}

}  // namespace

extern "C" size_t sec__thl_entry_bufsize(const sec_thl_entry_desc* entry, int built) {
    if (entry == nullptr) return 0;
    return built ? ntohl(entry->thl_length) : entry->thl_recsize;
}

extern "C" int sec__get_thl_filename(char** fname) {
    if (fname == nullptr) return sec__bad_parm("sec__get_thl_filename", 1, 0);
    return sec__path_from_env(kThlEnv, kThlPath, "sec__get_thl_filename", fname);
}

extern "C" int sec__create_thl_entry(const char* hostname, sec_buffer_t token,
                                     sec_thl_entry_t* entry) {
    const char* fn = "sec__create_thl_entry";
    if (hostname == nullptr || *hostname == '\0') {
        return sec__bad_parm(fn, 1, sec__ptr_value(hostname));
    }
    if (token == nullptr || token->value == nullptr || token->length < SEC_HOST_TOKEN_HDRLEN) {
        return sec__bad_parm(fn, 2, sec__ptr_value(token));
    }
    if (entry == nullptr) return sec__bad_parm(fn, 3, 0);
    char* name = nullptr;
    size_t namebuf = 0;
    int rc = utf8Name(hostname, &name, &namebuf);
    if (rc != 0) return rc;
    size_t namelen = strnlen(name, namebuf);
    size_t keylen = token->length - SEC_HOST_TOKEN_HDRLEN;
    uint64_t total = uint64_t{SEC_THL_HDRLEN} + namelen + 1 + keylen;
    if (total > UINT32_MAX) {
        sec__safe_free(name, namebuf);
        return sec__bad_parm(fn, 2, static_cast<unsigned>(token->length));
    }
    auto* e = static_cast<sec_thl_entry_t>(calloc(1, total));
    if (e == nullptr) {
        sec__safe_free(name, namebuf);
        return sec__set_error(QZHAS_E_NOMEM, QZHAS_MSG_NOMEM, fn, static_cast<int>(total));
    }
    const auto* tok = static_cast<const unsigned char*>(token->value);
    e->thl_recsize = htonl(static_cast<uint32_t>(total));
    e->thl_length = htonl(static_cast<uint32_t>(total));
    e->thl_magic = htonl(SEC_THL_MAGIC);
    e->thl_active = htonl(SEC_THL_ACTIVE);
    memcpy(&e->thl_idtype, tok + 4, 4);  // the token's type word, as it stands
    e->thl_idlen = htonl(static_cast<uint32_t>(keylen));
    e->thl_namelen = htonl(static_cast<uint32_t>(namelen));
    memcpy(e->thl_nameid, name, namelen);
    e->thl_nameid[namelen] = '\0';
    if (keylen > 0) memcpy(e->thl_nameid + namelen + 1, tok + SEC_HOST_TOKEN_HDRLEN, keylen);
    sec__safe_free(name, namebuf);
    *entry = e;
    return 0;
}

namespace {

// Where records are read from: the descriptor itself, one read per part of a record, or a
// buffer over it. Both give read(dst, len) (bytes read, fewer at the end of the file, -1 with
// errno) and pos() (the file offset of the next byte).
class DirectSource {
  public:
    explicit DirectSource(int fd) : fd_(fd) {}
    ssize_t read(void* dst, size_t len) { return sec__read_full(fd_, dst, len); }
    int pos(const char* fn, off_t* at) { return here(fd_, fn, at); }
    int fd() const { return fd_; }

  private:
    int fd_;
};

// A pass over the whole list reads it in large pieces: record after record, as from the file,
// without two system calls a record (a list of thousands of hosts is read at every look-up).
class BufferedSource {
  public:
    BufferedSource(int fd, off_t at) : fd_(fd), start_(at) {}
    ~BufferedSource() { sec__safe_free(buf_, buf_ != nullptr ? kPiece : 0); }
    BufferedSource(const BufferedSource&) = delete;
    BufferedSource& operator=(const BufferedSource&) = delete;
    bool ready() {
        if (buf_ == nullptr) buf_ = static_cast<char*>(malloc(kPiece));
        return buf_ != nullptr;
    }
    ssize_t read(void* dst, size_t len) {
        size_t got = 0;
        while (got < len) {
            if (used_ == have_) {
                start_ += static_cast<off_t>(have_);
                used_ = have_ = 0;
                ssize_t n = sec__read_full(fd_, buf_, kPiece);
                if (n < 0) return -1;
                if (n == 0) break;
                have_ = static_cast<size_t>(n);
            }
            size_t take = len - got < have_ - used_ ? len - got : have_ - used_;
            memcpy(static_cast<char*>(dst) + got, buf_ + used_, take);
            used_ += take;
            got += take;
        }
        return static_cast<ssize_t>(got);
    }
    int pos(const char*, off_t* at) {
        *at = start_ + static_cast<off_t>(used_);
        return 0;
    }
    int fd() const { return fd_; }

  private:
    static constexpr size_t kPiece = 64 * 1024;
    int fd_;
    off_t start_;  // the file offset of buf_[0]
    char* buf_ = nullptr;
    size_t have_ = 0, used_ = 0;
};

// One record at the source's position (see sec__read_entry_from_thl).
template <class Source>
int readEntry(Source& src, const char* fn, sec_thl_entry_t* entry) {
    *entry = nullptr;
    uint32_t word;
    ssize_t n = src.read(&word, sizeof word);
    if (n < 0) return sec__set_error(QZHAS_E_INTERNAL, QZHAS_MSG_INTERNAL, "read", errno, fn);
    if (n == 0) return 0;  // the end of the list
    if (n < static_cast<ssize_t>(sizeof word)) return damaged();
    uint32_t recsize = ntohl(word);
    // A slot must hold the header (a size of 0 would loop for ever). A large one must lie
    // inside the file before it is allocated; a small one is simply read.
    if (recsize < SEC_THL_HDRLEN) return damaged();
    if (recsize > kSmallSlot) {
        off_t pos;
        int rc = src.pos(fn, &pos);
        if (rc != 0) return rc;
        struct stat st;
        if (fstat(src.fd(), &st) != 0) {
            return sec__set_error(QZHAS_E_INTERNAL, QZHAS_MSG_INTERNAL, "fstat", errno, fn);
        }
        if (static_cast<uint64_t>(pos) - 4 + recsize > static_cast<uint64_t>(st.st_size)) {
            return damaged();
        }
    }
    auto* e = static_cast<sec_thl_entry_t>(malloc(recsize));
    if (e == nullptr) {
        return sec__set_error(QZHAS_E_NOMEM, QZHAS_MSG_NOMEM, fn, static_cast<int>(recsize));
    }
    n = src.read(reinterpret_cast<char*>(e) + 4, recsize - 4);
    if (n < 0) {
        int err = errno;
        sec__safe_free(e, recsize);
        return sec__set_error(QZHAS_E_INTERNAL, QZHAS_MSG_INTERNAL, "read", err, fn);
    }
    if (static_cast<size_t>(n) < recsize - 4) {
        sec__safe_free(e, recsize);
        return damaged();
    }
    e->thl_recsize = recsize;
    e->thl_length = ntohl(e->thl_length);
    e->thl_magic = ntohl(e->thl_magic);
    e->thl_active = ntohl(e->thl_active);
    e->thl_idtype = ntohl(e->thl_idtype);
    e->thl_idlen = ntohl(e->thl_idlen);
    e->thl_namelen = ntohl(e->thl_namelen);
    if (e->thl_length != 0) {
        // The record must fit its slot, its parts must fit the record (another tool may
        // leave bytes after the key, which are ignored), and the name must end with its zero
        // byte inside the record.
        uint64_t parts = uint64_t{SEC_THL_HDRLEN} + e->thl_namelen + 1 + e->thl_idlen;
        if (e->thl_length > recsize || parts > e->thl_length ||
            e->thl_nameid[e->thl_namelen] != '\0') {
            sec__safe_free(e, recsize);
            return damaged();
        }
    }
    *entry = e;
    return 0;
}

}  // namespace

extern "C" int sec__read_entry_from_thl(int fd, sec_thl_entry_t* entry) {
    const char* fn = "sec__read_entry_from_thl";
    if (fd < 0) return sec__bad_parm(fn, 1, static_cast<unsigned>(fd));
    if (entry == nullptr) return sec__bad_parm(fn, 2, 0);
    DirectSource src(fd);
    return readEntry(src, fn, entry);
}

namespace {

using has_detail::ThlIndex;

// Reads the whole list into the index (every active record's name and offset, in file order).
int buildIndex(int fd, ThlIndex& index) {
    const char* fn = "sec__find_host_in_thl";
    index.forget();
    int rc = seekTo(fd, 0, fn);
    BufferedSource src(fd, 0);
    if (rc == 0 && !src.ready()) rc = sec__set_error(QZHAS_E_NOMEM, QZHAS_MSG_NOMEM, fn, 64 * 1024);
    off_t start = 0;
    while (rc == 0) {
        sec_thl_entry_t e = nullptr;
        rc = readEntry(src, "sec__read_entry_from_thl", &e);
        if (rc != 0 || e == nullptr) break;
        if (e->thl_length != 0 && e->thl_active != SEC_THL_INACTIVE)
            index.added(reinterpret_cast<const char*>(e->thl_nameid), start);
        start += e->thl_recsize;
        sec__safe_free(e, e->thl_recsize);
    }
    if (rc != 0) index.forget();
    return rc;
}

// What a change pass knows of the list after its look-up: the host's name in UTF-8, the size
// and time of the file before the change, and where the host's record starts (-1: none).
struct Lookup {
    std::string name;
    struct stat before = {};
    bool indexed = false;  // the index described the file (else it describes no file now)
    off_t at = -1;
};

// sec__find_host_in_thl through the index: made by one read of the whole list when it does not
// describe the file, then the host's first active record read at its offset and checked. A
// record that is not what the index says, or a list that cannot be read whole (damaged after
// the host's record, say), is looked up from the start as before, and the index forgotten.
int findIndexed(const char* fname, int fd, const char* hostname, ThlIndex& index, Lookup* l,
                sec_thl_entry_t* found) {
    const char* fn = "sec__find_host_in_thl";
    *found = nullptr;
    char* name = nullptr;
    size_t namebuf = 0;
    int rc = utf8Name(hostname, &name, &namebuf);
    if (rc != 0) return rc;
    l->name.assign(name, strnlen(name, namebuf));
    sec__safe_free(name, namebuf);
    l->indexed = fstat(fd, &l->before) == 0 &&
                 (index.describes(fname, l->before) || buildIndex(fd, index) == 0);
    if (l->indexed) {
        index.seal(fname, l->before);
        const off_t at = index.first(l->name);
        if (at < 0) return sec__set_error(QZHAS_E_NOHOST, QZHAS_MSG_NOHOST, hostname);
        sec_thl_entry_t e = nullptr;
        rc = seekTo(fd, at, fn);
        DirectSource src(fd);
        if (rc == 0) rc = readEntry(src, "sec__read_entry_from_thl", &e);
        if (rc == 0 && e != nullptr && e->thl_length != 0 && e->thl_active != SEC_THL_INACTIVE &&
            l->name == reinterpret_cast<const char*>(e->thl_nameid) && seekTo(fd, at, fn) == 0) {
            l->at = at;
            *found = e;
            return 0;
        }
        if (e != nullptr) sec__safe_free(e, e->thl_recsize);
        cu_clear_error_1();
    }
    index.forget();
    l->indexed = false;
    rc = sec__find_host_in_thl(fd, hostname, found);
    if (rc == 0 && here(fd, fn, &l->at) != 0) l->at = -1;
    return rc;
}

// The index after a pass that changed the list as mode and the look-up say (rc: the pass's
// result): it follows the change and describes the file as the pass left it, or is forgotten.
void indexAfter(const char* fname, int fd, ThlIndex& index, const Lookup& l, int mode,
                const sec_thl_entry_desc* found, const sec_thl_entry_desc* entry, int rc) {
    // A delete of a host the list does not hold changed nothing.
    if (mode == SEC_THL_DELETE && found == nullptr && rc == QZHAS_E_NOHOST && l.indexed) return;
    struct stat after;
    if (rc != 0 || !l.indexed || fstat(fd, &after) != 0) {
        index.forget();
        return;
    }
    if (found != nullptr) {
        // A delete deactivates the record; a store replaces it in its slot when the new record
        // fits, and otherwise strikes it out and appends the new one at the old end.
        if (mode == SEC_THL_DELETE) {
            index.removed(l.name, l.at);
        } else if (found->thl_recsize < ntohl(entry->thl_length)) {
            index.removed(l.name, l.at);
            index.added(l.name, l.before.st_size);
        }
    } else if (mode == SEC_THL_STORE) {
        index.added(l.name, l.before.st_size);
    }
    index.seal(fname, after);
}

}  // namespace

extern "C" int sec__find_host_in_thl(int fd, const char* hostname, sec_thl_entry_t* entry) {
    const char* fn = "sec__find_host_in_thl";
    if (fd < 0) return sec__bad_parm(fn, 1, static_cast<unsigned>(fd));
    if (hostname == nullptr || *hostname == '\0') {
        return sec__bad_parm(fn, 2, sec__ptr_value(hostname));
    }
    if (entry == nullptr) return sec__bad_parm(fn, 3, 0);
    *entry = nullptr;
    char* name = nullptr;
    size_t namebuf = 0;
    int rc = utf8Name(hostname, &name, &namebuf);
    if (rc != 0) return rc;
    rc = seekTo(fd, 0, fn);
    BufferedSource src(fd, 0);
    if (rc == 0 && !src.ready()) {
        rc = sec__set_error(QZHAS_E_NOMEM, QZHAS_MSG_NOMEM, fn, 64 * 1024);
    }
    off_t start = 0;
    while (rc == 0) {
        sec_thl_entry_t e = nullptr;
        rc = readEntry(src, "sec__read_entry_from_thl", &e);
        if (rc != 0) break;
        if (e == nullptr) {
            rc = sec__set_error(QZHAS_E_NOHOST, QZHAS_MSG_NOHOST, hostname);
            break;
        }
        bool candidate = e->thl_length != 0 && e->thl_active != SEC_THL_INACTIVE;
        if (candidate && strcmp(reinterpret_cast<const char*>(e->thl_nameid), name) == 0) {
            rc = seekTo(fd, start, fn);
            if (rc == 0) {
                *entry = e;
            } else {
                sec__safe_free(e, e->thl_recsize);
            }
            break;
        }
        start += e->thl_recsize;
        sec__safe_free(e, e->thl_recsize);
    }
    sec__safe_free(name, namebuf);
    return rc;
}

extern "C" int sec__write_host_to_thl(const char* fname, int fd, const sec_thl_entry_desc* entry) {
    const char* fn = "sec__write_host_to_thl";
    if (fname == nullptr || *fname == '\0') return sec__bad_parm(fn, 1, sec__ptr_value(fname));
    if (fd < 0) return sec__bad_parm(fn, 2, static_cast<unsigned>(fd));
    if (entry == nullptr) return sec__bad_parm(fn, 3, 0);
    off_t back = 0, end = -1;  // end stays -1 when the end cannot be found
    int rc = here(fd, fn, &back);
    if (rc != 0) return rc;
    rc = sec__seek_in_file(fd, 0, SEEK_END, fn, &end);
    if (rc == 0) rc = sec__write_to_file(fname, fd, entry, ntohl(entry->thl_length), fn);
    if (rc != 0 && end >= 0) {
        // Take back a partly written record, so that the list stays readable. The error
        // of the write is the one the caller sees.
        if (ftruncate(fd, end) == 0) fdatasync(fd);
    }
    int rc2 = seekTo(fd, back, fn);
    return rc != 0 ? rc : rc2;
}

extern "C" int sec__deactivate_thl_entry(const char* fname, int fd) {
    const char* fn = "sec__deactivate_thl_entry";
    if (fname == nullptr || *fname == '\0') return sec__bad_parm(fn, 1, sec__ptr_value(fname));
    if (fd < 0) return sec__bad_parm(fn, 2, static_cast<unsigned>(fd));
    off_t pos;
    int rc = here(fd, fn, &pos);
    if (rc != 0) return rc;
    uint32_t inactive = htonl(SEC_THL_INACTIVE);
    return writeAt(fname, fd, pos + 12, &inactive, sizeof inactive, pos, fn);
}

extern "C" int sec__strikeout_thl_entry(const char* fname, int fd, const sec_thl_entry_desc* old) {
    const char* fn = "sec__strikeout_thl_entry";
    if (fname == nullptr || *fname == '\0') return sec__bad_parm(fn, 1, sec__ptr_value(fname));
    if (fd < 0) return sec__bad_parm(fn, 2, static_cast<unsigned>(fd));
    if (old == nullptr) return sec__bad_parm(fn, 3, 0);
    off_t pos;
    int rc = here(fd, fn, &pos);
    if (rc != 0) return rc;
    uint32_t zero = 0;
    rc = writeAt(fname, fd, pos + 4, &zero, sizeof zero, pos, fn);
    if (rc != 0) return rc;
    // Everything from offset 16 to the end of the slot in one synchronised write.
    size_t span = old->thl_recsize > 16 ? old->thl_recsize - 16 : 0;
    if (span == 0) return 0;
    void* zeros = calloc(span, 1);
    if (zeros == nullptr) {
        return sec__set_error(QZHAS_E_NOMEM, QZHAS_MSG_NOMEM, fn, static_cast<int>(span));
    }
    rc = writeAt(fname, fd, pos + 16, zeros, span, pos, fn);
    free(zeros);
    return rc;
}

extern "C" int sec__replace_host_in_thl(const char* fname, int fd, const sec_thl_entry_desc* old,
                                        const sec_thl_entry_desc* newent) {
    const char* fn = "sec__replace_host_in_thl";
    if (fname == nullptr || *fname == '\0') return sec__bad_parm(fn, 1, sec__ptr_value(fname));
    if (fd < 0) return sec__bad_parm(fn, 2, static_cast<unsigned>(fd));
    if (old == nullptr) return sec__bad_parm(fn, 3, 0);
    if (newent == nullptr) return sec__bad_parm(fn, 4, 0);
    uint32_t newlen = ntohl(newent->thl_length);
    if (old->thl_recsize < newlen) {
        // The new record goes in first: a failure (a full disk) leaves the host with its
        // old active record rather than with none.
        int rc = sec__write_host_to_thl(fname, fd, newent);
        if (rc == 0) rc = sec__deactivate_thl_entry(fname, fd);
        if (rc == 0) rc = sec__strikeout_thl_entry(fname, fd, old);
        return rc;
    }
    int rc = sec__deactivate_thl_entry(fname, fd);
    if (rc == 0) rc = sec__strikeout_thl_entry(fname, fd, old);
    if (rc != 0) return rc;
    off_t pos;
    rc = here(fd, fn, &pos);
    if (rc != 0) return rc;
    // The slot keeps its size word; the record goes in from offset 4.
    return writeAt(fname, fd, pos + 4, reinterpret_cast<const char*>(newent) + 4, newlen - 4, pos,
                   fn);
}

extern "C" int sec__modify_thl(const char* hostname, const sec_thl_entry_desc* entry, int mode) {
    const char* fn = "sec__modify_thl";
    if (hostname == nullptr || *hostname == '\0') {
        return sec__bad_parm(fn, 1, sec__ptr_value(hostname));
    }
    if (mode != SEC_THL_DELETE && mode != SEC_THL_STORE) {
        return sec__bad_parm(fn, 3, static_cast<unsigned>(mode));
    }
    if (mode == SEC_THL_STORE && entry == nullptr) return sec__bad_parm(fn, 2, 0);
    char* fname = nullptr;
    int rc = sec__get_thl_filename(&fname);
    if (rc != 0) return rc;
    rc = sec__setup_utf8_hdls(&hto_utf8_hdl, &hfrom_utf8_hdl);
    // The list must be a regular file at its path itself (a symbolic link there is refused),
    // and its mode is changed through a descriptor of it: the pass never makes another file
    // writable or read-only. The read-only descriptor holds the mode for the pass; the
    // read-write one, opened once the file may be written, does the work.
    int modefd = -1;
    if (rc == 0) rc = sec__open_file_ex(fname, 0, QZHAS_PERMS_THL, 1, &modefd);
    if (rc == 0) rc = sec__change_fd_perms(fname, modefd, kModeChanging);
    bool modeChanged = rc == 0;
    int fd = -1;
    if (rc == 0) rc = openSameFile(fname, modefd, &fd);
    bool locked = false;
    if (rc == 0) {
        rc = sec__writelock_file(fd, fn);
        locked = rc == 0;
    }
    sec_thl_entry_t found = nullptr;
    ThlIndex& index = ThlIndex::shared();
    std::lock_guard<std::mutex> indexed(index.mutex);
    if (rc == 0) {
        Lookup lookup;
        rc = findIndexed(fname, fd, hostname, index, &lookup, &found);
        const bool foundHost = rc == 0;
        if (mode == SEC_THL_DELETE) {
            if (rc == 0) rc = sec__deactivate_thl_entry(fname, fd);
        } else if (rc == 0) {
            rc = sec__replace_host_in_thl(fname, fd, found, entry);
        } else if (rc == QZHAS_E_NOHOST) {
            rc = sec__write_host_to_thl(fname, fd, entry);
            // The lookup's "not in the list" was no failure of the store.
            if (rc == 0) cu_clear_error_1();
        }
        indexAfter(fname, fd, index, lookup, mode, foundHost ? found : nullptr, entry, rc);
    } else {
        index.forget();
    }
    // The result is that of the pass; releasing, restoring the mode and closing always run.
    // Both descriptors stay open until the lock is released: closing either drops it.
    if (locked) sec__unlock_file(fd, fn);
    if (modeChanged) sec__change_fd_perms(fname, modefd, kModeAtRest);
    sec__close_file(&fd);
    sec__close_file(&modefd);
    if (found != nullptr) sec__safe_free(found, found->thl_recsize);
    free(fname);
    return rc;
}

extern "C" int sec_store_host_token(const char* hostname, sec_buffer_t htoken) {
    const char* fn = "sec_store_host_token";
    if (hostname == nullptr || *hostname == '\0') {
        return sec__set_error(QZHAS_E_BADARG, QZHAS_MSG_BADPARM, fn, 1, sec__ptr_value(hostname));
    }
    if (htoken == nullptr || htoken->length == 0 || htoken->value == nullptr) {
        return sec__set_error(QZHAS_E_BADARG, QZHAS_MSG_BADPARM, fn, 2, sec__ptr_value(htoken));
    }
    // A token holds at least its 8-byte header; its record must fit the 32-bit size word.
    if (htoken->length < SEC_HOST_TOKEN_HDRLEN || htoken->length > INT32_MAX) {
        return sec__set_error(QZHAS_E_BADARG, QZHAS_MSG_BADPARM, fn, 2,
                              static_cast<unsigned>(htoken->length));
    }
    sec_thl_entry_t entry = nullptr;
    int rc = sec__create_thl_entry(hostname, htoken, &entry);
    if (rc != 0) return rc;
    rc = sec__modify_thl(hostname, entry, SEC_THL_STORE);
    sec__safe_free(entry, ntohl(entry->thl_length));
    return rc;
}

extern "C" int sec_delete_host_token(const char* hostname) {
    if (hostname == nullptr || *hostname == '\0') {
        return sec__set_error(QZHAS_E_BADARG, QZHAS_MSG_BADPARM, "sec_delete_host_token", 1,
                              sec__ptr_value(hostname));
    }
    return sec__modify_thl(hostname, nullptr, SEC_THL_DELETE);
}

extern "C" int sec_get_host_token(const char* hostname, sec_buffer_t* htoken) {
    const char* fn = "sec_get_host_token";
    if (hostname == nullptr || *hostname == '\0') {
        return sec__set_error(QZHAS_E_BADARG, QZHAS_MSG_BADPARM, fn, 1, sec__ptr_value(hostname));
    }
    if (htoken == nullptr || *htoken != nullptr) {
        return sec__set_error(QZHAS_E_BADARG, QZHAS_MSG_BADPARM, fn, 2, sec__ptr_value(htoken));
    }
    char* fname = nullptr;
    int rc = sec__get_thl_filename(&fname);
    if (rc != 0) return rc;
    // Read-only, never through a symbolic link at the path, and only a regular file (the open
    // never blocks): the same file a modification pass would change.
    int fd = -1;
    rc = sec__open_file_ex(fname, 0, QZHAS_PERMS_THL, 1, &fd);
    bool locked = false;
    if (rc == 0) {
        rc = sec__readlock_file(fd, fn);
        locked = rc == 0;
    }
    sec_thl_entry_t found = nullptr;
    if (rc == 0) rc = sec__find_host_in_thl(fd, hostname, &found);
    if (locked) sec__unlock_file(fd, fn);
    sec__close_file(&fd);
    free(fname);
    if (rc != 0) return rc;
    // The record was read in host order; the token carries its type word big-endian again.
    const unsigned char* key = found->thl_nameid + found->thl_namelen + 1;
    sec_buffer_t token = nullptr;
    rc = sec__create_hostid_token(key, found->thl_idlen, found->thl_idtype, &token);
    sec__safe_free(found, found->thl_recsize);
    if (rc == 0) *htoken = token;
    return rc;
}
