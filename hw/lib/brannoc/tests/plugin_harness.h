// What the plug-in's tests share when they play the hardware daemon: the staged
// libbrannoc_power.so bound through the daemon's own loader, requests made and freed by the
// daemon's own request helpers, callbacks that record the events they get, credentials stored
// as the credential store's command stores them, simulated service processors, the Java
// class's call log and fault file, and a look into the process's virtual machine.
#pragma once

#include <jni.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hwctrl/power/hc_request.h"
#include "hwctrl/power/plugin_loader.h"

namespace brannoc_test {

// The simulator of most cases: sp1 with nodes n1 (MTMS 1*M1*S1, on) and n2 (off), sp2 with m1
// (on), both taking the login admin / s3cret.
inline constexpr char kTwoControlPoints[] =
    "cp sp1\n"
    "creds admin s3cret\n"
    "node n1 1*M1*S1 on\n"
    "node n2 - off\n"
    "cp sp2\n"
    "creds admin s3cret\n"
    "node m1 - on\n";

// Tests that start the Java virtual machine cannot run under ThreadSanitizer.
bool underThreadSanitizer();
#define BRANNOC_NEED_JVM()                                                              \
    do {                                                                                \
        if (::brannoc_test::underThreadSanitizer())                                     \
            GTEST_SKIP() << "the Java virtual machine's compiled code and its signals " \
                            "cannot run under ThreadSanitizer";                         \
    } while (0)

// The environment entry for a process a test starts with the virtual machine in it: the
// sanitizer options in force without LeakSanitizer's check at the process's end, whose tracer
// faults among the machine's threads there (the leak checks are the test processes' own).
std::string withoutExitLeakCheck();

// The plug-in of the root, bound as the daemon binds a control point's plug-in but without
// calling hc_init (the tests call it).
std::unique_ptr<hwctrl::PowerPlugin> loadPlugin();

// One request as the daemon makes it; freed by the daemon's rule when it goes.
class Request {
  public:
    explicit Request(const char* hcp, int debug = 0);
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    Request& add(const char* host, const char* target, const char* args = nullptr);
    Request& callback(hc_callback_t fn, void* context);
    hwc* get() { return request_; }
    cmd_t* cmd(int i) const;
    int count() const { return hwctrl::commandCount(request_); }
    // The formatted message of command i's error ("" when it has none).
    std::string message(int i) const;
    int result(int i) const { return cmd(i)->result; }
    std::string info(int i) const;  // "<null>" when there is none

  private:
    hwc* request_;
};

// One command's outcome, for tables: result, action_info and message.
struct Outcome {
    int result;
    std::string info;
    std::string message;
    bool operator==(const Outcome&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Outcome& o);
std::vector<Outcome> outcomes(const Request& r);

// Events as the callbacks saw them.
struct Event {
    std::string kind;  // "power", "lost", "reconnect"
    std::string hcp;
    void* context = nullptr;
    bool hasCommand = false;
    std::string target = "<null>";
    std::string info = "<null>";
    bool hostNull = true;
};
class EventLog {
  public:
    static EventLog& get();
    static int powerChanged(hwc* event);
    static int connectionLost(hwc* event);
    static int reconnected(hwc* event);
    std::vector<Event> events();
    size_t size();
    // Waits (readiness) until at least n events were recorded.
    bool waitForCount(size_t n, int seconds = 30);

  private:
    void record(const char* kind, hwc* event);
    std::mutex mu_;
    std::vector<Event> events_;
};

// Stores the credentials of the control point at address (an entry named by the address) as
// credkeep stores them: the store's key (made when there is none), the sealed password. false
// when that fails.
bool storeCredentials(const std::string& address, const std::string& user,
                      const std::string& password);
// Writes an entry's raw content (to make one that does not decrypt).
void writeCredentialEntry(const std::string& address, const std::string& content);

// The Java class's fault file (lines "address method outcome [count]").
void writeFaults(const std::string& lines);

// One call the Java class made (its call log, PXV_CALL_LOG).
struct JavaCall {
    long long nanos;
    std::string list, method, detail;
    int code;
};
// Points the class's call log into the root (before the virtual machine starts).
void enableCallLog();
std::vector<JavaCall> javaCalls();
// The methods of the calls, in order ("main", "connect", ...), for one address list ("" all).
std::vector<std::string> javaMethods(const std::string& list = "");

// The input arguments of the process's virtual machine (RuntimeMXBean).
std::vector<std::string> vmInputArguments();
// Creates the virtual machine the way another library of the process would, with the root's
// class path and library path and the extra options.
bool createVmAsAnotherLibrary(const std::vector<std::string>& extra);
// Calls the native event_occurred as the Java class does (on this thread, attached for it).
void callEventOccurred(const char* hcp, const char* id, const char* info, int type);

}  // namespace brannoc_test
