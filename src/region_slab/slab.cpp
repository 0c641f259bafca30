// Slab search. One piece box is kept for the whole search and changed in place: a child piece
// differs from its parent only in the bisected feature, whose entry is set on the way down and
// put back on the way up. The tree ranges and straddle counts of the current piece are kept the
// same way, with a log that puts the parent's state back when a child returns.
//
// A child's interval (or code set) of the bisected feature f lies inside its parent's, so only
// the splits on f that the parent straddled can route differently: every other node sends the
// child's rows where it sent the parent's. A walk leaves at each straddled node a memo of its
// subtree (range, straddled features), and a child walks again only the trees whose walk over
// the parent straddled f, and in them only down through the nodes whose subtree did: a
// straddled node below which no split on f was straddled keeps its memo as it stands. A split
// on f that the child no longer straddles takes itself and the side it no longer reaches off
// the counts. Joining ranges is associative, so a range built from memos is the one walking
// every leaf gives, and the sums are formed afresh over every tree in tree order: the outcome
// and the node count are those of evaluating every tree at every node.
//
// A memo left by a walk for a numeric feature f also holds the least and greatest cut of the
// splits on f straddled below it. Straddling a cut t is lo < t <= hi, so a later child bisecting
// f again whose interval still straddles both keeps every split below as it was: the memo stands
// though the subtree holds splits on f. Each tree also keeps, per feature, bounds on the cuts of
// its straddled splits (set by the root piece's walk, tightened by each walk for that feature;
// a piece inside another straddles no more splits, so older bounds still hold): a child whose
// interval straddles its tree's bounds leaves the tree as it was and does not walk it. Subtrees
// reached twice (shared nodes) would be walked again below their memos, so such ensembles walk
// every tree at every node instead.
//
// A free categorical feature is split along its candidate blocks cut to the slab's codes. Codes
// the slab admits that no candidate block holds (the counterfactual's own code, typically) form
// one more block, so that every admitted code is scored.
#include "region_slab/slab.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "cells/partition.hpp"
#include "regions/box_ranges.hpp"
#include "regions/face_steps.hpp"
#include "support/errors.hpp"

namespace vorqel {
namespace {

struct IndexRange {
  std::size_t a = 0;
  std::size_t b = 0;
};

// The first (last, with `up`) cell that holds a value within [lo, hi]: where an infinite end of
// a slab lies. An infinite threshold leaves an empty cell at that end, which is passed over.
std::size_t outer_cell(const CellPartition& cells, double lo, double hi, bool up) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const std::size_t k = up ? cells.size() - 1 - i : i;
    if (holds_a_value(clip_to_bounds(cells[k], lo, hi))) return k;
  }
  throw InternalError("value not covered by cells (should be impossible)");
}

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

inline constexpr CutSpan kUnknownCuts{-INFINITY, INFINITY};

// The cut of split node p on feature g as a CutSpan: unknown unless read off the packed layout.
inline CutSpan plain_cut(const PackedNode* packed, std::uint32_t p, std::size_t g,
                         const BoxView& view) {
  if (packed == nullptr) return kUnknownCuts;
  const PackedNode& n = packed[p];
  if ((n.flags & PackedNode::kSlow) != 0 || std::isnan(n.cut_or_value) || g >= view.width ||
      view.is_missing[g] != 0 || !view.grown_codes[g].empty())
    return kUnknownCuts;
  return CutSpan{n.cut_or_value, n.cut_or_value};
}

// A tree's state before a child piece walked it again.
struct TreeUndo {
  std::uint32_t tree;  // model trees first, then isolation trees
  TreeRange range;
  std::uint64_t mask;
  CutSpan cuts;  // the tree's bounds on the bisected feature's cuts
  std::uint32_t root_next;
};

// What the last walk through a straddled node found below it: the subtree's range, the bits of
// its straddled features mod 64 (its own included) and the straddled features themselves in
// visiting order, in the arena: its own at `begin`, the left subtree's up to `mid`, the right
// subtree's up to `end`.
// `cut_lo` and `cut_hi` bound the cuts of the straddled splits on `cut_feature` below; it is
// kNoCutFeature when the walk was not for a numeric feature (the span is unknown when a split on
// it took the slow road).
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

inline constexpr std::uint32_t kNoCutFeature = 0xffffffffU;

// Asks for node p's packed record and memo ahead of their use.
inline void prefetch_node(const PackedNode* packed, const NodeMemo* memo, std::uint32_t p) {
  if (packed != nullptr) __builtin_prefetch(packed + p);
  __builtin_prefetch(memo + p);
}

static_assert(sizeof(NodeMemo) == 64);

// Memos one per cache line: a walk reads a memo with each straddled node it meets.
struct MemoFree {
  void operator()(NodeMemo* p) const { ::operator delete[](p, std::align_val_t{64}); }
};
using MemoArray = std::unique_ptr<NodeMemo[], MemoFree>;

MemoArray new_memos(std::size_t n) {
  return MemoArray(static_cast<NodeMemo*>(
      ::operator new[](std::max<std::size_t>(n, 1) * sizeof(NodeMemo), std::align_val_t{64})));
}

struct NodeUndo {
  std::uint32_t node;
  bool iso;
  NodeMemo old;
};

// A straddled node whose subtrees are being walked.
struct Open {
  std::uint32_t node;
  std::uint32_t begin;
  std::uint32_t mid;
  bool right;  // the left subtree is done; min and max hold its range
  double min;
  double max;
  std::uint64_t mask;
  CutSpan cuts;              // the node's own cut and, once `right`, the left subtree's
  std::uint32_t right_from;  // where the walk down the right side starts
  std::uint32_t next[2];     // as NodeMemo::next, for this walk
};

