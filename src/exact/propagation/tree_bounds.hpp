// Per-tree score bounds of the exact search: for every tree of one ensemble, the smallest and
// largest leaf value that rows agreeing with the current choices can still reach, and the
// resulting interval of the raw score. The fixed index (tree_bound_index.hpp) is the ensemble's;
// a TreeBounds is one search's state over it.
//
// A tree with a leaf table keeps, per feature it tests, the leaves that feature's choice rules
// out; a choice of f recomputes only f's word of each tree that tests f, and a tree whose word
// did not change is left alone.
//
// A walked tree keeps, for every node reachable under the current choices, the way its split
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
// means nothing, so a held range goes both ways there. Undo entries live in stacks per
// ensemble; a `TreeBoundUndoList` names the slices one update wrote. Updates are undone strictly
// in the reverse order of their making.
//
// A TreeBounds belongs to one solve on one thread: reading the totals refreshes cached sums.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "cells/cell.hpp"
#include "exact/propagation/tree_bound_index.hpp"
#include "ir/ensemble.hpp"
#include "ir/routing.hpp"
#include "support/errors.hpp"

namespace vorqel {

// A walked tree's bound before an update changed it.
struct TreeBoundUndo {
  std::size_t tree = 0;  // tree position (index into tree_roots)
  double old_lo = 0.0;
  double old_hi = 0.0;
};

// A walked node's bound and route before an update changed them.
struct NodeBoundUndo {
  std::uint32_t node = 0;
  Route old_route = Route::kLeft;
  double old_lo = 0.0;
  double old_hi = 0.0;
};

// A leaf-table tree before an update changed its feature's slot: the slot, the leaves left and
// the bound, in one record (the bound and leaves may be unchanged).
struct LeafUndo {
  std::uint32_t tree = 0;
  std::uint32_t slot = 0;
  std::uint64_t old_out = 0;
  std::uint64_t old_up = 0;
  std::uint64_t old_down = 0;
  double old_lo = 0.0;
  double old_hi = 0.0;
};

template <class T>
class UndoStack;

// Whether undo writers check their room by default: in a checked build (VORQEL_CHECKED_WRITES,
// set for the sanitizer build) they do.
#ifdef VORQEL_CHECKED_WRITES
inline constexpr bool kCheckedUndoWrites = true;
#else
inline constexpr bool kCheckedUndoWrites = false;
#endif

// Writes entries onto an UndoStack, up to the count reserved for them, without a growth test
// each. A checked writer throws InternalError on a write past the reserved count, which would
// otherwise go unnoticed; the updates take the build's default, and a test can take a checked
// writer in any build.
template <class T, bool Checked = kCheckedUndoWrites>
class UndoWriter {
 public:
  [[gnu::always_inline]] void push(const T& item) {
    if constexpr (Checked) {
      if (top_ == end_) throw InternalError("an undo update writes past the room it reserved");
    }
    *top_++ = item;
  }
  std::size_t written() const { return static_cast<std::size_t>(top_ - begin_); }

 private:
  friend class UndoStack<T>;
  struct NoEnd {};
  UndoWriter(T* begin, [[maybe_unused]] std::size_t room) : top_(begin), begin_(begin) {
    if constexpr (Checked) end_ = begin + room;
  }
  T* top_;
  T* begin_;
  [[no_unique_address]] std::conditional_t<Checked, T*, NoEnd> end_;  // kept only when checked
};

// An undo stack. An update that knows how many entries it may write reserves room for them
// once and writes them through an UndoWriter. Its size and room are plain counts, read at every
// update and undo. The storage never shrinks.
template <class T>
class UndoStack {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](std::size_t k) const { return items_[k]; }
  // A writer with room for n more entries; nothing it writes counts until commit.
  template <bool Checked = kCheckedUndoWrites>
  UndoWriter<T, Checked> writer(std::size_t n) {
    if (room_ - size_ < n) grow(size_ + n);
    return UndoWriter<T, Checked>(items_.data() + size_, n);
  }
  // Keeps what the writer, the last one taken, wrote.
  template <bool Checked>
  void commit(const UndoWriter<T, Checked>& w) {
    size_ += w.written();
  }
  void push_back(const T& item) {
    UndoWriter<T> w = writer(1);
    w.push(item);
    commit(w);
  }
  void truncate(std::size_t n) { size_ = n; }

