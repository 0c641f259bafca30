// The steps the classic and the refine search share. Each loop owns only its path (levels, or a
// stack of frames) and how it moves along it; the stop tests before a node, the propagation and
// the tree-bound move after a choice, the five cuts with the score window, the trace points, an
// improvement and the answer are written here once, so both searches count, cut, trace and
// report alike.
//
// The hot steps (stop tests, propagation, bound move, cuts) are defined in this header so the
// loops inline them; the rest runs once per improvement or once per solve.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "exact/domains/cost.hpp"
#include "exact/domains/domain.hpp"
#include "exact/inputs.hpp"
#include "exact/order_pairs/order_pairs.hpp"
#include "exact/propagation/propagation.hpp"
#include "exact/propagation/tree_bounds.hpp"
#include "exact/search/result.hpp"
#include "exact/search/setup.hpp"
#include "exact/trace/trace.hpp"
#include "support/clock.hpp"
#include "support/float_util.hpp"
#include "support/interrupt.hpp"

namespace vorqel {

// Nodes between two interrupt probes of the exact searches.
inline constexpr std::uint64_t kExactProbeEvery = std::uint64_t{1} << 18;

enum class SearchStop : std::uint8_t {
  Exhausted,    // every node was tried or cut
  Budget,       // the node or the time budget ran out
  Interrupted,  // the probe asked to stop
};

// What a search has found and proven so far, besides its path.
struct SearchProgress {
  double incumbent_cost = kInf;  // +inf without a row
  std::optional<std::vector<double>> incumbent_row;
  std::optional<std::vector<DomainState>> snapshot;  // chosen states of the last improvement
  double prune_threshold = kInf;                     // cut bounds reaching it
  double proof_cap = kInf;                           // leaves may lower it
  bool gap_cut = false;                              // some node was cut only thanks to the gap
  std::uint64_t nodes = 0;           // candidate choices tried, cut ones and leaves included
  std::uint64_t pruned_score = 0;    // cut by the score window or the isolation bound
  std::uint64_t pruned_cost = 0;     // cut by a conflict, a blocked pair or the cost bound
  std::uint64_t coarse_accepts = 0;  // refine: boxes accepted whole, improving or not
  std::uint64_t refinements = 0;     // refine: held ranges split
  Trace trace;
};

// The set-up's node state that a search moves along, per position of x unless said.
struct SearchPath {
  explicit SearchPath(SearchSetup& setup);

  std::span<const std::size_t> order;  // per level: its feature
  std::span<const double> suffix;      // per level + 1: cheapest cost of the levels below
  PropagationState& propagation;
  TreeBounds& model_bounds;
  TreeBounds* isolation_bounds;  // null without an isolation check
  std::vector<std::uint8_t>& assigned;
  std::vector<double>& values;                // read where assigned
  std::vector<std::uint64_t>& assigned_mask;  // words over the model's n_features
};

// The target of the model's raw score, [lo_t, hi_t], and the isolation floor, as both searches
// test the tree-bound totals against them. A NaN total passes the cut and fails the box.
struct ScoreWindow {
  explicit ScoreWindow(const SearchContext& ctx);

  // No row under the choices can score in the target or keep the isolation floor: the cut.
  bool misses(const TreeBounds& model, const TreeBounds* isolation) const {
    // A target end at infinity (or NaN) can never be missed: its total is not summed at all.
    return (tests_lo && std::is_lt(compare_total_hi(model, lo_t))) ||
           (tests_hi && std::is_gt(compare_total_lo(model, hi_t))) ||
           (isolation && std::is_lt(compare_total_hi(*isolation, min_total_path)));
  }

  // Every row under the choices scores in the target and keeps the isolation floor.
  bool holds(const TreeBounds& model, const TreeBounds* isolation) const {
    return std::is_gteq(compare_total_lo(model, lo_t)) &&
           std::is_lteq(compare_total_hi(model, hi_t)) &&
           (!isolation || std::is_gteq(compare_total_lo(*isolation, min_total_path)));
  }

