// The log of recurring conditions (see throttled_log.h).
#include "throttled_log.h"

#include <utility>

namespace nimba::wbxd {

// Holds back repeats of a log line by keeping, per condition, the time of its last written line
// and a count of the repeats dropped since. note() alone reads and changes that state, and hands
// finished lines to the sink passed in here.
ThrottledLog::ThrottledLog(std::chrono::milliseconds interval, Sink sink)
    : interval_(interval), sink_(std::move(sink)) {}

bool ThrottledLog::note(const std::string& condition, const std::string& text,
                        Clock::time_point now) {
    auto [it, first] = states_.try_emplace(condition);
    State& s = it->second;
    // A new entry is written whatever its default time says. With an interval of 1000 ms, notes at
    // 0, 300, 700 and 1000 ms write the first, count two, then write the fourth with "(2 more
    // since the last report)", since 1000 - 0 is not below 1000.
    if (!first && now - s.last < interval_) {
        // The time of the last line stays as it was, so a condition that repeats without pause
        // still gets a line once per interval instead of being put off forever.
        ++s.suppressed;
        return false;
    }
    std::string line = text;
    if (s.suppressed > 0) {
        line += " (" + std::to_string(s.suppressed) + " more since the last report)";
    }
    // The state is brought up to date before the sink runs, so a sink that throws leaves the
    // condition throttled and its count already cleared.
    s.last = now;
    s.suppressed = 0;
    sink_(line);
    return true;
}

}  // namespace nimba::wbxd
