// libbrannoc_power: the power plug-in for the service processors that the Java class
// com/xelo/nimba/zozerizov/Brannoc drives, inside a Java virtual machine that lives in the
// hardware daemon's process. The exports of the plug-in contract (hc/hc_plugin.h) and of the
// plug-in itself: hc_init and hc_cleanup (a counted start and stop), hc_action, the events
// flag, set_error and seterr_string. No export lets a C++ exception out.
//
// Start (hc_init): the count goes up; when the plug-in is not ready yet, the Java archive
// must be there, the decryption library and its pw_decrypt are loaded (once), and the
// process's virtual machine is joined, or created with the plug-in's options when there is
// none. A failure is remembered and answers every command of later requests until an hc_init
// succeeds. Stop (the last hc_cleanup): every connection's object is told disconnect(1) and
// released; the virtual machine and the decryption library stay for a later start.
#include <dlfcn.h>
#include <sys/statfs.h>

#include <new>
#include <string>

#include "brannoc_messages.h"
#include "command_errors.h"
#include "command_table.h"
#include "cu/root.h"
#include "hc/hc_plugin.h"
#include "hcp_connection.h"
#include "java_vm.h"
#include "plugin_state.h"
#include "request_run.h"
#include "time_scale.h"
#include "vm_options.h"

namespace brannoc {
namespace {

// The virtual machine's abort hook: the machine is going, so the plug-in is no longer ready.
// It takes no lock: the machine may abort on a thread that holds the plug-in's mutex.
void abortHook() { g_ready.store(false); }

// Loads the decryption library and its function, once; false with the error remembered.
bool loadDecryption() REQUIRES(g_pluginMutex) {
    const std::string path = nimba::rooted(std::string(kPluginDirectory) + "/" + kDecryptLibrary);
    if (g_state.decryptHandle == nullptr) {
        g_state.decryptHandle = dlopen(path.c_str(), RTLD_NOW);
        if (g_state.decryptHandle == nullptr) {
            rememberStartupError(kMsgNoDecryptLibrary, path.c_str());
            return false;
        }
    }
    if (g_pwDecrypt.load() == nullptr) {
        void* fn = dlsym(g_state.decryptHandle, kDecryptFunction);
        if (fn == nullptr) {
            // Closed again, so that a library put right is loaded by the next hc_init.
            dlclose(g_state.decryptHandle);
            g_state.decryptHandle = nullptr;
            rememberStartupError(kMsgNoDecryptFunction, path.c_str());
            return false;
        }
        g_pwDecrypt.store(reinterpret_cast<PwDecryptFunction>(fn));
    }
    return true;
}

// Joins the process's virtual machine, or creates it; false with the error remembered.
bool startJavaVm() REQUIRES(g_pluginMutex) {
    JavaVM* vm = nullptr;
    if (!findJavaVm(&vm)) {
        rememberStartupError(kMsgJvmNotInitialized, "");
        return false;
    }
    if (const char* verbose = getenv(kVerboseSetting)) {
        if (redirectStandardError(verbose)) {
            snprintf(g_state.verbosePath, sizeof g_state.verbosePath, "%s", verbose);
        }
    }
    if (vm != nullptr) return true;

    std::string password, why, crashDirectory;
    if (!keyStorePassword(&password, &why) || !crashReportDirectory(&crashDirectory)) {
        wipe(&password);
        rememberStartupError(kMsgJvmNotInitialized, "");
        return false;
    }
    std::vector<std::string> options =
        javaVmOptions(password, g_state.verbosePath[0] != '\0', crashDirectory);
    wipe(&password);
    const bool created = createJavaVm(options, abortHook, &vm);
    for (std::string& o : options) wipe(&o);
    if (!created) {
        rememberStartupError(kMsgJvmNotInitialized, "");
        return false;
    }
    return true;
}

int init() {
    nimba::MutexLock lock(g_pluginMutex);
    ++g_state.refCount;
    if (g_ready.load()) return 0;
    const std::string archive = nimba::rooted(kJavaArchive);
    struct statfs fs {};
    if (statfs(archive.c_str(), &fs) != 0) {
        rememberStartupError(kMsgCannotFind, archive.c_str());
        return 1;
    }
    if (!loadDecryption() || !startJavaVm()) return 1;
    g_ready.store(true);
    return 0;
}

int cleanup() {
    nimba::MutexLock lock(g_pluginMutex);
    if (g_state.refCount > 0) --g_state.refCount;
    if (g_state.refCount != 0) return 0;
    JavaVM* vm = nullptr;
    if (!findJavaVm(&vm) || vm == nullptr) return 1;
    JniThread thread;
    if (!thread.attach(vm)) return 1;
    JNIEnv* env = thread.env();
    LocalRef<jclass> cls(env, env->FindClass(kJavaClass));
    if (!cls) clearJavaException(env);
    releaseConnections(env, cls.get());
    g_ready.store(false);
    return 0;
}

int action(char* action, hwc* request) {
    const auto deadline = requestDeadline();
    if (request == nullptr || request->cmd_list == nullptr) return 1;
    cmd_t* first = request->cmd_list;
    if (request->hcp_hostname == nullptr || *request->hcp_hostname == '\0') {
        setError(kMsgNoControlPoint, first, "");
        return 1;
    }
    {
        nimba::MutexLock lock(g_pluginMutex);
        if (!g_ready.load()) {
            setError(kMsgReplay, first, nullptr);
            return 1;
        }
    }
    JavaVM* vm = nullptr;
    if (!findJavaVm(&vm) || vm == nullptr) {
        setError(kMsgJvmNotInitialized, first, "");
        return 1;
    }
    JniThread thread;
    if (!thread.attach(vm)) {
        setError(kMsgCannotAttach, first, "");
        return 1;
    }
    JNIEnv* env = thread.env();
    LocalRef<jclass> cls(env, env->FindClass(kJavaClass));
    if (!cls) {
        clearJavaException(env);
        setError(kMsgNoJavaClass, first, kJavaClass);
        return 1;
    }
    HcpConnection* conn;
    {
        nimba::MutexLock lock(g_pluginMutex);
        conn = findOrCreateConnection(env, cls.get(), request->hcp_hostname, first);
    }
    if (conn == nullptr) return 1;
    const CommandRow row = selectCommandRow(action);
    RequestRun run(env, cls.get(), *conn, request, action, row, deadline);
    return run.run();
}

}  // namespace
}  // namespace brannoc

