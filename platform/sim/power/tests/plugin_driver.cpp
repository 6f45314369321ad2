// The daemon's side of the plug-in's tests (see plugin_driver.h).
#include "plugin_driver.h"

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "cu/root.h"

namespace powertest {

namespace {

// Stands in for the daemon around one plug-in: loads its library, builds the linked records passed
// to its action entry, and records the callbacks it makes. A Request owns one hwc and its
// commands; run() copies the answers out and leaves them in the records until releaseAnswers() or
// the destructor frees them. Callbacks end up in the single Events object, whose mutex guards the
// list and the running counts that test threads read.
char* copy(const char* s) { return s != nullptr ? strdup(s) : nullptr; }

}  // namespace

Plugin loadPlugin(const std::string& method) {
    const std::string path = nimba::rooted("/opt/nimba/lib/lib" + method + "_power.so");
    Plugin p;
    // RTLD_NOW resolves the library's undefined symbols here, so a missing one fails the load and
    // not a later call. RTLD_NODELETE keeps the library mapped even after a dlclose.
    p.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NODELETE);
    if (p.handle == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    p.init = reinterpret_cast<hc_init_t>(dlsym(p.handle, HC_SYM_INIT));
    p.action = reinterpret_cast<hc_action_t>(dlsym(p.handle, HC_SYM_ACTION));
    p.cleanup = reinterpret_cast<hc_cleanup_t>(dlsym(p.handle, HC_SYM_CLEANUP));
    p.events = static_cast<int*>(dlsym(p.handle, HC_SYM_EVENTS));
    // events is left out of this check because a library without that symbol is still accepted.
    if (!p.init || !p.action || !p.cleanup) throw std::runtime_error(path + " lacks an entry");
    return p;
}

Request::Request(const char* cp, const std::vector<const char*>& targets) {
    request_ = static_cast<hwc*>(calloc(1, sizeof(hwc)));
    request_->hcp_hostname = copy(cp);
    // tail points at the link to fill next, first cmd_list and then each cmd_next, so commands
    // keep the order of targets and outcome i belongs to target i.
    cmd_t** tail = &request_->cmd_list;
    for (const char* t : targets) {
        auto* c = static_cast<cmd_t*>(calloc(1, sizeof(cmd_t)));
        c->hostname = copy(("host-" + std::string(t != nullptr ? t : "none")).c_str());
        c->target_name = copy(t);
        *tail = c;
        tail = &c->cmd_next;
    }
}

Request::~Request() {
    // Must come before the loop, since it walks the commands that the loop frees.
    releaseAnswers();
    for (cmd_t* c = request_->cmd_list; c != nullptr;) {
        cmd_t* next = c->cmd_next;
        free(c->hostname);
        free(c->target_name);
        free(c->action_args);
        free(c);
        c = next;
    }
    free(request_->hcp_hostname);
    free(request_);
}

void Request::setCallback(hc_callback_t func, void* context) {
    request_->cb_func = func;
    request_->cb_context = context;
}

void Request::releaseAnswers() {
    for (cmd_t* c = request_->cmd_list; c != nullptr; c = c->cmd_next) {
        cu_rel_error_1(c->error);
        // Cleared so that a second release, such as the destructor's, does not free the same
        // answer again.
        c->error = nullptr;
        free(c->action_info);
        c->action_info = nullptr;
    }
}

std::vector<Outcome> Request::run(const Plugin& plugin, const char* action) {
    // Answers of an earlier run are not cleared first, so a command the plug-in leaves alone shows
    // its old info or error again.
    lastResult_ = plugin.action(const_cast<char*>(action), request_);
    std::vector<Outcome> out;
    for (cmd_t* c = request_->cmd_list; c != nullptr; c = c->cmd_next) {
        Outcome o;
        o.result = c->result;
        o.hasError = c->error != nullptr;
        if (c->error != nullptr) {
            o.errorId = c->error->cu_error_id;
            char* msg = nullptr;
            if (cu_get_errmsg_1(c->error, &msg) == 0 && msg != nullptr) {
                o.message = msg;
                cu_rel_errmsg_1(msg);
            }
        }
        o.hasInfo = c->action_info != nullptr;
        if (o.hasInfo) o.info = c->action_info;
        out.push_back(o);
    }
    return out;
}

Events& Events::instance() {
    static Events e;
    return e;
}

int Events::record(const char* kind, hwc* event) {
    {
        // The lock ends before the sleep; held across it, a second callback would block here and
        // running_ could never reach 2.
        nimba::MutexLock lock(mutex_);
        most_ = std::max(most_, ++running_);
    }
    // A moment inside the callback, so that two callbacks running at once would be seen.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Event e;
    e.kind = kind;
    e.cp = event->hcp_hostname != nullptr ? event->hcp_hostname : "(null)";
    e.context = event->cb_context;
    if (event->cmd_list != nullptr) {
        e.hasCommand = true;
        e.hostNull = event->cmd_list->hostname == nullptr;
        if (event->cmd_list->target_name) e.target = event->cmd_list->target_name;
        if (event->cmd_list->action_info) e.state = event->cmd_list->action_info;
    }
    nimba::MutexLock lock(mutex_);
    --running_;
    events_.push_back(e);
    changed_.notify_all();
    return 0;
}

int Events::power(hwc* event) { return instance().record("power", event); }
int Events::lost(hwc* event) { return instance().record("lost", event); }
int Events::reconnect(hwc* event) { return instance().record("reconnect", event); }

bool Events::waitFor(size_t n, int seconds) {
    nimba::MutexLock lock(mutex_);
    // events_ is never emptied, so n is a total that includes events recorded before this call:
    // after one event, waiting for the next takes n = 2.
    return changed_.wait_for(mutex_, std::chrono::seconds(seconds),
                             [&]() REQUIRES(mutex_) { return events_.size() >= n; });
}

std::vector<Event> Events::all() {
    nimba::MutexLock lock(mutex_);
    return events_;
}

size_t Events::count() {
    nimba::MutexLock lock(mutex_);
    return events_.size();
}

int Events::mostAtOnce() {
    nimba::MutexLock lock(mutex_);
    return most_;
}

}  // namespace powertest
