#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "constraints/constraint_set.hpp"
#include "exact/domains/cost.hpp"
#include "exact/order_pairs/order_pairs.hpp"
#include "exact/refine/refine_search.hpp"
#include "exact/search/setup.hpp"
#include "exact/search/solve_exact.hpp"
#include "ir/ensemble.hpp"
#include "test_solve_problem.hpp"
#include "test_tree_bounds_nodes.hpp"

using namespace vorqel;
using vorqel::testing_problem::isolation_of;
using vorqel::testing_problem::Problem;

namespace {


// Node arrays grown one tree at a time, with the roots kept alongside; splits have no missing
// direction unless set afterwards.
struct TreeArrays : testing_nodes::Nodes {
  std::vector<std::uint32_t> roots;

  std::uint32_t split(std::int32_t f, double t, std::uint32_t l, std::uint32_t r,
                      std::uint8_t lt = 1) {
    return Nodes::split(f, t, lt != 0, false, l, r);
  }
  Ensemble build(std::size_t n_features, std::vector<std::uint32_t> cardinality = {}) const {
    return Nodes::build(roots, 0.0, n_features, std::move(cardinality));
  }
};

SearchAnswer solve(const Problem& p, SearchMode mode, std::uint64_t node_budget = 2000000,
                   double gap = 0.0, const std::optional<Incumbent>& incumbent = std::nullopt) {
  SearchOptions o;
  o.node_budget = node_budget;
  o.gap = gap;
  o.time_budget_s = 1e9;
  o.search = mode;
  const std::vector<ValuePolicy> policies(p.x.size(), policy::Continuous{});
  SearchResult r = solve_exact(p.model, p.x, p.lo_t, p.hi_t, p.cs, p.sigma, p.weights, p.lam,
                               policies, isolation_of(p), o, incumbent, InterruptCheck{});
  return std::get<SearchAnswer>(std::move(r));
}

// The least cost over every combination of the searched features' candidate states, or +inf.
double brute_force(const Problem& p) {
  const std::vector<ValuePolicy> policies(p.x.size(), policy::Continuous{});
  SetupOutcome out = prepare_exact_search(p.model, p.x, p.lo_t, p.hi_t, p.cs, p.sigma, p.weights,
                                          p.lam, policies, isolation_of(p), SearchOptions{});
  if (std::holds_alternative<FactualValid>(out)) return 0.0;
  if (!std::holds_alternative<SearchSetup>(out)) return kInf;
  const SearchContext& ctx = std::get<SearchSetup>(out).context;
  const LeafContext leaf = leaf_context(ctx);
  const CostModel cost = cost_model(ctx);
  const auto& order = ctx.search_order;
  std::vector<std::size_t> idx(order.size(), 0);
  std::vector<double> row = ctx.x;
  double best = kInf;
  for (;;) {
    for (std::size_t j = 0; j < order.size(); ++j)
      row[order[j]] = ctx.domains[order[j]][idx[j]].value;
    if (is_valid_counterfactual(leaf, row)) best = std::min(best, compute_change_cost(cost, row));
    std::size_t j = 0;
    while (j < order.size() && ++idx[j] == ctx.domains[order[j]].size()) idx[j++] = 0;
    if (j == order.size()) break;
  }
  return best;
}

struct Rng {
  std::mt19937_64 g;
  explicit Rng(std::uint64_t seed) : g(seed) {}
  std::uint64_t below(std::uint64_t n) { return g() % n; }
  bool coin() { return below(2) == 1; }
};

// A random tree; thresholds on an eighth grid (codes: half-way between two), leaves on a
// quarter grid.
std::uint32_t random_tree(TreeArrays& t, Rng& rng, std::size_t n_features, int depth,
                          const std::vector<std::uint32_t>& card) {
  if (depth == 0 || rng.below(5) == 0) {
    return t.leaf(static_cast<double>(static_cast<int>(rng.below(9)) - 4) / 4.0);
  }
  // Feature 0 takes half the splits, so it has enough cells for ranges to matter.
  const auto f = static_cast<std::int32_t>(rng.coin() ? 0 : rng.below(n_features));
  const std::uint32_t c = card.empty() ? 0 : card[static_cast<std::size_t>(f)];
  const double thr = c != 0 ? static_cast<double>(rng.below(c - 1)) + 0.5
                            : static_cast<double>(rng.below(33)) / 8.0;
  const std::uint32_t l = random_tree(t, rng, n_features, depth - 1, card);
  const std::uint32_t r = random_tree(t, rng, n_features, depth - 1, card);
  const std::uint32_t n = t.split(f, thr, l, r, static_cast<std::uint8_t>(rng.coin()));
  t.missing_left[n] = static_cast<std::uint8_t>(rng.coin());
  return n;
}

Ensemble random_ensemble(Rng& rng, std::size_t n_features, std::size_t n_trees, int depth,
                         const std::vector<std::uint32_t>& card) {
  TreeArrays t;
  for (std::size_t i = 0; i < n_trees; ++i)
    t.roots.push_back(random_tree(t, rng, n_features, depth, card));
  return t.build(n_features, card);
}

// A target just beyond the factual score, on one side or the other.
void aim_away_from_factual(Problem& p, Rng& rng) {
  const double s = raw_score_row(p.model, p.x);
  if (rng.coin()) {
    p.lo_t = s + 0.25 * static_cast<double>(1 + rng.below(4));
    p.hi_t = rng.coin() ? kInf : p.lo_t + 1.0;
  } else {
    p.hi_t = s - 0.25 * static_cast<double>(1 + rng.below(4));
    p.lo_t = -kInf;
  }
}

Problem random_numeric_problem(std::uint64_t seed) {
  Rng rng(seed);
  Problem p;
  const std::size_t nf = 2 + rng.below(3);
  p.model = random_ensemble(rng, nf, 3 + rng.below(5), 3, {});
  if (rng.below(3) == 0) {
    p.iso = random_ensemble(rng, nf, 2, 2, {});
    p.min_total_path = -0.25 * static_cast<double>(rng.below(4));
  }
  p.cs.n_features = nf;
  for (std::size_t f = 0; f < nf; ++f) {
    p.x.push_back(static_cast<double>(rng.below(17)) / 4.0);
    p.sigma.push_back(rng.coin() ? 1.0 : 2.0);
    p.weights.push_back(rng.coin() ? 1.0 : 0.5);
  }
  p.lam = rng.coin() ? 0.0 : 0.25;
  aim_away_from_factual(p, rng);
  return p;
}

bool same_double(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || a == b;
}

}  // namespace

