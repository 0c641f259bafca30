// The classic depth-first branch and bound. The loop is written as one flat state machine
// (level d, next index i) rather than a recursion, so a budget stop or an interrupt can leave at
// any node and the lower bound of what is still open is read straight off the path.
#include "exact/search/classic.hpp"

#include <algorithm>
#include <cmath>

#include "exact/domains/cost.hpp"
#include "exact/order_pairs/order_pairs.hpp"
#include "exact/propagation/decision.hpp"
#include "exact/propagation/propagation.hpp"
#include "exact/propagation/tree_bounds.hpp"
#include "exact/search/solve_exact.hpp"
#include "exact/trace/trace.hpp"
#include "support/errors.hpp"
#include "support/float_util.hpp"

namespace vorqel {

namespace {

double prune_threshold(double incumbent_cost, double gap) {
  return gap == 0.0 ? incumbent_cost : incumbent_cost / (1.0 + gap);
}

}  // namespace

double lower_bound_classic_stack(std::span<const Domain> domains,
                                 std::span<const std::size_t> search_order,
                                 std::span<const double> suffix_bounds,
                                 std::span<const std::size_t> level_choice, std::size_t d,
                                 std::size_t i, std::span<const double> prefix) {
  double best = kInf;
  bool any = false;
  auto take = [&](double t) {
    if (!any || t < best) best = t;
    any = true;
  };
  for (std::size_t j = 0; j < d; ++j) {
    const Domain& dom = at_checked(domains, at_checked(search_order, j));
    const std::size_t next = at_checked(level_choice, j) + 1;
    if (next < dom.size()) {
      take(at_checked(prefix, j) + dom[next].cost + at_checked(suffix_bounds, j + 1));
    }
  }
  if (d < search_order.size()) {
    const Domain& dom = at_checked(domains, search_order[d]);
    if (i < dom.size())
      take(at_checked(prefix, d) + dom[i].cost + at_checked(suffix_bounds, d + 1));
  }
  return best;
}

std::vector<DomainState> collect_chosen_states(std::span<const Domain> domains,
                                               std::span<const std::size_t> search_order,
                                               std::span<const std::size_t> level_choice,
                                               std::size_t depth) {
  std::vector<DomainState> out;
  out.reserve(depth + 1);
  for (std::size_t j = 0; j < depth; ++j) {
    const Domain& dom = at_checked(domains, at_checked(search_order, j));
    out.push_back(at_checked(dom, at_checked(level_choice, j)));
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
    if (row && !(at_checked(*row, g) == t.value)) continue;
    if (!t.snapped) continue;
    const double xg = at_checked(x, g);
    if (std::isnan(t.value) || std::isnan(xg) || t.value != xg) out.push_back(g);
  }
  return out;
}

SearchResult run_classic_search(SearchSetup& setup, const SearchOptions& options,
                                const std::optional<Incumbent>& incumbent,
                                SearchClock::time_point start, const InterruptCheck& probe) {
  const SearchContext& ctx = setup.context;
  std::span<const Domain> domains = ctx.domains;
  std::span<const std::size_t> order = ctx.search_order;
  std::span<const double> x = ctx.x;
  const LeafContext leaf = leaf_context(ctx);
  const CostModel cost = cost_model(ctx);
  const OrderPairData& pairs = ctx.order_pair_data;
  const double lo_t = ctx.lo_t;
  const double hi_t = ctx.hi_t;
  const IsolationCheck* isolation = ctx.isolation ? &*ctx.isolation : nullptr;
  TreeBounds& model_tb = setup.model_bounds;
  TreeBounds* iso_tb = setup.isolation_bounds ? &*setup.isolation_bounds : nullptr;
  PropagationState& prop = setup.propagation;
  std::vector<std::uint8_t>& assigned = setup.assigned;
  std::vector<double>& values = setup.values;
  std::vector<std::uint64_t>& mask = setup.assigned_mask;
  std::span<const double> suffix = setup.suffix_bounds;
  const std::span<const std::optional<Cell>> no_ranges;
  // A target end at infinity (or NaN) can never be missed: its total is not summed at all.
  const bool lo_test = lo_t > -kInf;
  const bool hi_test = hi_t < kInf;
  const double gap = options.gap;
  const std::size_t k = order.size();

  // Path state, one slot per level.
  std::vector<std::size_t> level_choice(k, 0);
  std::vector<SearchDecision> decisions(k);
  std::vector<double> prefix;
  prefix.reserve(k + 1);
  prefix.push_back(0.0);
  double acc = 0.0;
  std::size_t d = 0;
  std::size_t i = 0;
  std::uint64_t nodes = 0;

  // Node view of the order-pair and leaf tests; the leaf row is kept in place.
  std::vector<std::size_t> chosen(x.size(), 0);
  std::vector<double> row(x.begin(), x.end());
  LeafWorkspace ws;
  NodeView view{assigned, values, chosen, {}, prop.forced};

  bool has_inc = false;
  double inc_cost = kInf;
  std::optional<std::vector<double>> inc_row;
  if (incumbent) {
    has_inc = true;
    inc_cost = incumbent->cost;
    inc_row = incumbent->row;
  }
  std::optional<std::vector<DomainState>> snapshot;
  double proof_cap = kInf;
  bool gap_flag = false;
  std::uint64_t pruned_score = 0;
  std::uint64_t pruned_cost = 0;
  Trace trace;
  double T = prune_threshold(inc_cost, gap);

  auto cap_prime = [&]() { return proof_cap <= -kInf ? 0.0 : proof_cap; };
  auto trace_bound = [&](std::size_t level, std::size_t next, double v) {
    double L = lower_bound_classic_stack(domains, order, suffix, level_choice, level, next, prefix);
    if (gap > 0 && v / (1 + gap) < L) L = v / (1 + gap);
    return std::min(v, std::min(cap_prime(), L));
  };

  enum class Stop { Exhausted, Budget, Interrupted };
  Stop stop = Stop::Exhausted;

  while (k > 0) {
    const std::size_t f = order[d];
    const Domain& dom = at_checked(domains, f);
    if (i >= dom.size()) {
      if (d == 0) break;  // exhausted
      acc = backtrack_decision(decisions[d - 1], prop, model_tb, iso_tb, assigned, mask);
      prefix.pop_back();
      --d;
      i = level_choice[d] + 1;
      continue;
    }
    if (nodes >= options.node_budget) {
      stop = Stop::Budget;
      break;
    }
    if (elapsed_seconds(start) > options.time_budget_s) {
      stop = Stop::Budget;
      break;
    }
    if (nodes != 0 && nodes % kExactProbeEvery == 0 && probe()) {
      stop = Stop::Interrupted;
      break;
    }
    {
      const std::uint64_t n = nodes + 1;
      if ((n & (n - 1)) == 0)
        push_trace_point(trace, n, has_inc, inc_cost, trace_bound(d, i, inc_cost), false);
    }

    // Expand state i of f.
    const DomainState& s = dom[i];
    SearchDecision& dec = decisions[d];
    dec.feature = f;
    dec.cost_before = acc;
    dec.propagation = propagate_assignment(prop, f, s.value, assigned, values, no_ranges);
    at_checked(assigned, f) = 1;
    values[f] = s.value;
    at_checked(chosen, f) = i;
    set_mask_bit(mask, f);
    at_checked(row, f) = s.value;
    if (dec.propagation.conflict) {
      // Nothing reads the bounds before this choice is undone; keep the feature's index check.
      (void)trees_of_feature(model_tb, f);
      dec.bound_undo = TreeBoundUndoList{model_tb.undo_stack.size(), model_tb.undo_stack.size()};
      dec.isolation_bound_undo = {};
      if (iso_tb) {
        (void)trees_of_feature(*iso_tb, f);
        dec.isolation_bound_undo =
            TreeBoundUndoList{iso_tb->undo_stack.size(), iso_tb->undo_stack.size()};
      }
    } else {
      dec.bound_undo = update_tree_bounds(model_tb, f, mask, assigned, values, no_ranges);
      dec.isolation_bound_undo = {};
      if (iso_tb) {
        dec.isolation_bound_undo =
            update_tree_bounds(*iso_tb, f, mask, assigned, values, no_ranges);
      }
    }
    const double c = acc + s.cost;
    acc = c;

    bool pruned = true;
    if (dec.propagation.conflict) {
      ++pruned_cost;
    } else if (!pairs.spanned_pairs.empty() && any_order_pair_blocked(leaf, view, proof_cap)) {
      ++pruned_cost;
    } else if ((lo_test && std::is_lt(compare_total_hi(model_tb, lo_t))) ||
               (hi_test && std::is_gt(compare_total_lo(model_tb, hi_t)))) {
      ++pruned_score;
    } else if (iso_tb && std::is_lt(compare_total_hi(*iso_tb, isolation->min_total_path))) {
      ++pruned_score;
    } else {
      const double b = c + at_checked(suffix, d + 1);
      if (b >= T) {
        ++pruned_cost;
        if (inc_cost > b) gap_flag = true;
      } else {
        pruned = false;
      }
    }
    if (pruned) {
      acc = backtrack_decision(dec, prop, model_tb, iso_tb, assigned, mask);
      ++i;
      ++nodes;
      continue;
    }
    if (d + 1 < k) {
      level_choice[d] = i;
      prefix.push_back(c);
      ++d;
      i = 0;
      ++nodes;
      continue;
    }

    // Leaf: every search feature holds its level's value in `row`.
    if (evaluate_leaf_row(leaf, row, chosen, prop.forced, c, proof_cap, ws)) {
      const double r_cost = compute_change_cost(cost, ws.result);
      if (r_cost < inc_cost) {
        level_choice[d] = i;
        snapshot = collect_chosen_states(domains, order, level_choice, d);
        snapshot->push_back(s);
        push_trace_point(trace, nodes + 1, true, r_cost, trace_bound(d, i, r_cost), true);
        has_inc = true;
        inc_cost = r_cost;
        inc_row = ws.result;
        T = prune_threshold(inc_cost, gap);
      }
    }
    acc = backtrack_decision(dec, prop, model_tb, iso_tb, assigned, mask);
    ++i;
    ++nodes;
  }

  if (stop == Stop::Interrupted) return Interrupted{};

  SearchAnswer ans;
  SearchStats& st = ans.stats;
  if (stop == Stop::Exhausted && inc_cost <= proof_cap) {
    st.completed = true;
    ans.proof = (gap > 0 && gap_flag) ? ProofLabel::OptimalWithinGap : ProofLabel::Optimal;
    st.lower_bound = has_inc ? T : kInf;
  } else {
    st.completed = false;
    ans.proof = ProofLabel::Heuristic;
    double open = kInf;
    if (k > 0) {
      bool any = false;
      for (std::size_t j = 0; j < prefix.size(); ++j) {
        const double t = prefix[j] + at_checked(suffix, j);
        if (!any || t < open) open = t;
        any = true;
      }
    }
    st.lower_bound = std::min(cap_prime(), std::min(inc_cost, open));
  }
  push_trace_point(trace, nodes, has_inc, inc_cost, st.lower_bound, false);
  ans.snapped = collect_snapped_features(order, snapshot, inc_row, x);
  ans.x_cf = std::move(inc_row);
  ans.distance = inc_cost;
  st.nodes_expanded = nodes;
  st.nodes_pruned_score = pruned_score;
  st.nodes_pruned_cost = pruned_cost;
  st.gap = gap;
  st.warm_start_used = incumbent.has_value();
  st.presolve_removed = setup.presolve_removed;
  st.presolve_certified = false;
  st.search = SearchMode::Classic;
  ans.trace = finish_trace(std::move(trace));
  return ans;
}

}  // namespace vorqel
