// Small random models and an enumeration oracle for the region tests. A model splits numeric
// features on a small threshold grid (both < and <= on the same value) and, optionally, one
// categorical feature by category sets; its nodes are pushed children first, so no tree's nodes
// sit in the index range after its root.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "ir/ensemble.hpp"
#include "regions/box_ranges.hpp"
#include "support/float_util.hpp"
#include "test_bits.hpp"
#include "test_tree_bounds_nodes.hpp"

namespace vorqel::region_testing {

inline const double kNan = std::numeric_limits<double>::quiet_NaN();
using vorqel::kInf;

using testing_bits::bits;

// The box of the single row x: NaN entries missing, no grown codes.
inline RegionBox point_box(const std::vector<double>& x, std::size_t n_features) {
  RegionBox box;
  box.lo = x;
  box.hi = x;
  for (double v : x) box.is_missing.push_back(std::isnan(v) ? 1 : 0);
  box.grown_codes.assign(n_features, {});
  return box;
}

struct RandomModel {
  Ensemble ensemble;
  std::vector<std::uint8_t> missing_defined;  // per node
  std::vector<double> thresholds;             // every numeric threshold, ascending
};

// Features 0..n_numeric-1 are numeric; feature n_numeric (when `categorical`) takes codes 0..7.
inline RandomModel random_model(std::uint64_t seed, std::size_t n_numeric, bool categorical,
                                std::size_t n_trees, int depth) {
  std::mt19937_64 rng(seed);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const double grid[] = {-1.0, 0.0, 0.5, 1.0, 2.0, 3.0};
  const double leaves[] = {-2.0, -1.0, -0.5, 0.0, 0.25, 0.5, 1.0, 3.0};
  const std::size_t n_features = n_numeric + (categorical ? 1 : 0);
  testing_nodes::Nodes nodes;
  RandomModel m;
  std::function<std::uint32_t(int)> grow = [&](int d) -> std::uint32_t {
    if (d == 0 || pick(5) == 0) return nodes.leaf(leaves[pick(8)]);
    const std::size_t f = pick(n_features);
    const std::uint32_t l = grow(d - 1);
    const std::uint32_t r = grow(d - 1);
    if (f == n_numeric)
      return nodes.set_split(static_cast<std::int32_t>(f), rng() & 0xff, pick(2), l, r, 0.0);
    const double t = grid[pick(6)];
    m.thresholds.push_back(t);
    return nodes.split(static_cast<std::int32_t>(f), t, pick(2), pick(2), l, r);
  };
  std::vector<std::uint32_t> roots;
  for (std::size_t t = 0; t < n_trees; ++t) roots.push_back(grow(depth));
  std::vector<std::uint32_t> card(n_features, 0);
  if (categorical) card[n_numeric] = 8;
  m.ensemble = nodes.build(roots, 0.125 * static_cast<double>(pick(5)), n_features,
                           categorical ? card : std::vector<std::uint32_t>{});
  m.missing_defined.resize(m.ensemble.n_nodes());
  for (auto& d : m.missing_defined) d = pick(4) != 0 ? 1 : 0;
  std::sort(m.thresholds.begin(), m.thresholds.end());
  m.thresholds.erase(std::unique(m.thresholds.begin(), m.thresholds.end()), m.thresholds.end());
  return m;
}

// Values that meet every cell of [lo, hi] cut by the thresholds, plus a few drawn inside it.
inline std::vector<double> probe_values(double lo, double hi, const std::vector<double>& thresholds,
                                        std::mt19937_64& rng) {
  if (std::isnan(lo) || lo == hi) return {lo};
  std::vector<double> out{lo, hi};
  for (double t : thresholds) {
    for (double v : {std::nextafter(t, -kInf), t, std::nextafter(t, kInf)}) {
      if (v >= lo && v <= hi) out.push_back(v);
    }
  }
  const double a = std::isinf(lo) ? -1e300 : lo;
  const double b = std::isinf(hi) ? 1e300 : hi;
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int i = 0; i < 3; ++i) out.push_back(a + (b - a) * u(rng));
  return out;
}

// Calls `visit` on every row of the product of the per-feature value lists.
inline void for_each_row(const std::vector<std::vector<double>>& values,
                         const std::function<void(const std::vector<double>&)>& visit) {
  std::vector<double> row(values.size());
  std::function<void(std::size_t)> rec = [&](std::size_t i) {
    if (i == values.size()) return visit(row);
    for (double v : values[i]) {
      row[i] = v;
      rec(i + 1);
    }
  };
  rec(0);
}

}  // namespace vorqel::region_testing