TEST(RefineSearch, OptimalAnswersMatchBruteForceAndClassic) {
  int refined = 0;
  for (std::uint64_t seed = 0; seed < 300; ++seed) {
    const Problem p = random_numeric_problem(seed);
    const SearchAnswer r = solve(p, SearchMode::Refine);
    const SearchAnswer c = solve(p, SearchMode::Classic);
    const double best = brute_force(p);
    ASSERT_EQ(r.proof, ProofLabel::Optimal) << "seed " << seed;
    ASSERT_EQ(c.proof, ProofLabel::Optimal) << "seed " << seed;
    ASSERT_EQ(r.x_cf.has_value(), best < kInf) << "seed " << seed;
    if (!r.x_cf) continue;
    EXPECT_NEAR(r.distance, best, 1e-12 * (1.0 + best)) << "seed " << seed;
    EXPECT_NEAR(r.distance, c.distance, 1e-12 * (1.0 + best)) << "seed " << seed;
    EXPECT_EQ(r.stats.lower_bound, r.distance) << "seed " << seed;
    const std::optional<IsolationCheck> iso = isolation_of(p);
    EXPECT_TRUE(
        is_valid_counterfactual(p.model, iso ? &*iso : nullptr, p.cs, p.x, p.lo_t, p.hi_t, *r.x_cf))
        << "seed " << seed;
    EXPECT_LE(r.stats.coarse_accepts + r.stats.refinements, r.stats.nodes_expanded);
    EXPECT_EQ(r.trace.back().nodes, r.stats.nodes_expanded);
    if (r.stats.refinements > 0) ++refined;
  }
  EXPECT_GT(refined, 40);  // the fixture actually exercises refinement
}

