// The host-name rule of the daemons (see host_names.h).
#include "frame/host_names.h"

#include <strings.h>

#include <cstddef>

namespace tolmrm {

namespace {
constexpr size_t kMaxHostName = 255;

bool isHostNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-';
}
}  // namespace

bool isHostName(const char* name) {
    if (name == nullptr || *name == '\0' || *name == '-' || *name == '.') return false;
    size_t n = 0;
    // Stops at the first byte outside the rule, so a long text is never read to its end.
    for (; name[n] != '\0'; ++n)
        if (n == kMaxHostName || !isHostNameChar(name[n])) return false;
    return true;
}

bool isNodeHostName(const char* name) {
    return isHostName(name) && strcasecmp(name, "LOCALHOST") != 0 &&
           strcasecmp(name, "UNAUTHENT") != 0;
}

}  // namespace tolmrm
