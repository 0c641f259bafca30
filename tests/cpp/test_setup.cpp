#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "cells/condition_points.hpp"
#include "constraints/constraint_set.hpp"
#include "exact/domains/domain.hpp"
#include "exact/inputs.hpp"
#include "exact/propagation/decision.hpp"
#include "exact/search/presolve.hpp"
#include "exact/search/setup.hpp"
#include "exact/search/solve_exact.hpp"
#include "ir/ensemble.hpp"
#include "support/errors.hpp"
#include "test_probe.hpp"
#include "test_tree_bounds_nodes.hpp"

using namespace vorqel;
using vorqel::testing_nodes::Nodes;
using vorqel::testing_probe::CountingProbe;

namespace {

const double kNan = std::numeric_limits<double>::quiet_NaN();

// One tree x0 < 1 ? lo : hi over n features.
Ensemble stump(double lo, double hi, std::size_t n = 1, std::vector<std::uint32_t> card = {}) {
  Nodes nodes;
  std::uint32_t root = nodes.split(0, 1.0, true, false, nodes.leaf(lo), nodes.leaf(hi));
  return nodes.build({root}, 0.0, n, std::move(card));
}

LinearConstraint row(std::vector<std::uint32_t> idx, std::vector<double> coefs, std::uint8_t op,
                     double rhs) {
  return LinearConstraint{std::move(idx), std::move(coefs), op, rhs, 0};
}

// prepare_exact_search with unit costs and the Continuous policy everywhere.
SetupOutcome prepare(const Ensemble& model, std::vector<double> x, double lo_t, double hi_t,
                     const ConstraintSet& cs,
                     const std::optional<IsolationCheck>& iso = std::nullopt) {
  const std::vector<double> ones(x.size(), 1.0);
  const std::vector<ValuePolicy> policies(x.size(), policy::Continuous{});
  return prepare_exact_search(model, x, lo_t, hi_t, cs, ones, ones, 0.0, policies, iso,
                              SearchOptions{});
}

ConstraintSet with_features(std::size_t n) {
  ConstraintSet cs;
  cs.n_features = n;
  return cs;
}

}  // namespace

TEST(Setup, LinearValidation) {
  const std::string msg = kUnsupportedLinearMessage;
  EXPECT_EQ(msg.size(), 106u);
  struct Case {
    LinearConstraint r;
    bool ok;
  };
  const Case cases[] = {
      {row({2}, {3.0}, 1, 5.0), true},              // one index: a bound, skipped
      {row({}, {}, 0, 0.0), false},                 // empty
      {row({0, 1, 2}, {1, -1, 1}, 0, 0.0), false},  // three members
      {row({0, 1}, {1, -1}, 1, 0.0), false},        // >=
      {row({0, 1}, {1, -1}, 0, 0.5), false},        // rhs 0.5
      {row({0, 1}, {1, -1}, 0, kNan), false},       // NaN rhs
      {row({0, 1}, {2, -2}, 0, 0.0), false},        // not unit coefficients
      {row({0, 1}, {1, 1}, 0, 0.0), false},         //
      {row({0, 1}, {1, -1}, 0, -0.0), true},        // -0.0 is 0.0
      {row({0, 1}, {-1, 1}, 0, 0.0), true},
  };
  const Ensemble model = stump(0, 1, 3);
  for (const Case& c : cases) {
    ConstraintSet cs = with_features(3);
    cs.linear = {c.r};
    auto r = validate_linear_constraints(cs, model, nullptr);
    ASSERT_EQ(!is_error(r), c.ok) << c.r.indices.size() << " " << c.r.rhs;
    if (!c.ok) {
      EXPECT_EQ(std::get<ErrorText>(r).text, msg);
    }
  }

  // 1 x3 - 1 x1 <= 0 is x3 <= x1 whichever member comes first; pairs sort by (a, b), duplicates
  // kept.
  ConstraintSet cs = with_features(4);
  cs.linear = {row({3, 1}, {1, -1}, 0, 0), row({1, 3}, {-1, 1}, 0, 0), row({0, 2}, {1, -1}, 0, 0),
               row({2}, {1}, 2, 1.0)};
  auto r = validate_linear_constraints(cs, stump(0, 1, 4), nullptr);
  ASSERT_FALSE(is_error(r));
  EXPECT_EQ(std::get<std::vector<OrderPair>>(r), (std::vector<OrderPair>{{0, 2}, {3, 1}, {3, 1}}));
}

