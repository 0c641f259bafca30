// Both exact searches against plain, unoptimised reference loops: every choice
// updates the bounds (a conflict too), leaf rows are rebuilt from x, trace bounds are taken
// straight from the path or the stack. On random problems with one-hot groups (some sharing a
// member), implications, an order pair, an isolation ensemble, warm starts, gaps and node budgets,
// the fast loops must give the same answer, statistics and trace, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "constraints/constraint_set.hpp"
#include "exact/domains/cost.hpp"
#include "exact/order_pairs/order_pairs.hpp"
#include "exact/propagation/decision.hpp"
#include "exact/refine/range_hierarchy.hpp"
#include "exact/refine/refine_search.hpp"
#include "exact/search/classic.hpp"
#include "exact/search/search_steps.hpp"
#include "exact/search/setup.hpp"
#include "exact/trace/trace.hpp"
#include "ir/ensemble.hpp"
#include "test_bits.hpp"
#include "test_solve_problem.hpp"

using namespace vorqel;
using vorqel::testing_bits::bits;
using vorqel::testing_problem::isolation_of;
using vorqel::testing_problem::Problem;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Depth-first search over search_order. d is the depth, i is the next state index in the domain at
// that depth, choice[j] is the state taken at level j and decisions[j] holds what must be undone
// there. Every state that is tried is applied in full before any pruning test, so a single
// backtrack_decision call always undoes it, whatever the outcome.
SearchAnswer reference_classic(SearchSetup& s, const SearchOptions& o,
                               const std::optional<Incumbent>& incumbent) {
  const SearchContext& ctx = s.context;
  const auto& order = ctx.search_order;
  const auto& domains = ctx.domains;
  const std::size_t k = order.size();
  const LeafContext leaf = leaf_context(ctx);
  const CostModel cost = cost_model(ctx);
  // A null pointer stands for no isolation model; the update and backtrack calls below skip the
  // isolation bounds when it is null.
  TreeBounds* iso = s.isolation_bounds ? &*s.isolation_bounds : nullptr;
  const double gap = o.gap;

  // Without a warm start, inc is infinity and present is false. Both must stay in step, because
  // the trace records whether an incumbent exists.
  bool present = incumbent.has_value();
  double inc = present ? incumbent->cost : kInf;
  std::optional<std::vector<double>> inc_row;
  if (incumbent) inc_row = incumbent->row;
  std::optional<std::vector<DomainState>> snapshot;
  double cap = kInf;
  bool gap_flag = false;
  std::uint64_t nodes = 0, p_score = 0, p_cost = 0;
  Trace trace;
  // The search starts at depth 0 with the first state of order[0].
  std::size_t d = 0, i = 0;
  std::vector<std::size_t> choice(k, 0);
  std::vector<SearchDecision> decisions(k);
  // prefix[j] is the path cost on entry to level j. It is pushed on descent and popped on
  // backtrack, so its size is always d + 1.
  std::vector<double> prefix{0.0};
  double acc = 0.0;
  std::vector<std::size_t> chosen(ctx.x.size(), 0);
  const NodeView view{s.assigned, s.values, chosen, {}, s.propagation.forced};

  auto cap_prime = [&] { return cap <= -kInf ? 0.0 : cap; };
  // Trace lower bound: the cheapest untried sibling along the path, using prefix plus sibling cost
  // plus the suffix bound below it, then capped by the gap and cap. For example, with gap 0.1 and
  // v = 2.2, any L above 2.0 becomes 2.0.
  auto bound = [&](double v) {
    double L = kInf;
    for (std::size_t j = 0; j < d; ++j) {
      const Domain& dom = domains[order[j]];
      if (choice[j] + 1 < dom.size()) {
        L = std::min(L, prefix[j] + dom[choice[j] + 1].cost + s.suffix_bounds[j + 1]);
      }
    }
    // The state about to be tried at depth d also counts as open, if one is left.
    if (d < k && i < domains[order[d]].size()) {
      L = std::min(L, prefix[d] + domains[order[d]][i].cost + s.suffix_bounds[d + 1]);
    }
    if (gap > 0 && v / (1 + gap) < L) L = v / (1 + gap);
    return std::min(v, std::min(cap_prime(), L));
  };

  bool exhausted = false;
  for (;;) {
    // T is the cut threshold. For example, inc = 1.1 with gap 0.1 gives T = 1.0, so a node whose
    // bound is 1.0 or more is cut.
    const double T = gap == 0.0 ? inc : inc / (1 + gap);
    // With no search features the loop ends at once. Nodes stay at 0, and the answer is exhausted
    // with only the final trace point.
    if (k == 0) {
      exhausted = true;
      break;
    }
    const std::size_t f = order[d];
    // Domain used up at this depth: undo the parent's decision, take back the cost it returns, and
    // resume after the parent's choice. At depth 0 this ends the search.
    if (i >= domains[f].size()) {
      if (d == 0) {
        exhausted = true;
        break;
      }
      acc = backtrack_decision(decisions[d - 1], s.propagation, s.model_bounds, iso, s.assigned,
                               s.assigned_mask);
      prefix.pop_back();
      --d;
      i = choice[d] + 1;
      continue;
    }
    // The budget is checked only when a state is about to be tried. Backtracking steps are never
    // stopped by it.
    if (nodes >= o.node_budget) break;
    // True when nodes + 1 is a power of two. Nodes 0, 1, 3 and 7 give points at 1, 2, 4 and 8.
    if (((nodes + 1) & nodes) == 0)
      push_trace_point(trace, nodes + 1, present, inc, bound(inc), false);
    const DomainState st = domains[f][i];
    SearchDecision dec;
    dec.feature = f;
    dec.cost_before = acc;
    dec.propagation = propagate_assignment(s.propagation, f, st.value, s.assigned, s.values, {});
    s.assigned[f] = 1;
    s.values[f] = st.value;
    chosen[f] = i;
    set_bit(s.assigned_mask, f);
    dec.bound_undo =
        update_tree_bounds(s.model_bounds, f, s.assigned_mask, s.assigned, s.values, {});
    if (iso) {
      dec.isolation_bound_undo =
          update_tree_bounds(*iso, f, s.assigned_mask, s.assigned, s.values, {});
    }
    const double c = acc + st.cost;
    acc = c;
    // Tests run in a fixed order and only the first that matches is counted. A conflict, a blocked
    // order pair or the cost bound count as cost prunes; a score window miss or the isolation
    // bound count as score prunes.
    bool pruned = true;
    if (dec.propagation.conflict) {
      ++p_cost;
    } else if (!ctx.order_pair_data.spanned_pairs.empty() &&
               any_order_pair_blocked(leaf, view, cap)) {
      ++p_cost;
    } else if (ctx.lo_t > total_hi(s.model_bounds) || total_lo(s.model_bounds) > ctx.hi_t) {
      ++p_score;
    } else if (iso && ctx.isolation->min_total_path > total_hi(*iso)) {
      ++p_score;
    } else if (c + s.suffix_bounds[d + 1] >= T) {
      ++p_cost;
      if (inc > c + s.suffix_bounds[d + 1]) gap_flag = true;
    } else {
      pruned = false;
    }
    // A surviving inner node descends. Its choice, decision and cost are recorded, and the next
    // level starts at state 0.
    if (!pruned && d + 1 < k) {
      choice[d] = i;
      decisions[d] = dec;
      prefix.push_back(c);
      ++d;
      i = 0;
      ++nodes;
      continue;
    }
    if (!pruned) {
      // At a leaf the row is rebuilt from x and the path. The distance is recomputed from the
      // evaluated row in ws.result rather than taken from c.
      std::vector<double> row = ctx.x;
      for (std::size_t j = 0; j < d; ++j) row[order[j]] = domains[order[j]][choice[j]].value;
      row[f] = st.value;
      LeafWorkspace ws;
      if (evaluate_leaf_row(leaf, row, chosen, s.propagation.forced, c, cap, ws)) {
        const double rc = compute_change_cost(cost, ws.result);
        // Only a strict improvement replaces the incumbent; on a tie the earlier one is kept. The
        // snapshot lists the chosen states in search order.
        if (rc < inc) {
          snapshot.emplace();
          for (std::size_t j = 0; j < d; ++j) snapshot->push_back(domains[order[j]][choice[j]]);
          snapshot->push_back(st);
          push_trace_point(trace, nodes + 1, true, rc, bound(rc), true);
          present = true;
          inc = rc;
          inc_row = ws.result;
        }
      }
    }
    // Leaves and pruned nodes alike are undone here. The search then moves to the next sibling,
    // and each one counts as an expanded node.
    acc = backtrack_decision(dec, s.propagation, s.model_bounds, iso, s.assigned, s.assigned_mask);
    ++i;
    ++nodes;
  }

  SearchAnswer a;
  // Optimal only when the tree is exhausted and inc is within the cap. The proven bound is inc, or
  // inc / (1 + gap), or infinity if no incumbent was ever found.
  if (exhausted && inc <= cap) {
    a.stats.completed = true;
    a.proof = gap > 0 && gap_flag ? ProofLabel::OptimalWithinGap : ProofLabel::Optimal;
    a.stats.lower_bound = present ? (gap == 0.0 ? inc : inc / (1 + gap)) : kInf;
  } else {
    a.proof = ProofLabel::Heuristic;
    double open = kInf;
    // Stopped early: each level still on the path is bounded by its entry cost plus its suffix
    // bound. The valid j run from 0 to d, as prefix has d + 1 entries.
    if (k > 0) {
      for (std::size_t j = 0; j <= d; ++j) open = std::min(open, prefix[j] + s.suffix_bounds[j]);
    }
    a.stats.lower_bound = std::min(cap_prime(), std::min(inc, open));
  }
  // One closing trace point is always pushed with the final node count and bound.
  push_trace_point(trace, nodes, present, inc, a.stats.lower_bound, false);
  a.snapped = collect_snapped_features(order, snapshot, inc_row, ctx.x);
  a.x_cf = inc_row;
  a.distance = inc;
  a.stats.nodes_expanded = nodes;
  a.stats.nodes_pruned_score = p_score;
  a.stats.nodes_pruned_cost = p_cost;
  a.stats.gap = gap;
  // This records that a warm start was passed in, even if the search later replaced it.
  a.stats.warm_start_used = incumbent.has_value();
  a.stats.presolve_removed = s.presolve_removed;
  a.trace = std::move(trace.points);
  return a;
}

