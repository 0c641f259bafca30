#include "exact/propagation/tree_bounds.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "ir/range_join.hpp"
#include "ir/routing.hpp"
#include "support/bitset.hpp"
#include "support/errors.hpp"
#include "support/float_util.hpp"

namespace vorqel {
namespace {

bool threshold_below(const StraddleSplit& s, double v) {
  return s.threshold < v;
}
bool threshold_above(double v, const StraddleSplit& s) {
  return v < s.threshold;
}

bool intersects(const std::uint64_t* a, const std::uint64_t* b, std::size_t words) {
  for (std::size_t i = 0; i < words; ++i) {
    if (a[i] & b[i]) return true;
  }
  return false;
}

// Where every value of a held range goes. At a category-set split the threshold is meaningless,
// so the range may go either way.
template <class Split>
[[gnu::always_inline]] inline Route range_route(const Split& bn, const Cell& r) {
  if (bn.node_set >= 0) return Route::kBoth;
  return numeric_range_route(bn.is_lt != 0, bn.threshold, r);
}

// Route of one split under the choices. `Checked` verifies every per-feature read; it is used
// when a list is shorter than the ensemble's feature count.
template <bool Checked>
[[gnu::always_inline]] inline Route choice_route(const Ensemble& e, const BoundNode& bn,
                                                 std::span<const std::uint8_t> assigned,
                                                 std::span<const double> values,
                                                 std::span<const std::optional<Cell>> held_ranges) {
  const std::size_t f = static_cast<std::size_t>(bn.feature);
  if (!held_ranges.empty()) {
    const std::optional<Cell>& r = Checked ? at_checked(held_ranges, f) : held_ranges[f];
    if (r.has_value()) return range_route(bn, *r);
  }
  if ((Checked ? at_checked(assigned, f) : assigned[f]) == 0) return Route::kBoth;
  const double v = Checked ? at_checked(values, f) : values[f];
  return split_goes_left(e, bn, v) ? Route::kLeft : Route::kRight;
}

template <bool Checked, bool OneWord>
std::pair<double, double> walk_bound(const TreeBounds& tb, std::uint32_t node,
                                     const std::uint64_t* mask,
                                     std::span<const std::uint8_t> assigned,
                                     std::span<const double> values,
                                     std::span<const std::optional<Cell>> held_ranges) {
  const Ensemble& e = *tb.ensemble;
  const TreeBoundIndex& ix = *tb.index;
  const std::size_t w = OneWord ? 1 : ix.set_words;
  // Sized at construction to the deepest tree: one frame per split on the current path at most.
  TreeBounds::WalkFrame* stack = tb.walk_stack.data();
  std::size_t depth = 0;
  std::uint32_t n = node;
  double lo, hi;
  for (;;) {
    // Down to a subtree without choices, following single routes in a loop.
    for (;;) {
      const bool open = OneWord ? (ix.node_features[n] & mask[0]) != 0
                                : intersects(&ix.node_features[std::size_t{n} * w], mask, w);
      if (!open) {
        lo = ix.node_min[n];
        hi = ix.node_max[n];
        break;
      }
      const BoundNode& bn = ix.nodes[n];
      const Route r = choice_route<Checked>(e, bn, assigned, values, held_ranges);
      if (r == Route::kLeft) {
        n = bn.left;
      } else if (r == Route::kRight) {
        n = bn.right;
      } else {
        stack[depth++] = {n, 1, 0.0, 0.0};
        n = bn.left;
      }
    }
    // Up through finished splits; a split whose right side is pending sends the walk down again.
    for (;;) {
      if (depth == 0) return {lo, hi};
      TreeBounds::WalkFrame& fr = stack[depth - 1];
      if (fr.right_pending) {
        fr.right_pending = 0;
        fr.lo = lo;
        fr.hi = hi;
        n = ix.nodes[fr.node].right;
        break;
      }
      lo = KeepLeftJoin::lo(fr.lo, lo);
      hi = KeepLeftJoin::hi(fr.hi, hi);
      --depth;
    }
  }
}

std::pair<double, double> bound_from(const TreeBounds& tb, std::uint32_t node,
                                     const std::uint64_t* mask, bool covered,
                                     std::span<const std::uint8_t> assigned,
                                     std::span<const double> values,
                                     std::span<const std::optional<Cell>> held_ranges) {
  if (tb.index->set_words == 1) {
    return covered ? walk_bound<false, true>(tb, node, mask, assigned, values, held_ranges)
                   : walk_bound<true, true>(tb, node, mask, assigned, values, held_ranges);
  }
  return covered ? walk_bound<false, false>(tb, node, mask, assigned, values, held_ranges)
                 : walk_bound<true, false>(tb, node, mask, assigned, values, held_ranges);
}

bool lists_cover(const TreeBounds& tb, std::span<const std::uint8_t> assigned,
                 std::span<const double> values, std::span<const std::optional<Cell>> held_ranges) {
  const std::size_t n = tb.index->n_features;
  return assigned.size() >= n && values.size() >= n &&
         (held_ranges.empty() || held_ranges.size() >= n);
}

void require_mask(const TreeBounds& tb, std::span<const std::uint64_t> mask) {
  if (mask.size() < tb.words_per_node) {
    throw InternalError("a feature mask has fewer words than the ensemble's features need");
  }
}

// An update of f reads f's bit in `mask`: it must be set.
[[gnu::always_inline]] inline void require_update_mask(const TreeBounds& tb, std::size_t f,
                                                       std::span<const std::uint64_t> mask) {
  require_mask(tb, mask);
  if (!test_bit(mask.data(), f)) {
    throw InternalError("a feature's tree bounds are updated before its mask bit is set");
  }
}

// Brings the translation of `masks` up to `mask` (at least words_per_node words).
void sync_local_masks(const TreeBounds& tb, TreeBounds::LocalMasks& masks,
                      std::span<const std::uint64_t> mask) {
  const TreeBoundIndex& ix = *tb.index;
  const std::size_t n_feat = ix.n_features;
  for (std::size_t k = 0; k < tb.words_per_node; ++k) {
    std::uint64_t changed = masks.global[k] ^ mask[k];
    masks.global[k] = mask[k];
    while (changed) {
      const std::size_t j = static_cast<std::size_t>(std::countr_zero(changed));
      changed &= changed - 1;
      const std::size_t g = k * 64 + j;
      if (g >= n_feat) continue;
      const bool on = test_bit(mask.data(), g);
      for (std::size_t i = ix.trees_begin[g]; i < ix.trees_begin[g + 1]; ++i) {
        assign_bit(&masks.local[std::size_t{ix.tree_numbering[ix.tree_ids[i]]} * ix.set_words],
                   ix.tree_local_bits[i], on);
      }
    }
  }
}

// The mask in the numbering of the node sets of `numbering`.
const std::uint64_t* local_mask(const TreeBounds& tb, std::uint32_t numbering,
                                std::span<const std::uint64_t> mask,
                                const TreeBounds::LocalMasks& masks) {
  if (!tb.index->renumbered) return mask.data();
  return &masks.local[std::size_t{numbering} * tb.index->set_words];
}

void refresh_totals(const TreeBounds& tb) {
  const std::size_t t_count = tb.tree_lo.size();
  for (std::size_t k = tb.prefix_valid; k < t_count; ++k) {
    tb.prefix_lo[k + 1] = tb.prefix_lo[k] + tb.tree_lo[k];
    tb.prefix_hi[k + 1] = tb.prefix_hi[k] + tb.tree_hi[k];
  }
  tb.prefix_valid = t_count;
}

// Where a sum of start and x[0 .. m) in left-to-right order lies against t: +1 surely above,
// -1 surely below, 0 unknown. Any order of the same additions is within gamma(m + 9) * A of the
// exact sum, A = |start| + sum |x|, so the ordered sum and this eight-lane one are within twice
// that of each other; the margin is four times more still. With A at most 2^1000 every partial
// sum is finite, which places an infinite t. NaN or infinity anywhere, a NaN t, or an A small
// enough for the margin to round leaves it unknown.
int place_sum(double start, const double* x, std::size_t m, double t) {
  double s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  double a[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 8 <= m; i += 8) {
    for (std::size_t j = 0; j < 8; ++j) {
      s[j] += x[i + j];
      a[j] += std::fabs(x[i + j]);
    }
  }
  for (std::size_t j = 0; i + j < m; ++j) {
    s[j] += x[i + j];
    a[j] += std::fabs(x[i + j]);
  }
  double sum = start;
  double abs_sum = std::fabs(start);
  for (std::size_t j = 0; j < 8; ++j) {
    sum += s[j];
    abs_sum += a[j];
  }
  if (!(abs_sum <= std::numeric_limits<double>::max())) return 0;
  if (std::isinf(t)) return abs_sum <= 0x1p1000 ? (t > 0 ? -1 : 1) : 0;
  if (!(abs_sum >= 0x1p-900)) return 0;
  const double margin = abs_sum * static_cast<double>(m + 10) * 0x1p-50;
  const double d = sum - t;
  if (d > margin) return 1;
  if (d < -margin) return -1;
  return 0;
}

std::partial_ordering compare_total(const TreeBounds& tb, const std::vector<double>& trees,
                                    const std::vector<double>& prefix, double run, double run_err,
                                    double t) {
  if (std::isinf(t) && tb.totals_finite) {
    return t > 0 ? std::partial_ordering::less : std::partial_ordering::greater;
  }
  if (tb.totals_finite && !std::isnan(t)) {
    // The ordered total lies within order_err of the exact sum, the running sum within run_err;
    // the slack covers the rounding of this test itself.
    const double d = run - t;
    const double reach = (run_err + tb.order_err) * kRunningSumSlack;
    if (d > reach) return std::partial_ordering::greater;
    if (d < -reach) return std::partial_ordering::less;
    refresh_totals(tb);
    return prefix.back() <=> t;
  }
  const std::size_t valid = tb.prefix_valid;
  if (valid < trees.size() && !std::isnan(t)) {
    const int side = place_sum(prefix[valid], trees.data() + valid, trees.size() - valid, t);
    if (side > 0) return std::partial_ordering::greater;
    if (side < 0) return std::partial_ordering::less;
  }
  refresh_totals(tb);
  return prefix.back() <=> t;
}

}  // namespace

TreeBounds init_tree_bounds(const Ensemble& e) {
  return init_tree_bounds(e, tree_bound_index(e));
}

TreeBounds init_tree_bounds(const Ensemble& e, std::shared_ptr<const TreeBoundIndex> index) {
  TreeBounds tb;
  tb.index = std::move(index);
  tb.ensemble = &e;
  const TreeBoundIndex& ix = *tb.index;
  if (ix.n_trees != e.n_trees() || ix.nodes.size() != e.n_nodes()) {
    throw InternalError("an ensemble's tree-bound index matches its trees");
  }
  tb.words_per_node = ix.words_per_node;
  const std::size_t n_nodes = ix.nodes.size();
  const std::size_t n_trees = ix.n_trees;
  if (ix.any_walked) {
    tb.routes.assign(n_nodes, Route::kBoth);
    tb.node_bound.resize(n_nodes);
    for (std::size_t i = 0; i < n_nodes; ++i) tb.node_bound[i] = {ix.node_min[i], ix.node_max[i]};
  }
  tb.slot_out.assign(ix.slot_begin.back(), 0);
  tb.straddle_runs.assign(ix.n_features, {});
  tb.tree_live.resize(n_trees);
  for (std::size_t t = 0; t < n_trees; ++t)
    tb.tree_live[t] = {ix.tree_leaves[t], ix.tree_leaves[t]};

  if (ix.renumbered) {
    const std::size_t n_numberings = ix.numbering_begin.size() - 1;
    for (TreeBounds::LocalMasks* m : {&tb.bound_masks, &tb.range_masks}) {
      m->global.assign(ix.words_per_node, 0);
      m->local.assign(n_numberings * ix.set_words, 0);
    }
  }
  tb.walk_stack.resize(ix.deepest + 1);
  tb.update_stack.resize(ix.deepest + 1);

  tb.tree_lo.resize(n_trees);
  tb.tree_hi.resize(n_trees);
  for (std::size_t t = 0; t < n_trees; ++t) {
    tb.tree_lo[t] = ix.node_min[e.tree_roots[t]];
    tb.tree_hi[t] = ix.node_max[e.tree_roots[t]];
  }
  tb.prefix_lo.assign(n_trees + 1, 0.0);
  tb.prefix_hi.assign(n_trees + 1, 0.0);
  tb.prefix_lo[0] = tb.prefix_hi[0] = e.base_score;
  tb.prefix_valid = 0;
  tb.totals_finite = ix.totals_finite;
  reset_running_totals(tb);
  return tb;
}

void reset_running_totals(TreeBounds& tb) {
  refresh_totals(tb);
  // Every bound a tree can take lies between its current extremes, which at the start are its
  // least and greatest leaf: the ordered sum of n + 1 terms is within (n + 1) 2^-53 (1 + small)
  // of the sum of their magnitudes from the exact sum.
  double magnitude = std::fabs(tb.ensemble->base_score);
  for (std::size_t t = 0; t < tb.tree_lo.size(); ++t) {
    magnitude += std::max(std::fabs(tb.tree_lo[t]), std::fabs(tb.tree_hi[t]));
  }
  tb.order_err = magnitude * static_cast<double>(tb.tree_lo.size() + 2) * 0x1p-52 + 0x1p-1020;
  // A move of a running sum by one tree rounds twice: its difference, at most twice the
  // magnitude, and the new sum, at most the magnitude (and the error so far, fewer than 2^40
  // moves): each within 2^-53 of its result. The bound takes twice that, which also covers
  // summing the bounds, plus a floor for results too small to round relatively.
  tb.move_err = magnitude * 0x1p-50 + 0x1p-1020;
  tb.running = {tb.prefix_lo.back(), tb.prefix_hi.back(), tb.order_err, tb.order_err};
}

double total_lo(const TreeBounds& tb) {
  refresh_totals(tb);
  return tb.prefix_lo.back();
}

double total_hi(const TreeBounds& tb) {
  refresh_totals(tb);
  return tb.prefix_hi.back();
}

std::partial_ordering compare_total_lo(const TreeBounds& tb, double t) {
  return compare_total(tb, tb.tree_lo, tb.prefix_lo, tb.running.lo, tb.running.lo_err, t);
}

std::partial_ordering compare_total_hi(const TreeBounds& tb, double t) {
  return compare_total(tb, tb.tree_hi, tb.prefix_hi, tb.running.hi, tb.running.hi_err, t);
}

std::span<const std::uint32_t> trees_of_feature(const TreeBounds& tb, std::size_t f) {
  const TreeBoundIndex& ix = *tb.index;
  if (f + 1 >= ix.trees_begin.size()) throw_index_error(f, ix.trees_begin.size() - 1);
  return std::span<const std::uint32_t>(ix.tree_ids)
      .subspan(ix.trees_begin[f], ix.trees_begin[f + 1] - ix.trees_begin[f]);
}

std::vector<std::size_t> node_feature_list(const TreeBounds& tb, std::uint32_t node) {
  const TreeBoundIndex& ix = *tb.index;
  at_checked(ix.nodes, node);
  std::vector<std::size_t> out;
  const std::uint32_t c = ix.node_numbering[node];
  if (c == kNoNumbering) return out;
  const std::uint64_t* set = &ix.node_features[std::size_t{node} * ix.set_words];
  for (std::size_t j = 0; j < ix.set_words * 64; ++j) {
    if (!test_bit(set, j)) continue;
    out.push_back(ix.renumbered ? ix.numbering_features[ix.numbering_begin[c] + j] : j);
  }
  return out;
}

std::pair<double, double> compute_tree_domain_bound(
    const TreeBounds& tb, std::uint32_t node, std::span<const std::uint64_t> mask,
    std::span<const std::uint8_t> assigned, std::span<const double> values,
    std::span<const std::optional<Cell>> held_ranges) {
  const TreeBoundIndex& ix = *tb.index;
  at_checked(ix.nodes, node);
  const std::uint32_t c = ix.node_numbering[node];
  if (c == kNoNumbering) return {ix.node_min[node], ix.node_max[node]};
  require_mask(tb, mask);
  if (ix.renumbered) sync_local_masks(tb, tb.bound_masks, mask);
  const std::uint64_t* m = local_mask(tb, c, mask, tb.bound_masks);
  return bound_from(tb, node, m, lists_cover(tb, assigned, values, held_ranges), assigned, values,
                    held_ranges);
}

namespace {

// One tree's refresh after a change of feature f: what is fixed for the walk and where it
// stands. The walk enters only nodes whose set holds f and takes every other child's bound as
// kept. A split on f takes its route afresh; a side it opens that its kept route had closed is
// walked afresh under `fresh_mask`, routes taken anew. Splits going both ways wait on `stack`
// (one frame per split on the current path) until both sides are done.
struct RefreshWalk {
  TreeBounds& tb;
  const Ensemble& e;
  const TreeBoundIndex& ix;
  const BoundNode* nodes;
  Route* routes;                    // tb.routes
  TreeBounds::NodeBound* nb;        // tb.node_bound
  TreeBounds::UpdateFrame* stack;   // tb.update_stack, sized to the deepest tree
  const std::uint64_t* fresh_mask;  // every feature with a choice, in the tree's numbering
  std::span<const std::uint8_t> assigned;
  std::span<const double> values;
  std::span<const std::optional<Cell>> held_ranges;
  std::size_t set_words;  // words of a node's feature set
  std::size_t word;       // f's word and bit in the tree's numbering
  std::uint64_t bit;
  std::int32_t feature;          // f
  std::size_t depth;             // frames on the stack
  std::uint32_t node;            // where the walk goes down next
  bool fresh;                    // below a side that opened: walked afresh
  TreeBounds::NodeBound done{};  // the bound of the subtree the walk just finished
};

// Route r of node n, kept with an undo entry when it changes.
[[gnu::always_inline]] inline void keep_route(RefreshWalk& w, std::uint32_t n, Route r) {
  if (w.routes[n] != r) {
    w.tb.node_undo_stack.push_back({n, w.routes[n], w.nb[n].lo, w.nb[n].hi});
    w.routes[n] = r;
  }
}

// Bound v of node n, kept with an undo entry when its bits change.
[[gnu::always_inline]] inline void keep_bound(RefreshWalk& w, std::uint32_t n,
                                              TreeBounds::NodeBound v) {
  TreeBounds::NodeBound& cur = w.nb[n];
  if (!same_bits(v.lo, cur.lo) || !same_bits(v.hi, cur.hi)) {
    w.tb.node_undo_stack.push_back({n, w.routes[n], cur.lo, cur.hi});
    cur = v;
  }
}

// The bound of node n, below which no split tests f: its kept routes lead to the bound kept at
// a split going both ways or a leaf.
[[gnu::always_inline]] inline TreeBounds::NodeBound kept_bound(const RefreshWalk& w,
                                                               std::uint32_t n) {
  for (;;) {
    const Route kept = w.routes[n];
    if (kept == Route::kBoth) return w.nb[n];
    n = kept == Route::kLeft ? w.nodes[n].left : w.nodes[n].right;
  }
}

// The route of node n, whose subtree tests f: afresh when it splits on f, noting in open_left
// and open_right a side its kept route had closed; the kept one otherwise.
template <bool Checked>
[[gnu::always_inline]] inline Route changed_route(RefreshWalk& w, std::uint32_t n, bool& open_left,
                                                  bool& open_right) {
  const BoundNode& bn = w.nodes[n];
  if (bn.feature != w.feature) return w.routes[n];
  const Route r = choice_route<Checked>(w.e, bn, w.assigned, w.values, w.held_ranges);
  const Route kept = w.routes[n];
  open_left = r != Route::kRight && kept == Route::kRight;
  open_right = r != Route::kLeft && kept == Route::kLeft;
  keep_route(w, n, r);
  return r;
}

// From node w.node along route r: one side, or the left side with a frame for the right. A side
// that opened is walked afresh, and so is everything below a side walked afresh.
[[gnu::always_inline]] inline void go_down(RefreshWalk& w, Route r, bool open_left,
                                           bool open_right) {
  const BoundNode& bn = w.nodes[w.node];
  if (r == Route::kLeft) {
    w.fresh = w.fresh || open_left;
    w.node = bn.left;
  } else if (r == Route::kRight) {
    w.fresh = w.fresh || open_right;
    w.node = bn.right;
  } else {
    w.stack[w.depth++] = {w.node,
                          1,
                          static_cast<std::uint8_t>(w.fresh),
                          static_cast<std::uint8_t>(w.fresh || open_right),
                          0.0,
                          0.0};
    w.fresh = w.fresh || open_left;
    w.node = bn.left;
  }
}

// Down from w.node through single routes, leaving a frame at each split going both ways, to a
// subtree whose bound stands: one that tests no f (kept) or, walked afresh, no feature with a
// choice (its leaf range). w.done then holds that bound.
template <bool Checked, bool OneWord>
[[gnu::always_inline]] inline void descend(RefreshWalk& w) {
  const std::size_t words = OneWord ? 1 : w.set_words;
  for (;;) {
    const std::uint32_t n = w.node;
    const std::uint64_t* set = &w.ix.node_features[std::size_t{n} * words];
    Route r;
    bool open_left = false, open_right = false;
    if (!w.fresh) {
      if ((set[w.word] & w.bit) == 0) {
        w.done = kept_bound(w, n);
        return;
      }
      r = changed_route<Checked>(w, n, open_left, open_right);
    } else {
      if (!(OneWord ? (set[0] & w.fresh_mask[0]) != 0 : intersects(set, w.fresh_mask, words))) {
        w.done = {w.ix.node_min[n], w.ix.node_max[n]};
        return;
      }
      r = choice_route<Checked>(w.e, w.nodes[n], w.assigned, w.values, w.held_ranges);
      keep_route(w, n, r);
    }
    go_down(w, r, open_left, open_right);
  }
}

// Up from w.done through the splits whose both sides are done, keeping their joined bounds. True
// with w.node set when a right side is left to walk; false when the root is done, its bound in
// w.done.
[[gnu::always_inline]] inline bool climb(RefreshWalk& w) {
  for (;;) {
    if (w.depth == 0) return false;
    TreeBounds::UpdateFrame& fr = w.stack[w.depth - 1];
    if (fr.right_pending) {
      fr.right_pending = 0;
      fr.lo = w.done.lo;
      fr.hi = w.done.hi;
      w.node = w.nodes[fr.node].right;
      w.fresh = fr.fresh_right != 0;
      return true;
    }
    // As the walk joins, so that the bits are the walk's.
    w.done.lo = KeepLeftJoin::lo(fr.lo, w.done.lo);
    w.done.hi = KeepLeftJoin::hi(fr.hi, w.done.hi);
    keep_bound(w, fr.node, w.done);
    --w.depth;
  }
}

// One tree's bound after a change of feature f (local bit `lb`), walked from `root`; routes and
// both-way bounds that change bits are written back with an undo entry.
template <bool Checked, bool OneWord>
[[gnu::always_inline]] inline TreeBounds::NodeBound refresh_tree(
    TreeBounds& tb, std::size_t f, std::uint32_t root, std::uint32_t lb,
    const std::uint64_t* fresh_mask, std::span<const std::uint8_t> assigned,
    std::span<const double> values, std::span<const std::optional<Cell>> held_ranges) {
  const TreeBoundIndex& ix = *tb.index;
  RefreshWalk w{.tb = tb,
                .e = *tb.ensemble,
                .ix = ix,
                .nodes = ix.nodes.data(),
                .routes = tb.routes.data(),
                .nb = tb.node_bound.data(),
                .stack = tb.update_stack.data(),
                .fresh_mask = fresh_mask,
                .assigned = assigned,
                .values = values,
                .held_ranges = held_ranges,
                .set_words = ix.set_words,
                .word = word_of(lb),
                .bit = bit_in_word(lb),
                .feature = static_cast<std::int32_t>(f),
                .depth = 0,
                .node = root,
                .fresh = false};
  for (;;) {
    descend<Checked, OneWord>(w);
    if (!climb(w)) return w.done;
  }
}

// Running sums moved through one update, kept apart from the state so they stay in registers.
// Each move adds the state's bound on one move's rounding (see reset_running_totals); a tree
// moves only where the update wrote an undo entry, so their count bounds the moves.
struct RunningMoves {
  double lo, hi;