// A pair over a categorical feature (of the model or of the isolation ensemble) is refused: its
// states are category blocks, not cells.
TEST(Setup, OrderPairOnCategoricalFeatureIsRefused) {
  ConstraintSet cs = with_features(2);
  cs.linear = {row({0, 1}, {1, -1}, 0, 0.0)};
  const Ensemble numeric = stump(0, 1, 2);
  const Ensemble categorical = stump(0, 1, 2, {0, 3});
  EXPECT_FALSE(is_error(validate_linear_constraints(cs, numeric, nullptr)));
  EXPECT_TRUE(is_error(validate_linear_constraints(cs, categorical, nullptr)));
  EXPECT_TRUE(is_error(validate_linear_constraints(cs, numeric, &categorical)));

  // Through the set-up, before the factual exit.
  auto out = prepare(categorical, {5.0, 1.0}, 0.5, 1.5, cs);
  ASSERT_TRUE(std::holds_alternative<ErrorText>(out));
  EXPECT_EQ(std::get<ErrorText>(out).text, kUnsupportedLinearMessage);
}

TEST(Setup, EarlyOutcomes) {
  const Ensemble model = stump(0, 10);
  // The factual row scores 10, inside the target.
  EXPECT_TRUE(std::holds_alternative<FactualValid>(prepare(model, {5.0}, 9, 11, with_features(1))));
  // Then nothing is built: empty cost and policy lists, which the domains would refuse, are
  // never read.
  {
    const std::vector<double> x{5.0}, none;
    auto bare = [&](double lo_t) {
      return prepare_exact_search(model, x, lo_t, 11, with_features(1), none, none, 0.0, {},
                                  std::nullopt, SearchOptions{});
    };
    EXPECT_TRUE(std::holds_alternative<FactualValid>(bare(9)));
    EXPECT_THROW(bare(10.5), InternalError);
  }

  // A missing factual value that may not stay missing and cannot move: empty domain.
  ConstraintSet strict = with_features(1);
  strict.linear = {LinearConstraint{{0}, {1.0}, 0, 100.0, 1}};
  auto out = prepare(model, {kNan}, 50, 60, strict);
  ASSERT_TRUE(std::holds_alternative<SetupInfeasible>(out));
  EXPECT_EQ(std::get<SetupInfeasible>(out).presolve_removed, 0u);
  EXPECT_FALSE(std::get<SetupInfeasible>(out).presolve_certified);

  // Both states (stay 0 and 1) miss [50, 60] on their own: presolve certifies.
  out = prepare(model, {0.0}, 50, 60, with_features(1));
  ASSERT_TRUE(std::holds_alternative<SetupInfeasible>(out));
  EXPECT_EQ(std::get<SetupInfeasible>(out).presolve_removed, 2u);
  EXPECT_TRUE(std::get<SetupInfeasible>(out).presolve_certified);

  // Two features: the empty domain is reported before presolve runs, and a certificate counts
  // the removals of every search feature.
  Nodes n;
  const std::uint32_t t0 = n.split(0, 1.0, true, false, n.leaf(0), n.leaf(10));
  const std::uint32_t t1 = n.split(1, 1.0, true, false, n.leaf(0), n.leaf(1));
  const Ensemble two = n.build({t0, t1}, 0.0, 2);
  ConstraintSet strict_two = with_features(2);
  strict_two.linear = strict.linear;
  out = prepare(two, {kNan, 0.0}, 50, 60, strict_two);
  ASSERT_TRUE(std::holds_alternative<SetupInfeasible>(out));
  EXPECT_EQ(std::get<SetupInfeasible>(out).presolve_removed, 0u);
  EXPECT_FALSE(std::get<SetupInfeasible>(out).presolve_certified);
  out = prepare(two, {0.0, 0.0}, 50, 60, with_features(2));
  ASSERT_TRUE(std::holds_alternative<SetupInfeasible>(out));
  EXPECT_EQ(std::get<SetupInfeasible>(out).presolve_removed, 4u);
  EXPECT_TRUE(std::get<SetupInfeasible>(out).presolve_certified);
}

