// Tree bounds and straddle counts against a plain recursive reference written straight from the
// rules: subtree ranges (left operand wins when unordered), routing of exact values by the
// ensemble's own predictor, held ranges by threshold and is_lt (both ways at a category-set
// split), and totals summed base first, tree by tree. The fast walk, the per-tree renumbering
// of feature sets and the lazily summed totals must give the reference's bits exactly, not just
// sound bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "cells/cell.hpp"
#include "exact/propagation/decision.hpp"
#include "exact/propagation/tree_bounds.hpp"
#include "ir/ensemble.hpp"
#include "test_bits.hpp"
#include "test_tree_bounds_nodes.hpp"

using namespace vorqel;
using vorqel::testing_bits::bits;
using vorqel::testing_nodes::Nodes;

namespace {

const double kNan = std::numeric_limits<double>::quiet_NaN();

// Plain recursive reference: leaf ranges and tested-feature sets are computed once per node, then
// bounds and straddle counts are recomputed from scratch on every query.
struct Reference {
  const Ensemble& e;
  std::vector<double> lo, hi;             // subtree leaf range per node
  std::vector<std::set<std::size_t>> fs;  // features tested in the subtree per node
  // Marks nodes already computed, so a subtree reached from several roots, such as a repeated root
  // or a root inside another tree, is processed once.
  std::vector<std::uint8_t> done;

  explicit Reference(const Ensemble& ens)
      : e(ens), lo(ens.n_nodes()), hi(ens.n_nodes()), fs(ens.n_nodes()), done(ens.n_nodes()) {
    for (std::uint32_t r : e.tree_roots) ranges(r);
  }

  void ranges(std::uint32_t n) {
    if (done[n]) return;
    done[n] = 1;
    // A negative feature marks a leaf, whose range is its own value.
    if (e.feature[n] < 0) {
      lo[n] = hi[n] = e.value[n];
      return;
    }
    const std::uint32_t l = e.left[n], r = e.right[n];
    ranges(l);
    ranges(r);
    // With NaN both comparisons are false, so the left child's value is kept: lo[l] = NaN and
    // lo[r] = 1 gives NaN, while lo[l] = 1 and lo[r] = NaN gives 1. Equal signed zeros also keep
    // the left one.
    lo[n] = lo[r] < lo[l] ? lo[r] : lo[l];
    hi[n] = hi[r] > hi[l] ? hi[r] : hi[l];
    // The subtree's feature set is the union of both children's sets plus this split's own
    // feature.
    fs[n] = fs[l];
    fs[n].insert(fs[r].begin(), fs[r].end());
    fs[n].insert(static_cast<std::size_t>(e.feature[n]));
  }

  // 0 left, 1 right, 2 both.
  int route(std::uint32_t n, const std::vector<std::uint8_t>& assigned,
            const std::vector<double>& values, const std::vector<std::optional<Cell>>& held) const {
    const std::size_t f = static_cast<std::size_t>(e.feature[n]);
    const double t = e.threshold[n];
    // A held range overrides an assigned value. Set splits always go both ways. With is_lt and t =
    // 1, the range [0, 1) with hi open goes left, and [1, 2] goes right. A NaN threshold fails
    // every comparison and goes both ways.
    if (held[f]) {
      const Cell& c = *held[f];
      if (e.node_set[n] >= 0) return 2;
      if (e.is_lt[n]) {
        if (c.hi < t || (c.hi == t && c.hi_open)) return 0;
        if (c.lo >= t) return 1;
        return 2;
      }
      if (c.hi <= t) return 0;
      if (c.lo > t || (c.lo == t && c.lo_open)) return 1;
      return 2;
    }
    // An unchosen feature reaches both children; an exact value is routed by the ensemble's own
    // `goes_left`, so NaN and missing_left handling match the model.
    if (!assigned[f]) return 2;
    return e.goes_left(n, values[f]) ? 0 : 1;
  }

  std::pair<double, double> bound(std::uint32_t n, const std::set<std::size_t>& chosen,
                                  const std::vector<std::uint8_t>& assigned,
                                  const std::vector<double>& values,
                                  const std::vector<std::optional<Cell>>& held) const {
    bool open = false;
    for (std::size_t f : fs[n]) open = open || chosen.count(f) > 0;
    // A subtree testing no chosen feature keeps its precomputed range unchanged.
    if (!open) return {lo[n], hi[n]};
    const int r = route(n, assigned, values, held);
    if (r == 0) return bound(e.left[n], chosen, assigned, values, held);
    if (r == 1) return bound(e.right[n], chosen, assigned, values, held);
    const auto [a, b] = bound(e.left[n], chosen, assigned, values, held);
    const auto [c, d] = bound(e.right[n], chosen, assigned, values, held);
    // Merges with the same left-operand-wins rule as `ranges`, so NaN and signed-zero results
    // agree bit for bit.
    return {c < a ? c : a, d > b ? d : b};
  }

