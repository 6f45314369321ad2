// The test plug-ins in a test's root (see test_plugins.h).
#include "test_plugins.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "cu/root.h"
#include "hwctrl/power/plugin_loader.h"

namespace hwctrl_test {

namespace {
// The function type is deduced from the field that receives the pointer. The cast checks nothing,
// so each field must match the signature in test_power_control.h.
template <typename F>
void bind(void* handle, const char* name, F* out) {
    void* p = dlsym(handle, name);
    if (p == nullptr) throw std::runtime_error(std::string("test plug-in lacks ") + name);
    *out = reinterpret_cast<F>(p);
}
}  // namespace

void installTestPlugins() {
    const std::string dir = nimba::rooted(hwctrl::kPluginDirectory);
    std::filesystem::create_directories(dir);
    for (const char* m : {"testpower", "testpoll", "initfail", "nocleanup"}) {
        const std::string name = std::string("lib") + m + "_power.so";
        std::filesystem::path link = dir + "/" + name;
        std::error_code ec;
        // create_symlink fails on an existing path, so the old link goes first and installing
        // twice in one root works. A removal error is ignored here; a link still in the way makes
        // the next call throw.
        std::filesystem::remove(link, ec);
        std::filesystem::create_symlink(std::string(HWCTRL_TEST_PLUGIN_DIR) + "/" + name, link);
    }
}

TestPower::TestPower(const char* method) {
    installTestPlugins();
    // Loading a library that is already open yields the same instance, so the controls act on the
    // state the daemon's loader sees. The handle is never closed, which keeps the pointers below
    // valid.
    void* handle = dlopen(hwctrl::pluginPathOf(method).c_str(), RTLD_NOW | RTLD_NODELETE);
    if (handle == nullptr) throw std::runtime_error(dlerror());
    bind(handle, "tp_reset", &reset_);
    bind(handle, "tp_set_answer", &setAnswer_);
    bind(handle, "tp_set_register_result", &setRegisterResult_);
    bind(handle, "tp_hold_queries", &holdQueries_);
    bind(handle, "tp_held_queries", &heldQueries_);
    bind(handle, "tp_log", &log_);
    bind(handle, "tp_clear_log", &clearLog_);
    bind(handle, "tp_init_count", &initCount_);
    bind(handle, "tp_power_event", &powerEvent_);
    bind(handle, "tp_connection_lost", &connectionLost_);
    bind(handle, "tp_reconnect", &reconnect_);
}

std::string TestPower::log() const {
    char* text = log_();
    // A null log, the control's answer on failure, reads as empty, and freeing null does nothing.
    std::string s = text != nullptr ? text : "";
    free(text);
    return s;
}

}  // namespace hwctrl_test
