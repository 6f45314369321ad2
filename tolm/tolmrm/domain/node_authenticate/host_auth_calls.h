// The domain daemon's one way into the host authentication library (libqz_has). The library is
// not safe between threads of one process (its record locks exclude other processes only), so
// every call runs under one process-wide lock, taken here: the management request and the
// console actions of XELO.NodeAuthenticate store, delete and read tokens only through these
// functions. The lock is a leaf: nothing else is taken under it, and no class lock is held by
// the callers while they wait for it.
#pragma once

#include <memory>

#include "cu/thread_annotations.h"
#include "qz_has.h"

namespace node_authenticate {

// Releases a token of sec_get_localhost_token whole (sec_release_host_token).
struct HostTokenRelease {
    void operator()(sec_buffer_t token) const noexcept { sec_release_host_token(&token); }
};
using HostToken = std::unique_ptr<sec_buffer_desc, HostTokenRelease>;

class HostAuthCalls {
  public:
    // sec_store_host_token: 0 or the library's error id.
    static int storeHostToken(const char* hostname, sec_buffer_t token);
    // sec_delete_host_token: 0 or the library's error id.
    static int deleteHostToken(const char* hostname);
    // sec_get_localhost_token: 0 with *token set, or the library's error id (*token empty).
    static int getLocalhostToken(int type, HostToken* token);

    // The process-wide lock (for the lock analysis and for tests that watch it).
    static nimba::Mutex& mutex();
};

}  // namespace node_authenticate
