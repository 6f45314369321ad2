// The pause before a node whose link failed is tried again: the first pause after the first
// failure, twice the last one after each further failure in a row, never more than the cap; a
// link that comes up starts it over. A node that was down a short while is found again as
// soon as before, one that stays down costs less and less.
//
// Each pause handed out is shortened at random by up to a quarter, so that nodes that failed
// together (all of them, when the first domain session opens) drift apart rather than being
// tried again in one burst after every pause.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>

namespace nimba::wbxd {

class RetryPause {
  public:
    using ms = std::chrono::milliseconds;

    RetryPause(ms first, ms cap) : first_(first), cap_(std::max(first, cap)) {}

    // One more failure in a row: the pause before the next try, before shortening.
    ms failed() {
        last_ = failures_ == 0 ? first_ : std::min(cap_, last_ * 2);
        ++failures_;
        return last_;
    }
    // The same, shortened at random by up to a quarter.
    template <typename Random>
    ms failed(Random& random) {
        ms full = failed();
        std::uniform_int_distribution<int64_t> cut(0, full.count() / 4);
        return full - ms(cut(random));
    }
    void succeeded() {
        failures_ = 0;
        last_ = ms(0);
    }
    uint32_t failures() const { return failures_; }

  private:
    ms first_;
    ms cap_;
    ms last_{0};
    uint32_t failures_ = 0;
};

}  // namespace nimba::wbxd