 private:
  void grow(std::size_t n) {
    items_.resize(std::max(n, 2 * room_));
    room_ = items_.size();
  }
  std::vector<T> items_;
  std::size_t size_ = 0;
  std::size_t room_ = 0;  // items_.size()
};

// Running sums of the tree bounds, moved by every change of a tree and restored by its undo,
// with bounds on their distance from the exact sums. With finite totals they place most totals
// against a target at once; only one near the target is summed in tree order.
struct RunningTotals {
  double lo = 0.0, hi = 0.0;
  double lo_err = 0.0, hi_err = 0.0;
};

// The entries one update wrote to its ensemble's undo stacks: one per walked tree whose bound
// changed and per walked node whose bits changed, one per leaf-table tree whose slot changed.
struct TreeBoundUndoList {
  std::size_t begin = 0;  // walked trees [begin, end) of undo_stack
  std::size_t end = 0;
  std::size_t node_begin = 0;  // node entries [node_begin, node_end) of node_undo_stack
  std::size_t node_end = 0;
  std::size_t leaf_begin = 0;  // leaf-table trees [leaf_begin, leaf_end) of leaf_undo_stack
  std::size_t leaf_end = 0;
  RunningTotals totals{};  // before the update
  bool empty() const { return begin == end && node_begin == node_end && leaf_begin == leaf_end; }
  std::size_t size() const { return (end - begin) + (leaf_end - leaf_begin); }
};

struct TreeBounds {
  std::shared_ptr<const TreeBoundIndex> index;  // the ensemble's, shared, read-only
  const Ensemble* ensemble = nullptr;           // shared, read-only
  std::size_t words_per_node = 1;               // the index's: words of a feature mask

  // Walked trees (empty when every tree has a leaf table): per node, the route its split keeps
  // under the current choices (kBoth at a leaf), and, kept for the nodes reachable under them
  // where the kept route goes both ways (or at a leaf), its subtree's bound (16 bytes, read as a
  // pair).
  std::vector<Route> routes;
  struct NodeBound {
    double lo, hi;
  };
  std::vector<NodeBound> node_bound;

  // Leaf-table trees: per slot (index slot_begin), the leaves its feature's choice rules out,
  // numbered by (value, position); per tree, the leaves left in each numbering.
  std::vector<std::uint64_t> slot_out;
  struct LiveLeaves {
    std::uint64_t up, down;
  };
  std::vector<LiveLeaves> tree_live;

  std::vector<double> tree_lo;  // per tree position: current bound under the choices
  std::vector<double> tree_hi;

  UndoStack<TreeBoundUndo> undo_stack;
  UndoStack<NodeBoundUndo> node_undo_stack;
  UndoStack<LeafUndo> leaf_undo_stack;

  // Totals: prefix_lo[k] = base_score + tree_lo[0] + ... + tree_lo[k - 1], left to right, valid
  // for k <= prefix_valid; read through total_lo / total_hi.
  mutable std::vector<double> prefix_lo;
  mutable std::vector<double> prefix_hi;
  mutable std::size_t prefix_valid = 0;
  bool totals_finite = false;  // the index's, read with the totals
  RunningTotals running;
  // Bound on the distance of a total summed in tree order from the exact sum, for every value
  // the trees can take (set with the running sums by reset_running_totals).
  double order_err = 0.0;
  double move_err = 0.0;  // bound on the rounding one move adds to a running sum

  // With a renumbered index: the masks last seen, translated per numbering (set_words words
  // each). A call translates only the bits that changed since the previous call, which is one or
  // two per decision; bound updates and straddle counts keep their own translation.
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
  mutable std::vector<std::uint8_t> tree_mark;  // per tree position, for straddle counts
  // Per feature: the hull a straddle count last read and its run of the index's ordered splits,
  // [first, last), of which [inner_first, inner_last) lie strictly inside the hull and so are
  // straddled without a test. Between two counts most held ranges stay as they were, so most
  // runs are not searched again.
  struct StraddleRun {
    double lo = 0.0, hi = 0.0;
    std::size_t first = 0, inner_first = 0, inner_last = 0, last = 0;
    bool known = false;
  };
  mutable std::vector<StraddleRun> straddle_runs;
};

