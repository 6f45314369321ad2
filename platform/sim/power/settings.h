// The plug-in's settings, read from the environment at every hc_init:
//   SIMSP_PORT            the control points' TCP port (sim/sp/wire/sp_words.h)
//   HC_CALL_TIMEOUT_MS    the bound on every call of the plug-in (hc/hc_plugin.h), 1 to 3600000
//   SIMSP_RECONNECT_MS    the pause between attempts to subscribe to a control point's events
//                         again, 10 to 600000 (default 1000)
#pragma once

#include <cstdint>
#include <string>

namespace simsppower {

inline constexpr const char* kReconnectSetting = "SIMSP_RECONNECT_MS";
inline constexpr int kDefaultReconnectMs = 1000;

struct Settings {
    uint16_t port = 0;
    int callTimeoutMs = 0;
    int reconnectMs = kDefaultReconnectMs;
};

// false (with the reason) when a setting is there but not a value it may have.
bool readSettings(Settings* out, std::string* why);

}  // namespace simsppower
