// What the plug-in's tests use in the daemon's place: the plug-in loaded from the test's root
// as the daemon loads it (dlopen with RTLD_NOW | RTLD_NODELETE), requests made and freed by
// the daemon's rules (malloc'd records and strings; after each call every command's error
// released and its action_info freed), and the events the registered callbacks receive.
#pragma once

#include <string>
#include <vector>

#include "cu/thread_annotations.h"
#include "hc/hc_plugin.h"

namespace powertest {

struct Plugin {
    void* handle = nullptr;
    hc_init_t init = nullptr;
    hc_action_t action = nullptr;
    hc_cleanup_t cleanup = nullptr;
    int* events = nullptr;  // NULL when the library has no events_supported
};
// "simsp" or "simsppoll": "<root>/opt/nimba/lib/lib<method>_power.so".
Plugin loadPlugin(const std::string& method);

// One command's outcome, copied out of the cmd_t.
struct Outcome {
    int result = 0;
    bool hasError = false;
    int errorId = 0;
    std::string message;  // the error's formatted text
    bool hasInfo = false;
    std::string info;
};

// A request of the daemon's making.
class Request {
  public:
    // cp NULL: no hcp_hostname. One command per target (NULL: no target_name), each with the
    // host name "host-<target>".
    Request(const char* cp, const std::vector<const char*>& targets);
    ~Request();  // frees everything by the daemon's rule
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    hwc* get() { return request_; }
    void setCallback(hc_callback_t func, void* context);
    // Runs the action and copies out every command's outcome, without releasing it (a
    // registration reuses the query's commands, as the daemon does).
    std::vector<Outcome> run(const Plugin& plugin, const char* action);
    // Releases every command's error and action_info, as the daemon does after a call.
    void releaseAnswers();
    int lastResult() const { return lastResult_; }

  private:
    hwc* request_ = nullptr;
    int lastResult_ = -1;
};

// One event a callback received.
struct Event {
    std::string kind;  // "power", "lost", "reconnect"
    std::string cp;
    void* context = nullptr;
    bool hasCommand = false;
    bool hostNull = true;
    std::string target, state;
};

// Records what the three callbacks receive.
class Events {
  public:
    static Events& instance();
    static int power(hwc* event);
    static int lost(hwc* event);
    static int reconnect(hwc* event);

    // Waits until n events arrived; false when they did not in time.
    bool waitFor(size_t n, int seconds = 30);
    std::vector<Event> all();
    size_t count();
    // How many callbacks ran at the same time at most (the contract: one).
    int mostAtOnce();

  private:
    int record(const char* kind, hwc* event);
    nimba::Mutex mutex_;
    nimba::CondVar changed_;
    std::vector<Event> events_ GUARDED_BY(mutex_);
    int running_ GUARDED_BY(mutex_) = 0;
    int most_ GUARDED_BY(mutex_) = 0;
};

}  // namespace powertest
