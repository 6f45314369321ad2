// Binding a power plug-in (see plugin_loader.h).
#include "hwctrl/power/plugin_loader.h"

#include <dlfcn.h>
#include <string.h>

#include "cu/root.h"

namespace hwctrl {

const char* pluginLoadText(PluginLoad result) {
    switch (result) {
        case PluginLoad::Bound:
            return "bound";
        case PluginLoad::InitFailed:
            return "init failed";
        case PluginLoad::NotPlainName:
            return "not a plain name";
        case PluginLoad::NoLibrary:
            return "no library";
        case PluginLoad::MissingSymbol:
            return "missing symbol";
    }
    // Reached only by a value outside the named cases.
    return "?";
}

bool isPlainPowerMethod(const char* method) {
    if (method == nullptr) return false;
    // Looks at no more than one character past the limit, enough to tell a name that is too long
    // without reading all of it.
    const size_t n = strnlen(method, kMaxPowerMethodLength + 1);
    if (n == 0 || n > kMaxPowerMethodLength) return false;
    // Both names would pass the character test below, so they are refused here.
    if (strcmp(method, ".") == 0 || strcmp(method, "..") == 0) return false;
    for (size_t i = 0; i < n; ++i) {
        const char c = method[i];
        // A slash is not in the set, so a method name cannot lead to another directory.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
        if (!plain) return false;
    }
    return true;
}

std::string pluginPathOf(const char* method) {
    // Does no checking of its own: loadMethod tests the name first. The method "abc" gives a file
    // named libabc_power.so.
    return nimba::rooted(kPluginDirectory) + "/lib" + method + "_power.so";
}

PluginLoad PowerPlugin::load(const std::string& path, const Options& options,
                             std::unique_ptr<PowerPlugin>* out, int* initResult) {
    // Drops the plug-in the caller held before the new one is opened, so an early return leaves
    // *out empty.
    if (out != nullptr) out->reset();
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NODELETE);
    if (handle == nullptr) return PluginLoad::NoLibrary;
    std::unique_ptr<PowerPlugin> p(new PowerPlugin());
    p->path_ = path;
    p->handle_ = handle;  // closed by the destructor on every way out
    p->init_ = reinterpret_cast<hc_init_t>(dlsym(handle, HC_SYM_INIT));
    p->action_ = reinterpret_cast<hc_action_t>(dlsym(handle, HC_SYM_ACTION));
    p->cleanup_ = reinterpret_cast<hc_cleanup_t>(dlsym(handle, HC_SYM_CLEANUP));
    // hc_init is required even when the options do not call it; without requireAll, the other two
    // pointers may stay NULL.
    if (p->init_ == nullptr ||
        (options.requireAll && (p->action_ == nullptr || p->cleanup_ == nullptr)))
        return PluginLoad::MissingSymbol;
    if (const auto* events = static_cast<const int*>(dlsym(handle, HC_SYM_EVENTS)))
        p->events_ = *events;
    PluginLoad result = PluginLoad::Bound;
    if (options.callInit) {
        const int rc = p->init_();
        // Written only when hc_init was called; otherwise the caller's value is untouched.
        if (initResult != nullptr) *initResult = rc;
        if (rc != 0) result = PluginLoad::InitFailed;
    }
    // A plug-in whose hc_init failed is handed over too, so callers must test the result and not
    // just the pointer. With no out, the handle is closed on return.
    if (out != nullptr) *out = std::move(p);
    return result;
}

PluginLoad PowerPlugin::loadMethod(const char* method, const Options& options,
                                   std::unique_ptr<PowerPlugin>* out, int* initResult) {
    if (out != nullptr) out->reset();
    if (!isPlainPowerMethod(method)) return PluginLoad::NotPlainName;
    return load(pluginPathOf(method), options, out, initResult);
}

PowerPlugin::~PowerPlugin() {
    // Only gives back the handle: hc_cleanup is not called here, so undoing a successful hc_init
    // is left to the owner.
    if (handle_ != nullptr) dlclose(handle_);
}

}  // namespace hwctrl
