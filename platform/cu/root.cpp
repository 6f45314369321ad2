// The root in front of every fixed path (see cu/root.h).
#include "cu/root.h"

#include <stdlib.h>
#include <string.h>

extern "C" const char* cu_root_1(void) {
    const char* root = getenv("NIMBA_ROOT");
    return root ? root : "";
}

extern "C" int cu_rooted_path_1(const char* path, char* out, size_t outlen) {
    if (path == nullptr || out == nullptr || outlen == 0) return -1;
    const char* root = path[0] == '/' ? cu_root_1() : "";
    size_t rlen = strlen(root);
    // A root given with a trailing slash does not double the separator.
    while (rlen > 0 && root[rlen - 1] == '/') --rlen;
    size_t plen = strlen(path);
    if (rlen + plen + 1 > outlen) {
        out[0] = '\0';
        return -1;
    }
    memcpy(out, root, rlen);
    memcpy(out + rlen, path, plen + 1);
    return 0;
}

namespace nimba {
std::string rooted(std::string_view path) {
    if (path.empty() || path.front() != '/') return std::string(path);
    std::string root = cu_root_1();
    while (!root.empty() && root.back() == '/') root.pop_back();
    return root + std::string(path);
}
}  // namespace nimba
