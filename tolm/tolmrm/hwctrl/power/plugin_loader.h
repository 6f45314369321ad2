// Binding a power plug-in: the plain-name rule for power methods, the library path of a
// method, and PowerPlugin, one loaded library with its entry points. Every way a load can end
// has a name (PluginLoad), so that each binding decides what a failure means for it.
//
// A power method is a plain name: 1 to 64 characters of letters, digits, '_', '.' and '-',
// and neither "." nor "..". It is checked before any path is formed; a method that breaks the
// rule is refused, never cut. Libraries are opened with RTLD_NOW | RTLD_NODELETE: a library is
// never unmapped (code that a Java virtual machine or a thread still refers to stays valid)
// and its constructors run once per process.
//
// Threads: a PowerPlugin is immutable after load(); its entry points may be called from any
// thread (the plug-in serialises what needs it).
#pragma once

#include <memory>
#include <string>

#include "hc/hc_plugin.h"

namespace hwctrl {

// The plug-in directory (a system path, put under NIMBA_ROOT).
inline constexpr const char* kPluginDirectory = "/opt/nimba/lib";
// The longest power method accepted.
inline constexpr size_t kMaxPowerMethodLength = 64;

enum class PluginLoad {
    Bound,          // every required entry point is there; hc_init answered 0 (or was not called)
    InitFailed,     // bound, but hc_init answered non-zero (the plug-in is handed out all the same)
    NotPlainName,   // the power method breaks the plain-name rule; nothing was opened
    NoLibrary,      // the library cannot be opened
    MissingSymbol,  // a required entry point is missing; the library was closed again
};

// "bound", "init failed", "not a plain name", "no library", "missing symbol".
const char* pluginLoadText(PluginLoad result);

// Whether method is a plain name (see above). NULL is not.
bool isPlainPowerMethod(const char* method);

// The rooted path "<plug-in directory>/lib<method>_power.so" of a plain method.
std::string pluginPathOf(const char* method);

class PowerPlugin {
  public:
    struct Options {
        // hc_action and hc_cleanup are required too (a control point's or an action's
        // plug-in); false: only hc_init (the default plug-in).
        bool requireAll = true;
        // hc_init is called once after the entry points were found.
        bool callInit = true;
    };

    // Loads the library at path. *out gets the plug-in for Bound and InitFailed, nothing
    // otherwise; *initResult (optional) gets hc_init's answer when it was called.
    static PluginLoad load(const std::string& path, const Options& options,
                           std::unique_ptr<PowerPlugin>* out, int* initResult = nullptr);
    // The same for the library of a power method; NotPlainName before any path is formed.
    static PluginLoad loadMethod(const char* method, const Options& options,
                                 std::unique_ptr<PowerPlugin>* out, int* initResult = nullptr);

    // Closes the library (it stays mapped: RTLD_NODELETE). hc_cleanup is the owner's business.
    ~PowerPlugin();
    PowerPlugin(const PowerPlugin&) = delete;
    PowerPlugin& operator=(const PowerPlugin&) = delete;

    int init() const { return init_(); }
    int action(const char* name, hwc* request) const {
        return action_(const_cast<char*>(name), request);
    }
    int cleanup() const { return cleanup_(); }
    bool hasAction() const { return action_ != nullptr; }
    bool hasCleanup() const { return cleanup_ != nullptr; }
    // The value of events_supported, read once at load (0 when the library has none).
    int events() const { return events_; }
    const std::string& path() const { return path_; }
    // The dynamic loader's handle and hc_init, for a plug-in kept for the process's life.
    void* handle() const { return handle_; }
    hc_init_t initFunction() const { return init_; }

  private:
    PowerPlugin() = default;

    std::string path_;
    void* handle_ = nullptr;
    hc_init_t init_ = nullptr;
    hc_action_t action_ = nullptr;
    hc_cleanup_t cleanup_ = nullptr;
    int events_ = 0;
};

}  // namespace hwctrl
