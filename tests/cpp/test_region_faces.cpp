#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cells/partition.hpp"
#include "ir/ensemble.hpp"
#include "regions/box_ranges.hpp"
#include "regions/face_steps.hpp"
#include "support/errors.hpp"
#include "test_region_fixtures.hpp"
#include "test_tree_bounds_nodes.hpp"

using namespace vorqel;
using namespace vorqel::region_testing;
using vorqel::testing_nodes::Nodes;

namespace {

const CellPartition kCells = {{-kInf, 1.0, true, true},
                              {1.0, 1.0, false, false},
                              {1.0, 3.0, true, false},
                              {3.0, kInf, true, true}};

struct Step {
  double x;
  bool up;
  double lo_b, hi_b;
  std::optional<CellBoundary> want;
};

// One split on feature 0 at t, between two zero leaves.
Ensemble stump_on(double t, bool is_lt) {
  Nodes n;
  std::uint32_t l = n.leaf(0.0), r = n.leaf(0.0);
  return n.build({n.split(0, t, is_lt, false, l, r)}, 0.0, 1);
}

TEST(RegionFaces, NextBoundaryTable) {
  const double below_one = 1.0 - std::ldexp(1.0, -24);
  const double above_one = 1.0 + std::ldexp(1.0, -23);
  const Step steps[] = {
      {0.0, true, -kInf, kInf, CellBoundary{below_one, 0}},
      {below_one, true, -kInf, kInf, CellBoundary{1.0, 1}},
      {1.0, true, -kInf, kInf, CellBoundary{3.0, 2}},
      {3.0, true, -kInf, kInf, CellBoundary{kInf, 3}},
      {kInf, true, -kInf, kInf, std::nullopt},
      {1.0, true, -kInf, 2.0, CellBoundary{2.0, 2}},  // a bound cut is a closed end
      {2.0, true, -kInf, 2.0, std::nullopt},          // (3, inf) cut to 2 is empty
      {3.0, false, -kInf, kInf, CellBoundary{above_one, 2}},
      {above_one, false, -kInf, kInf, CellBoundary{1.0, 1}},
      {1.0, false, -kInf, kInf, CellBoundary{-kInf, 0}},
      {-kInf, false, -kInf, kInf, std::nullopt},
      {1.0, false, 1.0, kInf, std::nullopt},  // the neighbour lies below the bound
      {0.5, false, 0.25, kInf, CellBoundary{0.25, 0}},
      {2.5, true, 0.0, 2.0, std::nullopt},  // outside the bounds in an overlapping cell
      {2.5, false, 0.0, 2.0, CellBoundary{above_one, 2}},
  };
  ASSERT_TRUE(cells_disjoint(kCells));
  for (bool disjoint : {false, true}) {
    for (const Step& s : steps) {
      std::optional<CellBoundary> got =
          find_next_cell_boundary(kCells, s.x, s.lo_b, s.hi_b, s.up, disjoint);
      ASSERT_EQ(got.has_value(), s.want.has_value()) << s.x << (s.up ? " up" : " down");
      if (!got) continue;
      EXPECT_EQ(bits(got->value), bits(s.want->value)) << s.x << (s.up ? " up" : " down");
      EXPECT_EQ(got->cell, s.want->cell) << s.x << (s.up ? " up" : " down");
    }
  }
}

// Cells that hold nothing never make a partition overlap; two that share a value do, and then
// the first of them holds it.
TEST(RegionFaces, DisjointCellsAndTheFirstHolder) {
  const CellPartition gaps = {{kNan, 0.0, true, true},  {-kInf, 0.0, true, false},
                              {2.0, 1.0, false, false}, {0.0, 0.0, true, false},
                              {0.0, kInf, true, true},  {kInf, kInf, true, false}};
  EXPECT_TRUE(cells_disjoint(gaps));
  EXPECT_EQ(first_cell_holding(gaps, 0.0, true), 1u);
  EXPECT_EQ(first_cell_holding(gaps, 5.0, true), 4u);
  const CellPartition shared_end = {{-kInf, 1.0, true, false}, {1.0, kInf, false, true}};
  const CellPartition overlap = {{-kInf, 2.0, true, true}, {1.0, kInf, true, true}};
  EXPECT_FALSE(cells_disjoint(shared_end));
  EXPECT_FALSE(cells_disjoint(overlap));
  EXPECT_EQ(first_cell_holding(shared_end, 1.0), 0u);
  EXPECT_EQ(first_cell_holding(overlap, 1.5), 0u);
}

// A NaN threshold sorts past an infinity; the cells with its NaN end hold no value, though
// clamp_into_cell answers one for them, and a face stops where the cells holding values end.
TEST(RegionFaces, CellsEndingAtANanThresholdHoldNoValue) {
  const double below_two = 2.0 - std::ldexp(1.0, -23);
  const double above_one = std::nextafter(1.0, 2.0);
  const CellPartition above = {{-kInf, 1.0, true, false},
                               {1.0, 2.0, true, true},
                               {2.0, kNan, false, false},
                               {kNan, kInf, true, true}};
  const CellPartition below = {{-kInf, -kNan, true, false},
                               {-kNan, 1.0, true, false},
                               {1.0, 2.0, true, true},
                               {2.0, kInf, false, true}};
  for (const Cell& c : {above[2], above[3], below[0], below[1]}) EXPECT_FALSE(holds_a_value(c));
  for (bool disjoint : {false, true}) {
    EXPECT_FALSE(find_next_cell_boundary(above, below_two, -kInf, kInf, true, disjoint));
    EXPECT_FALSE(find_next_cell_boundary(below, above_one, -kInf, kInf, false, disjoint));
    const std::optional<CellBoundary> up =
        find_next_cell_boundary(below, below_two, -kInf, kInf, true, disjoint);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->value, kInf);
    EXPECT_EQ(up->cell, 3u);
  }
}

