// One level of the classic search's path and its undo. A decision holds only slices of the
// states' undo stacks, so making and undoing one allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "exact/propagation/propagation.hpp"
#include "exact/propagation/tree_bounds.hpp"
#include "support/bitset.hpp"
#include "support/errors.hpp"

namespace vorqel {

struct SearchDecision {
  std::size_t feature = 0;                 // the feature chosen at the level
  double cost_before = 0.0;                // accumulated change cost of the path before this choice
  PropagationLog propagation;              // the choice's propagation step
  TreeBoundUndoList bound_undo;            // model ensemble
  TreeBoundUndoList isolation_bound_undo;  // isolation ensemble; empty when there is none
};

// Undoes the model bounds, then the isolation bounds (when `isolation` is not null).
inline void undo_decision_bounds(const SearchDecision& d, TreeBounds& model,
                                 TreeBounds* isolation) {
  undo_tree_bounds(model, d.bound_undo);
  if (isolation != nullptr) undo_tree_bounds(*isolation, d.isolation_bound_undo);
}

// Undoes the propagation, clears assigned[feature] and its mask bit; returns cost_before. The
// tree bounds are left to undo_decision_bounds.
inline double release_decision(const SearchDecision& d, PropagationState& propagation,
                               std::span<std::uint8_t> assigned,
                               std::span<std::uint64_t> assigned_mask) {
  if (!d.propagation.empty()) undo_propagation(propagation, d.propagation);
  at_checked(assigned, d.feature) = 0;
  clear_bit(assigned_mask, d.feature);
  return d.cost_before;
}

// Both of the above: the whole decision; returns cost_before. Inline: the search takes it once
// per node.
inline double backtrack_decision(const SearchDecision& d, PropagationState& propagation,
                                 TreeBounds& model, TreeBounds* isolation,
                                 std::span<std::uint8_t> assigned,
                                 std::span<std::uint64_t> assigned_mask) {
  undo_decision_bounds(d, model, isolation);
  return release_decision(d, propagation, assigned, assigned_mask);
}

}  // namespace vorqel
