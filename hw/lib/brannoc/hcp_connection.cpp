// Making and releasing connections (see hcp_connection.h).
#include "hcp_connection.h"

#include <cstring>
#include <new>

#include "address_list.h"
#include "brannoc_messages.h"
#include "command_errors.h"
#include "command_table.h"
#include "java_vm.h"
#include "jni_strings.h"

namespace brannoc {

namespace {

// Keeps the connections in a linked list that the caller guards with the plug-in mutex. A lookup
// reuses the entry for a host name; on a miss the address list, the Java object and the reply
// array are made in that order, and the entry joins the list only when all three exist. A failed
// step undoes the earlier ones, so the list never holds a half-made connection. Release takes the
// whole list down.
constexpr const char* kMainMethod = "main";
constexpr const char* kMainSignature = "([Ljava/lang/String;)Ljava/lang/Object;";
constexpr const char* kStringClass = "java/lang/String";

// The Java object of a new connection: main(addressList[, verbose file]). NULL with the error
// recorded in first.
jobject makeObject(JNIEnv* env, jclass cls, const std::string& list, const char* verbosePath,
                   cmd_t* first) {
    jmethodID mainMethod = env->GetStaticMethodID(cls, kMainMethod, kMainSignature);
    if (mainMethod == nullptr) {
        clearJavaException(env);
        setError(kMsgNoJavaMethod, first, kMainMethod);
        return nullptr;
    }
    LocalRef<jclass> stringClass(env, env->FindClass(kStringClass));
    if (!stringClass) {
        clearJavaException(env);
        setError(kMsgNoJavaClass, first, kStringClass);
        return nullptr;
    }
    const bool verbose = verbosePath != nullptr && *verbosePath != '\0';
    LocalRef<jobjectArray> args(env,
                                env->NewObjectArray(verbose ? 2 : 1, stringClass.get(), nullptr));
    LocalRef<jstring> listString(env, javaString(env, list.c_str()));
    LocalRef<jstring> verboseString(env, verbose ? javaString(env, verbosePath) : nullptr);
    if (!args || !listString || (verbose && !verboseString)) {
        clearJavaException(env);
        setError(kMsgNoJavaAllocation, first, "");
        return nullptr;
    }
    env->SetObjectArrayElement(args.get(), 0, listString.get());
    if (verbose) env->SetObjectArrayElement(args.get(), 1, verboseString.get());
    LocalRef<jobject> object(env, env->CallStaticObjectMethod(cls, mainMethod, args.get()));
    // JNI forbids most calls while an exception is pending, so it is printed and cleared before
    // NewGlobalRef; a factory that gave no object ends in the error below.
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        env->ExceptionClear();
    }
    // The local reference ends with this function, while the connection is used by later requests
    // and other threads, hence a global one.
    jobject global = object ? env->NewGlobalRef(object.get()) : nullptr;
    if (global == nullptr) {
        clearJavaException(env);
        setError(kMsgNoJavaObject, first, kJavaClass);
    }
    return global;
}

}  // namespace

HcpConnection* findOrCreateConnection(JNIEnv* env, jclass cls, const char* hcp, cmd_t* first) {
    for (HcpConnection* c = g_state.connections; c != nullptr; c = c->next) {
        // Names are compared as text, so a short and a full name of one host make two connections.
        if (c->key == hcp) return c;
    }
    auto* conn = new (std::nothrow) HcpConnection;
    if (conn == nullptr) {
        setError(kMsgNoMemory, first, "");
        return nullptr;
    }
    conn->key = hcp;
    if (!resolveAddressList(hcp, &conn->addressList)) {
        setError(kMsgBadAddress, first, hcp);
        delete conn;
        return nullptr;
    }
    conn->object = makeObject(env, cls, conn->addressList, g_state.verbosePath, first);
    if (conn->object == nullptr) {
        delete conn;
        return nullptr;
    }
    LocalRef<jbyteArray> array(env, env->NewByteArray(kReplySize));
    conn->replyArray = array ? static_cast<jbyteArray>(env->NewGlobalRef(array.get())) : nullptr;
    if (conn->replyArray == nullptr) {
        clearJavaException(env);
        setError(kMsgNoJavaAllocation, first, "");
        // Deleting the record does not release its JNI references, so the object's is dropped by
        // hand.
        env->DeleteGlobalRef(conn->object);
        delete conn;
        return nullptr;
    }
    {
        // The entry is not in the list yet, so no other thread can hold this lock; it is taken
        // because traceLevel is guarded by it.
        nimba::MutexLock lock(conn->lock);
        conn->traceLevel = g_state.verbosePath[0] != '\0' ? 1 : 0;
    }
    conn->next = g_state.connections;
    g_state.connections = conn;
    return conn;
}

HcpConnection* connectionOfAddressList(const char* list) {
    if (list == nullptr) return nullptr;
    for (HcpConnection* c = g_state.connections; c != nullptr; c = c->next) {
        // New entries go in at the head, so when two share an address list the newest one is
        // found.
        if (c->addressList == list) return c;
    }
    return nullptr;
}

void releaseConnections(JNIEnv* env, jclass cls) {
    const HcCommandEntry& disconnect = kCommandTable[kRowDisconnect];
    // Without the class or the method the disconnect call is skipped, but the references and
    // records are still freed.
    jmethodID method = cls != nullptr
                           ? env->GetMethodID(cls, disconnect.javaMethod, disconnect.signature)
                           : nullptr;
    if (method == nullptr) clearJavaException(env);
    HcpConnection* c = g_state.connections;
    g_state.connections = nullptr;
    while (c != nullptr) {
        if (method != nullptr) {
            env->CallIntMethod(c->object, method, static_cast<jint>(1));
            // An exception from one object is cleared here so that the JNI calls for it and the
            // remaining connections stay valid.
            if (env->ExceptionCheck()) {
                env->ExceptionDescribe();
                env->ExceptionClear();
            }
        }
        env->DeleteGlobalRef(c->object);
        env->DeleteGlobalRef(c->replyArray);
        // Read before the delete, since the link lives in the record being freed.
        HcpConnection* next = c->next;
        delete c;
        c = next;
    }
}

}  // namespace brannoc
