// Trace lines of the framework itself. They go to standard error with the "_RMF" prefix, one
// write per line so that lines of several threads never interleave.
#include "rmf_trace.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

namespace ostrel_rmf::detail {

void rmfTrace(const char* format, ...) {
    char line[1024];
    int head = std::snprintf(line, sizeof line, "_RMF: ");
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line + head, sizeof line - head - 1, format, args);
    va_end(args);
    size_t len =
        head + (n < 0 ? 0
                      : (static_cast<size_t>(n) < sizeof line - head - 1 ? static_cast<size_t>(n)
                                                                         : sizeof line - head - 2));
    line[len++] = '\n';
    ssize_t ignored = ::write(STDERR_FILENO, line, len);
    (void)ignored;
}

}  // namespace ostrel_rmf::detail
