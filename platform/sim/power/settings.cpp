// The plug-in's settings (see settings.h).
#include "settings.h"

#include <cstdlib>

#include "hc/hc_plugin.h"
#include "sp_words.h"

namespace simsppower {

namespace {

bool readMs(const char* name, int dflt, long lo, long hi, int* out, std::string* why) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        *out = dflt;
        return true;
    }
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    // Text without digits leaves end at its start, so *end catches it as it does "10x". A number
    // too big for long comes back as LONG_MAX or LONG_MIN and fails the range check. Both callers'
    // ranges fit an int, so the cast below loses nothing.
    if (*end != '\0' || v < lo || v > hi) {
        *why = std::string(name) + " is not a number of milliseconds from " + std::to_string(lo) +
               " to " + std::to_string(hi);
        return false;
    }
    *out = static_cast<int>(v);
    return true;
}

}  // namespace

bool readSettings(Settings* out, std::string* why) {
    // Filled locally, so *out is unchanged when any setting is refused.
    Settings s;
    if (!simsp::portSetting(&s.port)) {
        *why = std::string(simsp::kPortSetting) + " is not a port number";
        return false;
    }
    if (!readMs(HC_CALL_TIMEOUT_SETTING, HC_CALL_TIMEOUT_DEFAULT_MS, 1, 3600000, &s.callTimeoutMs,
                why) ||
        !readMs(kReconnectSetting, kDefaultReconnectMs, 10, 600000, &s.reconnectMs, why))
        return false;
    *out = s;
    return true;
}

}  // namespace simsppower
