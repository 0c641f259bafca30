/*
 * Holds the single-bit mask helpers and an out-of-line undo of one search decision, which reverts
 * propagation, then the model and isolation bounds, then the feature's flag and mask bit.
 */
#include "exact/propagation/decision.hpp"

#include "support/errors.hpp"

namespace vorqel {

void set_mask_bit(std::span<std::uint64_t> mask, std::size_t f) {
  // Feature f sits in word f / 64 at bit f % 64; for f = 70 that is word 1, bit 6.
  at_checked(mask, f / 64) |= std::uint64_t{1} << (f % 64);
}

void clear_mask_bit(std::span<std::uint64_t> mask, std::size_t f) {
  at_checked(mask, f / 64) &= ~(std::uint64_t{1} << (f % 64));
}

double backtrack_decision(const SearchDecision& d, PropagationState& propagation, TreeBounds& model,
                          TreeBounds* isolation, std::span<std::uint8_t> assigned,
                          std::span<std::uint64_t> assigned_mask) {
  undo_propagation(propagation, d.propagation);
  undo_tree_bounds(model, d.bound_undo);
  if (isolation != nullptr) undo_tree_bounds(*isolation, d.isolation_bound_undo);
  at_checked(assigned, d.feature) = 0;
  clear_mask_bit(assigned_mask, d.feature);
  return d.cost_before;
}

}  // namespace vorqel
