// Bounds, check and repair over a ConstraintSet.
//
// Every index that comes from a record is read through a checked access, since the record is never
// validated. min and max keep the bound (their first operand) unless the other value is strictly
// smaller or greater: a NaN operand leaves the bound alone and ties keep the bound's sign of zero.
// Whether a feature has a missing-move record is asked per feature; the batch forms answer it from
// a table built once per call, the single-row forms by scanning the records, and only for a
// feature whose missingness differs from the factual row.
#include "constraints/constraint_set.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "support/bitset.hpp"
#include "support/errors.hpp"
#include "support/float_util.hpp"
#include "support/pool.hpp"

namespace vorqel {
namespace {

template <class T>
T get(std::span<T> s, std::size_t i) {
  if (i >= s.size()) throw_index_error(i, s.size());
  return s[i];
}

template <class T>
T& ref(std::span<T> s, std::size_t i) {
  if (i >= s.size()) throw_index_error(i, s.size());
  return s[i];
}

template <class T>
const T& get(const std::vector<T>& v, std::size_t i) {
  return at_checked(v, i);
}

double max_keep(double bound, double v) {
  return v > bound ? v : bound;
}
double min_keep(double bound, double v) {
  return v < bound ? v : bound;
}

// Answers "does feature f have a missing-move record"; a null table means scan the records.
struct MissingLookup {
  const ConstraintSet& cs;
  const std::uint8_t* table;  // per feature < n_features, or null

  bool has(std::size_t f) const {
    if (table != nullptr) return table[f] != 0;
    for (const MissingMove& m : cs.missing_moves) {
      if (m.idx == f) return true;
    }
    return false;
  }
};

std::vector<std::uint8_t> missing_table(const ConstraintSet& cs) {
  std::vector<std::uint8_t> table(cs.n_features, 0);
  for (const MissingMove& m : cs.missing_moves) {
    if (m.idx < table.size()) table[m.idx] = 1;
  }
  return table;
}

bool check_row_impl(const ConstraintSet& cs, std::span<const double> row, std::span<const double> x,
                    std::span<const double> lo, std::span<const double> hi, MissingLookup missing) {
  const std::size_t nf = cs.n_features;
  // The first loops run unchecked over the prefix every list holds; past it, checked reads
  // throw at the first missing position, as a plain checked loop would.
  const std::size_t bounded = std::min({nf, row.size(), lo.size(), hi.size()});
  for (std::size_t f = 0; f < bounded; ++f) {
    double v = row[f];
    if (!(lo[f] <= v && v <= hi[f]) && !std::isnan(v)) return false;
  }
  for (std::size_t f = bounded; f < nf; ++f) {
    double v = get(row, f);
    if (!std::isnan(v) && !(get(lo, f) <= v && v <= get(hi, f))) return false;
  }
  const std::size_t known = std::min(nf, x.size());
  for (std::size_t f = 0; f < known; ++f) {
    if (std::isnan(row[f]) != std::isnan(x[f]) && !missing.has(f)) return false;
  }
  for (std::size_t f = known; f < nf; ++f) {
    if (std::isnan(row[f]) != std::isnan(get(x, f)) && !missing.has(f)) return false;
  }
  for (const LinearConstraint& lc : cs.linear) {
    if (!linear_row_holds(lc, row)) return false;
  }
  for (const Implication& imp : cs.implications) {
    if (get(row, imp.cond_idx) == imp.cond_val && !(get(row, imp.cons_idx) == imp.cons_val)) {
      return false;
    }
  }
  for (const OneHotGroup& g : cs.one_hot) {
    if (g.members.empty()) return false;
    double sum = 0.0;
    for (std::uint32_t m : g.members) sum += get(row, m);
    if (!(sum == 1.0)) return false;
  }
  for (const AllowedCategories& ac : cs.allowed_categories) {
    double v = get(row, ac.idx);
    if (std::isnan(v)) continue;
    if (!holds_category(ac.words, v)) return false;
  }
  return true;
}

// The order-pair shape row[a] <= row[b]: op 0, rhs 0, coefficients +1 and -1 in either order.
bool order_pair(const LinearConstraint& lc, std::uint32_t& a, std::uint32_t& b) {
  if (lc.op != 0 || !(lc.rhs == 0.0) || lc.coefs.size() != 2) return false;
  const double c0 = lc.coefs[0];
  const double c1 = lc.coefs[1];
  if (c0 == 1.0 && c1 == -1.0) {
    a = get(lc.indices, 0);
    b = get(lc.indices, 1);
    return true;
  }
  if (c0 == -1.0 && c1 == 1.0) {
    a = get(lc.indices, 1);
    b = get(lc.indices, 0);
    return true;
  }
  return false;
}

void repair_linear(const LinearConstraint& lc, std::span<double> row, std::span<const double> lo,
                   std::span<const double> hi, std::span<const std::uint8_t> frozen) {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  if (order_pair(lc, a, b)) {
    double va = get(row, a);
    double vb = get(row, b);
    if (!std::isnan(va) && !std::isnan(vb)) row[a] = min_keep(vb, va);
    return;
  }
  const std::size_t n = lc.indices.size();
  bool any_nan = false;
  for (std::size_t k = 0; k < n; ++k) any_nan |= std::isnan(get(row, lc.indices[k]));
  if (any_nan || n == 0) return;

  double s = 0.0;
  for (std::size_t k = 0; k < n; ++k) s += get(lc.coefs, k) * row[lc.indices[k]];
  s = s - lc.rhs;
  bool violated;
  if (lc.op == 0) {
    violated = s > 0.0;
  } else if (lc.op == 1) {
    violated = s < 0.0;
  } else {
    violated = !(s == 0.0);
  }
  if (!violated) return;

  double total = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    std::uint32_t f = lc.indices[k];
    if (get(frozen, f) == 0 && get(hi, f) > get(lo, f)) total += lc.coefs[k] * lc.coefs[k];
  }
  if (total == 0.0) return;

