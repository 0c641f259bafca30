#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "constraints/constraint_set.hpp"
#include "exact/inputs.hpp"
#include "exact/search/setup.hpp"
#include "ir/ensemble.hpp"
#include "support/errors.hpp"
#include "test_tree_bounds_nodes.hpp"

using namespace vorqel;
using vorqel::testing_nodes::Nodes;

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
