// The native methods of the service-processor class, called on Java threads: pw_decrypt, which
// hands a credential store entry to the decryption library, and event_occurred, which delivers
// the class's events to the callbacks the daemon registered. Neither lets a C++ exception out.
#include <jni.h>

#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "hcp_connection.h"
#include "java_vm.h"
#include "jni_strings.h"
#include "plugin_state.h"

namespace {

constexpr jsize kDecryptOutput = 256;
constexpr jsize kMaxDecryptData = 256;

enum EventType : jint { kConnectionLost = 1, kReconnected = 2, kNodePowerChanged = 3 };

}  // namespace

// String pw_decrypt(String text, byte[] data): the clear text the decryption library makes of
// data for the entry text; "" when the library is not loaded (another library's virtual
// machine may have loaded the class before this plug-in's hc_init), when data is longer than
// 256 bytes, or when the library answers nothing. The clear text is wiped once it is a Java
// string.
extern "C" JNIEXPORT jstring JNICALL Java_com_xelo_nimba_zozerizov_Brannoc_pw_1decrypt(
    JNIEnv* env, jobject /*self*/, jstring text, jbyteArray data) {
    char out[kDecryptOutput];
    memset(out, 0, sizeof out);
    try {
        brannoc::PwDecryptFunction decrypt = brannoc::g_pwDecrypt.load();
        const jsize length = data != nullptr ? env->GetArrayLength(data) : 0;
        if (decrypt != nullptr && data != nullptr && length <= kMaxDecryptData) {
            signed char bytes[kMaxDecryptData];
            env->GetByteArrayRegion(data, 0, length, reinterpret_cast<jbyte*>(bytes));
            std::optional<std::string> name = brannoc::utf8Of(env, text);
            if (!env->ExceptionCheck()) {
                decrypt(name ? name->c_str() : "", out, bytes, length);
                out[kDecryptOutput - 1] = '\0';
            }
            explicit_bzero(bytes, sizeof bytes);
        }
    } catch (const std::bad_alloc&) {
        memset(out, 0, sizeof out);  // answered "", as for any entry that does not decrypt
    }
    brannoc::clearJavaException(env);
    jstring result = brannoc::javaString(env, out);
    explicit_bzero(out, sizeof out);
    return result;
}

// int event_occurred(String hcp, String id, String info, int type): hands an event of the
// connection whose address list is hcp to its callback, under the plug-in's global mutex (so
// that "unregister" and the last hc_cleanup never leave a callback running). Type 1 connection
// lost, 2 reconnected (no command), 3 node power changed (one command: target_name id,
// action_info info, hostname NULL). Null strings stay NULL; other types and unknown address
// lists are dropped. Answers 0.
extern "C" JNIEXPORT jint JNICALL Java_com_xelo_nimba_zozerizov_Brannoc_event_1occurred(
    JNIEnv* env, jobject /*self*/, jstring hcp, jstring id, jstring info, jint type) {
    try {
        const std::optional<std::string> list = brannoc::utf8Of(env, hcp);
        std::optional<std::string> target = brannoc::utf8Of(env, id);
        std::optional<std::string> state = brannoc::utf8Of(env, info);
        if (!list) return 0;
        nimba::MutexLock lock(brannoc::g_pluginMutex);
        brannoc::HcpConnection* conn = brannoc::connectionOfAddressList(list->c_str());
        if (conn == nullptr) return 0;
        hwc event{};
        cmd_t command{};
        event.hcp_hostname = conn->key.data();
        hc_callback_t callback = nullptr;
        switch (type) {
            case kConnectionLost:
                event.cb_context = conn->eventContext;
                callback = conn->lostCallback;
                break;
            case kReconnected:
                event.cb_context = conn->eventContext;
                callback = conn->reconnectCallback;
                break;
            case kNodePowerChanged:
                event.cb_context = conn->powerContext;
                command.target_name = target ? target->data() : nullptr;
                command.action_info = state ? state->data() : nullptr;
                event.cmd_list = &command;
                callback = conn->powerCallback;
                break;
            default:
                break;
        }
        if (callback != nullptr) callback(&event);
    } catch (const std::bad_alloc&) {
        return 0;  // out of memory for the event's texts: it is dropped, like an unknown one
    }
    return 0;
}
