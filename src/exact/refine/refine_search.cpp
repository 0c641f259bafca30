// The refine search loop. One pass undoes the top frame's current alternative, applies its next
// one, runs the classic search's five tests in their order, and then either pushes the next
// level, settles a complete choice (an exact leaf, a coarse accept) or pushes a refinement.
//
// All per-node state lives in the node-view lists and the frames; the frames borrow their
// alternatives from tables built before the first frame, and undo records are slices of the
// states' own stacks, so the loop allocates only when the stack first grows and at improvements.
#include "exact/refine/refine_search.hpp"

#include <algorithm>
#include <cmath>

#include "exact/domains/cost.hpp"
#include "exact/propagation/decision.hpp"
#include "exact/search/solve_exact.hpp"
#include "exact/trace/trace.hpp"
#include "support/errors.hpp"
#include "support/float_util.hpp"

namespace vorqel {

namespace {

bool any_bit(std::span<const std::uint64_t> mask) {
  for (std::uint64_t w : mask) {
    if (w != 0) return true;
  }
  return false;
}

bool is_power_of_two(std::uint64_t n) {
  return n != 0 && (n & (n - 1)) == 0;
}

// Read-only tables of one search: the hierarchies, each search feature's first-choice
// alternatives and, per hierarchy node, the alternatives that replace it when it is split.
struct AlternativeTables {
  std::vector<std::optional<RefineFeature>> features;  // per position of x
  std::vector<std::vector<RefineAlternative>> level;   // per position of x; search features only
  std::vector<std::vector<RefineAlternative>> split;   // per position: every node's, back to back
  std::vector<std::vector<std::size_t>> split_begin;   // per position: per node + 1

