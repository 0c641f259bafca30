#include "ir/ensemble.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "ir/routing.hpp"
#include "support/bitset.hpp"
#include "support/float_util.hpp"
#include "support/pool.hpp"

namespace vorqel {
namespace {

std::string length_error(const char* name, std::size_t got, std::size_t expected) {
  return "array " + std::string(name) + " has length " + std::to_string(got) + ", expected " +
         std::to_string(expected);
}

// Three-colour depth-first search over the child links of split nodes. Returns the index of a
// node that lies on a cycle, or -1. Shared subtrees (a node with several parents) are fine.
std::int64_t find_cycle(const Ensemble& e) {
  const std::size_t n = e.n_nodes();
  std::vector<std::uint8_t> colour(n, 0);  // 0 unseen, 1 on the current path, 2 done
  std::vector<std::pair<std::uint32_t, std::uint8_t>> stack;  // (node, children visited)
  for (std::size_t start = 0; start < n; ++start) {
    if (colour[start] != 0) continue;
    stack.emplace_back(static_cast<std::uint32_t>(start), 0);
    colour[start] = 1;
    while (!stack.empty()) {
      auto& [node, visited] = stack.back();
      if (e.feature[node] < 0 || visited == 2) {
        colour[node] = 2;
        stack.pop_back();
        continue;
      }
      std::uint32_t child = visited == 0 ? e.left[node] : e.right[node];
      ++visited;
      if (colour[child] == 1) return child;
      if (colour[child] == 0) {
        colour[child] = 1;
        stack.emplace_back(child, 0);
      }
    }
  }
  return -1;
}

}  // namespace

bool Ensemble::goes_left(std::uint32_t node, double v) const {
  return split_goes_left(*this, list_split(*this, node), v);
}

std::uint32_t Ensemble::leaf_of(std::uint32_t root, const double* row) const {
  std::uint32_t node = root;
  while (feature[node] >= 0) {
    node = goes_left(node, row[feature[node]]) ? left[node] : right[node];
  }
  return node;
}

OrError<Ensemble> build_ensemble(std::vector<std::int32_t> feature, std::vector<double> threshold,
                                 std::vector<std::uint8_t> is_lt,
                                 std::vector<std::uint8_t> missing_left,
                                 std::vector<std::uint32_t> left, std::vector<std::uint32_t> right,
                                 std::vector<double> value, std::vector<std::uint32_t> tree_roots,
                                 double base_score, std::uint8_t link, std::size_t n_features) {
  const std::size_t n = feature.size();
  const std::pair<const char*, std::size_t> lengths[] = {{"threshold", threshold.size()},
                                                         {"is_lt", is_lt.size()},
                                                         {"missing_left", missing_left.size()},
                                                         {"left", left.size()},
                                                         {"right", right.size()},
                                                         {"value", value.size()}};
  for (const auto& [name, len] : lengths) {
    if (len != n) return ErrorText{length_error(name, len, n)};
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (feature[i] < 0) continue;
    if (static_cast<std::size_t>(feature[i]) >= n_features) {
      return ErrorText{"node " + std::to_string(i) + ": feature index out of range"};
    }
    if (left[i] >= n || right[i] >= n) {
      return ErrorText{"node " + std::to_string(i) + ": child index out of range"};
    }
  }
  for (std::uint32_t root : tree_roots) {
    if (root >= n) return ErrorText{"tree root out of range"};
  }

  Ensemble e;
  e.feature = std::move(feature);
  e.threshold = std::move(threshold);
  e.is_lt = std::move(is_lt);
  e.missing_left = std::move(missing_left);
  e.left = std::move(left);
  e.right = std::move(right);
  e.value = std::move(value);
  e.tree_roots = std::move(tree_roots);
  e.node_set.assign(n, -1);
  e.set_offsets.assign(1, 0);
  e.cardinality.assign(n_features, 0);
  e.base_score = base_score;
  e.link = link;
  e.n_features = n_features;

  // A cycle would make scoring spin forever.
  if (std::int64_t node = find_cycle(e); node >= 0) {
    return ErrorText{"node " + std::to_string(node) + ": child links form a cycle"};
  }
  pack_nodes(e);
  return e;
}

OrError<Ensemble> attach_category_sets(Ensemble e, std::vector<std::int32_t> node_set,
                                       std::vector<std::uint32_t> set_offsets,
                                       std::vector<std::uint64_t> set_words,
                                       std::vector<std::uint32_t> cardinality) {
  const std::size_t n = e.n_nodes();
  if (node_set.size() != n) return ErrorText{"node_set length differs from the node count"};
  if (cardinality.size() != e.n_features) {
    return ErrorText{"cardinality length differs from n_features"};
  }
  if (set_offsets.empty() || set_offsets[0] != 0) return ErrorText{"set_offsets must start at 0"};
  for (std::size_t k = 1; k < set_offsets.size(); ++k) {
    if (set_offsets[k] < set_offsets[k - 1]) {
      return ErrorText{"set_offsets must be non-decreasing"};
    }
  }
  if (set_offsets.back() != set_words.size()) {
    return ErrorText{"set_offsets must end at set_words length"};
  }
  const std::size_t n_sets = set_offsets.size() - 1;
  for (std::size_t i = 0; i < n; ++i) {
    if (node_set[i] < 0) continue;
    if (e.feature[i] < 0) {
      return ErrorText{"node " + std::to_string(i) + ": a leaf cannot carry a split set"};
    }
    if (static_cast<std::size_t>(node_set[i]) >= n_sets) {
      return ErrorText{"node " + std::to_string(i) + ": set index out of range"};
    }
  }
  e.node_set = std::move(node_set);
  e.set_offsets = std::move(set_offsets);
  e.set_words = std::move(set_words);
  e.cardinality = std::move(cardinality);
  pack_nodes(e);
  return e;
}

namespace {

// Whether every split reachable from `root` takes the fast road; notes any NaN-left split and
// counts the leaves reached.
bool fast_only(const Ensemble& e, std::uint32_t root, bool& any_missing_left, std::size_t& leaves,
               std::vector<std::uint32_t>& stack) {
  stack.assign(1, root);
  leaves = 0;
  while (!stack.empty()) {
    const PackedNode& p = e.packed[stack.back()];
    stack.pop_back();
    if (p.flags & PackedNode::kLeaf) {
      ++leaves;
      continue;
    }
    if (p.flags & PackedNode::kSlow) return false;
    if (p.flags & PackedNode::kMissingLeft) any_missing_left = true;
    stack.push_back(p.child[0]);
    stack.push_back(p.child[1]);
  }
  return true;
}

void flatten_trees(Ensemble& e) {
  e.flat_trees.assign(e.n_trees(), FlatTree{});
  e.flat_nodes.clear();
  e.flat_leaves.clear();
  std::vector<std::uint32_t> stack;
  std::vector<std::uint32_t> level, next_level;  // packed node at each position of a level
  for (std::size_t t = 0; t < e.n_trees(); ++t) {
    const std::uint32_t depth = e.depth[t];
    bool any_missing_left = false;
    std::size_t leaves = 0;
    if (depth > FlatTree::kMaxDepth ||
        !fast_only(e, e.tree_roots[t], any_missing_left, leaves, stack)) {
      continue;
    }
    // A sparse deep tree would be mostly padding: memory for nothing.
    if ((std::size_t{1} << depth) >
        std::max(FlatTree::kAlwaysComplete, FlatTree::kPadding * leaves)) {
      continue;
    }
    // Positions are 32-bit; a forest past that keeps its remaining trees on the packed walk.
    const std::size_t room = std::numeric_limits<std::uint32_t>::max() - (std::size_t{1} << depth);
    if (e.flat_nodes.size() > room || e.flat_leaves.size() > room) continue;
    FlatTree& ft = e.flat_trees[t];
    ft.node_begin = static_cast<std::uint32_t>(e.flat_nodes.size());
    ft.leaf_begin = static_cast<std::uint32_t>(e.flat_leaves.size());
    ft.depth = depth;
    ft.kind = any_missing_left ? FlatTree::kAnyMissingLeft : FlatTree::kNoMissingLeft;
    level.assign(1, e.tree_roots[t]);
    for (std::uint32_t d = 0; d < depth; ++d) {
      next_level.clear();
      for (std::uint32_t node : level) {
        const PackedNode& p = e.packed[node];
        if (p.flags & PackedNode::kLeaf) {
          // Either side reaches the same leaf; x < NaN fails for every x, so all rows go
          // right and touch one padding node per level.
          e.flat_nodes.push_back({std::numeric_limits<double>::quiet_NaN(), 0, 0});
          next_level.push_back(node);
          next_level.push_back(node);
        } else {
          e.flat_nodes.push_back(
              {p.cut_or_value, p.feature, (p.flags & PackedNode::kMissingLeft) ? 1u : 0u});
          next_level.push_back(p.child[0]);
          next_level.push_back(p.child[1]);
        }
      }
      level.swap(next_level);
    }
    // The walk was exactly `depth` steps long, so every node of the last level is a leaf.
    for (std::uint32_t node : level) e.flat_leaves.push_back(e.packed[node].cut_or_value);
  }
}

}  // namespace

void pack_nodes(Ensemble& e) {
  const std::size_t n = e.n_nodes();
  e.packed.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    PackedNode& p = e.packed[i];
    if (e.feature[i] < 0) {
      const auto self = static_cast<std::uint32_t>(i);
      p = {e.value[i], {self, self}, 0, PackedNode::kLeaf};
      continue;
    }
    // x <= t is x < next(t) for every non-NaN x, one rule for the hot road. Only t = +inf
    // has no such neighbour; those nodes and category sets take the slow road.
    p.cut_or_value = e.threshold[i];
    const bool slow = !e.is_lt[i] && p.cut_or_value == kInf;
    if (!e.is_lt[i] && !slow) p.cut_or_value = std::nextafter(p.cut_or_value, kInf);
    p.child[0] = e.left[i];
    p.child[1] = e.right[i];
    p.feature = static_cast<std::uint32_t>(e.feature[i]);
    p.flags = (slow ? PackedNode::kLe | PackedNode::kSlow : 0) |
              (e.missing_left[i] ? PackedNode::kMissingLeft : 0);
    if (e.node_set[i] >= 0) {
      p.cut_or_value = e.threshold[i];
      p.flags |= PackedNode::kSlow | PackedNode::kSet;
    }
  }
  // Longest path below each node, children before parents (the links are acyclic).
  std::vector<std::uint32_t> below(n, 0);
  std::vector<std::uint8_t> state(n, 0);  // 0 unseen, 1 children pushed, 2 done
  std::vector<std::uint32_t> stack;
  e.depth.assign(e.n_trees(), 0);
  for (std::size_t t = 0; t < e.n_trees(); ++t) {
    stack.push_back(e.tree_roots[t]);
    while (!stack.empty()) {
      const std::uint32_t node = stack.back();
      const PackedNode& p = e.packed[node];
      if (state[node] == 2 || (p.flags & PackedNode::kLeaf)) {
        state[node] = 2;
        stack.pop_back();
      } else if (state[node] == 1) {
        below[node] = 1 + std::max(below[p.child[0]], below[p.child[1]]);
        state[node] = 2;
        stack.pop_back();
      } else {
        state[node] = 1;
        stack.push_back(p.child[0]);
        stack.push_back(p.child[1]);
      }
    }
    e.depth[t] = below[e.tree_roots[t]];
  }
  flatten_trees(e);
}