// The bisected feature's interval and codes in the parent piece, while a child is walked.
struct ParentEnds {
  std::size_t feature = 0;
  double lo = 0.0;
  double hi = 0.0;
  CodeList* codes = nullptr;  // null for a numeric feature
};

bool same_bits(const TreeRange& a, const TreeRange& b) {
  return a.known == b.known &&
         std::bit_cast<std::uint64_t>(a.min) == std::bit_cast<std::uint64_t>(b.min) &&
         std::bit_cast<std::uint64_t>(a.max) == std::bit_cast<std::uint64_t>(b.max);
}

std::uint64_t feature_bit(std::size_t f) {
  return std::uint64_t{1} << (f % 64);
}

class SlabSearch {
 public:
  SlabSearch(const Slab& slab, std::uint64_t budget, const InterruptCheck& probe,
             detail::SlabEvaluation evaluation)
      : slab_(slab), budget_(budget), probe_(probe), evaluation_(evaluation) {}

  SlabCertification run() {
    if (budget_ == 0) return {SlabUndecided{}, 0};
    set_up();
    SlabOutcome outcome = search(0, std::nullopt);
    return {std::move(outcome), nodes_};
  }

 private:
  const Ensemble& model() const { return *slab_.ensemble; }

  std::uint64_t walked() const {
    return visits_ + model_walker_->visits() + (iso_walker_ ? iso_walker_->visits() : 0);
  }

  void set_up() {
    if (slab_.ensemble == nullptr || slab_.cells == nullptr || slab_.candidate_blocks == nullptr)
      throw InternalError("slab without its region context");
    const Ensemble* iso = slab_.isolation;
    if (slab_.model_shared == nullptr) model_shared_ = shared_nodes(model());
    const std::vector<std::uint8_t>& model_shared =
        slab_.model_shared != nullptr ? *slab_.model_shared : model_shared_;
    model_walker_.emplace(model(), slab_.missing_defined, model_shared);
    reuse_ = evaluation_ == detail::SlabEvaluation::Incremental && model_shared.empty();
    if (iso != nullptr) {
      if (slab_.isolation_shared == nullptr) iso_shared_ = shared_nodes(*iso);
      const std::vector<std::uint8_t>& iso_shared =
          slab_.isolation_shared != nullptr ? *slab_.isolation_shared : iso_shared_;
      iso_walker_.emplace(*iso, slab_.if_missing_defined, iso_shared);
      reuse_ = reuse_ && iso_shared.empty();
    }
    width_ = slab_.x_cf.size();
    const std::size_t n_trees = model().n_trees() + (iso != nullptr ? iso->n_trees() : 0);
    ranges_.assign(n_trees, TreeRange{});
    mask_.assign(n_trees, 0);
    root_next_.assign(n_trees, 0);
    walk_list_.assign(n_trees, 0);
    box_.lo = slab_.lo;
    box_.hi = slab_.hi;
    box_.is_missing.assign(slab_.is_missing.begin(), slab_.is_missing.end());
    box_.grown_codes = slab_.codes;
    cell_ranges_.assign(width_, std::nullopt);
    block_ranges_.assign(width_, std::nullopt);
    slab_blocks_.assign(width_, {});

    for (std::size_t j : slab_.free_numeric) {
      const CellPartition& cells = at_checked(*slab_.cells, j);
      if (cells.empty()) throw InternalError("value not covered by cells (should be impossible)");
      const double lo = at_checked(slab_.lo, j);
      const double hi = at_checked(slab_.hi, j);
      const std::size_t a =
          std::isinf(lo) ? outer_cell(cells, lo, hi, false) : locate_cell(cells, lo);
      const std::size_t b =
          std::isinf(hi) ? outer_cell(cells, lo, hi, true) : locate_cell(cells, hi);
      at_checked(cell_ranges_, j) = IndexRange{a, b};
      set_numeric_piece(j);
    }
    for (std::size_t j : slab_.free_categorical) {
      const CodeList& codes = at_checked(slab_.codes, j);
      std::vector<CodeList>& blocks = at_checked(slab_blocks_, j);
      // The admitted codes, ascending and distinct, with whether some block holds each.
      CodeList admitted(codes);
      std::sort(admitted.begin(), admitted.end());
      admitted.erase(std::unique(admitted.begin(), admitted.end()), admitted.end());
      std::vector<std::uint8_t> covered(admitted.size(), 0);
      for (const CodeList& block : at_checked(*slab_.candidate_blocks, j)) {
        CodeList cut;
        for (std::uint32_t c : block) {
          auto it = std::lower_bound(admitted.begin(), admitted.end(), c);
          if (it == admitted.end() || *it != c) continue;
          covered[static_cast<std::size_t>(it - admitted.begin())] = 1;
          cut.push_back(c);
        }
        if (!cut.empty()) blocks.push_back(std::move(cut));
      }
      CodeList rest;
      for (std::uint32_t c : codes) {
        const auto i = static_cast<std::size_t>(
            std::lower_bound(admitted.begin(), admitted.end(), c) - admitted.begin());
        if (covered[i] == 0) rest.push_back(c);
      }
      if (!rest.empty()) blocks.push_back(std::move(rest));
      if (blocks.empty()) throw InternalError("free categorical has a range");
      at_checked(block_ranges_, j) = IndexRange{0, blocks.size() - 1};
      set_categorical_piece(j, box_.grown_codes[j]);
    }
  }

