#include "exact/propagation/tree_bound_index.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "ir/range_join.hpp"
#include "ir/routing.hpp"
#include "support/bitset.hpp"
#include "support/errors.hpp"

namespace vorqel {
namespace {

// A leaf table keeps one bit per leaf in one word.
constexpr std::size_t kTableLeaves = kWordBits;
// A path of more splits than this reaches more leaves than a table holds.
constexpr std::uint32_t kTableHeight = kTableLeaves - 1;
// Sums of magnitude at most this lie far from overflow, so each of their partial sums is finite.
constexpr double kFiniteTotalsReach = 0x1p1000;

std::size_t find_root(std::vector<std::uint32_t>& parent, std::uint32_t a) {
  while (parent[a] != a) {
    parent[a] = parent[parent[a]];
    a = parent[a];
  }
  return a;
}

// Leaf bits [a, b), b - a <= kTableLeaves.
std::uint64_t leaf_bits(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t n = b - a;
  return (n >= kTableLeaves ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1) << a;
}

// One split of a tree walked left to right, with its feature and its sides' leaves by position.
struct SplitVisit {
  std::uint32_t feature;
  std::uint64_t left, right;
  MaskSplit split;
};

// The leaves of the tree at `root` left to right and its splits, or false when it has more
// than kTableLeaves leaves or a NaN leaf. Leaves are counted as reached, so a node two paths of
// the tree share counts once per path.
bool table_of_tree(const Ensemble& e, std::uint32_t root, std::uint32_t height,
                   std::vector<double>& leaves, std::vector<SplitVisit>& splits) {
  leaves.clear();
  splits.clear();
  if (height > kTableHeight) return false;
  struct Frame {
    std::uint32_t node;
    std::uint8_t phase;  // 0: enter, 1: left done, 2: right done
    std::uint32_t first, mid;
  };
  std::vector<Frame> stack{{root, 0, 0, 0}};
  while (!stack.empty()) {
    Frame& fr = stack.back();
    const std::uint32_t n = fr.node;
    if (e.feature[n] < 0) {
      if (std::isnan(e.value[n]) || leaves.size() == kTableLeaves) return false;
      leaves.push_back(e.value[n]);
      stack.pop_back();
      continue;
    }
    const auto count = static_cast<std::uint32_t>(leaves.size());
    if (fr.phase == 0) {
      fr.phase = 1;
      fr.first = count;
      stack.push_back({e.left[n], 0, 0, 0});
    } else if (fr.phase == 1) {
      fr.phase = 2;
      fr.mid = count;
      stack.push_back({e.right[n], 0, 0, 0});
    } else {
      SplitVisit v;
      v.feature = static_cast<std::uint32_t>(e.feature[n]);
      v.left = leaf_bits(fr.first, fr.mid);
      v.right = leaf_bits(fr.mid, count);
      copy_split_fields(e, n, v.split);
      splits.push_back(v);
      stack.pop_back();
    }
  }
  return true;
}

// Leaf bits by position renumbered: bit p becomes bit rank[p].
std::uint64_t renumber(std::uint64_t bits, const std::uint8_t* rank) {
  std::uint64_t out = 0;
  while (bits) {
    out |= bit_in_word(rank[std::countr_zero(bits)]);
    bits &= bits - 1;
  }
  return out;
}

// The routing fields of every node, and its subtree range before the ranges are computed.
void copy_nodes(const Ensemble& e, TreeBoundIndex& tb) {
  const std::size_t n_nodes = e.n_nodes();
  tb.nodes.resize(n_nodes);
  for (std::size_t i = 0; i < n_nodes; ++i) {
    BoundNode& bn = tb.nodes[i];
    copy_split_fields(e, static_cast<std::uint32_t>(i), bn);
    bn.left = e.left[i];
    bn.right = e.right[i];
    bn.feature = e.feature[i];
  }
  tb.node_min.assign(n_nodes, 0.0);
  tb.node_max.assign(n_nodes, 0.0);
}

// Trees that share nodes share one numbering of their features: groups them (union-find over
// the first tree that reaches each node) into tree_numbering and node_numbering.
void number_tree_groups(const Ensemble& e, TreeBoundIndex& tb) {
  const std::size_t n_nodes = e.n_nodes();
  const std::size_t n_trees = e.n_trees();
  std::vector<std::uint32_t> owner(n_nodes, kNoNumbering);  // first tree reaching the node
  std::vector<std::uint32_t> parent(n_trees);
  for (std::uint32_t t = 0; t < n_trees; ++t) parent[t] = t;
  std::vector<std::uint32_t> stack;
  for (std::uint32_t t = 0; t < n_trees; ++t) {
    stack.assign(1, e.tree_roots[t]);
    while (!stack.empty()) {
      const std::uint32_t n = stack.back();
      stack.pop_back();
      if (owner[n] != kNoNumbering) {
        const std::size_t a = find_root(parent, t), b = find_root(parent, owner[n]);
        if (a != b) parent[std::max(a, b)] = static_cast<std::uint32_t>(std::min(a, b));
        continue;
      }
      owner[n] = t;
      if (e.feature[n] >= 0) {
        stack.push_back(e.right[n]);
        stack.push_back(e.left[n]);
      }
    }
  }
  std::vector<std::uint32_t> compact(n_trees, kNoNumbering);
  std::uint32_t n_numberings = 0;
  tb.tree_numbering.resize(n_trees);
  for (std::uint32_t t = 0; t < n_trees; ++t) {
    const std::size_t r = find_root(parent, t);
    if (compact[r] == kNoNumbering) compact[r] = n_numberings++;
    tb.tree_numbering[t] = compact[r];
  }
  tb.node_numbering.assign(n_nodes, kNoNumbering);
  for (std::size_t i = 0; i < n_nodes; ++i) {
    if (owner[i] != kNoNumbering) tb.node_numbering[i] = tb.tree_numbering[owner[i]];
  }
  tb.numbering_begin.assign(n_numberings + 1, 0);
}

// Each numbering lists its tested features ascending (bit j is the j-th of them); the node sets
// are renumbered when the widest numbering needs fewer words than the model's features.
void list_numbering_features(const Ensemble& e, TreeBoundIndex& tb) {
  const std::size_t n_numberings = tb.numbering_begin.size() - 1;
  std::vector<std::vector<std::uint32_t>> feats(n_numberings);
  for (std::size_t i = 0; i < e.n_nodes(); ++i) {
    if (tb.node_numbering[i] != kNoNumbering && e.feature[i] >= 0) {
      feats[tb.node_numbering[i]].push_back(static_cast<std::uint32_t>(e.feature[i]));
    }
  }
  std::size_t widest = 0;
  for (std::uint32_t c = 0; c < n_numberings; ++c) {
    auto& v = feats[c];
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    widest = std::max(widest, v.size());
    tb.numbering_begin[c + 1] = tb.numbering_begin[c] + v.size();
    tb.numbering_features.insert(tb.numbering_features.end(), v.begin(), v.end());
  }
  tb.renumbered = mask_words(widest) < tb.words_per_node;
  tb.set_words = tb.renumbered ? mask_words(widest) : tb.words_per_node;
  tb.node_features.assign(e.n_nodes() * tb.set_words, 0);
}

// The bit of each split node's feature in its numbering (the feature itself when not renumbered).
std::vector<std::uint32_t> local_feature_bits(const Ensemble& e, const TreeBoundIndex& tb) {
  std::vector<std::uint32_t> node_bit(e.n_nodes(), 0);
  for (std::size_t i = 0; i < e.n_nodes(); ++i) {
    if (tb.node_numbering[i] == kNoNumbering || e.feature[i] < 0) continue;
    const std::uint32_t f = static_cast<std::uint32_t>(e.feature[i]);
    if (!tb.renumbered) {
      node_bit[i] = f;
      continue;
    }
    const std::uint32_t c = tb.node_numbering[i];
    auto first = tb.numbering_features.begin() + static_cast<std::ptrdiff_t>(tb.numbering_begin[c]);
    auto last =
        tb.numbering_features.begin() + static_cast<std::ptrdiff_t>(tb.numbering_begin[c + 1]);
    node_bit[i] = static_cast<std::uint32_t>(std::lower_bound(first, last, f) - first);
  }
  return node_bit;
}

// Subtree ranges and feature sets, children before parents; a node shared by several roots is
// computed once (the result does not depend on the root). Returns per node the splits on the
// longest path below it.
std::vector<std::uint32_t> compute_subtrees(const Ensemble& e, TreeBoundIndex& tb,
                                            std::span<const std::uint32_t> node_bit) {
  const std::size_t n_nodes = e.n_nodes();
  const std::size_t w = tb.set_words;
  std::vector<std::uint8_t> done(n_nodes, 0);
  std::vector<std::uint32_t> height(n_nodes, 0);
  std::vector<std::pair<std::uint32_t, std::uint8_t>> post;  // (node, children pushed)
  for (std::uint32_t root : e.tree_roots) {
    post.assign(1, {root, 0});
    while (!post.empty()) {
      auto [n, pushed] = post.back();
      if (done[n]) {
        post.pop_back();
        continue;
      }
      if (e.feature[n] < 0) {
        tb.node_min[n] = tb.node_max[n] = e.value[n];
        done[n] = 1;
        post.pop_back();
        continue;
      }
      if (!pushed) {
        post.back().second = 1;
        post.push_back({e.right[n], 0});
        post.push_back({e.left[n], 0});
        continue;
      }
      const std::uint32_t l = e.left[n], r = e.right[n];
      height[n] = 1 + std::max(height[l], height[r]);
      tb.node_min[n] = KeepLeftJoin::lo(tb.node_min[l], tb.node_min[r]);
      tb.node_max[n] = KeepLeftJoin::hi(tb.node_max[l], tb.node_max[r]);
      std::uint64_t* dst = &tb.node_features[std::size_t{n} * w];
      for (std::size_t k = 0; k < w; ++k) {
        dst[k] =
            tb.node_features[std::size_t{l} * w + k] | tb.node_features[std::size_t{r} * w + k];
      }
      set_bit(dst, node_bit[n]);
      done[n] = 1;
      post.pop_back();
    }
  }
  return height;
}

// Calls fn(global feature, local bit) for the features of tree t's root set, ascending.
template <class Fn>
void for_each_root_feature(const Ensemble& e, const TreeBoundIndex& tb, std::uint32_t t, Fn&& fn) {
  const std::size_t w = tb.set_words;
  const std::uint64_t* set = &tb.node_features[std::size_t{e.tree_roots[t]} * w];
  const std::size_t b = tb.renumbered ? tb.numbering_begin[tb.tree_numbering[t]] : 0;
  for (std::size_t k = 0; k < w; ++k) {
    std::uint64_t bits = set[k];
    while (bits) {
      const std::size_t j = k * kWordBits + static_cast<std::size_t>(std::countr_zero(bits));
      bits &= bits - 1;
      fn(tb.renumbered ? tb.numbering_features[b + j] : j, static_cast<std::uint32_t>(j));
    }
  }
}

// trees_of_feature from the set bits of each root's set, in ascending tree order.
void list_trees_of_features(const Ensemble& e, TreeBoundIndex& tb) {
  const std::size_t n_feat = tb.n_features;
  tb.trees_begin.assign(n_feat + 1, 0);
  for (std::uint32_t t = 0; t < tb.n_trees; ++t) {
    for_each_root_feature(e, tb, t, [&](std::size_t f, std::uint32_t) { ++tb.trees_begin[f + 1]; });
  }
  for (std::size_t f = 0; f < n_feat; ++f) tb.trees_begin[f + 1] += tb.trees_begin[f];
  tb.tree_ids.resize(tb.trees_begin[n_feat]);
  if (tb.renumbered) tb.tree_local_bits.resize(tb.trees_begin[n_feat]);
  std::vector<std::size_t> fill(tb.trees_begin.begin(), tb.trees_begin.end() - 1);
  for (std::uint32_t t = 0; t < tb.n_trees; ++t) {
    for_each_root_feature(e, tb, t, [&](std::size_t f, std::uint32_t j) {
      if (tb.renumbered) tb.tree_local_bits[fill[f]] = j;
      tb.tree_ids[fill[f]++] = t;
    });
  }
}

// One rule-out slot per (tree, feature it tests), slots of a tree in ascending feature order:
// entries come feature by feature, so a tree meets its features in ascending order.
void assign_rule_out_slots(TreeBoundIndex& tb) {
  tb.slot_begin.assign(tb.n_trees + 1, 0);
  for (std::uint32_t t : tb.tree_ids) ++tb.slot_begin[t + 1];
  for (std::size_t t = 0; t < tb.n_trees; ++t) tb.slot_begin[t + 1] += tb.slot_begin[t];
  tb.entries.assign(tb.tree_ids.size(), {});
  std::vector<std::uint32_t> next_slot(tb.slot_begin.begin(), tb.slot_begin.end() - 1);
  for (std::size_t k = 0; k < tb.tree_ids.size(); ++k) {
    tb.entries[k].tree = tb.tree_ids[k];
    tb.entries[k].slot = next_slot[tb.tree_ids[k]]++;
  }
}

// The positions of `leaves` by ascending value (`greater` false) or descending, ties in position
// order; rank[p] is position p's rank.
void rank_leaves(const std::vector<double>& leaves, bool greater, std::vector<std::uint8_t>& order,
                 std::vector<std::uint8_t>& rank) {
  order.resize(leaves.size());
  for (std::size_t p = 0; p < leaves.size(); ++p) order[p] = static_cast<std::uint8_t>(p);
  // No NaN here, so `<` orders the values; the stable sort keeps positions ascending on ties.
  std::stable_sort(order.begin(), order.end(), [&](std::uint8_t a, std::uint8_t b) {
    return greater ? leaves[a] > leaves[b] : leaves[a] < leaves[b];
  });
  for (std::size_t r = 0; r < leaves.size(); ++r) rank[order[r]] = static_cast<std::uint8_t>(r);
}

// Leaf tables of the trees that allow one. Returns per tree its splits sorted by feature, at
// visits[visit_begin[t] ..].
struct TreeSplits {
  std::vector<SplitVisit> visits;
  std::vector<std::size_t> visit_begin;  // per tree + 1
};

TreeSplits build_leaf_tables(const Ensemble& e, TreeBoundIndex& tb,
                             std::span<const std::uint32_t> height, bool leaf_tables) {
  const std::size_t n_trees = tb.n_trees;
  tb.leaf_table.assign(n_trees, 0);
  tb.tree_leaves.assign(n_trees, 0);
  tb.leaf_begin.assign(n_trees, 0);
  TreeSplits out;
  out.visit_begin.assign(n_trees + 1, 0);
  std::vector<double> leaves;
  std::vector<SplitVisit> tree_splits;
  std::vector<std::uint8_t> order, up_rank(kTableLeaves), down_rank(kTableLeaves);
  for (std::uint32_t t = 0; t < n_trees; ++t) {
    out.visit_begin[t] = out.visits.size();
    const std::uint32_t root = e.tree_roots[t];
    if (!leaf_tables || !table_of_tree(e, root, height[root], leaves, tree_splits)) {
      tb.any_walked = true;
      continue;
    }
    const std::size_t m = leaves.size();
    tb.leaf_table[t] = 1;
    tb.tree_leaves[t] = leaf_bits(0, static_cast<std::uint32_t>(m));
    tb.leaf_begin[t] = static_cast<std::uint32_t>(tb.leaf_values.size());
    tb.leaf_values.resize(tb.leaf_values.size() + m);
    TreeBoundIndex::LeafValues* values = tb.leaf_values.data() + tb.leaf_begin[t];
    rank_leaves(leaves, false, order, up_rank);
    for (std::size_t r = 0; r < m; ++r) values[r].up = leaves[order[r]];
    rank_leaves(leaves, true, order, down_rank);
    for (std::size_t r = 0; r < m; ++r) values[r].down = leaves[order[r]];
    const std::size_t up_begin = tb.up_to_down.size();
    tb.up_to_down.resize(up_begin + m);
    for (std::size_t p = 0; p < m; ++p) tb.up_to_down[up_begin + up_rank[p]] = down_rank[p];
    for (SplitVisit& v : tree_splits) {
      v.split.left_up = renumber(v.left, up_rank.data());
      v.split.right_up = renumber(v.right, up_rank.data());
      v.split.left_down = renumber(v.left, down_rank.data());
      v.split.right_down = renumber(v.right, down_rank.data());
    }
    std::stable_sort(
        tree_splits.begin(), tree_splits.end(),
        [](const SplitVisit& a, const SplitVisit& b) { return a.feature < b.feature; });
    out.visits.insert(out.visits.end(), tree_splits.begin(), tree_splits.end());
  }
  out.visit_begin[n_trees] = out.visits.size();
  return out;
}

// Each entry's splits (its tree's splits on its feature), entries one after another.
void gather_entry_splits(TreeBoundIndex& tb, const TreeSplits& ts) {
  std::vector<std::size_t> cursor(ts.visit_begin.begin(), ts.visit_begin.end() - 1);
  for (std::size_t f = 0; f < tb.n_features; ++f) {
    for (std::size_t k = tb.trees_begin[f]; k < tb.trees_begin[f + 1]; ++k) {
      const std::uint32_t t = tb.tree_ids[k];
      tb.entries[k].split_begin = static_cast<std::uint32_t>(tb.splits.size());
      tb.entries[k].leaf_begin = tb.leaf_begin[t];
      if (tb.leaf_table[t]) {
        std::size_t& c = cursor[t];
        while (c < ts.visit_begin[t + 1] && ts.visits[c].feature == f) {
          tb.splits.push_back(ts.visits[c++].split);
        }
      }
      tb.entries[k].split_end = static_cast<std::uint32_t>(tb.splits.size());
    }
  }
}

// Per feature, the straddle counts' splits: ordered thresholds sorted, the rest apart; and
// whether some tree of the feature is walked.
void sort_straddle_splits(TreeBoundIndex& tb) {
  const std::size_t n_feat = tb.n_features;
  tb.ordered_begin.assign(n_feat + 1, 0);
  tb.other_begin.assign(n_feat + 1, 0);
  tb.feature_walked.assign(n_feat, 0);
  for (std::size_t f = 0; f < n_feat; ++f) {
    const std::size_t ordered_first = tb.ordered_splits.size();
    for (std::size_t k = tb.trees_begin[f]; k < tb.trees_begin[f + 1]; ++k) {
      if (!tb.leaf_table[tb.tree_ids[k]]) tb.feature_walked[f] = 1;
      for (std::uint32_t j = tb.entries[k].split_begin; j < tb.entries[k].split_end; ++j) {
        const MaskSplit& m = tb.splits[j];
        const StraddleSplit s{m.threshold, m.left_up | m.right_up, tb.tree_ids[k], m.node_set,
                              m.is_lt};
        const bool ordered = m.node_set < 0 && !std::isnan(m.threshold);
        (ordered ? tb.ordered_splits : tb.other_splits).push_back(s);
      }
    }
    std::stable_sort(tb.ordered_splits.begin() + static_cast<std::ptrdiff_t>(ordered_first),
                     tb.ordered_splits.end(), [](const StraddleSplit& a, const StraddleSplit& b) {
                       return a.threshold < b.threshold;
                     });
    tb.ordered_begin[f + 1] = tb.ordered_splits.size();
    tb.other_begin[f + 1] = tb.other_splits.size();
  }
}

// Whether every total, and every partial sum of one, is finite: finite leaves and base score,
// with |base_score| + n_trees * (largest |leaf|) at most kFiniteTotalsReach.
bool totals_stay_finite(const Ensemble& e) {
  double largest = 0.0;
  bool finite = std::isfinite(e.base_score);
  for (std::size_t i = 0; i < e.n_nodes(); ++i) {
    if (e.feature[i] >= 0) continue;
    finite = finite && std::isfinite(e.value[i]);
    largest = std::max(largest, std::fabs(e.value[i]));
  }
  return finite &&
         std::fabs(e.base_score) + static_cast<double>(e.n_trees()) * largest <= kFiniteTotalsReach;
}

}  // namespace

TreeBoundIndex build_tree_bound_index(const Ensemble& e, bool leaf_tables) {
  TreeBoundIndex tb;
  tb.n_features = e.n_features;
  tb.n_trees = e.n_trees();
  tb.words_per_node = mask_words(e.n_features);
  copy_nodes(e, tb);
  number_tree_groups(e, tb);
  list_numbering_features(e, tb);
  const std::vector<std::uint32_t> node_bit = local_feature_bits(e, tb);
  const std::vector<std::uint32_t> height = compute_subtrees(e, tb, node_bit);
  list_trees_of_features(e, tb);
  assign_rule_out_slots(tb);
  gather_entry_splits(tb, build_leaf_tables(e, tb, height, leaf_tables));
  sort_straddle_splits(tb);
  std::uint32_t deepest = 0;
  for (std::uint32_t root : e.tree_roots) deepest = std::max(deepest, height[root]);
  tb.deepest = deepest;
  tb.totals_finite = totals_stay_finite(e);
  return tb;
}

std::shared_ptr<const TreeBoundIndex> tree_bound_index(const Ensemble& ensemble) {
  EnsembleCaches* caches = ensemble.caches.get();
  if (caches == nullptr) {
    return std::make_shared<const TreeBoundIndex>(build_tree_bound_index(ensemble));
  }
  std::call_once(caches->bounds_once, [&] {
    caches->bounds = std::make_shared<const TreeBoundIndex>(build_tree_bound_index(ensemble));
  });
  return caches->bounds;
}

}  // namespace vorqel