  const double t = s / total;
  for (std::size_t k = 0; k < n; ++k) {
    std::uint32_t f = lc.indices[k];
    if (get(frozen, f) != 0 || get(lo, f) >= get(hi, f)) continue;
    double v = row[f] - lc.coefs[k] * t;
    // An infinite or NaN step must not make a present value missing: keep the value instead.
    if (std::isnan(v)) continue;
    row[f] = min_keep(hi[f], max_keep(lo[f], v));
  }
}

// One row of repair_rows, in place.
void repair_row(const ConstraintSet& cs, std::span<double> row, std::span<const double> x,
                std::span<const double> lo, std::span<const double> hi,
                std::span<const std::uint8_t> frozen, MissingLookup missing) {
  const std::size_t nf = cs.n_features;
  // Unchecked over the prefix every list holds, then checked reads in the original order.
  const std::size_t safe = std::min({nf, row.size(), x.size(), lo.size(), hi.size()});
  for (std::size_t f = 0; f < safe; ++f) {
    double v = row[f];
    if (std::isnan(x[f]) != std::isnan(v) && !missing.has(f)) {
      v = x[f];
      row[f] = v;
      if (std::isnan(v)) continue;
    }
    if (!std::isnan(v)) row[f] = min_keep(hi[f], max_keep(lo[f], v));
  }
  for (std::size_t f = safe; f < nf; ++f) {
    double& v = ref(row, f);
    // Where missingness already agrees with x, the record makes no difference, so it is only
    // looked up on a disagreement. A feature with a record never reads x.
    if (f < x.size() ? std::isnan(x[f]) != std::isnan(v) : !missing.has(f)) {
      if (!missing.has(f)) {
        double xf = get(x, f);
        v = xf;
        if (std::isnan(xf)) continue;
      }
    }
    if (!std::isnan(v)) v = min_keep(get(hi, f), max_keep(get(lo, f), v));
  }

  for (const AllowedCategories& ac : cs.allowed_categories) {
    if (ac.words.empty()) continue;
    double& v = ref(row, ac.idx);
    if (std::isnan(v) || holds_category(ac.words, v)) continue;
    for (std::size_t i = 0; i < ac.words.size(); ++i) {
      if (ac.words[i] != 0) {
        v = static_cast<double>(64 * i + static_cast<std::size_t>(std::countr_zero(ac.words[i])));
        break;
      }
    }
  }

  for (int pass = 0; pass < 3; ++pass) {
    for (const LinearConstraint& lc : cs.linear) repair_linear(lc, row, lo, hi, frozen);
  }

  for (const Implication& imp : cs.implications) {
    if (get(row, imp.cond_idx) == imp.cond_val) ref(row, imp.cons_idx) = imp.cons_val;
  }

  for (const OneHotGroup& g : cs.one_hot) {
    std::uint32_t winner = get(g.members, 0);
    double best = -kInf;
    for (std::uint32_t m : g.members) {
      double v = get(row, m);
      if (std::isnan(v)) v = -1.0;
      if (v > best) {
        best = v;
        winner = m;
      }
    }
    for (std::uint32_t m : g.members) row[m] = 0.0;
    row[winner] = 1.0;
  }
}

}  // namespace

std::optional<double> pinned_value(const LinearConstraint& lc) {
  if (lc.indices.size() != 1 || lc.op != 2) return std::nullopt;
  return lc.rhs / at_checked(lc.coefs, 0);
}