namespace {

// Category sets and x <= +inf: split_goes_left read off the flags, the kind of split from kSet.
// Written out rather than through a record for split_goes_left, which would test the set index
// again and cost a few instructions on every set split. Kept out of line so that the rare slow
// nodes do not crowd the registers of the scoring loops.
[[gnu::noinline]] bool slow_goes_left(const Ensemble& e, std::uint32_t node, const PackedNode& p,
                                      double v) {
  if (std::isnan(v)) return (p.flags & PackedNode::kMissingLeft) != 0;
  if ((p.flags & PackedNode::kSet) == 0) {
    return (p.flags & PackedNode::kLe) ? v <= p.cut_or_value : v < p.cut_or_value;
  }
  // Read from the record itself: the set index may not fit beside the flags.
  return holds_category(e.category_set(static_cast<std::uint32_t>(e.node_set[node])), v);
}

// One step down from `node` for `row`; a leaf stays where it is.
inline std::uint32_t step(const Ensemble& e, const PackedNode* nodes, std::uint32_t node,
                          const double* row) {
  const PackedNode& p = nodes[node];
  const double v = row[p.feature];
  bool go_left;
  if (__builtin_expect((p.flags & PackedNode::kSlow) != 0, 0)) {
    go_left = slow_goes_left(e, node, p, v);
  } else {
    // The routing rule with x <= t folded into x < next(t): NaN fails the comparison, so only
    // the missing flag can send it left.
    go_left = (v < p.cut_or_value) | (((p.flags & PackedNode::kMissingLeft) != 0) & (v != v));
  }
  // An indexed load rather than a branch: the direction is data-dependent and unpredictable.
  return p.child[!go_left];
}

bool is_packed(const Ensemble& e) {
  return e.packed.size() == e.n_nodes() && e.depth.size() == e.n_trees() &&
         e.flat_trees.size() == e.n_trees();
}

// One step down a flat tree from position k. NaN fails x < t and so goes right unless the
// split sends it left; trees without such splits skip that test.
template <bool kMissing>
inline std::uint32_t flat_step(const FlatNode* nodes, std::uint32_t k, const double* row) {
  const FlatNode& n = nodes[k];
  const double v = row[n.feature];
  std::uint32_t right = !(v < n.cut);
  if constexpr (kMissing) right &= ~(n.missing_left & static_cast<std::uint32_t>(v != v));
  return 2 * k + 1 + right;
}

template <bool kMissing>
double flat_leaf(const Ensemble& e, const FlatTree& ft, const double* row) {
  const FlatNode* nodes = e.flat_nodes.data() + ft.node_begin;
  std::uint32_t k = 0;
  for (std::uint32_t d = 0; d < ft.depth; ++d) k = flat_step<kMissing>(nodes, k, row);
  return e.flat_leaves[ft.leaf_begin + k - ((std::uint32_t{1} << ft.depth) - 1)];
}

double tree_leaf(const Ensemble& e, std::size_t t, const double* row) {
  const FlatTree& ft = e.flat_trees[t];
  if (ft.kind == FlatTree::kNoMissingLeft) return flat_leaf<false>(e, ft, row);
  if (ft.kind == FlatTree::kAnyMissingLeft) return flat_leaf<true>(e, ft, row);
  const PackedNode* nodes = e.packed.data();
  std::uint32_t at = e.tree_roots[t];
  for (std::uint32_t d = 0; d < e.depth[t]; ++d) at = step(e, nodes, at, row);
  return nodes[at].cut_or_value;
}

// Rows are scored a block at a time, tree by tree, so one tree's nodes stay in cache across the
// block, and rows walk each tree in lockstep groups so their loads overlap. Each row still adds
// its leaves in tree order: the sums are those of raw_score_row.
constexpr std::size_t kBlock = 256;
// Rows without NaN walk a flat tree 16 at a time; deep trees gain from the loads in flight.
constexpr std::size_t kLanes = 16;
// Walks that test for NaN at every split (the NaN-aware flat walk, the packed walk) keep more
// values live per row: at 16 rows they spill and lose to 8.
constexpr std::size_t kNanLanes = 8;
static_assert(kLanes % kNanLanes == 0 && kBlock % kLanes == 0);

// Whether a NaN may be among the values: v * 0.0 is NaN for NaN and infinities and a zero
// otherwise, and four sums of those keep the scan free of branches. An infinity only sends
// its group down the NaN-aware road, which scores it the same.
bool may_hold_nan(const double* row, std::size_t width) {
  double acc[4] = {0.0, 0.0, 0.0, 0.0};
  std::size_t f = 0;
  for (; f + 4 <= width; f += 4) {
    for (std::size_t k = 0; k < 4; ++k) acc[k] = acc[k] + row[f + k] * 0.0;
  }
  for (; f < width; ++f) acc[0] = acc[0] + row[f] * 0.0;
  return std::isnan((acc[0] + acc[1]) + (acc[2] + acc[3]));
}

// kRows rows from row i walk a flat tree in lockstep; rows without NaN values have no use for the
// NaN test of the splits. The depth is a constant so the walk unrolls.
template <std::size_t kRows, bool kMissing, std::uint32_t kDepth>
void flat_lanes(const FlatNode* nodes, const double* leaves, const double* data, std::size_t width,
                std::size_t i, double* out) {
  std::uint32_t at[kRows] = {};
#pragma GCC unroll 16
  for (std::uint32_t d = 0; d < kDepth; ++d) {
    for (std::size_t g = 0; g < kRows; ++g) {
      at[g] = flat_step<kMissing>(nodes, at[g], data + (i + g) * width);
    }
  }
  for (std::size_t g = 0; g < kRows; ++g) out[i + g] = out[i + g] + leaves[at[g]];
}

// The NaN-aware walk of kNanLanes rows, out of line: inlined beside the others it gets worse
// registers.
template <std::uint32_t kDepth>
[[gnu::noinline]] void flat_lanes_nan(const FlatNode* nodes, const double* leaves,
                                      const double* data, std::size_t width, std::size_t i,
                                      double* out) {
  flat_lanes<kNanLanes, true, kDepth>(nodes, leaves, data, width, i, out);
}

// One flat tree over a block of rows, its depth a constant. nan_in[k] tells whether rows
// begin + k * kNanLanes .. + kNanLanes may hold a NaN; only those take the NaN-aware walk.
template <std::uint32_t kDepth>
void flat_tree_block(const Ensemble& e, const FlatTree& ft, const double* data, std::size_t width,
                     std::size_t begin, std::size_t end, const bool* nan_in, double* out) {
  constexpr std::size_t kParts = kLanes / kNanLanes;
  const FlatNode* nodes = e.flat_nodes.data() + ft.node_begin;
  const double* leaves = e.flat_leaves.data() + ft.leaf_begin - ((std::size_t{1} << kDepth) - 1);
  const bool any_missing_left = ft.kind == FlatTree::kAnyMissingLeft;
  std::size_t i = begin;
  for (const bool* part = nan_in; i + kLanes <= end; i += kLanes, part += kParts) {
    bool any_nan = false;
    if (any_missing_left) {
      for (std::size_t k = 0; k < kParts; ++k) any_nan |= part[k];
    }
    if (!any_nan) {
      flat_lanes<kLanes, false, kDepth>(nodes, leaves, data, width, i, out);
      continue;
    }
    for (std::size_t k = 0; k < kParts; ++k) {
      const std::size_t at = i + k * kNanLanes;
      if (part[k]) {
        flat_lanes_nan<kDepth>(nodes, leaves, data, width, at, out);
      } else {
        flat_lanes<kNanLanes, false, kDepth>(nodes, leaves, data, width, at, out);
      }
    }
  }
  for (; i < end; ++i) {
    const double* row = data + i * width;
    out[i] =
        out[i] + (any_missing_left ? flat_leaf<true>(e, ft, row) : flat_leaf<false>(e, ft, row));
  }
}

using FlatTreeBlock = void (*)(const Ensemble&, const FlatTree&, const double*, std::size_t,
                               std::size_t, std::size_t, const bool*, double*);

template <std::size_t... kDepths>
constexpr std::array<FlatTreeBlock, sizeof...(kDepths)> flat_tree_block_by_depth(
    std::index_sequence<kDepths...>) {
  return {&flat_tree_block<static_cast<std::uint32_t>(kDepths)>...};
}

// Indexed by the tree's depth.
constexpr auto kFlatTreeBlock =
    flat_tree_block_by_depth(std::make_index_sequence<FlatTree::kMaxDepth + 1>{});

void score_block(const Ensemble& e, const double* data, std::size_t width, std::size_t begin,
                 std::size_t end, double* out) {
  const PackedNode* nodes = e.packed.data();
  for (std::size_t i = begin; i < end; ++i) out[i] = e.base_score;
  bool nan_in[kBlock / kNanLanes] = {};
  for (std::size_t i = begin; i < end; ++i) {
    nan_in[(i - begin) / kNanLanes] |= may_hold_nan(data + i * width, width);
  }
  for (std::size_t t = 0; t < e.n_trees(); ++t) {
    const FlatTree& ft = e.flat_trees[t];
    if (ft.kind != FlatTree::kNotFlat) {
      kFlatTreeBlock[ft.depth](e, ft, data, width, begin, end, nan_in, out);
      continue;
    }
    const std::uint32_t root = e.tree_roots[t];
    const std::uint32_t depth = e.depth[t];
    std::size_t i = begin;
    for (; i + kNanLanes <= end; i += kNanLanes) {
      std::uint32_t at[kNanLanes];
      for (std::size_t g = 0; g < kNanLanes; ++g) at[g] = root;
      for (std::uint32_t d = 0; d < depth; ++d) {
        for (std::size_t g = 0; g < kNanLanes; ++g) {
          at[g] = step(e, nodes, at[g], data + (i + g) * width);
        }
      }
      for (std::size_t g = 0; g < kNanLanes; ++g) {
        out[i + g] = out[i + g] + nodes[at[g]].cut_or_value;
      }
    }
    for (; i < end; ++i) {
      std::uint32_t at = root;
      for (std::uint32_t d = 0; d < depth; ++d) at = step(e, nodes, at, data + i * width);
      out[i] = out[i] + nodes[at].cut_or_value;
    }
  }
}

}  // namespace

