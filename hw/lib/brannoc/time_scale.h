// The test time scale: the platform setting RMF_TIME_SCALE (from the environment) says how many
// times faster than real time the waits of the system run, so that tests take the Parts' waits
// of seconds in milliseconds. Unset, empty or anything but a positive number means 1.
#pragma once

#include <chrono>

namespace brannoc {

inline constexpr const char* kTimeScaleSetting = "RMF_TIME_SCALE";

// The scale in force (read at each call).
double timeScale();
// A nominal wait under the scale (at least 1 ms when nominal is not 0).
std::chrono::milliseconds scaled(std::chrono::milliseconds nominal);

}  // namespace brannoc