  void straddles(std::uint32_t n, const std::set<std::size_t>& holding,
                 const std::vector<std::uint8_t>& assigned, const std::vector<double>& values,
                 const std::vector<std::optional<Cell>>& held,
                 std::vector<std::uint64_t>& counts) const {
    bool open = false;
    for (std::size_t f : fs[n]) open = open || holding.count(f) > 0;
    // Only subtrees that test a held feature are searched; a shared subtree is counted once each
    // time it is reached.
    if (!open) return;
    const std::size_t f = static_cast<std::size_t>(e.feature[n]);
    const int r = route(n, assigned, values, held);
    // Only held features are counted; an unassigned feature also routes both ways but is not
    // counted.
    if (r == 2 && held[f]) ++counts[f];
    if (r != 1) straddles(e.left[n], holding, assigned, values, held, counts);
    if (r != 0) straddles(e.right[n], holding, assigned, values, held, counts);
  }
};

// A random model over `features`: NaN, infinite and signed-zero leaves, NaN and infinite
// thresholds, set splits (garbage thresholds) on the last feature, a root inside another tree,
// a repeated root and a leaf root.
Ensemble random_model(std::mt19937_64& rng, const std::vector<std::size_t>& features,
                      std::size_t n_features, std::vector<double>& thresholds_used) {
  // `pick(n)` draws uniformly-ish from 0..n-1 by modulo.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const double thresholds[] = {-1.0, 0.0, 0.5, 1.0, 2.0, kInf, -kInf, kNan};
  const double leaves[] = {-2.0, -0.5, -0.0, 0.0, 0.25, 1.0, 3.0, kNan, kInf, -kInf};
  Nodes nodes;
  std::function<std::uint32_t(int)> grow = [&](int depth) -> std::uint32_t {
    // Depth 0, or one draw in five, makes a leaf; one in four of those may draw NaN or an
    // infinity, and the rest come from the seven finite leaves.
    if (depth == 0 || pick(5) == 0) return nodes.leaf(leaves[pick(pick(4) == 0 ? 10 : 7)]);
    const std::size_t k = pick(features.size());
    const std::int32_t f = static_cast<std::int32_t>(features[k]);
    const std::uint32_t l = grow(depth - 1);
    const std::uint32_t r = grow(depth - 1);
    // Set splits occur only on the last listed feature, half the time; their word keeps the low
    // five bits, and their garbage threshold is not recorded in `thresholds_used`.
    if (k + 1 == features.size() && pick(2) == 0) {
      return nodes.set_split(f, rng() & 0x1f, pick(2), l, r, thresholds[pick(8)]);
    }
    // One threshold in six may be an infinity or NaN; the rest are finite, and all are recorded so
    // test values can probe them.
    const double t = thresholds[pick(pick(6) == 0 ? 8 : 5)];
    thresholds_used.push_back(t);
    return nodes.split(f, t, pick(2), pick(2), l, r);
  };
  std::vector<std::uint32_t> roots;
  for (int t = 0; t < 5; ++t) roots.push_back(grow(4));
  // If tree 0's root is a split, its right child becomes an extra root, giving a tree nested in
  // another.
  if (nodes.feature[roots[0]] >= 0) roots.push_back(nodes.right[roots[0]]);
  roots.push_back(roots[2]);
  roots.push_back(nodes.leaf(0.5));
  // The model has 5 grown trees plus the optional nested root, the repeated roots[2] and a leaf
  // root, so 7 or 8 trees with base 0.375.
  return nodes.build(roots, 0.375, n_features);
}

}  // namespace

