// Finding, creating and attaching to the Java virtual machine (see java_vm.h).
#include "java_vm.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "cu/thread_annotations.h"

namespace brannoc {

namespace {

// The machine's first thread runs on a stack of this size (more than its -Xss: native code of
// the daemon may run under the sanitizers there).
constexpr size_t kVmThreadStack = 8 * 1024 * 1024;

struct Creation {
    std::vector<JavaVMOption> options;
    nimba::Mutex mu;
    nimba::CondVar done_cv;
    bool done GUARDED_BY(mu) = false;
    jint result GUARDED_BY(mu) = JNI_ERR;
    JavaVM* vm GUARDED_BY(mu) = nullptr;
};

void* vmThread(void* arg) {
    // Runs as long as the process once the machine exists. Creation is on the creator's stack,
    // valid until done is set.
    auto* c = static_cast<Creation*>(arg);
    sigset_t stops;
    sigemptyset(&stops);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&stops, s);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    JavaVMInitArgs args{};
    args.version = JNI_VERSION_1_2;
    args.nOptions = static_cast<jint>(c->options.size());
    args.options = c->options.data();
    args.ignoreUnrecognized = JNI_TRUE;
    JavaVM* vm = nullptr;
    JNIEnv* env = nullptr;
    jint rc = JNI_CreateJavaVM(&vm, reinterpret_cast<void**>(&env), &args);
    {
        nimba::MutexLock lock(c->mu);
        c->result = rc;
        c->vm = vm;
        c->done = true;
        c->done_cv.notify_all();
    }
    if (rc != JNI_OK) return nullptr;
    // The machine's first thread stays attached and alive for the process's lifetime.
    for (;;) ::pause();
}

}  // namespace

bool findJavaVm(JavaVM** vm) {
    *vm = nullptr;
    jsize count = 0;
    if (JNI_GetCreatedJavaVMs(vm, 1, &count) != JNI_OK) return false;
    if (count < 1) *vm = nullptr;
    return true;
}

bool createJavaVm(const std::vector<std::string>& options, void (*abortHook)(), JavaVM** vm) {
    *vm = nullptr;
    Creation c;
    for (const std::string& o : options) {
        JavaVMOption opt{};
        opt.optionString = const_cast<char*>(o.c_str());
        opt.extraInfo = nullptr;
        c.options.push_back(opt);
    }
    if (!c.options.empty()) c.options[0].extraInfo = reinterpret_cast<void*>(abortHook);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kVmThreadStack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, vmThread, &c);
    pthread_attr_destroy(&attr);
    if (rc != 0) return false;
    nimba::MutexLock lock(c.mu);
    while (!c.done) c.done_cv.wait(c.mu);
    if (c.result != JNI_OK) return false;
    *vm = c.vm;
    return true;
}

JniThread::~JniThread() {
    if (attachedHere_) vm_->DetachCurrentThread();
}

bool JniThread::attach(JavaVM* vm) {
    vm_ = vm;
    void* env = nullptr;
    jint rc = vm->GetEnv(&env, JNI_VERSION_1_2);
    if (rc == JNI_OK) {
        env_ = static_cast<JNIEnv*>(env);
        return true;
    }
    if (rc != JNI_EDETACHED) return false;
    JavaVMAttachArgs args{};
    args.version = JNI_VERSION_1_2;
    args.name = nullptr;
    args.group = nullptr;
    if (vm->AttachCurrentThread(&env, &args) != JNI_OK) return false;
    env_ = static_cast<JNIEnv*>(env);
    attachedHere_ = true;
    return true;
}

void clearJavaException(JNIEnv* env) {
    if (env->ExceptionCheck()) env->ExceptionClear();
}

}  // namespace brannoc
