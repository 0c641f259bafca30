// The preparation both exact searches share: refuse the linear rows the exact solver cannot
// handle, answer at once when the factual row already qualifies, build cells, blocks and domains,
// choose and order the search features, drop the states that cannot reach the target on their
// own (presolve), and assemble the read-only context and the initial search states.
//
// Presolve fixes one feature at a time with every other feature free, so a dropped state is one
// that no complete row can use; that is why an emptied domain certifies that no row exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "cells/cell.hpp"
#include "constraints/constraint_set.hpp"
#include "exact/domains/cost.hpp"
#include "exact/domains/domain.hpp"
#include "exact/inputs.hpp"
#include "exact/order_pairs/order_pairs.hpp"
#include "exact/propagation/propagation.hpp"
#include "exact/propagation/tree_bounds.hpp"
#include "ir/ensemble.hpp"
#include "support/clock.hpp"
#include "support/errors.hpp"
#include "support/interrupt.hpp"

namespace vorqel {

// The validation message of a multi-feature linear row the exact solver cannot take.
inline constexpr const char* kUnsupportedLinearMessage =
    "Linear constraint over multiple features is not supported by the exact backend yet; use "
    "backend=\"genetic\".";

// Read-only during the search. Everything is owned except the ensembles and the constraint set,
// which the caller keeps alive for the solve.
struct SearchContext {
  MissingMoveTable missing_moves;         // per feature of the constraint set
  std::vector<CellPartition> cells;       // per feature, with condition points
  std::vector<FeatureBlocks> blocks;      // per feature; empty for a numeric feature
  std::vector<Domain> domains;            // per position of x, after presolve
  std::vector<std::size_t> search_order;  // the search features in search order
  std::vector<double> lo;                 // per feature: exact bounds (compute_exact_bounds)
  std::vector<double> hi;
  std::vector<double> check_lo;  // per feature: compute_feature_bounds, NaN read as -inf / +inf
  std::vector<double> check_hi;
  OrderPairData order_pair_data;
  ConstraintCandidates constraint_candidates;  // per feature of the constraint set
  const Ensemble* ensemble = nullptr;          // the model
  std::vector<double> x;                       // the factual row
  const ConstraintSet* constraints = nullptr;
  std::vector<double> sigma;
  std::vector<double> weights;
  double lam = 0.0;
  std::optional<IsolationCheck> isolation;
  double lo_t = 0.0;  // target interval of the model's raw score
  double hi_t = 0.0;
};

// The change-cost inputs of the context, borrowed.
CostModel cost_model(const SearchContext& ctx);

// The view the order-pair and leaf tests read, borrowed from the context.
LeafContext leaf_context(const SearchContext& ctx);

// The ready outcome: the context and the search states in their initial condition.
struct SearchSetup {
  SearchContext context;
  std::vector<double> suffix_bounds;   // per search level + 1: cheapest cost of the levels below
  std::vector<std::uint8_t> assigned;  // per position of x, all 0
  std::vector<double> values;          // per position of x, all 0.0
  std::vector<std::uint64_t> assigned_mask;  // words over the model's n_features, all clear
  TreeBounds model_bounds;
  std::optional<TreeBounds> isolation_bounds;  // with an isolation check
  PropagationState propagation;
  std::uint64_t presolve_removed = 0;
};

// The factual row already satisfies everything.
struct FactualValid {};

// Some search feature has no candidate state.
struct SetupInfeasible {
  std::uint64_t presolve_removed = 0;
  bool presolve_certified = false;  // presolve emptied the domain
};

using SetupOutcome =
    std::variant<SearchSetup, ErrorText, FactualValid, SetupInfeasible, Interrupted>;

// What stops the set-up's long steps: the solve's start instant (the time budget counts the
// set-up) and the interrupt check. Out of time, presolve stops dropping states and the search
// stops before its first node; interrupted, the set-up returns Interrupted.
struct SetupStops {
  SearchClock::time_point start = SearchClock::now();
  InterruptCheck probe{};
};

SetupOutcome prepare_exact_search(const Ensemble& model, std::span<const double> x, double lo_t,
                                  double hi_t, const ConstraintSet& constraints,
                                  std::span<const double> sigma, std::span<const double> weights,
                                  double lam, std::span<const ValuePolicy> policies,
                                  const std::optional<IsolationCheck>& isolation,
                                  const SearchOptions& options, const SetupStops& stops = {});

// Phase 1 alone: the order pairs of the multi-feature rows sorted by (a, b), or the validation
// message. A pair naming a categorical feature (non-zero cardinality in `model` or `isolation`)
// is refused too: its states are blocks, not cells.
OrError<std::vector<OrderPair>> validate_linear_constraints(const ConstraintSet& constraints,
                                                            const Ensemble& model,
                                                            const Ensemble* isolation);

}  // namespace vorqel