  // The piece interval of numeric feature j over its cell range.
  void set_numeric_piece(std::size_t j) {
    const IndexRange r = *cell_ranges_[j];
    const CellPartition& cells = (*slab_.cells)[j];
    const double lo = slab_.lo[j];
    const double hi = slab_.hi[j];
    const std::optional<Cell> first = clip_cell(at_checked(cells, r.a), lo, hi);
    const std::optional<Cell> last = clip_cell(at_checked(cells, r.b), lo, hi);
    if (!first || !last)
      throw InternalError("the box's own endpoints are achievable values inside their cells");
    box_.lo[j] = achievable_lo(*first);
    box_.hi[j] = achievable_hi(*last);
  }

  // The piece codes of categorical feature j: its blocks in range, joined, ascending.
  void set_categorical_piece(std::size_t j, CodeList& out) {
    const IndexRange r = *block_ranges_[j];
    const std::vector<CodeList>& blocks = slab_blocks_[j];
    out.clear();
    for (std::size_t i = r.a; i <= r.b; ++i) {
      const CodeList& block = at_checked(blocks, i);
      out.insert(out.end(), block.begin(), block.end());
    }
    if (out.size() >= 2) std::sort(out.begin(), out.end());
  }

  std::size_t n_model_trees() const { return model().n_trees(); }

  // Every tree from its root over the piece, with the walkers: the plain form, and the road
  // for ensembles with shared nodes. False when a tree is unresolved.
  bool walk_every_tree() {
    counts_.assign(width_, 0);
    for (std::size_t u = 0; u < ranges_.size(); ++u) {
      const bool iso = u >= n_model_trees();
      BoxWalker& walker = iso ? *iso_walker_ : *model_walker_;
      const Ensemble& e = iso ? *slab_.isolation : model();
      ranges_[u] = walker.range(e.tree_roots[iso ? u - n_model_trees() : u], box_, &counts_);
      if (!ranges_[u].known) return false;
    }
    return true;
  }

