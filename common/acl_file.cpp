// The access-control file editor (see acl_file.h).
//
// One operation: check the arguments; open the live file and take an exclusive flock on it,
// waiting about 3 seconds at most; when the path no longer names the locked file (another
// editor renamed its work file over it meanwhile), open the new file and lock again; fill a
// missing or empty file from the template under the lock; copy the file line by line into a
// work file made exclusively beside it (mkostemp) while applying the change; give the work
// file the live file's mode and owner, flush it to disk and rename it over the live file, all
// still under the lock. Nothing touches the live file before the lock is held, so two editors
// never interleave.
//
// Lines are read in pieces of at most 511 characters and a newline. A longer line is never
// taken for a header; it is judged by its first piece and kept or dropped whole: a comment
// stays, an entry goes with its stanza or its identity. WBX reads whole lines, so a long line
// the editor cannot judge where it decides the edit refuses the edit (3): an identity that
// does not end within the first 511 characters, or a line that WBX reads as a stanza header
// (inside the edited stanza, or naming it). Names and identities run over the whole line, a
// NUL byte included, as WBX reads them. Before a header or an entry is written after a last
// line without a newline, a newline is added.
#include "acl_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "cu/root.h"

namespace {

constexpr size_t kLineBuffer = 513;  // 511 characters, a newline and the terminator
// A long line's identity must end within its first piece's 511 characters to be judged.
constexpr size_t kJudgedPrefix = 511;
constexpr size_t kTokenMax = StanzaEntry::TEXT_MAX;
constexpr auto kLockWait = std::chrono::seconds(3);
constexpr auto kLockPoll = std::chrono::milliseconds(50);
constexpr int kMaxReopens = 1000;

const char kWorkSuffix[] = ".new_file";
const char kBackupSuffix[] = ".orig";

const StanzaEntry kDefaultEntries[2] = {
    {"root@LOCALHOST", ACLFile::ACL_BOTH, ACLFile::ACL_READWRITE,
     "root on this node always has access"},
    {"LOCALHOST", ACLFile::ACL_BOTH, ACLFile::ACL_READ,
     "every one else on this node can read only"},
};

// A system path under the root, unless it already lies inside it.
std::string rootedPath(const char* path) {
    const char* root = cu_root_1();
    size_t rootLen = strlen(root);
    if (rootLen > 0 && strncmp(path, root, rootLen) == 0 && path[rootLen] == '/') return path;
    return nimba::rooted(path);
}

bool hasControlCharacter(const char* s) {
    for (; *s; ++s) {
        if (iscntrl(static_cast<unsigned char>(*s))) return true;
    }
    return false;
}

// An identity is one printable token of 1 to 128 characters.
bool identityIsValid(const char* identity, size_t storage) {
    size_t len = strnlen(identity, storage);
    if (len == 0 || len > kTokenMax) return false;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(identity[i]);
        if (isspace(c) || iscntrl(c)) return false;
    }
    return true;
}

// A stanza name is one token of at most 128 characters starting with a letter.
bool stanzaIsValid(const char* stanza) {
    return stanza != nullptr && isalpha(static_cast<unsigned char>(stanza[0])) &&
           identityIsValid(stanza, kTokenMax + 1);
}

// The first white-space-delimited token of the n bytes of a line: its start and length (0
// when none). A NUL byte is part of a token, as it is for WBX.
const char* firstToken(const char* line, size_t n, size_t& len) {
    const char* end = line + n;
    while (line < end && isspace(static_cast<unsigned char>(*line))) ++line;
    const char* tokEnd = line;
    while (tokEnd < end && !isspace(static_cast<unsigned char>(*tokEnd))) ++tokEnd;
    len = static_cast<size_t>(tokEnd - line);
    return line;
}

// Whether the first len bytes at tok equal the text s.
bool tokenIs(const char* tok, size_t len, const char* s) {
    return strlen(s) == len && memcmp(tok, s, len) == 0;
}

