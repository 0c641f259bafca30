// Order pairs x_a <= x_b, the only multi-feature linear rows the exact solver takes, and the
// leaf evaluation built around them. The search fixes one state per feature, so a pair can fail
// at the chosen representatives while other values of the two chosen cells would satisfy it:
// the node test prunes only where no such value can exist, and the leaf test repairs a violated
// pair by moving both features to one common value of their chosen cells.
//
// A pair that shares a feature with another forms a chain with it. Its repair must also try the
// values the rest of the chain pins it to, and may have to pull the members it then crosses to
// the same value; where that cannot be done completely the repaired row stands, but the proof
// cap drops to the leaf's cost.
//
// The proof cap records what pruning and rejection may have hidden: it starts at +inf for a
// search, and is lowered to the leaf's cost (a repairable pair whose repair failed, a chained
// repair that may have missed a cheaper row) or to -inf (anything the search could not have
// tried); the driver compares its incumbent with it.
//
// Both tests share the violation test's tolerance (a pair fails only when x_a - x_b > 1e-9), and
// every span holds all values of its clipped cells and all its states, so that no valid row is cut
// without the cap noticing. A categorical feature never gets a span and its pairs never count as
// continuous: its state indices are blocks, not cells.
//
// Everything here reads a `LeafContext`, a borrowed view of the solve's read-only data that the
// set-up fills once, and a `NodeView` of the search's current path. The leaf test works in a
// `LeafWorkspace` owned by the search, so evaluating a leaf allocates nothing once warm.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "cells/cell.hpp"
#include "constraints/constraint_set.hpp"
#include "exact/domains/cost.hpp"
#include "exact/domains/domain.hpp"
#include "exact/inputs.hpp"
#include "ir/ensemble.hpp"