bool linear_row_holds(const LinearConstraint& lc, std::span<const double> row) {
  double sum = 0.0;
  bool nan_term = false;
  for (std::size_t k = 0; k < lc.indices.size(); ++k) {
    double p = get(lc.coefs, k) * get(row, lc.indices[k]);
    nan_term |= std::isnan(p);
    sum += p;
  }
  // A NaN product is a missing term, settled by the policy; a NaN sum (inf - inf) is not.
  if (nan_term) return lc.nan_policy == 0;
  if (lc.op == 0) return sum <= lc.rhs + kLinearTolerance;
  if (lc.op == 1) return sum >= lc.rhs - kLinearTolerance;
  return std::fabs(sum - lc.rhs) <= kLinearTolerance;
}

FeatureBounds compute_feature_bounds(const ConstraintSet& cs, std::span<const double> x) {
  const std::size_t nf = cs.n_features;
  FeatureBounds b;
  b.lo.assign(nf, -kInf);
  b.hi.assign(nf, kInf);
  b.frozen.assign(nf, 0);
  for (std::uint32_t f : cs.freeze) {
    double xf = get(x, f);
    double& lo = at_checked(b.lo, f);
    lo = max_keep(lo, xf);
    b.hi[f] = min_keep(b.hi[f], xf);
    b.frozen[f] = 1;
  }
  for (const RangeBound& r : cs.ranges) {
    double& lo = at_checked(b.lo, r.idx);
    lo = max_keep(lo, r.lo);
    b.hi[r.idx] = min_keep(b.hi[r.idx], r.hi);
  }
  for (const FixedValue& e : cs.equals) {
    double& lo = at_checked(b.lo, e.idx);
    lo = max_keep(lo, e.val);
    b.hi[e.idx] = min_keep(b.hi[e.idx], e.val);
  }
  for (const MonotoneRule& m : cs.monotone) {
    double xf = get(x, m.idx);
    if (m.dir <= 0) {
      double& hi = at_checked(b.hi, m.idx);
      hi = min_keep(hi, xf);
    } else {
      double& lo = at_checked(b.lo, m.idx);
      lo = max_keep(lo, xf);
    }
  }
  return b;
}

bool check_row(const ConstraintSet& cs, std::span<const double> row, std::span<const double> x,
               std::span<const double> lo, std::span<const double> hi) {
  return check_row_impl(cs, row, x, lo, hi, MissingLookup{cs, nullptr});
}

std::vector<std::uint8_t> check_rows(const ConstraintSet& cs, std::span<const double> rows,
                                     std::size_t n_rows, std::span<const double> x, bool parallel) {
  const FeatureBounds b = compute_feature_bounds(cs, x);
  const std::vector<std::uint8_t> table = missing_table(cs);
  const MissingLookup missing{cs, table.data()};
  const std::size_t nf = cs.n_features;
  std::vector<std::uint8_t> result(n_rows, 0);
  auto one = [&](std::size_t r) {
    // A short list leaves the last rows short; their first missing position throws.
    std::size_t begin = r * nf < rows.size() ? r * nf : rows.size();
    std::size_t len = rows.size() - begin < nf ? rows.size() - begin : nf;
    result[r] = check_row_impl(cs, rows.subspan(begin, len), x, b.lo, b.hi, missing) ? 1 : 0;
  };
  if (parallel) {
    parallel_for_index(n_rows, one);
  } else {
    for (std::size_t r = 0; r < n_rows; ++r) one(r);
  }
  return result;
}

void repair_rows_into(const ConstraintSet& cs, std::span<const double> in, std::span<double> out,
                      std::span<const double> x, bool parallel) {
  if (out.size() != in.size()) throw InternalError("repair output of the wrong size");
  const FeatureBounds b = compute_feature_bounds(cs, x);
  const std::size_t nf = cs.n_features;
  if (nf == 0) {
    throw InternalError(parallel ? "chunk_size must not be zero" : "chunk size must be non-zero");
  }
  const std::vector<std::uint8_t> table = missing_table(cs);
  const MissingLookup missing{cs, table.data()};
  auto chunk = [&](std::size_t begin, std::size_t end) {
    if (in.data() != out.data())
      std::copy(in.begin() + begin, in.begin() + end, out.begin() + begin);
    repair_row(cs, out.subspan(begin, end - begin), x, b.lo, b.hi, b.frozen, missing);
  };
  if (parallel) {
    parallel_for_chunks(out.size(), nf, chunk);
  } else {
    for (std::size_t begin = 0; begin < out.size(); begin += nf) {
      chunk(begin, begin + nf < out.size() ? begin + nf : out.size());
    }
  }
}

void repair_rows(const ConstraintSet& cs, std::span<double> rows, std::span<const double> x,
                 bool parallel) {
  repair_rows_into(cs, rows, rows, x, parallel);
}

}  // namespace vorqel