TEST(Setup, PresolveKeepsOnlyStatesThatCanReachTheTarget) {
  struct Case {
    double leaf_hi;                        // model: x0 < 1 ? 0 : leaf_hi
    std::optional<double> min_total_path;  // isolation: x0 < 1 ? 5 : -5
    std::uint64_t removed;
  };
  const Case cases[] = {
      {10.0, std::nullopt, 1},  // the stay state 0 scores 0, outside [5, 20]
      {10.0, 0.0, 2},           // x0 = 1 fails the isolation bound as well
      {10.0, kNan, 1},          // a NaN min_total_path removes nothing
  };
  for (const Case& c : cases) {
    const Ensemble model = stump(0, c.leaf_hi);
    const Ensemble iso = stump(5, -5);
    std::optional<IsolationCheck> check;
    if (c.min_total_path) check = IsolationCheck{&iso, *c.min_total_path, std::nullopt};
    auto out = prepare(model, {0.0}, 5, 20, with_features(1), check);
    if (c.removed == 2) {
      ASSERT_TRUE(std::holds_alternative<SetupInfeasible>(out));
      EXPECT_EQ(std::get<SetupInfeasible>(out).presolve_removed, 2u);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<SearchSetup>(out));
    const SearchSetup& s = std::get<SearchSetup>(out);
    EXPECT_EQ(s.presolve_removed, c.removed);
    ASSERT_EQ(s.context.domains[0].size(), 1u);
    EXPECT_EQ(s.context.domains[0][0].value, 1.0);
    EXPECT_EQ(s.suffix_bounds, (std::vector<double>{1.0, 0.0}));
    // Presolve left every search state as it found it.
    EXPECT_EQ(s.assigned, (std::vector<std::uint8_t>{0}));
    EXPECT_EQ(s.values, (std::vector<double>{0.0}));
    EXPECT_EQ(s.assigned_mask, (std::vector<std::uint64_t>{0}));
    EXPECT_TRUE(s.model_bounds.undo_stack.empty());
    EXPECT_EQ(total_lo(s.model_bounds), 0.0);
    EXPECT_EQ(total_hi(s.model_bounds), c.leaf_hi);
    EXPECT_EQ(s.isolation_bounds.has_value(), c.min_total_path.has_value());
  }
}

// Categorical with four blocks first, then cells by count, ties by index; a one-cell feature is
// searched only when a constraint names it.
TEST(Setup, SearchOrder) {
  Nodes n;
  const std::uint32_t t0 =
      n.split(0, 1.0, true, false, n.leaf(0), n.split(0, 2.0, true, false, n.leaf(1), n.leaf(2)));
  const std::uint32_t t1 = n.set_split(
      1, 0b0011, false, n.set_split(1, 0b0101, false, n.leaf(0), n.leaf(1), 0), n.leaf(2), 0);
  const std::uint32_t t2 = n.split(2, 0.0, false, false, n.leaf(0), n.leaf(1));
  const std::uint32_t t5 = n.split(5, 0.0, false, false, n.leaf(0), n.leaf(1));
  const Ensemble model = n.build({t0, t1, t2, t5}, 0.0, 6, {0, 4, 0, 0, 0, 0});
  ConstraintSet cs = with_features(6);
  cs.ranges = {RangeBound{4, -1.0, 1.0}};
  auto out = prepare(model, {0, 0, 0, 0, 0, 0}, 100, 200, cs);
  ASSERT_TRUE(std::holds_alternative<SetupInfeasible>(out));  // 100 is out of reach

  out = prepare(model, {0, 0, 0, 0, 0, 0}, 4, 200, cs);
  ASSERT_TRUE(std::holds_alternative<SearchSetup>(out));
  const SearchSetup& s = std::get<SearchSetup>(out);
  EXPECT_EQ(s.context.search_order, (std::vector<std::size_t>{1, 0, 2, 5, 4}));
  EXPECT_EQ(s.suffix_bounds.size(), 6u);
  EXPECT_EQ(s.propagation.forced.size(), 6u);
  EXPECT_EQ(s.context.x, (std::vector<double>{0, 0, 0, 0, 0, 0}));
}

