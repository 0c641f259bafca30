/*
 * Implements the steps the classic and refine searches share. SearchPath and SearchSteps bind to
 * the set-up's order, suffix bounds, propagation, tree bounds and assigned lists, so both searches
 * change the same states. `progress` carries the incumbent, the prune threshold and the trace: the
 * constructor seeds it, `improve` updates it, and `finish` reads it last, turning the stop reason
 * into the answer, its proof label and its lower bound. The two collectors build the chosen-state
 * snapshot and the snapped-feature list that `finish` reports.
 */
#include "exact/search/search_steps.hpp"

#include <algorithm>
#include <cmath>

#include "support/errors.hpp"
#include "support/float_util.hpp"

namespace vorqel {

SearchPath::SearchPath(SearchSetup& setup)
    : order(setup.context.search_order),
      suffix(setup.suffix_bounds),
      propagation(setup.propagation),
      model_bounds(setup.model_bounds),
      isolation_bounds(setup.isolation_bounds ? &*setup.isolation_bounds : nullptr),
      assigned(setup.assigned),
      values(setup.values),
      assigned_mask(setup.assigned_mask) {}

// A side of the window is tested only when it is finite, and min_total_path is 0 without an
// isolation ensemble.
ScoreWindow::ScoreWindow(const SearchContext& ctx)
    : lo_t(ctx.lo_t),
      hi_t(ctx.hi_t),
      tests_lo(lo_t > -kInf),
      tests_hi(hi_t < kInf),
      min_total_path(ctx.isolation ? ctx.isolation->min_total_path : 0.0) {}

SearchSteps::SearchSteps(SearchSetup& setup, const SearchOptions& options,
                         const std::optional<Incumbent>& incumbent, SearchClock::time_point start,
                         const InterruptCheck& probe)
    : leaf(leaf_context(setup.context)),
      setup_(setup),
      options_(options),
      warm_start_(incumbent.has_value()),
      time_budget_(start, options.time_budget_s),
      probe_(probe),
      path_(setup),
      mask_(path_.assigned_mask),
      assigned_(path_.assigned),
      values_(path_.values),
      window_(setup.context),
      propagates_(!setup.propagation.memberships.empty() ||
                  !setup.propagation.implication_ids.empty()),
      has_spanned_pairs_(!setup.context.order_pair_data.spanned_pairs.empty()),
      cost_(cost_model(setup.context)),
      forced_(setup.propagation.forced) {
  // A warm start seeds the incumbent, so the threshold prunes from the first node.
  if (incumbent) {
    progress.incumbent_cost = incumbent->cost;
    progress.incumbent_row = incumbent->row;
  }
  update_threshold();
}

// Nodes are cut against incumbent / (1 + gap). For example, incumbent 10 with gap 0.25 gives 8. A
// zero gap takes the incumbent itself, with no division.
void SearchSteps::update_threshold() {
  const double gap = options_.gap;
  const double inc = progress.incumbent_cost;
  progress.prune_threshold = gap == 0.0 ? inc : inc / (1.0 + gap);
}

// A proof cap of -inf is reported as 0.
double SearchSteps::cap_bound() const {
  return progress.proof_cap == -kInf ? 0.0 : progress.proof_cap;
}

// The bound a trace point claims is the least of v, the cap, the next bound and, with a gap, v /
// (1 + gap). For example, v 10, gap 0.25, next bound 9 and cap 12 give 8.
double SearchSteps::trace_bound(double next_bound, double v) const {
  const double gap = options_.gap;
  double bound = next_bound;
  if (gap > 0.0 && v / (1.0 + gap) < bound) bound = v / (1.0 + gap);
  return std::min(v, std::min(cap_bound(), bound));
}

// The point is pushed before the node is counted, hence nodes + 1.
void SearchSteps::push_due_trace_point(double next_bound) {
  SearchProgress& p = progress;
  push_trace_point(p.trace, p.nodes + 1, p.incumbent_row.has_value(), p.incumbent_cost,
                   trace_bound(next_bound, p.incumbent_cost), false);
}

// The snapshot and the trace point come first. The row is then copied into the existing vector
// when there is one, and the threshold follows the new cost.
void SearchSteps::improve(double cost, std::span<const double> row,
                          std::span<const std::size_t> chosen, double next_bound) {
  SearchProgress& p = progress;
  const SearchContext& ctx = setup_.context;
  p.snapshot = collect_chosen_states(ctx.search_order, ctx.domains, chosen);
  push_trace_point(p.trace, p.nodes + 1, true, cost, trace_bound(next_bound, cost), true);
  p.incumbent_cost = cost;
  if (p.incumbent_row) {
    p.incumbent_row->assign(row.begin(), row.end());
  } else {
    p.incumbent_row.emplace(row.begin(), row.end());
  }
  update_threshold();
}

SearchResult SearchSteps::finish(SearchStop stop, double open_bound, SearchMode mode) {
  if (stop == SearchStop::Interrupted) return Interrupted{};
  SearchProgress& p = progress;
  SearchAnswer ans;
  SearchStats& st = ans.stats;
  const bool has_row = p.incumbent_row.has_value();
  // A proof needs an exhausted tree and an incumbent within the proof cap. With no row, the bound
  // is +inf, since no valid row exists.
  if (stop == SearchStop::Exhausted && p.incumbent_cost <= p.proof_cap) {
    st.completed = true;
    ans.proof =
        (options_.gap > 0.0 && p.gap_cut) ? ProofLabel::OptimalWithinGap : ProofLabel::Optimal;
    st.lower_bound = has_row ? p.prune_threshold : kInf;
  } else {
    st.completed = false;
    ans.proof = ProofLabel::Heuristic;
    // A stopped search can only claim the least of the cap, the incumbent and what is still open.
    st.lower_bound = std::min(cap_bound(), std::min(p.incumbent_cost, open_bound));
  }
  push_trace_point(p.trace, p.nodes, has_row, p.incumbent_cost, st.lower_bound, false);

  const SearchContext& ctx = setup_.context;
  // This must run before the row is moved out into the answer.
  ans.snapped = collect_snapped_features(ctx.search_order, p.snapshot, p.incumbent_row, ctx.x);
  if (has_row) {
    ans.x_cf = std::move(p.incumbent_row);
    ans.distance = p.incumbent_cost;
  }
  st.nodes_expanded = p.nodes;
  st.nodes_pruned_score = p.pruned_score;
  st.nodes_pruned_cost = p.pruned_cost;
  st.gap = options_.gap;
  st.warm_start_used = warm_start_;
  st.presolve_removed = setup_.presolve_removed;
  st.presolve_certified = false;
  st.search = mode;
  st.coarse_accepts = p.coarse_accepts;
  st.refinements = p.refinements;
  ans.trace = finish_trace(std::move(p.trace));
  return ans;
}

// One state per feature, in the order given, each at that feature's chosen index.
std::vector<DomainState> collect_chosen_states(std::span<const std::size_t> features,
                                               std::span<const Domain> domains,
                                               std::span<const std::size_t> chosen) {
  std::vector<DomainState> out;
  out.reserve(features.size());
  for (std::size_t g : features) {
    out.push_back(at_checked(at_checked(domains, g), at_checked(chosen, g)));
  }
  return out;
}

std::vector<std::uint64_t> collect_snapped_features(
    std::span<const std::size_t> search_order,
    const std::optional<std::vector<DomainState>>& snapshot,
    const std::optional<std::vector<double>>& row, std::span<const double> x) {
  std::vector<std::uint64_t> out;
  if (!snapshot) return out;
  for (std::size_t p = 0; p < snapshot->size(); ++p) {
    const std::size_t g = at_checked(search_order, p);
    const DomainState& t = (*snapshot)[p];
    // A position is skipped where the row's value is not the snapshot state's value. Two NaNs
    // compare unequal, so they are skipped too.
    if (row && !(at_checked(*row, g) == t.value)) continue;
    if (!t.snapped) continue;
    const double xg = at_checked(x, g);
    // A NaN on either side counts as differing from x.
    if (std::isnan(t.value) || std::isnan(xg) || t.value != xg) out.push_back(g);
  }
  return out;
}

}  // namespace vorqel
