// Interval bounds of every tree over a box of rows, kept current while region growth moves one
// feature at a time, and the test that a whole box keeps the score in the target.
//
// A box routes a split LEFT, RIGHT or BOTH; a tree's range is the least and greatest leaf value
// the box reaches. Rounded addition is monotone, so summing the mins (maxes) in tree order from
// the base score bounds every row's score without slack. A NaN leaf poisons the range it joins,
// so that it can never certify. Each step recomputes only the trees that split on the moved
// feature, from their roots, and logs the old ranges so a rejected step rolls back bit for bit.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "constraints/constraint_set.hpp"
#include "ir/ensemble.hpp"
#include "ir/routing.hpp"

namespace vorqel {

// Rows of a box: per feature the closed interval [lo, hi], or missing in every row, or (for an
// open categorical feature) any of its grown codes.
struct RegionBox {
  std::vector<double> lo;                               // per position of x_cf
  std::vector<double> hi;                               // per position of x_cf
  std::vector<std::uint8_t> is_missing;                 // per position of x_cf; 1: NaN in every row
  std::vector<std::vector<std::uint32_t>> grown_codes;  // per model feature; empty: code from lo
};

// Leaf values one tree reaches over a box; min and max are meaningful only when known.
struct TreeRange {
  bool known = true;  // false: a missing feature met a node without a missing direction
  double min = 0.0;
  double max = 0.0;
};

// A numeric split as the face refresh finds it: its threshold, the tree reaching it, the node.
struct TreeCut {
  double threshold;
  std::uint32_t tree;
  std::uint32_t node;
};

// What the walks need of an ensemble's tree shapes whatever the box, built once per call.
struct TreeBoxIndex {
  std::vector<std::vector<std::uint64_t>> trees_of_feature;  // per feature: trees splitting on it
  std::vector<std::uint8_t> shared;                          // shared_nodes of the ensemble
  // Per feature: the numeric splits reachable from each root (once per tree reaching them), in
  // tree order, and by threshold then tree once `cut_scans` is `kCutsSorted`; NaN thresholds
  // are left out, since no interval moves them.
  std::vector<std::vector<TreeCut>> cuts_of_feature;
  // Per feature: scans of its cuts in tree order so far, or kCutsSorted. A feature's cuts are
  // sorted only after a few scans, so that a region whose faces move a few times sorts nothing,
  // and a feature with few cuts is never sorted.
  std::vector<std::uint32_t> cut_scans;
  std::vector<std::uint8_t> set_split;  // per feature: a set split of the ensemble tests it
};

inline constexpr std::uint32_t kCutsSorted = 0xffffffffU;

struct TreeRanges {
  std::vector<TreeRange> ranges;  // per tree, tree_roots order, over the current box
  TreeBoxIndex index;
  // The nodes the box reaches, for plain trees (empty with shared subtrees): node p is reached
  // when reached[p] equals its tree's tree_walk, the id of the walk that gave its range. A tree
  // whose range came back from an undo log, or that met an unresolved node, has tree_walk 0.
  std::vector<std::uint32_t> reached;    // per node
  std::vector<std::uint32_t> tree_walk;  // per tree
  std::uint32_t walks = 0;               // the last id given
  // Running sums in tree order from the base score, entry t through tree t, of the mins and of
  // the maxes; those below sums_valid hold. Every write of a range lowers sums_valid to its tree.
  std::vector<double> low_sums;
  std::vector<double> high_sums;
  std::size_t sums_valid = 0;
};

struct RangeUndo {
  std::uint64_t tree = 0;
  TreeRange old;
};

// The trees recomputed by one refresh, in refresh order.
using RangeUndoLog = std::vector<RangeUndo>;

// The category code a box reads from a value: clamped to [0, 2^32 - 1], truncated; NaN is 0.
std::uint32_t box_code(double v);

// How a box routes split node p: a Route, or unresolved (a missing feature at a node without a
// missing direction). The first three agree with Route's, so a route is a step as it stands.
enum class BoxStep : std::uint8_t { Left, Right, Both, Unresolved };
static_assert(static_cast<int>(BoxStep::Left) == static_cast<int>(Route::kLeft) &&
              static_cast<int>(BoxStep::Right) == static_cast<int>(Route::kRight) &&
              static_cast<int>(BoxStep::Both) == static_cast<int>(Route::kBoth));

inline BoxStep box_step(Route r) {
  return static_cast<BoxStep>(r);
}

// A box as the walks read it: its lists' data, unchecked below `width`, the shortest length.
struct BoxView {
  const double* lo;
  const double* hi;
  const std::uint8_t* is_missing;
  const std::vector<std::uint32_t>* grown_codes;
  std::size_t width;
  explicit BoxView(const RegionBox& box)
      : lo(box.lo.data()),
        hi(box.hi.data()),
        is_missing(box.is_missing.data()),
        grown_codes(box.grown_codes.data()),
        width(std::min(std::min(box.lo.size(), box.hi.size()),
                       std::min(box.is_missing.size(), box.grown_codes.size()))) {}
};

// The packed scoring layout of the ensemble, or null when it has none.
inline const PackedNode* packed_nodes(const Ensemble& e) {
  return e.packed.size() == e.n_nodes() ? e.packed.data() : nullptr;
}

// A node as the walks read it: off the packed layout when given (one record, a leaf's value in
// its cut), else off the record's lists.
struct NodeLinks {
  bool leaf;
  double value;
  std::size_t feature;
  std::uint32_t left;
  std::uint32_t right;
};

inline NodeLinks node_links(const Ensemble& e, const PackedNode* packed, std::uint32_t p) {
  if (packed != nullptr) {
    const PackedNode& n = packed[p];
    return {(n.flags & PackedNode::kLeaf) != 0, n.cut_or_value, n.feature, n.child[0], n.child[1]};
  }
  const std::int32_t f = e.feature[p];
  return {f < 0, e.value[p], f < 0 ? 0 : static_cast<std::size_t>(f), e.left[p], e.right[p]};
}

// The step at split node p (not a leaf) by the record's own lists, raising every index error.
BoxStep step_over_box_checked(const Ensemble& e, std::span<const std::uint8_t> missing_defined,
                              std::uint32_t p, const RegionBox& box);

// The step at split node p (not a leaf); `packed` is packed_nodes(e), `view` is BoxView(box). A
// numeric split of a present feature is read off the packed scoring layout, whose cut t sends
// x < t left for both kinds of split: [lo, hi] goes left when t > hi, right when lo >= t,
// exactly the record's rules for < and <= (numeric_range_route for x < t, written out: the slab
// walks, which inline this, compile to a few more instructions through it). Everything else
// takes the record's own lists.
inline BoxStep step_over_box(const Ensemble& e, std::span<const std::uint8_t> missing_defined,
                             std::uint32_t p, const PackedNode* packed, const BoxView& view,
                             const RegionBox& box) {
  if (packed != nullptr) {
    const PackedNode& n = packed[p];
    const std::size_t f = n.feature;
    if ((n.flags & PackedNode::kSlow) == 0 && f < view.width && view.is_missing[f] == 0 &&
        view.grown_codes[f].empty()) {
      if (n.cut_or_value > view.hi[f]) return BoxStep::Left;
      if (view.lo[f] >= n.cut_or_value) return BoxStep::Right;
      return BoxStep::Both;
    }
  }
  return step_over_box_checked(e, missing_defined, p, box);
}

// Per node of `ensemble`: 1 where the node is reached along more than one path from the roots
// (a subtree shared within a tree, or by two roots). Empty when no node is, as in every ensemble
// made of plain trees.
std::vector<std::uint8_t> shared_nodes(const Ensemble& ensemble);

// Walks subtrees over boxes, reusing its scratch from walk to walk. A subtree reached along
// several paths of one walk is walked once and its range reused, since the range over a box does
// not depend on the path; so a walk is linear in the nodes it reaches even when subtrees are
// shared. `shared` is shared_nodes of the ensemble, or empty for an ensemble of plain trees.
class BoxWalker {
 public:
  BoxWalker(const Ensemble& ensemble, std::span<const std::uint8_t> missing_defined,
            std::span<const std::uint8_t> shared);