// One tree per split on feature 0, each between two zero leaves.
Ensemble splits_on(const std::vector<std::pair<double, bool>>& splits) {
  Nodes n;
  std::vector<std::uint32_t> roots;
  for (auto [t, is_lt] : splits) {
    std::uint32_t l = n.leaf(0.0), r = n.leaf(0.0);
    roots.push_back(n.split(0, t, is_lt, false, l, r));
  }
  return n.build(roots, 0.0, 1);
}

// NaN thresholds bound no cell: closing the gaps gives the partition without them, and faces
// walk from 0 to both infinities. An infinity that a split sends apart gets a cell holding it.
TEST(RegionFaces, ClosingTheGapsLeftByNanAndInfiniteThresholds) {
  const double nan = kNan, minus_nan = -kNan;
  struct Row {
    std::vector<std::pair<double, bool>> splits;
    std::size_t cells;  // after closing
  };
  const Row rows[] = {
      {{{2.0, false}, {nan, false}}, 2},
      {{{2.0, false}, {minus_nan, true}}, 2},
      {{{minus_nan, false}, {1.0, true}, {nan, false}}, 2},  // two runs meet at 1
      {{{nan, true}, {minus_nan, false}}, 1},
      {{{1.0, true}, {1.0, false}, {nan, false}, {nan, true}}, 3},
      {{{kInf, true}, {nan, false}}, 2},
      {{{-kInf, false}, {minus_nan, false}}, 2},
      {{{kInf, true}}, 2},
      {{{-kInf, false}}, 2},
      {{{kInf, false}, {-kInf, true}, {1.0, true}, {2.0, false}}, 5},  // unchanged
  };
  for (const Row& row : rows) {
    std::vector<std::pair<double, bool>> numbers;
    for (auto s : row.splits) {
      if (!std::isnan(s.first)) numbers.push_back(s);
    }
    CellPartition got = build_cell_partitions(splits_on(row.splits))[0];
    CellPartition want = build_cell_partitions(splits_on(numbers))[0];
    close_cell_gaps(got);
    close_cell_gaps(want);
    ASSERT_EQ(got.size(), row.cells) << row.splits.size();
    ASSERT_EQ(want.size(), row.cells);
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(bits(got[i].lo), bits(want[i].lo));
      EXPECT_EQ(bits(got[i].hi), bits(want[i].hi));
      EXPECT_EQ(got[i].lo_open, want[i].lo_open);
      EXPECT_EQ(got[i].hi_open, want[i].hi_open);
    }
    for (bool up : {true, false}) {
      double x = 0.0;
      for (std::size_t k = 0; k < 2 * got.size() + 2; ++k) {
        const std::optional<CellBoundary> b = find_next_cell_boundary(got, x, -kInf, kInf, up);
        if (!b) break;
        ASSERT_TRUE(up ? b->value > x : b->value < x);
        x = b->value;
      }
      EXPECT_EQ(x, up ? kInf : -kInf) << row.splits.size();
    }
  }
  const CellPartition finite = build_cell_partitions(splits_on(rows[9].splits))[0];
  for (const CellPartition& cells : {kCells, finite}) {
    CellPartition closed = cells;
    close_cell_gaps(closed);
    ASSERT_EQ(closed.size(), cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) {
      EXPECT_TRUE(bits(closed[i].lo) == bits(cells[i].lo) &&
                  bits(closed[i].hi) == bits(cells[i].hi) &&
                  closed[i].lo_open == cells[i].lo_open && closed[i].hi_open == cells[i].hi_open);
    }
  }
}

