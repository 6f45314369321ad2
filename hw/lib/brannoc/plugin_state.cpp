// The plug-in's process-wide state (see plugin_state.h).
#include "plugin_state.h"

namespace brannoc {

constinit nimba::Mutex g_pluginMutex;
constinit PluginState g_state;
constinit std::atomic<bool> g_ready{false};
constinit std::atomic<PwDecryptFunction> g_pwDecrypt{nullptr};

}  // namespace brannoc