TEST(Setup, NoSearchFeatures) {
  Nodes n;
  const Ensemble model = n.build({n.leaf(3.0)}, 0.0, 2);
  auto out = prepare(model, {1.0, 2.0}, 5, 6, with_features(2));
  ASSERT_TRUE(std::holds_alternative<SearchSetup>(out));
  const SearchSetup& s = std::get<SearchSetup>(out);
  EXPECT_TRUE(s.context.search_order.empty());
  EXPECT_EQ(s.suffix_bounds, (std::vector<double>{0.0}));
  EXPECT_EQ(s.presolve_removed, 0u);
}

TEST(Setup, OneHotTrackingReadsThePresolvedDomains) {
  // Features 0 and 1 form a group. x1 = 0.5 gives feature 1 a stay state that is neither 0 nor
  // 1, which would leave the group untracked; presolve removes it.
  Nodes n;
  const std::uint32_t t0 = n.split(0, 0.5, true, false, n.leaf(0), n.leaf(10));
  const std::uint32_t t1 = n.split(1, 0.75, true, false, n.leaf(0), n.leaf(1));
  const Ensemble model = n.build({t0, t1}, 0.0, 2);
  ConstraintSet cs = with_features(2);
  cs.one_hot = {OneHotGroup{{0, 1}}};
  auto out = prepare(model, {0, 0.5}, 10.5, 30, cs);
  ASSERT_TRUE(std::holds_alternative<SearchSetup>(out));
  const SearchSetup& s = std::get<SearchSetup>(out);
  EXPECT_EQ(s.presolve_removed, 3u);
  ASSERT_EQ(s.context.domains[1].size(), 1u);
  EXPECT_EQ(s.context.domains[1][0].value, 1.0);
  EXPECT_EQ(s.propagation.group_of[0], std::optional<std::size_t>(0));
  EXPECT_EQ(s.propagation.group_of[1], std::optional<std::size_t>(0));
}

