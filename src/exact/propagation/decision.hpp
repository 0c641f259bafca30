// One level of the classic search's path and its undo. A decision holds only slices of the
// states' undo stacks, so making and undoing one allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "exact/propagation/propagation.hpp"
#include "exact/propagation/tree_bounds.hpp"

namespace vorqel {

struct SearchDecision {
  std::size_t feature = 0;                 // the feature chosen at the level
  double cost_before = 0.0;                // accumulated change cost of the path before this choice
  PropagationLog propagation;              // the choice's propagation step
  TreeBoundUndoList bound_undo;            // model ensemble
  TreeBoundUndoList isolation_bound_undo;  // isolation ensemble; empty when there is none
};

// Undoes the propagation, then the model bounds, then the isolation bounds (when `isolation` is
// not null), clears assigned[feature] and its mask bit; returns cost_before.
double backtrack_decision(const SearchDecision& d, PropagationState& propagation, TreeBounds& model,
                          TreeBounds* isolation, std::span<std::uint8_t> assigned,
                          std::span<std::uint64_t> assigned_mask);

// Sets bit f of a feature mask; f beyond the mask throws InternalError.
void set_mask_bit(std::span<std::uint64_t> mask, std::size_t f);
void clear_mask_bit(std::span<std::uint64_t> mask, std::size_t f);

}  // namespace vorqel
