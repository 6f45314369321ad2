// A log that writes each condition at most once per interval, so that a peer repeating what
// provokes a line (connecting while descriptors are out, connecting over a limit, sending more
// than the input budget) cannot flood the log. The first occurrence is written at once; later
// ones within the interval are counted, and the count goes with the next line written for that
// condition.
//
// Not thread-safe: wbxd uses it from its one I/O thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

namespace nimba::wbxd {

class ThrottledLog {
  public:
    using Clock = std::chrono::steady_clock;
    using Sink = std::function<void(const std::string&)>;

    ThrottledLog(std::chrono::milliseconds interval, Sink sink);

    // Writes text for condition unless a line for it was written less than the interval before
    // now. True when written.
    bool note(const std::string& condition, const std::string& text, Clock::time_point now);
    bool note(const std::string& condition, const std::string& text) {
        return note(condition, text, Clock::now());
    }

  private:
    struct State {
        Clock::time_point last;
        uint64_t suppressed = 0;
    };
    std::chrono::milliseconds interval_;
    Sink sink_;
    std::unordered_map<std::string, State> states_;
};

}  // namespace nimba::wbxd
