// The host's node id: 64 random bits made once and kept in <root>/var/qz/cfg/node_id as 16 hex
// digits and a line end. The file is written complete under a temporary name and then linked
// into place, which fails when it already exists; so two processes making the id at the same
// moment both end up with the one that landed first, and no reader ever sees half a file.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cu/cu.h"
#include "cu/root.h"

namespace {

const char kNodeIdPath[] = "/var/qz/cfg/node_id";

// 1 read, 0 no file, -1 a file that cannot be read or holds no id.
int readId(const std::string& path, uint64_t* id) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 0 : -1;
    char buf[64];
    ssize_t n;
    do {
        n = read(fd, buf, sizeof buf - 1);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0) return -1;
    buf[n] = '\0';
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(buf, &end, 16);
    if (errno != 0 || end == buf || (*end != '\n' && *end != '\0') || v == 0) return -1;
    *id = v;
    return 1;
}

// mkdir -p for the directories above path.
bool makeParents(const std::string& path) {
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        std::string dir = path.substr(0, pos);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

bool randomId(uint64_t* id) {
    do {
        unsigned char* p = reinterpret_cast<unsigned char*>(id);
        size_t got = 0;
        while (got < sizeof *id) {
            ssize_t n = getrandom(p + got, sizeof *id - got, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            got += static_cast<size_t>(n);
        }
    } while (*id == 0);  // 0 stands for "no node" elsewhere
    return true;
}

bool writeAll(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Makes the file unless it exists; 1 when ours landed, 0 when another was there, -1 failure.
int createId(const std::string& path, uint64_t id) {
    std::string tmp = path + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) return -1;
    char text[32];
    int len = snprintf(text, sizeof text, "%016llx\n", static_cast<unsigned long long>(id));
    bool ok =
        fchmod(fd, 0644) == 0 && writeAll(fd, text, static_cast<size_t>(len)) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    int rc = -1;
    if (ok) {
        if (link(tmp.c_str(), path.c_str()) == 0)
            rc = 1;
        else if (errno == EEXIST)
            rc = 0;
    }
    unlink(tmp.c_str());
    return rc;
}

}  // namespace

extern "C" int cu_get_node_id_1(uint64_t* node_id) {
    if (node_id == nullptr) return CU_EINVAL;
    try {
        std::string path = nimba::rooted(kNodeIdPath);
        uint64_t id = 0;
        int r = readId(path, &id);
        if (r == 0) {
            uint64_t fresh = 0;
            if (!makeParents(path) || !randomId(&fresh)) return CU_EINTERNAL;
            int c = createId(path, fresh);
            if (c < 0) return CU_EINTERNAL;
            if (c == 1) {
                *node_id = fresh;
                return CU_OK;
            }
            r = readId(path, &id);  // another process made it first
        }
        if (r != 1) return CU_EINTERNAL;
        *node_id = id;
        return CU_OK;
    } catch (const std::bad_alloc&) {
        return CU_ENOMEM;
    }
}
