/*
 * Prepares an exact search in a fixed order. It validates multi-feature linear rows into order
 * pairs and returns FactualValid when x already qualifies. It then builds cells, blocks, domains
 * and their bounds, orders the search features, and stops on an empty domain. Next it runs
 * presolve over fresh initial states and rechecks for emptiness. Last, it builds suffix bounds,
 * order-pair tables and the propagation state, then moves the context into the setup only after
 * every step that reads it.
 */
#include "exact/search/setup.hpp"

#include <algorithm>

#include "cells/condition_points.hpp"
#include "cells/partition.hpp"
#include "exact/search/presolve.hpp"

namespace vorqel {
namespace {

// A feature past the end of the cardinality list, or with a zero count, counts as numeric.
bool is_categorical(const Ensemble& e, std::size_t f) {
  return f < e.cardinality.size() && e.cardinality[f] != 0;
}

void mark(std::vector<std::uint8_t>& constrained, std::size_t f) {
  at_checked(constrained, f) = 1;
}

// Marks each feature that any constraint kind names; a feature named several times is simply set
// to 1 again. A marked feature stays in the search order even when it has no choice to make.
std::vector<std::uint8_t> constrained_mask(const ConstraintSet& cs) {
  std::vector<std::uint8_t> c(cs.n_features, 0);
  for (std::uint32_t f : cs.freeze) mark(c, f);
  for (const RangeBound& r : cs.ranges) mark(c, r.idx);
  for (const FixedValue& r : cs.equals) mark(c, r.idx);
  for (const MonotoneRule& r : cs.monotone) mark(c, r.idx);
  for (const LinearConstraint& r : cs.linear) {
    for (std::uint32_t f : r.indices) mark(c, f);
  }
  for (const Implication& r : cs.implications) {
    mark(c, r.cond_idx);
    mark(c, r.cons_idx);
  }
  for (const OneHotGroup& g : cs.one_hot) {
    for (std::uint32_t f : g.members) mark(c, f);
  }
  for (const MissingMove& r : cs.missing_moves) mark(c, r.idx);
  for (const AllowedCategories& r : cs.allowed_categories) mark(c, r.idx);
  return c;
}

std::vector<std::size_t> order_search_features(std::span<const CellPartition> cells,
                                               std::span<const FeatureBlocks> blocks,
                                               std::span<const double> x,
                                               std::span<const std::uint8_t> constrained) {
  // choice_count is the number of states beyond the first. A numeric feature has cells[f].size()
  // states. A categorical one has its blocks, plus one when x[f] is not NaN and lies in no block.
  // For example, 3 blocks with x[f] outside them give n = 4 and a count of 3.
  std::vector<std::size_t> choice_count(cells.size());
  std::vector<std::size_t> order;
  for (std::size_t f = 0; f < cells.size(); ++f) {
    const FeatureBlocks& b = at_checked(blocks, f);
    // A factual value that is no code stays apart from the blocks: one choice more.
    const bool apart =
        !b.empty() && !std::isnan(at_checked(x, f)) && locate_block(b, x[f]) == b.size();
    const std::size_t n = b.empty() ? cells[f].size() : b.size() + (apart ? 1 : 0);
    // The n == 0 test keeps the subtraction from wrapping; a feature with one state gets 0 and is
    // searched only if constrained.
    choice_count[f] = n == 0 ? 0 : n - 1;
    if (choice_count[f] != 0 || at_checked(constrained, f) != 0) order.push_back(f);
  }
  // Most choices first; the stable sort keeps feature index order on ties. For example, counts
  // {f0: 2, f1: 5, f2: 2} give the order 1, 0, 2.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return choice_count[a] > choice_count[b]; });
  return order;
}

// Only the search features are checked; a feature outside the order is never chosen, so its domain
// does not matter here.
bool any_empty_domain(std::span<const std::size_t> order, std::span<const Domain> domains) {
  for (std::size_t f : order) {
    if (at_checked(domains, f).empty()) return true;
  }
  return false;
}

// suffix[j] sums the front state's cost over levels j to the end, and suffix[order.size()] is 0.
// front() needs a non-empty domain, which the any_empty_domain check before the call ensures. For
// example, front costs 0.5, 0, 1.2 give {1.7, 1.2, 1.2, 0}.
std::vector<double> suffix_cost_bounds(std::span<const std::size_t> order,
                                       std::span<const Domain> domains) {
  std::vector<double> suffix(order.size() + 1, 0.0);
  // The `j-- > 0` form walks j from size - 1 down to 0 without the unsigned index wrapping.
  for (std::size_t j = order.size(); j-- > 0;) {
    suffix[j] = suffix[j + 1] + at_checked(domains, order[j]).front().cost;
  }
  return suffix;
}

// The inputs the search reads as given.
SearchContext problem_context(const Ensemble& model, std::span<const double> x, double lo_t,
                              double hi_t, const ConstraintSet& cs, std::span<const double> sigma,
                              std::span<const double> weights, double lam,
                              const std::optional<IsolationCheck>& isolation) {
  // x, sigma and weights are copied into the context, while the model and constraint set are kept
  // only as pointers the caller must keep alive.
  SearchContext ctx;
  ctx.ensemble = &model;
  ctx.x.assign(x.begin(), x.end());
  ctx.constraints = &cs;
  ctx.sigma.assign(sigma.begin(), sigma.end());
  ctx.weights.assign(weights.begin(), weights.end());
  ctx.lam = lam;
  ctx.isolation = isolation;
  ctx.lo_t = lo_t;
  ctx.hi_t = hi_t;
  return ctx;
}

// Cells, blocks and domains over the model and the isolation ensemble, and the bounds: the
// exact ones the domains and order pairs clip to, and the leaf check's.
void build_candidate_domains(SearchContext& ctx, std::span<const ValuePolicy> policies) {
  const ConstraintSet& cs = *ctx.constraints;
  const Ensemble* iso = ctx.isolation ? ctx.isolation->if_ensemble : nullptr;
  ctx.cells = build_cells_with_condition_points(cs, *ctx.ensemble, iso);
  // The check bounds come first; the exact bounds are derived from them. Both are moved into the
  // context only after build_domains, which still reads `exact`.
  FeatureBounds check = compute_check_bounds(cs, ctx.x);
  FeatureBounds exact = fold_one_term_rows(cs, check);
  ctx.blocks = build_blocks_with_named_codes(cs, ctx.x, exact, *ctx.ensemble, iso);
  ctx.domains = build_domains(ctx.cells, ctx.x, cs, ctx.sigma, ctx.weights, ctx.lam, policies,
                              ctx.blocks, ctx.ensemble->cardinality, exact);
  ctx.lo = std::move(exact.lo);
  ctx.hi = std::move(exact.hi);
  ctx.check_lo = std::move(check.lo);
  ctx.check_hi = std::move(check.hi);
}

// The search states before the first choice: nothing assigned, every tree unrestricted.
SearchSetup initial_search_states(const Ensemble& model, const Ensemble* iso, std::size_t n) {
  SearchSetup setup;
  setup.assigned.assign(n, 0);
  setup.values.assign(n, 0.0);
  setup.model_bounds = init_tree_bounds(model);
  setup.assigned_mask.assign(setup.model_bounds.words_per_node, 0);
  if (iso != nullptr) setup.isolation_bounds = init_tree_bounds(*iso);
  return setup;
}

// Presolve over the set-up's states, which it leaves as it found them.
PresolveResult presolve(SearchContext& ctx, SearchSetup& setup, SetupProbe& probe) {
  // Without an isolation check, iso_bounds stays null and the presolve target's isolation floor is
  // 0.0.
  const TreeBounds* iso_bounds = setup.isolation_bounds ? &*setup.isolation_bounds : nullptr;
  // Wide enough for both ensembles' masks.
  std::vector<std::uint64_t> mask(
      std::max(setup.model_bounds.words_per_node, iso_bounds ? iso_bounds->words_per_node : 1), 0);
  const PresolveTarget target{ctx.lo_t, ctx.hi_t,
                              ctx.isolation ? ctx.isolation->min_total_path : 0.0};
  return presolve_domains(ctx.search_order, ctx.domains, target, setup.model_bounds, iso_bounds,
                          setup.assigned, setup.values, mask, probe);
}

// What the leaf tests read besides the domains: order-pair data and missing moves.
void build_search_tables(SearchContext& ctx, std::vector<OrderPair> order_pairs,
                         std::span<const ValuePolicy> policies) {
  const ConstraintSet& cs = *ctx.constraints;
  ctx.constraint_candidates = collect_constraint_candidates(cs);
  // Reads the bounds, cells, domains and blocks, so it must run after build_candidate_domains and
  // after presolve has trimmed the domains.
  ctx.order_pair_data =
      build_order_pair_data(std::move(order_pairs), ctx.x.size(), ctx.lo, ctx.hi, ctx.cells,
                            ctx.domains, policies, ctx.blocks, cs, ctx.constraint_candidates);
  ctx.missing_moves = build_missing_move_table(cs);
}

}  // namespace

CostModel cost_model(const SearchContext& ctx) {
  // missing_moves is filled only by build_search_tables; a call made before that sees the
  // context's default-constructed table.
  return CostModel{ctx.x,   ctx.sigma,         ctx.weights,
                   ctx.lam, ctx.missing_moves, ctx.ensemble->cardinality};
}

LeafContext leaf_context(const SearchContext& ctx) {
  LeafContext lc;
  lc.cells = ctx.cells;
  lc.domains = ctx.domains;
  lc.lo = ctx.lo;
  lc.hi = ctx.hi;
  lc.check_lo = ctx.check_lo;
  lc.check_hi = ctx.check_hi;
  // These are pointers into ctx, so the LeafContext must not outlive the context or be used after
  // the context moves.
  lc.pairs = &ctx.order_pair_data;
  lc.constraint_candidates = &ctx.constraint_candidates;
  lc.cost = cost_model(ctx);
  lc.ensemble = ctx.ensemble;
  lc.isolation = ctx.isolation ? &*ctx.isolation : nullptr;
  lc.constraints = ctx.constraints;
  lc.lo_t = ctx.lo_t;
  lc.hi_t = ctx.hi_t;
  return lc;
}

OrError<std::vector<OrderPair>> validate_linear_constraints(const ConstraintSet& cs,
                                                            const Ensemble& model,
                                                            const Ensemble* isolation) {
  std::vector<OrderPair> pairs;
  for (const LinearConstraint& row : cs.linear) {
    // Single-feature rows are skipped here and produce no pair.
    if (row.indices.size() == 1) continue;
    // Only a two-term row with op 0, rhs 0 and coefficients of opposite sign (+1 and -1) is
    // accepted; any other multi-feature row fails the whole validation.
    const bool shape = row.op == 0 && row.coefs.size() == 2 && row.rhs == 0.0 &&
                       ((row.coefs[0] == -1.0 && row.coefs[1] == 1.0) ||
                        (row.coefs[0] == 1.0 && row.coefs[1] == -1.0));
    if (!shape) return ErrorText{kUnsupportedLinearMessage};
    // `a` is the feature with coefficient +1 and `b` the one with -1. For example, coefs {-1, 1}
    // over indices {4, 7} give plus = 1, a = 7 and b = 4.
    const std::size_t plus = row.coefs[0] == 1.0 ? 0 : 1;
    const OrderPair p{at_checked(row.indices, plus), at_checked(row.indices, 1 - plus)};
    // A categorical feature's states are blocks; the pair's spans would read them as cells.
    for (std::size_t f : {p.a, p.b}) {
      if (is_categorical(model, f) || (isolation != nullptr && is_categorical(*isolation, f))) {
        return ErrorText{kUnsupportedLinearMessage};
      }
    }
    pairs.push_back(p);
  }
  // Sorted by (a, b); a duplicated pair keeps its place next to its twin.
  std::stable_sort(pairs.begin(), pairs.end(), [](const OrderPair& l, const OrderPair& r) {
    return l.a != r.a ? l.a < r.a : l.b < r.b;
  });
  return pairs;
}

SetupOutcome prepare_exact_search(const Ensemble& model, std::span<const double> x, double lo_t,
                                  double hi_t, const ConstraintSet& cs,
                                  std::span<const double> sigma, std::span<const double> weights,
                                  double lam, std::span<const ValuePolicy> policies,
                                  const std::optional<IsolationCheck>& isolation,
                                  const SearchOptions& options, const SetupStops& stops) {
  const Ensemble* iso = isolation ? isolation->if_ensemble : nullptr;

  // Validation runs before the factual test, so an unsupported row is reported even when x already
  // qualifies.
  OrError<std::vector<OrderPair>> validated = validate_linear_constraints(cs, model, iso);
  if (is_error(validated)) return std::get<ErrorText>(std::move(validated));
  std::vector<OrderPair> order_pairs = std::get<std::vector<OrderPair>>(std::move(validated));

  const IsolationCheck* iso_check = isolation ? &*isolation : nullptr;
  // The factual row is tested as its own candidate; passing answers at once, before any cells or
  // domains are built.
  if (is_valid_counterfactual(model, iso_check, cs, x, lo_t, hi_t, x)) return FactualValid{};

  SearchContext ctx = problem_context(model, x, lo_t, hi_t, cs, sigma, weights, lam, isolation);
  build_candidate_domains(ctx, policies);
  ctx.search_order = order_search_features(ctx.cells, ctx.blocks, x, constrained_mask(cs));
  // An empty domain here means the candidate building left no state, so nothing was removed and
  // nothing is certified.
  if (any_empty_domain(ctx.search_order, ctx.domains)) return SetupInfeasible{0, false};

  SearchSetup setup = initial_search_states(model, iso, x.size());
  // The probe counts from the solve's start, so time spent in set-up draws on the same budget as
  // the search.
  SetupProbe probe(stops.start, options.time_budget_s, stops.probe);
  const PresolveResult presolved = presolve(ctx, setup, probe);
  if (presolved.interrupted) return Interrupted{};
  // Presolve may have emptied a domain, which certifies infeasibility along with the count of
  // states it removed.
  if (any_empty_domain(ctx.search_order, ctx.domains)) {
    return SetupInfeasible{presolved.removed, true};
  }

  // Computed after presolve, because presolve may have dropped a domain's cheapest state.
  setup.suffix_bounds = suffix_cost_bounds(ctx.search_order, ctx.domains);
  build_search_tables(ctx, std::move(order_pairs), policies);
  setup.propagation = build_propagation_state(cs, ctx.domains);
  setup.context = std::move(ctx);
  setup.presolve_removed = presolved.removed;
  return setup;
}

}  // namespace vorqel
