// Tree ranges over a box.
//
// The per-feature tree lists come from the child links, not from index blocks between roots:
// roots may repeat or come in any order, and a tree whose nodes are not stored after its root
// would otherwise never be refreshed. For the usual contiguous layout both give the same lists.
#include "regions/box_ranges.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "ir/range_join.hpp"
#include "support/errors.hpp"

namespace vorqel {
namespace {

// How raw scoring routes the integer code c at split node p.
bool code_goes_left(const Ensemble& e, std::uint32_t p, std::uint32_t c) {
  return e.goes_left(p, static_cast<double>(c));
}

Route route_codes(const Ensemble& e, std::uint32_t p, const std::vector<std::uint32_t>& codes) {
  bool any_left = false;
  bool any_right = false;
  for (std::uint32_t c : codes) {
    (code_goes_left(e, p, c) ? any_left : any_right) = true;
    if (any_left && any_right) return Route::kBoth;
  }
  return any_left ? Route::kLeft : Route::kRight;
}

Route route_box(const Ensemble& e, std::uint32_t p, std::size_t f, const RegionBox& box) {
  const double lo = at_checked(box.lo, f);
  const std::vector<std::uint32_t>& codes = at_checked(box.grown_codes, f);
  if (!codes.empty()) return route_codes(e, p, codes);
  const double hi = at_checked(box.hi, f);
  if (e.node_set[p] < 0) return numeric_range_route(e.is_lt[p] != 0, e.threshold[p],
                                                       Cell{lo, hi, false, false});
  // A set split sees a single value exactly as raw scoring does (a fractional or negative value
  // goes right); an interval of values holds both kinds.
  if (lo == hi) return e.goes_left(p, lo) ? Route::kLeft : Route::kRight;
  return Route::kBoth;
}

constexpr std::uint64_t kCloseShared = std::uint64_t{1} << 32;

double code_as_value(std::uint32_t c) {
  return static_cast<double>(c);
}

}  // namespace

void region_member_interval(const RegionBox& box, std::size_t idx, double& lo, double& hi) {
  if (idx < box.grown_codes.size() && !box.grown_codes[idx].empty()) {
    std::uint32_t least = box.grown_codes[idx][0];
    std::uint32_t most = least;
    for (std::uint32_t c : box.grown_codes[idx]) {
      least = c < least ? c : least;
      most = c > most ? c : most;
    }
    lo = code_as_value(least);
    hi = code_as_value(most);
    return;
  }
  lo = at_checked(box.lo, idx);
  hi = at_checked(box.hi, idx);
}

namespace {

template <class Interval>
bool linear_holds(const LinearConstraint& lc, std::span<const double> x_cf, Interval interval) {
  for (std::uint32_t idx : lc.indices) {
    if (std::isnan(at_checked(x_cf, idx))) return lc.nan_policy == 0;
  }
  double s_max = 0.0;
  double s_min = 0.0;
  for (std::size_t k = 0; k < lc.indices.size(); ++k) {
    const double coef = at_checked(lc.coefs, k);
    double lo = 0.0;
    double hi = 0.0;
    interval(lc.indices[k], lo, hi);
    const double a = coef * lo;
    const double b = coef * hi;
    // A NaN product (zero times an infinite end) belongs to a row of the box that fails unless
    // NaN terms are allowed; the sums alone would drop it.
    if ((std::isnan(a) || std::isnan(b)) && lc.nan_policy != 0) return false;
    s_max += b > a ? b : a;
    s_min += b < a ? b : a;
  }
  if (lc.op == 0) return lc.rhs + kLinearTolerance >= s_max;
  if (lc.op == 1) return s_min >= lc.rhs - kLinearTolerance;
  return s_min >= lc.rhs - kLinearTolerance && lc.rhs + kLinearTolerance >= s_max;
}

}  // namespace

std::uint32_t box_code(double v) {
  if (std::isnan(v) || v <= 0.0) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

BoxStep step_over_box_checked(const Ensemble& e, std::span<const std::uint8_t> missing_defined,
                              std::uint32_t p, const RegionBox& box) {
  const auto f = static_cast<std::size_t>(e.feature[p]);
  if (at_checked(box.is_missing, f) != 0) {
    if (at_checked(missing_defined, p) == 0) return BoxStep::Unresolved;
    return missing_goes_left(list_split(e, p)) ? BoxStep::Left : BoxStep::Right;
  }
  const Route r = route_box(e, p, f, box);
  return box_step(r);
}

void BoxWalker::Acc::fold(double lo, double hi) {
  if (first) {
    min = lo;
    max = hi;
    first = false;
  } else {
    min = NanWinsJoin::lo(min, lo);
    max = NanWinsJoin::hi(max, hi);
  }
}

BoxWalker::BoxWalker(const Ensemble& ensemble, std::span<const std::uint8_t> missing_defined,
                     std::span<const std::uint8_t> shared)
    : e_(&ensemble), missing_defined_(missing_defined), shared_(shared) {
  if (!shared_.empty() && shared_.size() != ensemble.n_nodes())
    throw InternalError("shared-node flags do not match the ensemble");
}

// Depth-first, left subtree first, on an explicit stack (a degenerate tree cannot exhaust the
// call stack). Ranges are joined by NanWinsJoin, which is associative, so folding the reached
// leaves in visiting order gives the same range as joining subtree by subtree, and a shared
// subtree's range can be folded in as one piece.
TreeRange BoxWalker::walk(std::uint32_t start, const RegionBox& box,
                          std::vector<std::uint64_t>* counts, std::uint32_t* marks,
                          std::uint32_t id) {
  const Ensemble& e = *e_;
  if (start >= e.n_nodes()) throw_index_error(start, e.n_nodes());
  const bool memo = !shared_.empty();
  if (memo) {
    if (stamp_.empty()) {
      stamp_.assign(e.n_nodes(), 0);
      memo_.assign(e.n_nodes(), TreeRange{});
    }
    if (++walk_id_ == 0) {
      std::fill(stamp_.begin(), stamp_.end(), 0);
      walk_id_ = 1;
    }
  }
  const BoxView view(box);
  const PackedNode* packed = packed_nodes(e);
  accs_.assign(1, Acc{true, 0.0, 0.0});
  pending_.assign(1, start);
  while (!pending_.empty()) {
    const std::uint64_t entry = pending_.back();
    pending_.pop_back();
    if (entry & kCloseShared) {
      const Acc done = accs_.back();
      accs_.pop_back();
      const auto q = static_cast<std::uint32_t>(entry);
      stamp_[q] = walk_id_;
      memo_[q] = TreeRange{true, done.min, done.max};
      accs_.back().fold(done.min, done.max);
      continue;
    }
    auto p = static_cast<std::uint32_t>(entry);
    for (;;) {
      ++visits_;
      if (marks != nullptr) marks[p] = id;
      if (memo && shared_[p] != 0) {
        if (stamp_[p] == walk_id_) {
          const TreeRange& r = memo_[p];
          accs_.back().fold(r.min, r.max);
          break;
        }
        accs_.push_back(Acc{true, 0.0, 0.0});
        pending_.push_back(kCloseShared | p);
      }
      const NodeLinks at = node_links(e, packed, p);
      if (at.leaf) {
        accs_.back().fold(at.value, at.value);
        break;
      }
      const BoxStep step = step_over_box(e, missing_defined_, p, packed, view, box);
      if (step == BoxStep::Both) {
        if (counts != nullptr) ++at_checked(*counts, at.feature);
        pending_.push_back(at.right);
        p = at.left;
        continue;
      }
      if (step == BoxStep::Unresolved) return TreeRange{false, 0.0, 0.0};
      p = step == BoxStep::Left ? at.left : at.right;
    }
  }
  const Acc& out = accs_.front();
  return TreeRange{true, out.min, out.max};
}

TreeRange BoxWalker::range(std::uint32_t node, const RegionBox& box,
                           std::vector<std::uint64_t>* straddle_counts) {
  return walk(node, box, straddle_counts);
}

TreeRange BoxWalker::range_marking(std::uint32_t node, const RegionBox& box, std::uint32_t* marks,
                                   std::uint32_t id) {
  return walk(node, box, nullptr, marks, id);
}

TreeRange compute_tree_box_range(const Ensemble& ensemble,
                                 std::span<const std::uint8_t> missing_defined, std::uint32_t node,
                                 const RegionBox& box,
                                 std::vector<std::uint64_t>* straddle_counts) {
  if (node >= ensemble.n_nodes()) throw_index_error(node, ensemble.n_nodes());
  const std::vector<std::uint8_t> shared = shared_nodes(ensemble);
  BoxWalker walker(ensemble, missing_defined, shared);
  return walker.range(node, box, straddle_counts);
}

namespace {

// The index's per-feature lists, filled one reached split node at a time.
struct IndexLists {
  const Ensemble& e;
  std::vector<std::vector<std::uint64_t>>* lists;  // may be null
  TreeBoxIndex* cuts;                              // may be null
  std::vector<std::uint64_t> listed;  // per feature: the last tree (plus one) listed under it

  IndexLists(const Ensemble& ensemble, std::vector<std::vector<std::uint64_t>>* l, TreeBoxIndex* c)
      : e(ensemble), lists(l), cuts(c), listed(ensemble.n_features, 0) {
    clear();
  }

  void clear() {
    if (lists != nullptr) lists->assign(e.n_features, {});
    std::fill(listed.begin(), listed.end(), 0);
    if (cuts == nullptr) return;
    // One pass over every node, reached or not, for the set splits and room for the cuts.
    cuts->cuts_of_feature.assign(e.n_features, {});
    cuts->set_split.assign(e.n_features, 0);
    std::vector<std::size_t> numeric(e.n_features, 0);
    for (std::size_t p = 0; p < e.n_nodes(); ++p) {
      const auto f = static_cast<std::size_t>(e.feature[p]);
      if (f >= e.n_features) continue;  // a leaf (negative feature) or a feature out of range
      if (e.node_set[p] >= 0) {
        cuts->set_split[f] = 1;
      } else {
        ++numeric[f];
      }
    }
    for (std::size_t f = 0; f < e.n_features; ++f) cuts->cuts_of_feature[f].reserve(numeric[f]);
  }

  // Split node p (feature fi) reached by tree t.
  void add(std::uint64_t t, std::uint32_t p, std::size_t fi) {
    if (lists != nullptr && fi < lists->size() && listed[fi] != t + 1) {
      listed[fi] = t + 1;
      (*lists)[fi].push_back(t);
    }
    if (cuts != nullptr && fi < cuts->cuts_of_feature.size() && e.node_set[p] < 0 &&
        !std::isnan(e.threshold[p])) {
      cuts->cuts_of_feature[fi].push_back(
          TreeCut{e.threshold[p], static_cast<std::uint32_t>(t), p});
    }
  }
};

// The usual layout, read in one pass over the nodes: each tree's nodes are the block from its
// root up to the next root (the last up to the end), every split's children lie after it inside
// the block, and each node of the block but the root is the child of exactly one split. Then
// each tree reaches exactly its block, each node once, and no node is shared. False, with the
// lists partly filled, for any other layout.
bool index_tree_blocks(const Ensemble& e, IndexLists& out) {
  const std::size_t n_trees = e.n_trees();
  std::vector<std::uint8_t> has_parent(e.n_nodes(), 0);
  for (std::uint64_t t = 0; t < n_trees; ++t) {
    const std::uint32_t begin = e.tree_roots[t];
    const std::size_t end = t + 1 < n_trees ? e.tree_roots[t + 1] : e.n_nodes();
    if (begin >= end) return false;
    std::size_t links = 0;
    for (std::uint32_t p = begin; p < end; ++p) {
      const std::int32_t f = e.feature[p];
      if (f < 0) continue;
      for (const std::uint32_t c : {e.left[p], e.right[p]}) {
        if (c <= p || c >= end || has_parent[c] != 0) return false;
        has_parent[c] = 1;
      }
      links += 2;
      out.add(t, p, static_cast<std::size_t>(f));
    }
    if (links != end - begin - 1) return false;
  }
  return true;
}

// Walks every tree through the child links once, each node once per tree: per feature the
// trees that split on it, and per node whether it is reached twice (by one tree or by two).
// With `cuts`, also each tree's numeric splits per feature and the features set splits test.
void index_trees(const Ensemble& ensemble, std::vector<std::vector<std::uint64_t>>* lists,
                 std::vector<std::uint8_t>* shared, TreeBoxIndex* cuts = nullptr) {
  if (shared != nullptr) shared->clear();
  IndexLists out(ensemble, lists, cuts);
  if (!index_tree_blocks(ensemble, out)) {
    out.clear();
    // seen[p] holds the last tree (plus one) that visited node p.
    std::vector<std::uint64_t> seen(ensemble.n_nodes(), 0);
    std::vector<std::uint32_t> stack;
    for (std::uint64_t t = 0; t < ensemble.n_trees(); ++t) {
      const std::uint64_t mark = t + 1;
      stack.assign(1, ensemble.tree_roots[t]);
      while (!stack.empty()) {
        const std::uint32_t p = stack.back();
        stack.pop_back();
        if (seen[p] != 0) {
          if (shared != nullptr) {
            if (shared->empty()) shared->assign(ensemble.n_nodes(), 0);
            (*shared)[p] = 1;
          }
          if (seen[p] == mark) continue;
        }
        seen[p] = mark;
        const std::int32_t f = ensemble.feature[p];
        if (f < 0) continue;
        out.add(t, p, static_cast<std::size_t>(f));
        stack.push_back(ensemble.right[p]);
        stack.push_back(ensemble.left[p]);
      }
    }
  }
  if (cuts != nullptr) cuts->cut_scans.assign(ensemble.n_features, 0);
}

// The threshold's place in the order of thresholds, as an unsigned key; -0.0 is +0.0.
std::uint64_t cut_key(double t) {
  if (t == 0.0) t = 0.0;
  const auto bits = std::bit_cast<std::uint64_t>(t);
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

// Cuts in tree order sorted by threshold, ties kept in tree order. Trained models repeat their
// thresholds (a feature has no more distinct ones than distinct training values), so the cuts are
// placed by the rank of their threshold among the distinct ones: a comparison sort of many cuts
// on close thresholds is slow on branch mispredictions. Called once per feature at most, so kept
// out of line: inlined, it would only crowd the scans of every face step.
[[gnu::noinline]] void sort_cuts(std::vector<TreeCut>& cuts) {
  const std::size_t n = cuts.size();
  constexpr std::uint32_t kEmpty = 0xffffffffU;
  std::size_t size = 16;
  while (size < 2 * n) size *= 2;
  const int shift = 64 - std::countr_zero(size);
  std::vector<std::uint32_t> slots(size, kEmpty);  // open addressing: key to distinct index
  std::vector<std::uint64_t> keys;                 // per distinct threshold
  std::vector<std::uint32_t> distinct_of(n);       // per cut
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t k = cut_key(cuts[i].threshold);
    std::size_t s = (k * 0x9E3779B97F4A7C15ULL) >> shift;  // Fibonacci hashing
    while (slots[s] != kEmpty && keys[slots[s]] != k) s = (s + 1) & (size - 1);
    if (slots[s] == kEmpty) {
      slots[s] = static_cast<std::uint32_t>(keys.size());
      keys.push_back(k);
    }
    distinct_of[i] = slots[s];
  }
  std::vector<std::uint32_t> by_key(keys.size());
  for (std::uint32_t j = 0; j < by_key.size(); ++j) by_key[j] = j;
  std::sort(by_key.begin(), by_key.end(),
            [&](std::uint32_t x, std::uint32_t y) { return keys[x] < keys[y]; });
  std::vector<std::size_t> place(keys.size(), 0);  // per distinct: where its next cut goes
  for (std::uint32_t j : distinct_of) ++place[j];
  std::size_t at = 0;
  for (std::uint32_t j : by_key) at += std::exchange(place[j], at);
  std::vector<TreeCut> sorted(n);
  for (std::size_t i = 0; i < n; ++i) sorted[place[distinct_of[i]]++] = cuts[i];
  cuts.swap(sorted);
}

// Scans of a feature's cuts in tree order before they are sorted: a sort costs several scans,
// and a feature whose two faces stop at their first steps needs only two.
constexpr std::uint32_t kScansBeforeSort = 2;

// A feature with this many cuts or fewer is scanned at every step and never sorted: a scan this
// short costs little more than the two bisections of a sorted list, and sorting it costs more
// than the scans of all the steps its faces take.
constexpr std::size_t kCutsAlwaysScanned = 64;

// Appends to `undo` each tree with a cut of `feature` in [a, b] that the box reaches, ascending,
// once per cut (so a tree may come several times in a row).
void trees_with_cuts_between(TreeRanges& ranges, std::size_t feature, double a, double b,
                             RangeUndoLog& undo) {
  TreeBoxIndex& index = ranges.index;
  std::vector<TreeCut>& cuts = index.cuts_of_feature[feature];
  std::uint32_t& scans = index.cut_scans[feature];
  // A split the box does not reach routes none of its rows: its tree keeps its range.
  const bool marked = !ranges.reached.empty();
  const auto take = [&](const TreeCut& c) {
    const std::uint32_t walk = marked ? ranges.tree_walk[c.tree] : 0;
    if (walk == 0 || ranges.reached[c.node] == walk) undo.push_back(RangeUndo{c.tree, TreeRange{}});
  };
  if (scans != kCutsSorted && (cuts.size() <= kCutsAlwaysScanned || ++scans <= kScansBeforeSort)) {
    for (const TreeCut& c : cuts) {
      if (a <= c.threshold && c.threshold <= b) take(c);
    }
    return;
  }
  if (scans != kCutsSorted) {
    sort_cuts(cuts);
    scans = kCutsSorted;
  }
  auto it = std::partition_point(cuts.begin(), cuts.end(),
                                 [a](const TreeCut& c) { return c.threshold < a; });
  const auto end =
      std::partition_point(it, cuts.end(), [b](const TreeCut& c) { return !(b < c.threshold); });
  for (; it != end; ++it) take(*it);
  // A threshold crossed by one step lists its trees ascending already; several may not.
  const auto by_tree = [](const RangeUndo& x, const RangeUndo& y) { return x.tree < y.tree; };
  if (!std::is_sorted(undo.begin(), undo.end(), by_tree))
    std::sort(undo.begin(), undo.end(), by_tree);
}

}  // namespace

std::vector<std::uint8_t> shared_nodes(const Ensemble& ensemble) {
  std::vector<std::uint8_t> out;
  index_trees(ensemble, nullptr, &out);
  return out;
}

namespace {

// The running sums stop holding at the first tree whose range was written.
void lower_sums_valid(TreeRanges& ranges, const RangeUndoLog& written) {
  for (const RangeUndo& u : written)
    ranges.sums_valid = std::min<std::size_t>(ranges.sums_valid, u.tree);
}

// Tree t's range over the box, its reached nodes marked when the ranges keep them.
TreeRange walk_tree(TreeRanges& ranges, BoxWalker& walker, std::uint64_t t, std::uint32_t root,
                    const RegionBox& box) {
  if (ranges.reached.empty()) return walker.range(root, box);
  if (++ranges.walks == 0) {
    std::fill(ranges.reached.begin(), ranges.reached.end(), 0);
    std::fill(ranges.tree_walk.begin(), ranges.tree_walk.end(), 0);
    ranges.walks = 1;
  }
  const TreeRange out = walker.range_marking(root, box, ranges.reached.data(), ranges.walks);
  at_checked(ranges.tree_walk, t) = out.known ? ranges.walks : 0;
  return out;
}

}  // namespace

TreeRanges init_tree_ranges(const Ensemble& ensemble, std::span<const std::uint8_t> missing_defined,
                            const RegionBox& box) {
  TreeRanges out;
  index_trees(ensemble, &out.index.trees_of_feature, &out.index.shared, &out.index);
  BoxWalker walker(ensemble, missing_defined, out.index.shared);
  if (out.index.shared.empty()) {
    out.reached.assign(ensemble.n_nodes(), 0);
    out.tree_walk.assign(ensemble.n_trees(), 0);
  }
  out.ranges.resize(ensemble.n_trees());
  for (std::uint64_t t = 0; t < ensemble.n_trees(); ++t)
    out.ranges[t] = walk_tree(out, walker, t, ensemble.tree_roots[t], box);
  return out;
}

void refresh_tree_ranges(TreeRanges& ranges, BoxWalker& walker, std::size_t feature,
                         const RegionBox& box, RangeUndoLog& undo) {
  undo.clear();
  const std::vector<std::uint32_t>& roots = walker.ensemble().tree_roots;
  for (std::uint64_t t : at_checked(ranges.index.trees_of_feature, feature)) {
    TreeRange& slot = at_checked(ranges.ranges, t);
    undo.push_back(RangeUndo{t, slot});
    slot = walk_tree(ranges, walker, t, at_checked(roots, t), box);
  }
  lower_sums_valid(ranges, undo);
}

void refresh_face_ranges(TreeRanges& ranges, BoxWalker& walker, std::size_t feature, double from,
                         double to, const RegionBox& box, RangeUndoLog& undo) {
  const TreeBoxIndex& index = ranges.index;
  if (at_checked(index.set_split, feature) != 0 || std::isnan(from) || std::isnan(to) ||
      at_checked(box.is_missing, feature) != 0 || !at_checked(box.grown_codes, feature).empty()) {
    refresh_tree_ranges(ranges, walker, feature, box, undo);
    return;
  }
  const double a = from < to ? from : to;
  const double b = from < to ? to : from;
  undo.clear();
  trees_with_cuts_between(ranges, feature, a, b, undo);
  undo.erase(std::unique(undo.begin(), undo.end(),
                         [](const RangeUndo& x, const RangeUndo& y) { return x.tree == y.tree; }),
             undo.end());
  const std::vector<std::uint32_t>& roots = walker.ensemble().tree_roots;
  for (RangeUndo& u : undo) {
    TreeRange& slot = at_checked(ranges.ranges, u.tree);
    u.old = slot;
    slot = walk_tree(ranges, walker, u.tree, at_checked(roots, u.tree), box);
  }
  lower_sums_valid(ranges, undo);
}

void refresh_tree_ranges(TreeRanges& ranges, const Ensemble& ensemble,
                         std::span<const std::uint8_t> missing_defined, std::size_t feature,
                         const RegionBox& box, RangeUndoLog& undo) {
  BoxWalker walker(ensemble, missing_defined, ranges.index.shared);
  refresh_tree_ranges(ranges, walker, feature, box, undo);
}

void restore_tree_ranges(TreeRanges& ranges, const RangeUndoLog& undo) {
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
    at_checked(ranges.ranges, it->tree) = it->old;
    // The marks are those of the undone box.
    if (!ranges.tree_walk.empty()) ranges.tree_walk[it->tree] = 0;
  }
  lower_sums_valid(ranges, undo);
}

bool linear_holds_on_box(const LinearConstraint& constraint, std::span<const double> x_cf,
                         std::span<const double> lo, std::span<const double> hi) {
  return linear_holds(constraint, x_cf, [&](std::size_t idx, double& l, double& h) {
    l = at_checked(lo, idx);
    h = at_checked(hi, idx);
  });
}

bool linear_holds_on_region(const LinearConstraint& constraint, std::span<const double> x_cf,
                            const RegionBox& box) {
  return linear_holds(constraint, x_cf, [&](std::size_t idx, double& l, double& h) {
    region_member_interval(box, idx, l, h);
  });
}

namespace {

// The sums of the mins and of the maxes in tree order from `base`; known false at an unresolved
// tree.
struct TreeSums {
  bool known;
  double low;
  double high;
};

TreeSums sums_of(const TreeRanges& ranges, double base) {
  TreeSums out{true, base, base};
  for (const TreeRange& r : ranges.ranges) {
    if (!r.known) return TreeSums{false, 0.0, 0.0};
    out.low += r.min;
    out.high += r.max;
  }
  return out;
}

// The same from the running sums kept in the ranges, extended from the first stale entry on.
TreeSums sums_of(TreeRanges& ranges, double base) {
  const std::size_t n = ranges.ranges.size();
  if (ranges.low_sums.size() != n) {
    ranges.low_sums.assign(n, 0.0);
    ranges.high_sums.assign(n, 0.0);
    ranges.sums_valid = 0;
  }
  std::size_t t = ranges.sums_valid;
  double low = t == 0 ? base : ranges.low_sums[t - 1];
  double high = t == 0 ? base : ranges.high_sums[t - 1];
  for (; t < n; ++t) {
    const TreeRange& r = ranges.ranges[t];
    if (!r.known) {
      ranges.sums_valid = t;
      return TreeSums{false, 0.0, 0.0};
    }
    low += r.min;
    high += r.max;
    ranges.low_sums[t] = low;
    ranges.high_sums[t] = high;
  }
  ranges.sums_valid = n;
  return TreeSums{true, low, high};
}

// Ranges const: summed afresh; ranges not: from and into their running sums.
template <class Ranges>
BoxVerdict judge_with(const Ensemble& model, Ranges& model_ranges, const Ensemble* isolation,
                      Ranges* isolation_ranges, double min_total_path, double lo_t, double hi_t,
                      std::span<const LinearConstraint> linear, std::span<const double> x_cf,
                      const RegionBox& box) {
  const TreeSums m = sums_of(model_ranges, model.base_score);
  if (!m.known) return BoxVerdict::RefusedForGood;
  if (m.high > hi_t || lo_t > m.low) return BoxVerdict::RefusedForGood;
  // Ordered comparisons: a NaN sum or threshold is never inside.
  if (!(m.high <= hi_t && lo_t <= m.low)) return BoxVerdict::Refused;
  if (isolation != nullptr) {
    if (isolation_ranges == nullptr) throw InternalError("isolation ranges missing");
    // Only the sum of the mins counts.
    const TreeSums iso = sums_of(*isolation_ranges, isolation->base_score);
    if (!iso.known) return BoxVerdict::RefusedForGood;
    if (iso.low < min_total_path) return BoxVerdict::RefusedForGood;
    if (!(iso.low >= min_total_path)) return BoxVerdict::Refused;
  }
  for (const LinearConstraint& lc : linear) {
    if (!linear_holds_on_region(lc, x_cf, box)) return BoxVerdict::Refused;
  }
  return BoxVerdict::Certified;
}

}  // namespace

BoxVerdict judge_box(const Ensemble& model, const TreeRanges& model_ranges,
                     const Ensemble* isolation, const TreeRanges* isolation_ranges,
                     double min_total_path, double lo_t, double hi_t,
                     std::span<const LinearConstraint> linear, std::span<const double> x_cf,
                     const RegionBox& box) {
  return judge_with(model, model_ranges, isolation, isolation_ranges, min_total_path, lo_t, hi_t,
                    linear, x_cf, box);
}

BoxVerdict judge_box_kept(const Ensemble& model, TreeRanges& model_ranges,
                          const Ensemble* isolation, TreeRanges* isolation_ranges,
                          double min_total_path, double lo_t, double hi_t,
                          std::span<const LinearConstraint> linear, std::span<const double> x_cf,
                          const RegionBox& box) {
  return judge_with(model, model_ranges, isolation, isolation_ranges, min_total_path, lo_t, hi_t,
                    linear, x_cf, box);
}

bool certify_box(const Ensemble& model, const TreeRanges& model_ranges, const Ensemble* isolation,
                 const TreeRanges* isolation_ranges, double min_total_path, double lo_t,
                 double hi_t, std::span<const LinearConstraint> linear,
                 std::span<const double> x_cf, const RegionBox& box) {
  return judge_box(model, model_ranges, isolation, isolation_ranges, min_total_path, lo_t, hi_t,
                   linear, x_cf, box) == BoxVerdict::Certified;
}

}  // namespace vorqel
