#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "constraints/constraint_set.hpp"
#include "ir/ensemble.hpp"
#include "regions/box_ranges.hpp"
#include "support/errors.hpp"
#include "test_region_fixtures.hpp"
#include "test_tree_bounds_nodes.hpp"

using namespace vorqel;
using namespace vorqel::region_testing;
using vorqel::testing_nodes::Nodes;

namespace {

bool same_bits(const TreeRange& a, const TreeRange& b) {
  return a.known == b.known && bits(a.min) == bits(b.min) && bits(a.max) == bits(b.max);
}

void expect_same_ranges(const TreeRanges& a, const TreeRanges& b) {
  ASSERT_EQ(a.ranges.size(), b.ranges.size());
  for (std::size_t t = 0; t < a.ranges.size(); ++t) {
    EXPECT_TRUE(same_bits(a.ranges[t], b.ranges[t])) << "tree " << t;
  }
}

// One split on feature 0 with leaves 1 (left) and 2 (right).
struct OneSplit {
  Ensemble e;
  std::vector<std::uint8_t> md{1, 1, 1};
  OneSplit(double t, bool lt) {
    Nodes n;
    std::uint32_t l = n.leaf(1.0), r = n.leaf(2.0);
    std::uint32_t root = n.split(0, t, lt, false, l, r);
    e = n.build({root}, 0.0, 1);
  }
};

TEST(RegionRanges, NumericAndCodeRouting) {
  struct Case {
    double lo, hi, t;
    bool lt;
    std::vector<std::uint32_t> codes;
    double min, max;
    std::uint64_t straddles;
  };
  const Case cases[] = {
      {3, 3, 3, true, {}, 2, 2, 0},   // lo >= t goes right under <
      {3, 3, 3, false, {}, 1, 1, 0},  // t >= hi goes left under <=
      {1, 3, 3, true, {}, 1, 2, 1},   // 3 is not below 3
      {1, 3, 3, false, {}, 1, 1, 0},
      {1, kNan, 3, true, {}, 1, 2, 1},     // a NaN end never goes left
      {4, 4, 3.5, true, {2, 5}, 1, 2, 1},  // codes straddle, lo is not read
      {9, 9, 3, false, {2, 3}, 1, 1, 0},
      {0, 0, kNan, true, {}, 1, 2, 1},   // interval against a NaN threshold
      {0, 0, kNan, true, {1}, 2, 2, 0},  // a code against a NaN threshold goes right
  };
  for (const Case& c : cases) {
    OneSplit s(c.t, c.lt);
    RegionBox box = point_box({c.lo}, 1);
    box.hi[0] = c.hi;
    box.grown_codes[0] = c.codes;
    std::vector<std::uint64_t> counts(1, 0);
    TreeRange r = compute_tree_box_range(s.e, s.md, 2, box, &counts);
    EXPECT_TRUE(r.known);
    EXPECT_EQ(r.min, c.min) << c.lo << ".." << c.hi << " t=" << c.t;
    EXPECT_EQ(r.max, c.max) << c.lo << ".." << c.hi << " t=" << c.t;
    EXPECT_EQ(counts[0], c.straddles) << c.lo << ".." << c.hi << " t=" << c.t;
  }
}

// A pinned value at a set split routes as raw scoring routes it: a fractional, negative or
// infinite value goes right even when its truncated code is in the set.
TEST(RegionRanges, PinnedValueAtSetSplitFollowsRowRouting) {
  Nodes n;
  std::uint32_t l = n.leaf(1.0), r = n.leaf(2.0);
  std::uint32_t root = n.set_split(0, 0b101, false, l, r, 0.0);  // codes 0 and 2 go left
  Ensemble e = n.build({root}, 0.0, 1, {4});
  std::vector<std::uint8_t> md(3, 1);
  for (double v : {0.0, -0.0, 2.0, 2.5, -1.0, 1.0, kInf, -kInf, 4e9}) {
    RegionBox box = point_box({v}, 1);
    TreeRange got = compute_tree_box_range(e, md, root, box);
    const double want = raw_score_row(e, std::vector<double>{v});
    EXPECT_EQ(got.min, want) << v;
    EXPECT_EQ(got.max, want) << v;
  }
  RegionBox wide = point_box({0.0}, 1);
  wide.hi[0] = 0.5;  // code 0 goes left, 0.25 goes right
  TreeRange both = compute_tree_box_range(e, md, root, wide);
  EXPECT_EQ(both.min, 1.0);
  EXPECT_EQ(both.max, 2.0);
}

TEST(RegionRanges, MissingFeatureAndUnresolvedSubtrees) {
  // Root splits on x0 (straddled); its left child tests missing x1, its right child straddles x0.
  Nodes n;
  std::uint32_t a = n.leaf(1.0), b = n.leaf(2.0), c = n.leaf(3.0), d = n.leaf(4.0);
  std::uint32_t left = n.split(1, 0.0, true, true, a, b);
  std::uint32_t right = n.split(0, 5.0, true, false, c, d);
  std::uint32_t root = n.split(0, 1.0, true, false, left, right);
  Ensemble e = n.build({root}, 0.0, 2);
  RegionBox box = point_box({0.0, kNan}, 2);
  box.hi[0] = 9.0;
  box.lo[1] = 100.0;  // never read for a missing feature
  box.hi[1] = -100.0;

  std::vector<std::uint8_t> md(e.n_nodes(), 1);
  std::vector<std::uint64_t> counts(2, 0);
  TreeRange r = compute_tree_box_range(e, md, root, box, &counts);
  EXPECT_TRUE(r.known);
  EXPECT_EQ(r.min, 1.0);  // missing goes left at `left`
  EXPECT_EQ(r.max, 4.0);
  EXPECT_EQ(counts[0], 2u);

  md[left] = 0;
  counts.assign(2, 0);
  r = compute_tree_box_range(e, md, root, box, &counts);
  EXPECT_FALSE(r.known);
  EXPECT_EQ(counts[0], 1u) << "the right subtree's straddles are not counted";
  TreeRanges ranges = init_tree_ranges(e, md, box);
  EXPECT_FALSE(certify_box(e, ranges, nullptr, nullptr, 0.0, -kInf, kInf, {}, box.lo, box));

  // A short missing-flag list is an index error, met only at a missing feature.
  std::vector<std::uint8_t> short_md(left, 1);
  EXPECT_THROW(compute_tree_box_range(e, short_md, root, box), InternalError);
  EXPECT_THROW(compute_tree_box_range(e, md, 99, box), InternalError);
}

// A NaN leaf on either side of a straddled split makes the range NaN, so it never certifies.
TEST(RegionRanges, NanLeafNeverCertifies) {
  for (bool nan_right : {false, true}) {
    Nodes n;
    std::uint32_t l = n.leaf(nan_right ? 1.0 : kNan), r = n.leaf(nan_right ? kNan : 1.0);
    std::uint32_t root = n.split(0, 0.0, true, false, l, r);
    Ensemble e = n.build({root}, 0.0, 1);
    std::vector<std::uint8_t> md(3, 1);
    RegionBox box = point_box({-1.0}, 1);
    box.hi[0] = 1.0;
    TreeRanges ranges = init_tree_ranges(e, md, box);
    EXPECT_FALSE(certify_box(e, ranges, nullptr, nullptr, 0.0, -kInf, kInf, {}, box.lo, box))
        << nan_right;
  }
}

TEST(RegionRanges, CertifyScoresAndIsolation) {
  Nodes n;
  std::uint32_t l = n.leaf(-1.0), r = n.leaf(2.0);
  std::uint32_t root = n.split(0, 0.0, true, false, l, r);
  std::uint32_t single = n.leaf(0.5);
  Ensemble e = n.build({root, single}, 1.0, 1);
  std::vector<std::uint8_t> md(e.n_nodes(), 1);
  RegionBox box = point_box({-1.0}, 1);
  box.hi[0] = 1.0;  // scores 0.5 and 3.5
  TreeRanges ranges = init_tree_ranges(e, md, box);
  EXPECT_TRUE(ranges.index.trees_of_feature[0] == std::vector<std::uint64_t>{0});
  // A bound crossed by an ordered comparison refuses every larger box too; a NaN one may not.
  constexpr BoxVerdict kYes = BoxVerdict::Certified, kNo = BoxVerdict::Refused,
                       kNever = BoxVerdict::RefusedForGood;
  struct Case {
    double lo_t, hi_t;
    BoxVerdict verdict;
  };
  for (Case c : {Case{0.5, 3.5, kYes}, Case{0.6, 3.5, kNever}, Case{0.5, 3.4, kNever},
                 Case{kNan, 3.5, kNo}, Case{0.5, kNan, kNo}, Case{-kInf, kInf, kYes}}) {
    EXPECT_EQ(judge_box(e, ranges, nullptr, nullptr, 0.0, c.lo_t, c.hi_t, {}, box.lo, box),
              c.verdict)
        << c.lo_t << " " << c.hi_t;
    EXPECT_EQ(certify_box(e, ranges, nullptr, nullptr, 0.0, c.lo_t, c.hi_t, {}, box.lo, box),
              c.verdict == kYes);
  }
  // Isolation: only the sum of the mins counts (1 - 1 + 0.5 = 0.5).
  for (auto [mtp, verdict] : {std::pair{0.5, kYes}, {0.6, kNever}, {kNan, kNo}}) {
    EXPECT_EQ(judge_box(e, ranges, &e, &ranges, mtp, -kInf, kInf, {}, box.lo, box), verdict) << mtp;
  }
  // An unresolved tree stays unresolved over every larger box.
  RegionBox missing = box;
  missing.is_missing[0] = 1;
  std::vector<std::uint8_t> undefined(e.n_nodes(), 0);
  TreeRanges unresolved = init_tree_ranges(e, undefined, missing);
  EXPECT_EQ(judge_box(e, unresolved, nullptr, nullptr, 0.0, -kInf, kInf, {}, box.lo, missing),
            kNever);
  // No trees: the base score itself is compared with both ends.
  Ensemble empty = Nodes{}.build({}, 2.0, 1);
  Nodes one;
  one.leaf(0.0);
  Ensemble bare = one.build({}, 2.0, 1);
  TreeRanges none = init_tree_ranges(bare, {}, box);
  EXPECT_TRUE(none.ranges.empty());
  EXPECT_TRUE(certify_box(bare, none, nullptr, nullptr, 0.0, 2.0, 2.0, {}, box.lo, box));
  EXPECT_FALSE(certify_box(bare, none, nullptr, nullptr, 0.0, 2.5, 3.0, {}, box.lo, box));
  (void)empty;
}

TEST(RegionRanges, LinearOverBox) {
  auto lc = [](std::vector<std::uint32_t> idx, std::vector<double> coefs, std::uint8_t op,
               double rhs, std::uint8_t policy = 0) {
    return LinearConstraint{std::move(idx), std::move(coefs), op, rhs, policy};
  };
  struct Case {
    LinearConstraint c;
    std::vector<double> x, lo, hi;
    bool holds;
  };
  const Case cases[] = {
      {lc({0, 1}, {2, -1}, 0, 4), {0, 0}, {0, -2}, {1, 0}, true},  // S_max = 4
      {lc({0, 1}, {2, -1}, 0, 3.9), {0, 0}, {0, -2}, {1, 0}, false},
      {lc({0, 1}, {2, -1}, 1, 0.5), {0, 0}, {0, -2}, {1, 0}, false},  // S_min = 0
      {lc({0, 1}, {2, -1}, 1, 0), {0, 0}, {0, -2}, {1, 0}, true},
      {lc({0}, {1}, 2, 1), {1}, {1}, {1}, true},     // equality at a point
      {lc({0}, {1}, 2, 1), {1}, {1}, {1.5}, false},  // over an interval
      {lc({0}, {1}, 2, 1), {1}, {1}, {1 + 1e-10}, true},
      {lc({0, 1}, {1, 1}, 0, -100, 0), {kNan, 0}, {0, 0}, {9, 9}, true},  // NaN member
      {lc({0, 1}, {1, 1}, 0, 100, 1), {0, kNan}, {0, 0}, {9, 9}, false},
      {lc({0}, {0}, 0, 1), {0}, {-kInf}, {0}, false},    // 0 * -inf
      {lc({0}, {0}, 0, 1, 1), {0}, {0}, {kInf}, false},  // 0 * +inf: that row fails
      {lc({}, {}, 1, 0.5), {}, {}, {}, false},           // no terms: 0 >= 0.5
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(linear_holds_on_box(c.c, c.x, c.lo, c.hi), c.holds) << "case " << i;
  }
  // Members beyond the row or without coefficients are index errors.
  std::vector<double> x{0.0};
  EXPECT_THROW(linear_holds_on_box(lc({3}, {1}, 0, 0), x, x, x), InternalError);
  EXPECT_THROW(linear_holds_on_box(lc({0}, {}, 0, 0), x, x, x), InternalError);
}

// Grown codes of a categorical feature are rows of the box for its linear constraints.
TEST(RegionRanges, LinearSeesGrownCodes) {
  Ensemble e = Nodes{}.build({}, 0.0, 2);
  RegionBox box = point_box({1.0, 0.0}, 2);
  box.grown_codes[0] = {1, 4, 2};
  std::vector<LinearConstraint> linear{{{0, 1}, {1.0, 1.0}, 0, 3.0, 0}};
  TreeRanges ranges = init_tree_ranges(e, {}, box);
  EXPECT_FALSE(certify_box(e, ranges, nullptr, nullptr, 0.0, -kInf, kInf, linear, box.lo, box));
  box.grown_codes[0] = {1, 3, 2};
  EXPECT_TRUE(certify_box(e, ranges, nullptr, nullptr, 0.0, -kInf, kInf, linear, box.lo, box));
}

// Every row of a certified box scores inside the target; every tree's leaf lies in its range;
// refreshing after a change equals recomputing, whether every tree of the feature is walked or,
// after a face move, only those with a threshold the face crossed; undo restores every bit.
// Every tenth model has enough cuts per feature that its face moves also sort them and bisect.
TEST(RegionRanges, RandomBoxesAgainstEnumeration) {
  std::mt19937_64 rng(7);
  int certified = 0, refused = 0;
  for (std::uint64_t seed = 0; seed < 300; ++seed) {
    const bool many = seed % 10 == 9;
    RandomModel m = random_model(seed, 2, true, many ? 60 : 1 + seed % 5, 3);
    const Ensemble& e = m.ensemble;
    std::vector<double> x{static_cast<double>(rng() % 5) - 1.5, static_cast<double>(rng() % 4),
                          static_cast<double>(rng() % 8)};
    if (seed % 7 == 0) x[1] = kNan;
    RegionBox box = point_box(x, 3);
    TreeRanges ranges = init_tree_ranges(e, m.missing_defined, box);
    RangeUndoLog undo;
    BoxWalker walker(e, m.missing_defined, ranges.index.shared);
    for (int step = 0; step < (many ? 16 : 6); ++step) {
      const std::size_t f = rng() % 3;
      const RegionBox before_box = box;
      const TreeRanges before = ranges;
      const bool up = rng() % 2 != 0;
      if (f == 2) {
        box.grown_codes[2].push_back(static_cast<std::uint32_t>(rng() % 8));
      } else if (up) {
        box.hi[f] += static_cast<double>(rng() % 3) + 0.5 * static_cast<double>(rng() % 2);
      } else {
        box.lo[f] = rng() % 4 == 0 ? -kInf : box.lo[f] - static_cast<double>(rng() % 3);
      }
      if (f == 2 || seed % 2 == 0) {
        refresh_tree_ranges(ranges, e, m.missing_defined, f, box, undo);
      } else {
        const double from = up ? before_box.hi[f] : before_box.lo[f];
        refresh_face_ranges(ranges, walker, f, from, up ? box.hi[f] : box.lo[f], box, undo);
      }
      expect_same_ranges(ranges, init_tree_ranges(e, m.missing_defined, box));
      if (rng() % 3 == 0) {
        restore_tree_ranges(ranges, undo);
        box = before_box;
        expect_same_ranges(ranges, before);
      }
      // The running sums kept from step to step judge as summing afresh does.
      const double center = raw_score_row(e, x);
      for (double w : {0.0, 0.5, 2.0}) {
        ASSERT_EQ(
            judge_box_kept(e, ranges, nullptr, nullptr, 0.0, center - w, center + w, {}, x, box),
            judge_box(e, ranges, nullptr, nullptr, 0.0, center - w, center + w, {}, x, box))
            << "seed " << seed;
      }
    }
    std::vector<std::vector<double>> values;
    for (std::size_t f = 0; f < 2; ++f) {
      values.push_back(box.is_missing[f] ? std::vector<double>{kNan}
                                         : probe_values(box.lo[f], box.hi[f], m.thresholds, rng));
    }
    values.push_back({});
    for (std::uint32_t c : box.grown_codes[2]) values[2].push_back(c);
    if (values[2].empty()) values[2].push_back(box.lo[2]);

    const double center = raw_score_row(e, x);
    const double lo_t = center - 0.25 * static_cast<double>(rng() % 12);
    const double hi_t = center + 0.25 * static_cast<double>(rng() % 12);
    const bool ok = certify_box(e, ranges, nullptr, nullptr, 0.0, lo_t, hi_t, {}, x, box);
    (ok ? certified : refused)++;
    for_each_row(values, [&](const std::vector<double>& row) {
      for (std::size_t t = 0; t < e.n_trees(); ++t) {
        if (!ranges.ranges[t].known) continue;
        const double leaf = e.value[e.leaf_of(e.tree_roots[t], row.data())];
        ASSERT_TRUE(leaf >= ranges.ranges[t].min && leaf <= ranges.ranges[t].max)
            << "seed " << seed << " tree " << t;
      }
      if (ok) {
        const double s = raw_score_row(e, row);
        ASSERT_TRUE(s >= lo_t && s <= hi_t) << "seed " << seed << " score " << s;
      }
    });
  }
  EXPECT_GT(certified, 20);
  EXPECT_GT(refused, 20);
}

// Trees listed by their child links: a repeated root, and a tree whose split nodes are stored
// before its root, are both refreshed when their feature moves.
TEST(RegionRanges, TreeListsFollowChildLinks) {
  Nodes n;
  std::uint32_t a = n.leaf(1.0), b = n.leaf(2.0);
  std::uint32_t inner = n.split(1, 0.0, true, false, a, b);  // stored before both roots
  std::uint32_t root0 = n.split(0, 5.0, true, false, inner, n.leaf(3.0));
  std::uint32_t root1 = n.leaf(0.0);
  Ensemble e = n.build({root1, root0, root0}, 0.0, 2);
  std::vector<std::uint8_t> md(e.n_nodes(), 1);
  RegionBox box = point_box({0.0, -1.0}, 2);
  TreeRanges ranges = init_tree_ranges(e, md, box);
  EXPECT_TRUE(ranges.index.trees_of_feature[0] == (std::vector<std::uint64_t>{1, 2}));
  EXPECT_TRUE(ranges.index.trees_of_feature[1] == (std::vector<std::uint64_t>{1, 2}));
  box.hi[1] = 1.0;
  RangeUndoLog undo;
  refresh_tree_ranges(ranges, e, md, 1, box, undo);
  expect_same_ranges(ranges, init_tree_ranges(e, md, box));
  EXPECT_EQ(undo.size(), 2u);
  EXPECT_THROW(refresh_tree_ranges(ranges, e, md, 2, box, undo), InternalError);
}

}  // namespace