  // As compute_tree_box_range. A reused subtree does not count its straddles again.
  TreeRange range(std::uint32_t node, const RegionBox& box,
                  std::vector<std::uint64_t>* straddle_counts = nullptr);
  // The same, writing `id` at every node it visits into `marks` (one per node).
  TreeRange range_marking(std::uint32_t node, const RegionBox& box, std::uint32_t* marks,
                          std::uint32_t id);

  // Nodes walked since construction; lets long runs of walks poll for an interrupt.
  std::uint64_t visits() const { return visits_; }
  const Ensemble& ensemble() const { return *e_; }

 private:
  struct Acc {
    bool first;
    double min;
    double max;
    void fold(double lo, double hi);  // joins [lo, hi] in, as the next part in visiting order
  };
  TreeRange walk(std::uint32_t node, const RegionBox& box, std::vector<std::uint64_t>* counts,
                 std::uint32_t* marks = nullptr, std::uint32_t id = 0);

  const Ensemble* e_;
  std::span<const std::uint8_t> missing_defined_;
  std::span<const std::uint8_t> shared_;
  std::uint64_t visits_ = 0;
  std::uint32_t walk_id_ = 0;
  std::vector<std::uint64_t> pending_;  // nodes to visit; bit 32 marks the end of a shared one
  std::vector<Acc> accs_;               // the open shared subtrees' ranges, innermost last
  std::vector<std::uint32_t> stamp_;    // per node: the walk that reused it last
  std::vector<TreeRange> memo_;         // per node: its range in that walk
};

// Range of the subtree at `node` over `box`. With `straddle_counts`, each split the box straddles
// raises its feature's count (left subtree first; nothing past an unresolved subtree counts).
// `missing_defined` holds one flag per node: nonzero when a missing value follows missing_left.
// Shared subtrees are walked once (see BoxWalker), found afresh on each call.
TreeRange compute_tree_box_range(const Ensemble& ensemble,
                                 std::span<const std::uint8_t> missing_defined, std::uint32_t node,
                                 const RegionBox& box,
                                 std::vector<std::uint64_t>* straddle_counts = nullptr);

// Ranges of every tree over `box`, with the ensemble's TreeBoxIndex.
TreeRanges init_tree_ranges(const Ensemble& ensemble, std::span<const std::uint8_t> missing_defined,
                            const RegionBox& box);

// Recomputes the trees that split on `feature` after its box entry changed. `undo` is cleared,
// then receives the old range of each recomputed tree.
void refresh_tree_ranges(TreeRanges& ranges, const Ensemble& ensemble,
                         std::span<const std::uint8_t> missing_defined, std::size_t feature,
                         const RegionBox& box, RangeUndoLog& undo);
// The same through a walker of that ensemble, kept by the caller from step to step.
void refresh_tree_ranges(TreeRanges& ranges, BoxWalker& walker, std::size_t feature,
                         const RegionBox& box, RangeUndoLog& undo);

// As refresh_tree_ranges after one face of `feature` moved from `from` to `to`, recomputing
// only the trees with a numeric split whose threshold lies between the two (ends included) that
// the box reaches: no other split routes the box differently, so every other tree reaches the
// same leaves and its range stays as it was, bit for bit.
// Every tree of the feature is recomputed when its routing reads more than the interval (a set
// split, a missing value, grown codes) or an end is NaN. `undo` lists the trees ascending.
void refresh_face_ranges(TreeRanges& ranges, BoxWalker& walker, std::size_t feature, double from,
                         double to, const RegionBox& box, RangeUndoLog& undo);

// Writes the logged ranges back. The caller restores the box entry itself.
void restore_tree_ranges(TreeRanges& ranges, const RangeUndoLog& undo);

// Whether the constraint holds for every row with each member in [lo, hi] (1e-9 slack); a member
// that is NaN in x_cf settles it by nan_policy.
bool linear_holds_on_box(const LinearConstraint& constraint, std::span<const double> x_cf,
                         std::span<const double> lo, std::span<const double> hi);

// The interval a linear member spans over the box's rows: [least, greatest] grown code for a
// feature with grown codes, else [lo, hi].
void region_member_interval(const RegionBox& box, std::size_t idx, double& lo, double& hi);

// As linear_holds_on_box over the box's rows: a member with grown codes spans
// [least code, greatest code] instead of its lo and hi.
bool linear_holds_on_region(const LinearConstraint& constraint, std::span<const double> x_cf,
                            const RegionBox& box);

// How certify_box decides a box. A refusal lasts when every box containing this one is refused
// too: an unresolved tree stays reachable, and a score or isolation sum that crossed its bound as
// an ordered comparison only moves further out, since ranges widen with the box and rounded
// addition is monotone. A refusal by a NaN sum or threshold, or by a linear constraint, may not.
enum class BoxVerdict : std::uint8_t { Certified, Refused, RefusedForGood };

BoxVerdict judge_box(const Ensemble& model, const TreeRanges& model_ranges,
                     const Ensemble* isolation, const TreeRanges* isolation_ranges,
                     double min_total_path, double lo_t, double hi_t,
                     std::span<const LinearConstraint> linear, std::span<const double> x_cf,
                     const RegionBox& box);

// judge_box summing from the running sums kept in the ranges: the same verdict, without adding
// again the trees before the first range written since the last call.
BoxVerdict judge_box_kept(const Ensemble& model, TreeRanges& model_ranges,
                          const Ensemble* isolation, TreeRanges* isolation_ranges,
                          double min_total_path, double lo_t, double hi_t,
                          std::span<const LinearConstraint> linear, std::span<const double> x_cf,
                          const RegionBox& box);

// Whether every row of the box keeps the model's score in [lo_t, hi_t], the isolation score (when
// `isolation` is given) at or above min_total_path, and every linear constraint. The ranges must
// describe `box`. A NaN bound or threshold never certifies.
bool certify_box(const Ensemble& model, const TreeRanges& model_ranges, const Ensemble* isolation,
                 const TreeRanges* isolation_ranges, double min_total_path, double lo_t,
                 double hi_t, std::span<const LinearConstraint> linear,
                 std::span<const double> x_cf, const RegionBox& box);

}  // namespace vorqel
