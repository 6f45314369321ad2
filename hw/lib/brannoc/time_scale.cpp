// The test time scale (see time_scale.h).
#include "time_scale.h"

#include <cmath>
#include <cstdlib>

#include "hc/hc_plugin.h"

namespace brannoc {

// The text must be one whole number: no digits, trailing characters, an overflow to infinity, zero
// or a negative value all give 1.
double timeScale() {
    const char* text = std::getenv(kTimeScaleSetting);
    if (text == nullptr || *text == '\0') return 1.0;
    char* end = nullptr;
    double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(v) || v <= 0) return 1.0;
    return v;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds nominal) {
    if (nominal.count() <= 0) return nominal;
    double ms = static_cast<double>(nominal.count()) / timeScale();
    // The 1 ms floor keeps a short wait from vanishing: at scale 100, 2500 ms gives 25 and 5 ms
    // gives 1, not 0.
    return std::chrono::milliseconds(ms < 1.0 ? 1 : static_cast<long long>(std::llround(ms)));
}

std::chrono::steady_clock::time_point requestDeadline() {
    long long ms = HC_CALL_TIMEOUT_DEFAULT_MS;
    if (const char* text = std::getenv(HC_CALL_TIMEOUT_SETTING); text != nullptr && *text) {
        char* end = nullptr;
        long long v = std::strtoll(text, &end, 10);
        // Text without digits leaves end at its start, so the default stays.
        if (*end == '\0' && v > 0) ms = v;
    }
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

}  // namespace brannoc
