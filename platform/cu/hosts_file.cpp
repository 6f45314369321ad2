// The root's hosts file kept in memory (see hosts_file.h). One process-wide copy behind one
// mutex: a look-up takes the mutex only to compare the file's identity with the copy's (a
// stat before it) or to read the file again, and then works on its own reference to the
// table, so a slow reader never holds up the others' answers.
#include "hosts_file.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "cu/root.h"
#include "cu/thread_annotations.h"

namespace nimba::cu_detail {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n';
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

uint32_t keyOf(const Ipv4& a) {
    uint32_t k;
    memcpy(&k, a.data(), sizeof k);
    return k;
}

// What tells one version of the file from another without reading it.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    timespec mtime{};

    static FileId of(const struct stat& st) {
        return {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
    }
    bool operator==(const FileId& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

// The copy in memory.
struct Cache {
    nimba::Mutex mu;
    std::string path GUARDED_BY(mu);  // the file the copy was read from ("" when none)
    FileId id GUARDED_BY(mu);
    bool settled GUARDED_BY(mu) = false;  // the file was quiet long enough before it was read
    std::string text GUARDED_BY(mu);      // its bytes, to tell a rewrite within a tick from none
    std::shared_ptr<const HostsFile::Table> table GUARDED_BY(mu);

    void drop() REQUIRES(mu) {
        path.clear();
        text.clear();
        table.reset();
        settled = false;
    }
};

// Never destroyed: threads may still look hosts up while the process exits.
Cache& cache() {
    static Cache* c = new Cache;
    return *c;
}

// The whole of a regular file, without blocking on anything else at the path. False when
// it cannot be read.
bool readRegularFile(const std::string& path, std::string* text, FileId* id) {
    int fd;
    do {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        *id = FileId::of(st);
        text->clear();
        text->reserve(static_cast<size_t>(st.st_size));
        char buf[65536];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok = n == 0;
                break;
            }
            text->append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return ok;
}

}  // namespace

HostsFile::Table::Table(const std::string& text) {
    std::string_view all(text);
    size_t lineCount = static_cast<size_t>(std::count(all.begin(), all.end(), '\n')) + 1;
    lines_.reserve(lineCount);
    byAddr_.reserve(lineCount);
    byName_.reserve(2 * lineCount);
    std::vector<std::string_view> words;
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find('\n', pos);
        if (end == std::string_view::npos) end = all.size();
        std::string_view line = all.substr(pos, end - pos);
        pos = end + 1;
        line = line.substr(0, line.find('#'));
        words.clear();
        size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && isBlank(line[i])) ++i;
            size_t start = i;
            while (i < line.size() && !isBlank(line[i])) ++i;
            if (i > start) words.push_back(line.substr(start, i - start));
        }
        if (words.size() < 2) continue;  // no address, or an address without names
        in_addr a{};
        if (inet_pton(AF_INET, std::string(words[0]).c_str(), &a) != 1) continue;  // IPv6 too
        Line l;
        memcpy(l.addr.data(), &a, 4);
        for (size_t w = 1; w < words.size(); ++w) l.names.emplace_back(words[w]);
        size_t index = lines_.size();
        byAddr_.emplace(keyOf(l.addr), index);
        for (const std::string& n : l.names) {
            Named& named = byName_.try_emplace(lower(n), Named{index, {}}).first->second;
            bool known = false;
            for (const Ipv4& have : named.addrs) known = known || have == l.addr;
            if (!known) named.addrs.push_back(l.addr);
        }
        lines_.push_back(std::move(l));
    }
}

void HostsFile::Table::answer(const Line& line, HostAnswer* out) const {
    out->name = line.names[0];
    out->aliases.assign(line.names.begin() + 1, line.names.end());
}

bool HostsFile::Table::byName(const char* name, HostAnswer* out) const {
    auto it = byName_.find(lower(name));
    if (it == byName_.end()) return false;
    answer(lines_[it->second.firstLine], out);
    out->addrs = it->second.addrs;
    return true;
}

bool HostsFile::Table::byAddr(const Ipv4& addr, HostAnswer* out) const {
    auto it = byAddr_.find(keyOf(addr));
    if (it == byAddr_.end()) return false;
    answer(lines_[it->second], out);
    out->addrs.assign(1, addr);
    return true;
}

std::shared_ptr<const HostsFile::Table> HostsFile::current() {
    const std::string path = nimba::rooted("/etc/hosts");
    struct stat st;
    bool present = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    Cache& c = cache();
    nimba::MutexLock lock(c.mu);
    if (!present) {
        c.drop();
        return nullptr;
    }
    if (c.table && c.settled && c.path == path && c.id == FileId::of(st)) return c.table;

    // Read it again. The moment is taken before the read: a write after it moves the file's
    // time past it, less one tick at most.
    timespec readStart{};
    clock_gettime(CLOCK_REALTIME, &readStart);
    std::string text;
    FileId id;
    if (!readRegularFile(path, &text, &id)) {
        c.drop();
        return nullptr;
    }
    if (!c.table || c.path != path || c.text != text) {
        c.table = std::make_shared<const Table>(text);
        c.text = std::move(text);
        c.path = path;
    }
    c.id = id;
    c.settled = id.mtime.tv_sec + kUnsettledSeconds < readStart.tv_sec;
    return c.table;
}

}  // namespace nimba::cu_detail