extern "C" {

HC_EXPORT int events_supported = 1;

HC_EXPORT int hc_init(void) {
    try {
        return brannoc::init();
    } catch (const std::bad_alloc&) {
        brannoc::rememberStartupError(brannoc::kMsgNoMemory, "");
        return 1;
    }
}

HC_EXPORT int hc_cleanup(void) {
    try {
        return brannoc::cleanup();
    } catch (const std::bad_alloc&) {
        return 1;  // nothing was released yet when a name could not be built
    }
}

HC_EXPORT int hc_action(char* action, hwc* request) {
    try {
        return brannoc::action(action, request);
    } catch (const std::bad_alloc&) {
        if (request != nullptr) brannoc::setError(brannoc::kMsgNoMemory, request->cmd_list, "");
        return 1;
    }
}

// Packages message index of ZOzerizov_set into cmd (see command_errors.h); the command's
// result after packaging, 0 for a NULL cmd.
HC_EXPORT int set_error(int index, cmd_t* cmd, const char* text) {
    try {
        return brannoc::setError(index, cmd, text);
    } catch (const std::bad_alloc&) {
        return cmd != nullptr ? cmd->result : 0;  // the remembered text could not be copied
    }
}

// Remembers a start-up failure (index and a copy of text) for the replay into later requests.
HC_EXPORT int seterr_string(int index, const char* text) {
    brannoc::rememberStartupError(index, text);  // copies into a fixed buffer: never throws
    return 0;
}

}  // extern "C"
