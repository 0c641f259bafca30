#include "exact/search/presolve.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <optional>

#include "cells/cell.hpp"
#include "exact/propagation/decision.hpp"
#include "support/errors.hpp"

namespace vorqel {
namespace {

constexpr std::uint32_t kNoTree = std::numeric_limits<std::uint32_t>::max();

// A numeric split on a feature, by its threshold, and the tree it lies in. A value's route there
// depends only on lying below, at or above the threshold, so moving from u up to v can change
// it only where u <= threshold <= v.
struct Crossing {
  double threshold = 0.0;
  std::uint32_t tree = 0;
};

// One feature's splits as the sweep reads them: the crossings by ascending threshold, and the
// trees of its other splits (category sets, which a value may route any way; NaN thresholds).
struct FeatureCrossings {
  std::vector<Crossing> crossings;
  std::vector<std::uint32_t> other_trees;
};

// The splits of trees without a leaf table, which the index does not list: per feature, every
// split node of those trees once per tree that reaches it, built on first use.
struct WalkedSplits {
  std::vector<std::size_t> begin;  // per feature + 1
  std::vector<std::uint32_t> nodes;
  std::vector<std::uint32_t> trees;
};

WalkedSplits collect_walked_splits(const Ensemble& e, const TreeBoundIndex& ix) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> found;  // (node, tree), trees in order
  std::vector<std::uint32_t> seen(e.n_nodes(), kNoTree);
  std::vector<std::uint32_t> stack;
  for (std::uint32_t t = 0; t < e.n_trees(); ++t) {
    if (ix.leaf_table[t]) continue;
    stack.assign(1, e.tree_roots[t]);
    while (!stack.empty()) {
      const std::uint32_t n = stack.back();
      stack.pop_back();
      if (seen[n] == t || e.feature[n] < 0) continue;
      seen[n] = t;
      found.push_back({n, t});
      stack.push_back(e.right[n]);
      stack.push_back(e.left[n]);
    }
  }
  WalkedSplits out;
  out.begin.assign(e.n_features + 1, 0);
  for (const auto& [n, t] : found) ++at_checked(out.begin, std::size_t(e.feature[n]) + 1);
  for (std::size_t f = 0; f < e.n_features; ++f) out.begin[f + 1] += out.begin[f];
  out.nodes.resize(found.size());
  out.trees.resize(found.size());
  std::vector<std::size_t> next(out.begin.begin(), out.begin.end() - 1);
  for (const auto& [n, t] : found) {
    const std::size_t k = next[static_cast<std::size_t>(e.feature[n])]++;
    out.nodes[k] = n;
    out.trees[k] = t;
  }
  return out;
}

// A total of one side of the tree bounds: base score then every tree, in tree order, kept as a
// running sum within `err` of the exact sum (the search's running totals, with the same bounds).
struct RunningSide {
  double sum = 0.0;
  double err = 0.0;
};

// One ensemble's tree bounds with one feature alone assigned, moved from value to value.
class FeatureSweep {
 public:
  FeatureSweep(const TreeBounds& tb, std::span<const std::uint8_t> assigned,
               std::span<const double> values, std::span<const std::uint64_t> mask,
               SetupProbe& probe)
      : tb_(tb),
        assigned_(assigned),
        values_(values),
        mask_(mask),
        probe_(probe),
        lo_(tb.tree_lo),
        hi_(tb.tree_hi),
        tree_mark_(tb.tree_lo.size(), 0) {
    resum();
    unrestricted_lo_ = lo_side_;
    unrestricted_hi_ = hi_side_;
  }

  // Brings f's trees to f's value in `values`: from the last value when this one is not below
  // it, else afresh.
  void move_to(std::size_t f, double v) {
    if (f != feature_) gather_crossings(f);
    if (f != feature_ || std::isnan(v) || std::isnan(value_) || v < value_) {
      recompute_all(f, v);
    } else {
      recompute_crossed(v);
    }
    feature_ = f;
    value_ = v;
  }

  // f's trees back at their unrestricted bounds, as before the first move.
  void reset(std::size_t f) {
    for (std::uint32_t t : trees_of_feature(tb_, f)) {
      lo_[t] = tb_.tree_lo[t];
      hi_[t] = tb_.tree_hi[t];
    }
    lo_side_ = unrestricted_lo_;
    hi_side_ = unrestricted_hi_;
    moves_ = 0;
    feature_ = kNoFeature;
  }