// The same, case-insensitively.
bool tokenIsIgnoringCase(const char* tok, size_t len, const char* s) {
    if (strlen(s) != len) return false;
    for (size_t i = 0; i < len; ++i) {
        if (tolower(static_cast<unsigned char>(tok[i])) !=
            tolower(static_cast<unsigned char>(s[i])))
            return false;
    }
    return true;
}

bool lineIsStanzaHeader(const char* line) { return isalpha(static_cast<unsigned char>(line[0])); }
bool lineIsComment(const char* line) { return line[0] == '#'; }

}  // namespace

// The state of one operation. Handles live here, not in the object, so that nothing of one
// thread's pass is visible to another thread using the same object.
struct ACLFile::Pass {
    int fd = -1;         // the live file, locked
    FILE* in = nullptr;  // a reading stream on a duplicate of fd
    int workFd = -1;
    std::string workName;
    bool swapped = false;
    bool mutexHeld = false;
    std::vector<const StanzaEntry*> list;

    char line[kLineBuffer];
    size_t lineLen = 0;
    bool wroteAny = false;
    char lastWritten = '\n';

    enum Read { END, ERROR, LINE, LONG_LINE };

    // Reads the next piece of at most 512 characters. LONG_LINE: the line goes on beyond it.
    // Read byte by byte so that a NUL byte inside a line is copied like any other.
    Read readLine() {
        size_t n = 0;
        while (n < sizeof line - 1) {
            int c = getc(in);
            if (c == EOF) break;
            line[n++] = static_cast<char>(c);
            if (c == '\n') break;
        }
        line[n] = '\0';
        lineLen = n;
        if (ferror(in)) return ERROR;
        if (n == 0) return END;
        if (n == sizeof line - 1 && line[n - 1] != '\n') return LONG_LINE;
        return LINE;
    }

    bool write(const char* data, size_t len) {
        while (len > 0) {
            ssize_t n = ::write(workFd, data, len);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (n == 0) return false;
            data += n;
            len -= static_cast<size_t>(n);
            wroteAny = true;
            lastWritten = data[-1];
        }
        return true;
    }

    bool copyLine() { return write(line, lineLen); }

    // Finishes a long line whose first piece is in line: reads the rest, up to and including
    // its newline, and copies the whole line when keep. blankRest, when given, tells whether
    // the rest holds white space only. false on a read or write error.
    bool finishLongLine(bool keep, bool* blankRest = nullptr) {
        if (keep && !copyLine()) return false;
        if (blankRest != nullptr) *blankRest = true;
        for (;;) {
            Read r = readLine();
            if (r == ERROR) return false;
            if (r == END) return true;
            if (blankRest != nullptr) {
                for (size_t i = 0; i < lineLen; ++i) {
                    if (!isspace(static_cast<unsigned char>(line[i]))) *blankRest = false;
                }
            }
            if (keep && !copyLine()) return false;
            if (r == LINE) return true;
        }
    }

    // Copies the line just read, whole.
    bool copyWhole(Read r) { return r == LONG_LINE ? finishLongLine(true) : copyLine(); }

    // One formatted line of at most 512 characters.
    bool print(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        char buf[kLineBuffer];
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        if (n < 0 || static_cast<size_t>(n) > sizeof buf - 1) return false;
        return write(buf, static_cast<size_t>(n));
    }

    // A newline when the last line written lacks one (a last line of the file without it).
    bool ensureLineStart() { return !wroteAny || lastWritten == '\n' || write("\n", 1); }

    bool printEntry(const StanzaEntry& e) {
        if (!ensureLineStart()) return false;
        const char* type = ACLFile::get_permission_type(e.type);
        const char* level = ACLFile::get_permission_level(e.level);
        if (e.comment[0] != '\0')
            return print("\t%30s\t%s %-2s # %s\n", e.identity, type, level, e.comment);
        return print("\t%30s\t%s %-2s\n", e.identity, type, level);
    }
};

