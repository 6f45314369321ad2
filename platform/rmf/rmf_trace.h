// The framework's own trace lines (component "_RMF"). Used for what the framework cannot
// answer to anyone (an operation of a schedule that threw, a sink that failed); never given a
// command line, an argument of a command or a secret.
#pragma once

namespace ostrel_rmf::detail {

// One printf-style line.
void rmfTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Applies a daemon's level string ("component:category=level,...") to the whole process.
void applyTraceLevels(const char* levels);

}  // namespace ostrel_rmf::detail
