// HcpConnection: one per distinct hcp_hostname, from the first request that names it to the
// last hc_cleanup. It holds the Java object the class's factory made for the control point's
// address list, the reply array every method writes its text into, the plug-in's own copy of
// the last reply, the state of the current request, and the registrations.
//
// The reply: the virtual machine hands out copies of an array's elements, so the plug-in
// never reads the array through kept elements; after every call that takes the array it
// copies the text into `reply` (up to its NUL, or the whole array, terminated at the end).
//
// Locks: `lock` is held for the whole of every request on the connection; the registrations
// and `next` are guarded by the plug-in's global mutex, under which events read them. The
// names, the Java object and the reply array are set at creation and stay until the last
// hc_cleanup.
#pragma once

#include <jni.h>

#include <string>

#include "cu/thread_annotations.h"
#include "hc/hc_plugin.h"
#include "plugin_state.h"

namespace brannoc {

inline constexpr jsize kReplySize = 129024;
inline constexpr const char* kJavaClass = "com/xelo/nimba/zozerizov/Brannoc";

struct HcpConnection {
    std::string key;                  // the hcp_hostname that made it (matched exactly)
    std::string addressList;          // its resolved address list (events are matched to it)
    jobject object = nullptr;         // global reference
    jbyteArray replyArray = nullptr;  // global reference

    nimba::Mutex lock;
    int connected GUARDED_BY(lock) = 0;
    int traceLevel GUARDED_BY(lock) = 0;
    int retryCount GUARDED_BY(lock) = 0;
    int state GUARDED_BY(lock) = 0;
    char reply[kReplySize + 1] GUARDED_BY(lock) = {};

    void* powerContext GUARDED_BY(g_pluginMutex) = nullptr;
    void* eventContext GUARDED_BY(g_pluginMutex) = nullptr;
    hc_callback_t lostCallback GUARDED_BY(g_pluginMutex) = nullptr;
    hc_callback_t reconnectCallback GUARDED_BY(g_pluginMutex) = nullptr;
    hc_callback_t powerCallback GUARDED_BY(g_pluginMutex) = nullptr;
    HcpConnection* next GUARDED_BY(g_pluginMutex) = nullptr;
};

// The connection whose key is hcp, or a new one at the head of the list: its address list
// resolved, the class's factory main called with it (and with the verbose file, when there is
// one), a reply array made. NULL when it cannot be made; the error is then in first (and, fatal,
// in every command after it).
HcpConnection* findOrCreateConnection(JNIEnv* env, jclass cls, const char* hcp, cmd_t* first)
    REQUIRES(g_pluginMutex);

// The connection whose address list is exactly list, or NULL.
HcpConnection* connectionOfAddressList(const char* list) REQUIRES(g_pluginMutex);

// The last hc_cleanup: every connection's object is told disconnect(1) (when the class is
// there; errors dropped), its references deleted and the record freed; the list is empty.
void releaseConnections(JNIEnv* env, jclass cls) REQUIRES(g_pluginMutex);

}  // namespace brannoc
