// The host authentication library behind the process-wide lock (see host_auth_calls.h).
#include "domain/node_authenticate/host_auth_calls.h"

namespace node_authenticate {

nimba::Mutex& HostAuthCalls::mutex() {
    // C++ runs this initialisation once even when threads race to it, so the mutex exists before
    // its first use whatever the order of static initialisation.
    static nimba::Mutex hostAuthMutex;
    return hostAuthMutex;
}

int HostAuthCalls::storeHostToken(const char* hostname, sec_buffer_t token) {
    nimba::MutexLock lock(mutex());
    return sec_store_host_token(hostname, token);
}

int HostAuthCalls::deleteHostToken(const char* hostname) {
    nimba::MutexLock lock(mutex());
    return sec_delete_host_token(hostname);
}

int HostAuthCalls::getLocalhostToken(int type, HostToken* token) {
    sec_buffer_t raw = nullptr;
    int rc;
    {
        nimba::MutexLock lock(mutex());
        rc = sec_get_localhost_token(type, &raw);
    }
    // On an error raw is ignored and the holder emptied; a token it held from an earlier call is
    // released either way, so it cannot pass for this result.
    token->reset(rc == 0 ? raw : nullptr);
    return rc;
}

}  // namespace node_authenticate