namespace {

// Categorical features (some categorical only in the isolation ensemble) and one-hot members:
// none of them gets a range hierarchy.
Problem random_ineligible_problem(std::uint64_t seed, bool iso_only) {
  Rng rng(seed);
  Problem p;
  const std::size_t n_cat = 1 + rng.below(3);
  const std::size_t n_hot = rng.below(3) == 0 ? 0 : 2 + rng.below(2);
  const std::size_t nf = n_cat + n_hot;
  std::vector<std::uint32_t> model_card(nf, 0), iso_card(nf, 0);
  for (std::size_t f = 0; f < n_cat; ++f) {
    // With iso_only, feature 0 is numeric to the model and categorical to the isolation
    // ensemble, with enough codes for a first choice to offer ranges if it had a hierarchy.
    if (f == 0 && iso_only) {
      iso_card[f] = 12;
    } else {
      model_card[f] = 4;
    }
    if (f != 0 && rng.coin()) iso_card[f] = 4;
  }
  std::vector<std::uint32_t> split_card(nf, 0);
  for (std::size_t f = 0; f < nf; ++f)
    split_card[f] = f < n_cat ? std::max(model_card[f], iso_card[f]) : 2;
  p.model = random_ensemble(rng, nf, 2 + rng.below(4), 3, split_card);
  p.model.cardinality = model_card;
  p.iso = random_ensemble(rng, nf, 1 + rng.below(2), 2, split_card);
  p.iso->cardinality = iso_card;
  p.min_total_path = -0.25 * static_cast<double>(rng.below(5));
  p.cs.n_features = nf;
  for (std::size_t f = 0; f < n_cat; ++f)
    p.x.push_back(static_cast<double>(rng.below(split_card[f])));
  const std::size_t hot = n_hot == 0 ? 0 : rng.below(n_hot);
  OneHotGroup group;
  for (std::size_t j = 0; j < n_hot; ++j) {
    p.x.push_back(j == hot ? 1.0 : 0.0);
    group.members.push_back(static_cast<std::uint32_t>(n_cat + j));
  }
  if (n_hot != 0) p.cs.one_hot.push_back(group);
  for (std::size_t f = 0; f < nf; ++f) {
    p.sigma.push_back(rng.coin() ? 1.0 : 2.0);
    p.weights.push_back(rng.coin() ? 1.0 : 0.5);
  }
  p.lam = rng.coin() ? 0.0 : 0.25;
  aim_away_from_factual(p, rng);
  return p;
}

}  // namespace

