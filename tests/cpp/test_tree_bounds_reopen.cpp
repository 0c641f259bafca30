// Kept routes and bounds under choices that change in place: a feature re-chosen to a value or
// range its earlier choice excluded (which opens sides the kept routes had closed) must still
// give the bounds of a walk from scratch, and undo must restore every bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <span>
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

// NaN and both infinities join the value pools below, so updates see values that sit outside every
// threshold or compare false against all of them.
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Trees over `features`, with a subtree shared by two roots and a repeated root.
Ensemble random_model(std::mt19937_64& rng, const std::vector<std::int32_t>& features,
                      std::size_t n_features) {
  // Several thresholds also appear in the value pools and cell ends, so chosen values often land
  // exactly on a split threshold.
  const double thresholds[] = {-1.0, 0.0, 0.5, 1.0, 2.0};
  // Both signed zeros are leaves, so the bit-for-bit comparisons catch a bound whose zero sign
  // depends on the order of the walk.
  const double leaves[] = {-2.0, -1.0, -0.0, 0.0, 0.25, 1.0, 3.0};
  Nodes nodes;
  // Each call gives a leaf at depth 0, and one time in five earlier. Otherwise it gives a split on
  // a random listed feature and threshold, with two random flags.
  std::function<std::uint32_t(int)> grow = [&](int depth) -> std::uint32_t {
    if (depth == 0 || rng() % 5 == 0) return nodes.leaf(leaves[rng() % 7]);
    const std::int32_t f = features[rng() % features.size()];
    const double t = thresholds[rng() % 5];
    const bool lt = rng() % 2, ml = rng() % 2;
    // The left child is grown before the call so the generator's draws come in a fixed order.
    // Function arguments have no set evaluation order, so growing both children inside the call
    // could build a different tree for the same seed.
    const std::uint32_t l = grow(depth - 1);
    return nodes.split(f, t, lt, ml, l, grow(depth - 1));
  };
  std::vector<std::uint32_t> roots;
  for (int t = 0; t < 5; ++t) roots.push_back(grow(4));
  // When root 0 is a split (feature >= 0), its right child is added as a root, so two trees share
  // a subtree. Root 2 is then repeated, giving six or seven trees.
  if (nodes.feature[roots[0]] >= 0) roots.push_back(nodes.right[roots[0]]);
  roots.push_back(roots[2]);
  return nodes.build(roots, 0.5, n_features);
}

// Mirrors what the bounds read for each feature: the assigned flag, the point value, an optional
// held cell, and the assigned-feature bit mask sized to words_per_node.
struct State {
  std::vector<std::uint8_t> assigned;
  std::vector<double> values;
  std::vector<std::optional<Cell>> held;
  std::vector<std::uint64_t> mask;
};

// Recomputes each tree's bound from scratch under the current state and demands the kept tree_lo
// and tree_hi match it bit for bit.
void expect_fresh(const Ensemble& e, const TreeBounds& tb, const State& s) {
  for (std::size_t t = 0; t < e.n_trees(); ++t) {
    const auto [lo, hi] =
        compute_tree_domain_bound(tb, e.tree_roots[t], s.mask, s.assigned, s.values, s.held);
    ASSERT_EQ(bits(lo), bits(tb.tree_lo[t])) << "tree " << t;
    ASSERT_EQ(bits(hi), bits(tb.tree_hi[t])) << "tree " << t;
  }
}