TEST(TreeBoundsReference, BitsAndStraddlesMatchAPlainRecursion) {
  struct Case {
    std::vector<std::size_t> features;
    std::size_t n_features;
  };
  // Narrow, and wide enough that each tree's features are renumbered into fewer words.
  const Case cases[] = {{{0, 1, 2, 3}, 4}, {{1, 66, 130, 191}, 192}};
  for (const Case& c : cases) {
    for (std::uint64_t seed = 1; seed <= 80; ++seed) {
      // Odd seeds walk every tree; even ones keep leaf tables where a tree allows one.
      const bool tables = seed % 2 == 0;
      SCOPED_TRACE(testing::Message() << "n_features " << c.n_features << " seed " << seed);
      // Seeds 2k and 2k+1 both seed rng with k, so each model and op sequence runs once with and
      // once without tables.
      std::mt19937_64 rng(seed / 2);
      std::vector<double> used;
      const Ensemble e = random_model(rng, c.features, c.n_features, used);
      const Reference ref(e);
      TreeBounds tb = init_tree_bounds(
          e, std::make_shared<const TreeBoundIndex>(build_tree_bound_index(e, tables)));

      const std::size_t n = c.n_features;
      std::vector<std::uint8_t> assigned(n, 0);
      std::vector<double> values(n, 0.0);
      std::vector<std::optional<Cell>> held(n);
      // `mask` has a bit per chosen feature and `range_mask` a bit per held one; both are kept in
      // step with `chosen` and `holding`.
      std::vector<std::uint64_t> mask(tb.words_per_node, 0), range_mask(tb.words_per_node, 0);
      std::set<std::size_t> chosen, holding;
      // Choices are undone last-in first-out, each with the undo list its update returned.
      std::vector<std::pair<std::size_t, TreeBoundUndoList>> path;

      // Thresholds and their immediate neighbours probe exact boundary routing; nextafter of NaN
      // stays NaN.
      std::vector<double> pool = {kNan, -kInf, kInf, -0.0, 0.0, 1.0, 2.0, 3.0, 4.0, -1.0, 0.75};
      for (double t : used) {
        pool.push_back(t);
        pool.push_back(std::nextafter(t, -kInf));
        pool.push_back(std::nextafter(t, kInf));
      }
      const double ends[] = {-kInf, -1.0, 0.0, 0.5, 1.0, 2.0, 3.0, kInf};

      for (int op = 0; op < 30; ++op) {
        std::vector<std::size_t> free;
        for (std::size_t f : c.features) {
          if (!chosen.count(f)) free.push_back(f);
        }
        // Pops when every feature is chosen, and otherwise one time in three.
        if (free.empty() || (!path.empty() && rng() % 3 == 0)) {
          const auto [f, undo] = path.back();
          path.pop_back();
          undo_tree_bounds(tb, undo);
          assigned[f] = 0;
          held[f].reset();
          chosen.erase(f);
          holding.erase(f);
          clear_bit(mask, f);
          clear_bit(range_mask, f);
        } else {
          const std::size_t f = free[rng() % free.size()];
          if (rng() % 2 == 0) {
            double a = ends[rng() % 8], b = ends[rng() % 8];
            if (a > b) std::swap(a, b);
            // Infinite ends are always open; equal ends make a closed point. A held feature still
            // gets a value below, which `route` ignores.
            Cell r{a, b, a == -kInf || rng() % 2 == 0, b == kInf || rng() % 2 == 0};
            if (a == b) r.lo_open = r.hi_open = false;
            held[f] = r;
            holding.insert(f);
            set_bit(range_mask, f);
          }
          values[f] = pool[rng() % pool.size()];
          assigned[f] = 1;
          chosen.insert(f);
          set_bit(mask, f);
          path.push_back({f, update_tree_bounds(tb, f, mask, assigned, values, held)});
        }

        // Base first, then trees in order: float addition is not associative, so `total_lo` and
        // `total_hi` must sum in this exact order to match the reference's bits.
        double sum_lo = e.base_score, sum_hi = e.base_score;
        for (std::size_t t = 0; t < e.n_trees(); ++t) {
          const auto [lo, hi] = ref.bound(e.tree_roots[t], chosen, assigned, values, held);
          // Comparing bits separates -0.0 from 0.0 and requires NaN to come out as the same NaN.
          ASSERT_EQ(bits(tb.tree_lo[t]), bits(lo)) << "op " << op << " tree " << t;
          ASSERT_EQ(bits(tb.tree_hi[t]), bits(hi)) << "op " << op << " tree " << t;
          sum_lo += lo;
          sum_hi += hi;
        }
        ASSERT_EQ(bits(total_lo(tb)), bits(sum_lo)) << "op " << op;
        ASSERT_EQ(bits(total_hi(tb)), bits(sum_hi)) << "op " << op;

        std::vector<std::uint64_t> want(n, 0), got(n, 0);
        // Repeated roots are walked once per occurrence in both the reference and the fast count.
        for (std::uint32_t root : e.tree_roots) {
          ref.straddles(root, holding, assigned, values, held, want);
          count_straddled_splits(tb, root, held, range_mask, assigned, values, got);
        }
        ASSERT_EQ(got, want) << "op " << op;
        std::vector<std::uint64_t> kept(n, 0);
        // The per-feature path over `c.features` must give the same totals as the per-root walk.
        add_held_straddle_counts(tb, c.features, held, range_mask, assigned, values, kept);
        ASSERT_EQ(kept, want) << "op " << op;
      }
    }
  }
}

