// One open trace file and the making of trace lines. A line is built completely in memory and
// written with one append (O_APPEND), so that lines of many threads and processes sharing the
// file never mix.
#pragma once

#include <string>
#include <string_view>

namespace nimba::tr {

class TraceFile {
  public:
    // Opens (creating) path for appending; make_dirs creates its missing parent directories
    // first. ok() tells whether it worked.
    TraceFile(const std::string& path, bool make_dirs);
    ~TraceFile();
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

    // Append one line made of the current time, the component, the category, the calling
    // thread's id and the text. Returns false when the write failed.
    bool writeLine(std::string_view component, std::string_view category, std::string_view text);

  private:
    std::string path_;
    int fd_ = -1;
};

// The line writeLine would append for these fields (time and thread given), newline included:
// trailing line ends of the text are dropped, a line end inside it is followed by a tab, and
// a line longer than max_line bytes is cut to end in "...\n".
std::string formatLine(std::string_view time, std::string_view component, std::string_view category,
                       long thread, std::string_view text, size_t max_line);

// The current UTC time as 2026-01-31T12:34:56.123456Z.
std::string currentTime();

}  // namespace nimba::tr
