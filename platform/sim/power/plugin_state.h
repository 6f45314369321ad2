// The plug-in's process-wide state: the count of hc_init calls not yet undone, the settings
// the latest hc_init read, and one ControlPointLink per control point, made by its first
// request and kept until the last hc_cleanup. The library is loaded with RTLD_NODELETE, so the
// state lives as long as the process; it is never destroyed (threads of a process that ends
// without hc_cleanup are simply ended with it), and a later hc_init starts from it again.
//
// Threads: every member may be called from any thread; mutex_ guards the count, the settings
// and the map, and is never held while a link stops or a network wait runs. eventMutex_ is
// the event lock callbacks run under (one at a time, for every control point).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "control_point_link.h"
#include "cu/thread_annotations.h"
#include "settings.h"

namespace simsppower {

class PluginState {
  public:
    static PluginState& instance();

    // One more user; 0 when the settings are good, 1 (the reason kept) otherwise.
    int init() EXCLUDES(mutex_);
    // One user less; at the last, every subscription and kept session is ended and every
    // registration dropped before this returns.
    int cleanup() EXCLUDES(mutex_);
    // The settings in force, or false with the reason the plug-in is not ready.
    bool ready(Settings* settings, std::string* why) EXCLUDES(mutex_);
    // The link of a control point, made when it has none.
    std::shared_ptr<ControlPointLink> link(const std::string& cp) EXCLUDES(mutex_);

  private:
    PluginState() = default;

    nimba::Mutex mutex_;
    int users_ GUARDED_BY(mutex_) = 0;
    bool ready_ GUARDED_BY(mutex_) = false;
    std::string notReady_ GUARDED_BY(mutex_) = "hc_init was not called";
    Settings settings_ GUARDED_BY(mutex_);
    std::map<std::string, std::shared_ptr<ControlPointLink>> links_ GUARDED_BY(mutex_);
    nimba::Mutex eventMutex_;
};

}  // namespace simsppower