double raw_score_row(const Ensemble& e, std::span<const double> row) {
  const double* data = row.data();
  const std::size_t width = row.size();
  if (is_packed(e) && width >= e.n_features && width > 0) {
    // Split features were checked against n_features at construction.
    double s = e.base_score;
    for (std::size_t t = 0; t < e.n_trees(); ++t) s = s + tree_leaf(e, t, data);
    return s;
  }
  double s = e.base_score;
  for (std::uint32_t root : e.tree_roots) {
    std::uint32_t node = root;
    while (e.feature[node] >= 0) {
      auto f = static_cast<std::size_t>(e.feature[node]);
      if (f >= width) throw_index_error(f, width);
      node = e.goes_left(node, data[f]) ? e.left[node] : e.right[node];
    }
    s = s + e.value[node];
  }
  return s;
}

std::vector<double> raw_score_rows(const Ensemble& e, std::span<const double> data,
                                   std::size_t n_rows, bool parallel) {
  const std::size_t width = e.n_features;
  if (width != 0 && n_rows > data.size() / width) {
    throw InternalError("row data shorter than n_rows * n_features");
  }
  std::vector<double> out(n_rows);
  if (!is_packed(e) || width == 0) {
    auto score = [&](std::size_t i) { out[i] = raw_score_row(e, data.subspan(i * width, width)); };
    if (parallel) {
      parallel_for_index(n_rows, score);
    } else {
      for (std::size_t i = 0; i < n_rows; ++i) score(i);
    }
    return out;
  }
  // Pieces of whole lane groups, each scored a block at a time.
  const std::size_t n_groups = (n_rows + kLanes - 1) / kLanes;
  auto piece = [&](std::size_t first_group, std::size_t end_group) {
    const std::size_t end = std::min(end_group * kLanes, n_rows);
    for (std::size_t begin = first_group * kLanes; begin < end; begin += kBlock) {
      score_block(e, data.data(), width, begin, std::min(begin + kBlock, end), out.data());
    }
  };
  if (parallel) {
    parallel_for_pieces(n_groups, piece);
  } else {
    piece(0, n_groups);
  }
  return out;
}

}  // namespace vorqel