TEST(RefineSearch, SameAsClassicWhenNoFeatureHasAHierarchy) {
  int with_rows = 0;
  for (std::uint64_t seed = 0; seed < 200; ++seed) {
    const bool iso_only = seed % 2 == 0;
    const Problem p = random_ineligible_problem(seed, iso_only);
    for (std::uint64_t budget : {std::uint64_t{2000000}, std::uint64_t{7}}) {
      const SearchAnswer r = solve(p, SearchMode::Refine, budget);
      const SearchAnswer c = solve(p, SearchMode::Classic, budget);
      SCOPED_TRACE("seed " + std::to_string(seed) + " budget " + std::to_string(budget));
      ASSERT_EQ(r.x_cf.has_value(), c.x_cf.has_value());
      if (r.x_cf) {
        ++with_rows;
        EXPECT_EQ(*r.x_cf, *c.x_cf);
        EXPECT_EQ(r.distance, c.distance);
      }
      EXPECT_EQ(r.proof, c.proof);
      EXPECT_EQ(r.stats.nodes_expanded, c.stats.nodes_expanded);
      EXPECT_EQ(r.stats.nodes_pruned_score, c.stats.nodes_pruned_score);
      EXPECT_EQ(r.stats.nodes_pruned_cost, c.stats.nodes_pruned_cost);
      EXPECT_TRUE(same_double(r.stats.lower_bound, c.stats.lower_bound));
      EXPECT_EQ(r.stats.completed, c.stats.completed);
      EXPECT_EQ(r.stats.presolve_removed, c.stats.presolve_removed);
      EXPECT_EQ(r.stats.search, SearchMode::Refine);
      EXPECT_EQ(r.stats.coarse_accepts, 0u);
      EXPECT_EQ(r.stats.refinements, 0u);
      EXPECT_EQ(r.snapped, c.snapped);
      ASSERT_EQ(r.trace.size(), c.trace.size());
      for (std::size_t i = 0; i < r.trace.size(); ++i) {
        EXPECT_EQ(r.trace[i].nodes, c.trace[i].nodes) << "point " << i;
        EXPECT_EQ(r.trace[i].incumbent, c.trace[i].incumbent) << "point " << i;
        // A feature categorical only to the isolation ensemble has flat domain costs but a
        // numeric change cost; at an improvement the classic bound then counts the leaf's
        // smaller domain cost, which the refine bound (the stack past the leaf) does not.
        if (!iso_only) {
          EXPECT_TRUE(same_double(r.trace[i].lower_bound, c.trace[i].lower_bound)) << "point " << i;
        }
      }
    }
  }
  EXPECT_GT(with_rows, 100);
}