  // Walks tree u (model trees first, then isolation trees) over the piece, leaving a NodeMemo at
  // every straddled node. At the root piece (`changed` none) every straddle is counted. Below, the
  // piece differs from its parent only in feature f = *changed, inside the parent's interval: a
  // straddled node whose subtree straddled no split on f is taken from its memo as it stands,
  // its straddles copied; a split on f that the parent straddled and the child does not takes
  // itself and the side it no longer reaches off the counts. False when the tree is unresolved.
  bool walk_tree(std::size_t u, std::optional<std::size_t> changed) {
    const bool iso = u >= n_model_trees();
    const Ensemble& e = iso ? *slab_.isolation : model();
    const std::span<const std::uint8_t> md = iso ? slab_.if_missing_defined : slab_.missing_defined;
    NodeMemo* memo = iso ? iso_memo_.get() : model_memo_.get();
    const BoxView view(box_);
    const PackedNode* packed = packed_nodes(e);
    const std::size_t f = changed ? *changed : 0;
    const std::uint64_t bit = feature_bit(f);
    // Cuts are kept for a numeric feature read off the packed layout only.
    const bool track = changed && packed != nullptr && parent_.codes == nullptr && f < view.width &&
                       view.is_missing[f] == 0 && view.grown_codes[f].empty();
    const std::uint32_t cut_feature = track ? static_cast<std::uint32_t>(f) : kNoCutFeature;
    const double f_lo = track ? view.lo[f] : 0.0;
    const double f_hi = track ? view.hi[f] : 0.0;
    open_.clear();
    // Nodes a piece does not straddle send its children's rows the same way, so a child starts
    // each side where the parent's walk met its first leaf or straddled node.
    std::uint32_t p = changed ? root_next_[u] : e.tree_roots[iso ? u - n_model_trees() : u];
    // Where the walk meets its first leaf or straddled node down the side being walked.
    const auto met = [&](std::uint32_t q) {
      if (open_.empty()) {
        root_next_[u] = q;
      } else {
        Open& top = open_.back();
        top.next[top.right ? 1 : 0] = q;
      }
    };
    // Right sides asked for, whose own memos, once come, tell the nodes below them to ask for.
    std::uint32_t pending[kPending];
    std::uint64_t pending_at[kPending];
    std::size_t pending_head = 0;
    std::size_t pending_tail = 0;
    double min = 0.0;
    double max = 0.0;
    std::uint64_t mask = 0;
    CutSpan cuts;
    for (;;) {
      // Down from p to a leaf or a memo, opening the straddled nodes on the way.
      for (;;) {
        ++visits_;
        if (pending_head != pending_tail &&
            visits_ - pending_at[pending_head % kPending] >= kPendingLag) {
          prefetch_below(e, packed, memo, pending[pending_head % kPending]);
          ++pending_head;
        }
        const NodeLinks at = node_links(e, packed, p);
        if (at.leaf) {
          met(p);
          min = max = at.value;
          mask = 0;
          cuts = CutSpan{};
          break;
        }
        const std::size_t g = at.feature;
        const BoxStep step = step_over_box(e, md, p, packed, view, box_);
        if (step == BoxStep::Unresolved) return false;
        if (step == BoxStep::Both) {
          met(p);
          std::uint32_t left_from = at.left;
          std::uint32_t right_from = at.right;
          if (changed) {
            const NodeMemo& m = memo[p];
            const bool none_on_f = g != f && (m.mask & bit) == 0;
            if (none_on_f || (track && m.cut_feature == cut_feature &&
                              CutSpan{m.cut_lo, m.cut_hi}.inside(f_lo, f_hi))) {
              const std::size_t at = arena_.size();
              arena_.resize(at + (m.end - m.begin));
              std::copy(arena_.begin() + m.begin, arena_.begin() + m.end, arena_.begin() + at);
              min = m.min;
              max = m.max;
              mask = m.mask;
              cuts = none_on_f ? CutSpan{} : CutSpan{m.cut_lo, m.cut_hi};
              break;
            }
            node_undo_.push_back(NodeUndo{p, iso, m});
            left_from = m.next[0];
            right_from = m.next[1];
          } else {
            ++at_checked(counts_, g);
            if (!tree_cuts_.empty())
              tree_cuts_[g * ranges_.size() + u].join(plain_cut(packed, p, g, view));
          }
          CutSpan own;
          if (track && g == f) own = plain_cut(packed, p, g, view);
          open_.push_back(Open{p,
                               static_cast<std::uint32_t>(arena_.size()),
                               0,
                               false,
                               0.0,
                               0.0,
                               feature_bit(g),
                               own,
                               right_from,
                               {0, 0}});
          arena_.push_back(static_cast<std::uint32_t>(g));
          // The walk is bound by memory: fetch the right side while the left one is walked.
          prefetch_node(packed, memo, right_from);
          prefetch_node(packed, memo, left_from);
          if (changed && packed != nullptr) {
            if (pending_tail - pending_head == kPending) ++pending_head;
            pending[pending_tail % kPending] = right_from;
            pending_at[pending_tail % kPending] = visits_;
            ++pending_tail;
          }
          p = left_from;
          continue;
        }
        if (changed && g == f && parent_straddles(e, md, p, packed, view)) {
          const NodeMemo& m = memo[p];
          --counts_[f];
          const std::uint32_t from = step == BoxStep::Left ? m.mid : m.begin + 1;
          const std::uint32_t to = step == BoxStep::Left ? m.end : m.mid;
          for (std::uint32_t i = from; i < to; ++i) --counts_[arena_[i]];
          // The splits down to the parent's next leaf or straddled node on the side kept sent
          // the parent's rows one way, and so send the child's.
          p = m.next[step == BoxStep::Left ? 0 : 1];
          continue;
        }
        p = step == BoxStep::Left ? at.left : at.right;
      }
      // Up through the open nodes whose both sides are done.
      for (;;) {
        if (open_.empty()) {
          ranges_[u] = TreeRange{true, min, max};
          mask_[u] = mask;
          if (track && !tree_cuts_.empty()) tree_cuts_[f * ranges_.size() + u] = cuts;
          return true;
        }
        Open& top = open_.back();
        top.mask |= mask;
        top.cuts.join(cuts);
        if (!top.right) {
          top.right = true;
          top.min = min;
          top.max = max;
          top.mid = static_cast<std::uint32_t>(arena_.size());
          p = top.right_from;
          break;
        }
        min = (std::isnan(min) || min < top.min) ? min : top.min;
        max = (std::isnan(max) || top.max < max) ? max : top.max;
        mask = top.mask;
        cuts = top.cuts;
        memo[top.node] = NodeMemo{min,
                                  max,
                                  mask,
                                  top.begin,
                                  top.mid,
                                  static_cast<std::uint32_t>(arena_.size()),
                                  track ? cut_feature : kNoCutFeature,
                                  cuts.lo,
                                  cuts.hi,
                                  {top.next[0], top.next[1]}};
        open_.pop_back();
      }
    }
  }

  // Per feature, the trees whose walk over the root piece straddled a split on it (by the bit
  // in their masks): a piece inside the root straddles no more, so a child bisecting the
  // feature looks at these trees only. Every tree for each feature when those lists would be
  // too long.
  void list_feature_trees() {
    const std::size_t n_trees = ranges_.size();
    feature_trees_.clear();
    feature_trees_at_.assign(width_, {0, n_trees});
    if (n_trees * width_ > kMaxTreeCuts) {
      for (std::size_t u = 0; u < n_trees; ++u)
        feature_trees_.push_back(static_cast<std::uint32_t>(u));
      return;
    }
    for (std::size_t g = 0; g < width_; ++g) {
      const std::uint64_t bit = feature_bit(g);
      feature_trees_at_[g].first = feature_trees_.size();
      for (std::size_t u = 0; u < n_trees; ++u) {
        if ((mask_[u] & bit) != 0) feature_trees_.push_back(static_cast<std::uint32_t>(u));
      }
      feature_trees_at_[g].second = feature_trees_.size();
    }
  }

  // Asks for the node where a child's walk of tree u starts.
  void prefetch_start(std::uint32_t u) const {
    const bool iso = u >= n_model_trees();
    const Ensemble& e = iso ? *slab_.isolation : model();
    prefetch_node(packed_nodes(e), (iso ? iso_memo_ : model_memo_).get(), root_next_[u]);
  }

  // Asks for the nodes a child's walk of tree u meets below its first node.
  void prefetch_below_start(std::uint32_t u) const {
    const bool iso = u >= n_model_trees();
    const Ensemble& e = iso ? *slab_.isolation : model();
    prefetch_below(e, packed_nodes(e), (iso ? iso_memo_ : model_memo_).get(), root_next_[u]);
  }