// The refine search as a plain reference loop: frames own copies of their alternatives and of the
// entries they replace, straddles are counted from every root, the leaf row is rebuilt from x. A
// held range's order-pair span is its closed hull widened to its states, and a proof stopped by the
// cap is bounded by T as well: both as the search itself does it.
SearchAnswer reference_refine(SearchSetup& s, const SearchOptions& o,
                              const std::optional<Incumbent>& incumbent) {
  const SearchContext& ctx = s.context;
  const auto& order = ctx.search_order;
  const std::size_t k = order.size(), n = ctx.x.size();
  const LeafContext leaf = leaf_context(ctx);
  const CostModel cost = cost_model(ctx);
  TreeBounds* iso = s.isolation_bounds ? &*s.isolation_bounds : nullptr;
  const double gap = o.gap;
  // The refine features are built from the same context as the search. A position that has no
  // RefineFeature gets plain alternatives from level_alternatives, which is handed a null pointer.
  RefineInputs in;
  in.domains = ctx.domains;
  in.cells = ctx.cells;
  in.search_order = order;
  in.lo = ctx.lo;
  in.hi = ctx.hi;
  in.model = ctx.ensemble;
  in.isolation = ctx.isolation ? ctx.isolation->if_ensemble : nullptr;
  in.constraints = ctx.constraints;
  in.n_positions = n;
  const std::vector<std::optional<RefineFeature>> features = prepare_refine_features(in);

  std::vector<std::size_t> chosen(n, 0);
  // While a coarse range is held for a feature, held, span and held_node describe it and its bit
  // in range_mask is set. All four are cleared when a point state is chosen.
  std::vector<std::optional<Cell>> held(n);
  std::vector<std::optional<ValueSpan>> span(n);
  std::vector<std::optional<std::size_t>> held_node(n);
  std::vector<std::uint64_t> range_mask(s.assigned_mask.size(), 0);
  const NodeView view{s.assigned, s.values, chosen, span, s.propagation.forced};

  double inc = incumbent ? incumbent->cost : kInf;
  std::optional<std::vector<double>> inc_row;
  if (incumbent) inc_row = incumbent->row;
  std::optional<std::vector<DomainState>> snapshot;
  double cap = kInf;
  bool gap_flag = false;
  std::uint64_t nodes = 0, p_score = 0, p_cost = 0, accepts = 0, refinements = 0;
  Trace trace;

  // One frame per search level or per refinement. cursor is the next alternative to try and base
  // is the cost on entry. pending means the last alternative's changes are still applied, with
  // old_*, log, mu and iu kept to undo them.
  struct Frame {
    bool refinement = false;
    std::size_t feature = 0;
    std::vector<RefineAlternative> alts;
    std::size_t cursor = 0, level = 0;
    double bound_term = 0.0, base = 0.0;
    bool pending = false;
    std::optional<Cell> old_held;
    std::optional<ValueSpan> old_span;
    std::optional<std::size_t> old_node;
    std::size_t old_chosen = 0;
    double old_value = 0.0;
    std::uint8_t old_assigned = 0;
    PropagationLog log;
    TreeBoundUndoList mu, iu;
  };
  std::vector<Frame> stack;
  // A level frame's bound_term is the suffix bound from its level down, so base + bound_term
  // bounds everything beneath it.
  auto push_level = [&](std::size_t level, double base) {
    Frame fr;
    fr.feature = order[level];
    const auto& rf = features[fr.feature];
    fr.alts = level_alternatives(rf ? &*rf : nullptr, ctx.domains[fr.feature]);
    fr.level = level;
    fr.bound_term = s.suffix_bounds[level];
    fr.base = base;
    stack.push_back(std::move(fr));
  };
  auto cap_prime = [&] { return cap == -kInf ? 0.0 : cap; };
  // For each frame, the next untried alternative's cost is added to base. Level frames add the
  // suffix bound of the next level; refinement frames add nothing.
  auto bound = [&](double v) {
    double S = kInf;
    for (const Frame& fr : stack) {
      if (fr.cursor >= fr.alts.size()) continue;
      const double suffix = fr.refinement ? 0.0 : s.suffix_bounds[fr.level + 1];
      S = std::min(S, (fr.base + fr.alts[fr.cursor].state.cost) + suffix);
    }
    if (gap > 0 && v / (1 + gap) < S) S = v / (1 + gap);
    return std::min(v, std::min(cap_prime(), S));
  };
  // The snapshot is read from chosen for every feature in search order, so it reflects the state
  // indices in force when the leaf was reached.
  auto improve = [&](double c, const std::vector<double>& r) {
    inc = c;
    inc_row = r;
    snapshot.emplace();
    for (std::size_t g : order) snapshot->push_back(ctx.domains[g][chosen[g]]);
    push_trace_point(trace, nodes + 1, true, c, bound(c), true);
  };

  // With an empty search order the stack is never filled, so the loop ends at once as exhausted.
  if (k > 0) push_level(0, 0.0);
  bool exhausted = false;
  double T = kInf;
  for (;;) {
    T = gap == 0.0 ? inc : inc / (1 + gap);
    if (stack.empty()) {
      exhausted = true;
      break;
    }
    const std::size_t f = stack.back().feature;
    // The top frame's pending alternative is undone first, before its next alternative is tried or
    // the frame is popped. assigned_mask is cleared only when the feature was unassigned before,
    // so a refinement frame leaves its feature assigned.
    if (stack.back().pending) {
      Frame& F = stack.back();
      undo_propagation(s.propagation, F.log);
      undo_tree_bounds(s.model_bounds, F.mu);
      if (iso) undo_tree_bounds(*iso, F.iu);
      held[f] = F.old_held;
      span[f] = F.old_span;
      held_node[f] = F.old_node;
      chosen[f] = F.old_chosen;
      s.values[f] = F.old_value;
      s.assigned[f] = F.old_assigned;
      if (held[f]) {
        set_bit(range_mask, f);
      } else {
        clear_bit(range_mask, f);
      }
      if (s.assigned[f] == 0) clear_bit(s.assigned_mask, f);
      F.pending = false;
    }
    // Popping a frame leaves the parent's alternative pending, so it is undone on the next pass.
    if (stack.back().cursor == stack.back().alts.size()) {
      stack.pop_back();
      continue;
    }
    if (nodes >= o.node_budget) break;
    if (((nodes + 1) & nodes) == 0) {
      push_trace_point(trace, nodes + 1, inc_row.has_value(), inc, bound(inc), false);
    }
    Frame& F = stack.back();
    // The cursor advances before the alternative is applied, so undoing it later moves on to the
    // next one.
    const RefineAlternative a = F.alts[F.cursor++];
    F.old_held = held[f];
    F.old_span = span[f];
    F.old_node = held_node[f];
    F.old_chosen = chosen[f];
    F.old_value = s.values[f];
    F.old_assigned = s.assigned[f];
    F.log = PropagationLog{};
    // A range choice holds a node without propagating, so its log stays empty. Its span is the
    // hull of the node's bounds and its states: lo 1, hi 3, least 0.5 and greatest 3.5 give [0.5,
    // 3.5].
    if (a.kind == AlternativeKind::Range) {
      const RangeNode& node = features[f]->nodes[a.node];
      held[f] = node.range();
      span[f] =
          ValueSpan{std::min(node.lo, node.least_value), std::max(node.hi, node.greatest_value)};
      held_node[f] = a.node;
      set_bit(range_mask, f);
    } else {
      held[f].reset();
      span[f].reset();
      held_node[f].reset();
      clear_bit(range_mask, f);
      F.log = propagate_assignment(s.propagation, f, a.state.value, s.assigned, s.values, held);
    }
    s.assigned[f] = 1;
    s.values[f] = a.state.value;
    chosen[f] = a.state_index;
    set_bit(s.assigned_mask, f);
    F.mu = update_tree_bounds(s.model_bounds, f, s.assigned_mask, s.assigned, s.values, held);
    F.iu = iso ? update_tree_bounds(*iso, f, s.assigned_mask, s.assigned, s.values, held)
               : TreeBoundUndoList{};
    F.pending = true;
    // b is the bound used for the cut. A level frame adds the suffix bound of the next level; a
    // refinement frame uses c alone.
    const double c = F.base + a.state.cost;
    const bool level = !F.refinement;
    const std::size_t next_level = F.level + 1;
    const double b = level ? s.suffix_bounds[F.level + 1] + c : c;
    if (F.log.conflict) {
      ++p_cost;
    } else if (!ctx.order_pair_data.spanned_pairs.empty() &&
               any_order_pair_blocked(leaf, view, cap)) {
      ++p_cost;
    } else if (ctx.lo_t > total_hi(s.model_bounds) || total_lo(s.model_bounds) > ctx.hi_t) {
      ++p_score;
    } else if (iso && ctx.isolation->min_total_path > total_hi(*iso)) {
      ++p_score;
    } else if (b >= T) {
      ++p_cost;
      if (inc > b) gap_flag = true;
    } else if (level && next_level < k) {
      push_level(next_level, c);
    } else {
      std::vector<double> row = ctx.x;
      for (std::size_t g : order) row[g] = s.values[g];
      bool any_range = false;
      for (std::uint64_t w : range_mask) any_range = any_range || w != 0;
      // With no range held anywhere, the leaf is evaluated as in the classic search.
      if (!any_range) {
        LeafWorkspace ws;
        if (evaluate_leaf_row(leaf, row, chosen, s.propagation.forced, c, cap, ws)) {
          const double rc = compute_change_cost(cost, ws.result);
          if (inc > rc) improve(rc, ws.result);
        }
      } else if (ctx.lo_t <= total_lo(s.model_bounds) && total_hi(s.model_bounds) <= ctx.hi_t &&
                 (!iso || total_lo(*iso) >= ctx.isolation->min_total_path) &&
                 is_valid_counterfactual(leaf, row)) {
        const double rc = compute_change_cost(cost, row);
        ++accepts;
        if (inc > rc) improve(rc, row);
      } else {
        // Otherwise the held feature with the most straddled splits, over model and isolation
        // roots, is refined. Ties go to the earliest feature in search order because the
        // comparison is strict. At least one feature is held, since range_mask is set only
        // together with held.
        std::vector<std::uint64_t> counts(n, 0);
        for (std::uint32_t root : ctx.ensemble->tree_roots) {
          count_straddled_splits(s.model_bounds, root, held, range_mask, s.assigned, s.values,
                                 counts);
        }
        if (iso) {
          for (std::uint32_t root : iso->ensemble->tree_roots) {
            count_straddled_splits(*iso, root, held, range_mask, s.assigned, s.values, counts);
          }
        }
        std::optional<std::size_t> g;
        for (std::size_t h : order) {
          if (held[h] && (!g || counts[h] > counts[*g])) g = h;
        }
        const RefineFeature& rf = *features[*g];
        const RangeNode& node = rf.nodes[*held_node[*g]];
        Frame fr;
        fr.refinement = true;
        fr.feature = *g;
        fr.alts = refinement_alternatives(rf, *held_node[*g]);
        fr.level = k;
        fr.bound_term = node.cheapest_cost;
        // base is set to c - cheapest_cost, so base + alternative cost gives c again for the
        // cheapest alternative.
        fr.base = c - node.cheapest_cost;
        stack.push_back(std::move(fr));
        ++refinements;
      }
    }
    // Every alternative tried counts as one node, whatever its outcome.
    ++nodes;
  }

  SearchAnswer a;
  // Stopped by the budget: the bound is the least base + bound_term over the frames still open,
  // capped by inc and cap_prime().
  if (!exhausted) {
    double B = kInf;
    for (const Frame& fr : stack) B = std::min(B, fr.base + fr.bound_term);
    a.stats.lower_bound = std::min(cap_prime(), std::min(inc, B));
    a.proof = ProofLabel::Heuristic;
  } else if (cap >= inc) {
    a.stats.completed = true;
    a.proof = gap > 0 && gap_flag ? ProofLabel::OptimalWithinGap : ProofLabel::Optimal;
    // Exhausted within the cap: the proven bound is T if an incumbent row exists, and infinity
    // otherwise.
    a.stats.lower_bound = inc_row ? T : kInf;
  } else {
    a.proof = ProofLabel::Heuristic;
    a.stats.lower_bound = std::min(cap_prime(), std::min(inc, T));
  }
  push_trace_point(trace, nodes, inc_row.has_value(), inc, a.stats.lower_bound, false);
  a.snapped = collect_snapped_features(order, snapshot, inc_row, ctx.x);
  // Unlike the classic loop, x_cf and distance are set only when an incumbent row exists.
  if (inc_row) {
    a.x_cf = inc_row;
    a.distance = inc;
  }
  a.stats.nodes_expanded = nodes;
  a.stats.nodes_pruned_score = p_score;
  a.stats.nodes_pruned_cost = p_cost;
  a.stats.gap = gap;
  a.stats.warm_start_used = incumbent.has_value();
  a.stats.presolve_removed = s.presolve_removed;
  a.stats.search = SearchMode::Refine;
  a.stats.coarse_accepts = accepts;
  a.stats.refinements = refinements;
  a.trace = std::move(trace.points);
  return a;
}