const char* ACLFile::get_permission_type(PermissionType type) {
    switch (type) {
        case ACL_CLASS:
            return "C";
        case ACL_RESOURCE:
            return "R";
        case ACL_BOTH:
            return "*";
    }
    return "";
}

const char* ACLFile::get_permission_level(PermissionLevel level) {
    switch (level) {
        case ACL_READ:
            return "r";
        case ACL_WRITE:
            return "w";
        case ACL_READWRITE:
            return "rw";
    }
    return "";
}

int StanzaEntry::init(const char* id, ACLFile::PermissionType t, ACLFile::PermissionLevel l,
                      const char* text) {
    int rc = 0;
    identity[0] = '\0';
    if (id != nullptr) {
        size_t len = strlen(id);
        if (len <= TEXT_MAX) {
            memcpy(identity, id, len + 1);
        } else {
            rc = 1;
        }
    }
    type = t;
    level = l;
    comment[0] = '\0';
    if (text != nullptr) {
        size_t len = strnlen(text, TEXT_MAX);
        memcpy(comment, text, len);
        comment[len] = '\0';
    }
    return rc;
}

ACLFile::ACLFile(const char* path)
    : path_(rootedPath(path != nullptr ? path : DEFAULT_PATH)),
      workPath_(path_ + kWorkSuffix),
      backupPath_(path_ + kBackupSuffix),
      pathFits_(!path_.empty() && workPath_.size() <= MAX_PATH_LENGTH &&
                backupPath_.size() <= MAX_PATH_LENGTH),
      backupMade_(false) {}

ACLFile::~ACLFile() = default;

int ACLFile::AddOrUpdateEntries(const char* stanza, const StanzaEntry* entries, int count) {
    return _processFile(stanza, entries, count, ADD_OR_UPDATE);
}

int ACLFile::DeleteEntries(const char* stanza, const char* const* identities, int count) {
    if (count < 0 || (count > 0 && identities == nullptr)) return 3;
    std::vector<StanzaEntry> entries;
    try {
        entries.resize(static_cast<size_t>(count));
    } catch (const std::bad_alloc&) {
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        if (entries[i].init(identities[i], ACL_BOTH, ACL_READ, nullptr) != 0) return 3;
    }
    return _processFile(stanza, entries.data(), count, DELETE_ENTRIES);
}

int ACLFile::DeleteStanza(const char* stanza) {
    return _processFile(stanza, nullptr, 0, DELETE_STANZA);
}

int ACLFile::_processFile(const char* stanza, const StanzaEntry* entries, int count, Mode mode) {
    if (!pathFits_) return 1;
    if (!stanzaIsValid(stanza) || count < 0 || (count > 0 && entries == nullptr)) return 3;
    for (int i = 0; i < count; ++i) {
        if (!identityIsValid(entries[i].identity, sizeof entries[i].identity) ||
            hasControlCharacter(entries[i].comment) ||
            strnlen(entries[i].comment, sizeof entries[i].comment) > StanzaEntry::TEXT_MAX)
            return 3;
    }

    Pass p;
    // Released on every way out: the object's mutex, the work file (removed unless it took
    // the live file's place), the streams (which ends the file lock).
    struct Cleanup {
        ACLFile& self;
        Pass& p;
        // Lets go of the mutex _openAndLock took, when it took it.
        ~Cleanup() NO_THREAD_SAFETY_ANALYSIS {
            if (p.mutexHeld) self.mutex_.unlock();
            if (p.workFd >= 0) close(p.workFd);
            if (!p.swapped && !p.workName.empty()) unlink(p.workName.c_str());
            if (p.in != nullptr) fclose(p.in);
            if (p.fd >= 0) close(p.fd);
        }
    } cleanup{*this, p};

    int rc = _openAndLock(p);
    if (rc != 0) return rc;
    rc = _openWorkFile(p);
    if (rc != 0) return rc;

    bool found = false;
    rc = _copy_till_stanza_found(p, stanza, found);
    if (rc != 0) return rc;
    try {
        for (int i = 0; i < count; ++i) p.list.push_back(&entries[i]);
    } catch (const std::bad_alloc&) {
        return 3;
    }

    if (found) {
        rc = _copy_stanza_to_outfile(p, mode);
        if (rc != 0) return rc;
    } else if (mode == ADD_OR_UPDATE) {
        if (!p.ensureLineStart() || !p.print("%s\n", stanza)) return 4;
        rc = _print_all_entries(p);
        if (rc != 0) return rc;
        for (const StanzaEntry& e : kDefaultEntries) {
            if (!p.printEntry(e)) return 3;
        }
    }
    return _SwapFiles(p);
}