  // Asks for the nodes a child's walk meets first below node p, a leaf or a node the parent
  // straddled (whose memo holds them).
  static void prefetch_below(const Ensemble& e, const PackedNode* packed, const NodeMemo* memo,
                             std::uint32_t p) {
    if (packed == nullptr || (packed[p].flags & PackedNode::kLeaf) != 0) return;
    for (const std::uint32_t q : memo[p].next) {
      if (q < e.n_nodes()) prefetch_node(packed, memo, q);
    }
  }
  static constexpr std::size_t kPending = 8;
  static constexpr std::uint64_t kPendingLag = 2;

  // Whether the parent piece straddled split node p on the bisected feature.
  bool parent_straddles(const Ensemble& e, std::span<const std::uint8_t> md, std::uint32_t p,
                        const PackedNode* packed, const BoxView& view) {
    const std::size_t f = parent_.feature;
    std::swap(box_.lo[f], parent_.lo);
    std::swap(box_.hi[f], parent_.hi);
    if (parent_.codes != nullptr) std::swap(box_.grown_codes[f], *parent_.codes);
    const bool both = step_over_box(e, md, p, packed, view, box_) == BoxStep::Both;
    std::swap(box_.lo[f], parent_.lo);
    std::swap(box_.hi[f], parent_.hi);
    if (parent_.codes != nullptr) std::swap(box_.grown_codes[f], *parent_.codes);
    return both;
  }

  // The tree ranges and counts of the current piece; false when a tree is unresolved. `changed`
  // is the feature in which the piece differs from its parent's, none at the root.
  bool evaluate(std::optional<std::size_t> changed) {
    ranges_moved_ = true;
    if (!reuse_) return walk_every_tree();
    if (!changed) {
      counts_.assign(width_, 0);
      if (!model_memo_) model_memo_ = new_memos(model().n_nodes());
      if (slab_.isolation != nullptr && !iso_memo_)
        iso_memo_ = new_memos(slab_.isolation->n_nodes());
      // Bounds per tree and feature, unless too many to keep.
      if (ranges_.size() * width_ <= kMaxTreeCuts) tree_cuts_.assign(ranges_.size() * width_, {});
      for (std::size_t u = 0; u < ranges_.size(); ++u) {
        if (!walk_tree(u, changed)) return false;
      }
      list_feature_trees();
      return true;
    }
    ranges_moved_ = false;
    const std::size_t f = *changed;
    const std::uint64_t bit = feature_bit(f);
    const std::size_t n_trees = ranges_.size();
    const bool bounded = !tree_cuts_.empty() && parent_.codes == nullptr;
    const double f_lo = box_.lo[f];
    const double f_hi = box_.hi[f];
    // The trees to walk, picked without branches: the scan runs at every node.
    std::uint32_t* list = walk_list_.data();
    std::size_t n_walk = 0;
    const auto [from, to] = feature_trees_at_[f];
    const std::uint32_t* trees = feature_trees_.data();
    if (bounded) {
      const CutSpan* spans = tree_cuts_.data() + f * n_trees;
      for (std::size_t i = from; i < to; ++i) {
        const std::uint32_t u = trees[i];
        list[n_walk] = u;
        n_walk += static_cast<std::size_t>(((mask_[u] & bit) != 0) & !spans[u].inside(f_lo, f_hi));
      }
    } else {
      for (std::size_t i = from; i < to; ++i) {
        const std::uint32_t u = trees[i];
        list[n_walk] = u;
        n_walk += static_cast<std::size_t>((mask_[u] & bit) != 0);
      }
    }
    // Each walk starts with loads from memory: ask for the next trees' first nodes ahead, and
    // once those have come, for the nodes below them.
    constexpr std::size_t kAhead = 6;
    constexpr std::size_t kBelow = 3;
    for (std::size_t i = 0; i < std::min(n_walk, kAhead); ++i) prefetch_start(list[i]);
    for (std::size_t i = 0; i < std::min(n_walk, kBelow); ++i) prefetch_below_start(list[i]);
    for (std::size_t i = 0; i < n_walk; ++i) {
      const std::uint32_t u = list[i];
      if (i + kAhead < n_walk) prefetch_start(list[i + kAhead]);
      if (i + kBelow < n_walk) prefetch_below_start(list[i + kBelow]);
      const CutSpan cuts = bounded ? tree_cuts_[f * n_trees + u] : CutSpan{};
      const TreeRange was = ranges_[u];
      tree_undo_.push_back(TreeUndo{u, was, mask_[u], cuts, root_next_[u]});
      if (!walk_tree(u, changed)) return false;
      ranges_moved_ = ranges_moved_ || !same_bits(was, ranges_[u]);
    }
    return true;
  }

  struct Sums {
    double low = 0.0;
    double high = 0.0;
    double iso_low = 0.0;
    double iso_high = 0.0;
  };

  // The score bounds of the piece: the trees' ends summed in tree order from the base scores.
  Sums sum_ranges() const {
    Sums out;
    const std::size_t n_model = n_model_trees();
    out.low = model().base_score;
    out.high = model().base_score;
    for (std::size_t u = 0; u < n_model; ++u) {
      out.low += ranges_[u].min;
      out.high += ranges_[u].max;
    }
    if (slab_.isolation != nullptr) {
      out.iso_low = slab_.isolation->base_score;
      out.iso_high = out.iso_low;
      for (std::size_t u = n_model; u < ranges_.size(); ++u) {
        out.iso_low += ranges_[u].min;
        out.iso_high += ranges_[u].max;
      }
    }
    return out;
  }

  // The sums of a piece, exact (summed in tree order) or running: moved by each changed tree's
  // ends from the parent's, within `err` of the real sum, with no isolation ensemble.
  struct PieceSums {
    Sums exact;
    bool exact_known = false;
    double low = 0.0;
    double high = 0.0;
    double err = 0.0;
  };