  // The total lower (upper) bound against t, exactly as the ordered sum compares.
  std::partial_ordering place_lo(double t) { return place(lo_side_, lo_, t); }
  std::partial_ordering place_hi(double t) { return place(hi_side_, hi_, t); }

 private:
  static constexpr std::size_t kNoFeature = std::numeric_limits<std::size_t>::max();

  // f's splits: from the index when every tree of f has a leaf table, else also from the
  // walked trees' own lists.
  void gather_crossings(std::size_t f) {
    const TreeBoundIndex& ix = *tb_.index;
    const Ensemble& e = *tb_.ensemble;
    FeatureCrossings& out = splits_;
    out.crossings.clear();
    out.other_trees.clear();
    for (std::size_t k = ix.ordered_begin[f]; k < ix.ordered_begin[f + 1]; ++k) {
      out.crossings.push_back({ix.ordered_splits[k].threshold, ix.ordered_splits[k].tree});
    }
    for (std::size_t k = ix.other_begin[f]; k < ix.other_begin[f + 1]; ++k) {
      out.other_trees.push_back(ix.other_splits[k].tree);
    }
    if (!ix.feature_walked[f]) return;
    if (!walked_) walked_ = collect_walked_splits(e, ix);
    for (std::size_t k = walked_->begin[f]; k < walked_->begin[f + 1]; ++k) {
      const std::uint32_t n = walked_->nodes[k];
      if (e.node_set[n] < 0 && !std::isnan(e.threshold[n])) {
        out.crossings.push_back({e.threshold[n], walked_->trees[k]});
      } else {
        out.other_trees.push_back(walked_->trees[k]);
      }
    }
    std::stable_sort(
        out.crossings.begin(), out.crossings.end(),
        [](const Crossing& a, const Crossing& b) { return a.threshold < b.threshold; });
  }

  void recompute_all(std::size_t f, double v) {
    for (std::uint32_t t : trees_of_feature(tb_, f)) recompute(t);
    first_at_or_above_ = 0;
    if (!std::isnan(v)) skip_crossings_below(v);
  }

  void skip_crossings_below(double v) {
    const std::vector<Crossing>& c = splits_.crossings;
    while (first_at_or_above_ < c.size() && c[first_at_or_above_].threshold < v) {
      ++first_at_or_above_;
    }
  }

  // From value_ up to v: the trees of the crossings between the two, and of f's other splits.
  void recompute_crossed(double v) {
    ++stamp_;
    const std::vector<Crossing>& c = splits_.crossings;
    for (std::size_t k = first_at_or_above_; k < c.size() && c[k].threshold <= v; ++k) {
      mark(c[k].tree);
    }
    skip_crossings_below(v);
    for (std::uint32_t t : splits_.other_trees) mark(t);
  }

  void mark(std::uint32_t t) {
    if (tree_mark_[t] == stamp_) return;
    tree_mark_[t] = stamp_;
    recompute(t);
  }

  void recompute(std::uint32_t t) {
    const std::span<const std::optional<Cell>> no_ranges;
    const auto [lo, hi] = compute_tree_domain_bound(tb_, tb_.ensemble->tree_roots[t], mask_,
                                                    assigned_, values_, no_ranges);
    probe_.charge(1);
    // An unchanged bound moves nothing (and an infinite one must not subtract itself).
    if (lo != lo_[t]) move(lo_side_, lo_[t], lo);
    if (hi != hi_[t]) move(hi_side_, hi_[t], hi);
    lo_[t] = lo;
    hi_[t] = hi;
    // Fewer moves than trees between two ordered sums keeps the running error small.
    if (moves_ > lo_.size()) resum();
  }

  void move(RunningSide& side, double from, double to) {
    side.sum += to - from;
    side.err += tb_.move_err;
    ++moves_;
  }

  // Restarts both running sums from the ordered sums.
  void resum() {
    ordered_sum(lo_side_, lo_);
    ordered_sum(hi_side_, hi_);
    moves_ = 0;
  }

  double ordered_sum(RunningSide& side, const std::vector<double>& trees) {
    double s = tb_.ensemble->base_score;
    for (double v : trees) s += v;
    probe_.charge(trees.size());
    side = {s, tb_.order_err};
    return s;
  }