int ACLFile::_openAndLock(Pass& p) {
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    for (int reopen = 0;; ++reopen) {
        if (reopen > kMaxReopens) return 2;
        p.fd = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (p.fd < 0) return 1;
        while (flock(p.fd, LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) ||
                std::chrono::steady_clock::now() >= deadline)
                return 2;
            std::this_thread::sleep_for(kLockPoll);
        }
        struct stat held, current;
        if (fstat(p.fd, &held) == 0 && stat(path_.c_str(), &current) == 0 &&
            held.st_dev == current.st_dev && held.st_ino == current.st_ino)
            break;
        // Another editor replaced or removed the file while this one waited for the lock.
        close(p.fd);
        p.fd = -1;
    }
    if (!mutex_.try_lock()) return 2;
    p.mutexHeld = true;
    return _fileExists(p);
}

int ACLFile::_fileExists(Pass& p) {
    struct stat st;
    if (fstat(p.fd, &st) != 0) return 1;
    if (st.st_size == 0) {
        // Missing (just created) or empty: take the template's content, under the lock.
        bool ok = false;
        int t = open(nimba::rooted(TEMPLATE_PATH).c_str(), O_RDONLY | O_CLOEXEC);
        if (t >= 0 && ftruncate(p.fd, 0) == 0) {
            ok = true;
            char buf[8192];
            off_t at = 0;
            for (;;) {
                ssize_t n = read(t, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) ok = false;
                if (n <= 0) break;
                for (ssize_t done = 0; ok && done < n;) {
                    ssize_t w = pwrite(p.fd, buf + done, static_cast<size_t>(n - done), at);
                    if (w < 0 && errno == EINTR) continue;
                    if (w <= 0) {
                        ok = false;
                        break;
                    }
                    done += w;
                    at += w;
                }
                if (!ok) break;
            }
            struct stat ts, fs;
            ok = ok && fsync(p.fd) == 0 && fstat(t, &ts) == 0 && fstat(p.fd, &fs) == 0 &&
                 ts.st_size == fs.st_size;
        }
        if (t >= 0) close(t);
        if (!ok) {
            // Leave no partial copy behind.
            unlink(path_.c_str());
            return 1;
        }
    }
    int in = dup(p.fd);
    if (in < 0) return 1;
    if (lseek(in, 0, SEEK_SET) != 0 || (p.in = fdopen(in, "r")) == nullptr) {
        close(in);
        return 1;
    }
    return 0;
}

int ACLFile::_openWorkFile(Pass& p) {
    std::string name = workPath_ + "XXXXXX";
    p.workFd = mkostemp(name.data(), O_CLOEXEC);
    if (p.workFd < 0) return 1;
    p.workName = name;
    struct stat st;
    if (fstat(p.fd, &st) != 0 || fchmod(p.workFd, st.st_mode & 07777) != 0) return 1;
    if ((st.st_uid != geteuid() || st.st_gid != getegid()) &&
        fchown(p.workFd, st.st_uid, st.st_gid) != 0)
        return 1;
    return 0;
}

