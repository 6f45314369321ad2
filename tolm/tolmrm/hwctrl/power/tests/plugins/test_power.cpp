// A power plug-in for the daemon's own tests, controlled from the test through the functions
// of test_power_control.h. Built several times: with events (TP_EVENTS 1), without them, with
// an hc_init that fails (TP_INIT_RESULT) and without hc_cleanup (TP_NO_CLEANUP). It keeps the
// contract of hc/hc_plugin.h: calls are serialised under one lock, callbacks come on its own
// threads under its event lock, "unregister" and the last hc_cleanup drop registrations under
// that lock, and an answer written into a command that holds one releases the old one.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cu/thread_annotations.h"
#include "hc/hc_plugin.h"
#include "test_power_control.h"

#ifndef TP_INIT_RESULT
// The failing build sets this to a non-zero value: hc_init then answers it, and hc_action refuses
// every request, however often hc_init was called.
#define TP_INIT_RESULT 0
#endif

namespace {

struct Answer {
    // Unset and empty differ: an unset text leaves the command's action_info null, while an empty
    // one gives it an empty string.
    std::optional<std::string> text;
    bool error = false;
};

struct Registration {
    hc_callback_t func = nullptr;
    void* context = nullptr;
    std::string name;  // as it came in the registering request
};

// One slot per kind of event for a control point, so registering again replaces the earlier
// callback and context instead of adding a second receiver.
struct Registrations {
    Registration nodePower, connectionLost, reconnect;
};

// Lock order: callMutex, then eventMutex.
nimba::Mutex callMutex;  // also serialises hc_action
nimba::CondVar holdLifted;
bool holding GUARDED_BY(callMutex) = false;
// Counts the queries inside the wait in query(), so that a test can tell when one has really
// arrived there before it goes on.
int held GUARDED_BY(callMutex) = 0;
std::map<std::string, Answer> answers GUARDED_BY(callMutex);
std::map<std::string, int> registerResults GUARDED_BY(callMutex);
std::vector<std::string> calls GUARDED_BY(callMutex);
int initCount GUARDED_BY(callMutex) = 0;

nimba::Mutex eventMutex;  // also held while a callback runs
std::map<std::string, Registrations> registrations GUARDED_BY(eventMutex);

// A control that cannot do what the test asked ends the test loudly.
[[noreturn]] void controlFailed(const char* control) {
    fprintf(stderr, "test power plug-in: %s failed\n", control);
    abort();
}

void setError(cmd_t* cmd, const char* what, const char* target) {
    // The old error is released and the pointer cleared before the new one is packed through its
    // address. With "query" and "n1" the message reads "query failed for n1".
    cu_rel_error_1(cmd->error);  // a command that holds one gets the new one instead
    cmd->error = nullptr;
    cu_pkg_error_1(&cmd->error, 99, nullptr, "testpower.cat", 1, 1, "%1$s failed for %2$s", what,
                   target != nullptr ? target : "(null)");
}

// Joins the targets in list order, with "-" for a null one: n1, null, n2 gives "n1,-,n2", and an
// empty command list gives an empty string.
std::string targets(const hwc* request) {
    std::string s;
    for (const cmd_t* c = request->cmd_list; c != nullptr; c = c->cmd_next) {
        if (!s.empty()) s += ",";
        s += c->target_name != nullptr ? c->target_name : "-";
    }
    return s;
}

void query(hwc* request) REQUIRES(callMutex) {
    if (holding) {
        ++held;
        // Waiting releases callMutex, so the controls and other plug-in calls can run during a
        // hold. The answers are looked up only afterwards, so one set while the query was held is
        // the one it gets.
        holdLifted.wait(callMutex, []() REQUIRES(callMutex) { return !holding; });
        --held;
    }
    for (cmd_t* c = request->cmd_list; c != nullptr; c = c->cmd_next) {
        auto it = c->target_name != nullptr ? answers.find(c->target_name) : answers.end();
        // The error flag wins over a text stored with it. One failing command does not stop the
        // rest: each gets its own result, and hc_action still answers 0.
        if (it == answers.end() || it->second.error) {
            c->result = 1;
            setError(c, "query", c->target_name);
            continue;
        }
        free(c->action_info);
        c->action_info = it->second.text ? strdup(it->second.text->c_str()) : nullptr;
        c->result = 0;
    }
}

void registerNodePower(hwc* request) REQUIRES(callMutex) {
    for (cmd_t* c = request->cmd_list; c != nullptr; c = c->cmd_next) {
        auto it = c->target_name != nullptr ? registerResults.find(c->target_name)
                                            : registerResults.end();
        c->result = it != registerResults.end() ? it->second : 0;
    }
    nimba::MutexLock ev(eventMutex);
    // The registration is stored even when some targets were given a non-zero result above, so
    // events still reach the callback after a partly failed registration.
    Registration& r = registrations[request->hcp_hostname].nodePower;
    r = {request->cb_func, request->cb_context, request->hcp_hostname};
}

struct Delivery {
    const char* cp;
    const char* target;
    const char* state;
    int kind;  // 0 node power, 1 connection lost, 2 reconnect
    int delivered = 0;
};

// Runs the callback with eventMutex held. An unregister or last clean-up on another thread
// therefore waits for a running callback, and once it returns no further call uses the dropped
// context.
void* deliver(void* p) {
    auto* d = static_cast<Delivery*>(p);
    nimba::MutexLock ev(eventMutex);
    auto it = registrations.find(d->cp);
    if (it == registrations.end()) return nullptr;
    Registration& r = d->kind == 0   ? it->second.nodePower
                      : d->kind == 1 ? it->second.connectionLost
                                     : it->second.reconnect;
    if (r.func == nullptr) return nullptr;
    // The command and the event live on this stack and borrow their strings, so a callback must
    // copy whatever it wants to keep after it returns.
    cmd_t cmd{};
    cmd.target_name = const_cast<char*>(d->target);
    cmd.action_info = const_cast<char*>(d->state);
    hwc event{};
    event.hcp_hostname = const_cast<char*>(r.name.c_str());
    event.cb_context = r.context;
    event.cb_func = r.func;
    // Only a node power event carries a command; for the two connection events the list is null.
    event.cmd_list = d->kind == 0 ? &cmd : nullptr;
    r.func(&event);
    d->delivered = 1;
    return nullptr;
}

// The event storm (TP_EVENT_STORM set in the environment at the first hc_init): a thread of
// the plug-in that delivers connection-lost and reconnect events to every registration, over
// and over, until the last hc_cleanup. Used by the daemon's end-to-end stop test.
std::atomic<bool> stormStop{false};
bool stormRunning GUARDED_BY(callMutex) = false;
pthread_t stormThread;

// Holds eventMutex for one whole pass over the registrations and gives it up for the
// two-millisecond pause, which is when registering, unregistering and clean-up get their turn.
void* storm(void*) {
    while (!stormStop.load()) {
        {
            nimba::MutexLock ev(eventMutex);
            for (auto& [cp, rs] : registrations) {
                for (Registration* r : {&rs.connectionLost, &rs.reconnect}) {
                    if (r->func == nullptr) continue;
                    hwc event{};
                    event.hcp_hostname = const_cast<char*>(r->name.c_str());
                    event.cb_context = r->context;
                    event.cb_func = r->func;
                    r->func(&event);
                }
            }
        }
        usleep(2000);
    }
    return nullptr;
}

// The delivery can stay on this stack because the join comes before the return; it also makes
// reading the delivered flag safe without a lock. A thread that cannot be created counts as not
// delivered.
int deliverOnOwnThread(const char* cp, const char* target, const char* state, int kind) {
    Delivery d{cp, target, state, kind};
    pthread_t t;
    if (pthread_create(&t, nullptr, deliver, &d) != 0) return 0;
    pthread_join(t, nullptr);
    return d.delivered;
}

}  // namespace