  PieceSums exact_sums() const {
    PieceSums out;
    out.exact = sum_ranges();
    out.exact_known = true;
    out.low = out.exact.low;
    out.high = out.exact.high;
    out.err = spread_;
    return out;
  }

  // A float sum in tree order lies within (n + 1) u times the sum of its terms' magnitudes of
  // the real sum. A child's tree ranges lie inside the root's, so the root's magnitudes bound
  // that spread for every piece; running sums are kept only while it is finite.
  void start_running() {
    running_ = false;
    if (!reuse_ || slab_.isolation != nullptr) return;
    double magnitude = std::fabs(model().base_score);
    for (std::size_t u = 0; u < n_model_trees(); ++u)
      magnitude += std::max(std::fabs(ranges_[u].min), std::fabs(ranges_[u].max));
    if (!(magnitude < 1e300)) return;
    spread_ = magnitude * (2.0 * static_cast<double>(n_model_trees() + 2) * 0x1p-53);
    running_ = true;
  }

  // Moves the parent's sums by the trees walked since tree_undo_[from]; each rounding adds at
  // most 2u times its result's magnitude to the error.
  void move_sums(PieceSums& sm, std::size_t from) const {
    if (!running_) {
      sm = exact_sums();
      return;
    }
    sm.exact_known = false;
    double low = sm.low;
    double high = sm.high;
    double err = sm.err;
    for (std::size_t i = from; i < tree_undo_.size(); ++i) {
      const TreeUndo& was = tree_undo_[i];
      const TreeRange& now = ranges_[was.tree];
      const double dl = now.min - was.range.min;
      const double dh = now.max - was.range.max;
      low += dl;
      high += dh;
      err += 0x1p-52 * (std::fabs(dl) + std::fabs(dh) + std::fabs(low) + std::fabs(high));
    }
    if (!std::isfinite(err)) {
      sm = exact_sums();
      return;
    }
    sm.low = low;
    sm.high = high;
    sm.err = err;
  }

  // Whether the piece's score bounds lie inside the target, and whether wholly outside it. From
  // running sums when they settle it, else from the sums in tree order.
  std::pair<bool, bool> inside_outside(PieceSums& sm) const {
    const double lo_t = slab_.lo_t;
    const double hi_t = slab_.hi_t;
    if (!sm.exact_known) {
      // Where the sums in tree order may lie, rounded outwards.
      const double b = sm.err + spread_;
      const double low_dn = std::nextafter(sm.low - b, -INFINITY);
      const double low_up = std::nextafter(sm.low + b, INFINITY);
      const double high_dn = std::nextafter(sm.high - b, -INFINITY);
      const double high_up = std::nextafter(sm.high + b, INFINITY);
      if (high_up <= hi_t && lo_t <= low_dn) return {true, false};
      const bool not_inside = high_dn > hi_t || lo_t > low_up;
      const bool outside = high_up < lo_t || hi_t < low_dn;
      const bool not_outside = high_dn >= lo_t && hi_t >= low_up;
      if (not_inside && (outside || not_outside)) return {false, outside};
      sm = exact_sums();
    }
    const double low = sm.exact.low;
    const double high = sm.exact.high;
    return {high <= hi_t && lo_t <= low, high < lo_t || hi_t < low};
  }

  // Searches the child piece now set in the box (feature f, whose parent interval is lo..hi
  // and codes `codes`), then puts the parent's state back.
  SlabOutcome search_child(std::size_t depth, std::size_t f, double lo, double hi,
                           CodeList* codes) {
    if (!reuse_) return search(depth + 1, f);
    const std::size_t trees = tree_undo_.size();
    const std::size_t nodes = node_undo_.size();
    const std::size_t arena = arena_.size();
    const ParentEnds outer = parent_;
    if (saved_counts_.size() <= depth) saved_counts_.resize(depth + 1);
    saved_counts_[depth] = counts_;
    parent_ = ParentEnds{f, lo, hi, codes};
    SlabOutcome out = search(depth + 1, f);
    parent_ = outer;
    counts_ = saved_counts_[depth];
    while (tree_undo_.size() > trees) {
      const TreeUndo& was = tree_undo_.back();
      ranges_[was.tree] = was.range;
      mask_[was.tree] = was.mask;
      root_next_[was.tree] = was.root_next;
      if (!tree_cuts_.empty() && codes == nullptr)
        tree_cuts_[f * ranges_.size() + was.tree] = was.cuts;
      tree_undo_.pop_back();
    }
    while (node_undo_.size() > nodes) {
      const NodeUndo& was = node_undo_.back();
      (was.iso ? iso_memo_ : model_memo_)[was.node] = was.old;
      node_undo_.pop_back();
    }
    arena_.resize(arena);
    return out;
  }

  // The row tested when the piece's bounds say it leaves the target: x_cf moved into the piece.
  std::vector<double> test_row() const {
    std::vector<double> point(slab_.x_cf.begin(), slab_.x_cf.end());
    for (std::size_t j = 0; j < width_; ++j) {
      if (at_checked(box_.is_missing, j) != 0) continue;
      const CodeList& codes = at_checked(box_.grown_codes, j);
      if (codes.empty()) {
        double v = point[j];
        const double lo = at_checked(box_.lo, j);
        const double hi = at_checked(box_.hi, j);
        if (v < lo) v = lo;
        if (v > hi) v = hi;
        point[j] = v;
      } else {
        const std::uint32_t c = box_code(point[j]);
        if (std::find(codes.begin(), codes.end(), c) != codes.end()) {
          point[j] = static_cast<double>(c);
        } else {
          point[j] = static_cast<double>(*std::min_element(codes.begin(), codes.end()));
        }
      }
    }
    return point;
  }

