// The daemon's side in the plug-in's tests (see plugin_harness.h).
#include "plugin_harness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cu/cu.h"
#include "cu/root.h"
#include "mss/credential_store.h"
#include "process.h"
#include "sec/typed_key.h"
#include "sp_words.h"

namespace fs = std::filesystem;

namespace brannoc_test {

// The __has_feature test has its own nested #if because a preprocessor that lacks the operator
// could not parse it on the #elif line.
bool underThreadSanitizer() {
#if defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

std::string withoutExitLeakCheck() {
    const char* asan = getenv("ASAN_OPTIONS");
    // The option goes last because the sanitizer lets a later setting override an earlier one:
    // verbosity=1:detect_leaks=1 becomes verbosity=1:detect_leaks=1:detect_leaks=0. With the
    // variable unset the value just starts with a colon.
    return std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0";
}

std::unique_ptr<hwctrl::PowerPlugin> loadPlugin() {
    std::unique_ptr<hwctrl::PowerPlugin> plugin;
    hwctrl::PluginLoad r = hwctrl::PowerPlugin::loadMethod(
        "brannoc", {.requireAll = true, .callInit = false}, &plugin);
    // EXPECT records the failure and goes on, so after a failed bind the caller still gets back
    // whatever the pointer holds.
    EXPECT_EQ(hwctrl::PluginLoad::Bound, r) << hwctrl::pluginLoadText(r);
    return plugin;
}

Request::Request(const char* hcp, int debug) : request_(hwctrl::newRequest(hcp)) {
    request_->debug = debug;
}

Request::~Request() { hwctrl::freeRequest(request_); }

Request& Request::add(const char* host, const char* target, const char* args) {
    cmd_t* cmd = hwctrl::newCommand(host, target);
    // The command gets a heap copy of its own, so the caller's string may go away before the
    // request does. Null args leave the field as newCommand made it.
    if (args != nullptr) cmd->action_args = strdup(args);
    hwctrl::appendCommand(request_, cmd);
    return *this;
}

Request& Request::callback(hc_callback_t fn, void* context) {
    request_->cb_func = fn;
    request_->cb_context = context;
    return *this;
}

// Walks the linked list i steps from its head, so 0 is the first command. An index past the end
// gives null, which message and info check for, while result dereferences it and needs i below
// count().
cmd_t* Request::cmd(int i) const {
    cmd_t* c = request_->cmd_list;
    while (i-- > 0 && c != nullptr) c = c->cmd_next;
    return c;
}

std::string Request::message(int i) const {
    const cmd_t* c = cmd(i);
    if (c == nullptr || c->error == nullptr) return "";
    char* text = nullptr;
    // A record that exists but cannot be turned into text gives a marker, so a test can tell it
    // from a command without an error, which gives the empty string.
    if (cu_get_errmsg_1(c->error, &text) != 0 || text == nullptr) return "<unformatted>";
    std::string s = text;
    cu_rel_errmsg_1(text);
    return s;
}

std::string Request::info(int i) const {
    const cmd_t* c = cmd(i);
    return c != nullptr && c->action_info != nullptr ? c->action_info : "<null>";
}

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << "{" << o.result << ", \"" << o.info << "\", \"" << o.message << "\"}";
}

std::vector<Outcome> outcomes(const Request& r) {
    std::vector<Outcome> out;
    // The bound by count() keeps each index on a real command, as result needs.
    for (int i = 0; i < r.count(); ++i) out.push_back({r.result(i), r.info(i), r.message(i)});
    return out;
}

EventLog& EventLog::get() {
    static EventLog* log = new EventLog;  // callbacks may come until the process ends
    return *log;
}

// Copies the strings out of the event, so the log does not depend on the request after the
// callback returns. Only the first command is looked at; without one, hasCommand stays false and
// target and info keep their "<null>" defaults.
void EventLog::record(const char* kind, hwc* event) {
    Event e;
    e.kind = kind;
    e.hcp = event->hcp_hostname != nullptr ? event->hcp_hostname : "<null>";
    e.context = event->cb_context;
    if (event->cmd_list != nullptr) {
        e.hasCommand = true;
        const cmd_t* c = event->cmd_list;
        if (c->target_name != nullptr) e.target = c->target_name;
        if (c->action_info != nullptr) e.info = c->action_info;
        e.hostNull = c->hostname == nullptr;
    }
    // Taken only once the event is built, so callbacks on different threads hold each other up
    // just for the append.
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(e));
}

int EventLog::powerChanged(hwc* event) {
    get().record("power", event);
    return 0;
}
int EventLog::connectionLost(hwc* event) {
    get().record("lost", event);
    return 0;
}
int EventLog::reconnected(hwc* event) {
    get().record("reconnect", event);
    return 0;
}

std::vector<Event> EventLog::events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
}

size_t EventLog::size() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_.size();
}