  double lo_t, hi_t;
  bool tests_lo, tests_hi;  // an end at its own infinity (or NaN) is never missed
  double min_total_path;    // isolation: the least total path a valid row keeps
};

class SearchSteps {
 public:
  // Reads the incumbent as given: its cost is not recomputed.
  SearchSteps(SearchSetup& setup, const SearchOptions& options,
              const std::optional<Incumbent>& incumbent, SearchClock::time_point start,
              const InterruptCheck& probe);

  SearchProgress progress;
  const LeafContext leaf;  // the order-pair and leaf tests' view of the solve

  // The tests before a node is tried: node budget, time budget, then (every kExactProbeEvery
  // nodes) the interrupt probe. None when the node may be tried.
  std::optional<SearchStop> stop_before_node() const {
    if (progress.nodes >= options_.node_budget) return SearchStop::Budget;
    if (time_budget_.exceeded()) return SearchStop::Budget;
    if (progress.nodes != 0 && progress.nodes % kExactProbeEvery == 0 && probe_()) {
      return SearchStop::Interrupted;
    }
    return std::nullopt;
  }

  // The trace gets a point before each node whose count (from 1) is a power of two.
  bool trace_point_due() const {
    const std::uint64_t n = progress.nodes + 1;
    return (n & (n - 1)) == 0;
  }
  // `next_bound`: the loop's least bound over the choices it has not tried yet.
  void push_due_trace_point(double next_bound);

  // Propagation of the exact choice f = x, before f counts as assigned. Without tracked groups
  // and implications nothing is ever forced or counted: the trails stay empty.
  PropagationLog propagate(std::size_t f, double x,
                           std::span<const std::optional<Cell>> held_ranges) {
    if (!propagates_) return PropagationLog{};
    return propagate_choice(path_.propagation, f, x, assigned_, values_, held_ranges);
  }

  // Choice steps prepared for a choice, per ensemble (move_tree_bounds).
  struct PreparedSteps {
    std::optional<std::span<const ChoiceStep>> model, isolation;
  };
  static constexpr PreparedSteps kNoSteps{};  // read in place: nothing to build per call

  // Moves feature f's tree bounds, over both ensembles, to its current choice: from the choice
  // whose updates the slices name when `from_last` (the last ones not yet undone), else from
  // where they stand. After a propagation conflict the node is cut before anything reads them,
  // so they are only taken back (the feature's index check stays) and the slices left empty.
  void move_bounds(std::size_t f, bool conflict, bool from_last, TreeBoundUndoList& model_undo,
                   TreeBoundUndoList& isolation_undo,
                   std::span<const std::optional<Cell>> held_ranges,
                   const PreparedSteps& steps = kNoSteps) {
    if (conflict) {
      if (from_last) undo_bounds(model_undo, isolation_undo);
      (void)trees_of_feature(path_.model_bounds, f);
      model_undo = empty_undo(path_.model_bounds);
      isolation_undo = {};
      if (path_.isolation_bounds) {
        (void)trees_of_feature(*path_.isolation_bounds, f);
        isolation_undo = empty_undo(*path_.isolation_bounds);
      }
      return;
    }
    move_tree_bounds(path_.model_bounds, f, from_last, model_undo, steps.model, mask_, assigned_,
                     values_, held_ranges);
    // Without an isolation ensemble its slice is never written, so it stays empty.
    if (path_.isolation_bounds) {
      move_tree_bounds(*path_.isolation_bounds, f, from_last, isolation_undo, steps.isolation,
                       mask_, assigned_, values_, held_ranges);
    }
  }

  // Takes back one choice's tree bounds, model first.
  void undo_bounds(const TreeBoundUndoList& model_undo, const TreeBoundUndoList& isolation_undo) {
    undo_tree_bounds(path_.model_bounds, model_undo);
    if (path_.isolation_bounds) undo_tree_bounds(*path_.isolation_bounds, isolation_undo);
  }

