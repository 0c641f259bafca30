// Scoring through the compact layouts against a plain walk of the per-node lists, on random
// forests that mix every kind of tree the layouts treat apart: shallow and deep, balanced and
// lopsided, NaN sent either way, x <= t and x < t, x <= +inf, and category sets.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "ir/ensemble.hpp"

using namespace vorqel;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kThresholds[] = {-1.0, -0.0, 0.0, 0.5, 1.0, 2.0, kInf, -kInf};

struct Lists {
  std::vector<std::int32_t> feature;
  std::vector<double> threshold;
  std::vector<std::uint8_t> is_lt, missing_left;
  std::vector<std::uint32_t> left, right;
  std::vector<double> value;
  std::vector<std::int32_t> node_set;
};

struct Shape {
  int max_depth;
  unsigned leaf_odds;  // a node below the root is a leaf one time in leaf_odds
  bool sets;           // may split on the category set
  bool slow;           // may split on x <= +inf
};

// A random tree of at most `shape.max_depth` levels below `depth`; returns its root.
std::uint32_t grow(Lists& l, std::mt19937_64& rng, int depth, const Shape& shape,
                   std::size_t n_features) {
  const auto at = static_cast<std::uint32_t>(l.feature.size());
  const bool leaf = depth == shape.max_depth || (depth > 0 && rng() % shape.leaf_odds == 0);
  l.feature.push_back(leaf ? -1 : static_cast<std::int32_t>(rng() % n_features));
  l.threshold.push_back(kThresholds[rng() % std::size(kThresholds)]);
  l.is_lt.push_back(rng() % 2 || (!shape.slow && l.threshold.back() == kInf));
  l.missing_left.push_back(rng() % 2);
  l.left.push_back(0);
  l.right.push_back(0);
  l.value.push_back(leaf ? std::ldexp(static_cast<double>(rng() % 1000) - 500.0, -7) : 0.0);
  l.node_set.push_back(!leaf && shape.sets && rng() % 5 == 0 ? 0 : -1);
  if (!leaf) {
    const std::uint32_t a = grow(l, rng, depth + 1, shape, n_features);
    const std::uint32_t b = grow(l, rng, depth + 1, shape, n_features);
    l.left[at] = a;
    l.right[at] = b;
  }
  return at;
}

Ensemble forest(std::uint64_t seed, std::size_t n_features) {
  std::mt19937_64 rng(seed);
  Lists l;
  std::vector<std::uint32_t> roots;
  for (int t = 0; t < 48; ++t) {
    // Depths 0 to 11 reach past the deepest tree laid out complete; bushy and sparse trees,
    // with and without the splits that only the packed walk takes.
    const Shape shape{t % 12, t % 2 ? 4u : 24u, t % 7 == 3, t % 3 != 0};
    roots.push_back(grow(l, rng, 0, shape, n_features));
  }
  auto built = build_ensemble(l.feature, l.threshold, l.is_lt, l.missing_left, l.left, l.right,
                              l.value, roots, 0.125, 0, n_features);
  auto attached = attach_category_sets(std::move(std::get<Ensemble>(built)), l.node_set, {0, 1},
                                       {0b10110}, std::vector<std::uint32_t>(n_features, 0));
  return std::move(std::get<Ensemble>(attached));
}

double plain_score(const Ensemble& e, const double* row) {
  double s = e.base_score;
  for (std::uint32_t root : e.tree_roots) s = s + e.value[e.leaf_of(root, row)];
  return s;
}

}  // namespace

