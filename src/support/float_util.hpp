// Floating-point helpers shared by every subsystem: the IEEE total order, single-precision
// steps and saturating conversions. Everything here is exact; nothing depends on rounding mode
// beyond the default round-to-nearest.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace vorqel {

inline constexpr double kInf = std::numeric_limits<double>::infinity();

// Key whose signed integer order is the IEEE 754 totalOrder of doubles:
// -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN.
inline std::int64_t total_order_key(double v) {
  auto bits = std::bit_cast<std::int64_t>(v);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

inline bool total_order_less(double a, double b) {
  return total_order_key(a) < total_order_key(b);
}

// Whether two doubles are the same bit pattern: NaNs by payload, -0.0 apart from +0.0.
inline bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Truncates toward zero and saturates to the int64 range; NaN gives 0.
inline std::int64_t saturating_to_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// The category code a value stands for: a finite non-negative integer (-0.0 is code 0).
// Returns false for negative, fractional, infinite and NaN values.
inline bool category_code(double v, std::uint64_t& code) {
  std::int64_t c = saturating_to_i64(v);
  if (c < 0 || static_cast<double>(c) != v) return false;
  code = static_cast<std::uint64_t>(c);
  return true;
}

}  // namespace vorqel