TEST(TreeBoundsReopen, RechosenFeaturesMatchAFreshWalkAndUndoBitForBit) {
  struct Case {
    std::vector<std::int32_t> features;
    std::size_t n_features;
  };
  // The wide case renumbers each tree's features.
  const Case cases[] = {{{0, 1, 2}, 3}, {{4, 70, 129}, 130}};
  const double pool[] = {kNan, -kInf, kInf, -1.0, -0.5, 0.0, 0.5, 0.75, 1.0, 1.5, 2.0, 3.0};
  const double ends[] = {-kInf, -1.0, 0.0, 0.5, 1.0, 2.0, kInf};
  for (const Case& c : cases) {
    for (std::uint64_t seed = 1; seed <= 80; ++seed) {
      // Odd seeds walk every tree; even ones use leaf tables.
      const bool tables = seed % 2 == 0;
      SCOPED_TRACE(testing::Message() << "features " << c.n_features << " seed " << seed);
      // Halving the seed gives seeds 2k and 2k+1 the same generator, so, for example, seeds 4 and
      // 5 run one model and one sequence of choices, once with walked trees and once with tables.
      std::mt19937_64 rng(seed / 2);
      const Ensemble e = random_model(rng, c.features, c.n_features);
      TreeBounds tb = init_tree_bounds(
          e, std::make_shared<const TreeBoundIndex>(build_tree_bound_index(e, tables)));
      // These are kept to check that unwinding every step restores the starting bounds exactly.
      const std::vector<double> initial_lo = tb.tree_lo, initial_hi = tb.tree_hi;
      State s{std::vector<std::uint8_t>(c.n_features, 0), std::vector<double>(c.n_features, 0.0),
              std::vector<std::optional<Cell>>(c.n_features),
              std::vector<std::uint64_t>(tb.words_per_node, 0)};
      // Holds the feature's state from before the step, so popping it restores that state,
      // together with the undo list the update returned.
      struct Step {
        std::size_t feature;
        std::uint8_t assigned;
        double value;
        std::optional<Cell> held;
        TreeBoundUndoList undo;
      };
      std::vector<Step> steps;
      for (int op = 0; op < 24; ++op) {
        if (!steps.empty() && rng() % 3 == 0) {
          // The step is copied before the pop, because a reference to the back element would
          // dangle.
          const Step st = steps.back();
          steps.pop_back();
          undo_tree_bounds(tb, st.undo);
          s.assigned[st.feature] = st.assigned;
          s.values[st.feature] = st.value;
          s.held[st.feature] = st.held;
          // The mask bit is cleared only if the feature was unassigned before the step. A
          // re-chosen feature stays set.
          if (!st.assigned) clear_bit(s.mask, st.feature);
        } else {
          // Any feature, chosen or not: a chosen one is re-chosen in place.
          const std::size_t f = static_cast<std::size_t>(c.features[rng() % c.features.size()]);
          // The prior state is saved first. The undo slot stays empty until the update at the end
          // of this branch fills it.
          steps.push_back({f, s.assigned[f], s.values[f], s.held[f], {}});
          // One time in three the feature holds a cell between two sorted ends, possibly a single
          // point when both ends are equal. An infinite end always sets its flag, while a finite
          // end sets it at random.
          if (rng() % 3 == 0) {
            double a = ends[rng() % 7], b = ends[rng() % 7];
            if (a > b) std::swap(a, b);
            s.held[f] = Cell{a, b, a == -kInf || rng() % 2 == 0, b == kInf || rng() % 2 == 0};
            s.values[f] = a;
          } else {
            // Otherwise the feature takes a plain point value and drops any held cell.
            s.held[f].reset();
            s.values[f] = pool[rng() % 12];
          }
          s.assigned[f] = 1;
          set_bit(s.mask, f);
          steps.back().undo = update_tree_bounds(tb, f, s.mask, s.assigned, s.values, s.held);
        }
        expect_fresh(e, tb, s);
        // An ASSERT failure inside the helper only returns from the helper, so the test has to
        // stop here explicitly.
        if (HasFatalFailure()) return;
      }
      // Undos run newest first, the reverse of the order the updates were pushed.
      while (!steps.empty()) {
        undo_tree_bounds(tb, steps.back().undo);
        steps.pop_back();
      }
      for (std::size_t t = 0; t < e.n_trees(); ++t) {
        ASSERT_EQ(bits(tb.tree_lo[t]), bits(initial_lo[t])) << "tree " << t;
        ASSERT_EQ(bits(tb.tree_hi[t]), bits(initial_hi[t])) << "tree " << t;
      }
      // Empty stacks show the undos consumed everything the updates pushed.
      EXPECT_TRUE(tb.node_undo_stack.empty());
      EXPECT_TRUE(tb.leaf_undo_stack.empty());
      EXPECT_TRUE(tb.undo_stack.empty());
    }
  }
}