bool EventLog::waitForCount(size_t n, int seconds) {
    // Each check takes the lock anew inside size(), so callbacks can record between checks. The
    // test is "at least n" because more events may arrive before the next look.
    return nimba::testing::waitUntil([&] { return size() >= n; }, seconds);
}

namespace {

void writeEntry(const std::string& address, const std::string& content) {
    const std::string dir = nimba::mss::storeDirectory();
    fs::create_directories(dir);
    chmod(dir.c_str(), 0600);
    // The two are joined without a separator, so the store directory's path has to end in a slash.
    const std::string path = dir + address;
    // Entries are left read-only below, so an old one is removed and a new file made instead of
    // being written over.
    fs::remove(path);
    // The unnamed stream is closed at the end of this statement, so the content is on file before
    // the mode changes.
    std::ofstream(path, std::ios::binary) << content;
    chmod(path.c_str(), 0400);
}

}  // namespace

bool storeCredentials(const std::string& address, const std::string& user,
                      const std::string& password) {
    fs::create_directories(nimba::mss::storeDirectory());
    sec_key_desc key{};
    const std::string keyPath = nimba::mss::keyFilePath();
    // A key that reads well ends the condition here. Otherwise a new one is generated and then
    // written, and failure of either step gives up, because an entry sealed with an unsaved key
    // could not be opened later.
    if (sec_read_typed_key(keyPath.c_str(), SEC_TYPED_KEY_ANY_VERSION, &key) != SEC_OK &&
        (sec_generate_sym_key(SEC_KEY_SYM_AES256, &key) != SEC_OK ||
         sec_write_typed_key(keyPath.c_str(), &key) != SEC_OK)) {
        sec_release_typed_key(&key);
        return false;
    }
    sec_buffer_desc enc{};
    const bool sealed = nimba::mss::sealPassword(&key, address, user, password, &enc) == MSS_OK;
    // Released before the result is looked at, so both outcomes pass through it.
    sec_release_typed_key(&key);
    if (!sealed) return false;
    // Built from pointer and length because sealed bytes may contain zeros, which would cut a C
    // string short.
    std::string data(static_cast<const char*>(enc.value), enc.length);
    sec_release_buffer(&enc);
    // The entry is the user name in clear, one space, then the sealed bytes: for admin, "admin "
    // and the binary data.
    writeEntry(address, user + " " + data);
    return true;
}

void writeCredentialEntry(const std::string& address, const std::string& content) {
    writeEntry(address, content);
}

void writeFaults(const std::string& lines) {
    const std::string path = nimba::rooted("/var/opt/nimba/pxv/faults");
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path + ".new") << lines;
    // The rename replaces the old file in one step, so a reader in the virtual machine finds
    // either the old list or the new one, not a half-written file.
    fs::rename(path + ".new", path);
}

namespace {
std::string callLogPath() { return nimba::rooted("/var/pxv-calls.log"); }
}  // namespace

void enableCallLog() { setenv("PXV_CALL_LOG", callLogPath().c_str(), 1); }

std::vector<JavaCall> javaCalls() {
    std::ifstream in(callLogPath());
    std::vector<JavaCall> calls;
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> w;
        // Lines without exactly five words are skipped. The words are time, address list, method,
        // detail and code; the first and last must be numbers, or the conversion throws. With no
        // log file the loop does not run and the result is empty.
        if (!simsp::splitLine(line, &w) || w.size() != 5) continue;
        calls.push_back({std::stoll(w[0]), w[1], w[2], w[3], std::stoi(w[4])});
    }
    return calls;
}

std::vector<std::string> javaMethods(const std::string& list) {
    std::vector<std::string> methods;
    for (const JavaCall& c : javaCalls())
        if (list.empty() || c.list == list) methods.push_back(c.method);
    return methods;
}

namespace {

// The calling thread's environment of the process's virtual machine (attached once; the
// test's threads stay attached until they end).
JNIEnv* attachedEnv() {
    JavaVM* vm = nullptr;
    jsize n = 0;
    // Success with a count of zero means that no virtual machine exists yet, so the count is
    // checked as well.
    if (JNI_GetCreatedJavaVMs(&vm, 1, &n) != JNI_OK || n < 1) return nullptr;
    void* env = nullptr;
    // GetEnv succeeds only on a thread that is already attached, so just a thread's first call
    // goes on to attach it.
    if (vm->GetEnv(&env, JNI_VERSION_1_2) == JNI_OK) return static_cast<JNIEnv*>(env);
    if (vm->AttachCurrentThread(&env, nullptr) != JNI_OK) return nullptr;
    return static_cast<JNIEnv*>(env);
}

}  // namespace

