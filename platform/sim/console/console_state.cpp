// The simulated console's state file and key files (see console_state.h).
#include "console_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "cu/root.h"
#include "placed_file.h"

namespace simconsole {

namespace {

// Keeps the simulated console's state in one text file and each machine's key in a file of its
// own. load and update read and parse the state while holding the state lock; update also lets the
// caller change it and, when asked, formats and replaces the file before the lock is released.
// format and parse have to change together, because parse throws for a line it does not know.
// Failures are thrown with the errno text when errno is set, so helpers clear errno after a
// failure they expect.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + (errno != 0 ? std::string(": ") + std::strerror(errno) : ""));
}

// The console only ever writes under a root of its own.
std::string root() {
    const char* r = cu_root_1();
    if (r == nullptr || *r == '\0') throw std::runtime_error("NIMBA_ROOT is not set");
    return r;
}

void makeDir(const std::string& path, mode_t mode) {
    // An existing directory counts as success, so callers need not check first. Only one level is
    // made, so they must start with the outermost.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) fail("cannot make " + path);
    errno = 0;
}

std::string readWhole(const std::string& path, bool* found) {
    *found = false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // A missing file is a normal outcome, told from an empty one by found alone.
        if (errno == ENOENT) {
            errno = 0;
            return "";
        }
        fail("cannot open " + path);
    }
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    if (n < 0) fail("cannot read " + path);
    *found = true;
    return out;
}

// The state lock, held for the object's life.
class StateLock {
  public:
    StateLock() {
        makeDir(root() + "/var", 0755);
        makeDir(consoleDir(), 0700);
        // The lock has its own file because the state file is replaced by a rename: a lock on the
        // old file would not hold off a program that opens the new one.
        const std::string path = consoleDir() + "/state.lock";
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) fail("cannot open " + path);
        // A signal may interrupt the wait, which is then taken up again.
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                ::close(fd_);
                fail("cannot lock " + path);
            }
        }
    }
    // Closing the descriptor also releases the flock. A copy of the object would close it twice,
    // so copying is ruled out.
    ~StateLock() { ::close(fd_); }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

  private:
    int fd_ = -1;
};

std::string statePath() { return consoleDir() + "/state"; }

int number(const std::string& word, const std::string& line) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(word.c_str(), &end, 10);
    // The whole word must be a number from 0 to 1000000: "12x", "-1" and an overflowing value are
    // all refused.
    if (word.empty() || *end != '\0' || errno != 0 || v < 0 || v > 1000000)
        throw std::runtime_error("not a number in state line: " + line);
    return static_cast<int>(v);
}

}  // namespace

// The pointer leads into the machines vector, so adding or removing a machine can make it invalid.
Machine* State::machine(const std::string& mtms) {
    for (Machine& m : machines)
        if (m.mtms == mtms) return &m;
    return nullptr;
}

std::string State::partitionName(const std::string& mtms, const std::string& lparId) {
    return lparId + "*" + mtms;
}

bool validName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    // Together with the character check below, this keeps out '/', spaces and "..", so a name
    // stays one path component in keyFile and one word in a state line.
    if (name[0] == '-' || name[0] == '.' || name[0] == '*') return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '*' || c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string consoleDir() { return root() + "/var/simconsole"; }

std::string keyFile(const std::string& mtms) {
    if (!validName(mtms)) throw std::runtime_error("not a machine name: " + mtms);
    return consoleDir() + "/keys/" + mtms;
}

std::string pushLog() { return consoleDir() + "/keyplant.log"; }

std::string format(const State& s) {
    std::ostringstream out;
    out << "plq " << (s.plq ? "on" : "off") << "\n";
    if (s.poll.fail)
        out << "ptnpoll fail " << s.poll.status << "\n";
    else
        out << "ptnpoll ok\n";
    switch (s.push.kind) {
        case PushFault::None:
            out << "keyplant ok\n";
            break;
        case PushFault::Fail:
            out << "keyplant fail " << s.push.runs << "\n";
            break;
        case PushFault::NoFile:
            out << "keyplant nofile " << s.push.runs << "\n";
            break;
    }
    // Each machine is written before its partitions, since parse refuses a partition whose machine
    // it has not met.
    for (const Machine& m : s.machines) {
        out << "machine " << m.mtms << "\n";
        for (const Partition& p : m.partitions)
            out << "partition " << m.mtms << " " << p.lparId << " "
                << (p.active ? "active" : "inactive") << "\n";
    }
    return out.str();
}

// Settings without a line keep their defaults, so empty text gives a default State; of repeated
// settings the last one counts.
State parse(const std::string& text) {
    State s;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) w.push_back(word);
        if (w.empty()) continue;
        auto bad = [&] { return std::runtime_error("unknown state line: " + line); };
        if (w[0] == "plq" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
            s.plq = w[1] == "on";
        } else if (w[0] == "ptnpoll" && w.size() == 2 && w[1] == "ok") {
            s.poll = PollFault{};
        } else if (w[0] == "ptnpoll" && w.size() == 3 && w[1] == "fail") {
            s.poll = PollFault{true, number(w[2], line)};
        } else if (w[0] == "keyplant" && w.size() == 2 && w[1] == "ok") {
            s.push = PushFault{};
        } else if (w[0] == "keyplant" && w.size() == 3 && (w[1] == "fail" || w[1] == "nofile")) {
            s.push =
                PushFault{w[1] == "fail" ? PushFault::Fail : PushFault::NoFile, number(w[2], line)};
        } else if (w[0] == "machine" && w.size() == 2 && validName(w[1])) {
            // A repeated machine line is ignored, so the partitions already read for it are kept.
            if (s.machine(w[1]) == nullptr) s.machines.push_back(Machine{w[1], {}});
        } else if (w[0] == "partition" && w.size() == 4 && validName(w[2]) &&
                   (w[3] == "active" || w[3] == "inactive")) {
            Machine* m = s.machine(w[1]);
            if (m == nullptr) throw bad();
            m->partitions.push_back(Partition{w[2], w[3] == "active"});
        } else {
            throw bad();
        }
    }
    return s;
}

// Reading takes the lock too, and so creates the console's directory if needed. A missing state
// file is read as empty text.
State load() {
    StateLock lock;
    bool found = false;
    return parse(readWhole(statePath(), &found));
}

// change runs with the lock held, so it must not call load or update: their second flock, on a
// descriptor of its own, would wait forever. If change throws or returns false, the file stays as
// it was.
void update(const std::function<bool(State&)>& change) {
    StateLock lock;
    bool found = false;
    State s = parse(readWhole(statePath(), &found));
    if (!change(s)) return;
    placeText(statePath(), format(s), 0600);
}

void placeText(const std::string& path, const std::string& bytes, unsigned mode) {
    nimba::sec::placeFile(path, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                          static_cast<mode_t>(mode), true);
}

// Returns false only for a missing key file; an invalid name or a failed read throws.
bool readMachineKey(const std::string& mtms, std::string* bytes) {
    bool found = false;
    *bytes = readWhole(keyFile(mtms), &found);
    return found;
}

void writeMachineKey(const std::string& mtms, const std::string& bytes) {
    makeDir(root() + "/var", 0755);
    makeDir(consoleDir(), 0700);
    makeDir(consoleDir() + "/keys", 0700);
    placeText(keyFile(mtms), bytes, 0600);
}

}  // namespace simconsole
