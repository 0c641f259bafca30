// The classic search: a depth-first branch and bound that fixes one search feature per level
// and tries its candidate states in domain order, cheapest first. A node is cut by, in order, a
// propagation conflict, a blocked order pair, the score window, the isolation bound and the cost
// bound; the cost bound uses the precomputed suffix sums, so it is O(1) per node.
//
// Per level the search keeps one decision (slices of the states' undo stacks) and the path cost
// before the level's choice; the leaf row is kept in place as levels are assigned, so a node
// allocates nothing. Only an improvement copies a row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "exact/domains/domain.hpp"
#include "exact/inputs.hpp"
#include "exact/search/result.hpp"
#include "exact/search/setup.hpp"
#include "support/clock.hpp"
#include "support/interrupt.hpp"

namespace vorqel {

// Runs the classic search over a ready set-up; the answer, or Interrupted when the probe asked
// to stop. The set-up's states are left as the search left them.
SearchResult run_classic_search(SearchSetup& setup, const SearchOptions& options,
                                const std::optional<Incumbent>& incumbent,
                                SearchClock::time_point start, const InterruptCheck& probe);

// The least of: for each level j < d with a state after its chosen one, prefix[j] + that
// state's cost + suffix_bounds[j + 1]; at level d, when state i exists, prefix[d] + its cost +
// suffix_bounds[d + 1]. +inf when no term exists.
double lower_bound_classic_stack(std::span<const Domain> domains,
                                 std::span<const std::size_t> search_order,
                                 std::span<const double> suffix_bounds,
                                 std::span<const std::size_t> level_choice, std::size_t d,
                                 std::size_t i, std::span<const double> prefix);

}  // namespace vorqel
