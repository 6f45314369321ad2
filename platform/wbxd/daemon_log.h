// What the parts of wbxd share about their log and their most trusted peers.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace nimba::wbxd {

// One line on standard error, "wbxd: ...".
inline void log(const std::string& text) { std::fprintf(stderr, "wbxd: %s\n", text.c_str()); }

// Root and wbxd's own user: the administrators and the resource-manager daemons.
inline bool privilegedUser(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

}  // namespace nimba::wbxd
