// The compiled constraints of one problem and the three operations every solver applies with them
// for a factual row x: per-feature bounds, the feasibility test of a candidate row and the repair
// of a candidate row toward feasibility, plus their batch forms over a row-major matrix.
//
// The record is filled once and never changes, so concurrent callers read it without locking.
// Nothing is validated when it is built: an index is checked where an operation reads it, and one
// that falls outside the list it is used on throws InternalError. NaN and infinities are data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vorqel {

// Feature `idx` must lie in [lo, hi]; a NaN end narrows nothing.
struct RangeBound {
  std::uint32_t idx = 0;
  double lo = 0.0;
  double hi = 0.0;
};

// Feature `idx` must equal `val`, applied as the bound pair [val, val].
struct FixedValue {
  std::uint32_t idx = 0;
  double val = 0.0;
};

// dir >= 1: the feature may only increase from its factual value; dir <= 0: only decrease.
struct MonotoneRule {
  std::uint32_t idx = 0;
  std::int8_t dir = 0;
};

// Terms coefs[k] * row[indices[k]], one per index (a feature may appear in several terms).
// op 0: sum <= rhs; op 1: sum >= rhs; any other op: sum == rhs.
// nan_policy 0: a NaN term makes the constraint hold; any other value: it fails.
struct LinearConstraint {
  std::vector<std::uint32_t> indices;
  std::vector<double> coefs;  // same length as indices
  std::uint8_t op = 0;
  double rhs = 0.0;
  std::uint8_t nan_policy = 0;
};

// When row[cond_idx] == cond_val, row[cons_idx] must equal cons_val.
struct Implication {
  std::uint32_t cond_idx = 0;
  double cond_val = 0.0;
  std::uint32_t cons_idx = 0;
  double cons_val = 0.0;
};

// The members' values must sum to exactly 1; an empty group never holds.
struct OneHotGroup {
  std::vector<std::uint32_t> members;
};

// Feature `idx` may change between a value and missing. `to` and `from` are the cost multipliers
// of a move to missing and from missing, read by the cost model; here only presence matters.
struct MissingMove {
  std::uint32_t idx = 0;
  double to = 0.0;
  double from = 0.0;
};

// Code c of feature `idx` is allowed when bit c % 64 of words[c / 64] is set; codes at or beyond
// 64 * words.size() are not allowed.
struct AllowedCategories {
  std::uint32_t idx = 0;
  std::vector<std::uint64_t> words;
};

// The slack of every linear-row test, and of the order-pair test x_a - x_b > slack that is its
// two-term case.
inline constexpr double kLinearTolerance = 1e-9;

// Whether `row` satisfies `lc`: the products summed left to right from 0.0, compared with rhs
// within kLinearTolerance. Any NaN product makes it hold under nan_policy 0 and fail otherwise
// (a NaN sum from inf - inf is no missing term and fails the comparison). Checked reads.
bool linear_row_holds(const LinearConstraint& lc, std::span<const double> row);

// The value a one-term equality row (coefs[0] * row[indices[0]] == rhs) pins its feature to,
// rhs / coefs[0]; nothing for any other row.
std::optional<double> pinned_value(const LinearConstraint& lc);

// Records keep the order they were given in; repair depends on it.
struct ConstraintSet {
  std::size_t n_features = 0;  // width of every row
  std::vector<std::uint32_t> freeze;
  std::vector<RangeBound> ranges;
  std::vector<FixedValue> equals;
  std::vector<MonotoneRule> monotone;
  std::vector<LinearConstraint> linear;
  std::vector<Implication> implications;
  std::vector<OneHotGroup> one_hot;
  std::vector<MissingMove> missing_moves;
  std::vector<AllowedCategories> allowed_categories;
};

// Per-call bounds for one factual row. No bound is ever NaN; crossed bounds (lo > hi) stay crossed.
struct FeatureBounds {
  std::vector<double> lo;            // per feature; -inf when unconstrained
  std::vector<double> hi;            // per feature; +inf when unconstrained
  std::vector<std::uint8_t> frozen;  // per feature; 1 for a feature listed in `freeze`
};

// Bounds from freeze, ranges, fixed values and monotone rules, in that order. Reads x at frozen
// and monotone features.
FeatureBounds compute_feature_bounds(const ConstraintSet& cs, std::span<const double> x);

// Whether `row` (at least n_features values) satisfies every constraint for factual row x, with
// the bounds lo and hi. Returns at the first failed test and allocates nothing.
bool check_row(const ConstraintSet& cs, std::span<const double> row, std::span<const double> x,
               std::span<const double> lo, std::span<const double> hi);

// check_row for each of n_rows consecutive rows of n_features values; entry r is 1 when row r
// satisfies the constraints. Bounds are computed once. On the pool when `parallel`.
std::vector<std::uint8_t> check_rows(const ConstraintSet& cs, std::span<const double> rows,
                                     std::size_t n_rows, std::span<const double> x, bool parallel);

// Moves each consecutive chunk of n_features values of `rows` toward feasibility, in place:
// missingness and bounds, allowed categories, three passes of linear projections, implications,
// one-hot groups; nothing is re-tested afterwards. Bounds are computed once. On the pool when
// `parallel`. n_features 0 throws InternalError.
void repair_rows(const ConstraintSet& cs, std::span<double> rows, std::span<const double> x,
                 bool parallel);
// repair_rows on a copy: `out` (as long as `in`) receives the repaired rows of `in`, each chunk
// copied by the task that repairs it, so the copy runs on the pool too.
void repair_rows_into(const ConstraintSet& cs, std::span<const double> in, std::span<double> out,
                      std::span<const double> x, bool parallel);

}  // namespace vorqel
