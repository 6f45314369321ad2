// Time in the plug-in: the test time scale and the bound of a request.
//
// The test time scale is the platform setting RMF_TIME_SCALE (from the environment): how many
// times faster than real time the waits of the system run, so that tests take the system's waits
// of seconds in milliseconds. Unset, empty or anything but a positive number means 1.
//
// Every call of a plug-in returns within the setting HC_CALL_TIMEOUT_MS (the plug-in
// contract); a request's deadline is that long after it came in.
#pragma once

#include <chrono>

namespace brannoc {

inline constexpr const char* kTimeScaleSetting = "RMF_TIME_SCALE";

// The scale in force (read at each call).
double timeScale();
// A nominal wait under the scale (at least 1 ms when nominal is not 0).
std::chrono::milliseconds scaled(std::chrono::milliseconds nominal);

// The deadline of a request that comes in now: HC_CALL_TIMEOUT_MS milliseconds (a positive
// number; otherwise, and when unset, the contract's default) from now.
std::chrono::steady_clock::time_point requestDeadline();

}  // namespace brannoc