  explicit RunningMoves(const RunningTotals& r) : lo(r.lo), hi(r.hi) {}
  [[gnu::always_inline]] void move(double from_lo, double to_lo, double from_hi, double to_hi) {
    lo += to_lo - from_lo;
    hi += to_hi - from_hi;
  }
  void store(RunningTotals& r, double move_err, std::size_t moves_at_most) const {
    const double err = static_cast<double>(moves_at_most) * move_err;
    r = {lo, hi, r.lo_err + err, r.hi_err + err};
  }
};

// The leaves a choice of f rules out in one leaf-table tree, in both numberings: the far side of
// each of its splits on f there.
struct RuledOut {
  std::uint64_t up = 0, down = 0;
};

// The rule-out of one kind of choice; an update picks the kind once, not per split.
struct ValueRules {  // an assigned value other than NaN, its category code taken once
  const Ensemble* e = nullptr;
  double v = 0.0;
  bool has_code = false;
  std::uint64_t code = 0;
  [[gnu::always_inline]] RuledOut operator()(const MaskSplit* s, const MaskSplit* end) const {
    RuledOut out;
    for (; s != end; ++s) {
      // split_goes_left past the NaN test, the category code read once per update.
      bool left;
      if (s->node_set < 0) {
        left = numeric_goes_left(*s, v);
      } else {
        left = has_code && test_bit(e->category_set(static_cast<std::size_t>(s->node_set)), code);
      }
      out.up |= left ? s->right_up : s->left_up;
      out.down |= left ? s->right_down : s->left_down;
    }
    return out;
  }
};

struct MissingRules {  // an assigned NaN
  [[gnu::always_inline]] RuledOut operator()(const MaskSplit* s, const MaskSplit* end) const {
    RuledOut out;
    for (; s != end; ++s) {
      const bool left = missing_goes_left(*s);
      out.up |= left ? s->right_up : s->left_up;
      out.down |= left ? s->right_down : s->left_down;
    }
    return out;
  }
};

struct RangeRules {  // a held range
  const Cell* r = nullptr;
  [[gnu::always_inline]] RuledOut operator()(const MaskSplit* s, const MaskSplit* end) const {
    RuledOut out;
    for (; s != end; ++s) {
      const Route route = range_route(*s, *r);
      if (route == Route::kLeft) {
        out.up |= s->right_up;
        out.down |= s->right_down;
      } else if (route == Route::kRight) {
        out.up |= s->left_up;
        out.down |= s->left_down;
      }
    }
    return out;
  }
};

struct NoRules {  // no choice: nothing is ruled out
  RuledOut operator()(const MaskSplit*, const MaskSplit*) const { return {}; }
};

// f's choice as a leaf-table update reads it.
struct ChoiceRules {
  enum Kind : std::uint8_t { kNone, kValue, kMissing, kRange } kind = kNone;
  ValueRules value;
  RangeRules range;
  [[gnu::always_inline]] RuledOut operator()(const MaskSplit* s, const MaskSplit* end) const {
    switch (kind) {
      case kValue:
        return value(s, end);
      case kMissing:
        return MissingRules{}(s, end);
      case kRange:
        return range(s, end);
      case kNone:
        break;
    }
    return {};
  }
};

[[gnu::always_inline]] inline ChoiceRules rules_of(const Ensemble& e, const BoundChoice& choice) {
  ChoiceRules c;
  if (choice.range != nullptr) {
    c.kind = ChoiceRules::kRange;
    c.range.r = choice.range;
    return c;
  }
  if (!choice.assigned) return c;
  const double v = choice.value;
  if (std::isnan(v)) {
    c.kind = ChoiceRules::kMissing;
    return c;
  }
  c.kind = ChoiceRules::kValue;
  c.value.e = &e;
  c.value.v = v;
  // Read only at a category-set split.
  if (e.set_offsets.size() > 1) c.value.has_code = category_code(v, c.value.code);
  return c;
}

[[gnu::always_inline]] inline ChoiceRules choice_rules(
    const Ensemble& e, std::size_t f, std::span<const std::uint8_t> assigned,
    std::span<const double> values, std::span<const std::optional<Cell>> held_ranges) {
  BoundChoice choice;
  if (!held_ranges.empty()) {
    const std::optional<Cell>& r = at_checked(held_ranges, f);
    if (r.has_value()) choice.range = &*r;
  }
  if (choice.range == nullptr && at_checked(assigned, f) != 0) {
    choice.assigned = true;
    choice.value = at_checked(values, f);
  }
  return rules_of(e, choice);
}

// A leaf-table tree's leaves left after f's slot changed from `old_out` to `out`. A choice that
// only narrows rules out more, so the leaves left shrink; otherwise they are gathered afresh
// from every slot of the tree.
[[gnu::always_inline]] inline void shrink_live(const TreeBoundIndex& ix, const TreeBounds& tb,
                                               std::uint32_t t, std::uint64_t old_out,
                                               const RuledOut& out, std::uint64_t& up,
                                               std::uint64_t& down) {
  if ((old_out & ~out.up) == 0) {
    up &= ~out.up;
    down &= ~out.down;
    return;
  }
  std::uint64_t gone = 0;
  for (std::uint32_t j = ix.slot_begin[t]; j < ix.slot_begin[t + 1]; ++j) gone |= tb.slot_out[j];
  up = ix.tree_leaves[t] & ~gone;
  down = 0;
  const std::uint8_t* to_down = ix.up_to_down.data() + ix.leaf_begin[t];
  for (std::uint64_t bits = up; bits; bits &= bits - 1) {
    down |= bit_in_word(to_down[std::countr_zero(bits)]);
  }
}

// What an update reads and writes of the tree bounds, taken out of the state once so the loop
// over entries keeps it in registers.
struct UpdateView {
  const TreeBoundIndex& ix;
  TreeBounds& tb;
  const MaskSplit* splits;
  std::uint64_t* slot_out;
  TreeBounds::LiveLeaves* live;
  const TreeBoundIndex::LeafValues* leaf_values;
  double* tree_lo;
  double* tree_hi;

