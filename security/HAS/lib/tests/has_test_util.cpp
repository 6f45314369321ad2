// Helpers of the host authentication library's tests (see has_test_util.h).
#include "has_test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "cu/cu.h"
#include "cu/root.h"
#include "qz_has.h"

namespace has_test {

// Builds the byte images that the tests write to files or pass to the library, and reads files and
// error records back in a form that can be compared. token and slot lay out big-endian words
// through putBE, and store sends such a token through the public call. lastError flattens the
// thread's record into text. inChild and LockHolder fork, because rights, limits and record locks
// belong to a process; the parent must reap the child in both cases.
Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Bytes& bytes, mode_t mode) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // A file left at 0444 could not be reopened for writing by an ordinary user.
    if (std::filesystem::exists(path)) chmod(path.c_str(), 0644);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("cannot write " + path);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    // Runs after the stream's block has closed and flushed the file. Setting the mode here also
    // keeps the umask out of it.
    chmod(path.c_str(), mode);
}

mode_t fileMode(const std::string& path) {
    struct stat st;
    // The value has bits outside 07777, so it never equals a real result.
    if (stat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
    return st.st_mode & 07777;
}

ErrorRecord lastError() {
    ErrorRecord r;
    cu_error_t* e = nullptr;
    // Without a record the defaults stay, and an id of -1 matches no library error.
    if (cu_get_error_1(&e) != 0 || e == nullptr) return r;
    r.id = e->cu_error_id;
    r.msg = e->cu_msg_num;
    r.catalog = e->cu_msg_cat ? e->cu_msg_cat : "";
    for (uint32_t i = 0; i < e->cu_arg_cnt; ++i) {
        const cu_error_arg_t& a = e->cu_args[i];
        switch (a.cu_arg_type) {
            case CU_ARG_INT32:
                r.args.push_back(std::to_string(a.cu_arg_value.cu_arg_int32));
                break;
            case CU_ARG_UINT32:
                r.args.push_back(std::to_string(a.cu_arg_value.cu_arg_uint32));
                break;
            case CU_ARG_INT64:
                r.args.push_back(std::to_string(a.cu_arg_value.cu_arg_int64));
                break;
            case CU_ARG_UINT64:
                r.args.push_back(std::to_string(a.cu_arg_value.cu_arg_uint64));
                break;
            case CU_ARG_CHAR_PTR:
                r.args.push_back(a.cu_arg_value.cu_arg_char_ptr ? a.cu_arg_value.cu_arg_char_ptr
                                                                : "(null)");
                break;
            default:
                // An unknown type still takes a place, so the later arguments keep their
                // positions.
                r.args.push_back("?");
        }
    }
    // The strings have been copied into r by now, so the record can be released.
    cu_rel_error_1(e);
    return r;
}

void clearError() { cu_clear_error_1(); }

void putBE(Bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

uint32_t getBE(const Bytes& b, size_t off) {
    // at() throws on a short buffer, and widening before the shift keeps a high top byte out of
    // the sign bit of int.
    return (uint32_t{b.at(off)} << 24) | (uint32_t{b.at(off + 1)} << 16) |
           (uint32_t{b.at(off + 2)} << 8) | uint32_t{b.at(off + 3)};
}

Bytes token(uint32_t type, const Bytes& key) {
    Bytes t;
    putBE(t, 0x7B3D0001u);
    putBE(t, type);
    t.insert(t.end(), key.begin(), key.end());
    return t;
}

Bytes slot(const std::string& name, uint32_t type, const Bytes& key, uint32_t active,
           uint32_t recsize) {
    // Seven 4-byte words make 28, then come the name, its zero and the key: a 4-byte name and an
    // 8-byte key give 41. With recsize 64, 23 zero bytes follow. A recsize below the length is
    // written as given and cuts nothing.
    uint32_t length = static_cast<uint32_t>(28 + name.size() + 1 + key.size());
    Bytes b;
    putBE(b, recsize ? recsize : length);
    putBE(b, length);
    putBE(b, 0x7B3D0001u);
    putBE(b, active);
    putBE(b, type);
    putBE(b, static_cast<uint32_t>(key.size()));
    putBE(b, static_cast<uint32_t>(name.size()));
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
    b.insert(b.end(), key.begin(), key.end());
    if (recsize > length) b.resize(recsize, 0);
    return b;
}

Bytes struckOut(uint32_t recsize) {
    Bytes b;
    putBE(b, recsize);
    putBE(b, 0);
    putBE(b, 0x7B3D0001u);
    putBE(b, 1);
    // The four words take 16 bytes; a smaller recsize would cut into them.
    b.resize(recsize, 0);
    return b;
}

Bytes concat(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

Bytes keyOf(size_t len, uint8_t seed) {
    Bytes k(len);
    // Wraps modulo 256: seed 250 gives 250, 1, 8.
    for (size_t i = 0; i < len; ++i) k[i] = static_cast<uint8_t>(seed + i * 7);
    return k;
}

int store(const std::string& name, uint32_t type, const Bytes& key) {
    Bytes t = token(type, key);
    // The descriptor borrows t's bytes, so t must outlive the call.
    sec_buffer_desc buf{t.size(), t.data()};
    return sec_store_host_token(name.c_str(), &buf);
}

namespace {
std::string madeDir(const char* system_path) {
    std::string p = nimba::rooted(system_path);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    return p;
}
}  // namespace

std::string thlPath() { return madeDir("/var/qz/cfg/qz_has.thl"); }
std::string pubKeyPath() { return madeDir("/var/qz/cfg/qz_has.pkf"); }
std::string privKeyPath() { return madeDir("/var/qz/cfg/qz_has.qkf"); }

int inChild(const std::function<int()>& fn, bool unprivileged) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (unprivileged && geteuid() == 0) {
            // The group goes first, since after setuid the process may no longer change it.
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(250);
        }
        int rc = 251;
        try {
            rc = fn();
        } catch (...) {
            // An exception must not unwind into the child's copy of the test runner.
            rc = 252;
        }
        // _exit skips exit handlers and the flushing of buffers inherited from the parent. A
        // status carries eight bits, so a result of -1 arrives as 255.
        _exit(rc & 0xff);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

LockHolder::LockHolder(const std::string& path, bool exclusive) {
    int ready[2], release[2];
    if (pipe(ready) != 0) return;
    if (pipe(release) != 0) {
        close(ready[0]);
        close(ready[1]);
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        close(ready[0]);
        // If the child kept its own copy of this write end, its read below would never see the end
        // of the pipe.
        close(release[1]);
        int fd = open(path.c_str(), exclusive ? O_RDWR : O_RDONLY);
        struct flock fl;
        memset(&fl, 0, sizeof fl);
        fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
        fl.l_whence = SEEK_SET;
        // A zero l_len covers the whole file, and F_SETLK answers at once instead of waiting.
        char ok = (fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0) ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        char c;
        while (read(release[0], &c, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    // With this copy closed, a child that dies before reporting ends the read below, and holding_
    // stays false.
    close(ready[1]);
    close(release[0]);
    release_fd_ = release[1];
    char ok = 'n';
    if (pid_ > 0 && read(ready[0], &ok, 1) == 1) holding_ = ok == 'y';
    close(ready[0]);
}

LockHolder::~LockHolder() {
    // Closing the pipe is what ends the child, so it must come before the wait. Once the child is
    // reaped, its lock is gone.
    if (release_fd_ >= 0) close(release_fd_);
    if (pid_ > 0) {
        int status;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace has_test