// Numeric features 0..nf-1; the last `hot` of them form a one-hot group (and, sometimes, a
// second group sharing one member), split at 0.5.
Problem random_problem(std::uint64_t seed) {
  std::mt19937_64 g(seed);
  // Every draw comes from one generator, so the order of calls fixes the problem for a given seed.
  auto below = [&](std::uint64_t n) { return g() % n; };
  Problem p;
  // nf is 3 to 5; hot is 0 or 3 with even odds.
  const std::size_t nf = 3 + below(3);
  const std::size_t hot = below(2) == 0 ? 0 : 3;
  auto ensemble = [&](std::size_t trees, int depth) {
    std::vector<std::int32_t> feature;
    std::vector<double> threshold, value;
    std::vector<std::uint8_t> is_lt, ml;
    std::vector<std::uint32_t> left, right, roots;
    auto add = [&](std::int32_t f, double t, double v) {
      feature.push_back(f);
      threshold.push_back(t);
      is_lt.push_back(static_cast<std::uint8_t>(below(2)));
      ml.push_back(static_cast<std::uint8_t>(below(2)));
      left.push_back(0);
      right.push_back(0);
      value.push_back(v);
      return static_cast<std::uint32_t>(feature.size() - 1);
    };
    // Children are built before their parent, so a split's index is always above its children's.
    // Leaves take values from -1 to 1 in steps of 0.25, and non-member splits take thresholds from
    // 0 to 4 in steps of 0.125.
    std::function<std::uint32_t(int)> grow = [&](int level) -> std::uint32_t {
      if (level == 0 || below(5) == 0) return add(-1, 0.0, (double(below(9)) - 4.0) / 4.0);
      const auto f = static_cast<std::int32_t>(below(nf));
      const bool member = static_cast<std::size_t>(f) + hot >= nf;
      const std::uint32_t l = grow(level - 1), r = grow(level - 1);
      const std::uint32_t n = add(f, member ? 0.5 : double(below(33)) / 8.0, 0.0);
      left[n] = l;
      right[n] = r;
      return n;
    };
    for (std::size_t t = 0; t < trees; ++t) roots.push_back(grow(depth));
    auto r = build_ensemble(feature, threshold, is_lt, ml, left, right, value, roots, 0.0, 0, nf);
    return std::move(std::get<Ensemble>(r));
  };
  // The model has 3 to 7 trees of depth 3. One time in three there is also a two-tree isolation
  // model, with min_total_path in {0, -0.25, -0.5, -0.75}.
  p.model = ensemble(3 + below(5), 3);
  if (below(3) == 0) {
    p.iso = ensemble(2, 2);
    p.min_total_path = -0.25 * double(below(4));
  }
  p.cs.n_features = nf;
  for (std::size_t f = 0; f < nf; ++f) {
    p.x.push_back(double(below(17)) / 4.0);
    p.sigma.push_back(below(2) ? 1.0 : 2.0);
    p.weights.push_back(below(2) ? 1.0 : 0.5);
  }
  if (hot) {
    OneHotGroup group;
    // The factual row sets the first member to 1 and the rest to 0, so x satisfies the group.
    for (std::size_t j = 0; j < hot; ++j) {
      const auto m = static_cast<std::uint32_t>(nf - hot + j);
      group.members.push_back(m);
      p.x[m] = j == 0 ? 1.0 : 0.0;
    }
    p.cs.one_hot.push_back(group);
    // The second group pairs the first member with feature 0, so the two groups share a member.
    if (below(2)) p.cs.one_hot.push_back(OneHotGroup{{group.members[0], 0}});
  }
  auto feat = [&] { return static_cast<std::uint32_t>(below(nf)); };
  if (below(2)) p.cs.implications.push_back(Implication{feat(), double(below(9)) / 2, feat(), 1.0});
  if (below(2)) {
    const std::uint32_t a = feat(), b = feat();
    // Written with unit coefficients and operator 0, the form that validation accepts as an order
    // pair. It is skipped when both draws pick the same feature.
    if (a != b) p.cs.linear.push_back(LinearConstraint{{a, b}, {1.0, -1.0}, 0, 0.0, 0});
  }
  p.lam = below(2) ? 0.0 : 0.25;
  // The target is moved 0.25 to 1.0 away from the factual score, above it through lo_t or below it
  // through hi_t, so the factual row misses the target.
  const double s = raw_score_row(p.model, p.x);
  if (below(2)) {
    p.lo_t = s + 0.25 * double(1 + below(4));
  } else {
    p.hi_t = s - 0.25 * double(1 + below(4));
  }
  return p;
}

