// Trace lines of the framework itself, under the trace component "_RMF" (categories "Errors",
// on by default, and "Info"). When the component cannot be registered they go to standard
// error, one write per line so that lines of several threads never interleave.
#include "rmf_trace.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "tr/tr.h"

namespace ostrel_rmf::detail {

namespace {

bool registered() {
    static const bool ok = [] {
        static const tr_category_description_t categories[] = {{0, "Errors", 1, 0},
                                                               {1, "Info", 0, 0}};
        int rc = tr_register_component_1("_RMF", categories, 2, nullptr);
        return rc == TR_OK || rc == TR_EEXIST;
    }();
    return ok;
}

void toStderr(const char* format, va_list args) {
    char line[1024];
    int head = std::snprintf(line, sizeof line, "_RMF: ");
    int n = std::vsnprintf(line + head, sizeof line - head - 1, format, args);
    size_t body = n < 0 ? 0 : static_cast<size_t>(n);
    size_t room = sizeof line - head - 2;
    size_t len = head + (body < room ? body : room);
    line[len++] = '\n';
    ssize_t ignored = ::write(STDERR_FILENO, line, len);
    (void)ignored;
}

}  // namespace

void rmfTrace(const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (registered()) {
        tr_record_data_v_1("_RMF", 0, format, args);
        va_end(args);
        return;
    }
    toStderr(format, args);
    va_end(args);
}

void applyTraceLevels(const char* levels) {
    if (levels != nullptr && levels[0] != '\0' && registered()) {
        if (tr_set_levels_1(levels) != TR_OK) rmfTrace("the trace levels were not all applied");
    }
}

}  // namespace ostrel_rmf::detail