// Does through JNI what ManagementFactory.getRuntimeMXBean().getInputArguments() does in Java. The
// result is empty when the process has no virtual machine or a call throws.
std::vector<std::string> vmInputArguments() {
    std::vector<std::string> out;
    JNIEnv* env = attachedEnv();
    if (env == nullptr) return out;
    jclass factory = env->FindClass("java/lang/management/ManagementFactory");
    jmethodID getBean = env->GetStaticMethodID(factory, "getRuntimeMXBean",
                                               "()Ljava/lang/management/RuntimeMXBean;");
    jobject bean = env->CallStaticObjectMethod(factory, getBean);
    if (env->ExceptionCheck()) return out;
    jclass beanClass = env->FindClass("java/lang/management/RuntimeMXBean");
    jmethodID getArgs = env->GetMethodID(beanClass, "getInputArguments", "()Ljava/util/List;");
    jobject list = env->CallObjectMethod(bean, getArgs);
    if (env->ExceptionCheck()) return out;
    jclass listClass = env->FindClass("java/util/List");
    jmethodID toArray = env->GetMethodID(listClass, "toArray", "()[Ljava/lang/Object;");
    auto array = static_cast<jobjectArray>(env->CallObjectMethod(list, toArray));
    if (env->ExceptionCheck() || array == nullptr) {
        env->ExceptionDescribe();
        env->ExceptionClear();
        return out;
    }
    for (jsize i = 0; i < env->GetArrayLength(array); ++i) {
        auto s = static_cast<jstring>(env->GetObjectArrayElement(array, i));
        const char* chars = env->GetStringUTFChars(s, nullptr);
        out.push_back(chars);
        env->ReleaseStringUTFChars(s, chars);
        // A native thread that stays attached does not return to Java, which is what would free
        // its local references, so each is deleted by hand, here and after the loop.
        env->DeleteLocalRef(s);
    }
    for (jobject ref : {static_cast<jobject>(factory), bean, static_cast<jobject>(beanClass), list,
                        static_cast<jobject>(listClass), static_cast<jobject>(array)}) {
        env->DeleteLocalRef(ref);
    }
    return out;
}

bool createVmAsAnotherLibrary(const std::vector<std::string>& extra) {
    std::vector<std::string> strings = {
        "-Djava.class.path=" + nimba::rooted("/opt/nimba/codebase/pxvlibrary.jar"),
        "-Djava.library.path=" + nimba::rooted("/opt/nimba/lib"),
        "-Xrs",
    };
    strings.insert(strings.end(), extra.begin(), extra.end());
    std::vector<JavaVMOption> options;
    // The options point into the strings' own buffers, so this loop runs only after the last
    // insert; a vector that grew later could move the strings and leave the pointers dangling.
    for (std::string& s : strings) options.push_back({s.data(), nullptr});
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_1_2;
    args.nOptions = static_cast<jint>(options.size());
    args.options = options.data();
    args.ignoreUnrecognized = JNI_TRUE;
    JavaVM* vm = nullptr;
    JNIEnv* env = nullptr;
    // A process can hold only one virtual machine, so this gives false when one was created
    // before.
    return JNI_CreateJavaVM(&vm, reinterpret_cast<void**>(&env), &args) == JNI_OK;
}

// Fetches the object from the class's main, then calls its native method and expects 0 back. The
// ASSERT macros return from the function on failure, which is why it is void.
void callEventOccurred(const char* hcp, const char* id, const char* info, int type) {
    JNIEnv* env = attachedEnv();
    ASSERT_NE(nullptr, env);
    jclass cls = env->FindClass("com/xelo/nimba/zozerizov/Brannoc");
    ASSERT_NE(nullptr, cls);
    jmethodID mainMethod =
        env->GetStaticMethodID(cls, "main", "([Ljava/lang/String;)Ljava/lang/Object;");
    jclass stringClass = env->FindClass("java/lang/String");
    // The third argument fills every slot, so the one-element array needs no separate store.
    jobjectArray args = env->NewObjectArray(1, stringClass, env->NewStringUTF("127.0.0.1"));
    jobject object = env->CallStaticObjectMethod(cls, mainMethod, args);
    ASSERT_FALSE(env->ExceptionCheck());
    ASSERT_NE(nullptr, object);
    jmethodID occurred = env->GetMethodID(
        cls, "event_occurred", "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;I)I");
    // A null pointer is passed on as a Java null, so a test can leave out any of the three
    // strings.
    auto str = [&](const char* s) { return s != nullptr ? env->NewStringUTF(s) : nullptr; };
    jstring h = str(hcp), i = str(id), n = str(info);
    const jint rc = env->CallIntMethod(object, occurred, h, i, n, static_cast<jint>(type));
    EXPECT_FALSE(env->ExceptionCheck());
    EXPECT_EQ(0, rc);
    for (jobject ref :
         {static_cast<jobject>(cls), static_cast<jobject>(stringClass), static_cast<jobject>(args),
          object, static_cast<jobject>(h), static_cast<jobject>(i), static_cast<jobject>(n)}) {
        if (ref != nullptr) env->DeleteLocalRef(ref);
    }
}

}  // namespace brannoc_test