namespace {

// Stumps x0 < t ? 0 : 1 for t = 0 .. n - 1: from x0 = -1 the score counts the thresholds passed.
Ensemble many_stumps(std::uint32_t n) {
  Nodes nodes;
  std::vector<std::uint32_t> roots;
  for (std::uint32_t t = 0; t < n; ++t) {
    roots.push_back(nodes.split(0, t, true, false, nodes.leaf(0), nodes.leaf(1)));
  }
  return nodes.build(roots, 0.0, 1);
}

// Enough stumps that presolve's work passes the first probe period.
constexpr std::uint32_t kLongPresolve = 40000;

// The domains presolve keeps, by the plain rule: each state alone through an update of the tree
// bounds and its undo, the totals summed in tree order.
std::vector<Domain> presolved_one_by_one(const Ensemble& model, const Ensemble* iso,
                                         double min_total_path, std::vector<double> x, double lo_t,
                                         double hi_t, const ConstraintSet& cs,
                                         std::span<const std::size_t> order) {
  const std::vector<double> ones(x.size(), 1.0);
  const std::vector<ValuePolicy> policies(x.size(), policy::Continuous{});
  const auto cells = build_cells_with_condition_points(cs, model, iso);
  const FeatureBounds bounds = compute_exact_bounds(cs, x);
  const auto blocks = build_blocks_with_named_codes(cs, x, bounds, model, iso);
  std::vector<Domain> domains =
      build_domains(cells, x, cs, ones, ones, 0.0, policies, blocks, model.cardinality, bounds);
  TreeBounds mb = init_tree_bounds(model);
  std::optional<TreeBounds> ib;
  if (iso != nullptr) ib = init_tree_bounds(*iso);
  std::vector<std::uint8_t> assigned(x.size(), 0);
  std::vector<double> values(x.size(), 0.0);
  std::vector<std::uint64_t> mask(4, 0);
  const std::span<const std::optional<Cell>> none;
  for (std::size_t f : order) {
    Domain kept;
    set_bit(mask, f);
    assigned[f] = 1;
    for (const DomainState& s : domains[f]) {
      values[f] = s.value;
      const TreeBoundUndoList u = update_tree_bounds(mb, f, mask, assigned, values, none);
      bool keep = !(lo_t > total_hi(mb)) && !(total_lo(mb) > hi_t);
      if (keep && ib) {
        const TreeBoundUndoList ui = update_tree_bounds(*ib, f, mask, assigned, values, none);
        keep = !(min_total_path > total_hi(*ib));
        undo_tree_bounds(*ib, ui);
      }
      undo_tree_bounds(mb, u);
      if (keep) kept.push_back(s);
    }
    assigned[f] = 0;
    clear_bit(mask, f);
    domains[f] = kept;
  }
  return domains;
}

// Random trees over features 0 .. 2 (2 categorical, with set splits): infinite thresholds, NaN
// and infinite leaves, shared subtrees, and some trees too big for a leaf table.
Ensemble random_trees(std::mt19937_64& rng, std::size_t n_trees, int depth) {
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const double thresholds[] = {-1.0, 0.0, 0.5, 1.0, 1.5, 2.0, 3.0, kInf, -kInf, kNan};
  const double leaves[] = {-1.0, -0.5, 0.0, 0.25, 0.5, 1.0, 2.0, kInf, kNan};
  Nodes nodes;
  std::function<std::uint32_t(int)> grow = [&](int d) -> std::uint32_t {
    if (d == 0 || pick(8) == 0) return nodes.leaf(leaves[pick(pick(40) == 0 ? 9 : 7)]);
    const std::uint32_t l = grow(d - 1);
    const std::uint32_t r = pick(10) == 0 ? l : grow(d - 1);
    const std::int32_t f = static_cast<std::int32_t>(pick(3));
    if (f == 2 && pick(2) == 0) return nodes.set_split(f, rng() & 0xf, pick(2), l, r, 0.0);
    // A NaN threshold leaves values above it in no cell, so only the categorical feature,
    // whose states are blocks, gets one.
    const std::size_t kinds = pick(8) == 0 ? (f == 2 ? 10 : 9) : 7;
    return nodes.split(f, thresholds[pick(kinds)], pick(2), pick(2), l, r);
  };
  std::vector<std::uint32_t> roots;
  for (std::size_t t = 0; t < n_trees; ++t) roots.push_back(grow(depth));
  return nodes.build(roots, 0.25, 3, {0, 0, 4});
}

}  // namespace

// The sweep over ascending values keeps exactly the states the one-by-one rule keeps: walked
// and leaf-table trees, set splits, missing states, infinite or NaN totals, an isolation model.
TEST(Setup, PresolveSweepKeepsWhatEachStateAloneKeeps) {
  int removed_somewhere = 0;
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    const int depth = seed % 3 == 0 ? 8 : 3;
    const Ensemble model = random_trees(rng, seed % 3 == 0 ? 3 : 12, depth);
    const Ensemble iso = random_trees(rng, 4, 3);
    const bool with_iso = seed % 4 == 1;
    const double mtp = static_cast<double>(rng() % 5) * 0.5 - 1.0;
    std::vector<double> x{static_cast<double>(rng() % 5) - 1.0, 0.5, 1.0};
    if (seed % 5 == 0) x[0] = kNan;
    ConstraintSet cs = with_features(3);
    cs.missing_moves = {MissingMove{1, 1.0, 1.0}};
    const double score_at_x = raw_score_row(model, x);
    const double lo_t = std::isfinite(score_at_x) ? score_at_x + 0.5 : 1.0;
    const double hi_t = seed % 2 == 0 ? kInf : lo_t + 1.0;
    std::optional<IsolationCheck> check;
    if (with_iso) check = IsolationCheck{&iso, mtp, std::nullopt};
    auto out = prepare(model, x, lo_t, hi_t, cs, check);
    if (!std::holds_alternative<SearchSetup>(out)) continue;
    const SearchSetup& s = std::get<SearchSetup>(out);
    const auto want = presolved_one_by_one(model, with_iso ? &iso : nullptr, mtp, x, lo_t, hi_t, cs,
                                           s.context.search_order);
    for (std::size_t f : s.context.search_order) {
      ASSERT_EQ(s.context.domains[f].size(), want[f].size()) << "feature " << f;
      for (std::size_t i = 0; i < want[f].size(); ++i) {
        EXPECT_EQ(s.context.domains[f][i].cell_idx, want[f][i].cell_idx);
      }
    }
    removed_somewhere += s.presolve_removed > 0;
  }
  EXPECT_GT(removed_somewhere, 30);
}

