// The simulators' blocks of <root>/etc/hosts (see hosts_block.h).
#include "hosts_block.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "cu/root.h"

namespace simhosts {

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

std::string beginMarker(const std::string& owner) { return "# begin " + owner; }
std::string endMarker(const std::string& owner) { return "# end " + owner; }

void checkOwner(const std::string& owner) {
    if (owner.empty() || std::any_of(owner.begin(), owner.end(), [](unsigned char c) {
            return std::isspace(c) || std::iscntrl(c);
        }))
        throw std::invalid_argument("a hosts block owner is one word: \"" + owner + "\"");
}

// The directory the file lives in. Simulators only ever write under a root of their own: with
// no NIMBA_ROOT the path would be the machine's own hosts file.
std::string etcDirectory() {
    const char* root = cu_root_1();
    if (root == nullptr || *root == '\0')
        throw std::runtime_error("NIMBA_ROOT is not set: the simulators never write /etc/hosts");
    return nimba::rooted("/etc");
}

// Holds the exclusive lock of the lock file for its scope.
class FileLock {
  public:
    FileLock() {
        std::filesystem::create_directories(etcDirectory());
        fd_ = ::open(lockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd_ < 0) fail("cannot open " + lockPath());
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                ::close(fd_);
                fail("cannot lock " + lockPath());
            }
        }
    }
    ~FileLock() { ::close(fd_); }  // closing the descriptor releases the lock
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

  private:
    int fd_ = -1;
};

std::vector<std::string> readLines() {
    std::vector<std::string> lines;
    std::ifstream in(hostsPath());
    if (!in) {
        if (errno == ENOENT) return lines;
        fail("cannot read " + hostsPath());
    }
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    if (in.bad()) fail("cannot read " + hostsPath());
    return lines;
}

// The half-open range [first, last) of the owner's block, markers included; first == last
// when there is none. A block whose end marker is missing runs to the end of the file.
std::pair<size_t, size_t> blockRange(const std::vector<std::string>& lines,
                                     const std::string& owner) {
    const std::string begin = beginMarker(owner), end = endMarker(owner);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] != begin) continue;
        size_t j = i + 1;
        while (j < lines.size() && lines[j] != end) ++j;
        return {i, std::min(j + 1, lines.size())};
    }
    return {lines.size(), lines.size()};
}

// The address and names of a hosts line; false for comments, blank lines and lines that hold
// no name.
bool parseLine(const std::string& text, HostsLine* out) {
    std::string line = text.substr(0, text.find('#'));
    std::istringstream words(line);
    HostsLine h;
    if (!(words >> h.address)) return false;
    std::string name;
    while (words >> name) h.names.push_back(name);
    if (h.names.empty()) return false;
    *out = std::move(h);
    return true;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string formatLine(const HostsLine& h) {
    std::string s = h.address;
    for (const std::string& n : h.names) s += " " + n;
    return s;
}

void checkLine(const HostsLine& h) {
    auto plainWord = [](const std::string& w) {
        return !w.empty() && std::none_of(w.begin(), w.end(), [](unsigned char c) {
            return std::isspace(c) || std::iscntrl(c) || c == '#';
        });
    };
    bool ok = plainWord(h.address) && !h.names.empty() &&
              std::all_of(h.names.begin(), h.names.end(), plainWord);
    if (!ok) throw std::invalid_argument("not a hosts line: \"" + formatLine(h) + "\"");
}

// Writes lines as the new hosts file: a new file beside it, synchronised, renamed over it,
// and the directory synchronised so that the rename itself survives a crash.
void replaceFile(const std::vector<std::string>& lines) {
    std::string content;
    for (const std::string& l : lines) content += l + "\n";
    const std::string dir = etcDirectory();
    std::string temp = dir + "/.hosts.XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) fail("cannot create a new file in " + dir);
    auto abandon = [&](const std::string& what) {
        int saved = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        errno = saved;
        fail(what);
    };
    if (::fchmod(fd, 0644) != 0) abandon("cannot set the mode of " + temp);
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) abandon("cannot write " + temp);
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) abandon("cannot synchronise " + temp);
    if (::close(fd) != 0) {
        ::unlink(temp.c_str());
        fail("cannot close " + temp);
    }
    if (::rename(temp.c_str(), hostsPath().c_str()) != 0) {
        int saved = errno;
        ::unlink(temp.c_str());
        errno = saved;
        fail("cannot rename " + temp + " to " + hostsPath());
    }
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

}  // namespace

std::string hostsPath() { return etcDirectory() + "/hosts"; }
std::string lockPath() { return etcDirectory() + "/hosts.lock"; }

void updateBlock(const std::string& owner,
                 const std::function<std::vector<HostsLine>(const Taken&)>& choose) {
    checkOwner(owner);
    FileLock lock;
    std::vector<std::string> lines = readLines();
    auto [first, last] = blockRange(lines, owner);
    lines.erase(lines.begin() + static_cast<ptrdiff_t>(first),
                lines.begin() + static_cast<ptrdiff_t>(last));
    Taken taken;
    for (const std::string& l : lines) {
        HostsLine h;
        if (!parseLine(l, &h)) continue;
        taken.addresses.insert(h.address);
        for (const std::string& n : h.names) taken.names.insert(lower(n));
    }
    const std::vector<HostsLine> block = choose(taken);
    if (!block.empty()) {
        std::vector<std::string> text{beginMarker(owner)};
        for (const HostsLine& h : block) {
            checkLine(h);
            text.push_back(formatLine(h));
        }
        text.push_back(endMarker(owner));
        lines.insert(lines.begin() + static_cast<ptrdiff_t>(first), text.begin(), text.end());
    } else if (first == last) {
        return;  // there was no block and there is none to write: the file stays untouched
    }
    replaceFile(lines);
}

void writeBlock(const std::string& owner, const std::vector<HostsLine>& lines) {
    updateBlock(owner, [&](const Taken&) { return lines; });
}

void removeBlock(const std::string& owner) { writeBlock(owner, {}); }

std::vector<HostsLine> readBlock(const std::string& owner) {
    checkOwner(owner);
    std::vector<std::string> lines = readLines();
    auto [first, last] = blockRange(lines, owner);
    std::vector<HostsLine> out;
    for (size_t i = first; i < last; ++i) {
        HostsLine h;
        if (parseLine(lines[i], &h)) out.push_back(std::move(h));
    }
    return out;
}

}  // namespace simhosts
