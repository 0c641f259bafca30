/*
 * Tests TreeBounds, which keeps a low and high leaf value per tree, and their totals, while a
 * search assigns features exact values or holds them in ranges. update_tree_bounds rewalks the
 * trees that test the changed feature and returns an undo list, and undo_tree_bounds must restore
 * the bounds bit for bit, newest first. Random models built from Nodes are checked against a fresh
 * walk per tree and against every leaf reached by completing the path from small value pools.
 * Further tests cover renumbered wide feature spaces, category-set splits, held-range routing and
 * straddle counts, backtracking over two ensembles, and misuse raising InternalError.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <tuple>
#include <vector>

#include "cells/cell.hpp"
#include "exact/propagation/decision.hpp"
#include "exact/propagation/tree_bounds.hpp"
#include "ir/ensemble.hpp"
#include "support/errors.hpp"
#include "test_bits.hpp"
#include "test_tree_bounds_nodes.hpp"

using namespace vorqel;
using vorqel::testing_bits::bits;
using vorqel::testing_nodes::Nodes;

namespace {

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// A small random model over `features` (the last one split by category sets when `sets`),
// with a shared subtree, a repeated root and a leaf root among its trees.
struct Model {
  Ensemble ensemble;
  // Model feature ids in the order random_model picks from; pool[k] belongs to features[k].
  std::vector<std::size_t> features;
  std::vector<std::vector<double>> pool;  // per entry of `features`: values reaching every branch
};

// Trees are drawn only through features.size(), so two calls with the same seed and feature count
// build the same trees under different feature ids, which RenumberedModelAgreesWithNarrowTwin
// relies on.
Model random_model(std::uint64_t seed, std::vector<std::size_t> features, std::size_t n_features,
                   bool sets) {
  std::mt19937_64 rng(seed);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // 2.0 appears twice so repeated thresholds are common; NaN, last, is reachable only through the
  // rarer pick(7).
  const double thresholds[] = {-1.0, 0.0, 0.5, 1.0, 2.0, 2.0, kNan};
  const double leaves[] = {-2.0, -1.0, -0.5, -0.0, 0.0, 0.25, 1.0, 3.0};
  Nodes nodes;
  std::vector<std::vector<double>> used(features.size());
  std::function<std::uint32_t(int)> grow = [&](int depth) -> std::uint32_t {
    // Trees reach depth 3 at most, with a one-in-four chance of a leaf at each level.
    if (depth == 0 || pick(4) == 0) return nodes.leaf(leaves[pick(8)]);
    const std::size_t k = pick(features.size());
    const std::int32_t f = static_cast<std::int32_t>(features[k]);
    const std::uint32_t l = grow(depth - 1);
    const std::uint32_t r = grow(depth - 1);
    // Splits on the last feature test a 5-bit category mask and get ±10 as threshold, and return
    // before used[k] records anything.
    if (sets && k + 1 == features.size()) {
      return nodes.set_split(f, rng() & 0x1f, pick(2), l, r, pick(2) ? 10.0 : -10.0);
    }
    // pick(10) == 0 widens the choice to seven, so a NaN threshold comes up in about 1 of 70
    // splits.
    const double t = thresholds[pick(pick(10) == 0 ? 7 : 6)];
    used[k].push_back(t);
    return nodes.split(f, t, pick(2), pick(2), l, r);
  };
  std::vector<std::uint32_t> roots;
  // Four drawn trees, before the shared, repeated and leaf roots are added.
  for (int t = 0; t < 4; ++t) roots.push_back(grow(3));
  // A tree rooted inside tree 0 shares its nodes; a repeated root; a lone leaf.
  if (nodes.feature[roots[0]] >= 0) roots.push_back(nodes.left[roots[0]]);
  roots.push_back(roots[1]);
  roots.push_back(nodes.leaf(0.5));
  Model m{nodes.build(roots, 0.125, n_features), features, {}};
  for (std::size_t k = 0; k < features.size(); ++k) {
    // Fixed values cover NaN, both infinities and both zeros; each used threshold adds itself and
    // its two neighbours, so < and <= splits are taken both ways.
    std::vector<double> p = {kNan, -kInf, kInf, -0.0, 0.0, 1.0, 2.0, 3.0, 4.0, 2.5, -1.0, 0.75};
    for (double t : used[k]) {
      p.push_back(t);
      p.push_back(std::nextafter(t, -kInf));
      p.push_back(std::nextafter(t, kInf));
    }
    std::vector<double> unique;
    // Duplicates are dropped by bit pattern, so -0.0 and 0.0 both stay and NaN, never == to
    // itself, appears once.
    for (double v : p) {
      if (std::none_of(unique.begin(), unique.end(), [&](double u) { return bits(u) == bits(v); }))
        unique.push_back(v);
    }
    m.pool.push_back(unique);
  }
  return m;
}

// NaN fails every comparison and so lies in no range; a closed end admits the value equal to it,
// so [2, 5) admits 2 but not 5.
bool in_range(const Cell& r, double v) {
  return (v > r.lo || (v == r.lo && !r.lo_open)) && (v < r.hi || (v == r.hi && !r.hi_open));
}

// The search's path view plus a stack of what each push saw, to check undo.
struct Path {
  // Indexed by model feature id, like values and held.
  std::vector<std::uint8_t> assigned;
  std::vector<double> values;
  std::vector<std::optional<Cell>> held;  // one per feature, absent when none is held
  bool use_ranges = false;                // false: the classic search's empty list
  // mask marks assigned features and range_mask those holding a range, one bit per feature across
  // words_per_node words.
  std::vector<std::uint64_t> mask, range_mask;
  std::span<const std::optional<Cell>> held_view() const {
    return use_ranges ? std::span<const std::optional<Cell>>(held)
                      : std::span<const std::optional<Cell>>();
  }
  // One per push: the feature and the undo list its update returned, taken back in reverse order.
  struct Step {
    std::size_t feature;
    TreeBoundUndoList undo;
    std::vector<std::uint64_t> lo_bits, hi_bits;
    std::uint64_t total_lo_bits, total_hi_bits;
  };
  std::vector<Step> steps;
};

// Bounds kept as bit patterns, so comparisons tell -0.0 from 0.0 and match NaN.
struct Snapshot {
  std::vector<std::uint64_t> lo, hi;
  std::uint64_t total_lo, total_hi;
};

Snapshot snap(const TreeBounds& tb) {
  Snapshot s;
  for (double v : tb.tree_lo) s.lo.push_back(bits(v));
  for (double v : tb.tree_hi) s.hi.push_back(bits(v));
  s.total_lo = bits(total_lo(tb));
  s.total_hi = bits(total_hi(tb));
  return s;
}

void expect_same(const Snapshot& a, const Snapshot& b) {
  EXPECT_EQ(a.lo, b.lo);
  EXPECT_EQ(a.hi, b.hi);
  EXPECT_EQ(a.total_lo, b.total_lo);
  EXPECT_EQ(a.total_hi, b.total_hi);
}

// Every completion of the path over the pools: its leaf in every tree lies within that tree's
// bound, its raw score within the totals; and every bound equals a walk from scratch.
void check_bounds(const Model& m, const TreeBounds& tb, const Path& p) {
  const Ensemble& e = m.ensemble;
  for (std::size_t t = 0; t < e.n_trees(); ++t) {
    // Recomputes each tree's bound from scratch with the same path view; the incremental state
    // must hold the same bits.
    auto [lo, hi] =
        compute_tree_domain_bound(tb, e.tree_roots[t], p.mask, p.assigned, p.values, p.held_view());
    ASSERT_EQ(bits(lo), bits(tb.tree_lo[t])) << "tree " << t;
    ASSERT_EQ(bits(hi), bits(tb.tree_hi[t])) << "tree " << t;
  }
  // Totals must equal base_score plus the tree bounds summed in tree order, as another order could
  // round differently.
  double fresh_lo = e.base_score, fresh_hi = e.base_score;
  for (std::size_t t = 0; t < e.n_trees(); ++t) {
    fresh_lo += tb.tree_lo[t];
    fresh_hi += tb.tree_hi[t];
  }
  ASSERT_EQ(bits(fresh_lo), bits(total_lo(tb)));
  ASSERT_EQ(bits(fresh_hi), bits(total_hi(tb)));

  std::vector<std::vector<double>> choices(m.features.size());
  for (std::size_t k = 0; k < m.features.size(); ++k) {
    const std::size_t f = m.features[k];
    // A held range takes precedence over the value also stored for its feature; only pool values
    // inside the range are tried.
    if (p.held[f]) {
      for (double v : m.pool[k]) {
        if (in_range(*p.held[f], v)) choices[k].push_back(v);
      }
    } else if (p.assigned[f]) {
      choices[k] = {p.values[f]};
    } else {
      choices[k] = m.pool[k];
    }
    if (choices[k].empty()) return;  // a held range no pool value lies in
  }
  // Features outside the model's list stay 0.0, as no tree tests them.
  std::vector<double> row(e.n_features, 0.0);
  std::vector<std::size_t> idx(m.features.size(), 0);
  // Visits every combination of choices, checking each tree's leaf and the raw score against the
  // bounds.
  for (;;) {
    for (std::size_t k = 0; k < idx.size(); ++k) row[m.features[k]] = choices[k][idx[k]];
    for (std::size_t t = 0; t < e.n_trees(); ++t) {
      const double leaf = e.value[e.leaf_of(e.tree_roots[t], row.data())];
      ASSERT_TRUE(tb.tree_lo[t] <= leaf && leaf <= tb.tree_hi[t]) << "tree " << t;
    }
    const double s = raw_score_row(e, row);
    ASSERT_TRUE(total_lo(tb) <= s && s <= total_hi(tb));
    // idx advances like an odometer: a digit reaching its count wraps to 0 and carries, and a
    // carry out of the last digit ends the loop.
    std::size_t k = 0;
    while (k < idx.size() && ++idx[k] == choices[k].size()) idx[k++] = 0;
    if (k == idx.size()) break;
  }
}

// Random pushes (exact values, held ranges) and pops, checking containment after every change
// and bit-for-bit restoration after every pop.
void run_random_path(std::uint64_t seed, const Model& m, bool ranges) {
  const Ensemble& e = m.ensemble;
  TreeBounds tb = init_tree_bounds(e);
  const Snapshot initial = snap(tb);
  Path p;
  p.assigned.assign(e.n_features, 0);
  p.values.assign(e.n_features, 0.0);
  p.held.assign(e.n_features, std::nullopt);
  p.use_ranges = ranges;
  p.mask.assign(tb.words_per_node, 0);
  p.range_mask.assign(tb.words_per_node, 0);
  std::vector<Snapshot> before;
  std::mt19937_64 rng(seed);
  const double ends[] = {-kInf, -1.0, 0.0, 0.5, 1.0, 2.0, 3.0, kInf};
  // Fourteen operations over at most three features, so pushes and pops interleave and the path
  // often fills.
  for (int op = 0; op < 14; ++op) {
    std::vector<std::size_t> free;
    for (std::size_t k = 0; k < m.features.size(); ++k) {
      if (!p.assigned[m.features[k]]) free.push_back(k);
    }
    // Pops when every feature is assigned, otherwise one time in three once a step exists.
    if (free.empty() || (!p.steps.empty() && rng() % 3 == 0)) {
      // Copied, since pop_back destroys the element.
      const Path::Step st = p.steps.back();
      p.steps.pop_back();
      undo_tree_bounds(tb, st.undo);
      p.assigned[st.feature] = 0;
      p.held[st.feature].reset();
      // Clears the path state the push set, after the bounds have been undone.
      clear_bit(p.mask, st.feature);
      clear_bit(p.range_mask, st.feature);
      // The bounds must match, bit for bit, those snapped just before the matching push.
      expect_same(snap(tb), before.back());
      before.pop_back();
    } else {
      const std::size_t k = free[rng() % free.size()];
      const std::size_t f = m.features[k];
      before.push_back(snap(tb));
      if (ranges && rng() % 2 == 0) {
        double a = ends[rng() % 8], b = ends[rng() % 8];
        if (a > b) std::swap(a, b);
        // An infinite end is always open; finite ends are open by coin flip.
        Cell r{a, b, a == -kInf || rng() % 2 == 0, b == kInf || rng() % 2 == 0};
        // A single point with an open end would be empty, so both ends are closed.
        if (a == b) r.lo_open = r.hi_open = false;
        p.held[f] = r;
        set_bit(p.range_mask, f);
        // The stored value is the range's low end; check_bounds tries pool values in the range
        // instead.
        p.values[f] = a;
      } else {
        p.values[f] = m.pool[k][rng() % m.pool[k].size()];
      }
      // assigned and mask are set before the update, which reads them when routing splits on f.
      p.assigned[f] = 1;
      set_bit(p.mask, f);
      const TreeBoundUndoList u =
          update_tree_bounds(tb, f, p.mask, p.assigned, p.values, p.held_view());
      p.steps.push_back({f, u, {}, {}, 0, 0});
    }
    check_bounds(m, tb, p);
    // An ASSERT failure in check_bounds only leaves that helper, so the walk stops here.
    if (testing::Test::HasFatalFailure()) return;
  }
  // Undo lists are applied newest first until the path is empty; the result must equal the fresh
  // bounds.
  while (!p.steps.empty()) {
    undo_tree_bounds(tb, p.steps.back().undo);
    p.steps.pop_back();
  }
  expect_same(snap(tb), initial);
}

}  // namespace

// Narrow and wide feature spaces (the wide one renumbers each tree's features), with and without
// category-set splits, whose threshold field holds garbage.
TEST(TreeBounds, ContainEveryCompletionAndUndoBitForBit) {
  struct Case {
    std::vector<std::size_t> features;
    std::size_t n_features;
    bool sets;
    bool ranges;
  };
  // 130 and 200 features need several mask words; the ranged cases also draw held ranges.
  const Case cases[] = {
      {{0, 1, 2}, 3, false, false},    {{0, 1, 2}, 3, true, false},      {{0, 1, 2}, 3, true, true},
      {{0, 70, 129}, 130, true, true}, {{3, 64, 199}, 200, false, true},
  };
  for (const Case& c : cases) {
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
      SCOPED_TRACE(testing::Message() << "n_features " << c.n_features << " sets " << c.sets
                                      << " ranges " << c.ranges << " seed " << seed);
      Model m = random_model(seed, c.features, c.n_features, c.sets);
      // The path uses its own seed, seed times 7919, so its draws differ from the model's.
      run_random_path(seed * 7919, m, c.ranges);
      if (HasFatalFailure()) return;
    }
  }
}

TEST(TreeBounds, WideModelsStoreOneWordPerNode) {
  Model m = random_model(3, {3, 64, 199}, 200, false);
  TreeBounds tb = init_tree_bounds(m.ensemble);
  // 200 feature bits fill four 64-bit words of the path mask.
  EXPECT_EQ(tb.words_per_node, 4u);
  EXPECT_TRUE(tb.index->renumbered);
  // After renumbering a tree sees at most three features, so one word per node holds its set.
  EXPECT_EQ(tb.index->set_words, 1u);
  EXPECT_EQ(tb.index->node_features.size(), m.ensemble.n_nodes());
  // The sets still name the model's own features.
  for (std::uint32_t root : m.ensemble.tree_roots) {
    // node_feature_list maps renumbered ids back to model ids.
    for (std::size_t f : node_feature_list(tb, root)) {
      EXPECT_TRUE(f == 3 || f == 64 || f == 199) << f;
    }
  }
}

TEST(TreeBounds, InitialBoundsAndTreesOfFeature) {
  // Tree 0: x0 < 1 ? (x1 <= 2 ? -1 : 4) : 2.   Tree 1: a lone leaf 0.5.   Tree 2: x1 < 0 ? 1 : 3.
  Nodes n;
  std::uint32_t t0 =
      n.split(0, 1.0, true, false, n.split(1, 2.0, false, true, n.leaf(-1), n.leaf(4)), n.leaf(2));
  std::uint32_t t1 = n.leaf(0.5);
  std::uint32_t t2 = n.split(1, 0.0, true, false, n.leaf(1), n.leaf(3));
  Ensemble e = n.build({t0, t1, t2}, 0.25, 3);
  TreeBounds tb = init_tree_bounds(e);
  // Tree 0 reaches leaves -1, 4 and 2, so its bound is [-1, 4]; the lone leaf gives [0.5, 0.5].
  EXPECT_EQ(tb.tree_lo, (std::vector<double>{-1, 0.5, 1}));
  EXPECT_EQ(tb.tree_hi, (std::vector<double>{4, 0.5, 3}));
  // Totals add the base score first, then each tree in order.
  EXPECT_EQ(total_lo(tb), ((0.25 + -1.0) + 0.5) + 1.0);
  EXPECT_EQ(total_hi(tb), ((0.25 + 4.0) + 0.5) + 3.0);
  EXPECT_EQ(
      std::vector<std::uint32_t>(trees_of_feature(tb, 0).begin(), trees_of_feature(tb, 0).end()),
      (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(
      std::vector<std::uint32_t>(trees_of_feature(tb, 1).begin(), trees_of_feature(tb, 1).end()),
      (std::vector<std::uint32_t>{0, 2}));
  EXPECT_TRUE(trees_of_feature(tb, 2).empty());
  // Feature 3 is past n_features, which is an internal error.
  EXPECT_THROW(trees_of_feature(tb, 3), InternalError);

  // A feature no tree tests: empty undo, totals unchanged.
  std::vector<std::uint8_t> assigned(3, 0);
  std::vector<double> values(3, 0.0);
  std::vector<std::uint64_t> mask(1, 0);
  assigned[2] = 1;
  set_bit(mask, 2);
  const double before = total_hi(tb);
  EXPECT_TRUE(update_tree_bounds(tb, 2, mask, assigned, values, {}).empty());
  EXPECT_EQ(total_hi(tb), before);

  // An assigned NaN goes by missing_left; the unassigned x1 keeps both sides of tree 0's left.
  assigned[0] = 1;
  values[0] = kNan;
  set_bit(mask, 0);
  // x0 < 1 has missing_left false, so NaN reaches leaf 2; only tree 0 tests x0, hence a single
  // undo entry.
  TreeBoundUndoList u = update_tree_bounds(tb, 0, mask, assigned, values, {});
  EXPECT_EQ(u.size(), 1u);
  EXPECT_EQ(tb.tree_lo[0], 2.0);
  EXPECT_EQ(tb.tree_hi[0], 2.0);
  // After the undo, x0 = 0 goes left, where x1 is free, so tree 0 returns to [-1, 4].
  values[0] = 0.0;
  undo_tree_bounds(tb, u);
  u = update_tree_bounds(tb, 0, mask, assigned, values, {});
  EXPECT_EQ(tb.tree_lo[0], -1.0);
  EXPECT_EQ(tb.tree_hi[0], 4.0);

  // An ensemble with no trees has both totals equal to its base score.
  Ensemble empty = Nodes{}.build({}, 1.5, 2);
  TreeBounds te = init_tree_bounds(empty);
  EXPECT_EQ(total_lo(te), 1.5);
  EXPECT_EQ(total_hi(te), 1.5);
}

// Held ranges at threshold 5: where the bound goes and what count_straddled_splits counts.
TEST(TreeBounds, HeldRangeRouting) {
  struct Case {
    bool is_lt;
    Cell range;
    double lo, hi;        // bound of the stump x0 ? -1 : +1
    std::uint64_t count;  // straddles
  };
  // Each range is held with value 0.0, which alone would always go left; the right-only rows show
  // that the range, not the value, routes.
  const Case cases[] = {
      {true, {2, 5, false, true}, -1, -1, 0},    // [2, 5) left only
      {true, {2, 5, false, false}, -1, 1, 1},    // [2, 5] straddles
      {true, {5, 7, false, false}, 1, 1, 0},     // [5, 7] right only
      {false, {2, 5, false, false}, -1, -1, 0},  // [2, 5] left only
      {false, {5, 7, true, false}, 1, 1, 0},     // (5, 7] right only
      {false, {5, 7, false, false}, -1, 1, 1},   // [5, 7] straddles
  };
  for (const Case& c : cases) {
    Nodes n;
    std::uint32_t root = n.split(0, 5.0, c.is_lt, true, n.leaf(-1), n.leaf(1));
    Ensemble e = n.build({root}, 0.0, 1);
    TreeBounds tb = init_tree_bounds(e);
    std::vector<std::uint8_t> assigned{1};
    std::vector<double> values{0.0};
    std::vector<std::optional<Cell>> held{c.range};
    std::vector<std::uint64_t> mask{1};
    update_tree_bounds(tb, 0, mask, assigned, values, held);
    EXPECT_EQ(tb.tree_lo[0], c.lo) << c.is_lt << " " << c.range.lo << " " << c.range.hi;
    EXPECT_EQ(tb.tree_hi[0], c.hi) << c.is_lt << " " << c.range.lo << " " << c.range.hi;
    std::vector<std::uint64_t> counts(1, 0);
    // Counts go to counts[feature] for each split the held range reaches on both sides.
    count_straddled_splits(tb, root, held, mask, assigned, values, counts);
    EXPECT_EQ(counts[0], c.count);
  }
}

// A held range at a category-set split goes both ways whatever the unread threshold says, and
// counts as a straddle; an assigned NaN there still goes by missing_left.
TEST(TreeBounds, HeldRangeAtCategorySetSplitGoesBothWays) {
  for (double garbage : {100.0, -100.0, kNan}) {
    Nodes n;
    std::uint32_t root = n.set_split(0, 0b0010, false, n.leaf(-1), n.leaf(1), garbage);
    Ensemble e = n.build({root}, 0.0, 1);
    TreeBounds tb = init_tree_bounds(e);
    std::vector<std::uint8_t> assigned{1};
    std::vector<double> values{kNan};
    std::vector<std::optional<Cell>> held{Cell{0, 3, false, false}};
    std::vector<std::uint64_t> mask{1};
    TreeBoundUndoList u = update_tree_bounds(tb, 0, mask, assigned, values, held);
    EXPECT_EQ(tb.tree_lo[0], -1.0);
    EXPECT_EQ(tb.tree_hi[0], 1.0);
    std::vector<std::uint64_t> counts(1, 0);
    count_straddled_splits(tb, root, held, mask, assigned, values, counts);
    EXPECT_EQ(counts[0], 1u);
    // Undone first, so the second update starts from the initial bounds.
    undo_tree_bounds(tb, u);
    update_tree_bounds(tb, 0, mask, assigned, values, {});
    EXPECT_EQ(tb.tree_lo[0], 1.0);  // NaN, missing right
    EXPECT_EQ(tb.tree_hi[0], 1.0);
  }
}

TEST(TreeBounds, BacktrackRestoresBothEnsemblesAndTheMask) {
  Nodes n;
  std::uint32_t root = n.split(0, 1.0, true, false, n.leaf(-1), n.leaf(1));
  // The same stump forms both model trees and the single isolation tree, whose base score is 2.
  Ensemble model = n.build({root, root}, 0.0, 1);
  Ensemble iso = n.build({root}, 2.0, 1);
  TreeBounds tm = init_tree_bounds(model), ti = init_tree_bounds(iso);
  PropagationState prop;
  prop.forced.assign(1, std::nullopt);
  std::vector<std::uint8_t> assigned{1};
  std::vector<double> values{0.0};
  std::vector<std::uint64_t> mask{1};
  SearchDecision d{0, 3.5, {}, {}, {}};
  d.bound_undo = update_tree_bounds(tm, 0, mask, assigned, values, {});
  d.isolation_bound_undo = update_tree_bounds(ti, 0, mask, assigned, values, {});
  // x0 = 0 goes left to -1 in both model trees, so the high total drops to -2; the isolation total
  // becomes 2 + -1.
  EXPECT_EQ(total_hi(tm), -2.0);
  EXPECT_EQ(total_hi(ti), 1.0);
  // backtrack_decision undoes both ensembles' bounds, clears the feature in assigned and mask, and
  // returns the 3.5 the decision was built with.
  EXPECT_EQ(backtrack_decision(d, prop, tm, &ti, assigned, mask), 3.5);
  EXPECT_EQ(assigned[0], 0);
  EXPECT_EQ(mask[0], 0u);
  EXPECT_EQ(total_lo(tm), -2.0);
  // Both totals are back to their initial values: [-2, 2] for the model, 3 at the top for
  // isolation.
  EXPECT_EQ(total_hi(tm), 2.0);
  EXPECT_EQ(total_hi(ti), 3.0);
}

TEST(TreeBounds, MisuseIsAnInternalError) {
  Nodes n;
  std::uint32_t root = n.split(1, 1.0, true, false, n.leaf(-1), n.leaf(1));
  // Seventy features need two mask words.
  Ensemble e = n.build({root}, 0.0, 70);
  TreeBounds tb = init_tree_bounds(e);
  std::vector<std::uint8_t> assigned(70, 1);
  std::vector<double> values(70, 0.0);
  std::vector<std::uint64_t> short_mask{2};
  std::vector<std::uint64_t> mask{2, 0};
  // A one-word mask is too short for 70 features.
  EXPECT_THROW(update_tree_bounds(tb, 1, short_mask, assigned, values, {}), InternalError);
  // Feature 70 is past the last valid index.
  EXPECT_THROW(update_tree_bounds(tb, 70, mask, assigned, values, {}), InternalError);
  std::vector<std::uint8_t> short_assigned(1, 1);
  EXPECT_THROW(update_tree_bounds(tb, 1, mask, short_assigned, values, {}), InternalError);
  // x1 = 0 takes the left leaf and narrows the bound, so a holds an entry.
  TreeBoundUndoList a = update_tree_bounds(tb, 1, mask, assigned, values, {});
  values[1] = 2.0;  // an update that changes nothing writes nothing; this one moves the bound
  TreeBoundUndoList b = update_tree_bounds(tb, 1, mask, assigned, values, {});
  // Undo must go newest first; undoing a while b is on top throws.
  EXPECT_THROW(undo_tree_bounds(tb, a), InternalError);
  undo_tree_bounds(tb, b);
  undo_tree_bounds(tb, a);
  // After b then a, the low end is back at its initial value.
  EXPECT_EQ(tb.tree_lo[0], -1.0);
}

// An undo writer keeps what it wrote; a checked one catches a write past its room.
TEST(TreeBounds, UndoWriterStaysInItsRoom) {
  UndoStack<int> stack;
  stack.push_back(7);
  // A checked writer with room for two entries beyond the stack's existing one.
  UndoWriter<int, true> w = stack.writer<true>(2);
  w.push(1);
  w.push(2);
  EXPECT_THROW(w.push(3), InternalError);
  // commit appends what the writer holds after the existing entries.
  stack.commit(w);
  ASSERT_EQ(stack.size(), 3u);
  EXPECT_EQ(stack[0], 7);
  EXPECT_EQ(stack[2], 2);
}

// A wide model renumbers each tree's features; its twin over a narrow feature space (same trees,
// features 0, 1, 2) must give the same bounds and straddle counts along the same path.
TEST(TreeBounds, RenumberedModelAgreesWithNarrowTwin) {
  // Same seed and feature count: both models have the same trees, with features 0, 1, 2 mapped to
  // 5, 70, 129.
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    const Model narrow = random_model(seed, {0, 1, 2}, 3, true);
    const Model wide = random_model(seed, {5, 70, 129}, 130, true);
    TreeBounds tn = init_tree_bounds(narrow.ensemble), tw = init_tree_bounds(wide.ensemble);
    ASSERT_FALSE(tn.index->renumbered);
    ASSERT_TRUE(tw.index->renumbered);
    struct Side {
      std::vector<std::uint8_t> assigned;
      std::vector<double> values;
      std::vector<std::optional<Cell>> held;
      std::vector<std::uint64_t> mask, range_mask;
      std::vector<TreeBoundUndoList> undo;
    };
    auto side = [](const TreeBounds& tb, std::size_t n) {
      return Side{std::vector<std::uint8_t>(n, 0),
                  std::vector<double>(n, 0.0),
                  std::vector<std::optional<Cell>>(n),
                  std::vector<std::uint64_t>(tb.words_per_node),
                  std::vector<std::uint64_t>(tb.words_per_node),
                  {}};
    };
    Side a = side(tn, 3), b = side(tw, 130);
    std::mt19937_64 rng(seed);
    std::vector<std::size_t> path;
    for (int op = 0; op < 12; ++op) {
      // Pops when all three features are on the path, otherwise one time in three.
      if (path.size() == 3 || (!path.empty() && rng() % 3 == 0)) {
        const std::size_t k = path.back();
        path.pop_back();
        // Each change is applied to both sides, mapping narrow feature k to wide.features[k].
        for (auto [s, tb, f] : {std::tuple{&a, &tn, k}, std::tuple{&b, &tw, wide.features[k]}}) {
          undo_tree_bounds(*tb, s->undo.back());
          s->undo.pop_back();
          s->assigned[f] = 0;
          s->held[f].reset();
          clear_bit(s->mask, f);
          clear_bit(s->range_mask, f);
        }
      } else {
        // The loop below steps to the next slot not on the path; here fewer than three are on it.
        std::size_t k = rng() % 3;
        while (std::find(path.begin(), path.end(), k) != path.end()) k = (k + 1) % 3;
        path.push_back(k);
        const bool hold = rng() % 2 == 0;
        const double v = narrow.pool[k][rng() % narrow.pool[k].size()];
        // The same value and range go to both sides; the range is used only when hold is true.
        const Cell r{-1.0, 2.0, rng() % 2 == 0, rng() % 2 == 0};
        for (auto [s, tb, f] : {std::tuple{&a, &tn, k}, std::tuple{&b, &tw, wide.features[k]}}) {
          s->assigned[f] = 1;
          s->values[f] = v;
          set_bit(s->mask, f);
          if (hold) {
            s->held[f] = r;
            set_bit(s->range_mask, f);
          }
          // The full held vector is passed; features without a range hold nullopt.
          s->undo.push_back(update_tree_bounds(*tb, f, s->mask, s->assigned, s->values, s->held));
        }
      }
      // After every step the two sides must agree bit for bit in each tree.
      for (std::size_t t = 0; t < tn.tree_lo.size(); ++t) {
        ASSERT_EQ(bits(tn.tree_lo[t]), bits(tw.tree_lo[t])) << "seed " << seed << " tree " << t;
        ASSERT_EQ(bits(tn.tree_hi[t]), bits(tw.tree_hi[t])) << "seed " << seed << " tree " << t;
      }
      // Straddle counts are indexed by model feature, so narrow k is compared with wide
      // features[k].
      std::vector<std::uint64_t> ca(3, 0), cb(130, 0);
      for (std::uint32_t root : narrow.ensemble.tree_roots) {
        count_straddled_splits(tn, root, a.held, a.range_mask, a.assigned, a.values, ca);
      }
      for (std::uint32_t root : wide.ensemble.tree_roots) {
        count_straddled_splits(tw, root, b.held, b.range_mask, b.assigned, b.values, cb);
      }
      for (std::size_t k = 0; k < 3; ++k) ASSERT_EQ(ca[k], cb[wide.features[k]]) << "seed " << seed;
    }
  }
}
