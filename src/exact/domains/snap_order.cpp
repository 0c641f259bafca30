// CPython's float hash, the probing of its 8-slot set table, and its list sort on at most three
// keys, reproduced step for step: the order among candidates at equal distance (and around NaN
// distances, which compare neither less nor greater) is whatever CPython would list.
#include "exact/domains/snap_order.hpp"

#include <cmath>
#include <utility>

#include "support/errors.hpp"

namespace vorqel {
namespace {

constexpr std::uint64_t kModulus = (std::uint64_t{1} << 61) - 1;
constexpr std::uint64_t kInfHash = 314159;

// CPython's list sort for at most three keys: one natural run (reversed when strictly
// descending), then binary insertion of the rest, comparing with < only.
void python_sort(double* keys, double* values, std::size_t n) {
  if (n < 2) return;
  std::size_t run = 2;
  if (keys[1] < keys[0]) {
    while (run < n && keys[run] < keys[run - 1]) ++run;
    for (std::size_t a = 0, b = run - 1; a < b; ++a, --b) {
      std::swap(keys[a], keys[b]);
      std::swap(values[a], values[b]);
    }
  } else {
    while (run < n && !(keys[run] < keys[run - 1])) ++run;
  }
  for (std::size_t start = run; start < n; ++start) {
    const double key = keys[start];
    const double value = values[start];
    std::size_t l = 0;
    std::size_t r = start;
    do {
      const std::size_t p = l + ((r - l) >> 1);
      if (key < keys[p]) {
        r = p;
      } else {
        l = p + 1;
      }
    } while (l < r);
    for (std::size_t i = start; i > l; --i) {
      keys[i] = keys[i - 1];
      values[i] = values[i - 1];
    }
    keys[l] = key;
    values[l] = value;
  }
}

}  // namespace

std::uint64_t float_hash(double v) {
  if (v == 0.0 || std::isnan(v)) return 0;
  if (std::isinf(v)) return v > 0 ? kInfHash : std::uint64_t{0} - kInfHash;
  int e = 0;
  double m = std::frexp(v, &e);
  const bool negative = m < 0;
  m = std::fabs(m);
  std::uint64_t x = 0;
  while (m != 0.0) {
    x = ((x << 28) & kModulus) | (x >> 33);
    m *= 268435456.0;  // 2^28
    e -= 28;
    const auto y = static_cast<std::uint64_t>(m);
    m -= static_cast<double>(y);
    x += y;
    if (x >= kModulus) x -= kModulus;
  }
  e = e >= 0 ? e % 61 : 60 - ((-1 - e) % 61);
  x = ((x << e) & kModulus) | (x >> (61 - e));
  if (negative) x = std::uint64_t{0} - x;
  if (x == ~std::uint64_t{0}) x -= 1;  // -1 is reserved for errors: -2 instead
  return x;
}

SnapOrder order_snap_candidates(std::span<const double> candidates, double reference) {
  if (candidates.size() > 3) throw InternalError("at most three snap candidates");
  double distinct[3];
  std::size_t n = 0;
  for (double c : candidates) {
    bool seen = false;
    for (std::size_t i = 0; i < n; ++i) seen = seen || distinct[i] == c;
    if (!seen) distinct[n++] = c;
  }
  // CPython's smallest set table; three keys never make it grow.
  int slot_of[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint64_t h = float_hash(distinct[k]);
    std::uint64_t perturb = h;
    std::size_t i = h & 7;
    while (slot_of[i] >= 0) {
      perturb >>= 5;
      i = (5 * i + 1 + perturb) & 7;
    }
    slot_of[i] = static_cast<int>(k);
  }
  SnapOrder out;
  double keys[3];
  for (int s : slot_of) {
    if (s < 0) continue;
    out.values[out.count] = distinct[s];
    keys[out.count] = std::fabs(distinct[s] - reference);
    ++out.count;
  }
  python_sort(keys, out.values.data(), out.count);
  return out;
}

}  // namespace vorqel
