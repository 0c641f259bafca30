// Per-tree score bounds of the exact search: for every tree of one ensemble, the smallest and
// largest leaf value that rows agreeing with the current choices can still reach, and the
// resulting interval of the raw score.
//
// Each node stores its subtree's leaf range and the set of features its subtree tests, so a
// bound skips every subtree in which no feature has a choice. The feature sets are numbered per
// tree (per group of trees sharing nodes): a tree of a wide model tests few features, so its
// sets fit one or two words instead of one bit per model feature.
//
// The search keeps, for every node reachable under the current choices, the way its split
// routes and, where it goes both ways, its subtree's bound. A choice of feature f changes only
// the routes of splits on f and the bounds of nodes whose subtree tests f, so an update walks
// down from each root through such nodes alone, following kept routes, and reads every other
// child's bound through its kept routes down to a split that goes both ways or a leaf; minimum
// and maximum are taken as the full walk takes them, so the bits are the walk's. Choices narrow
// what is reachable; where a split on f now opens a side its kept route had closed, that side
// may hold stale entries and is walked afresh. This needs each change of a choice to be followed
// by the update of its feature (with its mask bit set) and undone through undo_tree_bounds.
//
// The totals are summed afresh, base score first and strictly in tree order, and only when
// read, from the first tree that changed since the last read (the sum before it is kept), so
// equal choices give bit-identical totals whatever the path. The score window's tests mostly
// need only the side of a target a total lies on, which a cheap rounding-bounded sum settles
// unless the total is near the target.
//
// Routing of a held range reads `threshold` and `is_lt`; at a category-set split the threshold
// means nothing, so a held range goes both ways there. Undo entries live in one stack per
// ensemble; a `TreeBoundUndoList` names the slice one update wrote. Updates are undone strictly
// in the reverse order of their making.
//
// A TreeBounds belongs to one solve on one thread: reading the totals refreshes cached sums.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "cells/cell.hpp"
#include "ir/ensemble.hpp"

namespace vorqel {

// A tree's bound before an update changed it.
struct TreeBoundUndo {
  std::size_t tree = 0;  // tree position (index into tree_roots)
  double old_lo = 0.0;
  double old_hi = 0.0;
};

// A node's bound and route before an update changed them.
struct NodeBoundUndo {
  std::uint32_t node = 0;
  std::uint8_t old_route = 0;
  double old_lo = 0.0;
  double old_hi = 0.0;
};

// The entries one update wrote to its ensemble's undo stacks: one per tree that tests the
// feature, one per node whose bits changed; empty when no tree was recomputed. size() counts
// trees.
struct TreeBoundUndoList {
  std::size_t begin = 0;  // tree entries [begin, end) of undo_stack
  std::size_t end = 0;
  std::size_t node_begin = 0;  // node entries [node_begin, node_end) of node_undo_stack
  std::size_t node_end = 0;
  bool empty() const { return begin == end && node_begin == node_end; }
  std::size_t size() const { return end - begin; }
};

// What routing reads of one node, and the route kept for it, in one 32-byte record: following
// kept routes down reads one record per node.
struct BoundNode {
  double threshold = 0.0;
  std::uint32_t left = 0;
  std::uint32_t right = 0;
  std::int32_t feature = -1;   // negative at a leaf
  std::int32_t node_set = -1;  // >= 0: category-set split
  std::uint8_t is_lt = 0;
  std::uint8_t missing_left = 0;
  // The split's route under the current choices (0 left, 1 right, 2 both; 2 at a leaf), kept
  // for the nodes reachable under them.
  std::uint8_t route = 2;
};

inline constexpr std::uint32_t kNoNumbering = 0xffffffffu;

struct TreeBounds {
  const Ensemble* ensemble = nullptr;  // shared, read-only
  std::size_t words_per_node = 1;      // words of a feature mask: max(1, ceil(n_features / 64))
  std::vector<BoundNode> nodes;        // per node
  std::vector<double> node_min;        // per node: least leaf value of its subtree
  std::vector<double> node_max;        // per node: greatest leaf value of its subtree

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
  // tree_ids[trees_begin[f] .. trees_begin[f + 1]).
  std::vector<std::size_t> trees_begin;
  std::vector<std::uint32_t> tree_ids;

  // Per node, kept for the nodes reachable under the current choices where the kept route goes
  // both ways (or at a leaf): its subtree's bound (16 bytes, read as a pair).
  struct NodeBound {
    double lo, hi;
  };
  std::vector<NodeBound> node_bound;

  std::vector<double> tree_lo;  // per tree position: current bound under the choices
  std::vector<double> tree_hi;

