// The fixed half of the exact search's tree bounds: what a bound walk reads of an ensemble and
// never changes, built once per ensemble and shared, read-only, by every solve on it.
//
// Each node stores its subtree's leaf range and the set of features its subtree tests, so a
// bound skips every subtree in which no feature has a choice. The feature sets are numbered per
// tree (per group of trees sharing nodes): a tree of a wide model tests few features, so its
// sets fit one or two words instead of one bit per model feature.
//
// A tree of at most 64 leaves without a NaN leaf is also kept as a leaf table: one bit per
// leaf, and per feature it tests the splits on that feature with the leaves left and right of
// each. A choice then rules out the far side of every split on its feature, and the tree's
// bound is the least and greatest value of the leaves no choice rules out. The walk's pairwise
// minimum keeps its left operand on ties (-0.0 against 0.0), so it gives the leftmost of the
// least leaves; numbering the leaves by (value, position) makes that leaf the lowest bit left,
// and a second numbering by (-value, position) does the same for the greatest. A NaN leaf would
// make the walk's grouping matter, so such trees, and larger ones, are walked.
//
// The index holds no pointer to its ensemble: an ensemble that moves keeps its cache valid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ir/ensemble.hpp"

namespace vorqel {

// The walked trees' layout: what a bound walk reads of one node, in one 32-byte record instead
// of the seven lists it would touch. Copied from the lists at build; routes by split_goes_left.
struct BoundNode {
  double threshold = 0.0;
  std::uint32_t left = 0;
  std::uint32_t right = 0;
  std::int32_t feature = -1;   // negative at a leaf
  std::int32_t node_set = -1;  // >= 0: category-set split
  std::uint8_t is_lt = 0;
  std::uint8_t missing_left = 0;
};

// The leaf tables' layout: one split of a leaf-table tree, on the feature of its entry, with the
// leaves of each side in both numberings, so that an update rules out a side with one OR: 48
// bytes. The routing fields are copied from the lists at build.
struct MaskSplit {
  double threshold = 0.0;
  std::uint64_t left_up = 0;  // left subtree's leaves, numbered by (value, position)
  std::uint64_t right_up = 0;
  std::uint64_t left_down = 0;  // numbered by (-value, position)
  std::uint64_t right_down = 0;
  std::int32_t node_set = -1;  // >= 0: category-set split
  std::uint8_t is_lt = 0;
  std::uint8_t missing_left = 0;
};

// A split of a leaf-table tree as straddle counts read it, sorted by threshold per feature so a
// count reads a run: 32 bytes, taken from its MaskSplit.
struct StraddleSplit {
  double threshold = 0.0;
  std::uint64_t leaves = 0;  // the split's subtree, numbered by (value, position)
  std::uint32_t tree = 0;
  std::int32_t node_set = -1;
  std::uint8_t is_lt = 0;
};

static_assert(sizeof(BoundNode) == 32);
static_assert(sizeof(MaskSplit) == 48);
static_assert(sizeof(StraddleSplit) == 32);

inline constexpr std::uint32_t kNoNumbering = 0xffffffffu;

struct TreeBoundIndex {
  std::size_t n_features = 0;
  std::size_t n_trees = 0;
  std::size_t words_per_node = 1;  // words of a feature mask: max(1, ceil(n_features / 64))
  std::vector<BoundNode> nodes;    // per node
  std::vector<double> node_min;    // per node: least leaf value of its subtree
  std::vector<double> node_max;    // per node: greatest leaf value of its subtree

  // Per node: the features its subtree's splits test, `set_words` words per node. Bit j stands
  // for feature numbering_features[numbering_begin[g] + j] of the node's numbering g, or for
  // feature j itself when `renumbered` is false.
  bool renumbered = false;
  std::size_t set_words = 1;
  std::vector<std::uint64_t> node_features;
  std::vector<std::uint32_t> node_numbering;      // per node; kNoNumbering when no root reaches it
  std::vector<std::uint32_t> tree_numbering;      // per tree position
  std::vector<std::size_t> numbering_begin;       // per numbering + 1
  std::vector<std::uint32_t> numbering_features;  // global feature of each local bit

  // Per feature f: ascending tree positions whose root tests f, at
  // tree_ids[trees_begin[f] .. trees_begin[f + 1]) (the feature's entries).
  std::vector<std::size_t> trees_begin;
  std::vector<std::uint32_t> tree_ids;
  // With `renumbered`: per entry, the local bit of its feature in its tree's numbering.
  std::vector<std::uint32_t> tree_local_bits;

  // Leaf tables. Per tree position: whether it has one and its leaves' bits; its leaf values in
  // each numbering at leaf_values[leaf_begin[t] ..] (.up, .down), and per leaf, its bit in the
  // second numbering at up_to_down[leaf_begin[t] ..]; its rule-out slots (one per feature it
  // tests, ascending) at slot_begin[t] .. slot_begin[t + 1] of a search's slot list.
  std::vector<std::uint8_t> leaf_table;
  std::vector<std::uint64_t> tree_leaves;
  std::vector<std::uint32_t> leaf_begin;
  struct LeafValues {
    double up, down;  // the leaf of this rank in each numbering: one line for both reads
  };
  std::vector<LeafValues> leaf_values;
  std::vector<std::uint8_t> up_to_down;
  std::vector<std::uint32_t> slot_begin;  // per tree + 1
  // Per entry (index into tree_ids): what an update reads of it together; a walked tree's
  // entry has no splits.
  struct Entry {
    std::uint32_t tree = 0;
    std::uint32_t slot = 0;         // leaf-table trees: its rule-out slot
    std::uint32_t split_begin = 0;  // its splits: splits[split_begin .. split_end)
    std::uint32_t split_end = 0;
    std::uint32_t leaf_begin = 0;  // leaf-table trees: the tree's leaf_begin
  };
  std::vector<Entry> entries;
  std::vector<MaskSplit> splits;
  bool any_walked = false;  // some tree has no leaf table
  // Per feature, the splits on it in leaf-table trees: those with an ordered threshold sorted by
  // it, at ordered_splits[ordered_begin[f] ..]; the rest (set splits, NaN thresholds), which
  // every held range straddles, at other_splits[other_begin[f] ..]. A range straddles only
  // splits whose threshold lies in it, so a count reads a run of the sorted ones.
  std::vector<std::size_t> ordered_begin;  // per feature + 1
  std::vector<StraddleSplit> ordered_splits;
  std::vector<std::size_t> other_begin;  // per feature + 1
  std::vector<StraddleSplit> other_splits;
  std::vector<std::uint8_t> feature_walked;  // per feature: some tree whose root tests it is walked

  std::size_t deepest = 0;  // splits on the longest root-to-leaf path of any tree
  // Every leaf is finite and |base_score| + n_trees * (largest |leaf|) <= 2^1000: every total,
  // and every partial sum of one, is finite, which places it against an infinite target at once.
  bool totals_finite = false;
};

// `leaf_tables` false walks every tree (the tests compare both forms).
TreeBoundIndex build_tree_bound_index(const Ensemble& ensemble, bool leaf_tables = true);

// The ensemble's index, built on first use under the ensemble's one-time guard.
std::shared_ptr<const TreeBoundIndex> tree_bound_index(const Ensemble& ensemble);

}  // namespace vorqel
