// Wall-clock budgets: every solver measures its time budget the same way.
#pragma once

#include <chrono>

namespace vorqel {

// The clock of every time budget: monotonic.
using SearchClock = std::chrono::steady_clock;

// Seconds since `start`, as whole seconds plus nanoseconds / 1e9.
inline double elapsed_seconds(SearchClock::time_point start) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(SearchClock::now() - start).count();
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

}  // namespace vorqel
