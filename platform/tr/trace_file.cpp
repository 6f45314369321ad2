// Trace files: opening for append, building whole lines, writing each with one write(2).
#include "trace_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "tr/tr.h"

namespace nimba::tr {

namespace {

// mkdir -p of every parent directory of path.
void makeParents(const std::string& path) {
    // The search starts at 1 so that the leading slash does not yield an empty name. For
    // /var/ct/trace/_TLD.trc it makes /var, /var/ct and /var/ct/trace; the part after the last
    // slash is left to open.
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        std::string dir = path.substr(0, slash);
        // An existing directory is the normal case, also when another process has just made it.
        // Other failures end the walk quietly, and the open that follows decides the outcome.
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return;
    }
}

}  // namespace

TraceFile::TraceFile(const std::string& path, bool make_dirs) : path_(path) {
    if (make_dirs) makeParents(path);
    do {
        // O_APPEND places each write at the current end of the file, which lets several
        // descriptors share it. O_CLOEXEC keeps the descriptor out of programs started with exec.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    } while (fd_ < 0 && errno == EINTR);
}

TraceFile::~TraceFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool TraceFile::writeLine(std::string_view component, std::string_view category,
                          std::string_view text) {
    if (fd_ < 0) return false;
    std::string line = formatLine(currentTime(), component, category, static_cast<long>(::gettid()),
                                  text, TR_MAX_LINE);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        // One call normally takes the whole line. The loop repeats an interrupted call and carries
        // on after a partial one.
        ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

std::string formatLine(std::string_view time, std::string_view component, std::string_view category,
                       long thread, std::string_view text, size_t max_line) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    std::string line;
    line.reserve(time.size() + component.size() + category.size() + text.size() + 32);
    line.append(time).append(1, ' ').append(component).append(1, ' ').append(category);
    line.append(1, ' ').append(std::to_string(thread)).append(1, ' ');
    for (char c : text) {
        line.push_back(c);
        // The tab marks a continuation line, so the rest of a text can't be taken for a new
        // record.
        if (c == '\n') line.push_back('\t');
    }
    static constexpr std::string_view kCut = "...";
    // The 1 is the newline still to come. With max_line 20 the line is cut to 16 bytes, and "..."
    // and the newline bring it to 20. The second condition keeps the unsigned subtraction from
    // wrapping for tiny limits.
    if (line.size() + 1 > max_line && max_line > kCut.size() + 1) {
        line.resize(max_line - kCut.size() - 1);
        line.append(kCut);
    }
    line.push_back('\n');
    return line;
}

std::string currentTime() {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    ::gmtime_r(&ts.tv_sec, &tm);
    char buf[40];
    size_t n = ::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    // Continues right where strftime stopped. Dividing nanoseconds by 1000 drops the rest, and the
    // zero padding keeps six digits: 5000 ns gives ".000005Z".
    std::snprintf(buf + n, sizeof buf - n, ".%06ldZ", ts.tv_nsec / 1000);
    return buf;
}

}  // namespace nimba::tr