namespace {

// A degenerate tree: a chain of 200,000 splits through left children, every one straddled.
TEST(RegionRanges, DeepChainOfStraddledSplits) {
  Nodes n;
  std::uint32_t node = n.leaf(0.0);
  const std::uint32_t depth = 200000;
  for (std::uint32_t i = 0; i < depth; ++i) {
    node =
        n.split(0, static_cast<double>(i), true, false, node, n.leaf(static_cast<double>(i + 1)));
  }
  Ensemble e = n.build({node}, 0.0, 1);
  std::vector<std::uint8_t> md(e.n_nodes(), 1);
  RegionBox box = point_box({-kInf}, 1);
  box.hi[0] = kInf;
  std::vector<std::uint64_t> counts(1, 0);
  TreeRange r = compute_tree_box_range(e, md, node, box, &counts);
  EXPECT_EQ(r.min, 0.0);
  EXPECT_EQ(r.max, static_cast<double>(depth));
  EXPECT_EQ(counts[0], depth);
}

}  // namespace

namespace {

// Thirty splits whose two links both lead to the next one: 31 nodes but 2^30 root-to-leaf
// paths. Each node is walked at most twice (once, and once more found already walked), each
// straddled split counted once, and the range is that of walking every path.
TEST(RegionRanges, SharedSubtreesAreWalkedOnce) {
  Nodes n;
  std::uint32_t node = n.split(1, 0.0, true, false, n.leaf(-1.0), n.leaf(2.0));
  const std::uint32_t links = 30;
  for (std::uint32_t i = 0; i < links; ++i) node = n.split(0, i, true, false, node, node);
  // A second root, a plain tree over the same values, gives the range by another road.
  std::uint32_t plain = n.split(1, 0.0, true, false, n.leaf(-1.0), n.leaf(2.0));
  plain = n.split(0, 0.0, true, false, plain, n.leaf(-1.0));
  Ensemble e = n.build({node, plain}, 0.0, 2);
  std::vector<std::uint8_t> md(e.n_nodes(), 1);
  const std::vector<std::uint8_t> shared = shared_nodes(e);
  ASSERT_EQ(shared.size(), e.n_nodes());
  EXPECT_EQ(std::count(shared.begin(), shared.end(), 1), links);
  EXPECT_TRUE(shared_nodes(n.build({plain}, 0.0, 2)).empty());

  RegionBox box = point_box({-kInf, -1.0}, 2);
  box.hi = {kInf, 1.0};
  BoxWalker walker(e, md, shared);
  std::vector<std::uint64_t> counts(2, 0);
  const TreeRange r = walker.range(node, box, &counts);
  EXPECT_LE(walker.visits(), 2 * e.n_nodes());
  const TreeRange p = walker.range(plain, box);
  EXPECT_TRUE(r.known && p.known);
  EXPECT_TRUE(same_bits(r, p));
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{links, 1}));
  EXPECT_TRUE(same_bits(compute_tree_box_range(e, md, node, box), r));
  // Unresolved below a shared node, the first time and every later walk alike.
  box.is_missing[1] = 1;
  std::vector<std::uint8_t> none(e.n_nodes(), 0);
  BoxWalker blind(e, none, shared);
  EXPECT_FALSE(blind.range(node, box).known);
  EXPECT_FALSE(blind.range(node, box).known);
}

}  // namespace
