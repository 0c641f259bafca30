// Wall-clock budgets: every solver measures its time budget the same way.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace vorqel {

// The clock of every time budget: monotonic.
using SearchClock = std::chrono::steady_clock;

// `ns` nanoseconds as seconds: whole seconds plus nanoseconds / 1e9.
inline double seconds_of_ns(std::int64_t ns) {
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

inline std::int64_t elapsed_ns(SearchClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SearchClock::now() - start).count();
}

// Whether the seconds since `start`, seconds_of_ns(elapsed_ns(start)), exceed budget_s, tested
// at every node of a search without the division: seconds_of_ns never decreases as the count
// grows, so the test is the count against the least count whose seconds exceed the budget,
// found once.
class TimeBudget {
 public:
  TimeBudget(SearchClock::time_point start, double budget_s) : start_(start), budget_s_(budget_s) {
    std::int64_t lo = 0, hi = std::int64_t{1} << 62;  // the answer lies in [lo, hi], hi for none
    if (!(seconds_of_ns(hi) > budget_s)) {
      first_over_ = std::numeric_limits<std::int64_t>::max();
      return;
    }
    while (lo < hi) {
      const std::int64_t mid = lo + (hi - lo) / 2;
      if (seconds_of_ns(mid) > budget_s) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    first_over_ = lo;
  }

  bool exceeded() const {
    const std::int64_t ns = elapsed_ns(start_);
    if (ns >= 0) return ns >= first_over_;
    return seconds_of_ns(ns) > budget_s_;
  }

 private:
  SearchClock::time_point start_;
  double budget_s_;
  std::int64_t first_over_ = 0;
};

}  // namespace vorqel
