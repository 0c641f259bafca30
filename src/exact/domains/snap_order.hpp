// The order in which the snapping candidates of a cell representative are tried. It must be
// the iteration order of a CPython set of the candidates (so CPython's float hash and the
// probing of its smallest, 8-slot table), stably sorted by distance to the unsnapped value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vorqel {

// CPython's hash of a float as an unsigned 64-bit value (a negative hash in two's
// complement); every NaN hashes to 0.
std::uint64_t float_hash(double v);

// At most three candidates, in the order they are to be tried; no allocation.
struct SnapOrder {
  std::array<double, 3> values{};
  std::size_t count = 0;

  std::size_t size() const { return count; }
  const double* begin() const { return values.data(); }
  const double* end() const { return values.data() + count; }
  double operator[](std::size_t i) const { return values[i]; }
};

// The candidates (at most three; more throws InternalError) without == duplicates, in set
// order, then stably sorted by |c - reference| (a NaN distance keeps its place).
SnapOrder order_snap_candidates(std::span<const double> candidates, double reference);

}  // namespace vorqel
