// Candidate domains of the exact solver. Before any search every feature becomes a short list of
// states: its factual value, at most one representative per cell (or one code per category
// block), the values the constraints name, and a missing state. Each state carries its change
// cost, so a row's cost is the sum of its chosen states' costs.
//
// The domains are built against the exact solver's own bounds (`compute_exact_bounds`): the
// constraint set's feature bounds plus every one-term linear inequality folded in. Without the
// fold such a row would only be tested at the leaves, where a rejected representative hides the
// cheaper valid value of its cell. The solver's set-up uses the same bounds for its context, so
// that the order-pair spans clip cells exactly as the domains did.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "cells/cell.hpp"
#include "constraints/constraint_set.hpp"
#include "exact/domains/cost.hpp"
#include "exact/inputs.hpp"
#include "ir/ensemble.hpp"

namespace vorqel {

// One candidate state of one feature.
struct DomainState {
  double value = 0.0;          // NaN for the missing state
  double cost = 0.0;           // change cost from the factual value to `value`
  std::uint64_t cell_idx = 0;  // cell (numeric) or block (categorical); one past the last: missing
  std::uint8_t is_nan = 0;     // 1 for the missing state
  std::uint8_t snapped = 0;    // 1 for a representative snapped by an Integer or Grid policy
};

// A feature's states in domain order: stable by (cost, cell_idx, key), key 0.0 for the missing
// state and `value` otherwise; costs and keys compare with plain < both ways. May be empty.
using Domain = std::vector<DomainState>;

// Per feature of the constraint set: the values the constraints name, ascending, no duplicates.
using ConstraintCandidates = std::vector<std::vector<double>>;

// Appends `value` to lists[feature] unless an equal (==) value is there. Checked index.
void push_unique_value(ConstraintCandidates& lists, std::size_t feature, double value);

// Implication consequences and the quotients rhs / coefs[0] of one-term equality rows.
ConstraintCandidates collect_constraint_candidates(const ConstraintSet& cs);

// (to, from) per feature; the last missing-move record naming a feature wins.
MissingMoveTable build_missing_move_table(const ConstraintSet& cs);

// The block holding `value` when it is exactly one of the feature's codes (-0.0 is code 0), else
// blocks.size(). A value that is no code (fractional, negative, at or beyond the cardinality)
// routes as no code at every set split, so it shares no block with the codes.
std::size_t locate_block(const FeatureBlocks& blocks, double value);

// The bounds the exact solver works with: `compute_feature_bounds` with a NaN end read as the
// infinity it stands for, then each one-term linear row with op 0 or 1 and a non-zero finite
// coefficient folded in as a bound on its feature (direction flipped for a negative
// coefficient). A folded bound is the quotient rhs / coef, stepped inward where rounding would
// put it outside the row's own tolerance. `frozen` is that of the feature bounds.
FeatureBounds compute_exact_bounds(const ConstraintSet& cs, std::span<const double> x);

// The first half of that: `compute_feature_bounds` with a NaN end read as its infinity, the
// bounds the leaf check reads.
FeatureBounds compute_check_bounds(const ConstraintSet& cs, std::span<const double> x);

// The second half: `check` with the one-term linear rows folded in.
FeatureBounds fold_one_term_rows(const ConstraintSet& cs, FeatureBounds check);

// One Domain per position of x, in position order. `cells` from
// build_cells_with_condition_points, `blocks` from build_category_blocks over the same
// ensembles (a feature with blocks is categorical here). `model_cardinality` is the model
// ensemble's: a feature with blocks but cardinality 0 there is charged as the change cost charges
// it (by distance), so each of its blocks offers its cheapest admissible code.
std::vector<Domain> build_domains(std::span<const CellPartition> cells, std::span<const double> x,
                                  const ConstraintSet& cs, std::span<const double> sigma,
                                  std::span<const double> weights, double lam,
                                  std::span<const ValuePolicy> policies,
                                  std::span<const FeatureBlocks> blocks,
                                  std::span<const std::uint32_t> model_cardinality);

// The same against `bounds`, compute_exact_bounds(cs, x) computed by the caller.
std::vector<Domain> build_domains(std::span<const CellPartition> cells, std::span<const double> x,
                                  const ConstraintSet& cs, std::span<const double> sigma,
                                  std::span<const double> weights, double lam,
                                  std::span<const ValuePolicy> policies,
                                  std::span<const FeatureBlocks> blocks,
                                  std::span<const std::uint32_t> model_cardinality,
                                  const FeatureBounds& bounds);

}  // namespace vorqel