// A search's state over the ensemble's cached index, every tree at its unrestricted bound.
TreeBounds init_tree_bounds(const Ensemble& ensemble);
// The same over a given index of `ensemble`.
TreeBounds init_tree_bounds(const Ensemble& ensemble, std::shared_ptr<const TreeBoundIndex> index);

// base_score + the sum of tree_lo (tree_hi) in tree order.
double total_lo(const TreeBounds& tb);
double total_hi(const TreeBounds& tb);

// total_lo(tb) <=> t and total_hi(tb) <=> t, exactly as the totals compare, NaN included. A
// total far from t is placed by a cheap sum in any order with a rounding bound; only a total
// near t is summed in tree order.
std::partial_ordering compare_total_lo(const TreeBounds& tb, double t);
std::partial_ordering compare_total_hi(const TreeBounds& tb, double t);

// A running sum within run_err of the trees' sum, and the tree-order total within order_err of
// it, place that total against t once they differ by more than (run_err + order_err) times this
// slack, which covers the rounding of the test itself.
inline constexpr double kRunningSumSlack = 1.0 + 0x1p-40;

// Sets the running sums to the totals of the trees' current bounds; init_tree_bounds calls it,
// and so must code that writes tree_lo / tree_hi other than through an update.
void reset_running_totals(TreeBounds& tb);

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

// A feature's choice as the tree bounds read it: a held range, else an assigned value, else none.
struct BoundChoice {
  const Cell* range = nullptr;
  bool assigned = false;
  double value = 0.0;
};

// One leaf-table entry's ruled-out leaves after a change of choice, in both numberings.
struct ChoiceStep {
  std::uint32_t entry = 0;  // index into the index's tree_ids
  std::uint64_t up = 0, down = 0;
};

// Appends, in entry order, the steps of the entries whose ruled-out leaves differ between f's
// choices `from` and `to`, and returns true; applied where f's last update was for `from`, they
// give update_tree_bounds' bounds, totals and undo entries for `to`, reading none of the splits
// (move_tree_bounds takes them). False, with nothing appended, when a tree of f is walked.
bool choice_steps(const TreeBounds& tb, std::size_t f, const BoundChoice& from,
                  const BoundChoice& to, std::vector<ChoiceStep>& out);

// Moves f's tree bounds to its current choice (f's bit set in `mask`, which must have
// words_per_node words). With `from_last`, `undo` is f's update for its choice before, the last
// update not yet undone (its other changes may be undone already); else the bounds stand where
// f's choice before left them (no choice, or one whose update stays). `undo` becomes the new
// update's entries, and the state is the one undoing the last update and then
// update_tree_bounds leave, bit for bit. `steps`, when given, are choice_steps from f's choice
// before to the current one, read in place of the splits. The move takes one pass, keeping the
// last update's entries, where every tree has a leaf table and the new choice rules out leaves in
// each of f's trees (an assigned value, or a step for every tree).
void move_tree_bounds(TreeBounds& tb, std::size_t f, bool from_last, TreeBoundUndoList& undo,
                      const std::optional<std::span<const ChoiceStep>>& steps,
                      std::span<const std::uint64_t> mask, std::span<const std::uint8_t> assigned,
                      std::span<const double> values,
                      std::span<const std::optional<Cell>> held_ranges);

// Restores the trees of one update; it must be the last update not yet undone.
void undo_tree_bounds(TreeBounds& tb, const TreeBoundUndoList& list);

// Adds to counts[f] the splits on f, reachable under the current choices from `node`, that the
// range held by f straddles (goes both ways at).
void count_straddled_splits(const TreeBounds& tb, std::uint32_t node,
                            std::span<const std::optional<Cell>> held_ranges,
                            std::span<const std::uint64_t> range_mask,
                            std::span<const std::uint8_t> assigned, std::span<const double> values,
                            std::span<std::uint64_t> counts);

// count_straddled_splits from every root, in tree order, for the features of `features` that
// hold a range, read off the kept state: the lists must be those of the last updates. A tree
// whose splits test none of them adds nothing and is not visited.
void add_held_straddle_counts(const TreeBounds& tb, std::span<const std::size_t> features,
                              std::span<const std::optional<Cell>> held_ranges,
                              std::span<const std::uint64_t> range_mask,
                              std::span<const std::uint8_t> assigned,
                              std::span<const double> values, std::span<std::uint64_t> counts);

}  // namespace vorqel
