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

#include "cells/cell.hpp"
#include "exact/inputs.hpp"
#include "exact/search/result.hpp"
#include "exact/search/setup.hpp"
#include "support/clock.hpp"
#include "support/interrupt.hpp"

namespace vorqel {

// Runs the refine search over a ready set-up; the answer, or Interrupted when the probe asked to
// stop. The set-up's states are back in their initial condition when the search is exhausted.
SearchResult run_refine_search(SearchSetup& setup, const SearchOptions& options,
                               const std::optional<Incumbent>& incumbent,
                               SearchClock::time_point start, const InterruptCheck& probe);

// The held feature to split: walking `order`, the first feature holding a range, replaced only by
// a later one whose straddle count is strictly larger. None when no feature holds a range.
std::optional<std::size_t> pick_refined_feature(std::span<const std::size_t> order,
                                                std::span<const std::optional<Cell>> held_ranges,
                                                std::span<const std::uint64_t> counts);

}  // namespace vorqel
