/*
 * Tests the constraint checks and repairs on small hand-built constraint sets. Each case builds a
 * ConstraintSet and runs a row through check_rows or repair_rows, the batch forms that take a flat
 * row-major buffer and a parallel flag. The result is compared with a wanted verdict, or with the
 * wanted values bit for bit. check1 also runs check_row with bounds from compute_feature_bounds,
 * so the two check paths must agree on every case. Later tests cover the repair's fixed pass
 * count, agreement between parallel and sequential runs, and the errors raised on malformed input.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "constraints/constraint_set.hpp"
#include "support/errors.hpp"

using namespace vorqel;

namespace {

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// One row through the batch form, checked against the single-row form on the same row.
bool check1(const ConstraintSet& cs, std::vector<double> row, const std::vector<double>& x) {
  // The false argument selects the sequential path; the result holds one byte per row, nonzero
  // when the row passes.
  bool batch = check_rows(cs, row, 1, x, false)[0] != 0;
  // check_row takes precomputed per-feature bounds, so they come from the same x the batch form
  // got; a mismatch is reported, but the batch verdict is still returned.
  FeatureBounds b = compute_feature_bounds(cs, x);
  EXPECT_EQ(check_row(cs, row, x, b.lo, b.hi), batch);
  return batch;
}

// The row is taken by value, so repair_rows edits this copy in place on the sequential path and
// the caller's row stays as it was.
std::vector<double> repair1(const ConstraintSet& cs, std::vector<double> row,
                            const std::vector<double>& x) {
  repair_rows(cs, row, x, false);
  return row;
}

// As the CheckRow cases show, op 0 is <=, 1 is >= and 2 is ==. With policy 0 a term that comes out
// NaN lets the row pass; with policy 1 it fails the row.
LinearConstraint linear(std::vector<std::uint32_t> idx, std::vector<double> coefs, std::uint8_t op,
                        double rhs, std::uint8_t policy = 0) {
  return LinearConstraint{std::move(idx), std::move(coefs), op, rhs, policy};
}

// Compares bit patterns, so 0.0 and -0.0 differ and a NaN matches only a NaN with the same bits;
// the repair cases rely on this to test signs of zero.
void expect_bits(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(want[i]))
        << "position " << i << ": got " << got[i] << ", want " << want[i];
  }
}

}  // namespace

// Worked through: feature 0 is frozen at its x of 2, so lo = hi = 2. Feature 1 is frozen too, but
// its x is NaN, which leaves (-inf, inf) with the frozen flag still set. Feature 2's NaN lower
// operand does not spoil lo, which takes 1; hi takes min(4, 9), and then monotone direction 0 caps
// it at x = 3. Feature 3's equality pins 7 over the direction-1 floor of 6. Feature 4's range 5 >
// 1 is kept crossed, not swapped.
TEST(FeatureBounds, OrderAndNanOperands) {
  ConstraintSet cs;
  cs.n_features = 5;
  cs.freeze = {0, 1};
  cs.ranges = {{2, kNan, 4.0}, {2, 1.0, 9.0}, {4, 5.0, 1.0}};
  cs.equals = {{3, 7.0}};
  cs.monotone = {{2, 0}, {3, 1}};
  FeatureBounds b = compute_feature_bounds(cs, std::vector<double>{2.0, kNan, 3.0, 6.0, 0.0});
  expect_bits(b.lo, {2.0, -kInf, 1.0, 7.0, 5.0});
  expect_bits(b.hi, {2.0, kInf, 3.0, 7.0, 1.0});
  EXPECT_EQ(b.frozen, (std::vector<std::uint8_t>{1, 1, 0, 0, 0}));
}

// Each case is a two-feature set, a row, the factual x and the wanted verdict; with builds each
// set from a filler, so every case starts from an empty set.
TEST(CheckRow, Cases) {
  struct Case {
    std::string name;
    ConstraintSet cs;
    std::vector<double> row;
    std::vector<double> x;
    bool want;
  };
  auto with = [](auto fill) {
    ConstraintSet cs;
    cs.n_features = 2;
    fill(cs);
    return cs;
  };
  // lin makes a single linear row the set's only constraint.
  auto lin = [&](LinearConstraint lc) { return with([&](ConstraintSet& c) { c.linear = {lc}; }); };
  // Word 4 sets only bit 2, so feature 0 allows code 2 alone. Code 0 is not set, 2.5, -1 and inf
  // are no codes, 64 lies past the one 64-bit word, and a missing value passes.
  auto cats = with([](ConstraintSet& c) { c.allowed_categories = {{0, {4}}}; });
  // In the linear cases, a <= row with rhs 1 accepts an excess of 1e-9 and rejects 2e-9. A term of
  // 0 * inf is a NaN term, which policy 0 lets pass, while inf + -inf only makes the sum NaN and
  // fails. A row with no terms sums to 0, so 0 >= 0.5 fails.
  std::vector<Case> cases = {
      {"frozen keeps the factual value",
       with([](auto& c) { c.freeze = {0}; }),
       {1.0, 0},
       {1.0, 0},
       true},
      {"frozen moved", with([](auto& c) { c.freeze = {0}; }), {1.5, 0}, {1.0, 0}, false},
      {"frozen with a missing move may go missing",
       with([](auto& c) {
         c.freeze = {0};
         // A missing-move record on feature 0 lets the frozen feature become missing; without a
         // record, a NaN where x has a value fails, as the next case shows.
         c.missing_moves = {{0, 1, 1}};
       }),
       {kNan, 0},
       {1.0, 0},
       true},
      {"missing without a record", with([](auto&) {}), {kNan, 0}, {1.0, 0}, false},
      {"present where x is missing", with([](auto&) {}), {1.0, 0}, {kNan, 0}, false},
      {"crossed range",
       with([](auto& c) {
         // A crossed range with lo 5 above hi 1 admits no value, not even the factual 3.
         c.ranges = {{0, 5, 1}};
       }),
       {3.0, 0},
       {3.0, 0},
       false},
      {"le within tolerance", lin(linear({0}, {1}, 0, 1.0)), {1.0 + 1e-9, 0}, {0, 0}, true},
      {"le beyond tolerance", lin(linear({0}, {1}, 0, 1.0)), {1.0 + 2e-9, 0}, {0, 0}, false},
      {"ge", lin(linear({0, 1}, {1, 1}, 1, 3.0)), {1.0, 1.0}, {0, 0}, false},
      {"eq", lin(linear({0, 1}, {1, -2}, 2, 0.0)), {2.0, 1.0}, {0, 0}, true},
      {"NaN term, policy 0", lin(linear({0}, {1}, 0, 0.0, 0)), {kNan, 0}, {kNan, 0}, true},
      {"NaN term, policy 1", lin(linear({0}, {1}, 0, 0.0, 1)), {kNan, 0}, {kNan, 0}, false},
      {"zero times infinity is a NaN term",
       lin(linear({0, 1}, {0, 1}, 0, 0.0, 0)),
       {kInf, 5.0},
       {0, 0},
       true},
      {"inf - inf is a NaN sum, not a NaN term",
       lin(linear({0, 1}, {1, 1}, 0, 0.0, 0)),
       {kInf, -kInf},
       {0, 0},
       false},
      {"no terms compares zero", lin(linear({}, {}, 1, 0.5)), {0, 0}, {0, 0}, false},
      {"implication holds",
       with([](auto& c) {
         // When feature 0 equals 1, feature 1 must equal 2: the row {1, 2} holds it and {1, 3}
         // breaks it.
         c.implications = {{0, 1.0, 1, 2.0}};
       }),
       {1.0, 2.0},
       {0, 0},
       true},
      {"implication broken",
       with([](auto& c) {
         c.implications = {{0, 1.0, 1, 2.0}};
       }),
       {1.0, 3.0},
       {0, 0},
       false},
      {"one-hot tests only the sum",
       with([](auto& c) {
         // Only the group's sum is tested: 0.25 + 0.75 is 1, so fractional members pass.
         c.one_hot = {{{0, 1}}};
       }),
       {0.25, 0.75},
       {0, 0},
       true},
      {"one-hot NaN member",
       with([](auto& c) {
         // A NaN member fails the group even though x is missing there too.
         c.one_hot = {{{0, 1}}};
       }),
       {kNan, 1.0},
       {kNan, 0},
       false},
      {"empty one-hot group", with([](auto& c) { c.one_hot = {{}}; }), {0, 0}, {0, 0}, false},
      {"allowed code", cats, {2.0, 0}, {0, 0}, true},
      {"fractional code", cats, {2.5, 0}, {0, 0}, false},
      {"code not set", cats, {0.0, 0}, {0, 0}, false},
      {"negative code", cats, {-1.0, 0}, {0, 0}, false},
      {"infinite code", cats, {kInf, 0}, {0, 0}, false},
      {"code beyond the words", cats, {64.0, 0}, {0, 0}, false},
      {"missing code passes", cats, {kNan, 0}, {kNan, 0}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(check1(c.cs, c.row, c.x), c.want) << c.name;
}

// Same layout as the check cases, but with three features and the wanted repaired row, compared
// bit for bit.
TEST(RepairRow, Cases) {
  struct Case {
    std::string name;
    ConstraintSet cs;
    std::vector<double> row;
    std::vector<double> x;
    std::vector<double> want;
  };
  auto with = [](auto fill) {
    ConstraintSet cs;
    cs.n_features = 3;
    fill(cs);
    return cs;
  };
  // In the projection case, x0 + x1 <= 1 is exceeded by 1e-9. With no tolerance and both
  // coefficients 1, each term moves down by half the excess.
  auto lin = [&](LinearConstraint lc) { return with([&](ConstraintSet& c) { c.linear = {lc}; }); };
  // Worked through some cases: missing values follow x, so a NaN row value takes x's 1 and a 5
  // where x is NaN turns NaN. Words {0, 4} set bit 2 of the second word, which is code 66, the
  // lowest allowed; an empty word or no word leaves the value as it is. The row x0 - x1 <= 0 on
  // {5, 3} sets both to 3. The == row x0 + x1 = 1 with an infinite term gives {inf, -inf}.
  std::vector<Case> cases = {
      {"missingness follows x",
       with([](auto&) {}),
       {kNan, 5.0, 1.0},
       {1.0, kNan, 2.0},
       {1.0, kNan, 1.0}},
      {"missing move keeps missingness",
       with([](auto& c) {
         // With a move record, the NaN stays NaN instead of taking x's 1.
         c.missing_moves = {{0, 1, 1}};
       }),
       {kNan, 0, 0},
       {1.0, 0, 0},
       {kNan, 0, 0}},
      {"crossed bounds leave hi",
       with([](auto& c) {
         // With crossed bounds the clamp ends at hi, so 3 becomes 1.
         c.ranges = {{0, 5, 1}};
       }),
       {3.0, 0, 0},
       {3.0, 0, 0},
       {1.0, 0, 0}},
      {"lower bound keeps its zero sign",
       with([](auto& c) {
         // Clamping 0.0 against a -0.0 lower bound yields the bound's bits.
         c.ranges = {{0, -0.0, 1}};
       }),
       {0.0, 0, 0},
       {0.0, 0, 0},
       {-0.0, 0, 0}},
      {"categories to the lowest allowed code",
       with([](auto& c) {
         c.allowed_categories = {{0, {0, 4}}, {1, {0}}, {2, {}}};
       }),
       {2.5, 7.5, 9.5},
       {0, 0, 0},
       {66.0, 7.5, 9.5}},
      {"order pair",
       lin(linear({1, 0}, {-1, 1}, 0, -0.0)),
       {5.0, 3.0, 0},
       {0, 0, 0},
       {3.0, 3.0, 0}},
      {"order pair over zeros takes b",
       lin(linear({0, 1}, {1, -1}, 0, 0.0)),
       {0.0, -0.0, 0},
       {0, 0, 0},
       {-0.0, -0.0, 0}},
      {"order pair skips NaN",
       lin(linear({0, 1}, {1, -1}, 0, 0.0)),
       {5.0, kNan, 0},
       {0, kNan, 0},
       {5.0, kNan, 0}},
      {"projection has no tolerance",
       lin(linear({0, 1}, {1, 1}, 0, 1.0)),
       {1.0 + 1e-9, 0.0, 0},
       {0, 0, 0},
       {1.0 + 1e-9 - 0.5 * (1.0 + 1e-9 - 1.0), 0.0 - 0.5 * (1.0 + 1e-9 - 1.0), 0}},
      {"only free features move",
       with([](auto& c) {
         // Feature 0 is frozen and the range pins feature 2 to 1, so only feature 1 moves: 1 + 2 *
         // x1 + 1 = 10 gives x1 = 4.
         c.freeze = {0};
         c.ranges = {{2, 1, 1}};
         c.linear = {linear({0, 1, 2}, {1, 2, 1}, 2, 10.0)};
       }),
       {1.0, 1.0, 1.0},
       {1.0, 0, 0},
       {1.0, 4.0, 1.0}},
      {"no free feature leaves it violated",
       with([](auto& c) {
         c.freeze = {0};
         // The >= row reaches only the frozen feature, so 1 stays below 10 and the row stays
         // violated.
         c.linear = {linear({0}, {1}, 1, 10.0)};
       }),
       {1.0, 0, 0},
       {1.0, 0, 0},
       {1.0, 0, 0}},
      {"projection is clamped",
       with([](auto& c) {
         c.ranges = {{0, 0, 2}};
         // The projection would raise x0 to 10, but the range clamps it to 2.
         c.linear = {linear({0}, {1}, 1, 10.0)};
       }),
       {1.0, 0, 0},
       {1.0, 0, 0},
       {2.0, 0, 0}},
      {"infinite value keeps every feature present",
       lin(linear({0, 1}, {1, 1}, 2, 1.0)),
       {kInf, 2.0, 0},
       {0, 0, 0},
       {kInf, -kInf, 0}},
      {"NaN coefficient keeps values",
       lin(linear({0, 1}, {kNan, 1}, 2, 1.0)),
       {3.0, 2.0, 0},
       {0, 0, 0},
       {3.0, 2.0, 0}},
      {"infinite coefficient",
       lin(linear({0, 1}, {kInf, 1}, 0, 1.0)),
       {3.0, 2.0, 0},
       {0, 0, 0},
       {3.0, 2.0, 0}},
      {"implications chain unclamped",
       with([](auto& c) {
         c.ranges = {{1, 0, 1}};
         // The first implication sets x1 to 5 despite its range [0, 1]. That 5 then fires the
         // second implication, which sets x2 to 7, and no clamp follows.
         c.implications = {{0, 1.0, 1, 5.0}, {1, 5.0, 2, 7.0}};
       }),
       {1.0, 0, 0},
       {0, 0, 0},
       {1.0, 5.0, 7.0}},
      {"one-hot first maximum wins",
       with([](auto& c) {
         // 0.7 ties between members 1 and 2, and the first of them wins: it becomes 1 and the rest
         // become 0.
         c.one_hot = {{{0, 1, 2}}};
       }),
       {0.3, 0.7, 0.7},
       {0, 0, 0},
       {0, 1, 0}},
      {"one-hot NaN counts as -1",
       with([](auto& c) {
         c.one_hot = {{{0, 1}}};
         // The NaN member counts as -1, which is above -2, so it wins and becomes 1.
         c.missing_moves = {{0, 1, 1}};
       }),
       {kNan, -2.0, 0},
       {0, 0, 0},
       {1, 0, 0}},
      {"one-hot all -inf picks the first",
       with([](auto& c) {
         // Both members are -inf, so neither beats the other and the first is set.
         c.one_hot = {{{1, 2}}};
       }),
       {0, -kInf, -kInf},
       {0, 0, 0},
       {0, 1, 0}},
      {"later group wins a shared member",
       with([](auto& c) {
         // Group one makes feature 1 its winner at 1. Group two then compares 1 with 9, sets
         // feature 2 to 1 and sets feature 1 back to 0.
         c.one_hot = {{{0, 1}}, {{1, 2}}};
       }),
       {0, 5, 9},
       {0, 0, 0},
       {0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_bits(repair1(c.cs, c.row, c.x), c.want);
  }
}

TEST(RepairRow, ExactlyThreeLinearPasses) {
  // A chain a <= b <= c <= d, first link first: each pass carries the last value one link further.
  ConstraintSet cs;
  cs.n_features = 4;
  cs.linear = {linear({0, 1}, {1, -1}, 0, 0), linear({1, 2}, {1, -1}, 0, 0),
               linear({2, 3}, {1, -1}, 0, 0)};
  // Each link's repair sets its left end to its right end. Pass one gives {8, 7, 1, 1}, pass two
  // {7, 1, 1, 1}, and pass three {1, 1, 1, 1}.
  expect_bits(repair1(cs, {9, 8, 7, 1}, {0, 0, 0, 0}), {1, 1, 1, 1});
  cs.n_features = 5;
  cs.linear.push_back(linear({3, 4}, {1, -1}, 0, 0));
  // {9, 8, 7, 6, 1} becomes {8, 7, 6, 1, 1}, then {7, 6, 1, 1, 1}, then {6, 1, 1, 1, 1}. The
  // leading 6 shows the repair stops after three passes.
  expect_bits(repair1(cs, {9, 8, 7, 6, 1}, {0, 0, 0, 0, 0}), {6, 1, 1, 1, 1});
}

// 1000 rows of three features sit in one flat row-major buffer; the parallel and sequential forms
// must agree on the verdicts and on the repaired bits.
TEST(BatchForms, ParallelEqualsSequentialAndShortInput) {
  ConstraintSet cs;
  cs.n_features = 3;
  cs.ranges = {{0, 0, 10}};
  cs.linear = {linear({0, 1, 2}, {1, 2, 3}, 0, 4.0)};
  cs.one_hot = {{{1, 2}}};
  std::vector<double> rows;
  for (int r = 0; r < 1000; ++r) {
    rows.insert(rows.end(), {r * 0.37 - 50, std::fmod(r * 0.11, 1.5), std::fmod(r * 0.7, 2.0)});
  }
  const std::vector<double> x = {1, 0, 1};
  EXPECT_EQ(check_rows(cs, rows, 1000, x, true), check_rows(cs, rows, 1000, x, false));
  std::vector<double> a = rows;
  std::vector<double> b = rows;
  repair_rows(cs, a, x, true);
  repair_rows(cs, b, x, false);
  expect_bits(a, b);
  std::vector<double> copied(rows.size());
  // repair_rows_into writes the repairs into a separate buffer of the same size and must match the
  // in-place result.
  repair_rows_into(cs, rows, copied, x, true);
  expect_bits(copied, a);

  // Zero rows give an empty result. A buffer of 5 values cannot hold 2 rows of 3, and 5 is no
  // multiple of 3, so both calls throw.
  EXPECT_TRUE(check_rows(cs, {}, 0, x, true).empty());
  EXPECT_THROW(check_rows(cs, std::vector<double>(5, 0.0), 2, x, false), InternalError);
  std::vector<double> short_tail(5, 0.0);
  EXPECT_THROW(repair_rows(cs, short_tail, x, true), InternalError);
}

// repair_rows on a set with no features throws, and the message differs between the parallel and
// sequential paths; the test pins both texts.
TEST(BatchForms, Errors) {
  ConstraintSet zero;
  std::vector<double> none;
  for (bool parallel : {true, false}) {
    try {
      repair_rows(zero, none, {}, parallel);
      ADD_FAILURE() << "no error";
    } catch (const InternalError& e) {
      EXPECT_STREQ(e.what(),
                   parallel ? "chunk_size must not be zero" : "chunk size must be non-zero");
    }
  }
  // With no features, only the record tests run.
  zero.one_hot = {{}};
  // Two rows of zero width fit an empty buffer, and the empty one-hot group fails each of them.
  EXPECT_EQ(check_rows(zero, none, 2, {}, false), (std::vector<std::uint8_t>{0, 0}));

  ConstraintSet cs;
  cs.n_features = 2;
  cs.one_hot = {{}};
  std::vector<double> row = {0, 0};
  // An empty one-hot group makes the repair throw rather than leave the row as it is.
  EXPECT_THROW(repair_rows(cs, row, std::vector<double>{0, 0}, false), InternalError);
  cs.one_hot.clear();
  // The implication names feature 2 in a two-feature set, so both check and repair throw.
  cs.implications = {{0, 0.0, 2, 1.0}};
  EXPECT_THROW(check_rows(cs, row, 1, std::vector<double>{0, 0}, false), InternalError);
  EXPECT_THROW(repair_rows(cs, row, std::vector<double>{0, 0}, false), InternalError);
  cs.implications.clear();
  // A short x is read once the bounds test passes.
  EXPECT_THROW(check_rows(cs, row, 1, std::vector<double>{0}, false), InternalError);
  cs.ranges = {{0, 1, 2}};
  // Feature 0's value 0 lies outside [1, 2], so the row fails before x is read and no error comes.
  EXPECT_EQ(check_rows(cs, row, 1, std::vector<double>{0}, false)[0], 0);
  cs.freeze = {5};
  // A frozen index past n_features throws even when x is long enough.
  EXPECT_THROW(compute_feature_bounds(cs, std::vector<double>(10, 0.0)), InternalError);
}