// Doubles are compared by their bit patterns, so differences in NaN or -0.0 count as mismatches.
// Every trace point must agree, including the node count at which it was taken.
void expect_same(const SearchAnswer& got, const SearchAnswer& want) {
  ASSERT_EQ(got.x_cf.has_value(), want.x_cf.has_value());
  if (want.x_cf) {
    ASSERT_EQ(got.x_cf->size(), want.x_cf->size());
    for (std::size_t j = 0; j < want.x_cf->size(); ++j) {
      EXPECT_EQ(bits((*got.x_cf)[j]), bits((*want.x_cf)[j])) << "x_cf " << j;
    }
    EXPECT_EQ(bits(got.distance), bits(want.distance));
  }
  EXPECT_EQ(got.proof, want.proof);
  const SearchStats &a = got.stats, &b = want.stats;
  EXPECT_EQ(a.nodes_expanded, b.nodes_expanded);
  EXPECT_EQ(a.nodes_pruned_score, b.nodes_pruned_score);
  EXPECT_EQ(a.nodes_pruned_cost, b.nodes_pruned_cost);
  EXPECT_EQ(bits(a.lower_bound), bits(b.lower_bound));
  EXPECT_EQ(bits(a.gap), bits(b.gap));
  EXPECT_EQ(a.completed, b.completed);
  EXPECT_EQ(a.warm_start_used, b.warm_start_used);
  EXPECT_EQ(a.presolve_removed, b.presolve_removed);
  // presolve_certified is expected to stay false in the fast search's statistics.
  EXPECT_FALSE(a.presolve_certified);
  EXPECT_EQ(a.search, b.search);
  EXPECT_EQ(a.coarse_accepts, b.coarse_accepts);
  EXPECT_EQ(a.refinements, b.refinements);
  EXPECT_EQ(got.snapped, want.snapped);
  ASSERT_EQ(got.trace.size(), want.trace.size());
  for (std::size_t j = 0; j < want.trace.size(); ++j) {
    EXPECT_EQ(got.trace[j].nodes, want.trace[j].nodes) << "point " << j;
    ASSERT_EQ(got.trace[j].incumbent.has_value(), want.trace[j].incumbent.has_value());
    if (want.trace[j].incumbent) {
      EXPECT_EQ(bits(*got.trace[j].incumbent), bits(*want.trace[j].incumbent)) << "point " << j;
    }
    EXPECT_EQ(bits(got.trace[j].lower_bound), bits(want.trace[j].lower_bound)) << "point " << j;
  }
}

}  // namespace

