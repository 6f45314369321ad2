// The process's Java virtual machine: finding it, creating it, and attaching threads to it.
//
// The plug-in creates the virtual machine on a thread of its own that lives as long as the
// process: the creating thread stays attached (it is the machine's first thread), so it must
// be neither the daemon's main thread nor a short-lived worker, which would end while
// attached. That thread blocks the stop signals (SIGTERM, SIGINT, SIGHUP, SIGQUIT), and with
// "-Xrs" the machine's own threads never take them either: they reach the daemon's orderly
// stop. Nothing of the system uses SIGUSR2, which the machine uses for itself.
//
// JniThread attaches the calling thread for the duration of a call, unless it was attached
// already (a Java thread, the thread of whoever created the machine): only a thread this
// plug-in attached is detached again.
#pragma once

#include <jni.h>

#include <string>
#include <vector>

namespace brannoc {

// The virtual machine of the process, or NULL when none exists yet; false when the look-up
// itself failed.
bool findJavaVm(JavaVM** vm);

// Creates the virtual machine with the option strings (the first, "abort", gets abortHook as
// its extra information; unrecognised options are ignored) on the plug-in's own thread, and
// waits for it. false when the thread cannot be started or creation fails.
bool createJavaVm(const std::vector<std::string>& options, void (*abortHook)(), JavaVM** vm);

class JniThread {
  public:
    JniThread() = default;
    ~JniThread();
    JniThread(const JniThread&) = delete;
    JniThread& operator=(const JniThread&) = delete;

    // Attaches the calling thread (JNI 1.2, no name, no group) unless it is attached already.
    bool attach(JavaVM* vm);
    JNIEnv* env() const { return env_; }

  private:
    JavaVM* vm_ = nullptr;
    JNIEnv* env_ = nullptr;
    bool attachedHere_ = false;
};

// Clears a pending Java exception, if any (every failure path calls it, so that no later JNI
// call runs with one pending).
void clearJavaException(JNIEnv* env);

// A local reference deleted when it goes out of scope.
template <typename T>
class LocalRef {
  public:
    LocalRef(JNIEnv* env, T ref) : env_(env), ref_(ref) {}
    ~LocalRef() {
        if (ref_ != nullptr) env_->DeleteLocalRef(ref_);
    }
    LocalRef(const LocalRef&) = delete;
    LocalRef& operator=(const LocalRef&) = delete;
    T get() const { return ref_; }
    explicit operator bool() const { return ref_ != nullptr; }

  private:
    JNIEnv* env_;
    T ref_;
};

}  // namespace brannoc