  SlabOutcome test_and_answer() const {
    std::vector<double> point = test_row();
    const double s = raw_score_row(model(), point);
    // Anything but a score inside the target breaks it; a NaN score is not inside.
    bool breaks = !(slab_.lo_t <= s && s <= slab_.hi_t);
    if (!breaks && slab_.isolation != nullptr) {
      breaks = !(raw_score_row(*slab_.isolation, point) >= slab_.min_total_path);
    }
    if (breaks) return SlabRefuted{std::move(point)};
    return SlabUndecided{};
  }

  SlabOutcome search(std::size_t depth, std::optional<std::size_t> changed) {
    if (nodes_ >= budget_) return SlabUndecided{};
    ++nodes_;
    const std::uint64_t walked = this->walked();
    if (nodes_ % kSlabProbeEvery == 0 || walked - probed_at_ >= kWalkProbeEvery) {
      probed_at_ = walked;
      if (probe_()) return SlabInterrupted{};
    }

    const std::size_t undo_from = tree_undo_.size();
    if (!evaluate(changed)) return SlabUndecided{};
    if (sums_.size() <= depth) sums_.resize(depth + 1);
    PieceSums& sm = sums_[depth];
    if (depth == 0) {
      start_running();
      sm = exact_sums();
    } else {
      // Ranges bit for bit the parent's give the parent's sums.
      sm = sums_[depth - 1];
      if (ranges_moved_) move_sums(sm, undo_from);
    }
    const auto [inside, outside] = inside_outside(sm);
    const bool iso_given = slab_.isolation != nullptr;
    if (inside && (!iso_given || sm.exact.iso_low >= slab_.min_total_path)) return SlabCertified{};
    if (outside || (iso_given && slab_.min_total_path > sm.exact.iso_high))
      return test_and_answer();

    // The free feature whose splits the piece straddles most; numeric before categorical,
    // the earlier before the later, a categorical one only when strictly ahead.
    std::uint64_t best = 0;
    std::optional<std::size_t> chosen;
    bool chosen_categorical = false;
    for (std::size_t j : slab_.free_numeric) {
      const std::optional<IndexRange>& r = at_checked(cell_ranges_, j);
      if (!r) throw InternalError("free feature has a range");
      const std::uint64_t count = at_checked(counts_, j);
      if (r->a < r->b && count > best) {
        chosen = j;
        best = count;
      }
    }
    for (std::size_t j : slab_.free_categorical) {
      const std::optional<IndexRange>& r = at_checked(block_ranges_, j);
      if (!r) throw InternalError("free categorical has a range");
      const std::uint64_t count = at_checked(counts_, j);
      if (r->a < r->b && count > best) {
        chosen = j;
        chosen_categorical = true;
        best = count;
      }
    }
    if (!chosen) return SlabUndecided{};
    const std::size_t f = *chosen;
    return chosen_categorical ? bisect_categorical(depth, f) : bisect_numeric(depth, f);
  }

  // The two halves of (a, b) at the lower middle, the one holding k first.
  static std::pair<IndexRange, IndexRange> halves(IndexRange r, std::size_t k) {
    const std::size_t mid = (r.a + r.b) >> 1;
    const IndexRange low{r.a, mid};
    const IndexRange high{mid + 1, r.b};
    if (k <= mid) return {low, high};
    return {high, low};
  }

  SlabOutcome bisect_numeric(std::size_t depth, std::size_t f) {
    std::optional<IndexRange>& slot = cell_ranges_[f];
    const IndexRange whole = *slot;
    double v = at_checked(slab_.x_cf, f);
    if (v < box_.lo[f]) v = box_.lo[f];
    if (v > box_.hi[f]) v = box_.hi[f];
    const std::size_t k = locate_cell_or_zero(at_checked(*slab_.cells, f), v);
    const double lo = box_.lo[f];
    const double hi = box_.hi[f];
    const auto [first, second] = halves(whole, k);
    for (const IndexRange& half : {first, second}) {
      slot = half;
      set_numeric_piece(f);
      // A half that is one cell holding no value (between adjacent doubles) has no rows.
      if (box_.lo[f] > box_.hi[f]) continue;
      SlabOutcome out = search_child(depth, f, lo, hi, nullptr);
      if (!std::holds_alternative<SlabCertified>(out)) {
        slot = whole;
        box_.lo[f] = lo;
        box_.hi[f] = hi;
        return out;
      }
    }
    slot = whole;
    box_.lo[f] = lo;
    box_.hi[f] = hi;
    return SlabCertified{};
  }

  bool block_contains_code(std::size_t f, std::size_t j, std::uint32_t c) const {
    const CodeList& block = at_checked(at_checked(slab_blocks_, f), j);
    return std::find(block.begin(), block.end(), c) != block.end();
  }

