// Pieces the C++ benchmarks share: a generated model of complete trees, and the best of several
// timings (the machine is shared, so the least time is the least disturbed one).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>
#include <variant>
#include <vector>

#include "ir/ensemble.hpp"

namespace vorqel::bench {

// `trees` complete numeric trees of depth `depth` over `n_features`, thresholds 0..15, leaves in
// [-0.5, 0.5) divided by `leaf_divisor`; even trees split by x <= t, odd ones by x < t.
inline Ensemble complete_trees(std::uint64_t seed, std::size_t trees, int depth,
                               std::size_t n_features, double leaf_divisor = 1.0) {
  std::mt19937_64 rng(seed);
  std::vector<std::int32_t> feature;
  std::vector<double> threshold, value;
  std::vector<std::uint8_t> is_lt, missing_left;
  std::vector<std::uint32_t> left, right, roots;
  const std::size_t per_tree = (std::size_t{1} << (depth + 1)) - 1;
  for (std::size_t t = 0; t < trees; ++t) {
    const auto base = static_cast<std::uint32_t>(feature.size());
    roots.push_back(base);
    for (std::size_t i = 0; i < per_tree; ++i) {
      const bool leaf = i >= per_tree / 2;
      feature.push_back(leaf ? -1 : static_cast<std::int32_t>(rng() % n_features));
      left.push_back(leaf ? 0 : base + static_cast<std::uint32_t>(2 * i + 1));
      right.push_back(leaf ? 0 : base + static_cast<std::uint32_t>(2 * i + 2));
      value.push_back(leaf ? (static_cast<double>(rng() % 1000) / 1000 - 0.5) / leaf_divisor : 0.0);
      missing_left.push_back(rng() % 2);
      is_lt.push_back(t % 2);
      threshold.push_back(static_cast<double>(rng() % 16));
    }
  }
  auto r = build_ensemble(feature, threshold, is_lt, missing_left, left, right, value, roots, 0.5,
                          0, n_features);
  return std::move(std::get<Ensemble>(r));
}

// The least wall time of `reps` runs of `body`, in seconds.
template <class F>
double best_seconds(int reps, F&& body) {
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    body();
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

}  // namespace vorqel::bench