// A long presolve asks the interrupt check as it goes: a check that stops at once ends the
// set-up at its first question, and the solve answers interrupted though it has no node to try.
TEST(Setup, LongPresolveAsksTheInterruptCheck) {
  const Ensemble model = many_stumps(kLongPresolve);
  const std::vector<double> x{-1.0}, ones{1.0};
  const std::vector<ValuePolicy> policies(1, policy::Continuous{});
  const ConstraintSet cs = with_features(1);
  const double lo_t = kLongPresolve / 2;
  CountingProbe stop{0, true};
  const SetupStops stop_at_once{SearchClock::now(), stop.check()};
  auto out = prepare_exact_search(model, x, lo_t, kInf, cs, ones, ones, 0.0, policies, std::nullopt,
                                  SearchOptions{}, stop_at_once);
  EXPECT_TRUE(std::holds_alternative<Interrupted>(out));
  EXPECT_EQ(stop.calls, 1);

  SearchOptions no_nodes;
  no_nodes.node_budget = 0;
  CountingProbe stop_solve{0, true};
  const SearchResult r = solve_exact(model, x, lo_t, kInf, cs, ones, ones, 0.0, policies,
                                     std::nullopt, no_nodes, std::nullopt, stop_solve.check());
  EXPECT_TRUE(std::holds_alternative<Interrupted>(r));

  // A check that lets it go on is asked a few times and changes nothing; a small set-up never
  // asks.
  CountingProbe go_on;
  out = prepare_exact_search(model, x, lo_t, kInf, cs, ones, ones, 0.0, policies, std::nullopt,
                             SearchOptions{}, {SearchClock::now(), go_on.check()});
  ASSERT_TRUE(std::holds_alternative<SearchSetup>(out));
  EXPECT_GT(go_on.calls, 0);
  EXPECT_EQ(std::get<SearchSetup>(out).presolve_removed, kLongPresolve / 2);
  CountingProbe small;
  out = prepare_exact_search(many_stumps(10), x, 5, kInf, cs, ones, ones, 0.0, policies,
                             std::nullopt, SearchOptions{}, {SearchClock::now(), small.check()});
  ASSERT_TRUE(std::holds_alternative<SearchSetup>(out));
  EXPECT_EQ(small.calls, 0);
}

// Out of time, presolve stops dropping states: fewer are dropped than with time to spare.
TEST(Setup, LongPresolveHonoursTheTimeBudget) {
  const Ensemble model = many_stumps(kLongPresolve);
  const std::vector<double> x{-1.0}, ones{1.0};
  const std::vector<ValuePolicy> policies(1, policy::Continuous{});
  const ConstraintSet cs = with_features(1);
  SearchOptions no_time;
  no_time.time_budget_s = 0.0;
  auto out = prepare_exact_search(model, x, kLongPresolve / 2, kInf, cs, ones, ones, 0.0, policies,
                                  std::nullopt, no_time);
  ASSERT_TRUE(std::holds_alternative<SearchSetup>(out));
  EXPECT_LT(std::get<SearchSetup>(out).presolve_removed, kLongPresolve / 2);
}