// A choice through its steps (a range or a value from no choice, a held range narrowed or
// settled on a value, a value moved on to another in one pass) leaves the state
// update_tree_bounds leaves, bit for bit, and undo takes both back alike.
TEST(TreeBoundsReference, ChoiceStepsLeaveTheUpdatesState) {
  const std::vector<std::size_t> features = {0, 1, 2, 3};
  const std::size_t n = 4;
  const double ends[] = {-kInf, -1.0, -0.5, 0.0, 0.5, 0.75, 1.0, 2.0, 3.0, kInf};
  // Counts the times the stepped path is used instead of a fallback, checked at the end.
  std::size_t stepped = 0;
  for (std::uint64_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    std::vector<double> used;
    const Ensemble e = random_model(rng, features, n, used);
    const auto index = std::make_shared<const TreeBoundIndex>(build_tree_bound_index(e));
    // `want` is always driven by `update_tree_bounds`; `got` uses `choice_steps` and
    // `move_tree_bounds` where they apply. Both share one index.
    TreeBounds want = init_tree_bounds(e, index), got = init_tree_bounds(e, index);
    std::vector<std::uint8_t> assigned(n, 0);
    std::vector<double> values(n, 0.0);
    std::vector<std::optional<Cell>> held(n);
    std::vector<std::uint64_t> mask(want.words_per_node, 0);
    // `held_before` lets undo put a narrowed range back while the feature stays assigned.
    struct Done {
      std::size_t f;
      TreeBoundUndoList want, got;
      std::optional<Cell> held_before;
    };
    std::vector<Done> path;
    std::vector<double> pool = {kNan, -kInf, kInf, -0.0, 0.0, 0.5, 1.0, 2.0};
    for (double v : used) {
      pool.push_back(v);
      pool.push_back(std::nextafter(v, -kInf));
      pool.push_back(std::nextafter(v, kInf));
    }

    // Compares every exposed part of the state, including the live-node lists, `slot_out` and the
    // running sums, not just the bounds.
    auto same = [&](int op) {
      for (std::size_t t = 0; t < e.n_trees(); ++t) {
        ASSERT_EQ(bits(got.tree_lo[t]), bits(want.tree_lo[t])) << "op " << op << " tree " << t;
        ASSERT_EQ(bits(got.tree_hi[t]), bits(want.tree_hi[t])) << "op " << op << " tree " << t;
        ASSERT_EQ(got.tree_live[t].up, want.tree_live[t].up) << "op " << op << " tree " << t;
        ASSERT_EQ(got.tree_live[t].down, want.tree_live[t].down) << "op " << op << " tree " << t;
      }
      ASSERT_EQ(got.slot_out, want.slot_out) << "op " << op;
      ASSERT_EQ(bits(got.running.lo), bits(want.running.lo)) << "op " << op;
      ASSERT_EQ(bits(got.running.hi_err), bits(want.running.hi_err)) << "op " << op;
      ASSERT_EQ(bits(total_lo(got)), bits(total_lo(want))) << "op " << op;
      ASSERT_EQ(bits(total_hi(got)), bits(total_hi(want))) << "op " << op;
    };
    // Endpoints come from `ends` and recorded thresholds within [lo, hi]; NaN fails both tests and
    // is dropped. Callers pass ends drawn from these lists, so `in` is never empty.
    auto random_range = [&](double lo, double hi) {
      std::vector<double> in;
      for (double v : ends) {
        if (v >= lo && v <= hi) in.push_back(v);
      }
      for (double v : used) {
        if (v >= lo && v <= hi) in.push_back(v);
      }
      double a = in[rng() % in.size()], b = in[rng() % in.size()];
      if (a > b) std::swap(a, b);
      Cell r{a, b, a == -kInf || rng() % 2 == 0, b == kInf || rng() % 2 == 0};
      if (a == b) r.lo_open = r.hi_open = false;
      return r;
    };

    for (int op = 0; op < 40; ++op) {
      std::vector<std::size_t> free, holding;
      for (std::size_t f : features) {
        if (!assigned[f]) free.push_back(f);
        if (held[f]) holding.push_back(f);
      }
      // Kind 0 undoes, 1 narrows or settles, and 2 moves the last choice; anything else, including
      // 0 or 2 on an empty path, makes a fresh choice when a feature is free.
      const int kind = static_cast<int>(rng() % 5);
      if (kind == 0 && !path.empty()) {
        const Done d = path.back();
        path.pop_back();
        undo_tree_bounds(want, d.want);
        undo_tree_bounds(got, d.got);
        held[d.f] = d.held_before;
        // No earlier range means the choice was fresh, so the feature becomes unchosen again.
        if (!d.held_before) {
          assigned[d.f] = 0;
          clear_bit(mask, d.f);
        }
      } else if (kind == 2 && !path.empty()) {
        // Move the last choice on to another from the same start, in one pass.
        Done& d = path.back();
        const std::size_t f = d.f;
        const std::optional<Cell> base = d.held_before;
        // The new choice is drawn from the state before the last choice, either within its range
        // or as a fresh one.
        held[f].reset();
        if (base) {
          const Cell r = random_range(base->lo, base->hi);
          if (rng() % 3 == 0) {
            values[f] = rng() % 2 == 0 ? r.lo : r.hi;
          } else {
            held[f] = r;
          }
        } else {
          if (rng() % 3 == 0) held[f] = random_range(-kInf, kInf);
          values[f] = pool[rng() % pool.size()];
        }
        // The reference redoes the choice from scratch; `got` must reach the same state in one
        // `move_tree_bounds` call.
        undo_tree_bounds(want, d.want);
        d.want = update_tree_bounds(want, f, mask, assigned, values, held);
        const BoundChoice was = base ? BoundChoice{&*base} : BoundChoice{};
        const BoundChoice now =
            held[f] ? BoundChoice{&*held[f]} : BoundChoice{nullptr, true, values[f]};
        std::vector<ChoiceStep> steps;
        if (choice_steps(got, f, was, now, steps)) {
          move_tree_bounds(got, f, true, d.got, steps, mask, assigned, values, held);
          ++stepped;
        } else {
          // When no steps apply, `got` falls back to the same full undo and update as `want`.
          undo_tree_bounds(got, d.got);
          d.got = update_tree_bounds(got, f, mask, assigned, values, held);
        }
      } else if (kind == 1 && !holding.empty()) {
        // Narrow a held range, or settle it on a value.
        const std::size_t f = holding[rng() % holding.size()];
        // `was` points at this copy, because `held[f]` is overwritten next.
        const Cell from = *held[f];
        const Cell to = random_range(from.lo, from.hi);
        const bool settle = rng() % 3 == 0;
        BoundChoice was{&from}, now{&to};
        if (settle) {
          held[f].reset();
          // Settling takes an endpoint of the new range as the exact value, even if that end is
          // open.
          values[f] = rng() % 2 == 0 ? to.lo : to.hi;
          now = BoundChoice{nullptr, true, values[f]};
        } else {
          held[f] = to;
        }
        // Records `from` so undo restores the wider range instead of unchoosing the feature.
        Done d{f, update_tree_bounds(want, f, mask, assigned, values, held), {}, from};
        std::vector<ChoiceStep> steps;
        if (choice_steps(got, f, was, now, steps)) {
          move_tree_bounds(got, f, false, d.got, steps, mask, assigned, values, held);
          ++stepped;
        } else {
          d.got = update_tree_bounds(got, f, mask, assigned, values, held);
        }
        path.push_back(d);
      } else if (!free.empty()) {
        // Hold a range, or take a value, from no choice.
        const std::size_t f = free[rng() % free.size()];
        // A value is assigned even when a range is held, matching the first test's setup.
        assigned[f] = 1;
        set_bit(mask, f);
        const bool hold = rng() % 3 != 0;
        if (hold) held[f] = random_range(-kInf, kInf);
        values[f] = pool[rng() % pool.size()];
        Done d{f, update_tree_bounds(want, f, mask, assigned, values, held), {}, std::nullopt};
        const BoundChoice now =
            hold ? BoundChoice{&*held[f]} : BoundChoice{nullptr, true, values[f]};
        std::vector<ChoiceStep> steps;
        if (choice_steps(got, f, BoundChoice{}, now, steps)) {
          move_tree_bounds(got, f, false, d.got, steps, mask, assigned, values, held);
          ++stepped;
        } else {
          d.got = update_tree_bounds(got, f, mask, assigned, values, held);
        }
        path.push_back(d);
      }
      same(op);
    }
    // Unwinding every choice must bring both states back to the same initial state, checked as op
    // -1.
    while (!path.empty()) {
      undo_tree_bounds(want, path.back().want);
      undo_tree_bounds(got, path.back().got);
      path.pop_back();
    }
    same(-1);
  }
  EXPECT_GT(stepped, 200u);
}
