// The tree ranges and straddle counts of a slab piece, kept by walks that redo only what a
// bisection changed. The search holds one piece box and changes it in place: a child piece
// differs from its parent only in the bisected feature, set on the way down and put back on the
// way up; the walker's state is kept the same way, with logs that put the parent's back.
//
// A child's interval (or code set) of the bisected feature f lies inside its parent's, so only
// the splits on f that the parent straddled can route differently: every other node sends the
// child's rows where it sent the parent's. A walk leaves at each straddled node a memo of its
// subtree (range, straddled features), and a child walks again only the trees whose walk over
// the parent straddled f, and in them only down through the nodes whose subtree did: a
// straddled node below which no split on f was straddled keeps its memo as it stands. A split
// on f that the child no longer straddles takes itself and the side it no longer reaches off
// the counts. Joining ranges is associative, so a range built from memos is the one walking
// every leaf gives: the outcome and the node count are those of evaluating every tree afresh.
//
// A memo left by a walk for a numeric feature f also holds the least and greatest cut of the
// splits on f straddled below it. Straddling a cut t is lo < t <= hi, so a later child bisecting
// f again whose interval still straddles both keeps every split below as it was: the memo stands
// though the subtree holds splits on f. Each tree also keeps, per feature, bounds on the cuts of
// its straddled splits (set by the root piece's walk, tightened by each walk for that feature;
// a piece inside another straddles no more splits, so older bounds still hold): a child whose
// interval straddles its tree's bounds leaves the tree as it was and does not walk it. Subtrees
// reached twice (shared nodes) would be walked again below their memos, so such ensembles walk
// every tree afresh at every piece instead.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ir/ensemble.hpp"
#include "region_slab/slab.hpp"
#include "regions/box_ranges.hpp"
#include "regions/region.hpp"

namespace vorqel {

// Bounds on the cuts of the straddled splits on one feature below a node. Once one of them is
// not a plain numeric cut the span is unknown, the whole line, which no piece's interval
// straddles (that needs lo < span.lo): a span only ever lets a walk pass a subtree over.
struct CutSpan {
  double lo = INFINITY;
  double hi = -INFINITY;
  void join(const CutSpan& o) {
    lo = o.lo < lo ? o.lo : lo;
    hi = o.hi > hi ? o.hi : hi;
  }
  // Whether a piece over [piece_lo, piece_hi] straddles every cut in the span.
  bool inside(double piece_lo, double piece_hi) const { return piece_lo < lo && hi <= piece_hi; }
};

// The slab search's layout: per node, what the last walk through it, while straddled, found
// below it (the trees themselves are read off the packed layout or the lists, routed by
// step_over_box). The subtree's range, the bits of its straddled features mod 64 (its own
// included) and the straddled features themselves in visiting order, in the walker's arena:
// its own at `begin`, the left subtree's up to `mid`, the right subtree's up to `end`. `cut_lo`
// and `cut_hi` bound the cuts of the straddled splits on `cut_feature` below; it is
// kNoCutFeature when the walk was not for a numeric feature.
struct NodeMemo {
  double min;
  double max;
  std::uint64_t mask;
  std::uint32_t begin;
  std::uint32_t mid;
  std::uint32_t end;
  std::uint32_t cut_feature;
  double cut_lo;
  double cut_hi;
  std::uint32_t next[2];  // the first leaf or straddled node down each side
};

// A walk reads a memo with each straddled node it meets: one per cache line.
static_assert(sizeof(NodeMemo) == 64);

inline constexpr std::uint32_t kNoCutFeature = 0xffffffffU;

// The bisected feature's interval and codes in the parent piece, while a child is walked.
struct ParentEnds {
  std::size_t feature = 0;
  double lo = 0.0;
  double hi = 0.0;
  CodeList* codes = nullptr;  // null for a numeric feature
};

// A tree's state before a child piece walked it again.
struct TreeUndo {
  std::uint32_t tree;  // model trees first, then isolation trees
  TreeRange range;
  std::uint64_t mask;
  CutSpan cuts;  // the tree's bounds on the bisected feature's cuts
  std::uint32_t root_next;
};

// Where the logs stood when a child piece was entered; leave_child puts them back there.
struct ChildMark {
  std::size_t depth = 0;
  std::size_t trees = 0;
  std::size_t nodes = 0;
  std::size_t arena = 0;
  ParentEnds outer;
};

class PieceWalker {
 public:
  PieceWalker(const RegionContext& context, detail::SlabEvaluation evaluation, std::size_t width,
              SlabWorkspace& workspace);
  ~PieceWalker();
  PieceWalker(const PieceWalker&) = delete;
  PieceWalker& operator=(const PieceWalker&) = delete;

