// Wall-clock budgets: every solver measures its time budget the same way.
#pragma once

#include <chrono>

namespace vorqel {

// Seconds since `start`, as whole seconds plus nanoseconds / 1e9.
inline double elapsed_seconds(std::chrono::steady_clock::time_point start) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

}  // namespace vorqel
