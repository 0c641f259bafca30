#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "constraints/constraint_set.hpp"
#include "exact/domains/domain.hpp"
#include "exact/inputs.hpp"
#include "exact/order_pairs/order_pairs.hpp"
#include "ir/ensemble.hpp"
#include "support/errors.hpp"
#include "test_cells.hpp"

using namespace vorqel;
using namespace vorqel::testing_cells;

namespace {

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const double kTiny = 1.401298464324817e-45;

// One stump on `feature`: x < t goes left. Leaves equal give a constant model.
Ensemble stump(std::size_t n_features, std::int32_t feature, double t, double left_value,
               double right_value) {
  auto r = build_ensemble({feature, -1, -1}, {t, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {2, 0, 0},
                          {0, left_value, right_value}, {0}, 0.0, 0, n_features);
  return std::move(std::get<Ensemble>(r));
}

// A score inside the target [-1, 1] needs x0 >= 4.
Ensemble needs_x0_at_least_4(std::size_t n) {
  return stump(n, 0, 4.0, 10.0, 0.0);
}
Ensemble constant(std::size_t n) {
  return stump(n, 0, 0.0, 0.0, 0.0);
}

struct FeatureSpec {
  CellPartition cells;
  std::vector<std::pair<std::size_t, double>> states;  // (cell, value) in domain order
  ValuePolicy policy = policy::Continuous{};
};

// The read-only data of one small solve, with the pairs as real linear rows so that the final
// validity test enforces them too. Weights 1, sigma 1, lam 0: a move costs |c - v|.
struct Fixture {
  ConstraintSet cs;
  std::vector<CellPartition> cells;
  std::vector<Domain> domains;
  std::vector<ValuePolicy> policies;
  std::vector<FeatureBlocks> blocks;
  FeatureBounds bounds, check_bounds;
  ConstraintCandidates candidates;
  std::vector<double> x, sigma, weights;
  MissingMoveTable moves;
  Ensemble model;
  OrderPairData data;

  Fixture(const std::vector<FeatureSpec>& fs, std::vector<double> x_, std::vector<OrderPair> pairs,
          Ensemble m, ConstraintSet base = {})
      : cs(std::move(base)), x(std::move(x_)), model(std::move(m)) {
    const std::size_t n = fs.size();
    cs.n_features = n;
    for (const OrderPair& p : pairs) {
      cs.linear.push_back({{static_cast<std::uint32_t>(p.a), static_cast<std::uint32_t>(p.b)},
                           {1.0, -1.0},
                           0,
                           0.0,
                           0});
    }
    for (const FeatureSpec& f : fs) {
      cells.push_back(f.cells);
      Domain d;
      for (auto [cell, v] : f.states) d.push_back(DomainState{v, 0.0, cell, std::isnan(v), 0});
      domains.push_back(d);
      policies.push_back(f.policy);
    }
    blocks.assign(n, {});
    sigma.assign(n, 1.0);
    weights.assign(n, 1.0);
    moves.assign(n, {});
    bounds = compute_exact_bounds(cs, x);
    check_bounds = compute_feature_bounds(cs, x);
    candidates = collect_constraint_candidates(cs);
    data = build_order_pair_data(pairs, n, bounds.lo, bounds.hi, cells, domains, policies, blocks,
                                 cs, candidates);
  }

  LeafContext ctx() const {
    LeafContext c;
    c.cells = cells;
    c.domains = domains;
    c.lo = bounds.lo;
    c.hi = bounds.hi;
    c.check_lo = check_bounds.lo;
    c.check_hi = check_bounds.hi;
    c.pairs = &data;
    c.constraint_candidates = &candidates;
    c.cost = CostModel{x, sigma, weights, 0.0, moves, model.cardinality};
    c.ensemble = &model;
    c.constraints = &cs;
    c.lo_t = -1.0;
    c.hi_t = 1.0;
    return c;
  }
};

// Two features; each chosen cell is the domain's only state.
Fixture two_features(Cell a, double va, Cell b, double vb, std::vector<double> x, Ensemble m) {
  return Fixture({{{a}, {{0, va}}}, {{b}, {{0, vb}}}}, std::move(x), {{0, 1}}, std::move(m));
}

struct Leaf {
  bool ok;
  std::vector<double> row;
  double cap;
};

Leaf evaluate(const Fixture& fx, std::vector<double> row, std::vector<std::size_t> chosen,
              double leaf_cost, double cap = kInf) {
  LeafWorkspace ws;
  const bool ok = evaluate_leaf_row(fx.ctx(), row, chosen, {}, leaf_cost, cap, ws);
  return {ok, ok ? ws.result : std::vector<double>{}, cap};
}

}  // namespace

TEST(OrderPairs, ViolationUsesTheTolerance) {
  const std::vector<OrderPair> pairs{{0, 1}, {1, 1}};
  const struct {
    double a, b;
    bool violated;
  } rows[] = {{1e-9, 0.0, false},
              {2e-9, 0.0, true},
              {kNan, -5.0, false},
              {5.0, kNan, false},
              {3.0, 3.0, false}};
  std::vector<OrderPair> out;
  for (const auto& r : rows) {
    find_violated_order_pairs(pairs, std::vector<double>{r.a, r.b}, out);
    EXPECT_EQ(out.size(), r.violated ? 1u : 0u) << r.a << " <= " << r.b;
  }
  EXPECT_THROW(find_violated_order_pairs(pairs, std::vector<double>{1.0}, out), InternalError);
}

TEST(OrderPairs, PairShapes) {
  const struct {
    LinearConstraint row;
    std::optional<OrderPair> want;
  } cases[] = {
      {{{3, 1}, {1.0, -1.0}, 0, 0.0, 0}, OrderPair{3, 1}},
      {{{1, 3}, {-1.0, 1.0}, 0, -0.0, 0}, OrderPair{3, 1}},
      {{{1, 3}, {1.0, -1.0}, 1, 0.0, 0}, std::nullopt},
      {{{1, 3}, {1.0, -1.0}, 0, 0.5, 0}, std::nullopt},
      {{{1, 3}, {2.0, -2.0}, 0, 0.0, 0}, std::nullopt},
      {{{1, 3}, {1.0, -1.0}, 0, kNan, 0}, std::nullopt},
      {{{1, 2, 3}, {1.0, -1.0, 1.0}, 0, 0.0, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = order_pair_of(c.row);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(OrderPairs, OneViolatedPairTriesCommonValuesInOrder) {
  // Chosen cells meet in [2, 5]; x = (7, 3), so the candidates are 3, 2, 5 (7 lies outside).
  for (bool constrained_model : {false, true}) {
    Fixture fx = two_features(closed_closed(2, 6), 6.0, closed_closed(0, 5), 0.0, {7.0, 3.0},
                              constrained_model ? needs_x0_at_least_4(2) : constant(2));
    std::vector<double> common;
    collect_common_values(fx.ctx(), 0, 1, std::vector<std::size_t>{0, 0}, {}, common);
    EXPECT_EQ(common, (std::vector<double>{3.0, 2.0, 5.0}));
    // Both 3 and 5 cost 4; the earlier wins unless the model refuses it.
    const Leaf leaf = evaluate(fx, {6.0, 0.0}, {0, 0}, 4.0);
    ASSERT_TRUE(leaf.ok);
    const double v = constrained_model ? 5.0 : 3.0;
    EXPECT_EQ(leaf.row, (std::vector<double>{v, v}));
    EXPECT_EQ(leaf.cap, kInf);
  }
}

TEST(OrderPairs, CommonValuesOfPointAndOpenIntervals) {
  Fixture point =
      two_features(closed_closed(2, 5), 5.0, closed_closed(5, 9), 5.0, {7.0, 3.0}, constant(2));
  std::vector<double> common;
  collect_common_values(point.ctx(), 0, 1, std::vector<std::size_t>{0, 0}, {}, common);
  EXPECT_EQ(common, (std::vector<double>{5.0}));

  // Open ends move to the first float32 inside; a forced value inside is tried before them.
  Fixture open =
      two_features(open_open(0, 1), 0.5, open_open(0, 2), 0.5, {-1.0, -1.0}, constant(2));
  const std::vector<std::optional<double>> forced{std::nullopt, 0.25};
  collect_common_values(open.ctx(), 0, 1, std::vector<std::size_t>{0, 0}, forced, common);
  EXPECT_EQ(common, (std::vector<double>{0.25, kTiny, 0.99999994039535522}));
}

TEST(OrderPairs, FailedRepairLowersTheCap) {
  // Disjoint chosen cells: no common value. The lone pair is repairable, so the cap drops to the
  // leaf's cost; a dearer leaf later leaves it there.
  Fixture fx =
      two_features(closed_closed(5, 6), 6.0, closed_closed(0, 1), 0.0, {0.0, 0.0}, constant(2));
  ASSERT_EQ(fx.data.repairable_pairs.size(), 1u);
  Leaf leaf = evaluate(fx, {6.0, 0.0}, {0, 0}, 3.0);
  EXPECT_FALSE(leaf.ok);
  EXPECT_EQ(leaf.cap, 3.0);
  leaf = evaluate(fx, {6.0, 0.0}, {0, 0}, 5.0, 3.0);
  EXPECT_EQ(leaf.cap, 3.0);
  // A valid leaf without violations never touches the cap; an invalid one neither.
  leaf = evaluate(fx, {0.5, 0.5}, {0, 0}, 1.0, 3.0);
  EXPECT_TRUE(leaf.ok);
  EXPECT_EQ(leaf.cap, 3.0);
  Fixture refuses = two_features(closed_closed(0, 6), 1.0, closed_closed(0, 6), 2.0, {0.0, 0.0},
                                 needs_x0_at_least_4(2));
  leaf = evaluate(refuses, {1.0, 2.0}, {0, 0}, 1.0, 3.0);
  EXPECT_FALSE(leaf.ok);
  EXPECT_EQ(leaf.cap, 3.0);
}

TEST(OrderPairs, RepairabilityAndTheCap) {
  const FeatureSpec wide{{closed_closed(0, 10)}, {{0, 5.0}}};
  const FeatureSpec low{{closed_closed(0, 1)}, {{0, 1.0}}};
  const FeatureSpec high{{closed_closed(5, 6)}, {{0, 6.0}}};
  const std::vector<double> x{0.0, 0.0, 0.0};
  // Identical rows do not stop each other from being repairable.
  Fixture twice({high, low, wide}, x, {{0, 1}, {0, 1}}, constant(3));
  EXPECT_EQ(twice.data.repairable_pairs.size(), 2u);

  // (0, 1) and (1, 2) share feature 1: neither is repairable, so a failed repair is -inf.
  Fixture chain({high, low, wide}, x, {{0, 1}, {1, 2}}, constant(3));
  EXPECT_TRUE(chain.data.repairable_pairs.empty());
  EXPECT_EQ(chain.data.continuous_pairs.size(), 2u);
  Leaf leaf = evaluate(chain, {6.0, 1.0, 5.0}, {0, 0, 0}, 2.0);
  EXPECT_FALSE(leaf.ok);
  EXPECT_EQ(leaf.cap, -kInf);

  // Still repaired when the cells allow it.
  Fixture chain_ok({wide, low, wide}, x, {{0, 1}, {1, 2}}, constant(3));
  leaf = evaluate(chain_ok, {5.0, 1.0, 5.0}, {0, 0, 0}, 2.0);
  ASSERT_TRUE(leaf.ok);
  EXPECT_EQ(leaf.row, (std::vector<double>{0.0, 0.0, 5.0}));

  // An Integer side makes the pair non-continuous: rejected without a repair attempt.
  FeatureSpec wide_int = wide;
  wide_int.policy = policy::Integer{};
  Fixture integer({wide_int, low, wide}, x, {{0, 1}}, constant(3));
  EXPECT_TRUE(integer.data.continuous_pairs.empty());
  leaf = evaluate(integer, {5.0, 1.0, 5.0}, {0, 0, 0}, 2.0);
  EXPECT_FALSE(leaf.ok);
  EXPECT_EQ(leaf.cap, -kInf);

  // A constraint candidate on a side also rules repairability out.
  ConstraintSet with_candidate;
  with_candidate.implications.push_back({2, 99.0, 1, 0.5});
  Fixture candidate({high, low, wide}, x, {{0, 1}}, constant(3), with_candidate);
  EXPECT_TRUE(candidate.data.repairable_pairs.empty());
  EXPECT_EQ(candidate.data.continuous_pairs.size(), 1u);
}

TEST(OrderPairs, SeveralViolatedPairs) {
  // Pairs (0, 1) and (2, 3) are repaired one after the other at their cheapest common values.
  const std::vector<double> x{5.0, 3.0, 5.0, 3.0};
  const FeatureSpec a{{closed_closed(4, 6)}, {{0, 6.0}}};
  const FeatureSpec b{{closed_closed(0, 10)}, {{0, 0.0}}};
  Fixture fx({a, b, a, b}, x, {{0, 1}, {2, 3}}, constant(4));
  Leaf leaf = evaluate(fx, {6.0, 0.0, 6.0, 0.0}, {0, 0, 0, 0}, 12.0);
  ASSERT_TRUE(leaf.ok);
  EXPECT_EQ(leaf.row, (std::vector<double>{5.0, 5.0, 5.0, 5.0}));

  // Repairs that fail the model: both pairs repairable, so the cap drops to the leaf's cost.
  Fixture refused({{{closed_closed(0, 6)}, {{0, 6.0}}}, b, a, b}, {3.0, 3.0, 5.0, 3.0},
                  {{0, 1}, {2, 3}}, needs_x0_at_least_4(4));
  leaf = evaluate(refused, {6.0, 0.0, 6.0, 0.0}, {0, 0, 0, 0}, 12.0);
  EXPECT_FALSE(leaf.ok);
  EXPECT_EQ(leaf.cap, 12.0);

  // Fixing (1, 2) breaks (0, 1) again: rejected, and the shared feature makes the cap -inf.
  Fixture chain({{{closed_closed(4, 6)}, {{0, 5.0}}},
                 {{closed_closed(0, 10)}, {{0, 3.0}}},
                 {{closed_closed(0, 2)}, {{0, 1.0}}}},
                {5.0, 3.0, 1.0}, {{0, 1}, {1, 2}}, constant(3));
  leaf = evaluate(chain, {5.0, 3.0, 1.0}, {0, 0, 0}, 0.0);
  EXPECT_FALSE(leaf.ok);
  EXPECT_EQ(leaf.cap, -kInf);
}

TEST(OrderPairs, BlockingTest) {
  const std::vector<std::uint8_t> none{0, 0}, both{1, 1};
  const std::vector<std::size_t> chosen{0, 0};
  auto blocked = [&](const Fixture& fx, const std::vector<std::uint8_t>& assigned,
                     const std::vector<double>& values, double& cap) {
    const NodeView node{assigned, values, chosen, {}, {}};
    return any_order_pair_blocked(fx.ctx(), node, cap);
  };
  double cap = kInf;
  // Spans 2^-149 and 0 differ by less than the violation slack: a = 1.4e-45, b = 0 is valid.
  Fixture close =
      two_features(open_open(0, kInf), 1.0, open_closed(-kInf, 0), -1.0, {0, 0}, constant(2));
  EXPECT_FALSE(blocked(close, none, {0, 0}, cap));

  // A continuous pair whose spans cannot meet is pruned and leaves the cap alone.
  Fixture apart =
      two_features(closed_closed(5, 6), 5.0, closed_closed(0, 1), 1.0, {0, 0}, constant(2));
  EXPECT_TRUE(blocked(apart, none, {0, 0}, cap));
  EXPECT_EQ(cap, kInf);

  // Non-continuous: the representatives fail, but the chosen cells still overlap.
  Fixture overlap(
      {{{closed_closed(2, 6)}, {{0, 5.0}}, policy::Integer{}}, {{closed_closed(0, 5)}, {{0, 3.0}}}},
      {0, 0}, {{0, 1}}, constant(2));
  EXPECT_TRUE(blocked(overlap, both, {5.0, 3.0}, cap));
  EXPECT_EQ(cap, -kInf);
  cap = kInf;
  Fixture disjoint(
      {{{closed_closed(5, 6)}, {{0, 5.0}}, policy::Integer{}}, {{closed_closed(0, 1)}, {{0, 1.0}}}},
      {0, 0}, {{0, 1}}, constant(2));
  EXPECT_TRUE(blocked(disjoint, both, {5.0, 1.0}, cap));
  EXPECT_EQ(cap, kInf);

  // A refine override takes the place of the assigned value.
  const std::vector<std::optional<ValueSpan>> override{ValueSpan{0.0, 1.0}, std::nullopt};
  const NodeView node{both, std::vector<double>{5.0, 1.0}, chosen, override, {}};
  EXPECT_FALSE(any_order_pair_blocked(apart.ctx(), node, cap));

  // A feature that may be missing has no span: its pairs are never tested.
  Fixture missing =
      two_features(closed_closed(5, 6), 5.0, closed_closed(0, 1), kNan, {0, 0}, constant(2));
  EXPECT_TRUE(missing.data.spanned_pairs.empty());
  EXPECT_FALSE(blocked(missing, none, {0, 0}, cap));
}

TEST(OrderPairs, SpansContainEveryStateValue) {
  // A float32 learner's threshold between 3 - 2^-22 and 3: the first float32 inside the open end
  // is above 3, yet 3.0 is a state of that cell.
  const double t = 2.9999998807907104;
  Fixture fx =
      two_features(open_closed(t, 10), 3.0, open_closed(-kInf, 3), 3.0, {0, 0}, constant(2));
  ASSERT_TRUE(fx.data.free_spans[0].has_value());
  EXPECT_LE(fx.data.free_spans[0]->lo, 3.0);
  EXPECT_LE(fx.data.state_intervals[0][0].lo, 3.0);
  double cap = kInf;
  const std::vector<std::size_t> chosen{0, 0};
  const std::vector<std::uint8_t> none{0, 0}, a_only{1, 0};
  EXPECT_FALSE(any_order_pair_blocked(
      fx.ctx(), NodeView{none, std::vector<double>{0, 0}, chosen, {}, {}}, cap));
  EXPECT_FALSE(any_order_pair_blocked(
      fx.ctx(), NodeView{a_only, std::vector<double>{3.0, 0}, chosen, {}, {}}, cap));
  EXPECT_EQ(cap, kInf);
}

TEST(OrderPairs, SpansReachEveryRepairedValue) {
  // b's cell ends at 3.0, inside the float32 step above a's open end: a = b = 3.0 is a repair.
  const double t = 2.9999998807907104;
  Fixture fx =
      two_features(open_closed(t, 10), 5.0, open_closed(-kInf, 3), 3.0, {5.0, 3.0}, constant(2));
  double cap = kInf;
  const std::vector<std::size_t> chosen{0, 0};
  const std::vector<std::uint8_t> none{0, 0};
  EXPECT_FALSE(any_order_pair_blocked(
      fx.ctx(), NodeView{none, std::vector<double>{0, 0}, chosen, {}, {}}, cap));
  const Leaf leaf = evaluate(fx, {5.0, 3.0}, {0, 0}, 0.0);
  ASSERT_TRUE(leaf.ok);
  EXPECT_EQ(leaf.row, (std::vector<double>{3.0, 3.0}));
}

TEST(OrderPairs, ValidityFormsAgree) {
  // Row constraint x0 <= x1, model needs x0 >= 4, isolation score 0.5 against a threshold.
  Fixture fx = two_features(closed_closed(0, 10), 5.0, closed_closed(0, 10), 6.0, {0, 0},
                            needs_x0_at_least_4(2));
  const Ensemble iso = stump(2, 1, 0.0, 0.5, 0.5);
  for (double min_path : {0.0, 1.0}) {
    const IsolationCheck check{&iso, min_path, std::nullopt};
    LeafContext ctx = fx.ctx();
    ctx.isolation = &check;
    for (const std::vector<double>& row : {std::vector<double>{5.0, 6.0}, {6.0, 5.0}, {3.0, 6.0}}) {
      const bool want = row[0] >= 4.0 && row[0] <= row[1] && min_path <= 0.5;
      EXPECT_EQ(is_valid_counterfactual(ctx, row), want);
      EXPECT_EQ(is_valid_counterfactual(fx.model, &check, fx.cs, fx.x, -1.0, 1.0, row), want);
    }
  }
}