  // The trees of the root piece `box`, every straddle counted. False when a tree is unresolved.
  bool evaluate_root(RegionBox& box);
  // The trees of the child piece now in `box`, which differs from its parent only in the feature
  // whose parent ends enter_child was given. False when a tree is unresolved.
  bool evaluate_child(RegionBox& box);

  // Around the search of a child piece: the parent's ends of the bisected feature in, and on
  // leaving every tree, memo and count of the parent back.
  ChildMark enter_child(std::size_t depth, const ParentEnds& parent);
  void leave_child(const ChildMark& mark);

  // Per tree, model trees first: the ranges over the current piece.
  const std::vector<TreeRange>& ranges() const { return ranges_; }
  std::size_t n_model_trees() const { return n_model_; }
  // Per position of x_cf: the splits on it the current piece straddles.
  const std::vector<std::uint64_t>& counts() const { return counts_; }
  // Whether the last evaluation changed some tree's range (bit for bit).
  bool ranges_moved() const { return ranges_moved_; }
  // Whether a child's trees are walked again only where the bisection changed them.
  bool incremental() const { return reuse_; }
  // The trees walked again since the log held `from` entries, with their ranges before.
  std::span<const TreeUndo> walked_since(std::size_t from) const {
    return std::span<const TreeUndo>(tree_undo_).subspan(from);
  }
  std::size_t walked_log_size() const { return tree_undo_.size(); }
  // Tree nodes walked so far, for the interrupt cadence.
  std::uint64_t visits() const;

 private:
  struct NodeUndo {
    std::uint32_t node;
    bool iso;
    NodeMemo old;
  };
  // What a walk found below a node it finished: the range, the straddled features' bits and the
  // bounds on the bisected feature's straddled cuts.
  struct Subtree {
    double min = 0.0;
    double max = 0.0;
    std::uint64_t mask = 0;
    CutSpan cuts;
  };
  // A straddled node whose subtrees are being walked.
  struct OpenNode {
    std::uint32_t node;
    std::uint32_t begin;  // its features in the arena start here
    std::uint32_t mid;    // and its right subtree's, once `right`
    bool right;           // the left subtree is done; left_min and left_max hold its range
    double left_min;
    double left_max;
    std::uint64_t mask;        // its own feature's bit, joined with each finished side's
    CutSpan cuts;              // its own cut and, once `right`, the left subtree's
    std::uint32_t right_from;  // where the walk down the right side starts
    std::uint32_t next[2];     // as NodeMemo::next, for this walk
  };
  // Right sides a child walk will come to, each asked for from memory a few node visits after it
  // was met: by then its memo has come and tells which nodes below it to ask for.
  class PrefetchRing {
   public:
    PrefetchRing() {}  // the slots are written before they are read
    void push(std::uint32_t node, std::uint64_t visit);
    bool due(std::uint64_t visit) const;
    std::uint32_t pop();