// A split x < +inf (x <= -inf) sends that infinity apart from the values of the cell it ends: the
// face stops at the float32 just inside, and reaches the infinity only through a cell holding it.
TEST(RegionFaces, AnInfinityTheCellDoesNotHoldIsNoFaceValue) {
  const double top = std::numeric_limits<float>::max();
  const CellPartition lt_inf = build_cell_partitions(stump_on(kInf, true))[0];
  const CellPartition le_inf = build_cell_partitions(stump_on(kInf, false))[0];
  const CellPartition le_minus_inf = build_cell_partitions(stump_on(-kInf, false))[0];
  const CellPartition both = {{-kInf, kInf, true, true},
                              {kInf, kInf, false, false},
                              {kInf, kInf, true, true}};
  const Step steps[] = {
      {0.0, true, -kInf, kInf, CellBoundary{top, 0}},
      {top, true, -kInf, kInf, std::nullopt},
      {0.0, false, -kInf, kInf, CellBoundary{-kInf, 0}},
      {0.0, true, -kInf, 5.0, CellBoundary{5.0, 0}},  // a bound cut stays as it is
  };
  for (const Step& s : steps) {
    std::optional<CellBoundary> got = find_next_cell_boundary(lt_inf, s.x, s.lo_b, s.hi_b, s.up);
    ASSERT_EQ(got.has_value(), s.want.has_value()) << s.x << (s.up ? " up" : " down");
    if (!got) continue;
    EXPECT_EQ(bits(got->value), bits(s.want->value)) << s.x;
  }
  // x <= +inf holds +inf with the finite values, as before.
  EXPECT_EQ(find_next_cell_boundary(le_inf, 0.0, -kInf, kInf, true)->value, kInf);
  EXPECT_EQ(find_next_cell_boundary(le_minus_inf, 0.0, -kInf, kInf, false)->value, -top);
  EXPECT_FALSE(find_next_cell_boundary(le_minus_inf, -top, -kInf, kInf, false));
  EXPECT_EQ(find_next_cell_boundary(both, 0.0, -kInf, kInf, true)->value, top);
  const std::optional<CellBoundary> on = find_next_cell_boundary(both, top, -kInf, kInf, true);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->value, kInf);
  EXPECT_EQ(on->cell, 1u);
}

TEST(RegionFaces, UncoveredValuesAndCellsOutsideTheBounds) {
  auto message = [](auto&& call) -> std::string {
    try {
      call();
    } catch (const InternalError& e) {
      return e.what();
    }
    return "no error";
  };
  for (bool disjoint : {false, true}) {
    EXPECT_EQ(message([&] { find_next_cell_boundary(kCells, kNan, -kInf, kInf, true, disjoint); }),
              "value not covered by cells (should be impossible)");
    EXPECT_EQ(message([&] { find_next_cell_boundary({}, 0.0, -kInf, kInf, true, disjoint); }),
              "value not covered by cells (should be impossible)");
  }
  EXPECT_EQ(message([] { find_next_cell_boundary(kCells, 5.0, 0.0, 2.0, false); }),
            "value is within the instance bounds by construction");
}