TEST(RefineSearch, SplitsTheHeldRangeThatStraddlesMost) {
  const Cell any{-kInf, kInf, true, true};
  struct Case {
    std::vector<std::optional<Cell>> held;
    std::vector<std::uint64_t> counts;
    std::vector<std::size_t> order;
    std::optional<std::size_t> expected;
  };
  const std::vector<Case> cases = {
      {{any, any}, {3, 3}, {0, 1}, 0},                      // a tie keeps the earlier
      {{any, any}, {2, 5}, {0, 1}, 1},                      // a larger later count wins
      {{any, any}, {0, 0}, {1, 0}, 1},                      // all zero: first in search order
      {{std::nullopt, any, any}, {9, 0, 4}, {0, 1, 2}, 2},  // only held features count
      {{std::nullopt, std::nullopt}, {1, 1}, {0, 1}, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(pick_refined_feature(cases[i].order, cases[i].held, cases[i].counts),
              cases[i].expected)
        << "case " << i;
  }
}

TEST(RefineSearch, BudgetStopsReportAProvenLowerBound) {
  int checked = 0;
  for (std::uint64_t seed = 0; seed < 60; ++seed) {
    const Problem p = random_numeric_problem(seed);
    const SearchAnswer full = solve(p, SearchMode::Refine);
    if (!full.x_cf || full.stats.refinements == 0) continue;
    ++checked;
    const std::vector<ValuePolicy> policies(p.x.size(), policy::Continuous{});
    SetupOutcome out = prepare_exact_search(p.model, p.x, p.lo_t, p.hi_t, p.cs, p.sigma, p.weights,
                                            p.lam, policies, isolation_of(p), SearchOptions{});
    const double suffix0 = std::get<SearchSetup>(out).suffix_bounds[0];
    for (std::uint64_t n = 0; n < full.stats.nodes_expanded; ++n) {
      const SearchAnswer r = solve(p, SearchMode::Refine, n);
      SCOPED_TRACE("seed " + std::to_string(seed) + " budget " + std::to_string(n));
      EXPECT_EQ(r.proof, ProofLabel::Heuristic);
      EXPECT_FALSE(r.stats.completed);
      EXPECT_EQ(r.stats.nodes_expanded, n);
      EXPECT_LE(r.stats.lower_bound, full.distance);
      if (r.x_cf) {
        EXPECT_LE(r.stats.lower_bound, r.distance);
      }
      if (n == 0) {
        // One Level frame at level 0 with base 0.0: the bound is suffix_bounds[0].
        EXPECT_EQ(r.stats.lower_bound, suffix0);
        ASSERT_EQ(r.trace.size(), 1u);
        EXPECT_EQ(r.trace[0].nodes, 0u);
      }
    }
  }
  EXPECT_GT(checked, 5);
}

namespace {

// A tree of zero leaves splitting feature f at each threshold: it only adds cells.
void add_cell_tree(TreeArrays& t, std::int32_t f, const std::vector<double>& thresholds) {
  std::uint32_t node = t.leaf(0.0);
  for (double thr : thresholds) node = t.split(f, thr, t.leaf(0.0), node);
  t.roots.push_back(node);
}

// x0 has sixteen cells (thresholds 1..15) and does not move the score; x1 >= 0.5 scores 1.
// x = (0, 0), target [0.5, 1.5]. With `pair`, also x1 <= x0.
Problem coarse_fixture(bool pair) {
  TreeArrays t;
  std::vector<double> thresholds;
  for (int i = 1; i <= 15; ++i) thresholds.push_back(i);
  add_cell_tree(t, 0, thresholds);
  t.roots.push_back(t.split(1, 0.5, t.leaf(0.0), t.leaf(1.0)));
  Problem p;
  p.model = t.build(2);
  p.cs.n_features = 2;
  if (pair) p.cs.linear.push_back(LinearConstraint{{1, 0}, {1.0, -1.0}, 0, 0.0, 0});
  p.x = {0.0, 0.0};
  p.sigma = {1.0, 1.0};
  p.weights = {1.0, 1.0};
  p.lo_t = 0.5;
  p.hi_t = 1.5;
  return p;
}

}  // namespace

TEST(RefineSearch, CoarseAcceptUnlessTheRepresentativeRowIsInvalid) {
  // x0 first holds the range of its two cheapest cells, priced at its stay state 0; with x1 at
  // 0.5 the whole box scores 1.
  const SearchAnswer accepted = solve(coarse_fixture(false), SearchMode::Refine);
  EXPECT_EQ(accepted.proof, ProofLabel::Optimal);
  EXPECT_EQ(accepted.stats.coarse_accepts, 1u);
  EXPECT_EQ(accepted.stats.refinements, 0u);
  EXPECT_EQ(accepted.distance, 0.5);
  EXPECT_EQ(*accepted.x_cf, (std::vector<double>{0.0, 0.5}));

  // The box still scores 1, but its representative row (0, 0.5) breaks x1 <= x0: the range is
  // split, and the exact leaf below repairs the pair to (0.5, 0.5).
  const Problem p = coarse_fixture(true);
  const SearchAnswer refined = solve(p, SearchMode::Refine);
  const SearchAnswer classic = solve(p, SearchMode::Classic);
  EXPECT_EQ(refined.proof, ProofLabel::Optimal);
  EXPECT_EQ(refined.stats.coarse_accepts, 0u);
  EXPECT_EQ(refined.stats.refinements, 1u);
  EXPECT_EQ(refined.distance, 1.0);
  EXPECT_EQ(*refined.x_cf, (std::vector<double>{0.5, 0.5}));
  EXPECT_EQ(classic.distance, refined.distance);
  EXPECT_LT(refined.stats.nodes_expanded, classic.stats.nodes_expanded);
}

TEST(RefineSearch, CappedProofStillBoundsRowsHiddenByGapCuts) {
  // Features r (0), p (1), q (2) with p <= q; levels r, p, q. Under r = 0 the leaf
  // (p, q) = (2, 1.9999999) scores 5 but breaks the pair, and its cells [2, 3) and
  // [1.9999999, 2) share no value: the repair fails and caps the proof at its cost. Then (2, 2)
  // is valid at cost 8. With gap 1, T = 4 cuts r = 0.5 (cost 7), whose row (0.5, 0, 0) is
  // valid: the bound must stay at or below 7.
  TreeArrays t;
  t.roots.push_back(t.split(1, 2.0, t.leaf(0.0), t.split(2, 1.9999999, t.leaf(0.0), t.leaf(5.0))));
  add_cell_tree(t, 1, {3.0});
  add_cell_tree(t, 2, {2.0});
  t.roots.push_back(t.split(0, 0.5, t.leaf(0.0), t.leaf(5.0)));
  add_cell_tree(t, 0, {1.5, 2.5, 3.5});
  Problem p;
  p.model = t.build(3);
  p.cs.n_features = 3;
  p.cs.linear.push_back(LinearConstraint{{1, 2}, {1.0, -1.0}, 0, 0.0, 0});
  p.x = {0.0, 0.0, 0.0};
  p.sigma = {1.0, 1.0, 1.0};
  p.weights = {14.0, 2.0, 2.0};
  p.lo_t = 4.5;
  p.hi_t = 5.5;

  const SearchAnswer exact = solve(p, SearchMode::Refine);
  ASSERT_EQ(exact.proof, ProofLabel::Optimal);
  ASSERT_EQ(exact.distance, 7.0);

  const SearchAnswer gapped = solve(p, SearchMode::Refine, 2000000, 1.0);
  EXPECT_EQ(gapped.proof, ProofLabel::Heuristic);
  EXPECT_FALSE(gapped.stats.completed);
  EXPECT_EQ(gapped.distance, 8.0);
  EXPECT_EQ(gapped.stats.lower_bound, 4.0);
  EXPECT_LE(gapped.stats.lower_bound, exact.distance);
  EXPECT_EQ(gapped.trace.back().lower_bound, 4.0);
}

TEST(RefineSearch, HeldRangeSpanReachesValuesInsideItsOpenEnd) {
  // a (0) <= b (1). a's cell (t0, 3.5] holds its factual 3.0, below the float32 step inside t0
  // (3.0000002). b must reach [2.5, 3.0] or beyond to score. Holding a's range and b = 2.5 must
  // not be cut by the pair: the repaired row (3.0, 3.0) is the optimum, cheaper than (3.0,
  // 3.0000002) and (2.5, 2.5).
  const double t0 = 2.9999998807907104;
  TreeArrays t;
  add_cell_tree(t, 0, {0.5, 1.0, 1.5, 2.0, 2.5, t0, 3.5, 4.0, 4.5, 5.0, 5.5, 6.0, 6.5, 7.0, 7.5});
  for (std::size_t i = 0; i < t.is_lt.size(); ++i) t.is_lt[i] = 0;
  t.roots.push_back(t.split(1, 2.5, t.leaf(0.0), t.leaf(1.0)));
  t.roots.push_back(t.split(1, 3.0, t.leaf(0.0), t.leaf(0.0), 0));
  Problem p;
  p.model = t.build(2);
  p.cs.n_features = 2;
  p.cs.linear.push_back(LinearConstraint{{0, 1}, {1.0, -1.0}, 0, 0.0, 0});
  p.x = {3.0, 0.0};
  p.sigma = {1.0, 1.0};
  p.weights = {2.0, 1.0};
  p.lo_t = 0.5;
  p.hi_t = 1.5;
  const SearchAnswer classic = solve(p, SearchMode::Classic);
  const SearchAnswer refine = solve(p, SearchMode::Refine);
  ASSERT_EQ(classic.proof, ProofLabel::Optimal);
  EXPECT_EQ(classic.distance, 3.0);
  EXPECT_EQ(refine.proof, ProofLabel::Optimal);
  EXPECT_EQ(refine.distance, 3.0);
  EXPECT_EQ(*refine.x_cf, (std::vector<double>{3.0, 3.0}));
  EXPECT_GE(refine.stats.refinements, 1u);
}

TEST(RefineSearch, AgreesWithClassicUnderMixedConstraints) {
  // Ranges next to implications (a held range is never propagated, but can be forced into),
  // order pairs, missing moves and range bounds.
  int both_optimal = 0, refined = 0;
  for (std::uint64_t seed = 0; seed < 300; ++seed) {
    Problem p = random_numeric_problem(10000 + seed);
    Rng rng(seed);
    const std::size_t nf = p.x.size();
    auto feat = [&] { return static_cast<std::uint32_t>(rng.below(nf)); };
    auto grid = [&] { return static_cast<double>(rng.below(33)) / 8.0; };
    if (rng.coin()) p.cs.implications.push_back(Implication{feat(), grid(), feat(), grid()});
    if (rng.coin()) {
      const std::uint32_t a = feat(), b = feat();
      if (a != b) p.cs.linear.push_back(LinearConstraint{{a, b}, {1.0, -1.0}, 0, 0.0, 0});
    }
    if (rng.below(3) == 0) {
      const std::uint32_t f = feat();
      p.cs.missing_moves.push_back(MissingMove{f, 1.0, 2.0});
      if (rng.coin()) p.x[f] = std::nan("");
    }
    if (rng.below(3) == 0) {
      const double lo = grid();
      p.cs.ranges.push_back(RangeBound{feat(), lo, lo + grid()});
    }
    if (std::isnan(raw_score_row(p.model, p.x))) continue;
    const SearchAnswer r = solve(p, SearchMode::Refine);
    const SearchAnswer c = solve(p, SearchMode::Classic);
    SCOPED_TRACE("seed " + std::to_string(seed));
    if (r.x_cf) {
      const std::optional<IsolationCheck> iso = isolation_of(p);
      EXPECT_TRUE(is_valid_counterfactual(p.model, iso ? &*iso : nullptr, p.cs, p.x, p.lo_t, p.hi_t,
                                          *r.x_cf));
      EXPECT_LE(c.stats.lower_bound, r.distance * (1 + 1e-12));
    }
    if (c.x_cf) {
      EXPECT_LE(r.stats.lower_bound, c.distance * (1 + 1e-12));
    }
    if (r.stats.refinements > 0) ++refined;
    if (r.proof != ProofLabel::Optimal || c.proof != ProofLabel::Optimal) continue;
    ++both_optimal;
    ASSERT_EQ(r.x_cf.has_value(), c.x_cf.has_value());
    if (r.x_cf) {
      EXPECT_NEAR(r.distance, c.distance, 1e-12 * (1.0 + c.distance));
    }
  }
  EXPECT_GT(both_optimal, 150);
  EXPECT_GT(refined, 40);
}

TEST(RefineSearch, NoSearchFeatureReturnsTheWarmStartAsProven) {
  // One leaf, no split: nothing to search, and the factual score 0 misses [1, 2].
  TreeArrays t;
  t.roots.push_back(t.leaf(0.0));
  Problem p;
  p.model = t.build(1);
  p.cs.n_features = 1;
  p.x = {0.0};
  p.sigma = {1.0};
  p.weights = {1.0};
  p.lo_t = 1.0;
  p.hi_t = 2.0;
  const SearchAnswer none = solve(p, SearchMode::Refine);
  EXPECT_EQ(none.proof, ProofLabel::Optimal);
  EXPECT_FALSE(none.x_cf.has_value());
  EXPECT_EQ(none.stats.lower_bound, kInf);
  EXPECT_EQ(none.stats.nodes_expanded, 0u);

  const SearchAnswer warm = solve(p, SearchMode::Refine, 2000000, 0.0, Incumbent{5.0, {7.0}});
  EXPECT_EQ(warm.proof, ProofLabel::Optimal);
  EXPECT_EQ(warm.distance, 5.0);
  EXPECT_EQ(*warm.x_cf, std::vector<double>{7.0});
  EXPECT_EQ(warm.stats.lower_bound, 5.0);
  EXPECT_TRUE(warm.stats.warm_start_used);
  EXPECT_TRUE(warm.snapped.empty());
  ASSERT_EQ(warm.trace.size(), 1u);
  EXPECT_EQ(warm.trace[0].incumbent, 5.0);
}