  // The five cuts, first match wins: a propagation conflict, a blocked order pair, the score
  // window, the isolation bound, then `bound` (the cost of the cheapest row below the node)
  // against the prune threshold. Counts the cut; true when the node is cut.
  bool cut(bool conflict, const NodeView& view, double bound) {
    SearchProgress& p = progress;
    if (conflict) {
      ++p.pruned_cost;
    } else if (has_spanned_pairs_ && any_order_pair_blocked(leaf, view, p.proof_cap)) {
      ++p.pruned_cost;
    } else if (window_.misses(path_.model_bounds, path_.isolation_bounds)) {
      ++p.pruned_score;
    } else if (bound >= p.prune_threshold) {
      ++p.pruned_cost;
      if (p.incumbent_cost > bound) p.gap_cut = true;
    } else {
      return false;
    }
    return true;
  }

  // Every row under the choices scores inside the target and keeps the isolation floor: the
  // refine search accepts such a box whole.
  bool box_in_target() const { return window_.holds(path_.model_bounds, path_.isolation_bounds); }

  // A complete choice: the leaf test accepts the row, repairs its order pairs or rejects it
  // (which may lower the proof cap); an accepted row is offered. `path_cost` is the sum of the
  // chosen states' costs.
  template <class NextBound>
  void evaluate_leaf(std::span<const double> row, std::span<const std::size_t> chosen,
                     double path_cost, NextBound&& next_bound) {
    if (evaluate_leaf_row(leaf, row, chosen, forced_, path_cost, progress.proof_cap, workspace_)) {
      offer_row(workspace_.result, chosen, next_bound);
    }
  }

  // Takes the row when its change cost is below the incumbent's. `chosen` holds the state index
  // per position (read along the search order); `next_bound()` gives the loop's bound for the
  // flagged trace point, and is called only on an improvement.
  template <class NextBound>
  void offer_row(std::span<const double> row, std::span<const std::size_t> chosen,
                 NextBound&& next_bound) {
    const double cost = compute_change_cost(cost_, row);
    if (cost < progress.incumbent_cost) improve(cost, row, chosen, next_bound());
  }

  // The answer. `open_bound` is the loop's least bound over what it leaves open, used unless the
  // search was exhausted within the proof cap. Interrupted gives Interrupted.
  SearchResult finish(SearchStop stop, double open_bound, SearchMode mode);

 private:
  static TreeBoundUndoList empty_undo(const TreeBounds& tb) {
    return TreeBoundUndoList{tb.undo_stack.size(), tb.undo_stack.size()};
  }
  // The proof cap as a bound: -inf (no proof at all) reports 0.0.
  double cap_bound() const;
  // min(v, cap bound, next_bound with the gap's relaxation of v).
  double trace_bound(double next_bound, double v) const;
  void improve(double cost, std::span<const double> row, std::span<const std::size_t> chosen,
               double next_bound);
  void update_threshold();

  const SearchSetup& setup_;
  const SearchOptions& options_;
  const bool warm_start_;
  const TimeBudget time_budget_;  // from the solve's start, set-up included
  const InterruptCheck& probe_;
  SearchPath path_;
  // The path's lists as spans, taken once: the set-up's vectors keep their size.
  const std::span<const std::uint64_t> mask_;
  const std::span<const std::uint8_t> assigned_;
  const std::span<const double> values_;
  const ScoreWindow window_;
  const bool propagates_;  // some tracked group or implication
  const bool has_spanned_pairs_;
  const CostModel cost_;
  std::span<const std::optional<double>> forced_;  // propagation's forced values
  LeafWorkspace workspace_;
};

// domains[g][chosen[g]] for each g of `features`, in order.
std::vector<DomainState> collect_chosen_states(std::span<const std::size_t> features,
                                               std::span<const Domain> domains,
                                               std::span<const std::size_t> chosen);

// The snapshot's features whose snapped value differs from x (NaN counts as differing) and, when
// there is a row, equals the row's value; in search order. Empty without a snapshot.
std::vector<std::uint64_t> collect_snapped_features(
    std::span<const std::size_t> search_order,
    const std::optional<std::vector<DomainState>>& snapshot,
    const std::optional<std::vector<double>>& row, std::span<const double> x);

}  // namespace vorqel