extern "C" {

#if TP_EVENTS
HC_EXPORT int events_supported = 1;
#endif

HC_EXPORT int hc_init(void) {
    try {
        nimba::MutexLock lk(callMutex);
        // Counted even in the build whose hc_init answers failure, so each call needs its own
        // hc_cleanup to bring the count back to zero.
        ++initCount;
        calls.push_back("init");
        if (!stormRunning && getenv("TP_EVENT_STORM") != nullptr) {
            stormStop.store(false);
            // If creation fails the flag stays false: hc_cleanup then has no thread to join, and a
            // later hc_init tries again.
            stormRunning = pthread_create(&stormThread, nullptr, storm, nullptr) == 0;
        }
    } catch (...) {
        // No exception may cross the C interface, so it becomes an ordinary failure result here
        // and in the entry points below.
        return 1;
    }
    return TP_INIT_RESULT;
}

HC_EXPORT int hc_action(char* action, hwc* request) {
    try {
        nimba::MutexLock lk(callMutex);
        const std::string name = action != nullptr ? action : "";
        const std::string cp = request->hcp_hostname != nullptr ? request->hcp_hostname : "";
        std::string line = name + " " + cp;
        if (name == HC_ACTION_QUERY) line += " marker=" + std::to_string(request->poll_marker);
        const std::string t = targets(request);
        if (!t.empty()) line += " " + t;
        // Logged before the check for initialisation, so refused calls show up in the log too.
        calls.push_back(line);
        if (initCount == 0 || TP_INIT_RESULT != 0) {
            for (cmd_t* c = request->cmd_list; c != nullptr; c = c->cmd_next) {
                c->result = 1;
                setError(c, "not initialised", c->target_name);
            }
            return 1;
        }
        if (name == HC_ACTION_QUERY) {
            query(request);
        } else if (name == HC_ACTION_REG_NODE_POWER) {
            registerNodePower(request);
        } else if (name == HC_ACTION_REG_CONN_LOST || name == HC_ACTION_REG_RECONNECT) {
            // callMutex is already held here, which keeps the lock order; taking the two the other
            // way round elsewhere could deadlock.
            nimba::MutexLock ev(eventMutex);
            Registrations& rs = registrations[cp];
            Registration& r = name == HC_ACTION_REG_CONN_LOST ? rs.connectionLost : rs.reconnect;
            r = {request->cb_func, request->cb_context, cp};
        } else if (name == HC_ACTION_UNREGISTER) {
            nimba::MutexLock ev(eventMutex);
            registrations.erase(cp);
        } else {
            // Any other action succeeds and answers its own name as the text of every command,
            // which shows the test what the plug-in was asked to do.
            for (cmd_t* c = request->cmd_list; c != nullptr; c = c->cmd_next) {
                free(c->action_info);
                c->action_info = strdup(name.c_str());
                c->result = 0;
            }
        }
        return 0;
    } catch (...) {
        return 1;
    }
}

#if !TP_NO_CLEANUP
HC_EXPORT int hc_cleanup(void) {
    try {
        bool joinStorm = false;
        {
            nimba::MutexLock lk(callMutex);
            calls.push_back("cleanup");
            // Checking for a positive count first keeps a surplus clean-up from going below zero.
            // After two calls of hc_init, the first clean-up goes from 2 to 1 and keeps the
            // registrations; the second reaches 0 and drops them.
            if (initCount > 0 && --initCount == 0) {
                nimba::MutexLock ev(eventMutex);
                registrations.clear();
                joinStorm = stormRunning;
                stormRunning = false;
            }
        }
        if (joinStorm) {  // no lock held: the storm takes the event lock
            // The flag must be set before the join, or the storm would loop on and the join would
            // never return.
            stormStop.store(true);
            pthread_join(stormThread, nullptr);
        }
    } catch (...) {
        return 1;
    }
    return 0;
}
#endif

HC_EXPORT void tp_reset(void) {
    try {
        nimba::MutexLock lk(callMutex);
        answers.clear();
        registerResults.clear();
        calls.clear();
        // Held queries wake but cannot continue until callMutex is released at the end of this
        // function. By then the answers are gone, so they end with errors unless the test sets new
        // ones first.
        holding = false;
        holdLifted.notify_all();
        nimba::MutexLock ev(eventMutex);
        registrations.clear();
    } catch (...) {
        controlFailed(__func__);
    }
}

HC_EXPORT void tp_set_answer(const char* target, const char* text, int error) {
    try {
        nimba::MutexLock lk(callMutex);
        Answer a;
        if (text != nullptr) a.text = text;
        // A null text without an error is still a successful answer: the query gives result 0 and
        // no text.
        a.error = error != 0;
        answers[target] = a;
    } catch (...) {
        controlFailed(__func__);
    }
}

HC_EXPORT void tp_set_register_result(const char* target, int result) {
    try {
        nimba::MutexLock lk(callMutex);
        registerResults[target] = result;
    } catch (...) {
        controlFailed(__func__);
    }
}

HC_EXPORT void tp_hold_queries(int hold) {
    try {
        nimba::MutexLock lk(callMutex);
        holding = hold != 0;
        // Also notified when a hold begins, which is harmless because the waiters check the flag
        // again.
        holdLifted.notify_all();
    } catch (...) {
        controlFailed(__func__);
    }
}

HC_EXPORT int tp_held_queries(void) {
    try {
        nimba::MutexLock lk(callMutex);
        return held;
    } catch (...) {
        return 0;
    }
}

HC_EXPORT char* tp_log(void) {
    try {
        std::string all;
        {
            // A query in a hold keeps callMutex released while it waits.
            nimba::MutexLock lk(callMutex);
            for (const auto& c : calls) all += c + "\n";
        }
        return strdup(all.c_str());
    } catch (...) {
        return nullptr;
    }
}

HC_EXPORT void tp_clear_log(void) {
    try {
        nimba::MutexLock lk(callMutex);
        calls.clear();
    } catch (...) {
        controlFailed(__func__);
    }
}

HC_EXPORT int tp_init_count(void) {
    try {
        nimba::MutexLock lk(callMutex);
        return initCount;
    } catch (...) {
        // Minus one cannot be mistaken for a real count, which is never below zero.
        return -1;
    }
}

HC_EXPORT int tp_power_event(const char* cp, const char* target, const char* state) {
    try {
        return deliverOnOwnThread(cp, target, state, 0);
    } catch (...) {
        return 0;
    }
}

HC_EXPORT int tp_connection_lost(const char* cp) {
    try {
        return deliverOnOwnThread(cp, nullptr, nullptr, 1);
    } catch (...) {
        return 0;
    }
}

HC_EXPORT int tp_reconnect(const char* cp) {
    try {
        return deliverOnOwnThread(cp, nullptr, nullptr, 2);
    } catch (...) {
        return 0;
    }
}

}  // extern "C"
