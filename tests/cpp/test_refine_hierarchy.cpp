#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "cells/partition.hpp"
#include "constraints/constraint_set.hpp"
#include "exact/refine/range_hierarchy.hpp"
#include "ir/ensemble.hpp"

using namespace vorqel;

namespace {

constexpr double kInf = INFINITY;

// Cells (-inf, 1), [1, 2), ..., [k-1, +inf).
CellPartition unit_cells(std::size_t k) {
  CellPartition cells;
  for (std::size_t i = 0; i < k; ++i) {
    const double lo = i == 0 ? -kInf : static_cast<double>(i);
    const double hi = i + 1 == k ? kInf : static_cast<double>(i + 1);
    cells.push_back(Cell{lo, hi, i == 0, true});
  }
  return cells;
}

DomainState state(double value, double cost, std::uint64_t cell) {
  return DomainState{value, cost, cell, 0, 0};
}

DomainState missing(double cost, std::uint64_t n_cells) {
  return DomainState{std::nan(""), cost, n_cells, 1, 0};
}

// Domain order: stable by (cost, cell, value with missing as 0.0).
Domain sorted(Domain d) {
  std::stable_sort(d.begin(), d.end(), [](const DomainState& a, const DomainState& b) {
    if (a.cost < b.cost) return true;
    if (b.cost < a.cost) return false;
    if (a.cell_idx != b.cell_idx) return a.cell_idx < b.cell_idx;
    return (a.is_nan ? 0.0 : a.value) < (b.is_nan ? 0.0 : b.value);
  });
  return d;
}

// One state per cell at i + 0.5, cost |i - centre|.
Domain one_per_cell(std::size_t k, double centre) {
  Domain d;
  for (std::size_t i = 0; i < k; ++i) {
    d.push_back(state(static_cast<double>(i) + 0.5, std::fabs(static_cast<double>(i) - centre), i));
  }
  return sorted(d);
}

std::vector<std::pair<std::size_t, std::size_t>> spans_of(
    const RefineFeature& rf, const std::vector<RefineAlternative>& alts) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (const auto& a : alts) {
    const RangeNode& n = rf.nodes[a.node];
    out.emplace_back(n.first_position, n.last_position);
  }
  return out;
}

Ensemble stump_on(std::int32_t f, double t, std::size_t n_features) {
  auto r = build_ensemble({f, -1, -1}, {t, 0, 0}, {1, 0, 0}, {0, 0, 0}, {1, 0, 0}, {2, 0, 0},
                          {0, -1.0, 1.0}, {0}, 0.0, 0, n_features);
  return std::move(std::get<Ensemble>(r));
}

}  // namespace

TEST(RangeHierarchy, PreOrderHalvingOfFivePositions) {
  const RefineFeature rf = build_refine_feature(one_per_cell(5, 2.0), unit_cells(5), -kInf, kInf);
  const std::vector<std::pair<std::size_t, std::size_t>> expected = {
      {0, 4}, {0, 2}, {0, 1}, {0, 0}, {1, 1}, {2, 2}, {3, 4}, {3, 3}, {4, 4}};
  ASSERT_EQ(rf.nodes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(rf.nodes[i].first_position, expected[i].first) << "node " << i;
    EXPECT_EQ(rf.nodes[i].last_position, expected[i].second) << "node " << i;
    EXPECT_EQ(rf.nodes[i].has_children(), expected[i].first != expected[i].second);
  }
  EXPECT_EQ(*rf.nodes[0].left, 1u);
  EXPECT_EQ(*rf.nodes[0].right, 6u);
  // The root's range runs from the first cell's lower end to the last cell's upper end.
  EXPECT_EQ(rf.nodes[0].lo, -kInf);
  EXPECT_EQ(rf.nodes[0].hi, kInf);
  EXPECT_EQ(rf.nodes[0].state_count, 5u);
  EXPECT_EQ(rf.nodes[0].cheapest_cost, 0.0);
  EXPECT_EQ(rf.states[rf.nodes[0].cheapest_state].value, 2.5);
}