  SlabOutcome bisect_categorical(std::size_t depth, std::size_t f) {
    std::optional<IndexRange>& slot = block_ranges_[f];
    const IndexRange whole = *slot;
    const std::uint32_t c = box_code(at_checked(slab_.x_cf, f));
    std::size_t k = whole.a;
    for (std::size_t j = whole.a; j <= whole.b; ++j) {
      if (block_contains_code(f, j, c)) {
        k = j;
        break;
      }
    }
    if (saved_codes_.size() <= depth) saved_codes_.resize(depth + 1);
    std::swap(saved_codes_[depth], box_.grown_codes[f]);
    const auto [first, second] = halves(whole, k);
    SlabOutcome out = SlabCertified{};
    for (const IndexRange& half : {first, second}) {
      slot = half;
      set_categorical_piece(f, box_.grown_codes[f]);
      out = search_child(depth, f, box_.lo[f], box_.hi[f], &saved_codes_[depth]);
      if (!std::holds_alternative<SlabCertified>(out)) break;
    }
    slot = whole;
    // saved_codes_ may have grown below; a deque keeps this entry in place.
    std::swap(saved_codes_[depth], box_.grown_codes[f]);
    return out;
  }

  const Slab& slab_;
  const std::uint64_t budget_;
  const InterruptCheck& probe_;
  const detail::SlabEvaluation evaluation_;
  std::uint64_t nodes_ = 0;
  std::uint64_t probed_at_ = 0;  // walked() at the last probe
  std::uint64_t visits_ = 0;     // nodes walked by walk_tree
  std::size_t width_ = 0;
  std::optional<BoxWalker> model_walker_;
  std::optional<BoxWalker> iso_walker_;

  RegionBox box_;                                        // the current piece
  std::vector<std::optional<IndexRange>> cell_ranges_;   // per position: free numeric cells
  std::vector<std::vector<CodeList>> slab_blocks_;       // per position: free categorical blocks
  std::vector<std::optional<IndexRange>> block_ranges_;  // per position: blocks in the piece
  std::deque<CodeList> saved_codes_;  // per depth: the split feature's codes, while a child runs

  // The current piece's trees, model trees first, then isolation trees.
  std::vector<TreeRange> ranges_;
  std::vector<std::uint64_t> mask_;           // per tree: bits of its straddled features mod 64
  std::vector<std::uint32_t> root_next_;      // per tree: its first leaf or straddled node
  std::vector<std::uint32_t> walk_list_;      // the trees a child walks again
  std::vector<std::uint32_t> feature_trees_;  // per position, the trees that may straddle it
  std::vector<std::pair<std::size_t, std::size_t>> feature_trees_at_;  // per position
  std::vector<std::uint64_t> counts_;  // per position: straddled splits over the piece
  // Walking only what changed needs ensembles of plain trees; shared nodes walk every tree.
  bool reuse_ = false;
  MemoArray model_memo_;              // per model node, valid where the piece straddles
  MemoArray iso_memo_;                // per isolation node
  std::vector<std::uint32_t> arena_;  // the memos' straddled features
  std::vector<Open> open_;
  std::vector<TreeUndo> tree_undo_;
  std::vector<CutSpan> tree_cuts_;  // per position and tree; empty when too many
  static constexpr std::size_t kMaxTreeCuts = std::size_t{1} << 20;
  std::vector<NodeUndo> node_undo_;
  std::deque<std::vector<std::uint64_t>> saved_counts_;  // per depth: counts while a child runs
  ParentEnds parent_;
  bool ranges_moved_ = true;                // the last evaluation changed some tree's range
  std::vector<PieceSums> sums_;             // per depth
  bool running_ = false;                    // sums_ may be running sums
  double spread_ = 0.0;                     // bound on a sum in tree order less the real sum
  std::vector<std::uint8_t> model_shared_;  // shared_nodes, when the slab does not bring them
  std::vector<std::uint8_t> iso_shared_;
};

}  // namespace

Slab build_slab(const RegionContext& context, std::vector<double> lo, std::vector<double> hi,
                const std::vector<CodeList>& grown_codes, SlabMode mode, std::size_t k,
                const CodeList& new_codes) {
  Slab slab;
  slab.codes = grown_codes;
  const bool categorical = mode == SlabMode::Categorical;
  if (categorical) at_checked(slab.codes, k) = new_codes;
  const std::size_t width = context.x_cf.size();
  for (std::size_t j = 0; j < width; ++j) {
    if (at_checked(context.is_fixed, j) == 0 && at_checked(hi, j) > at_checked(lo, j))
      slab.free_numeric.push_back(j);
  }
  for (std::size_t j = 0; j < width; ++j) {
    if (categorical && j == k) continue;
    if (at_checked(slab.codes, j).size() > 1) slab.free_categorical.push_back(j);
  }
  slab.lo = std::move(lo);
  slab.hi = std::move(hi);
  slab.ensemble = context.ensemble;
  slab.missing_defined = context.missing_defined;
  slab.model_shared = context.model_shared;
  slab.cells = &context.cells;
  slab.x_cf = context.x_cf;
  slab.is_missing = context.is_missing;
  slab.candidate_blocks = &context.candidate_blocks;
  slab.isolation = context.isolation;
  slab.if_missing_defined = context.if_missing_defined;
  slab.isolation_shared = context.isolation_shared;
  slab.min_total_path = context.min_total_path;
  slab.lo_t = context.lo_t;
  slab.hi_t = context.hi_t;
  return slab;
}

SlabCertification certify_slab(const Slab& slab, std::uint64_t budget,
                               const InterruptCheck& probe) {
  return SlabSearch(slab, budget, probe, detail::SlabEvaluation::Incremental).run();
}

namespace detail {

SlabCertification certify_slab_evaluating(const Slab& slab, std::uint64_t budget,
                                          const InterruptCheck& probe, SlabEvaluation evaluation) {
  return SlabSearch(slab, budget, probe, evaluation).run();
}

}  // namespace detail
}  // namespace vorqel
