// Candidate domains. Per feature the states come out in production order (stay state, then per
// cell or block its value states and its representative, then the missing state) and one stable
// sort puts them into domain order.
//
// Constraint candidates are kept ascending, so the ones inside a cell are one contiguous run
// found by binary search instead of a scan of the whole list per cell. NaN candidates sort last:
// they lie in no cell, so where they sit changes nothing but keeps the sort well defined.
#include "exact/domains/domain.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "cells/partition.hpp"
#include "exact/domains/snap_order.hpp"
#include "support/bitset.hpp"
#include "support/errors.hpp"
#include "support/float_util.hpp"

namespace vorqel {
namespace {

// Ascending by plain <, NaNs last in their original order.
void sort_values(std::vector<double>& v) {
  auto mid = std::stable_partition(v.begin(), v.end(), [](double a) { return !std::isnan(a); });
  std::stable_sort(v.begin(), mid, [](double a, double b) { return a < b; });
}

bool domain_less(const DomainState& a, const DomainState& b) {
  if (a.cost < b.cost) return true;
  if (b.cost < a.cost) return false;
  if (a.cell_idx != b.cell_idx) return a.cell_idx < b.cell_idx;
  const double ka = a.is_nan ? 0.0 : a.value;
  const double kb = b.is_nan ? 0.0 : b.value;
  return ka < kb;
}

DomainState missing_state(double cost, std::size_t n) {
  return DomainState{std::numeric_limits<double>::quiet_NaN(), cost, n, 1, 0};
}

// The snapped representative of the unsnapped value r, or none.
std::optional<double> snap_value(const ValuePolicy& policy, double r, const Cell& clipped,
                                 double lo, double hi) {
  double cands[3];
  std::size_t n = 0;
  if (std::holds_alternative<policy::Integer>(policy)) {
    cands[n++] = std::floor(r);
    cands[n++] = std::ceil(r);
  } else {
    const auto& g = std::get<policy::Grid>(policy);
    double k = std::rint((r - g.anchor) / g.step);
    if (k == 0.0) k = 0.0;
    const double p = k * g.step + g.anchor;
    cands[n++] = p;
    cands[n++] = p - g.step;
    cands[n++] = g.step + p;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (cands[i] == 0.0) cands[i] = 0.0;
  }
  const SnapOrder order = order_snap_candidates(std::span<const double>(cands, n), r);
  for (double u : order) {
    if (cell_contains(clipped, u) && lo <= u && u <= hi) return u;
  }
  return std::nullopt;
}

// Inputs shared by every feature of one build_domains call.
struct DomainInputs {
  explicit DomainInputs(const FeatureBounds& b) : bounds(b) {}
  const FeatureBounds& bounds;
  std::vector<std::uint8_t> strict_missing;  // per feature of the constraint set
  std::vector<std::uint8_t> one_hot_member;
  std::vector<std::vector<double>> row_pins;  // per feature; equality row values of one-hot members
  std::vector<std::uint8_t> has_move;
  ConstraintCandidates candidates;
  MissingMoveTable moves;
  std::vector<std::vector<const AllowedCategories*>> allowed;  // per feature, every record
};

struct FeatureCost {
  double v, w, s, lam;
  MissingMoveCost move;
  bool categorical;
  double operator()(double c) const {
    return feature_change_cost(v, c, w, s, lam, move, categorical);
  }
};

void numeric_domain(Domain& out, const DomainInputs& in, std::size_t i, const CellPartition& cells,
                    std::span<const ValuePolicy> policies, const FeatureCost& cost) {
  const double v = cost.v;
  const double lo = in.bounds.lo[i];
  const double hi = in.bounds.hi[i];
  const bool strict = in.strict_missing[i] != 0;
  const bool has_move = in.has_move[i] != 0;
  const std::size_t n_cells = cells.size();
  const bool v_nan = std::isnan(v);
  if (in.bounds.frozen[i]) {
    if (v_nan) {
      out.push_back(missing_state(0.0, n_cells));
    } else {
      out.push_back(DomainState{v, 0.0, locate_cell(cells, v), 0, 0});
    }
    return;
  }
  if (lo == hi) {
    const double b = lo;
    if (!v_nan) {
      out.push_back(DomainState{b, cost(b), locate_cell(cells, b), 0, 0});
      if (has_move && !strict) out.push_back(missing_state(cost(std::nan("")), n_cells));
    } else {
      if (!strict) out.push_back(missing_state(0.0, n_cells));
      if (has_move) out.push_back(DomainState{b, cost(b), locate_cell(cells, b), 0, 0});
    }
    return;
  }
  if (v_nan && !has_move) {
    if (!strict) out.push_back(missing_state(0.0, n_cells));
    return;
  }
  const bool in_range = lo <= v && v <= hi;
  if (in_range) out.push_back(DomainState{v, 0.0, locate_cell(cells, v), 0, 0});
  const double xhat = v_nan ? 0.0 : v;
  const ValuePolicy& policy = at_checked(policies, i);
  const bool continuous = is_continuous(policy);
  const std::uint8_t snapped = continuous ? 0 : 1;
  const bool one_hot = in.one_hot_member[i] != 0;
  const std::vector<double>* cands = one_hot ? nullptr : &at_checked(in.candidates, i);
  std::size_t n_finite_cands = 0;
  if (cands) {
    n_finite_cands = static_cast<std::size_t>(
        std::find_if(cands->begin(), cands->end(), [](double e) { return std::isnan(e); }) -
        cands->begin());
  }
  for (std::size_t j = 0; j < n_cells; ++j) {
    const Cell clipped = clip_to_bounds(cells[j], lo, hi);
    if (clipped_empty(clipped)) continue;
    if (one_hot) {
      for (double c : {0.0, 1.0}) {
        if (cell_contains(clipped, c) && !(in_range && c == v)) {
          out.push_back(DomainState{c, cost(c), j, 0, 0});
        }
      }
      // An equality row pins the member as a fixed value does, and every valid row holds
      // that value, so it is offered as lo == hi offers its one value.
      for (double e : in.row_pins[i]) {
        if (e == 0.0 || e == 1.0) continue;
        if (cell_contains(clipped, e) && !(in_range && e == v)) {
          out.push_back(DomainState{e, cost(e), j, 0, 0});
        }
      }
      continue;
    }
    // The candidates inside this cell form one run of the ascending list.
    const double* first = cands->data();
    const double* last = first + n_finite_cands;
    const double* e =
        std::lower_bound(first, last, clipped.lo, [](double a, double b) { return a < b; });
    const std::size_t mark = out.size();
    for (; e != last && !(*e > clipped.hi); ++e) {
      if (cell_contains(clipped, *e) && !(in_range && *e == v)) {
        out.push_back(DomainState{*e, cost(*e), j, 0, 0});
      }
    }
    const double r = clamp_into_cell(clipped, xhat);
    if (in_range && r == v) continue;
    double u = r;
    if (!continuous) {
      const std::optional<double> s = snap_value(policy, r, clipped, lo, hi);
      if (!s) continue;
      u = *s;
    }
    bool seen = false;
    for (std::size_t k = mark; k < out.size(); ++k) seen = seen || out[k].value == u;
    if (!seen) out.push_back(DomainState{u, cost(u), j, 0, snapped});
  }
  if (has_move && !strict) out.push_back(missing_state(v_nan ? 0.0 : cost(std::nan("")), n_cells));
}

// Whether code k passes every allowed-categories record of the feature and its bounds.
bool code_admissible(std::uint64_t k, const std::vector<const AllowedCategories*>& records,
                     double lo, double hi) {
  const double kd = static_cast<double>(k);
  if (!(lo <= kd && kd <= hi)) return false;
  for (const AllowedCategories* r : records) {
    if (!test_bit(r->words, k)) return false;
  }
  return true;
}

void categorical_domain(Domain& out, const DomainInputs& in, std::size_t i,
                        const FeatureBlocks& blocks, const FeatureCost& cost) {
  const double v = cost.v;
  const double lo = in.bounds.lo[i];
  const double hi = in.bounds.hi[i];
  const bool strict = in.strict_missing[i] != 0;
  const bool has_move = in.has_move[i] != 0;
  const std::size_t n_blocks = blocks.size();
  const bool v_nan = std::isnan(v);
  if (in.bounds.frozen[i]) {
    if (v_nan) {
      out.push_back(missing_state(0.0, n_blocks));
    } else {
      out.push_back(DomainState{v, 0.0, locate_block(blocks, v), 0, 0});
    }
    return;
  }
  if (v_nan && !has_move) {
    if (!strict) out.push_back(missing_state(0.0, n_blocks));
    return;
  }
  static const std::vector<const AllowedCategories*> kNoRecords;
  const auto& records = i < in.allowed.size() ? in.allowed[i] : kNoRecords;
  // The factual value stays when the bounds and every record admit it.
  bool stay = false;
  if (!v_nan && lo <= v && v <= hi) {
    if (records.empty()) {
      stay = true;
    } else {
      std::uint64_t code = 0;
      stay = std::isfinite(v) && category_code(v, code) && code_admissible(code, records, lo, hi);
    }
  }
  // A factual value that is no code stays apart (index n_blocks) and leaves every block open.
  std::size_t stay_block = n_blocks;
  if (stay) {
    stay_block = locate_block(blocks, v);
    out.push_back(DomainState{v, 0.0, stay_block, 0, 0});
  }
  for (std::size_t k = 0; k < n_blocks; ++k) {
    if (k == stay_block || blocks[k].empty()) continue;
    const CategoryBlock& codes = blocks[k];
    // Codes below lo cannot pass; start at the first one that may.
    auto it = codes.begin();
    if (lo > 0.0) {
      it = std::lower_bound(codes.begin(), codes.end(), lo,
                            [](std::uint32_t c, double b) { return static_cast<double>(c) < b; });
    }
    // Under the flat rate every admissible code costs the same, so the first one stands for the
    // block. Charged by distance, the block offers its cheapest code, the lower one on a tie.
    std::optional<std::uint32_t> chosen;
    double chosen_cost = 0.0;
    for (; it != codes.end() && static_cast<double>(*it) <= hi; ++it) {
      if (!code_admissible(*it, records, lo, hi)) continue;
      const double c = cost(static_cast<double>(*it));
      if (!chosen || c < chosen_cost) {
        chosen = *it;
        chosen_cost = c;
      }
      if (cost.categorical) break;
    }
    if (!chosen) continue;
    out.push_back(DomainState{static_cast<double>(*chosen), chosen_cost, k, 0, 0});
  }
  if (has_move && !strict) out.push_back(missing_state(v_nan ? 0.0 : cost(std::nan("")), n_blocks));
}

}  // namespace

void push_unique_value(ConstraintCandidates& lists, std::size_t feature, double value) {
  auto& list = at_checked(lists, feature);
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

ConstraintCandidates collect_constraint_candidates(const ConstraintSet& cs) {
  ConstraintCandidates lists(cs.n_features);
  for (const Implication& imp : cs.implications)
    push_unique_value(lists, imp.cons_idx, imp.cons_val);
  for (const LinearConstraint& row : cs.linear) {
    if (const std::optional<double> q = pinned_value(row))
      push_unique_value(lists, row.indices[0], *q);
  }
  for (auto& list : lists) {
    if (list.size() >= 2) sort_values(list);
  }
  return lists;
}

MissingMoveTable build_missing_move_table(const ConstraintSet& cs) {
  MissingMoveTable table(cs.n_features);
  for (const MissingMove& m : cs.missing_moves) at_checked(table, m.idx) = {m.to, m.from};
  return table;
}

std::size_t locate_block(const FeatureBlocks& blocks, double value) {
  std::uint64_t code = 0;
  if (!category_code(value, code) || code > UINT32_MAX) return blocks.size();
  const auto c = static_cast<std::uint32_t>(code);
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    if (std::binary_search(blocks[k].begin(), blocks[k].end(), c)) return k;
  }
  return blocks.size();
}

FeatureBounds compute_check_bounds(const ConstraintSet& cs, std::span<const double> x) {
  FeatureBounds b = compute_feature_bounds(cs, x);
  for (double& v : b.lo) {
    if (std::isnan(v)) v = -kInf;
  }
  for (double& v : b.hi) {
    if (std::isnan(v)) v = kInf;
  }
  return b;
}

FeatureBounds compute_exact_bounds(const ConstraintSet& cs, std::span<const double> x) {
  return fold_one_term_rows(cs, compute_check_bounds(cs, x));
}

FeatureBounds fold_one_term_rows(const ConstraintSet& cs, FeatureBounds b) {
  for (const LinearConstraint& row : cs.linear) {
    if (row.indices.size() != 1 || row.op > 1 || row.coefs.empty()) continue;
    const std::size_t f = row.indices[0];
    double& lo = at_checked(b.lo, f);
    double& hi = at_checked(b.hi, f);
    const double coef = row.coefs[0];
    if (coef == 0.0 || !std::isfinite(coef)) continue;
    double q = row.rhs / coef;
    if (!std::isfinite(q)) continue;
    // coef * v <= rhs bounds v above for a positive coefficient, below for a negative one.
    const bool upper = (row.op == 0) == (coef > 0.0);
    // The row itself is tested with kLinearTolerance of slack on the product; step the quotient
    // inward until the bound value passes that test, so the bound never admits a value the row
    // refuses.
    const auto passes = [&](double v) {
      const double p = 0.0 + coef * v;
      return row.op == 0 ? p <= row.rhs + kLinearTolerance : p >= row.rhs - kLinearTolerance;
    };
    for (int step = 0; step < 64 && !passes(q); ++step) q = std::nextafter(q, upper ? -kInf : kInf);
    if (upper) {
      if (q < hi) hi = q;
    } else {
      if (q > lo) lo = q;
    }
  }
  return b;
}

std::vector<Domain> build_domains(std::span<const CellPartition> cells, std::span<const double> x,
                                  const ConstraintSet& cs, std::span<const double> sigma,
                                  std::span<const double> weights, double lam,
                                  std::span<const ValuePolicy> policies,
                                  std::span<const FeatureBlocks> blocks,
                                  std::span<const std::uint32_t> model_cardinality) {
  return build_domains(cells, x, cs, sigma, weights, lam, policies, blocks, model_cardinality,
                       compute_exact_bounds(cs, x));
}

std::vector<Domain> build_domains(std::span<const CellPartition> cells, std::span<const double> x,
                                  const ConstraintSet& cs, std::span<const double> sigma,
                                  std::span<const double> weights, double lam,
                                  std::span<const ValuePolicy> policies,
                                  std::span<const FeatureBlocks> blocks,
                                  std::span<const std::uint32_t> model_cardinality,
                                  const FeatureBounds& bounds) {
  DomainInputs in(bounds);
  in.strict_missing.assign(cs.n_features, 0);
  in.one_hot_member.assign(cs.n_features, 0);
  in.has_move.assign(cs.n_features, 0);
  for (const LinearConstraint& row : cs.linear) {
    if (row.indices.size() == 1 && row.nan_policy != 0)
      at_checked(in.strict_missing, row.indices[0]) = 1;
  }
  for (const OneHotGroup& g : cs.one_hot) {
    for (std::uint32_t m : g.members) at_checked(in.one_hot_member, m) = 1;
  }
  in.candidates = collect_constraint_candidates(cs);
  in.row_pins.resize(cs.n_features);
  for (const LinearConstraint& row : cs.linear) {
    const std::optional<double> q = pinned_value(row);
    if (q && at_checked(in.one_hot_member, row.indices[0])) {
      push_unique_value(in.row_pins, row.indices[0], *q);
    }
  }
  in.moves = build_missing_move_table(cs);
  for (const MissingMove& m : cs.missing_moves) at_checked(in.has_move, m.idx) = 1;
  in.allowed.resize(cs.n_features);
  for (const AllowedCategories& r : cs.allowed_categories) {
    if (r.idx < in.allowed.size()) in.allowed[r.idx].push_back(&r);
  }

  std::vector<Domain> domains(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    at_checked(in.bounds.lo, i);
    at_checked(in.bounds.hi, i);
    at_checked(in.bounds.frozen, i);
    const CellPartition& cells_i = at_checked(cells, i);
    const FeatureBlocks& blocks_i = at_checked(blocks, i);
    // Flat-rate only where the model itself is categorical, as the change cost has it.
    const bool flat = !blocks_i.empty() && at_checked(model_cardinality, i) != 0;
    const FeatureCost cost{x[i], at_checked(weights, i),  at_checked(sigma, i),
                           lam,  at_checked(in.moves, i), flat};
    at_checked(in.strict_missing, i);
    at_checked(in.one_hot_member, i);
    at_checked(in.row_pins, i);
    at_checked(in.has_move, i);
    Domain& d = domains[i];
    if (blocks_i.empty()) {
      numeric_domain(d, in, i, cells_i, policies, cost);
    } else {
      categorical_domain(d, in, i, blocks_i, cost);
    }
    if (d.size() >= 2) std::stable_sort(d.begin(), d.end(), domain_less);
  }
  return domains;
}

}  // namespace vorqel
