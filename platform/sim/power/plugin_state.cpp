// The plug-in's process-wide state (see plugin_state.h).
#include "plugin_state.h"

#include <vector>

namespace simsppower {

PluginState& PluginState::instance() {
    static PluginState* state = new PluginState();  // never destroyed, see the header
    return *state;
}

int PluginState::init() {
    Settings s;
    std::string why;
    bool ok = readSettings(&s, &why);
    nimba::MutexLock lock(mutex_);
    // The use is counted even when the settings are bad, so a failed hc_init also needs its
    // hc_cleanup. ready_ follows the latest call: a bad one after a good one makes the plug-in not
    // ready.
    ++users_;
    ready_ = ok;
    if (ok)
        settings_ = s;
    else
        notReady_ = why;
    return ok ? 0 : 1;
}

int PluginState::cleanup() {
    std::vector<std::shared_ptr<ControlPointLink>> links;
    {
        nimba::MutexLock lock(mutex_);
        if (users_ == 0) return 0;  // more cleanups than inits: nothing to undo
        if (--users_ > 0) return 0;
        ready_ = false;
        notReady_ = "hc_cleanup ended the last use";
        // The links are copied out under the lock and stopped after it is released; these
        // references keep them alive once the map is cleared.
        for (auto& [name, link] : links_) links.push_back(link);
        links_.clear();
    }
    for (auto& link : links) {
        link->clearCallbacks();
        link->stopEvents();
        link->closeSession();
    }
    return 0;
}

bool PluginState::ready(Settings* settings, std::string* why) {
    nimba::MutexLock lock(mutex_);
    if (!ready_) {
        *why = notReady_;
        return false;
    }
    *settings = settings_;
    return true;
}

std::shared_ptr<ControlPointLink> PluginState::link(const std::string& cp) {
    nimba::MutexLock lock(mutex_);
    // operator[] puts in an empty pointer for a new name, which the next line fills.
    auto& slot = links_[cp];
    if (!slot) slot = std::make_shared<ControlPointLink>(cp, eventMutex_);
    return slot;
}

}  // namespace simsppower