  // As the search's total tests: a running sum far enough from t places the ordered sum at once.
  std::partial_ordering place(RunningSide& side, const std::vector<double>& trees, double t) {
    if (std::isnan(t)) return std::partial_ordering::unordered;
    if (tb_.totals_finite) {
      if (std::isinf(t)) {
        return t > 0 ? std::partial_ordering::less : std::partial_ordering::greater;
      }
      const double d = side.sum - t;
      const double reach = (side.err + tb_.order_err) * kRunningSumSlack;
      if (d > reach) return std::partial_ordering::greater;
      if (d < -reach) return std::partial_ordering::less;
    }
    return ordered_sum(side, trees) <=> t;
  }

  const TreeBounds& tb_;
  FeatureCrossings splits_;  // of feature_
  std::optional<WalkedSplits> walked_;
  std::span<const std::uint8_t> assigned_;
  std::span<const double> values_;
  std::span<const std::uint64_t> mask_;
  SetupProbe& probe_;
  std::vector<double> lo_, hi_;  // per tree: its bound under the current value
  RunningSide lo_side_, hi_side_;
  RunningSide unrestricted_lo_, unrestricted_hi_;
  std::size_t moves_ = 0;  // since the last ordered sums
  std::size_t feature_ = kNoFeature;
  double value_ = 0.0;
  std::size_t first_at_or_above_ = 0;     // first crossing whose threshold is not below value_
  std::vector<std::uint64_t> tree_mark_;  // per tree: the stamp of the move that recomputed it
  std::uint64_t stamp_ = 0;
};

// The order states are tried in: missing first, then ascending value (equal values in domain
// order), so the sweep only ever moves up.
std::vector<std::size_t> sweep_order(const Domain& domain) {
  std::vector<std::size_t> order(domain.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const double va = domain[a].value, vb = domain[b].value;
    if (std::isnan(va) || std::isnan(vb)) return std::isnan(va) && !std::isnan(vb);
    return va < vb;
  });
  return order;
}

struct FeatureSweeps {
  FeatureSweep& model;
  FeatureSweep* isolation;
};

// Keeps, in domain order, the states whose value alone leaves the bounds able to reach the
// target; returns the number dropped. Out of time, the states not yet tried stay.
std::uint64_t presolve_feature(std::size_t f, Domain& domain, const PresolveTarget& target,
                               FeatureSweeps sweeps, std::vector<std::uint8_t>& assigned,
                               std::vector<double>& values, std::vector<std::uint64_t>& mask,
                               SetupProbe& probe) {
  set_bit(mask, f);
  at_checked(assigned, f) = 1;
  std::vector<std::uint8_t> keep(domain.size(), 1);
  for (std::size_t i : sweep_order(domain)) {
    if (probe.stopped()) break;
    const double v = domain[i].value;
    at_checked(values, f) = v;
    sweeps.model.move_to(f, v);
    bool k = sweeps.model.place_hi(target.lo_t) != std::partial_ordering::less &&
             sweeps.model.place_lo(target.hi_t) != std::partial_ordering::greater;
    if (k && sweeps.isolation != nullptr) {
      sweeps.isolation->move_to(f, v);
      k = sweeps.isolation->place_hi(target.min_total_path) != std::partial_ordering::less;
    }
    keep[i] = k;
  }
  sweeps.model.reset(f);
  if (sweeps.isolation != nullptr) sweeps.isolation->reset(f);
  assigned[f] = 0;
  values[f] = 0.0;
  clear_bit(mask, f);

  std::size_t kept = 0;
  for (std::size_t i = 0; i < domain.size(); ++i) {
    if (keep[i]) domain[kept++] = domain[i];
  }
  const std::uint64_t removed = domain.size() - kept;
  domain.resize(kept);
  return removed;
}

}  // namespace

PresolveResult presolve_domains(std::span<const std::size_t> order, std::span<Domain> domains,
                                const PresolveTarget& target, const TreeBounds& model,
                                const TreeBounds* isolation, std::vector<std::uint8_t>& assigned,
                                std::vector<double>& values, std::vector<std::uint64_t>& mask,
                                SetupProbe& probe) {
  PresolveResult result;
  if (order.empty()) return result;
  FeatureSweep model_sweep(model, assigned, values, mask, probe);
  std::optional<FeatureSweep> isolation_sweep;
  if (isolation != nullptr) isolation_sweep.emplace(*isolation, assigned, values, mask, probe);
  const FeatureSweeps sweeps{model_sweep, isolation_sweep ? &*isolation_sweep : nullptr};
  for (std::size_t f : order) {
    if (probe.stopped()) break;
    result.removed +=
        presolve_feature(f, at_checked(domains, f), target, sweeps, assigned, values, mask, probe);
  }
  result.interrupted = probe.interrupted();
  return result;
}

}  // namespace vorqel