int ACLFile::_copy_till_stanza_found(Pass& p, const char* stanza, bool& found) {
    for (;;) {
        Pass::Read r = p.readLine();
        if (r == Pass::ERROR) return 3;
        if (r == Pass::END) return 0;
        if (lineIsStanzaHeader(p.line)) {
            size_t len = 0;
            const char* tok = firstToken(p.line, p.lineLen, len);
            if (tokenIs(tok, len, stanza)) {
                // A long line is no header here, but WBX reads it as this stanza's.
                if (r == Pass::LONG_LINE) return 3;
                found = true;  // the header stays in p.line, not yet copied
                return 0;
            }
        }
        if (!p.copyWhole(r)) return 3;
    }
}

int ACLFile::_print_all_entries(Pass& p) {
    for (const StanzaEntry* e : p.list) {
        if (!p.printEntry(*e)) return 3;
    }
    return 0;
}

int ACLFile::_copy_stanza_to_outfile(Pass& p, Mode mode) {
    if (mode != DELETE_STANZA && !p.copyLine()) return 3;
    if (mode == ADD_OR_UPDATE) {
        int rc = _print_all_entries(p);
        if (rc != 0) return rc;
    }
    for (;;) {
        Pass::Read r = p.readLine();
        if (r == Pass::ERROR) return 3;
        if (r == Pass::END) return 0;
        const bool isLong = r == Pass::LONG_LINE;
        if (lineIsStanzaHeader(p.line)) {
            // WBX reads a long line starting with a letter as the next stanza's header, the
            // editor may not: whether the lines after it belong to this stanza is undecided.
            if (isLong) return 3;
            // The next stanza: write its header, then the rest of the file as it stands.
            if (!p.ensureLineStart() || !p.copyLine()) return 4;
            for (;;) {
                r = p.readLine();
                if (r == Pass::ERROR) return 3;
                if (r == Pass::END) return 0;
                if (!p.copyLine()) return 3;
            }
        }
        if (lineIsComment(p.line)) {
            if (!p.copyWhole(r)) return 3;
            continue;
        }
        if (mode == DELETE_STANZA) {
            if (isLong && !p.finishLongLine(false)) return 3;
            continue;
        }
        size_t len = 0;
        const char* tok = firstToken(p.line, p.lineLen, len);
        if (isLong && len == 0) {
            // Blanks all through the first piece: a blank line, unless an identity follows.
            bool blank = false;
            if (!p.finishLongLine(true, &blank) || !blank) return 3;
            continue;
        }
        if (isLong && static_cast<size_t>(tok - p.line) + len > kJudgedPrefix) return 3;
        bool drop = false;
        if (len > 0 && len <= kTokenMax) {
            for (auto it = p.list.begin(); it != p.list.end(); ++it) {
                if (tokenIsIgnoringCase(tok, len, (*it)->identity)) {
                    p.list.erase(it);
                    drop = true;
                    break;
                }
            }
        }
        if (isLong) {
            if (!p.finishLongLine(!drop)) return 3;
        } else if (!drop && !p.copyLine()) {
            return 3;
        }
    }
}

int ACLFile::_SwapFiles(Pass& p) {
    mutex_.assertHeld();  // a pass reaches the swap only after _openAndLock took it
    if (!backupMade_) {
        unlink(backupPath_.c_str());
        struct stat st;
        if ((fstat(p.fd, &st) != 0 || st.st_size > 0) &&
            link(path_.c_str(), backupPath_.c_str()) != 0)
            return 4;
        backupMade_ = true;
    }
    struct stat ws;
    if (fstat(p.workFd, &ws) != 0 || ws.st_size == 0) return 4;
    if (fsync(p.workFd) != 0) return 4;
    if (rename(p.workName.c_str(), path_.c_str()) != 0) return 4;
    p.swapped = true;
    // Make the rename itself durable.
    std::string dir = path_.substr(0, path_.find_last_of('/') + 1);
    int d = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
        fsync(d);
        close(d);
    }
    return 0;
}