  explicit UpdateView(TreeBounds& b)
      : ix(*b.index),
        tb(b),
        splits(ix.splits.data()),
        slot_out(b.slot_out.data()),
        live(b.tree_live.data()),
        leaf_values(ix.leaf_values.data()),
        tree_lo(b.tree_lo.data()),
        tree_hi(b.tree_hi.data()) {}
};

// One leaf-table entry, `out` ruled out by its splits: when that changes the slot, records the
// tree as it was through `undo` and, when the leaves left change too, gives the tree's new bound
// in `v` and returns true.
[[gnu::always_inline]] inline bool update_leaf_entry(const UpdateView& u,
                                                     const TreeBoundIndex::Entry& entry,
                                                     const RuledOut& out,
                                                     UndoWriter<LeafUndo>& undo,
                                                     TreeBounds::NodeBound& v) {
  const std::uint64_t old_out = u.slot_out[entry.slot];
  if (out.up == old_out) return false;
  const std::uint32_t t = entry.tree;
  TreeBounds::LiveLeaves& live = u.live[t];
  undo.push({t, entry.slot, old_out, live.up, live.down, u.tree_lo[t], u.tree_hi[t]});
  u.slot_out[entry.slot] = out.up;
  std::uint64_t up = live.up, down = live.down;
  shrink_live(u.ix, u.tb, t, old_out, out, up, down);
  if (up == live.up) return false;  // the same leaves left: the same bound
  live = {up, down};
  // The lowest bit left in each numbering is the leaf the walk would keep.
  const TreeBoundIndex::LeafValues* values = u.leaf_values + entry.leaf_begin;
  v = {values[std::countr_zero(up)].up, values[std::countr_zero(down)].down};
  return true;
}

// Moves tree t to bound v, and the running sums with it, when the bits differ; the ordered sum
// stays valid up to the first tree moved.
[[gnu::always_inline]] inline void move_tree_bound(const UpdateView& u, std::uint32_t t,
                                                   TreeBounds::NodeBound v, std::size_t& first,
                                                   RunningMoves& running) {
  if (same_bits(v.lo, u.tree_lo[t]) && same_bits(v.hi, u.tree_hi[t])) return;
  first = std::min<std::size_t>(first, t);
  running.move(u.tree_lo[t], v.lo, u.tree_hi[t], v.hi);
  u.tree_lo[t] = v.lo;
  u.tree_hi[t] = v.hi;
}

// Every tree that tests f when every tree has a leaf table.
template <class Rules>
void refresh_leaf_tables(TreeBounds& tb, std::size_t f, const Rules& rules) {
  const UpdateView u(tb);
  const TreeBoundIndex::Entry* entry = u.ix.entries.data() + u.ix.trees_begin[f];
  const TreeBoundIndex::Entry* const end = u.ix.entries.data() + u.ix.trees_begin[f + 1];
  UndoWriter<LeafUndo> undo = tb.leaf_undo_stack.writer(static_cast<std::size_t>(end - entry));
  std::size_t first = tb.prefix_valid;
  RunningMoves running(tb.running);
  // The entries' splits lie one after another.
  const MaskSplit* s = entry != end ? u.splits + entry->split_begin : nullptr;
  for (; entry != end; ++entry) {
    const MaskSplit* const s_end = u.splits + entry->split_end;
    const RuledOut out = rules(s, s_end);
    s = s_end;
    TreeBounds::NodeBound v;
    if (update_leaf_entry(u, *entry, out, undo, v)) {
      move_tree_bound(u, entry->tree, v, first, running);
    }
  }
  tb.leaf_undo_stack.commit(undo);
  tb.prefix_valid = first;
  running.store(tb.running, tb.move_err, undo.written());
}

// Every tree that tests f, in order, each with its undo entries, when some tree is walked.
template <bool Checked, bool OneWord>
void refresh_trees(TreeBounds& tb, std::size_t f, std::span<const std::uint64_t> mask,
                   std::span<const std::uint8_t> assigned, std::span<const double> values,
                   std::span<const std::optional<Cell>> held_ranges, const ChoiceRules& rules) {
  const UpdateView u(tb);
  const TreeBoundIndex& ix = u.ix;
  const std::size_t entry_begin = ix.trees_begin[f];
  const std::size_t entry_end = ix.trees_begin[f + 1];
  const std::uint32_t* roots = tb.ensemble->tree_roots.data();
  UndoWriter<LeafUndo> undo = tb.leaf_undo_stack.writer(entry_end - entry_begin);
  const std::size_t walked_begin = tb.undo_stack.size();
  std::size_t first = tb.prefix_valid;
  RunningMoves running(tb.running);
  for (std::size_t k = entry_begin; k < entry_end; ++k) {
    const TreeBoundIndex::Entry& entry = ix.entries[k];
    const std::uint32_t t = entry.tree;
    TreeBounds::NodeBound v;
    if (ix.leaf_table[t]) {
      const RuledOut out = rules(u.splits + entry.split_begin, u.splits + entry.split_end);
      if (!update_leaf_entry(u, entry, out, undo, v)) continue;
    } else {
      const std::uint32_t lb =
          ix.renumbered ? ix.tree_local_bits[k] : static_cast<std::uint32_t>(f);
      const std::uint64_t* m = local_mask(tb, ix.tree_numbering[t], mask, tb.bound_masks);
      v = refresh_tree<Checked, OneWord>(tb, f, roots[t], lb, m, assigned, values, held_ranges);
      if (same_bits(v.lo, tb.tree_lo[t]) && same_bits(v.hi, tb.tree_hi[t])) continue;
      tb.undo_stack.push_back({t, tb.tree_lo[t], tb.tree_hi[t]});
    }
    move_tree_bound(u, t, v, first, running);
  }
  tb.leaf_undo_stack.commit(undo);
  tb.prefix_valid = first;
  running.store(tb.running, tb.move_err, undo.written() + tb.undo_stack.size() - walked_begin);
}

// The undo list of an update of f, empty so far; false when no tree tests f. Checks the mask.
bool start_update(TreeBounds& tb, std::size_t f, std::span<const std::uint64_t> mask,
                  TreeBoundUndoList& list) {
  const std::span<const std::uint32_t> trees = trees_of_feature(tb, f);
  list = {tb.undo_stack.size(),
          tb.undo_stack.size(),
          tb.node_undo_stack.size(),
          tb.node_undo_stack.size(),
          tb.leaf_undo_stack.size(),
          tb.leaf_undo_stack.size(),
          tb.running};
  if (trees.empty()) return false;
  require_update_mask(tb, f, mask);
  return true;
}

// update_tree_bounds, inlined into move_tree_bounds too: a move from no choice is the
// searches' most common update.
[[gnu::always_inline]] inline TreeBoundUndoList update_feature(
    TreeBounds& tb, std::size_t f, std::span<const std::uint64_t> mask,
    std::span<const std::uint8_t> assigned, std::span<const double> values,
    std::span<const std::optional<Cell>> held_ranges) {
  TreeBoundUndoList list;
  if (!start_update(tb, f, mask, list)) return list;
  const TreeBoundIndex& ix = *tb.index;
  const ChoiceRules rules = choice_rules(*tb.ensemble, f, assigned, values, held_ranges);
  if (!ix.any_walked) {
    switch (rules.kind) {
      case ChoiceRules::kValue:
        refresh_leaf_tables(tb, f, rules.value);
        break;
      case ChoiceRules::kMissing:
        refresh_leaf_tables(tb, f, MissingRules{});
        break;
      case ChoiceRules::kRange:
        refresh_leaf_tables(tb, f, rules.range);
        break;
      case ChoiceRules::kNone:
        refresh_leaf_tables(tb, f, NoRules{});
        break;
    }
  } else {
    if (ix.renumbered) sync_local_masks(tb, tb.bound_masks, mask);
    const bool covered = lists_cover(tb, assigned, values, held_ranges);
    if (ix.set_words == 1) {
      covered ? refresh_trees<false, true>(tb, f, mask, assigned, values, held_ranges, rules)
              : refresh_trees<true, true>(tb, f, mask, assigned, values, held_ranges, rules);
    } else {
      covered ? refresh_trees<false, false>(tb, f, mask, assigned, values, held_ranges, rules)
              : refresh_trees<true, false>(tb, f, mask, assigned, values, held_ranges, rules);
    }
  }
  list.end = tb.undo_stack.size();
  list.node_end = tb.node_undo_stack.size();
  list.leaf_end = tb.leaf_undo_stack.size();
  return list;
}

}  // namespace

TreeBoundUndoList update_tree_bounds(TreeBounds& tb, std::size_t f,
                                     std::span<const std::uint64_t> mask,
                                     std::span<const std::uint8_t> assigned,
                                     std::span<const double> values,
                                     std::span<const std::optional<Cell>> held_ranges) {
  return update_feature(tb, f, mask, assigned, values, held_ranges);
}

bool choice_steps(const TreeBounds& tb, std::size_t f, const BoundChoice& from,
                  const BoundChoice& to, std::vector<ChoiceStep>& out) {
  const TreeBoundIndex& ix = *tb.index;
  if (f >= ix.n_features) throw_index_error(f, ix.n_features);
  if (ix.feature_walked[f]) return false;
  const ChoiceRules was = rules_of(*tb.ensemble, from);
  const ChoiceRules now = rules_of(*tb.ensemble, to);
  const MaskSplit* splits = ix.splits.data();
  for (std::size_t k = ix.trees_begin[f]; k < ix.trees_begin[f + 1]; ++k) {
    const TreeBoundIndex::Entry& entry = ix.entries[k];
    const MaskSplit* s = splits + entry.split_begin;
    const MaskSplit* end = splits + entry.split_end;
    const RuledOut a = was(s, end), b = now(s, end);
    if (a.up != b.up) out.push_back({static_cast<std::uint32_t>(k), b.up, b.down});
  }
  return true;
}

void undo_tree_bounds(TreeBounds& tb, const TreeBoundUndoList& list) {
  if (list.empty()) return;
  if (list.end != tb.undo_stack.size() || list.begin > list.end ||
      list.node_end != tb.node_undo_stack.size() || list.node_begin > list.node_end ||
      list.leaf_end != tb.leaf_undo_stack.size() || list.leaf_begin > list.leaf_end) {
    throw InternalError("tree bound updates are undone in reverse order");
  }
  for (std::size_t k = list.node_end; k-- > list.node_begin;) {
    const NodeBoundUndo& u = tb.node_undo_stack[k];
    tb.node_bound[u.node] = {u.old_lo, u.old_hi};
    tb.routes[u.node] = u.old_route;
  }
  tb.node_undo_stack.truncate(list.node_begin);
  // One update names each tree once, so its entries restore in any order.
  std::size_t first = tb.prefix_valid;
  std::uint64_t* slot_out = tb.slot_out.data();
  TreeBounds::LiveLeaves* live = tb.tree_live.data();
  double* tree_lo = tb.tree_lo.data();
  double* tree_hi = tb.tree_hi.data();
  for (std::size_t k = list.leaf_begin; k < list.leaf_end; ++k) {
    const LeafUndo& u = tb.leaf_undo_stack[k];
    slot_out[u.slot] = u.old_out;
    live[u.tree] = {u.old_up, u.old_down};
    if (!same_bits(u.old_lo, tree_lo[u.tree]) || !same_bits(u.old_hi, tree_hi[u.tree])) {
      tree_lo[u.tree] = u.old_lo;
      tree_hi[u.tree] = u.old_hi;
      first = std::min<std::size_t>(first, u.tree);
    }
  }
  tb.leaf_undo_stack.truncate(list.leaf_begin);
  for (std::size_t k = list.begin; k < list.end; ++k) {
    const TreeBoundUndo& u = tb.undo_stack[k];
    if (!same_bits(u.old_lo, tb.tree_lo[u.tree]) || !same_bits(u.old_hi, tb.tree_hi[u.tree])) {
      tb.tree_lo[u.tree] = u.old_lo;
      tb.tree_hi[u.tree] = u.old_hi;
      first = std::min(first, u.tree);
    }
  }
  tb.prefix_valid = first;
  tb.running = list.totals;
  tb.undo_stack.truncate(list.begin);
}

namespace {

// f's leaf-table entries moved from the choice `list` made (each entry wrote a record, from an
// empty slot) to the current one, which rules out leaves in every entry as well: the records
// keep the trees before f's choice, so they stand for the new choice too. The running sums
// restart from before f's choice and take the same moves an undo and an update would.
template <class Rules>
void rechoose_leaf_tables(TreeBounds& tb, std::size_t f, const Rules& rules,
                          const TreeBoundUndoList& list) {
  const UpdateView u(tb);
  const TreeBoundIndex::Entry* entry = u.ix.entries.data() + u.ix.trees_begin[f];
  const TreeBoundIndex::Entry* const end = u.ix.entries.data() + u.ix.trees_begin[f + 1];
  const LeafUndo* r = &tb.leaf_undo_stack[list.leaf_begin];
  std::size_t first = tb.prefix_valid;
  RunningMoves running(list.totals);
  const MaskSplit* s = u.splits + entry->split_begin;
  for (; entry != end; ++entry, ++r) {
    const MaskSplit* const s_end = u.splits + entry->split_end;
    const RuledOut out = rules(s, s_end);
    s = s_end;
    const std::uint32_t t = entry->tree;
    u.slot_out[entry->slot] = out.up;
    const std::uint64_t up = r->old_up & ~out.up, down = r->old_down & ~out.down;
    u.live[t] = {up, down};
    const TreeBoundIndex::LeafValues* values = u.leaf_values + entry->leaf_begin;
    const TreeBounds::NodeBound v{values[std::countr_zero(up)].up,
                                  values[std::countr_zero(down)].down};
    if (!same_bits(v.lo, r->old_lo) || !same_bits(v.hi, r->old_hi)) {
      running.move(r->old_lo, v.lo, r->old_hi, v.hi);
    }
    if (!same_bits(v.lo, u.tree_lo[t]) || !same_bits(v.hi, u.tree_hi[t])) {
      first = std::min<std::size_t>(first, t);
      u.tree_lo[t] = v.lo;
      u.tree_hi[t] = v.hi;
    }
  }
  tb.prefix_valid = first;
  tb.running = list.totals;
  running.store(tb.running, tb.move_err, list.leaf_end - list.leaf_begin);
}

// Whether `list` is f's last update in the form rechoose_leaf_tables reads: every tree has a
// leaf table, and each of f's entries wrote one record, in order, from an empty slot.
bool rechoosable(const TreeBounds& tb, std::size_t f, const TreeBoundUndoList& list) {
  const TreeBoundIndex& ix = *tb.index;
  if (ix.any_walked || f >= ix.n_features || list.begin != list.end ||
      list.node_begin != list.node_end || list.leaf_end != tb.leaf_undo_stack.size() ||
      list.leaf_begin > list.leaf_end ||
      list.leaf_end - list.leaf_begin != ix.trees_begin[f + 1] - ix.trees_begin[f] ||
      list.leaf_begin == list.leaf_end) {
    return false;
  }
  const TreeBoundIndex::Entry* entry = ix.entries.data() + ix.trees_begin[f];
  for (std::size_t k = list.leaf_begin; k < list.leaf_end; ++k, ++entry) {
    const LeafUndo& r = tb.leaf_undo_stack[k];
    if (r.slot != entry->slot || r.old_out != 0) return false;
  }
  return true;
}

// Rules that read the ruled-out leaves off steps, one per entry in entry order.
struct StepRules {
  mutable const ChoiceStep* next;
  [[gnu::always_inline]] RuledOut operator()(const MaskSplit*, const MaskSplit*) const {
    const RuledOut out{next->up, next->down};
    ++next;
    return out;
  }
};

// Applies choice_steps to f's trees (f's bit set in `mask`); returns the undo entries as
// update_tree_bounds does.
TreeBoundUndoList apply_choice_steps(TreeBounds& tb, std::size_t f,
                                     std::span<const ChoiceStep> steps,
                                     std::span<const std::uint64_t> mask) {
  TreeBoundUndoList list;
  if (!start_update(tb, f, mask, list)) return list;
  const UpdateView u(tb);
  UndoWriter<LeafUndo> undo = tb.leaf_undo_stack.writer(steps.size());
  std::size_t first = tb.prefix_valid;
  RunningMoves running(tb.running);
  // Each entry as update_tree_bounds takes it, in entry order.
  for (const ChoiceStep& step : steps) {
    const TreeBoundIndex::Entry& entry = u.ix.entries[step.entry];
    const RuledOut out{step.up, step.down};
    TreeBounds::NodeBound v;
    if (update_leaf_entry(u, entry, out, undo, v))
      move_tree_bound(u, entry.tree, v, first, running);
  }
  tb.leaf_undo_stack.commit(undo);
  tb.prefix_valid = first;
  running.store(tb.running, tb.move_err, undo.written());
  list.leaf_end = tb.leaf_undo_stack.size();
  return list;
}

// The move by steps: in one pass where the last update is in the form rechoose_leaf_tables
// reads and there is a step for every entry, which then rules out leaves in each.
void move_by_steps(TreeBounds& tb, std::size_t f, bool from_last, TreeBoundUndoList& undo,
                   std::span<const ChoiceStep> steps, std::span<const std::uint64_t> mask) {
  if (from_last) {
    const TreeBoundIndex& ix = *tb.index;
    if (f < ix.n_features && steps.size() == ix.trees_begin[f + 1] - ix.trees_begin[f] &&
        rechoosable(tb, f, undo)) {
      require_update_mask(tb, f, mask);
      rechoose_leaf_tables(tb, f, StepRules{steps.data()}, undo);
      return;
    }
    undo_tree_bounds(tb, undo);
  }
  undo = apply_choice_steps(tb, f, steps, mask);
}

}  // namespace

void move_tree_bounds(TreeBounds& tb, std::size_t f, bool from_last, TreeBoundUndoList& undo,
                      const std::optional<std::span<const ChoiceStep>>& steps,
                      std::span<const std::uint64_t> mask, std::span<const std::uint8_t> assigned,
                      std::span<const double> values,
                      std::span<const std::optional<Cell>> held_ranges) {
  if (steps) {
    move_by_steps(tb, f, from_last, undo, *steps, mask);
    return;
  }
  if (from_last) {
    if (rechoosable(tb, f, undo)) {
      require_update_mask(tb, f, mask);
      // An assigned value rules out a side of every split; a range or no choice may not.
      const ChoiceRules rules = choice_rules(*tb.ensemble, f, assigned, values, held_ranges);
      if (rules.kind == ChoiceRules::kValue) {
        rechoose_leaf_tables(tb, f, rules.value, undo);
        return;
      }
      if (rules.kind == ChoiceRules::kMissing) {
        rechoose_leaf_tables(tb, f, MissingRules{}, undo);
        return;
      }
    }
    undo_tree_bounds(tb, undo);
  }
  undo = update_feature(tb, f, mask, assigned, values, held_ranges);
}

void count_straddled_splits(const TreeBounds& tb, std::uint32_t node,
                            std::span<const std::optional<Cell>> held_ranges,
                            std::span<const std::uint64_t> range_mask,
                            std::span<const std::uint8_t> assigned, std::span<const double> values,
                            std::span<std::uint64_t> counts) {
  at_checked(tb.index->nodes, node);
  const TreeBoundIndex& ix = *tb.index;
  const std::uint32_t c = ix.node_numbering[node];
  if (c == kNoNumbering) return;
  require_mask(tb, range_mask);
  if (ix.renumbered) sync_local_masks(tb, tb.range_masks, range_mask);
  const std::uint64_t* m = local_mask(tb, c, range_mask, tb.range_masks);
  const Ensemble& e = *tb.ensemble;
  const std::size_t w = ix.set_words;
  auto& stack = tb.node_stack;
  stack.assign(1, node);
  while (!stack.empty()) {
    const std::uint32_t n = stack.back();
    stack.pop_back();
    if (!intersects(&ix.node_features[std::size_t{n} * w], m, w)) continue;
    const BoundNode& bn = ix.nodes[n];
    const std::size_t f = static_cast<std::size_t>(bn.feature);
    const std::optional<Cell>& r = at_checked(held_ranges, f);
    Route route;
    if (r.has_value()) {
      route = range_route(bn, *r);
      if (route == Route::kBoth) ++at_checked(counts, f);
    } else if (at_checked(assigned, f) == 0) {
      route = Route::kBoth;
    } else {
      route = split_goes_left(e, bn, at_checked(values, f)) ? Route::kLeft : Route::kRight;
    }
    if (route != Route::kLeft) stack.push_back(bn.right);
    if (route != Route::kRight) stack.push_back(bn.left);
  }
}

void add_held_straddle_counts(const TreeBounds& tb, std::span<const std::size_t> features,
                              std::span<const std::optional<Cell>> held_ranges,
                              std::span<const std::uint64_t> range_mask,
                              std::span<const std::uint8_t> assigned,
                              std::span<const double> values, std::span<std::uint64_t> counts) {
  const TreeBoundIndex& ix = *tb.index;
  std::vector<std::uint8_t>& mark = tb.tree_mark;
  if (ix.any_walked && mark.size() < ix.n_trees) mark.resize(ix.n_trees, 0);
  bool any_marked = false;
  const StraddleSplit* const ordered = ix.ordered_splits.data();
  const StraddleSplit* const other = ix.other_splits.data();
  const TreeBounds::LiveLeaves* const live = tb.tree_live.data();
  for (std::size_t g : features) {
    const std::optional<Cell>& r = at_checked(held_ranges, g);
    if (!r || g >= ix.n_features) continue;
    std::uint64_t& count = at_checked(counts, g);
    // A split is reachable exactly when a leaf below it is left.
    auto add = [&](const StraddleSplit* s, const StraddleSplit* end) {
      for (; s != end; ++s) {
        if ((live[s->tree].up & s->leaves) != 0 && range_route(*s, *r) == Route::kBoth) ++count;
      }
    };
    const std::size_t other_first = ix.other_begin[g], other_last = ix.other_begin[g + 1];
    if (other_first != other_last) add(other + other_first, other + other_last);
    // A range goes both ways only at a threshold inside its closed hull, and always at one
    // strictly inside it.
    if (!std::isnan(r->lo) && !std::isnan(r->hi)) {
      TreeBounds::StraddleRun& run = tb.straddle_runs[g];
      if (!run.known || !same_bits(run.lo, r->lo) || !same_bits(run.hi, r->hi)) {
        const double lo = r->lo, hi = r->hi;
        const StraddleSplit* first = ordered + ix.ordered_begin[g];
        const StraddleSplit* last = ordered + ix.ordered_begin[g + 1];
        const StraddleSplit* a = std::lower_bound(first, last, lo, threshold_below);
        const StraddleSplit* b = std::upper_bound(a, last, hi, threshold_above);
        const StraddleSplit* ia = std::upper_bound(a, b, lo, threshold_above);
        const StraddleSplit* ib = std::lower_bound(ia, b, hi, threshold_below);
        run = {lo,
               hi,
               static_cast<std::size_t>(a - ordered),
               static_cast<std::size_t>(ia - ordered),
               static_cast<std::size_t>(ib - ordered),
               static_cast<std::size_t>(b - ordered),
               true};
      }
      if (run.first != run.inner_first) add(ordered + run.first, ordered + run.inner_first);
      std::uint64_t inside = 0;
      const StraddleSplit* const inner_last = ordered + run.inner_last;
      for (const StraddleSplit* s = ordered + run.inner_first; s != inner_last; ++s) {
        inside += (live[s->tree].up & s->leaves) != 0 ? 1u : 0u;
      }
      count += inside;
      if (run.inner_last != run.last) add(inner_last, ordered + run.last);
    } else {
      add(ordered + ix.ordered_begin[g], ordered + ix.ordered_begin[g + 1]);
    }
    if (!ix.any_walked) continue;
    for (std::size_t k = ix.trees_begin[g]; k < ix.trees_begin[g + 1]; ++k) {
      const std::uint32_t t = ix.tree_ids[k];
      if (!ix.leaf_table[t]) {
        mark[t] = 1;
        any_marked = true;
      }
    }
  }
  if (!any_marked) return;
  const std::vector<std::uint32_t>& roots = tb.ensemble->tree_roots;
  for (std::size_t t = 0; t < ix.n_trees; ++t) {
    if (!mark[t]) continue;
    mark[t] = 0;
    count_straddled_splits(tb, roots[t], held_ranges, range_mask, assigned, values, counts);
  }
}

}  // namespace vorqel