TEST(RangeHierarchy, FrontierThreeHalvingsBelowTheRoot) {
  struct Case {
    std::size_t k;
    std::vector<std::pair<std::size_t, std::size_t>> frontier;
    AlternativeKind kind;
  };
  const std::vector<Case> cases = {
      {5, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}}, AlternativeKind::Exact},
      {20,
       {{0, 2}, {3, 4}, {5, 7}, {8, 9}, {10, 12}, {13, 14}, {15, 17}, {18, 19}},
       AlternativeKind::Range},
      {2, {{0, 0}, {1, 1}}, AlternativeKind::Exact},
  };
  for (const Case& c : cases) {
    const RefineFeature rf =
        build_refine_feature(one_per_cell(c.k, 0.0), unit_cells(c.k), -kInf, kInf);
    std::vector<RefineAlternative> frontier;
    collect_frontier_alternatives(rf.nodes, rf.states, 0, 0, frontier);
    EXPECT_EQ(spans_of(rf, frontier), c.frontier) << "k=" << c.k;
    for (const auto& a : frontier) EXPECT_EQ(a.kind, c.kind) << "k=" << c.k;
    // Costs rise with the cell, so the sorted alternatives keep the frontier's order.
    EXPECT_EQ(spans_of(rf, rf.alternatives), c.frontier) << "k=" << c.k;
  }
}

TEST(RangeHierarchy, OneCellWithSeveralStatesIsARange) {
  // Cell 1 holds two states, cell 0 one, plus a missing state.
  const Domain d =
      sorted({state(0.5, 1.0, 0), state(1.2, 0.0, 1), state(1.7, 0.5, 1), missing(2.0, 2)});
  const RefineFeature rf = build_refine_feature(d, unit_cells(2), -kInf, kInf);
  ASSERT_EQ(rf.alternatives.size(), 3u);
  EXPECT_EQ(rf.alternatives[0].kind, AlternativeKind::Range);  // cell 1, priced at 1.2
  EXPECT_EQ(rf.alternatives[0].state.value, 1.2);
  EXPECT_EQ(rf.alternatives[1].kind, AlternativeKind::Exact);  // cell 0's single state
  EXPECT_EQ(rf.alternatives[1].state.value, 0.5);
  EXPECT_EQ(rf.alternatives[2].kind, AlternativeKind::Exact);  // the missing state comes last
  EXPECT_TRUE(rf.alternatives[2].state.is_nan);
  EXPECT_EQ(rf.alternatives[2].state_index, 3u);
  // Splitting the one-cell range lists its states in domain order.
  const auto split = refinement_alternatives(rf, rf.alternatives[0].node);
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[0].state.value, 1.2);
  EXPECT_EQ(split[1].state.value, 1.7);
  EXPECT_EQ(split[0].kind, AlternativeKind::Exact);
}

