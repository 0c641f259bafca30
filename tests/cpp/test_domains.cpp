/*
 * Tests how each feature's domain of candidate states is built from its cells, factual value,
 * constraints and value policy. A domain is a list of DomainState entries (value, cost, cell
 * index, missing flag, snapped flag), ordered by cost, then cell, then value; a missing state
 * carries the cell count as its index. The cases run one feature through build_domains with fixed
 * cost inputs and compare against hand-worked domains. Separate tests cover cell splitting at
 * condition points, candidate collection, bound folding, the change cost, block lookup, grid
 * tie-breaking and randomized invariants.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cells/condition_points.hpp"
#include "cells/partition.hpp"
#include "constraints/constraint_set.hpp"
#include "exact/domains/cost.hpp"
#include "exact/domains/domain.hpp"
#include "exact/inputs.hpp"
#include "ir/ensemble.hpp"
#include "support/errors.hpp"
#include "test_cells.hpp"

using namespace vorqel;
using namespace vorqel::testing_cells;

namespace {

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const double kTiny = 1.401298464324817e-45;  // the least positive float32

// Cost inputs shared by the single-feature cases: w = 2, s = 1, lam = 0.5.
constexpr double kW = 2.0;
constexpr double kS = 1.0;
constexpr double kLam = 0.5;
double cost_of(double v, double c) {
  return (std::fabs(c - v) * kW) / kS + kLam;
}
// Worked values: kFlat = 2.5, kFrom = 6.5 and kTo = 2.5.
const double kFlat = kW / kS + kLam;          // categorical move
const double kFrom = (3.0 * kW) / kS + kLam;  // move out of missing, from = 3
const double kTo = (1.0 * kW) / kS + kLam;    // move into missing, to = 1

// (-inf, 0], (0, 5], (5, inf)
const CellPartition kCells = {open_closed(-kInf, 0), open_closed(0, 5), open_open(5, kInf)};

// Prints each state with 17 significant digits, so a failure shows values that differ only in
// their last bits.
std::string show(const Domain& d) {
  std::ostringstream o;
  o.precision(17);
  for (const DomainState& s : d) {
    o << "{" << s.value << ", " << s.cost << ", " << s.cell_idx << ", " << int(s.is_nan) << ", "
      << int(s.snapped) << "} ";
  }
  return o.str();
}

// Bitwise equality, so 0.0 and -0.0 differ; any two NaNs count as equal whatever their bits.
bool same(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) ||
         (std::isnan(a) && std::isnan(b));
}

bool same_domain(const Domain& a, const Domain& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same(a[i].value, b[i].value) || !same(a[i].cost, b[i].cost) ||
        a[i].cell_idx != b[i].cell_idx || a[i].is_nan != b[i].is_nan ||
        a[i].snapped != b[i].snapped) {
      return false;
    }
  }
  return true;
}

// A present value state; the fourth field is the missing flag.
DomainState st(double v, double c, std::uint64_t cell, std::uint8_t snapped = 0) {
  return DomainState{v, c, cell, 0, snapped};
}
// A missing state has a NaN value, its flag set, and a cell index n equal to the number of cells,
// which is 3 for kCells.
DomainState miss(double c, std::uint64_t n) {
  return DomainState{kNan, c, n, 1, 0};
}

ConstraintSet one_feature() {
  ConstraintSet cs;
  cs.n_features = 1;
  return cs;
}

// As the later-record test reads the fields, they are feature, to cost 1 and from cost 3, which
// give kTo and kFrom.
ConstraintSet with_move(ConstraintSet cs) {
  cs.missing_moves.push_back({0, 1.0, 3.0});
  return cs;
}

// A single-term row on feature 0; op 0 is <=, 1 is >= and 2 is ==.
LinearConstraint one_term(double coef, std::uint8_t op, double rhs, std::uint8_t nan_policy = 0) {
  return LinearConstraint{{0}, {coef}, op, rhs, nan_policy};
}

// model_card reaches build_domains only when blocks are given. A value of 0 marks a feature
// categorical in the isolation model alone, whose codes are priced by distance instead of at the
// flat rate.
struct DomainCase {
  std::string name;
  double x;
  ConstraintSet cs;
  CellPartition cells;
  FeatureBlocks blocks;
  ValuePolicy policy;
  Domain expected;
  std::uint32_t model_card = 5;  // the model's cardinality of a feature with blocks
};

// Wraps the case as a one-feature problem; .at(0) is that feature's domain.
Domain run_case(const DomainCase& c) {
  const std::vector<double> x{c.x}, sigma{kS}, weights{kW};
  const std::vector<CellPartition> cells{c.cells};
  const std::vector<FeatureBlocks> blocks{c.blocks};
  const std::vector<ValuePolicy> policies{c.policy};
  const std::vector<std::uint32_t> card{c.blocks.empty() ? 0u : c.model_card};
  return build_domains(cells, x, c.cs, sigma, weights, kLam, policies, blocks, card).at(0);
}

// x0 <= 100 with NaN policy 1: a missing value fails it, so the domain loses its missing state, as
// the strict cases show.
ConstraintSet strict(ConstraintSet cs) {
  cs.linear.push_back(one_term(1.0, 0, 100.0, 1));
  return cs;
}

ConstraintSet fixed(ConstraintSet cs, double v) {
  cs.equals.push_back({0, v});
  return cs;
}

ConstraintSet with_freeze(ConstraintSet cs) {
  cs.freeze.push_back(0);
  return cs;
}

ConstraintSet range(ConstraintSet cs, double lo, double hi) {
  cs.ranges.push_back({0, lo, hi});
  return cs;
}

// Each value becomes the consequent of an implication on feature 0, which makes it a constraint
// candidate for that feature.
ConstraintSet with_candidates(ConstraintSet cs, std::vector<double> values) {
  for (double v : values) cs.implications.push_back({0, 99.0, 0, v});
  return cs;
}

const double k5up = 5.000000476837158;  // first float32 above 5

std::vector<DomainCase> numeric_cases() {
  const auto base = one_feature();
  // (-inf, 2.5), [2.5, 4], (4, inf): in the integer cases the factual 1 sits in the first cell.
  const CellPartition int_cells = {open_open(-kInf, 2.5), closed_closed(2.5, 4),
                                   open_open(4, kInf)};
  // A frozen feature keeps only its stay state, whether the factual is missing or not.
  ConstraintSet frozen = base;
  frozen.freeze.push_back(0);
  // A one-hot member offers its stay value and the other of 0 and 1, here 0 at cost 2.5, and no
  // cell representatives.
  ConstraintSet one_hot = base;
  one_hot.one_hot.push_back({{0}});
  // Worked through "factual in range": x = 2 sits in cell 1, so it stays there at cost 0 and that
  // cell gets no representative. Cell 0 offers 0, its point nearest 2, at cost 4.5, and cell 2
  // offers the first float32 above 5. With a NaN factual and a move, each cell's representative is
  // its point nearest 0 and each costs kFrom = 6.5, while staying missing is free.
  return {
      {"nan factual, no move", kNan, base, kCells, {}, policy::Continuous{}, {miss(0.0, 3)}},
      {"nan factual, strict", kNan, strict(base), kCells, {}, policy::Continuous{}, {}},
      {"nan factual, move: reps nearest 0 at from cost, missing free",
       kNan,
       with_move(base),
       kCells,
       {},
       policy::Continuous{},
       {miss(0.0, 3), st(0.0, kFrom, 0), st(kTiny, kFrom, 1), st(k5up, kFrom, 2)}},
      {"nan factual, move, strict: no missing state",
       kNan,
       strict(with_move(base)),
       kCells,
       {},
       policy::Continuous{},
       {st(0.0, kFrom, 0), st(kTiny, kFrom, 1), st(k5up, kFrom, 2)}},
      {"nan factual, move, single value",
       kNan,
       fixed(with_move(base), 2.0),
       kCells,
       {},
       policy::Continuous{},
       {miss(0.0, 3), st(2.0, kFrom, 1)}},
      {"single value off the factual, with move",
       2.0,
       fixed(with_move(base), 4.0),
       kCells,
       {},
       policy::Continuous{},
       {miss(kTo, 3), st(4.0, cost_of(2, 4), 1)}},
      {"factual in range: stay, its cell has no representative",
       2.0,
       base,
       kCells,
       {},
       policy::Continuous{},
       {st(2.0, 0.0, 1), st(0.0, cost_of(2, 0), 0), st(k5up, cost_of(2, k5up), 2)}},
      {"crossed bounds leave only the missing state",
       2.0,
       range(with_move(base), 4, 1),
       kCells,
       {},
       policy::Continuous{},
       {miss(kTo, 3)}},
      {"cell clipped to an upper bound",
       10.0,
       range(base, -kInf, 3),
       kCells,
       {},
       policy::Continuous{},
       {st(3.0, cost_of(10, 3), 1), st(0.0, cost_of(10, 0), 0)}},
      {"integer: 2 lies outside [2.5, 4], so 3",
       1.0,
       base,
       int_cells,
       {},
       policy::Integer{},
       {st(1.0, 0.0, 0), st(3.0, cost_of(1, 3), 1, 1), st(5.0, cost_of(1, 5), 2, 1)}},
      {"integer: a cell without an integer gets nothing",
       0.0,
       base,
       {open_closed(-kInf, 2.2), open_open(2.2, 2.8), closed_open(2.8, kInf)},
       {},
       policy::Integer{},
       {st(0.0, 0.0, 0), st(3.0, cost_of(0, 3), 2, 1)}},
      {"grid: the tie between -1 and 1 goes to 1",
       kNan,
       with_move(base),
       {open_closed(-kInf, -5), open_open(-5, 5), closed_open(5, kInf)},
       {},
       policy::Grid{2.0, -1.0},
       {miss(0.0, 3), st(-5.0, kFrom, 0, 1), st(1.0, kFrom, 1, 1), st(5.0, kFrom, 2, 1)}},
      {"grid with step 0 snaps nowhere",
       1.0,
       base,
       int_cells,
       {},
       policy::Grid{0.0, 0.0},
       {st(1.0, 0.0, 0)}},
      {"snapped representative equal to a candidate is the value state",
       1.0,
       with_candidates(base, {3.0}),
       int_cells,
       {},
       policy::Integer{},
       {st(1.0, 0.0, 0), st(3.0, cost_of(1, 3), 1, 0), st(5.0, cost_of(1, 5), 2, 1)}},
      {"equal costs in one cell order by value",
       kNan,
       with_candidates(with_move(base), {4.0, 1.0}),
       kCells,
       {},
       policy::Continuous{},
       {miss(0.0, 3), st(0.0, kFrom, 0), st(kTiny, kFrom, 1), st(1.0, kFrom, 1), st(4.0, kFrom, 1),
        st(k5up, kFrom, 2)}},
      {"one-hot member: stay 1, value 0, no representatives",
       1.0,
       one_hot,
       {open_open(-kInf, 0.5), closed_open(0.5, kInf)},
       {},
       policy::Continuous{},
       {st(1.0, 0.0, 1), st(0.0, cost_of(1, 0), 0)}},
      {"frozen", 2.0, frozen, kCells, {}, policy::Continuous{}, {st(2.0, 0.0, 1)}},
      {"frozen missing", kNan, frozen, kCells, {}, policy::Continuous{}, {miss(0.0, 3)}},
      // A one-term row x >= 5 shapes the domain: the cheapest valid value of (4, 8] is 5.
      {"one-term lower bound folded",
       0.0,
       [] {
         // (4, 8] would offer its point nearest 0, but the folded bound x >= 5 lifts it to 5; cell
         // 0 lies wholly below 5 and drops out.
         auto cs = one_feature();
         cs.linear.push_back(one_term(1.0, 1, 5.0));
         return cs;
       }(),
       {open_closed(-kInf, 4), open_closed(4, 8), open_open(8, kInf)},
       {},
       policy::Continuous{},
       {st(5.0, cost_of(0, 5), 1), st(8.000000953674316, cost_of(0, 8.000000953674316), 2)}},
      {"one-term negative coefficient flips the direction",
       0.0,
       [] {
         // -2 * x <= -10 means x >= 5, so the domain matches the previous case.
         auto cs = one_feature();
         cs.linear.push_back(one_term(-2.0, 0, -10.0));
         return cs;
       }(),
       {open_closed(-kInf, 4), open_closed(4, 8), open_open(8, kInf)},
       {},
       policy::Continuous{},
       {st(5.0, cost_of(0, 5), 1), st(8.000000953674316, cost_of(0, 8.000000953674316), 2)}},
  };
}

// Three blocks of category codes. A code's state takes its block's index as its cell index, and a
// value that is no code gets index 3, one past the blocks.
const FeatureBlocks kBlocks = {{0, 1}, {2}, {3, 4}};

// Adds one word of allowed codes for feature 0; bit k allows code k.
ConstraintSet allowed(ConstraintSet cs, std::uint64_t word) {
  cs.allowed_categories.push_back({0, {word}});
  return cs;
}

std::vector<DomainCase> categorical_cases() {
  // In the isolation-only cases each block offers its code nearest the factual. From 3.5, block
  // {3, 4} ties at 0.5 and takes 3 at cost 1.5, while {0, 1} takes 1 at cost 5.5.
  const auto base = one_feature();
  // A single cell covers the whole line, so only the blocks split the feature.
  const CellPartition one_cell = {open_open(-kInf, kInf)};
  // Worked through the allowed records: 0b1011 allows 0, 1 and 3, and 0b11010 allows 1, 3 and 4.
  // Both apply, leaving 1 and 3, so block 0 offers 1, block 1 offers nothing and block 2 offers 3.
  // With bits 1 and 4 the factual 3 is barred, so there is no stay state and the blocks offer 1
  // and 4.
  return {
      // A value that is no code routes as none at the set splits: it stays apart (index 3)
      // and every block keeps its code.
      {"fractional factual stays apart",
       2.5,
       base,
       one_cell,
       kBlocks,
       policy::Continuous{},
       {st(2.5, 0.0, 3), st(0.0, kFlat, 0), st(2.0, kFlat, 1), st(3.0, kFlat, 2)}},
      {"negative factual stays apart",
       -1.0,
       base,
       one_cell,
       kBlocks,
       policy::Continuous{},
       {st(-1.0, 0.0, 3), st(0.0, kFlat, 0), st(2.0, kFlat, 1), st(3.0, kFlat, 2)}},
      {"tiny factual stays apart",
       1e-300,
       base,
       one_cell,
       kBlocks,
       policy::Continuous{},
       {st(1e-300, 0.0, 3), st(0.0, kFlat, 0), st(2.0, kFlat, 1), st(3.0, kFlat, 2)}},
      {"factual beyond the cardinality stays apart",
       7.0,
       base,
       one_cell,
       kBlocks,
       policy::Continuous{},
       {st(7.0, 0.0, 3), st(0.0, kFlat, 0), st(2.0, kFlat, 1), st(3.0, kFlat, 2)}},
      {"allowed factual beyond the cardinality stays apart",
       5.0,
       allowed(base, 0b100001),
       one_cell,
       kBlocks,
       policy::Continuous{},
       {st(5.0, 0.0, 3), st(0.0, kFlat, 0)}},
      {"negative zero is code 0",
       -0.0,
       base,
       one_cell,
       kBlocks,
       policy::Continuous{},
       {st(-0.0, 0.0, 0), st(2.0, kFlat, 1), st(3.0, kFlat, 2)}},
      {"frozen fractional factual",
       0.5,
       with_freeze(base),
       one_cell,
       kBlocks,
       policy::Continuous{},
       {st(0.5, 0.0, 3)}},
      // Categorical in the isolation model only: the change cost charges by distance, so each
      // block offers its cheapest admissible code, the lower one on a tie.
      {"isolation-only: nearest code per block",
       3.0,
       base,
       one_cell,
       kBlocks,
       policy::Continuous{},
       {st(3.0, 0.0, 2), st(2.0, cost_of(3, 2), 1), st(1.0, cost_of(3, 1), 0)},
       0},
      {"isolation-only fractional: a tie goes to the lower code",
       3.5,
       base,
       one_cell,
       kBlocks,
       policy::Continuous{},
       {st(3.5, 0.0, 3), st(3.0, cost_of(3.5, 3), 2), st(2.0, cost_of(3.5, 2), 1),
        st(1.0, cost_of(3.5, 1), 0)},
       0},
      {"isolation-only: nearest code the bounds admit",
       4.0,
       range(base, 0, 3),
       one_cell,
       kBlocks,
       policy::Continuous{},
       {st(3.0, cost_of(4, 3), 2), st(2.0, cost_of(4, 2), 1), st(1.0, cost_of(4, 1), 0)},
       0},
      {"isolation-only: nearest allowed code",
       4.0,
       allowed(base, 0b1101),
       one_cell,
       kBlocks,
       policy::Continuous{},
       {st(3.0, cost_of(4, 3), 2), st(2.0, cost_of(4, 2), 1), st(0.0, cost_of(4, 0), 0)},
       0},
      {"isolation-only missing factual: first codes at from_cost",
       kNan,
       with_move(base),
       one_cell,
       kBlocks,
       policy::Continuous{},
       {miss(0.0, 3), st(0.0, kFrom, 0), st(2.0, kFrom, 1), st(3.0, kFrom, 2)},
       0},
      {"disallowed factual: no stay, first allowed codes",
       3.0,
       allowed(base, (1u << 1) | (1u << 4)),
       one_cell,
       kBlocks,
       policy::Continuous{},
       {st(1.0, kFlat, 0), st(4.0, kFlat, 2)}},
      {"missing factual with move",
       kNan,
       with_move(base),
       one_cell,
       kBlocks,
       policy::Continuous{},
       {miss(0.0, 3), st(0.0, kFrom, 0), st(2.0, kFrom, 1), st(3.0, kFrom, 2)}},
      {"fixed value admits only its code",
       0.0,
       fixed(base, 3.0),
       one_cell,
       kBlocks,
       policy::Continuous{},
       {st(3.0, kFlat, 2)}},
      {"range admits codes inside it",
       0.0,
       range(base, 1, 2),
       one_cell,
       kBlocks,
       policy::Continuous{},
       {st(1.0, kFlat, 0), st(2.0, kFlat, 1)}},
      {"every allowed-categories record applies",
       0.0,
       allowed(allowed(base, 0b1011), 0b11010),
       one_cell,
       kBlocks,
       policy::Continuous{},
       {st(1.0, kFlat, 0), st(3.0, kFlat, 2)}},
  };
}

// One stump on feature 0 per (threshold, is_lt).
Ensemble stumps(const std::vector<std::pair<double, bool>>& splits) {
  // Each stump is a root on feature 0 with threshold t and two leaves valued 0 and 1, and missing
  // values go left. Node b is the root, b + 1 and b + 2 are its leaves, and each root's index is
  // recorded. is_lt picks < over <=, as the condition-point test reads it.
  std::vector<std::int32_t> feature;
  std::vector<double> threshold, value;
  std::vector<std::uint8_t> is_lt, missing_left;
  std::vector<std::uint32_t> left, right, roots;
  for (auto [t, lt] : splits) {
    auto b = static_cast<std::uint32_t>(feature.size());
    roots.push_back(b);
    feature.insert(feature.end(), {0, -1, -1});
    threshold.insert(threshold.end(), {t, 0, 0});
    is_lt.insert(is_lt.end(), {std::uint8_t(lt), 0, 0});
    missing_left.insert(missing_left.end(), {1, 0, 0});
    left.insert(left.end(), {b + 1, 0, 0});
    right.insert(right.end(), {b + 2, 0, 0});
    value.insert(value.end(), {0, 0, 1});
  }
  // With no splits the ensemble is a single leaf, so build_ensemble still gets one tree.
  if (splits.empty()) {
    feature = {-1};
    threshold = {0};
    value = {0};
    is_lt = {0};
    missing_left = {0};
    left = {0};
    right = {0};
    roots = {0};
  }
  // std::get throws if build_ensemble returned anything but an Ensemble.
  return std::move(std::get<Ensemble>(build_ensemble(feature, threshold, is_lt, missing_left, left,
                                                     right, value, roots, 0.0, 0, 1)));
}

// Domain order as the sort must leave it: (cost, cell, key), compared with plain <.
bool domain_less_for_test(const DomainState& a, const DomainState& b) {
  // A missing state's NaN value is read as 0, so the last key still compares.
  if (a.cost != b.cost) return a.cost < b.cost;
  if (a.cell_idx != b.cell_idx) return a.cell_idx < b.cell_idx;
  return (a.is_nan ? 0.0 : a.value) < (b.is_nan ? 0.0 : b.value);
}

}  // namespace

// Each mismatch prints both domains in full.
TEST(Domains, NumericCases) {
  for (const DomainCase& c : numeric_cases()) {
    const Domain got = run_case(c);
    EXPECT_TRUE(same_domain(got, c.expected))
        << c.name << "\n got: " << show(got) << "\nwant: " << show(c.expected);
  }
}

TEST(Domains, CategoricalCases) {
  for (const DomainCase& c : categorical_cases()) {
    const Domain got = run_case(c);
    EXPECT_TRUE(same_domain(got, c.expected))
        << c.name << "\n got: " << show(got) << "\nwant: " << show(c.expected);
  }
}

// There are two records for feature 0, and the table keeps the second.
TEST(Domains, LaterMissingMoveRecordWins) {
  auto cs = one_feature();
  cs.missing_moves.push_back({0, 7.0, 7.0});
  cs.missing_moves.push_back({0, 1.0, 3.0});
  const MissingMoveTable t = build_missing_move_table(cs);
  EXPECT_EQ(t[0].to, 1.0);
  EXPECT_EQ(t[0].from, 3.0);
}

// Each case must throw from build_domains; the expected domains are left empty because they are
// never compared.
TEST(Domains, ImpossibleStatesThrow) {
  auto frozen = one_feature();
  frozen.freeze.push_back(0);
  auto bad_member = one_feature();
  bad_member.one_hot.push_back({{5}});
  const std::vector<DomainCase> cases = {
      {"frozen infinite factual", kInf, frozen, kCells, {}, policy::Continuous{}, {}},
      {"infinite factual in range", kInf, one_feature(), kCells, {}, policy::Continuous{}, {}},
      {"infinite single value",
       0.0,
       fixed(one_feature(), kInf),
       kCells,
       {},
       policy::Continuous{},
       {}},
      {"one-hot member out of range", 0.0, bad_member, kCells, {}, policy::Continuous{}, {}},
  };
  for (const DomainCase& c : cases) EXPECT_THROW(run_case(c), InternalError) << c.name;
}

TEST(Domains, ConditionPointsSplitCells) {
  // Splits x <= 2 and x <= 5 give (-inf, 2], (2, 5], (5, inf); x < 7 and x <= 7 add [7, 7].
  const Ensemble model = stumps({{2, false}, {5, false}, {7, true}, {7, false}});
  // Each condition value becomes an implication on feature 0, which the cell builder turns into a
  // point cell.
  auto cells_for = [&](std::vector<double> conds) {
    auto cs = one_feature();
    for (double o : conds) cs.implications.push_back({0, o, 0, 1.0});
    return build_cells_with_condition_points(cs, model).at(0);
  };
  // These are the cells from the splits alone: the < and <= splits at 7 make [7, 7] a point
  // between two open cells.
  const CellPartition plain = {open_closed(-kInf, 2), open_closed(2, 5), open_open(5, 7),
                               closed_closed(7, 7), open_open(7, kInf)};
  auto expect_cells = [](const CellPartition& got, const CellPartition& want, const char* name) {
    ASSERT_EQ(got.size(), want.size()) << name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(same(got[i].lo, want[i].lo) && same(got[i].hi, want[i].hi) &&
                  got[i].lo_open == want[i].lo_open && got[i].hi_open == want[i].hi_open)
          << name << " cell " << i;
    }
  };
  // 3 lies inside (2, 5], which splits into (2, 3), [3, 3] and (3, 5].
  expect_cells(cells_for({3}),
               {open_closed(-kInf, 2), open_open(2, 3), closed_closed(3, 3), open_closed(3, 5),
                open_open(5, 7), closed_closed(7, 7), open_open(7, kInf)},
               "3 splits (2, 5]");
  // Repeated and unsorted values give the same cells as sorted unique ones.
  expect_cells(cells_for({4, 3, 3}),
               {open_closed(-kInf, 2), open_open(2, 3), closed_closed(3, 3), open_open(3, 4),
                closed_closed(4, 4), open_closed(4, 5), open_open(5, 7), closed_closed(7, 7),
                open_open(7, kInf)},
               "two values in one cell, any order");
  // 5 is the closed right end of (2, 5], so that cell becomes (2, 5) and [5, 5].
  expect_cells(cells_for({5}),
               {open_closed(-kInf, 2), open_open(2, 5), closed_closed(5, 5), open_open(5, 7),
                closed_closed(7, 7), open_open(7, kInf)},
               "a closed end becomes a point");
  // 7 is already a point, and NaN or infinite values add no cell.
  expect_cells(cells_for({7, kNan, kInf, -kInf}), plain, "point, NaN and infinities: no change");
  // A condition on a feature the ensembles lack ends the call, whatever its value.
  for (double o : {3.0, kNan, kInf}) {
    // Feature 1 exists in the set, but the stumps split only feature 0.
    ConstraintSet cs;
    cs.n_features = 2;
    cs.implications.push_back({1, o, 0, 1.0});
    EXPECT_THROW(build_cells_with_condition_points(cs, model), InternalError) << o;
  }
}

// Candidates go to the consequent feature, so feature 1 collects 3, -0.0, 0.0 and 3, and the
// equality 2 * x = 5 adds 2.5; after sorting and removing duplicates, three remain.
TEST(Domains, ConstraintCandidatesSortedUnique) {
  auto cs = one_feature();
  cs.n_features = 2;
  cs.implications = {{0, 1, 1, 3.0}, {0, 2, 1, -0.0}, {0, 3, 1, 0.0}, {0, 4, 1, 3.0}};
  cs.linear.push_back({{1}, {2.0}, 2, 5.0, 0});   // equality: 2.5
  cs.linear.push_back({{1}, {2.0}, 0, 99.0, 0});  // inequality: no candidate
  const ConstraintCandidates c = collect_constraint_candidates(cs);
  ASSERT_EQ(c[1].size(), 3u);
  EXPECT_TRUE(std::signbit(c[1][0]));  // the first of -0.0 and +0.0 stays
  EXPECT_EQ(c[1][1], 2.5);
  EXPECT_EQ(c[1][2], 3.0);
  // Conditions on feature 0 give it no candidates.
  EXPECT_TRUE(c[0].empty());
}

TEST(Domains, ExactBoundsFoldOneTermInequalities) {
  auto cs = one_feature();
  cs.n_features = 4;
  cs.linear.push_back({{0}, {3.0}, 0, 1e10, 0});  // x0 <= 1e10 / 3, as the row tests it
  cs.linear.push_back({{1}, {-0.5}, 1, 2.0, 0});  // x1 <= -4
  cs.linear.push_back({{2}, {0.0}, 1, 2.0, 0});   // no bound from a zero coefficient
  cs.linear.push_back({{3}, {1.0}, 2, 2.0, 0});   // equalities are candidates, not bounds
  const std::vector<double> x{0, 0, 0, 0};
  const FeatureBounds b = compute_exact_bounds(cs, x);
  // hi[0] may sit a hair above 1e10 / 3, so long as the row test's tolerance still accepts it.
  EXPECT_LE(0.0 + 3.0 * b.hi[0], 1e10 + 1e-9);
  EXPECT_GT(b.hi[0], 3333333333.0);
  EXPECT_EQ(b.hi[1], -4.0);
  EXPECT_EQ(b.lo[2], -kInf);
  EXPECT_EQ(b.hi[3], kInf);
  // The constraint set's own bounds keep their rules.
  const FeatureBounds plain = compute_feature_bounds(cs, x);
  // compute_feature_bounds does not fold the linear rows.
  EXPECT_EQ(plain.hi[0], kInf);
  EXPECT_EQ(plain.hi[1], kInf);
}

TEST(Domains, ChangeCost) {
  // Feature 3 is categorical in the model; feature 2 only through blocks (isolation model).
  const std::vector<double> x{1.0, 0.0, kNan, 2.0, 0.0};
  const std::vector<double> sigma{kS, kS, kS, kS, kS}, weights{kW, kW, kW, kW, kW};
  const MissingMoveTable moves{{}, {}, {1.0, 3.0}, {}, {}};
  const std::vector<std::uint32_t> card{0, 0, 0, 5, 0};
  // Worked through the row: feature 0 moves from 1 to 3 for 4.5, and feature 1 stays at 0. Feature
  // 2 leaves missing at kFrom = 6.5. Feature 3 is categorical with cardinality 5, so 2 to 4 costs
  // kFlat = 2.5. Feature 4 moves from 0 to 3 for 6.5. want adds these terms in that order from
  // 0.0, so the comparison is exact.
  const CostModel m{x, sigma, weights, kLam, moves, card};
  EXPECT_EQ(compute_change_cost(m, x), 0.0);
  // -0.0 at feature 1 equals 0.0, and NaN at feature 2 matches the missing factual, so nothing is
  // charged.
  EXPECT_EQ(compute_change_cost(m, std::vector<double>{1.0, -0.0, kNan, 2.0, 0.0}), 0.0);
  const std::vector<double> row{3.0, 0.0, 4.0, 4.0, 3.0};
  const double want = (((0.0 + cost_of(1, 3)) + kFrom) + kFlat) + cost_of(0, 3);
  EXPECT_EQ(compute_change_cost(m, row), want);
  // A row shorter than x throws.
  EXPECT_THROW(compute_change_cost(m, std::vector<double>{1.0}), InternalError);

  // In the domains the move costs what the change cost charges: the flat rate where the model
  // is categorical, the distance where only the isolation model is.
  for (const std::uint32_t model_card : {5u, 0u}) {
    // From factual 0, block {3, 4} offers 3, which is last in the domain both at the flat 2.5 and
    // at the distance cost 6.5.
    const DomainCase c{"",      0.0, one_feature(), {open_open(-kInf, kInf)},
                       kBlocks, policy::Continuous{}, {}, model_card};
    const Domain d = run_case(c);
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d.back().value, 3.0);
    const std::vector<double> x0{0.0}, s0{kS}, w0{kW}, row0{3.0};
    const std::vector<std::uint32_t> card0{model_card};
    const CostModel one{x0, s0, w0, kLam, moves, card0};
    EXPECT_EQ(d.back().cost, compute_change_cost(one, row0));
    EXPECT_EQ(d.back().cost, model_card != 0 ? kFlat : cost_of(0, 3));
  }
}

TEST(Domains, LocateBlockFindsCodesOnly) {
  // Block 1 holds the largest 32-bit code. Any value that is not exactly a listed code, NaN
  // included, gets 2, the block count, while -0.0 maps to block 0.
  const FeatureBlocks blocks = {{0, 1}, {4294967295u}};
  const struct {
    double v;
    std::size_t want;
  } cases[] = {
      {0.0, 0},    {-0.0, 0}, {1.0, 0},          {4294967295.0, 1}, {kNan, 2},
      {-3.0, 2},   {-0.5, 2}, {1.9, 2},          {1e-300, 2},       {2.0, 2},
      {2.5e-9, 2}, {kInf, 2}, {4294967296.0, 2}, {1e300, 2},        {-kInf, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(locate_block(blocks, c.v), c.want) << c.v;
}

TEST(Domains, GridTiesFollowTheInterpreterSetOrder) {
  // NaN factual, so the unsnapped value is 0.0 and g and g - step tie; the expected value is
  // the first of sorted(set(candidates), key=abs) as CPython computes it.
  const struct {
    double step, anchor, want;
  } cases[] = {
      {0.2, 0.1, 0.1},     {2.0, 1.0, 1.0},    {0.5, 0.25, 0.25}, {6.0, 3.0, 3.0},
      {1e-3, 5e-4, -5e-4}, {10.0, -5.0, -5.0}, {3.0, 1.5, 1.5},   {0.3, 0.15, 0.15},
      {1.7, 0.3, 0.3},     {0.1, 0.05, 0.05},  {7.0, -3.5, 3.5},
  };
  const CellPartition cells = {open_closed(-kInf, -100), open_open(-100, 100),
                               closed_open(100, kInf)};
  for (const auto& c : cases) {
    // NaN factual with a move, so cell 1, (-100, 100), gets a grid representative snapped from 0.
    const DomainCase dc{
        "", kNan, with_move(one_feature()), cells, {}, policy::Grid{c.step, c.anchor}, {}};
    const Domain d = run_case(dc);
    bool found = false;
    for (const DomainState& s : d) {
      // Only the state in cell 1 is checked.
      if (s.cell_idx != 1) continue;
      found = true;
      EXPECT_EQ(s.value, c.want) << "step " << c.step << " anchor " << c.anchor;
      EXPECT_EQ(s.snapped, 1);
    }
    EXPECT_TRUE(found) << "step " << c.step;
  }
}

TEST(Domains, GeneratedNumericDomainsKeepTheirInvariants) {
  // Random splits, bounds, factual values, candidates and policies on one feature; every
  // general-case domain must be sorted, in bounds, in the right cells, priced by the cost model,
  // with at most one representative per cell and one per cell that needs one.
  std::mt19937 rng(7);
  const double pool[] = {-2.0, -1.0, 0.0, 0.5, 1.0, 2.5, 3.0};
  const double xs[] = {kNan, -3.0, -1.0, 0.0, 0.7, 1.0, 2.5, 4.0};
  const double ends[] = {kNan, -1.5, 0.0, 1.0, 2.7};
  auto pick = [&](auto& arr) { return arr[rng() % std::size(arr)]; };
  for (int trial = 0; trial < 400; ++trial) {
    std::vector<std::pair<double, bool>> splits;
    for (int k = 0, n = int(rng() % 5); k < n; ++k) splits.push_back({pick(pool), rng() % 2 == 0});
    const Ensemble model = stumps(splits);
    ConstraintSet cs = one_feature();
    // ends includes NaN, and two draws may give a crossed range.
    if (rng() % 2) cs.ranges.push_back({0, pick(ends), pick(ends)});
    if (rng() % 2) cs.missing_moves.push_back({0, 1.0, 3.0});
    // Implications with condition 9 on feature 0 make pool values candidates and add 9 as a
    // condition point.
    for (int k = 0, n = int(rng() % 3); k < n; ++k)
      cs.implications.push_back({0, 9.0, 0, pick(pool)});
    const ValuePolicy policies[] = {policy::Continuous{}, policy::Integer{},
                                    policy::Grid{0.5, 0.25}};
    const ValuePolicy policy = policies[rng() % 3];
    const double v = pick(xs);
    // Cells come from the random splits plus the condition points.
    const std::vector<CellPartition> cells = build_cells_with_condition_points(cs, model);
    const std::vector<double> x{v}, sigma{kS}, weights{kW};
    const std::vector<FeatureBlocks> blocks{{}};
    const std::vector<std::uint32_t> card{0};
    const Domain d =
        build_domains(cells, x, cs, sigma, weights, kLam, {&policy, 1}, blocks, card).at(0);
    // The exact bounds give the range that every present value must lie in.
    const FeatureBounds b = compute_exact_bounds(cs, x);
    const double lo = b.lo[0], hi = b.hi[0];
    // Skip a bound that pins one value, and a NaN factual with no move; the checks below are for
    // the general case.
    if (lo == hi || (std::isnan(v) && cs.missing_moves.empty())) continue;
    const std::string where = "trial " + std::to_string(trial) + ": " + show(d);
    const CellPartition& part = cells[0];
    std::vector<int> per_cell(part.size(), 0);
    const ConstraintCandidates cands = collect_constraint_candidates(cs);
    for (std::size_t k = 0; k < d.size(); ++k) {
      const DomainState& s = d[k];
      if (k > 0) {
        // No state may sort before its predecessor.
        EXPECT_FALSE(domain_less_for_test(s, d[k - 1])) << where;
      }
      if (s.is_nan) {
        EXPECT_EQ(s.cell_idx, part.size()) << where;
        continue;
      }
      EXPECT_TRUE(lo <= s.value && s.value <= hi) << where;
      ASSERT_LT(s.cell_idx, part.size()) << where;
      EXPECT_TRUE(cell_contains(part[s.cell_idx], s.value)) << where;
      // The cost is 0 at the factual, kFrom when leaving missing, and otherwise the distance cost.
      EXPECT_TRUE(same(s.cost, s.value == v    ? 0.0
                               : std::isnan(v) ? kFrom
                                               : cost_of(v, s.value)))
          << where;
      // No value appears twice.
      for (std::size_t m = 0; m < k; ++m) EXPECT_FALSE(d[m].value == s.value) << where;
      const bool candidate = std::find(cands[0].begin(), cands[0].end(), s.value) != cands[0].end();
      // States that are neither candidates nor the factual are cell representatives; each cell may
      // hold at most one.
      if (!candidate && s.value != v) ++per_cell[s.cell_idx];
    }
    for (std::size_t j = 0; j < part.size(); ++j) {
      EXPECT_LE(per_cell[j], 1) << where;
      Cell c = part[j];
      // Clip the cell to the bounds; a clipped end becomes closed because the bound itself is
      // admissible.
      if (lo > c.lo) c = Cell{lo, c.hi, false, c.hi_open};
      if (c.hi > hi) c = Cell{c.lo, hi, c.lo_open, false};
      // A clipped cell is empty when its ends cross, or when they meet with an open end.
      const bool empty = c.lo > c.hi || (c.lo == c.hi && (c.lo_open || c.hi_open));
      // Empty cells need no state, and the factual's cell is served by the stay state.
      if (empty || cell_contains(c, v)) continue;
      const bool has_state = std::any_of(
          d.begin(), d.end(), [&](const DomainState& s) { return !s.is_nan && s.cell_idx == j; });
      // Under the continuous policy every other admissible cell needs a state; under the integer
      // policy a cell may lack one only if it holds no integer. The grid policy gets no coverage
      // check.
      if (std::holds_alternative<policy::Continuous>(policy)) {
        EXPECT_TRUE(has_state) << where << " cell " << j;
      } else if (std::holds_alternative<policy::Integer>(policy)) {
        bool has_integer = false;
        // The scan stays within [-10, 10], which is wider than every drawn split, bound and
        // factual.
        for (double k = std::ceil(std::max(c.lo, -10.0)); k <= std::min(c.hi, 10.0); ++k) {
          has_integer = has_integer || cell_contains(c, k);
        }
        if (!has_state) {
          EXPECT_FALSE(has_integer) << where << " cell " << j;
        }
      }
    }
  }
}
