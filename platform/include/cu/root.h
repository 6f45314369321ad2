/* One root for every fixed path of the system. When the environment variable NIMBA_ROOT is
 * set and not empty, every absolute path the system names ("/var/qz/cfg/qzwbx.acls") is put
 * under it; otherwise the path is used as it stands. Tests, the demo and the benchmarks run
 * under a fresh root, so they never touch the machine's real directories. */
#ifndef CU_ROOT_H
#define CU_ROOT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Write the rooted form of path into out (outlen bytes, terminator included). A relative
 * path is left unchanged. Returns 0, or -1 (out holds "") when it does not fit or an
 * argument is NULL. */
int cu_rooted_path_1(const char* path, char* out, size_t outlen);

/* The root in use: the value of NIMBA_ROOT, or "" when there is none. */
const char* cu_root_1(void);

#ifdef __cplusplus
}

#include <string>
#include <string_view>

namespace nimba {
/* The rooted form of an absolute system path. */
std::string rooted(std::string_view path);
}  // namespace nimba
#endif

#endif
