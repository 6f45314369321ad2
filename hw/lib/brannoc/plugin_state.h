// The plug-in's process-wide state, guarded by its one global mutex: the count of hc_init
// calls, the decryption library, the connections of the control points, the verbose file.
// The mutex serialises hc_init, hc_cleanup, the look-up and creation of connections, the
// registrations' writes and the delivery of events. It is held only for those: requests run
// under their connection's lock, taken after the global mutex was released (a request that
// registers takes the global mutex inside its connection's lock, so that order is the only
// one; the last hc_cleanup takes no connection lock, since no request runs then).
//
// The ready flag and the decryption function are atomics, written under the mutex: the
// virtual machine's abort hook clears the flag without taking any lock (a machine that aborts
// on a thread holding the mutex must not hang the daemon), and the native pw_decrypt reads
// the function on Java threads.
//
// Everything here is constant-initialised and never destroyed: the library is never unloaded
// (the daemon loads plug-ins with RTLD_NODELETE) and Java threads may call its natives until
// the process ends, after static destructors would have run.
#pragma once

#include <atomic>
#include <cstddef>

#include "cu/thread_annotations.h"
#include "vm_options.h"

namespace brannoc {

struct HcpConnection;

using PwDecryptFunction = int (*)(const char* text, char* out, const signed char* data, int length);

extern nimba::Mutex g_pluginMutex;

struct PluginState {
    int refCount GUARDED_BY(g_pluginMutex) = 0;
    void* decryptHandle GUARDED_BY(g_pluginMutex) = nullptr;
    HcpConnection* connections GUARDED_BY(g_pluginMutex) = nullptr;
    // HC_JAVA_VERBOSE's value once standard error went there; empty: not verbose.
    char verbosePath[kVerbosePathSize] GUARDED_BY(g_pluginMutex) = {};
};

extern PluginState g_state;
extern std::atomic<bool> g_ready;
extern std::atomic<PwDecryptFunction> g_pwDecrypt;

}  // namespace brannoc