TEST(ExactSearchReference, SameAnswerStatisticsAndTraceAsAPlainReferenceLoop) {
  int searched = 0;
  std::uint64_t refined = 0, accepted = 0;
  for (std::uint64_t seed = 0; seed < 400; ++seed) {
    const Problem p = random_problem(seed);
    // Options come from a separate generator, so the problem for a seed does not depend on them. A
    // gap of 0 is drawn with twice the weight of each other gap.
    std::mt19937_64 g(seed * 31 + 7);
    SearchOptions o;
    // The time budget is set so high that only the node budget can stop a search.
    o.time_budget_s = 1e9;
    const double gaps[] = {0.0, 0.0, 0.1, 0.5};
    o.gap = gaps[g() % 4];
    // One time in three the node budget is 0 to 39, so stops part-way are covered.
    if (g() % 3 == 0) o.node_budget = g() % 40;
    const std::optional<IsolationCheck> iso = isolation_of(p);
    const std::vector<ValuePolicy> pol(p.x.size(), policy::Continuous{});
    SetupOutcome out = prepare_exact_search(p.model, p.x, p.lo_t, p.hi_t, p.cs, p.sigma, p.weights,
                                            p.lam, pol, iso, o);
    // Setups that end early, for example as infeasible or already valid, are skipped and are not
    // counted in searched.
    if (!std::holds_alternative<SearchSetup>(out)) continue;
    const SearchSetup& setup = std::get<SearchSetup>(out);
    std::optional<Incumbent> warm;
    // The warm start has cost 0.25 to 3.0 and uses the factual row.
    if (g() % 3 == 0) warm = Incumbent{0.25 * double(1 + g() % 12), p.x};
    ++searched;
    for (SearchMode mode : {SearchMode::Classic, SearchMode::Refine}) {
      SCOPED_TRACE(testing::Message()
                   << "seed " << seed << " refine " << (mode == SearchMode::Refine));
      // Each search gets its own copy of the setup, since both searches change assigned, values
      // and the bounds.
      SearchSetup fast = setup, slow = setup;
      SearchResult r = mode == SearchMode::Classic
                           ? run_classic_search(fast, o, warm, SearchClock::now(), InterruptCheck{})
                           : run_refine_search(fast, o, warm, SearchClock::now(), InterruptCheck{});
      const SearchAnswer want = mode == SearchMode::Classic ? reference_classic(slow, o, warm)
                                                            : reference_refine(slow, o, warm);
      expect_same(std::get<SearchAnswer>(r), want);
      if (HasFatalFailure()) return;
      refined += want.stats.refinements;
      accepted += want.stats.coarse_accepts;
    }
  }
  // The lower limits guard coverage: enough setups are searched, and enough refinements and coarse
  // accepts are reached.
  EXPECT_GT(searched, 200);
  EXPECT_GT(refined, 100u);  // the fixture reaches refinements and coarse accepts
  EXPECT_GT(accepted, 20u);
}