TEST(EnsembleLayouts, ScoresEqualAPlainWalkBitForBit) {
  const double nan = std::nan("");
  const double values[] = {-1.0,
                           -0.0,
                           0.0,
                           0.5,
                           1.0,
                           2.0,
                           3.0,
                           kInf,
                           -kInf,
                           nan,
                           std::nextafter(0.5, kInf),
                           std::nextafter(1.0, -kInf)};
  const std::size_t n_features = 5;
  std::size_t deep_flat = 0, deep_packed = 0;
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    const Ensemble e = forest(seed, n_features);
    for (std::size_t t = 0; t < e.n_trees(); ++t) {
      if (e.depth[t] <= 6) continue;
      ++(e.flat_trees[t].kind == FlatTree::kNotFlat ? deep_packed : deep_flat);
    }
    std::mt19937_64 rng(seed * 977);
    // 563 rows: whole and partial blocks and lane groups. NaN may fall in runs 1-4 of every 8
    // runs of 8 rows, so groups of 16 hold a NaN in their second half only, in both, in their
    // first half only, or in none.
    const std::size_t n_rows = 563;
    std::vector<double> data(n_rows * n_features);
    for (std::size_t r = 0; r < n_rows; ++r) {
      const std::size_t run = (r / 8) % 8;
      const bool nan_ok = run >= 1 && run <= 4;
      for (std::size_t f = 0; f < n_features; ++f) {
        double v = values[rng() % std::size(values)];
        if (std::isnan(v) && !nan_ok) v = 0.5;
        data[r * n_features + f] = v;
      }
    }
    const auto seq = raw_score_rows(e, data, n_rows, false);
    const auto par = raw_score_rows(e, data, n_rows, true);
    for (std::size_t r = 0; r < n_rows; ++r) {
      const double* row = data.data() + r * n_features;
      const auto want = std::bit_cast<std::uint64_t>(plain_score(e, row));
      const double one = raw_score_row(e, std::span<const double>(row, n_features));
      EXPECT_EQ(std::bit_cast<std::uint64_t>(seq[r]), want) << seed << " " << r;
      EXPECT_EQ(std::bit_cast<std::uint64_t>(par[r]), want) << seed << " " << r;
      EXPECT_EQ(std::bit_cast<std::uint64_t>(one), want) << seed << " " << r;
    }
  }
  // Trees deeper than 6 levels took both roads.
  EXPECT_GT(deep_flat, 0u);
  EXPECT_GT(deep_packed, 0u);
}

TEST(EnsembleLayouts, ShallowTreesWithoutSlowSplitsAreLaidOutComplete) {
  // Tree 0: a lopsided depth-2 tree; tree 1: a single leaf; tree 2: x <= +inf, a slow split.
  auto built = build_ensemble({0, -1, 1, -1, -1, -1, 0, -1, -1}, {1.0, 0, 2.0, 0, 0, 0, kInf, 0, 0},
                              {1, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 1, 0, 0, 0, 0, 0, 0},
                              {1, 0, 3, 0, 0, 0, 7, 0, 0}, {2, 0, 4, 0, 0, 0, 8, 0, 0},
                              {0, 1.0, 0, 2.0, 3.0, 4.0, 0, 5.0, 6.0}, {0, 5, 6}, 0.0, 0, 2);
  const Ensemble e = std::move(std::get<Ensemble>(built));
  ASSERT_EQ(e.flat_trees.size(), 3u);
  EXPECT_EQ(e.flat_trees[0].kind, FlatTree::kAnyMissingLeft);
  EXPECT_EQ(e.flat_trees[0].depth, 2u);
  EXPECT_EQ(e.flat_trees[1].kind, FlatTree::kNoMissingLeft);
  EXPECT_EQ(e.flat_trees[1].depth, 0u);
  EXPECT_EQ(e.flat_trees[2].kind, FlatTree::kNotFlat);
  // The padded leaf 1.0 fills both leaves under the left side.
  EXPECT_EQ(e.flat_leaves, (std::vector<double>{1.0, 1.0, 2.0, 3.0, 4.0}));
  const double nan = std::nan("");
  EXPECT_EQ(raw_score_row(e, std::vector<double>{0.0, nan}), 1.0 + 4.0 + 5.0);
  EXPECT_EQ(raw_score_row(e, std::vector<double>{1.0, nan}), 2.0 + 4.0 + 5.0);
  EXPECT_EQ(raw_score_row(e, std::vector<double>{1.0, 2.5}), 3.0 + 4.0 + 5.0);
  EXPECT_EQ(raw_score_row(e, std::vector<double>{nan, 2.5}), 3.0 + 4.0 + 6.0);
}