   private:
    static constexpr std::size_t kSize = 8;   // right sides waiting at most; older ones dropped
    static constexpr std::uint64_t kLag = 2;  // visits before a waiting side's memo is read
    std::uint32_t node_[kSize];
    std::uint64_t visit_[kSize];
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
  };
  // One walk of one tree: what is fixed for it, and where it stands.
  struct TreeWalk {
    std::size_t tree;  // u: model trees first, then isolation trees
    bool iso;
    const Ensemble* e;
    std::span<const std::uint8_t> md;  // its missing flags
    NodeMemo* memo;
    const PackedNode* packed;  // null without the packed layout
    BoxView view;
    bool child;                 // a child piece, differing from its parent in feature f
    std::size_t f;              // the bisected feature (0 at the root piece)
    std::uint64_t bit;          // f's bit
    bool track;                 // memos bound the cuts on f: numeric, off the packed layout
    std::uint32_t cut_feature;  // f when tracking, else kNoCutFeature
    double f_lo;                // the child's interval of f, when tracking
    double f_hi;
    std::uint32_t node;  // where the walk goes next
    Subtree done;        // the subtree the walk just finished
    PrefetchRing ring;
  };

  bool walk_every_tree(const RegionBox& box);
  bool walk_tree(std::size_t u, RegionBox& box, bool child);
  TreeWalk start_walk(std::size_t u, const RegionBox& box, bool child);
  bool descend(TreeWalk& w, RegionBox& box);
  bool climb(TreeWalk& w);
  void met(TreeWalk& w, std::uint32_t q);
  bool memo_stands(const TreeWalk& w, const NodeMemo& m, std::size_t g) const;
  void take_memo(TreeWalk& w, const NodeMemo& m, std::size_t g);
  void open_node(TreeWalk& w, std::uint32_t p, std::size_t g, std::uint32_t left_from,
                 std::uint32_t right_from);
  std::uint32_t drop_unreached_side(std::uint32_t p, BoxStep step, const NodeMemo* memo);
  bool parent_straddles(const TreeWalk& w, RegionBox& box, std::uint32_t p);
  void list_feature_trees();
  std::size_t pick_child_trees(const RegionBox& box, std::size_t f, bool bounded);
  void prefetch_start(std::uint32_t u) const;
  void prefetch_below_start(std::uint32_t u) const;
  const Ensemble& ensemble_of(std::size_t u) const;
  std::uint32_t root_of(std::size_t u) const;

  const RegionContext& ctx_;
  std::size_t width_ = 0;
  std::size_t n_model_ = 0;
  std::optional<BoxWalker> model_walker_;  // the every-tree road
  std::optional<BoxWalker> iso_walker_;
  std::vector<std::uint8_t> model_shared_;  // shared_nodes, when the context does not bring them
  std::vector<std::uint8_t> iso_shared_;
  bool reuse_ = false;  // plain trees and incremental evaluation: walk only what changed
  bool ranges_moved_ = true;
  std::uint64_t visits_ = 0;  // nodes walked by walk_tree

  // Per tree, model trees first, then isolation trees.
  std::vector<TreeRange> ranges_;
  std::vector<std::uint64_t> mask_;       // bits of its straddled features mod 64
  std::vector<std::uint32_t> root_next_;  // its first leaf or straddled node
  std::vector<std::uint32_t> walk_list_;  // the trees a child walks again
  // Per position and tree: bounds on the tree's straddled cuts; empty when too many to keep.
  std::vector<CutSpan> tree_cuts_;
  std::vector<std::uint32_t> feature_trees_;  // per position, the trees that may straddle it
  std::vector<std::pair<std::size_t, std::size_t>> feature_trees_at_;  // per position
  std::vector<std::uint64_t> counts_;  // per position: straddled splits over the piece

  SlabWorkspace& workspace_;
  NodeMemo* model_memo_ = nullptr;    // per model node, valid where the piece straddles
  NodeMemo* iso_memo_ = nullptr;      // per isolation node
  std::vector<std::uint32_t> arena_;  // the memos' straddled features
  std::vector<OpenNode> open_;        // the straddled nodes of the walk being made
  std::vector<TreeUndo> tree_undo_;
  std::vector<NodeUndo> node_undo_;
  std::deque<std::vector<std::uint64_t>> saved_counts_;  // per depth: counts while a child runs
  ParentEnds parent_;
};

}  // namespace vorqel