  std::vector<TreeBoundUndo> undo_stack;
  std::vector<NodeBoundUndo> node_undo_stack;

  // Totals: prefix_lo[k] = base_score + tree_lo[0] + ... + tree_lo[k - 1], left to right, valid
  // for k <= prefix_valid; read through total_lo / total_hi.
  mutable std::vector<double> prefix_lo;
  mutable std::vector<double> prefix_hi;
  mutable std::size_t prefix_valid = 0;
  // Every leaf is finite and |base_score| + n_trees * (largest |leaf|) <= 2^1000: every total,
  // and every partial sum of one, is finite, which places it against an infinite target at once.
  bool totals_finite = false;

  // With `renumbered`: per entry of tree_ids, the local bit of its feature in its tree's
  // numbering; and the masks last seen, translated per numbering (set_words words each). A call
  // translates only the bits that changed since the previous call, which is one or two per
  // decision; bound updates and straddle counts keep their own translation.
  std::vector<std::uint32_t> tree_local_bits;
  struct LocalMasks {
    std::vector<std::uint64_t> global;  // words_per_node words: the mask last translated
    std::vector<std::uint64_t> local;   // per numbering, set_words words
  };
  mutable LocalMasks bound_masks;
  mutable LocalMasks range_masks;

  // Walk scratch, sized at construction to the deepest tree.
  struct WalkFrame {
    std::uint32_t node;
    std::uint8_t right_pending;
    double lo, hi;
  };
  mutable std::vector<WalkFrame> walk_stack;
  struct UpdateFrame {
    std::uint32_t node;  // a split going both ways
    std::uint8_t right_pending;
    std::uint8_t fresh;        // reached through a side that opened: walked afresh
    std::uint8_t fresh_right;  // its right side opened at this split
    double lo, hi;             // the left side's bound once it is done
  };
  std::vector<UpdateFrame> update_stack;
  mutable std::vector<std::uint32_t> node_stack;
};

TreeBounds init_tree_bounds(const Ensemble& ensemble);

// base_score + the sum of tree_lo (tree_hi) in tree order.
double total_lo(const TreeBounds& tb);
double total_hi(const TreeBounds& tb);

// total_lo(tb) <=> t and total_hi(tb) <=> t, exactly as the totals compare, NaN included. A
// total far from t is placed by a cheap sum in any order with a rounding bound; only a total
// near t is summed in tree order.
std::partial_ordering compare_total_lo(const TreeBounds& tb, double t);
std::partial_ordering compare_total_hi(const TreeBounds& tb, double t);

// Ascending tree positions whose root tests f. f at or beyond n_features throws InternalError.
std::span<const std::uint32_t> trees_of_feature(const TreeBounds& tb, std::size_t f);

// The global features the subtree of `node` tests, ascending.
std::vector<std::size_t> node_feature_list(const TreeBounds& tb, std::uint32_t node);

// (least, greatest) leaf value reachable from `node` when every feature with a bit in `mask` is
// restricted to its choice (its held range when `held_ranges` is non-empty and holds one, else
// values[f]) and every other feature may take any value, missing included.
std::pair<double, double> compute_tree_domain_bound(
    const TreeBounds& tb, std::uint32_t node, std::span<const std::uint64_t> mask,
    std::span<const std::uint8_t> assigned, std::span<const double> values,
    std::span<const std::optional<Cell>> held_ranges);

// Recomputes the trees that test f under the choices, after a change of f's choice (f's bit set
// in `mask`, which must have words_per_node words); returns their undo entries.
TreeBoundUndoList update_tree_bounds(TreeBounds& tb, std::size_t f,
                                     std::span<const std::uint64_t> mask,
                                     std::span<const std::uint8_t> assigned,
                                     std::span<const double> values,
                                     std::span<const std::optional<Cell>> held_ranges);

// Restores the trees of one update; it must be the last update not yet undone.
void undo_tree_bounds(TreeBounds& tb, const TreeBoundUndoList& list);

std::span<const TreeBoundUndo> undo_entries(const TreeBounds& tb, const TreeBoundUndoList& list);

// Adds to counts[f] the splits on f, reachable under the current choices from `node`, that the
// range held by f straddles (goes both ways at).
void count_straddled_splits(const TreeBounds& tb, std::uint32_t node,
                            std::span<const std::optional<Cell>> held_ranges,
                            std::span<const std::uint64_t> range_mask,
                            std::span<const std::uint8_t> assigned, std::span<const double> values,
                            std::span<std::uint64_t> counts);

}  // namespace vorqel
