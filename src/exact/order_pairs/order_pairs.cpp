// Order pairs and leaf evaluation. The pair lists are short, so membership tests and the
// duplicate tests of candidate values are plain scans; the per-pair "continuous" flag of the node
// test is computed once, since that test runs at every node.
//
// Spans are the closed hulls of the clipped cells, an open end taken as if closed, and widened
// to every state value of the feature. Moving an open end to the first float32 inside would be
// tighter, but a state, a factual value or a repaired value can lie between the end and that
// step; a span that misses one prunes a valid row without the proof cap noticing.
#include "exact/order_pairs/order_pairs.hpp"

#include <algorithm>
#include <cmath>

#include "cells/partition.hpp"
#include "support/errors.hpp"
#include "support/float_util.hpp"

namespace vorqel {
namespace {

// The clipped cell as a closed interval; an open end only costs the end point itself.
ValueSpan closed_hull(const Cell& c) {
  return ValueSpan{c.lo, c.hi};
}

void widen_to(ValueSpan& s, double v) {
  if (v < s.lo) s.lo = v;
  if (v > s.hi) s.hi = v;
}

bool is_categorical(std::span<const FeatureBlocks> blocks, std::size_t f) {
  return f < blocks.size() && !blocks[f].empty();
}

bool contains_pair(std::span<const OrderPair> pairs, const OrderPair& p) {
  return std::find(pairs.begin(), pairs.end(), p) != pairs.end();
}

std::optional<ValueSpan> free_span_of(std::size_t f, std::span<const double> lo,
                                      std::span<const double> hi,
                                      std::span<const CellPartition> cells,
                                      std::span<const Domain> domains,
                                      std::span<const FeatureBlocks> blocks) {
  if (is_categorical(blocks, f)) return std::nullopt;
  const Domain& d = at_checked(domains, f);
  if (d.empty()) return std::nullopt;
  for (const DomainState& s : d) {
    if (s.is_nan) return std::nullopt;
  }
  const CellPartition& part = at_checked(cells, f);
  const double lo_f = at_checked(lo, f);
  const double hi_f = at_checked(hi, f);
  std::optional<ValueSpan> span;
  for (const DomainState& s : d) {
    const Cell c = clip_to_bounds(at_checked(part, s.cell_idx), lo_f, hi_f);
    if (clipped_empty(c)) continue;
    const ValueSpan inside = closed_hull(c);
    if (!span) {
      span = inside;
    } else {
      if (inside.lo < span->lo) span->lo = inside.lo;
      if (inside.hi > span->hi) span->hi = inside.hi;
    }
  }
  if (span) {
    for (const DomainState& s : d) widen_to(*span, s.value);
  }
  return span;
}

bool violates(const OrderPair& p, std::span<const double> row) {
  const double va = at_checked(row, p.a);
  const double vb = at_checked(row, p.b);
  return !std::isnan(va) && !std::isnan(vb) && va - vb > kLinearTolerance;
}

bool any_violated(std::span<const OrderPair> pairs, std::span<const double> row) {
  for (const OrderPair& p : pairs) {
    if (violates(p, row)) return true;
  }
  return false;
}

void apply_cap_rule(const LeafContext& ctx, std::span<const OrderPair> violated, double leaf_cost,
                    double& proof_cap) {
  const auto& repairable = ctx.pairs->repairable_pairs;
  for (const OrderPair& p : violated) {
    if (!contains_pair(repairable, p)) {
      proof_cap = -kInf;
      return;
    }
  }
  if (leaf_cost < proof_cap) proof_cap = leaf_cost;
}

void push_extra(std::vector<double>& extras, double v) {
  if (std::find(extras.begin(), extras.end(), v) == extras.end()) extras.push_back(v);
}

// The cell's ends as values inside it: an open finite end moved inward.
double inner_lo(const Cell& c) {
  return (!c.lo_open || c.lo <= -kInf) ? c.lo : clamp_into_cell(c, c.lo);
}
double inner_hi(const Cell& c) {
  return (!c.hi_open || c.hi >= kInf) ? c.hi : clamp_into_cell(c, c.hi);
}

// Appends v to out when it is finite, inside `common` and not there yet.
void take_value(const Cell& common, double v, std::vector<double>& out) {
  if (!std::isfinite(v) || !cell_contains(common, v)) return;
  if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
}

// Fills `out` with the common values of a and b; returns the common interval, or none when the
// chosen cells do not meet.
std::optional<Cell> common_values(const LeafContext& ctx, std::size_t a, std::size_t b,
                                  std::span<const std::size_t> chosen,
                                  std::span<const std::optional<double>> forced,
                                  std::vector<double>& out, std::vector<double>& extras) {
  out.clear();
  const std::optional<Cell> ia = clip_state_interval(ctx, a, chosen);
  if (!ia) return std::nullopt;
  const std::optional<Cell> ib = clip_state_interval(ctx, b, chosen);
  if (!ib) return std::nullopt;
  extras.clear();
  for (std::size_t f : {a, b}) {
    for (double e : at_checked(*ctx.constraint_candidates, f)) push_extra(extras, e);
    if (f < forced.size() && forced[f]) push_extra(extras, *forced[f]);
  }
  Cell common;
  if (ia->lo > ib->lo) {
    common.lo = ia->lo;
    common.lo_open = ia->lo_open;
  } else if (ib->lo > ia->lo) {
    common.lo = ib->lo;
    common.lo_open = ib->lo_open;
  } else {
    common.lo = ia->lo;
    common.lo_open = ia->lo_open || ib->lo_open;
  }
  if (ia->hi < ib->hi) {
    common.hi = ia->hi;
    common.hi_open = ia->hi_open;
  } else if (ib->hi < ia->hi) {
    common.hi = ib->hi;
    common.hi_open = ib->hi_open;
  } else {
    common.hi = ia->hi;
    common.hi_open = ia->hi_open || ib->hi_open;
  }
  if (clipped_empty(common)) return std::nullopt;
  take_value(common, at_checked(ctx.cost.x, a), out);
  take_value(common, at_checked(ctx.cost.x, b), out);
  for (double e : extras) take_value(common, e, out);
  take_value(common, inner_lo(common), out);
  take_value(common, inner_hi(common), out);
  return common;
}

bool is_chained(const OrderPairData& d, const OrderPair& p) {
  return d.chain_of[p.a] != kNoChain || d.chain_of[p.b] != kNoChain;
}

// Whether pairs[i] shares a feature with a pair of `pairs` that is not identical to it.
bool overlaps_another(std::span<const OrderPair> pairs, std::size_t i) {
  const std::size_t a = pairs[i].a;
  const std::size_t b = pairs[i].b;
  for (const OrderPair& q : pairs) {
    if ((q.a == a && q.b != b) || (q.a != a && (q.b == b || q.a == b || q.b == a))) return true;
  }
  return false;
}

// The values a chained repair tries beyond a lone pair's: for every member of the chain its
// factual value, its value in the row (where it pins the pair), its constraint candidates and
// forced value, the inner ends of its chosen cell, and 0 and 1 for a one-hot member. With the
// pulled members held at the common value, these are the ends of every piece on which the
// repaired row's cost is linear and its validity fixed.
void chain_values(const LeafContext& ctx, const Cell& common, std::span<const std::size_t> members,
                  std::span<const double> row, std::span<const std::size_t> chosen,
                  std::span<const std::optional<double>> forced, std::vector<double>& out) {
  for (std::size_t c : members) {
    take_value(common, at_checked(ctx.cost.x, c), out);
    take_value(common, row[c], out);
    for (double e : at_checked(*ctx.constraint_candidates, c)) take_value(common, e, out);
    if (c < forced.size() && forced[c]) take_value(common, *forced[c], out);
    if (const std::optional<Cell> cell = clip_state_interval(ctx, c, chosen)) {
      take_value(common, inner_lo(*cell), out);
      take_value(common, inner_hi(*cell), out);
    }
    if (at_checked(ctx.pairs->one_hot_member, c)) {
      take_value(common, 0.0, out);
      take_value(common, 1.0, out);
    }
  }
}

// Sets both features of p to v in t, then pulls to v every member that a pair then breaks: the
// cheapest way for it to hold is to meet the common value, since its chosen state is its cell's
// nearest point. False when a member cannot follow inside its chosen cell; `complete` is cleared
// where a member would follow through a pair that is not continuous (its values are not all
// tried).
bool tie_chain(const LeafContext& ctx, const OrderPair& p, double v,
               std::span<const std::size_t> chosen, std::vector<double>& t,
               std::vector<std::uint8_t>& tied, bool& complete) {
  const OrderPairData& d = *ctx.pairs;
  t[p.a] = v;
  t[p.b] = v;
  tied[p.a] = 1;
  tied[p.b] = 1;
  for (bool moved = true; moved;) {
    moved = false;
    for (const OrderPair& q : d.order_pairs) {
      if (!violates(q, t)) continue;
      if (tied[q.a] == tied[q.b]) return false;  // cannot arise: only tied values changed
      if (!contains_pair(d.continuous_pairs, q)) {
        complete = false;
        return false;
      }
      const std::size_t f = tied[q.a] ? q.b : q.a;
      const std::optional<Cell> cell = clip_state_interval(ctx, f, chosen);
      if (!cell || !cell_contains(*cell, v)) return false;
      t[f] = v;
      tied[f] = 1;
      moved = true;
    }
  }
  return true;
}

// The one violated pair is chained: its cheapest repair may need the chain's other values, and
// members that the common value then crosses must follow it.
bool repair_chained_pair(const LeafContext& ctx, std::span<const double> row, const OrderPair& p,
                         std::span<const std::size_t> chosen,
                         std::span<const std::optional<double>> forced, double leaf_cost,
                         double& proof_cap, LeafWorkspace& ws) {
  const OrderPairData& d = *ctx.pairs;
  const std::size_t chain = d.chain_of[p.a] != kNoChain ? d.chain_of[p.a] : d.chain_of[p.b];
  const std::vector<std::size_t>& members = d.chains[chain];
  std::vector<double>& t = ws.trial;
  if (ws.tied.size() != t.size()) ws.tied.assign(t.size(), 0);
  const std::optional<Cell> common =
      common_values(ctx, p.a, p.b, chosen, forced, ws.values, ws.extras);
  if (common) chain_values(ctx, *common, members, row, chosen, forced, ws.values);
  double best_cost = kInf;
  bool found = false;
  bool complete = true;
  for (double v : ws.values) {
    if (tie_chain(ctx, p, v, chosen, t, ws.tied, complete)) {
      const double c = compute_change_cost(ctx.cost, t);
      if (c < best_cost && is_valid_counterfactual(ctx, t)) {
        ws.result.assign(t.begin(), t.end());
        best_cost = c;
        found = true;
      }
    }
    for (std::size_t m : members) {
      t[m] = row[m];
      ws.tied[m] = 0;
    }
  }
  if (!found) {
    apply_cap_rule(ctx, ws.violated, leaf_cost, proof_cap);
    return false;
  }
  // A member that could not follow may hide a cheaper row of these cells.
  if (!complete && leaf_cost < proof_cap) proof_cap = leaf_cost;
  return true;
}

}  // namespace

std::optional<OrderPair> order_pair_of(const LinearConstraint& row) {
  if (row.op != 0 || !(row.rhs == 0.0) || row.coefs.size() != 2 || row.indices.size() != 2) {
    return std::nullopt;
  }
  const double c0 = row.coefs[0];
  const double c1 = row.coefs[1];
  const bool shape = (c0 == -1.0 && c1 == 1.0) || (c0 == 1.0 && c1 == -1.0);
  if (!shape) return std::nullopt;
  const std::size_t plus = c0 == 1.0 ? 0 : 1;
  return OrderPair{row.indices[plus], row.indices[1 - plus]};
}

OrderPairData build_order_pair_data(std::vector<OrderPair> order_pairs, std::size_t n_positions,
                                    std::span<const double> lo, std::span<const double> hi,
                                    std::span<const CellPartition> cells,
                                    std::span<const Domain> domains,
                                    std::span<const ValuePolicy> policies,
                                    std::span<const FeatureBlocks> blocks, const ConstraintSet& cs,
                                    const ConstraintCandidates& candidates) {
  OrderPairData d;
  std::stable_sort(
      order_pairs.begin(), order_pairs.end(),
      [](const OrderPair& x, const OrderPair& y) { return x.a != y.a ? x.a < y.a : x.b < y.b; });
  d.order_pairs = std::move(order_pairs);
  d.free_spans.assign(n_positions, std::nullopt);
  d.state_intervals.assign(n_positions, {});

  std::vector<std::uint8_t> span_done(n_positions, 0);
  for (const OrderPair& p : d.order_pairs) {
    for (std::size_t f : {p.a, p.b}) {
      if (at_checked(span_done, f)) continue;
      span_done[f] = 1;
      d.free_spans[f] = free_span_of(f, lo, hi, cells, domains, blocks);
    }
  }

  std::vector<std::uint8_t> intervals_done(n_positions, 0);
  for (const OrderPair& p : d.order_pairs) {
    if (!d.free_spans[p.a] || !d.free_spans[p.b]) continue;
    d.spanned_pairs.push_back(p);
    for (std::size_t f : {p.a, p.b}) {
      if (intervals_done[f]) continue;
      intervals_done[f] = 1;
      const Domain& dom = domains[f];
      const CellPartition& part = cells[f];
      std::vector<ValueSpan>& out = d.state_intervals[f];
      out.clear();
      out.reserve(dom.size());
      for (const DomainState& s : dom) {
        const Cell c = clip_to_bounds(at_checked(part, s.cell_idx), lo[f], hi[f]);
        ValueSpan v{s.value, s.value};
        if (!clipped_empty(c)) {
          v = closed_hull(c);
          widen_to(v, s.value);
        }
        out.push_back(v);
      }
    }
  }

  for (const OrderPair& p : d.order_pairs) {
    const bool cont = is_continuous(at_checked(policies, p.a)) &&
                      is_continuous(at_checked(policies, p.b)) && !is_categorical(blocks, p.a) &&
                      !is_categorical(blocks, p.b);
    if (cont) d.continuous_pairs.push_back(p);
  }
  d.spanned_continuous.reserve(d.spanned_pairs.size());
  for (const OrderPair& p : d.spanned_pairs) {
    d.spanned_continuous.push_back(contains_pair(d.continuous_pairs, p) ? 1 : 0);
  }

  std::vector<std::uint8_t>& one_hot_member = d.one_hot_member;
  one_hot_member.assign(cs.n_features, 0);
  for (const OneHotGroup& g : cs.one_hot) {
    for (std::uint32_t m : g.members) at_checked(one_hot_member, m) = 1;
  }
  for (std::size_t i =
           next_repairable_order_pair(d.order_pairs, 0, one_hot_member, candidates, policies);
       i < d.order_pairs.size();
       i = next_repairable_order_pair(d.order_pairs, i + 1, one_hot_member, candidates, policies)) {
    // A categorical side is never continuous, so never repairable either.
    if (contains_pair(d.continuous_pairs, d.order_pairs[i])) {
      d.repairable_pairs.push_back(d.order_pairs[i]);
    }
  }

  // Chains: the features of overlapping pairs, joined along those pairs (union by smaller root).
  std::vector<std::size_t> root(n_positions);
  for (std::size_t f = 0; f < n_positions; ++f) root[f] = f;
  const auto find = [&](std::size_t f) {
    while (root[f] != f) f = root[f] = root[root[f]];
    return f;
  };
  std::vector<std::uint8_t> chained(n_positions, 0);
  for (std::size_t i = 0; i < d.order_pairs.size(); ++i) {
    if (!overlaps_another(d.order_pairs, i)) continue;
    const OrderPair& p = d.order_pairs[i];
    chained[p.a] = chained[p.b] = 1;
    const std::size_t ra = find(p.a);
    const std::size_t rb = find(p.b);
    root[std::max(ra, rb)] = std::min(ra, rb);
  }
  d.chain_of.assign(n_positions, kNoChain);
  for (std::size_t f = 0; f < n_positions; ++f) {
    if (!chained[f]) continue;
    const std::size_t r = find(f);
    if (d.chain_of[r] == kNoChain) {
      d.chain_of[r] = d.chains.size();
      d.chains.emplace_back();
    }
    d.chain_of[f] = d.chain_of[r];
    d.chains[d.chain_of[f]].push_back(f);
  }
  return d;
}

std::size_t next_repairable_order_pair(std::span<const OrderPair> pairs, std::size_t from,
                                       std::span<const std::uint8_t> one_hot_member,
                                       const ConstraintCandidates& candidates,
                                       std::span<const ValuePolicy> policies) {
  for (std::size_t i = from; i < pairs.size(); ++i) {
    if (overlaps_another(pairs, i)) continue;
    bool ok = true;
    for (std::size_t f : {pairs[i].a, pairs[i].b}) {
      if (at_checked(one_hot_member, f) || !at_checked(candidates, f).empty() ||
          !is_continuous(at_checked(policies, f))) {
        ok = false;
        break;
      }
    }
    if (ok) return i;
  }
  return pairs.size();
}

void find_violated_order_pairs(std::span<const OrderPair> pairs, std::span<const double> row,
                               std::vector<OrderPair>& out) {
  out.clear();
  for (const OrderPair& p : pairs) {
    if (violates(p, row)) out.push_back(p);
  }
}

ValueSpan compute_feature_span(const LeafContext& ctx, std::size_t f, bool use_state_interval,
                               const NodeView& node) {
  if (!at_checked(node.assigned, f)) {
    const std::optional<ValueSpan>& s = at_checked(ctx.pairs->free_spans, f);
    if (!s) throw InternalError("a bounded pair's features have spans");
    return *s;
  }
  if (f < node.span_override.size() && node.span_override[f]) return *node.span_override[f];
  if (use_state_interval) {
    return at_checked(at_checked(ctx.pairs->state_intervals, f), at_checked(node.chosen, f));
  }
  const double v = at_checked(node.values, f);
  return ValueSpan{v, v};
}

bool any_order_pair_blocked(const LeafContext& ctx, const NodeView& node, double& proof_cap) {
  const OrderPairData& d = *ctx.pairs;
  for (std::size_t i = 0; i < d.spanned_pairs.size(); ++i) {
    const OrderPair& p = d.spanned_pairs[i];
    const bool u = d.spanned_continuous[i] != 0;
    const ValueSpan sa = compute_feature_span(ctx, p.a, u, node);
    const ValueSpan sb = compute_feature_span(ctx, p.b, u, node);
    // The same slack as the violation test: spans closer than it may still hold.
    if (!(sa.lo - sb.hi > kLinearTolerance)) continue;
    if (!u) {
      const ValueSpan ta = compute_feature_span(ctx, p.a, true, node);
      const ValueSpan tb = compute_feature_span(ctx, p.b, true, node);
      // Other values of the chosen cells could satisfy the pair, but the search only tries
      // the representatives: the pruned subtree may hide a cheaper row.
      if (ta.lo - tb.hi <= kLinearTolerance) proof_cap = -kInf;
    }
    return true;
  }
  return false;
}

std::optional<Cell> clip_state_interval(const LeafContext& ctx, std::size_t f,
                                        std::span<const std::size_t> chosen) {
  const DomainState& s = at_checked(at_checked(ctx.domains, f), at_checked(chosen, f));
  if (s.is_nan) return std::nullopt;
  const Cell c = clip_to_bounds(at_checked(at_checked(ctx.cells, f), s.cell_idx),
                                at_checked(ctx.lo, f), at_checked(ctx.hi, f));
  if (clipped_empty(c)) return std::nullopt;
  return c;
}

void collect_common_values(const LeafContext& ctx, std::size_t a, std::size_t b,
                           std::span<const std::size_t> chosen,
                           std::span<const std::optional<double>> forced,
                           std::vector<double>& out) {
  std::vector<double> extras;
  (void)common_values(ctx, a, b, chosen, forced, out, extras);
}

bool is_valid_counterfactual(const Ensemble& model, const IsolationCheck* isolation,
                             const ConstraintSet& cs, std::span<const double> x, double lo_t,
                             double hi_t, std::span<const double> row) {
  if (!check_rows(cs, row, 1, x, false)[0]) return false;
  const double s = raw_score_row(model, row);
  if (!(lo_t <= s && s <= hi_t)) return false;
  return isolation == nullptr || isolation_passes(*isolation, row);
}

bool is_valid_counterfactual(const LeafContext& ctx, std::span<const double> row) {
  const ConstraintSet& cs = *ctx.constraints;
  // check_rows reads the first n_features values of a one-row matrix.
  const std::span<const double> head = row.first(std::min(row.size(), cs.n_features));
  if (!check_row(cs, head, ctx.cost.x, ctx.check_lo, ctx.check_hi)) return false;
  const double s = raw_score_row(*ctx.ensemble, row);
  if (!(ctx.lo_t <= s && s <= ctx.hi_t)) return false;
  return ctx.isolation == nullptr || isolation_passes(*ctx.isolation, row);
}

bool evaluate_leaf_row(const LeafContext& ctx, std::span<const double> row,
                       std::span<const std::size_t> chosen,
                       std::span<const std::optional<double>> forced, double leaf_cost,
                       double& proof_cap, LeafWorkspace& ws) {
  const OrderPairData& d = *ctx.pairs;
  std::vector<OrderPair>& violated = ws.violated;
  find_violated_order_pairs(d.order_pairs, row, violated);
  if (violated.empty()) {
    if (!is_valid_counterfactual(ctx, row)) return false;
    ws.result.assign(row.begin(), row.end());
    return true;
  }
  for (const OrderPair& p : violated) {
    if (!contains_pair(d.continuous_pairs, p)) {
      apply_cap_rule(ctx, violated, leaf_cost, proof_cap);
      return false;
    }
  }
  std::vector<double>& t = ws.trial;
  t.assign(row.begin(), row.end());
  if (violated.size() == 1 && is_chained(d, violated[0])) {
    return repair_chained_pair(ctx, row, violated[0], chosen, forced, leaf_cost, proof_cap, ws);
  }
  if (violated.size() == 1) {
    const OrderPair p = violated[0];
    (void)common_values(ctx, p.a, p.b, chosen, forced, ws.values, ws.extras);
    double best_cost = kInf;
    bool found = false;
    for (double v : ws.values) {
      t[p.a] = v;
      t[p.b] = v;
      const double c = compute_change_cost(ctx.cost, t);
      if (c < best_cost && is_valid_counterfactual(ctx, t)) {
        ws.result.assign(t.begin(), t.end());
        best_cost = c;
        found = true;
      }
    }
    if (!found) apply_cap_rule(ctx, violated, leaf_cost, proof_cap);
    return found;
  }
  // Several pairs: fix them one at a time on one row, each at its cheapest common value of the
  // chosen cells, and test the whole row once at the end.
  for (const OrderPair& p : violated) {
    (void)common_values(ctx, p.a, p.b, chosen, forced, ws.values, ws.extras);
    double best_cost = kInf;
    std::optional<double> best;
    for (double v : ws.values) {
      t[p.a] = v;
      t[p.b] = v;
      const double c = compute_change_cost(ctx.cost, t);
      if (c < best_cost) {
        best_cost = c;
        best = v;
      }
    }
    if (!best) {
      apply_cap_rule(ctx, violated, leaf_cost, proof_cap);
      return false;
    }
    t[p.a] = *best;
    t[p.b] = *best;
  }
  if (any_violated(d.order_pairs, t) || !is_valid_counterfactual(ctx, t)) {
    apply_cap_rule(ctx, violated, leaf_cost, proof_cap);
    return false;
  }
  // One pair at a time is no proof for pairs of a chain: a cheaper row of these cells may exist.
  for (const OrderPair& p : violated) {
    if (is_chained(d, p) && leaf_cost < proof_cap) proof_cap = leaf_cost;
  }
  ws.result.assign(t.begin(), t.end());
  return true;
}

}  // namespace vorqel