  std::span<const RefineAlternative> split_of(std::size_t f, std::size_t node) const {
    const auto& begin = at_checked(split_begin, f);
    const std::size_t b = at_checked(begin, node);
    const std::size_t e = at_checked(begin, node + 1);
    return std::span<const RefineAlternative>(split[f]).subspan(b, e - b);
  }
};

AlternativeTables build_tables(const SearchContext& ctx) {
  AlternativeTables t;
  RefineInputs in;
  in.domains = ctx.domains;
  in.cells = ctx.cells;
  in.search_order = ctx.search_order;
  in.lo = ctx.lo;
  in.hi = ctx.hi;
  in.model = ctx.ensemble;
  in.isolation = ctx.isolation ? ctx.isolation->if_ensemble : nullptr;
  in.constraints = ctx.constraints;
  in.n_positions = ctx.x.size();
  t.features = prepare_refine_features(in);

  const std::size_t n = ctx.x.size();
  t.level.resize(n);
  t.split.resize(n);
  t.split_begin.resize(n);
  for (std::size_t f : ctx.search_order) {
    const std::optional<RefineFeature>& rf = at_checked(t.features, f);
    t.level[f] = level_alternatives(rf ? &*rf : nullptr, at_checked(ctx.domains, f));
    if (!rf) continue;
    t.split_begin[f].push_back(0);
    for (std::size_t node = 0; node < rf->nodes.size(); ++node) {
      for (const RefineAlternative& a : refinement_alternatives(*rf, node)) t.split[f].push_back(a);
      t.split_begin[f].push_back(t.split[f].size());
    }
  }
  return t;
}

// The node view of the refine search: the set-up's assigned/values plus the lists it adds.
struct RefineView {
  std::vector<std::size_t> chosen;                      // per position: state index
  std::vector<std::optional<Cell>> held_ranges;         // per position: held range
  std::vector<std::optional<ValueSpan>> span_override;  // per position: held range's value span
  std::vector<std::optional<std::size_t>> held_node;    // per position: RangeNode of the range
  std::vector<std::uint64_t> range_mask;                // features holding a range
};

// Straddle counts from every root, in tree order. A tree whose splits test no held feature adds
// nothing, so only the trees listed for the held features are walked.
void count_held_straddles(const TreeBounds& tb, std::span<const std::size_t> order,
                          const RefineView& view, std::span<const std::uint8_t> assigned,
                          std::span<const double> values, std::span<std::uint64_t> counts,
                          std::vector<std::uint8_t>& tree_mark) {
  const std::vector<std::uint32_t>& roots = tb.ensemble->tree_roots;
  if (tree_mark.size() < roots.size()) tree_mark.resize(roots.size(), 0);
  for (std::size_t h : order) {
    if (!at_checked(view.held_ranges, h) || h >= tb.ensemble->n_features) continue;
    for (std::uint32_t t : trees_of_feature(tb, h)) tree_mark[t] = 1;
  }
  for (std::size_t t = 0; t < roots.size(); ++t) {
    if (!tree_mark[t]) continue;
    tree_mark[t] = 0;
    count_straddled_splits(tb, roots[t], view.held_ranges, view.range_mask, assigned, values,
                           counts);
  }
}

}  // namespace

double lower_bound_refine_stack(std::span<const RefineFrame> stack,
                                std::span<const double> suffix_bounds) {
  double best = kInf;
  for (const RefineFrame& fr : stack) {
    if (fr.cursor >= fr.alternatives.size()) continue;
    const double suffix =
        fr.kind == FrameKind::Level ? at_checked(suffix_bounds, fr.level + 1) : 0.0;
    const double term = (fr.base_cost + fr.alternatives[fr.cursor].cost()) + suffix;
    if (term < best) best = term;
  }
  return best;
}

std::optional<std::size_t> pick_refined_feature(std::span<const std::size_t> order,
                                                std::span<const std::optional<Cell>> held_ranges,
                                                std::span<const std::uint64_t> counts) {
  std::optional<std::size_t> g;
  for (std::size_t h : order) {
    if (!at_checked(held_ranges, h)) continue;
    if (!g || at_checked(counts, h) > counts[*g]) g = h;
  }
  return g;
}

std::vector<DomainState> collect_chosen_states_for_features(std::span<const std::size_t> features,
                                                            std::span<const Domain> domains,
                                                            std::span<const std::size_t> chosen) {
  std::vector<DomainState> out;
  out.reserve(features.size());
  for (std::size_t g : features) {
    out.push_back(at_checked(at_checked(domains, g), at_checked(chosen, g)));
  }
  return out;
}

SearchResult run_refine_search(SearchSetup& setup, const SearchOptions& options,
                               const std::optional<Incumbent>& incumbent,
                               SearchClock::time_point start, const InterruptCheck& probe) {
  const SearchContext& ctx = setup.context;
  const std::span<const std::size_t> order = ctx.search_order;
  const std::span<const double> suffix = setup.suffix_bounds;
  const std::size_t k = order.size();
  const std::size_t n = ctx.x.size();
  const double gap = options.gap;
  PropagationState& prop = setup.propagation;
  TreeBounds& model = setup.model_bounds;
  TreeBounds* iso = setup.isolation_bounds ? &*setup.isolation_bounds : nullptr;
  const double min_total_path = ctx.isolation ? ctx.isolation->min_total_path : 0.0;
  std::vector<std::uint8_t>& assigned = setup.assigned;
  std::vector<double>& values = setup.values;
  std::vector<std::uint64_t>& assigned_mask = setup.assigned_mask;

  const AlternativeTables tables = build_tables(ctx);
  const LeafContext leaf = leaf_context(ctx);
  const CostModel cost = cost_model(ctx);

  RefineView view;
  view.chosen.assign(n, 0);
  view.held_ranges.assign(n, std::nullopt);
  view.span_override.assign(n, std::nullopt);
  view.held_node.assign(n, std::nullopt);
  view.range_mask.assign(std::max<std::size_t>(1, (ctx.ensemble->n_features + 63) / 64), 0);
  const NodeView node_view{assigned, values, view.chosen, view.span_override, prop.forced};

  // Search variables.
  double inc = kInf;
  std::optional<std::vector<double>> inc_row;
  if (incumbent) {
    inc = incumbent->cost;
    inc_row = incumbent->row;
  }
  std::optional<std::vector<DomainState>> snapshot;
  double proof_cap = kInf;
  bool gap_flag = false;
  std::uint64_t nodes = 0;
  std::uint64_t pruned_score = 0;
  std::uint64_t pruned_cost = 0;
  std::uint64_t coarse_accepts = 0;
  std::uint64_t refinements = 0;
  Trace trace;

  std::vector<RefineFrame> stack;
  stack.reserve(2 * k + 8);
  std::vector<double> row(ctx.x.begin(), ctx.x.end());  // the leaf row, rewritten per leaf
  std::vector<std::uint64_t> counts(n, 0);
  std::vector<std::uint8_t> tree_mark;  // per tree position: walked by the straddle count
  LeafWorkspace ws;

  auto push_level = [&](std::size_t level, double base) {
    RefineFrame fr;
    fr.kind = FrameKind::Level;
    fr.feature = at_checked(order, level);
    fr.alternatives = at_checked(tables.level, fr.feature);
    fr.level = level;
    fr.bound_term = at_checked(suffix, level);
    fr.base_cost = base;
    stack.push_back(fr);
  };

  auto cap_prime = [&]() { return proof_cap == -kInf ? 0.0 : proof_cap; };
  auto trace_bound = [&](double v) {
    double s = lower_bound_refine_stack(stack, suffix);
    if (gap > 0.0 && v / (1.0 + gap) < s) s = v / (1.0 + gap);
    return std::min(v, std::min(cap_prime(), s));
  };
  auto improve = [&](double c, std::span<const double> r) {
    inc = c;
    inc_row.emplace(r.begin(), r.end());
    snapshot = collect_chosen_states_for_features(order, ctx.domains, view.chosen);
    push_trace_point(trace, nodes + 1, true, c, trace_bound(c), true);
  };

  if (k > 0) push_level(0, 0.0);

  bool exhausted = false;
  double T = kInf;
  for (;;) {
    T = gap == 0.0 ? inc : inc / (1.0 + gap);
    if (stack.empty()) {
      exhausted = true;
      break;
    }
    const std::size_t top = stack.size() - 1;
    const std::size_t f = stack[top].feature;

    if (stack[top].has_pending) {
      PendingChoice& p = stack[top].pending;
      undo_propagation(prop, p.propagation);
      undo_tree_bounds(model, p.bound_undo);
      if (iso) undo_tree_bounds(*iso, p.isolation_undo);
      at_checked(view.held_ranges, f) = p.held_range;
      view.span_override[f] = p.span_override;
      at_checked(view.held_node, f) = p.held_node;
      at_checked(view.chosen, f) = p.chosen;
      at_checked(values, f) = p.value;
      at_checked(assigned, f) = p.assigned;
      if (p.held_range) {
        set_mask_bit(view.range_mask, f);
      } else {
        clear_mask_bit(view.range_mask, f);
      }
      if (p.assigned == 0) clear_mask_bit(assigned_mask, f);
      stack[top].has_pending = false;
    }

    if (stack[top].cursor == stack[top].alternatives.size()) {
      stack.pop_back();
      continue;
    }

    if (nodes >= options.node_budget) break;
    if (elapsed_seconds(start) > options.time_budget_s) break;
    if (nodes != 0 && nodes % kExactProbeEvery == 0 && probe()) return Interrupted{};
    if (is_power_of_two(nodes + 1)) {
      push_trace_point(trace, nodes + 1, inc_row.has_value(), inc, trace_bound(inc), false);
    }

    RefineFrame& F = stack[top];
    const RefineAlternative& a = F.alternatives[F.cursor];
    F.cursor += 1;
    PendingChoice& p = F.pending;
    p.held_range = at_checked(view.held_ranges, f);
    p.span_override = view.span_override[f];
    p.held_node = at_checked(view.held_node, f);
    p.chosen = at_checked(view.chosen, f);
    p.value = at_checked(values, f);
    p.assigned = at_checked(assigned, f);
    p.propagation = PropagationLog{};
    p.bound_undo = TreeBoundUndoList{};
    p.isolation_undo = TreeBoundUndoList{};

    bool conflict = false;
    if (a.kind == AlternativeKind::Range) {
      const std::optional<RefineFeature>& rf = at_checked(tables.features, f);
      if (!rf) throw InternalError("range alternatives come from a hierarchy");
      const RangeNode& node = at_checked(rf->nodes, a.node);
      view.held_ranges[f] = node.range();
      // The order-pair span is the range's closed hull. Its representative ends are float32
      // steps inside open ends, and a state or a repaired value of the range can lie between
      // an end and that step; a span that misses it would cut a valid row unnoticed.
      view.span_override[f] =
          ValueSpan{std::min(node.lo, node.least_value), std::max(node.hi, node.greatest_value)};
      view.held_node[f] = a.node;
      set_mask_bit(view.range_mask, f);
    } else {
      view.held_ranges[f].reset();
      view.span_override[f].reset();
      view.held_node[f].reset();
      clear_mask_bit(view.range_mask, f);
      p.propagation =
          propagate_assignment(prop, f, a.state.value, assigned, values, view.held_ranges);
      conflict = p.propagation.conflict;
    }
    assigned[f] = 1;
    values[f] = a.state.value;
    view.chosen[f] = a.state_index;
    set_mask_bit(assigned_mask, f);
    p.bound_undo = update_tree_bounds(model, f, assigned_mask, assigned, values, view.held_ranges);
    if (iso) {
      p.isolation_undo =
          update_tree_bounds(*iso, f, assigned_mask, assigned, values, view.held_ranges);
    }
    F.has_pending = true;

    const double cost_here = F.base_cost + a.cost();
    const bool is_level = F.kind == FrameKind::Level;
    if (conflict) {
      pruned_cost += 1;
    } else if (!ctx.order_pair_data.spanned_pairs.empty() &&
               any_order_pair_blocked(leaf, node_view, proof_cap)) {
      pruned_cost += 1;
    } else if (std::is_lt(compare_total_hi(model, ctx.lo_t)) ||
               std::is_gt(compare_total_lo(model, ctx.hi_t))) {
      pruned_score += 1;
    } else if (iso && std::is_lt(compare_total_hi(*iso, min_total_path))) {
      pruned_score += 1;
    } else {
      const double b = is_level ? at_checked(suffix, F.level + 1) + cost_here : cost_here;
      if (b >= T) {
        pruned_cost += 1;
        if (inc > b) gap_flag = true;
      } else if (is_level && F.level + 1 < k) {
        push_level(F.level + 1, cost_here);
      } else {
        // Leaf: every search feature has a choice.
        for (std::size_t g : order) at_checked(row, g) = values[g];
        if (!any_bit(view.range_mask)) {
          if (evaluate_leaf_row(leaf, row, view.chosen, prop.forced, cost_here, proof_cap, ws)) {
            const double c = compute_change_cost(cost, ws.result);
            if (inc > c) improve(c, ws.result);
          }
        } else if (std::is_gteq(compare_total_lo(model, ctx.lo_t)) &&
                   std::is_lteq(compare_total_hi(model, ctx.hi_t)) &&
                   (!iso || std::is_gteq(compare_total_lo(*iso, min_total_path))) &&
                   is_valid_counterfactual(leaf, row)) {
          const double c = compute_change_cost(cost, row);
          coarse_accepts += 1;
          if (inc > c) improve(c, row);
        } else {
          std::fill(counts.begin(), counts.end(), 0);
          count_held_straddles(model, order, view, assigned, values, counts, tree_mark);
          if (iso) count_held_straddles(*iso, order, view, assigned, values, counts, tree_mark);
          const std::optional<std::size_t> g =
              pick_refined_feature(order, view.held_ranges, counts);
          if (!g) throw InternalError("a range is held while range_mask is set");
          if (!view.held_node[*g]) throw InternalError("a held range has a node");
          const std::optional<RefineFeature>& rf = at_checked(tables.features, *g);
          if (!rf) throw InternalError("a held range has a hierarchy");
          const std::size_t held = *view.held_node[*g];
          const RangeNode& node = at_checked(rf->nodes, held);
          RefineFrame fr;
          fr.kind = FrameKind::Refinement;
          fr.node = held;
          fr.feature = *g;
          fr.alternatives = tables.split_of(*g, held);
          fr.level = k;
          fr.bound_term = node.cheapest_cost;
          fr.base_cost = cost_here - node.cheapest_cost;
          stack.push_back(fr);
          refinements += 1;
        }
      }
    }
    nodes += 1;
  }

  SearchAnswer ans;
  const double capp = cap_prime();
  if (!exhausted) {
    double B = kInf;
    for (const RefineFrame& fr : stack) {
      const double term = fr.base_cost + fr.bound_term;
      if (term < B) B = term;
    }
    ans.stats.lower_bound = std::min(capp, std::min(inc, B));
    ans.proof = ProofLabel::Heuristic;
    ans.stats.completed = false;
  } else if (proof_cap >= inc) {
    ans.stats.completed = true;
    ans.proof = (gap > 0.0 && gap_flag) ? ProofLabel::OptimalWithinGap : ProofLabel::Optimal;
    ans.stats.lower_bound = inc_row ? T : kInf;
  } else {
    // The cap stopped the proof. Nodes cut only because of the gap may hide rows from T up,
    // so T bounds too.
    ans.proof = ProofLabel::Heuristic;
    ans.stats.completed = false;
    ans.stats.lower_bound = std::min(capp, std::min(inc, T));
  }
  push_trace_point(trace, nodes, inc_row.has_value(), inc, ans.stats.lower_bound, false);

  ans.snapped = collect_snapped_features(order, snapshot, inc_row, ctx.x);
  if (inc_row) {
    ans.x_cf = std::move(inc_row);
    ans.distance = inc;
  }
  ans.stats.nodes_expanded = nodes;
  ans.stats.nodes_pruned_score = pruned_score;
  ans.stats.nodes_pruned_cost = pruned_cost;
  ans.stats.gap = gap;
  ans.stats.warm_start_used = incumbent.has_value();
  ans.stats.presolve_removed = setup.presolve_removed;
  ans.stats.presolve_certified = false;
  ans.stats.search = SearchMode::Refine;
  ans.stats.coarse_accepts = coarse_accepts;
  ans.stats.refinements = refinements;
  ans.trace = finish_trace(std::move(trace));
  return ans;
}

}  // namespace vorqel