// A level's next choice moved on in one pass from the last one's bounds must leave the state an
// undo and a fresh update leave, totals and running sums included, tables or walked trees.
TEST(TreeBoundsReopen, RechooseMatchesUndoThenUpdateBitForBit) {
  const double pool[] = {kNan, -kInf, kInf, -1.0, -0.5, 0.0, 0.5, 0.75, 1.0, 1.5, 2.0, 3.0};
  const std::vector<std::int32_t> features{0, 1, 2, 3};
  for (std::uint64_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed / 2);
    const Ensemble e = random_model(rng, features, 4);
    const auto index =
        std::make_shared<const TreeBoundIndex>(build_tree_bound_index(e, seed % 2 == 0));
    // Both share one index. a re-chooses in place with a move, while b undoes and then updates.
    // After every operation the two must agree.
    TreeBounds a = init_tree_bounds(e, index), b = init_tree_bounds(e, index);
    State s{std::vector<std::uint8_t>(4, 0),
            std::vector<double>(4, 0.0),
            {},
            std::vector<std::uint64_t>(a.words_per_node, 0)};
    std::vector<std::pair<TreeBoundUndoList, TreeBoundUndoList>> path;  // per level: a's, b's
    // Level k has order[0..k-1] assigned, and the path depth always equals the level.
    std::vector<std::size_t> order{0, 1, 2, 3};
    std::shuffle(order.begin(), order.end(), rng);
    for (int op = 0; op < 40; ++op) {
      const std::size_t level = path.size();
      // Re-chooses the deepest assigned feature. a moves from its current bounds using that
      // level's undo list, while b undoes its list and replaces it with a fresh update's list.
      if (level > 0 && rng() % 3 == 0) {  // the level's next choice
        const std::size_t f = order[level - 1];
        s.values[f] = pool[rng() % 12];
        auto& [ua, ub] = path.back();
        move_tree_bounds(a, f, true, ua, std::nullopt, s.mask, s.assigned, s.values, {});
        undo_tree_bounds(b, ub);
        ub = update_tree_bounds(b, f, s.mask, s.assigned, s.values, {});
      } else if (level > 0 && (level == 4 || rng() % 3 == 0)) {  // back up a level
        undo_tree_bounds(a, path.back().first);
        undo_tree_bounds(b, path.back().second);
        path.pop_back();
        s.assigned[order[level - 1]] = 0;
        clear_bit(s.mask, order[level - 1]);
      } else if (level < 4) {  // down a level
        const std::size_t f = order[level];
        s.assigned[f] = 1;
        s.values[f] = pool[rng() % 12];
        set_bit(s.mask, f);
        path.emplace_back(update_tree_bounds(a, f, s.mask, s.assigned, s.values, {}),
                          update_tree_bounds(b, f, s.mask, s.assigned, s.values, {}));
      }
      // Beyond the tree bounds, the test also checks the live flags, slot_out, the running sums,
      // the totals and the leaf undo stack depth, since a move must leave the same state as an
      // undo followed by an update.
      for (std::size_t t = 0; t < e.n_trees(); ++t) {
        ASSERT_EQ(bits(a.tree_lo[t]), bits(b.tree_lo[t])) << "tree " << t;
        ASSERT_EQ(bits(a.tree_hi[t]), bits(b.tree_hi[t])) << "tree " << t;
        ASSERT_EQ(a.tree_live[t].up, b.tree_live[t].up) << "tree " << t;
      }
      ASSERT_EQ(a.slot_out, b.slot_out);
      ASSERT_EQ(bits(a.running.lo), bits(b.running.lo));
      ASSERT_EQ(bits(a.running.hi), bits(b.running.hi));
      ASSERT_EQ(bits(a.running.lo_err), bits(b.running.lo_err));
      ASSERT_EQ(bits(total_lo(a)), bits(total_lo(b)));
      ASSERT_EQ(bits(total_hi(a)), bits(total_hi(b)));
      ASSERT_EQ(a.leaf_undo_stack.size(), b.leaf_undo_stack.size());
    }
  }
}

}  // namespace
