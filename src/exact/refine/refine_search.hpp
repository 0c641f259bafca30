// The refine search: the exact solver's coarse-to-fine branch and bound. At a level whose feature
// has a range hierarchy it may hold a run of neighbouring cells, priced at its cheapest state,
// instead of one state. A complete choice with held ranges is accepted at once when the tree
// bounds keep the whole box in the target and the representative row is valid; otherwise the held
// range that straddles the most splits is split in two (a one-cell range into its states) and the
// search goes on below the leaf with the finer alternatives.
//
// The search is a stack of frames, one per level plus one per refinement. Each frame keeps the
// undo record of the alternative it currently applies: the feature's six node-view entries and
// slices of the propagation and tree-bound undo stacks, so undo restores the parent's choice
// exactly. Alternatives are read from tables built once per solve, so a node allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "cells/cell.hpp"
#include "exact/inputs.hpp"
#include "exact/order_pairs/order_pairs.hpp"
#include "exact/propagation/propagation.hpp"
#include "exact/propagation/tree_bounds.hpp"
#include "exact/refine/range_hierarchy.hpp"
#include "exact/search/result.hpp"
#include "exact/search/setup.hpp"
#include "support/clock.hpp"
#include "support/interrupt.hpp"

namespace vorqel {

enum class FrameKind : std::uint8_t {
  Level,       // chooses the feature of search level `level`
  Refinement,  // splits the held range of `feature` at RangeNode `node`
};

// The entries of a frame's feature before its current alternative was applied, and the undo
// slices of that application.
struct PendingChoice {
  std::optional<Cell> held_range;
  std::optional<ValueSpan> span_override;
  std::optional<std::size_t> held_node;
  std::size_t chosen = 0;
  double value = 0.0;
  std::uint8_t assigned = 0;
  PropagationLog propagation;        // empty for a Range alternative
  TreeBoundUndoList bound_undo;            // model ensemble
  TreeBoundUndoList isolation_bound_undo;  // isolation ensemble; empty without one
};

struct RefineFrame {
  FrameKind kind = FrameKind::Level;
  std::size_t node = 0;  // the refined RangeNode (Refinement only)
  std::size_t feature = 0;
  std::span<const RefineAlternative> alternatives;  // tried in order; borrowed from the tables
  std::size_t table_begin = 0;  // where `alternatives` starts in its feature's table
  std::size_t cursor = 0;       // next alternative to try
  std::size_t level = 0;    // search level; the number of levels for a Refinement
  double bound_term = 0.0;  // suffix_bounds[level] (Level) or the node's cheapest cost
  double base_cost = 0.0;   // cost the alternatives add to
  bool has_pending = false;
  PendingChoice pending;
};

// Runs the refine search over a ready set-up; the answer, or Interrupted when the probe asked to
// stop. The set-up's states are back in their initial condition when the search is exhausted.
SearchResult run_refine_search(SearchSetup& setup, const SearchOptions& options,
                               const std::optional<Incumbent>& incumbent,
                               SearchClock::time_point start, const InterruptCheck& probe);

// The least (base_cost + next alternative's cost) + (suffix_bounds[level + 1] for a Level frame,
// 0 for a Refinement) over the frames with an alternative left; +inf when none has one.
double lower_bound_refine_stack(std::span<const RefineFrame> stack,
                                std::span<const double> suffix_bounds);

// The held feature to split: walking `order`, the first feature holding a range, replaced only by
// a later one whose straddle count is strictly larger. None when no feature holds a range.
std::optional<std::size_t> pick_refined_feature(std::span<const std::size_t> order,
                                                std::span<const std::optional<Cell>> held_ranges,
                                                std::span<const std::uint64_t> counts);

}  // namespace vorqel