namespace vorqel {

// x_a <= x_b between features a and b (a == b never fails).
struct OrderPair {
  std::size_t a = 0;
  std::size_t b = 0;
  friend bool operator==(const OrderPair&, const OrderPair&) = default;
};

// A closed interval [lo, hi] of values.
struct ValueSpan {
  double lo = 0.0;
  double hi = 0.0;
};

// The order pair a linear row stands for: op 0, rhs exactly 0.0, exactly two coefficients that
// sorted are -1.0 and +1.0; a is the first +1.0 member, b the first -1.0 member. None otherwise.
std::optional<OrderPair> order_pair_of(const LinearConstraint& row);

struct OrderPairData {
  std::vector<OrderPair> order_pairs;                // sorted by (a, b); duplicates kept
  std::vector<std::optional<ValueSpan>> free_spans;  // per position of x
  std::vector<OrderPair> spanned_pairs;              // both features have a free span
  std::vector<std::uint8_t> spanned_continuous;      // per spanned pair: it is in continuous_pairs
  std::vector<std::vector<ValueSpan>> state_intervals;  // per position; per state, spanned only
  std::vector<OrderPair> continuous_pairs;              // both features Continuous and numeric
  std::vector<OrderPair> repairable_pairs;  // continuous, isolated, no candidates, no one-hot
  // Chains: the features of pairs that share a feature with another (not identical) pair, grouped
  // by the pairs that link them. chain_of is per position of x: an index into chains, or
  // kNoChain for a feature of lone pairs only (or of none).
  std::vector<std::size_t> chain_of;
  std::vector<std::vector<std::size_t>> chains;  // members ascending
  std::vector<std::uint8_t> one_hot_member;      // per feature of the constraint set
};

inline constexpr std::size_t kNoChain = static_cast<std::size_t>(-1);

// Per-solve preparation. `lo`, `hi` are the exact solver's bounds (compute_exact_bounds);
// `blocks` marks categorical features (a feature with blocks). `n_positions` is the length of x.
OrderPairData build_order_pair_data(std::vector<OrderPair> order_pairs, std::size_t n_positions,
                                    std::span<const double> lo, std::span<const double> hi,
                                    std::span<const CellPartition> cells,
                                    std::span<const Domain> domains,
                                    std::span<const ValuePolicy> policies,
                                    std::span<const FeatureBlocks> blocks, const ConstraintSet& cs,
                                    const ConstraintCandidates& candidates);

// Index of the next repairable pair of `pairs` at or after `from`, or pairs.size().
std::size_t next_repairable_order_pair(std::span<const OrderPair> pairs, std::size_t from,
                                       std::span<const std::uint8_t> one_hot_member,
                                       const ConstraintCandidates& candidates,
                                       std::span<const ValuePolicy> policies);

// The pairs of `pairs`, in order, that `row` violates (both sides present, x_a - x_b > 1e-9).
// Appends into `out` after clearing it.
void find_violated_order_pairs(std::span<const OrderPair> pairs, std::span<const double> row,
                               std::vector<OrderPair>& out);

// The solve's read-only data these tests read; all borrowed from the set-up's context.
struct LeafContext {
  std::span<const CellPartition> cells;  // per feature, with condition points
  std::span<const Domain> domains;       // per feature, after presolve
  std::span<const double> lo;            // per feature, exact bounds (no NaN)
  std::span<const double> hi;
  std::span<const double> check_lo;  // per feature, compute_feature_bounds, for check_row
  std::span<const double> check_hi;
  const OrderPairData* pairs = nullptr;
  const ConstraintCandidates* constraint_candidates = nullptr;
  CostModel cost;                             // holds the factual row x
  const Ensemble* ensemble = nullptr;         // the model
  const IsolationCheck* isolation = nullptr;  // may be null
  const ConstraintSet* constraints = nullptr;
  double lo_t = 0.0;  // target interval of the model's raw score
  double hi_t = 0.0;
};

// The search's current path, indexed by feature. `span_override` may be shorter than the row
// (the classic search passes it empty); `forced` is propagation's forced values.
struct NodeView {
  std::span<const std::uint8_t> assigned;
  std::span<const double> values;       // read where assigned
  std::span<const std::size_t> chosen;  // state index into the feature's Domain
  std::span<const std::optional<ValueSpan>> span_override;
  std::span<const std::optional<double>> forced;
};

ValueSpan compute_feature_span(const LeafContext& ctx, std::size_t f, bool use_state_interval,
                               const NodeView& node);

// True when some spanned pair can no longer hold on this path (prune the node). Lowers
// `proof_cap` to -inf where a non-continuous pair could still hold inside the chosen cells.
bool any_order_pair_blocked(const LeafContext& ctx, const NodeView& node, double& proof_cap);

// The chosen state's cell clipped to the feature's bounds; none for a missing state or an
// empty clip.
std::optional<Cell> clip_state_interval(const LeafContext& ctx, std::size_t f,
                                        std::span<const std::size_t> chosen);

// Finite values common to the clipped chosen cells of a and b, in trial order: x[a], x[b], the
// constraint candidates and forced values of a then b, the common interval's two ends.
// Writes into `out` after clearing it.
void collect_common_values(const LeafContext& ctx, std::size_t a, std::size_t b,
                           std::span<const std::size_t> chosen,
                           std::span<const std::optional<double>> forced, std::vector<double>& out);

// Constraints, target and isolation test of one row, as the answer must pass them.
bool is_valid_counterfactual(const Ensemble& model, const IsolationCheck* isolation,
                             const ConstraintSet& cs, std::span<const double> x, double lo_t,
                             double hi_t, std::span<const double> row);
// The same test with the context's cached check bounds.
bool is_valid_counterfactual(const LeafContext& ctx, std::span<const double> row);

// Buffers of the leaf test, reused across leaves.
struct LeafWorkspace {
  std::vector<double> result;  // the accepted row when evaluate_leaf_row returns true
  std::vector<double> trial;
  std::vector<OrderPair> violated;
  std::vector<double> values;
  std::vector<double> extras;
  std::vector<std::uint8_t> tied;  // per position: held at the common value of a chained repair
};

// Accepts the complete leaf row, repairs its violated pairs, or rejects it. True when a row is
// accepted; it is then in ws.result. `leaf_cost` is the sum of the chosen states' costs; a
// rejection may lower `proof_cap`, and so may an accepted repair that cannot rule out a cheaper
// row of the same cells (a chained pair).
bool evaluate_leaf_row(const LeafContext& ctx, std::span<const double> row,
                       std::span<const std::size_t> chosen,
                       std::span<const std::optional<double>> forced, double leaf_cost,
                       double& proof_cap, LeafWorkspace& ws);

}  // namespace vorqel