TEST(RangeHierarchy, AlternativeOrderAtEqualCost) {
  RefineFeature rf = build_refine_feature(one_per_cell(4, 0.0), unit_cells(4), -kInf, kInf);
  const std::size_t n_cells = 6;
  auto range_at = [&](std::size_t node) {
    RefineAlternative a{AlternativeKind::Range, node, state(9.0, 1.0, 3), 0};
    return a;
  };
  const std::size_t node_from_cell_2 = 4;  // positions 2..3, first cell 2
  ASSERT_EQ(rf.positions[rf.nodes[node_from_cell_2].first_position], 2u);
  const RefineAlternative range2 = range_at(node_from_cell_2);
  const RefineAlternative exact3{AlternativeKind::Exact, 0, state(3.5, 1.0, 3), 0};
  const RefineAlternative exact3_low{AlternativeKind::Exact, 0, state(3.2, 1.0, 3), 0};
  const RefineAlternative nan_state{AlternativeKind::Exact, 0, missing(1.0, n_cells), 0};
  const RefineAlternative cheaper{AlternativeKind::Exact, 0, missing(0.5, n_cells), 0};
  struct Case {
    RefineAlternative a, b;
    bool less;
  };
  const std::vector<Case> cases = {
      {range2, exact3, true},      {exact3, range2, false},    {exact3, nan_state, true},
      {range2, nan_state, true},   {nan_state, exact3, false}, {exact3_low, exact3, true},
      {exact3, exact3_low, false}, {exact3, exact3, false},    {cheaper, range2, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(alternative_less(n_cells, rf.positions, rf.nodes, cases[i].a, cases[i].b),
              cases[i].less)
        << "case " << i;
  }
}

TEST(RangeHierarchy, ClippingAndRepresentativeEnds) {
  // Cells (-inf, 0), [0, 10), [10, 20), (20, +inf) (the last with an open lower end at 20).
  const CellPartition cells = {{-kInf, 0.0, true, true},
                               {0.0, 10.0, false, true},
                               {10.0, 20.0, false, false},
                               {20.0, kInf, true, true}};
  const std::vector<std::size_t> positions = {0, 1, 2, 3};
  struct Case {
    std::size_t p;
    double lo_b, hi_b;
    Cell expected;
  };
  const std::vector<Case> cases = {
      {1, 2.0, 5.0, {2.0, 5.0, false, false}},      // both ends clipped and closed
      {1, -kInf, kInf, {0.0, 10.0, false, true}},   // unclipped
      {0, 30.0, 40.0, {-kInf, 0.0, true, true}},    // wholly outside: the unclipped cell
      {3, -kInf, 25.0, {20.0, 25.0, true, false}},  // open lower end kept
  };
  for (const Case& c : cases) {
    const Cell got = clip_cell_to_bounds(cells, positions, c.lo_b, c.hi_b, c.p);
    EXPECT_EQ(got.lo, c.expected.lo);
    EXPECT_EQ(got.hi, c.expected.hi);
    EXPECT_EQ(got.lo_open, c.expected.lo_open);
    EXPECT_EQ(got.hi_open, c.expected.hi_open);
  }

  // An open lower end at 3.0 is represented by the float32 step above it; closed and infinite
  // open ends stand for themselves.
  const CellPartition c2 = {{-kInf, 3.0, true, false}, {3.0, 7.0, true, true}};
  const Domain d = sorted({state(2.0, 1.0, 0), state(3.0 + 1e-9, 0.5, 1)});
  const RefineFeature rf = build_refine_feature(d, c2, -kInf, kInf);
  const RangeNode& right = rf.nodes[*rf.nodes[0].right];
  EXPECT_EQ(right.rep_lo, clamp_into_cell(c2[1], 3.0));
  EXPECT_EQ(right.rep_lo, 3.0000002384185791);
  EXPECT_EQ(right.rep_hi, clamp_into_cell(c2[1], 7.0));
  const RangeNode& left = rf.nodes[*rf.nodes[0].left];
  EXPECT_EQ(left.rep_lo, -kInf);
  EXPECT_EQ(left.rep_hi, 3.0);
  // The stay-like state just above 3.0 lies below the float32 step: the value span reaches it.
  EXPECT_EQ(right.least_value, 3.0 + 1e-9);
  EXPECT_LT(right.least_value, right.rep_lo);
}

TEST(RangeHierarchy, RefinementOffersTheChildHoldingTheCheapestStateFirst) {
  struct Case {
    double centre;  // the cheapest cell
    std::pair<std::size_t, std::size_t> first, second;
  };
  const std::vector<Case> cases = {
      {4.0, {3, 4}, {0, 2}},  // cheapest in the right half
      {2.0, {0, 2}, {3, 4}},  // in the left half, at its last position
      {0.0, {0, 2}, {3, 4}},
  };
  for (const Case& c : cases) {
    const RefineFeature rf =
        build_refine_feature(one_per_cell(5, c.centre), unit_cells(5), -kInf, kInf);
    const auto alts = refinement_alternatives(rf, 0);
    ASSERT_EQ(alts.size(), 2u);
    EXPECT_EQ(spans_of(rf, alts)[0], c.first) << "centre " << c.centre;
    EXPECT_EQ(spans_of(rf, alts)[1], c.second) << "centre " << c.centre;
    EXPECT_EQ(alts[0].state.cost, 0.0);
    EXPECT_EQ(alts[0].kind, AlternativeKind::Range);
  }
}

TEST(RangeHierarchy, EligibleFeatures) {
  // Four features, each split by the model at 1.0 into two cells.
  std::vector<std::int32_t> feat;
  std::vector<double> thr;
  std::vector<std::uint8_t> lt, ml;
  std::vector<std::uint32_t> l, r, roots;
  std::vector<double> val;
  for (std::int32_t f = 0; f < 5; ++f) {
    const auto base = static_cast<std::uint32_t>(feat.size());
    feat.insert(feat.end(), {f, -1, -1});
    thr.insert(thr.end(), {1.0, 0, 0});
    lt.insert(lt.end(), {1, 0, 0});
    ml.insert(ml.end(), {0, 0, 0});
    l.insert(l.end(), {base + 1, 0, 0});
    r.insert(r.end(), {base + 2, 0, 0});
    val.insert(val.end(), {0, -1.0, 1.0});
    roots.push_back(base);
  }
  Ensemble model =
      std::move(std::get<Ensemble>(build_ensemble(feat, thr, lt, ml, l, r, val, roots, 0, 0, 6)));
  // Feature 3 is categorical in the model; feature 4 has a set split but no cardinality.
  std::vector<std::int32_t> node_set(model.n_nodes(), -1);
  node_set[12] = 0;
  model = std::move(std::get<Ensemble>(
      attach_category_sets(std::move(model), node_set, {0, 1}, {1}, {0, 0, 0, 3, 0, 0})));
  // The isolation ensemble makes feature 1 categorical.
  Ensemble iso = stump_on(0, 1.0, 6);
  iso = std::move(std::get<Ensemble>(attach_category_sets(
      std::move(iso), std::vector<std::int32_t>(3, -1), {0}, {}, {0, 4, 0, 0, 0, 0})));
  ConstraintSet cs;
  cs.n_features = 6;
  cs.one_hot.push_back(OneHotGroup{{2}});

  const CellPartition cells = unit_cells(2);
  std::vector<Domain> domains(6, one_per_cell(2, 0.0));
  domains[5] = sorted({state(0.2, 0.0, 0), state(0.7, 1.0, 0)});  // one cell only
  std::vector<CellPartition> all_cells(6, cells);
  const std::vector<double> lo(6, -kInf), hi(6, kInf);
  const std::vector<std::size_t> order = {0, 1, 2, 3, 4, 5};

  RefineInputs in{domains, all_cells, order, lo, hi, &model, &iso, &cs, 6};
  auto features = prepare_refine_features(in);
  ASSERT_EQ(features.size(), 6u);
  EXPECT_TRUE(features[0].has_value());
  EXPECT_FALSE(features[1].has_value()) << "categorical in the isolation ensemble only";
  EXPECT_FALSE(features[2].has_value()) << "one-hot member";
  EXPECT_FALSE(features[3].has_value()) << "categorical in the model";
  // A set split sends a held range both ways, so it does not bar a hierarchy.
  EXPECT_TRUE(features[4].has_value());
  EXPECT_FALSE(features[5].has_value()) << "all states in one cell";

  // Without the isolation ensemble feature 1 is numeric again; out of the search order, nothing.
  in.isolation = nullptr;
  const std::vector<std::size_t> partial = {1, 5};
  in.search_order = partial;
  features = prepare_refine_features(in);
  EXPECT_TRUE(features[1].has_value());
  EXPECT_FALSE(features[0].has_value());

  // A feature without a hierarchy offers every state of its domain.
  const auto alts = level_alternatives(nullptr, domains[5]);
  ASSERT_EQ(alts.size(), 2u);
  EXPECT_EQ(alts[1].state_index, 1u);
  EXPECT_EQ(alts[1].kind, AlternativeKind::Exact);
  EXPECT_EQ(alts[1].state.value, 0.7);

  // A cardinality list shorter than the feature is an internal error.
  model.cardinality.resize(2);
  in.search_order = order;
  EXPECT_THROW(prepare_refine_features(in), InternalError);
}