// x0 < 1 scores 0, otherwise 5; both the model and its isolation twin follow the face.
struct StepFixture {
  Ensemble model;
  std::vector<std::uint8_t> md;
  TreeRanges model_ranges, iso_ranges;
  RegionBox box;
  RegionContext ctx;
  StepCertifier cert;
  CellPartition cells;

  StepFixture() {
    Nodes n;
    std::uint32_t l = n.leaf(0.0), r = n.leaf(5.0);
    std::uint32_t root = n.split(0, 1.0, true, false, l, r);
    std::uint32_t other = n.split(1, 0.0, true, false, n.leaf(0.0), n.leaf(0.0));
    model = n.build({root, other}, 0.0, 2);
    md.assign(model.n_nodes(), 1);
    box.lo = {0.0, 0.0};
    box.hi = {0.0, 0.0};
    box.is_missing = {0, 0};
    box.grown_codes.assign(2, {});
    model_ranges = init_tree_ranges(model, md, box);
    iso_ranges = init_tree_ranges(model, md, box);
    cells = build_cell_partitions(model)[0];
    ctx.ensemble = &model;
    ctx.missing_defined = md;
    ctx.isolation = &model;
    ctx.if_missing_defined = md;
    ctx.min_total_path = -10.0;
    ctx.lo_t = -1.0;
    ctx.hi_t = 1.0;
    ctx.x_cf = x_cf;
    cert.context = &ctx;
    cert.model_ranges = &model_ranges;
    cert.isolation_ranges = &iso_ranges;
  }
  StepFixture(const StepFixture&) = delete;  // the certifier points at the context
  std::vector<double> x_cf{0.0, 0.0};
};

TEST(RegionFaces, StepKeepsCertifiedMovesAndRollsBackTheRest) {
  StepFixture s;
  const double below_one = 1.0 - std::ldexp(1.0, -24);
  EXPECT_EQ(grow_face_one_cell(0, true, s.box, s.cells, -kInf, kInf, s.cert), FaceStep::Grew);
  EXPECT_EQ(s.box.hi[0], below_one);

  const RegionBox before = s.box;
  const TreeRanges model_before = s.model_ranges, iso_before = s.iso_ranges;
  // The score 5 crosses the target as an ordered comparison: no larger box passes either.
  EXPECT_EQ(grow_face_one_cell(0, true, s.box, s.cells, -kInf, kInf, s.cert), FaceStep::Stuck);
  EXPECT_EQ(bits(s.box.hi[0]), bits(before.hi[0]));
  EXPECT_EQ(bits(s.box.lo[0]), bits(before.lo[0]));
  for (std::size_t t = 0; t < 2; ++t) {
    for (auto [now, was] :
         {std::pair{&s.model_ranges, &model_before}, {&s.iso_ranges, &iso_before}}) {
      EXPECT_EQ(now->ranges[t].known, was->ranges[t].known);
      EXPECT_EQ(bits(now->ranges[t].min), bits(was->ranges[t].min));
      EXPECT_EQ(bits(now->ranges[t].max), bits(was->ranges[t].max));
    }
  }
  EXPECT_EQ(grow_face_one_cell(0, false, s.box, s.cells, -kInf, kInf, s.cert), FaceStep::Grew);
  EXPECT_EQ(s.box.lo[0], -kInf);
  EXPECT_EQ(grow_face_one_cell(0, false, s.box, s.cells, -kInf, kInf, s.cert), FaceStep::Stuck);
  // A NaN target refuses without saying a larger box would be refused too.
  StepFixture u;
  u.ctx.hi_t = kNan;
  EXPECT_EQ(grow_face_one_cell(0, true, u.box, u.cells, -kInf, kInf, u.cert), FaceStep::Refused);
  // The isolation bound alone can refuse a step.
  StepFixture t;
  t.ctx.min_total_path = 0.5;
  EXPECT_FALSE(certify_step(t.cert, t.box));
}

}  // namespace
