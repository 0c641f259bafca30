// Piece walks. A walk goes down from its start to a leaf or to a straddled node whose memo
// stands, opening the straddled nodes on the way (descend), then back up through the open nodes
// whose both sides are done, leaving a memo at each (climb), and down again on the next right
// side, until the tree's root is closed.
#include "region_slab/slab_walk.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <new>

#include "ir/range_join.hpp"
#include "support/bitset.hpp"
#include "support/errors.hpp"
#include "support/float_util.hpp"

namespace vorqel {
namespace {

inline constexpr CutSpan kUnknownCuts{-INFINITY, INFINITY};

// Cut bounds per tree and feature are kept up to this many entries (16 bytes each).
constexpr std::size_t kMaxTreeCuts = std::size_t{1} << 20;

// A child walks tree after tree, each starting with loads from memory: the first node of the
// tree this many trees ahead is asked for, and the nodes below the first node of the tree
// kBelowAhead ahead, whose memo has come by then.
constexpr std::size_t kStartAhead = 6;
constexpr std::size_t kBelowAhead = 3;

// The cut of split node p on feature g as a CutSpan: unknown unless read off the packed layout.
CutSpan plain_cut(const PackedNode* packed, std::uint32_t p, std::size_t g, const BoxView& view) {
  if (packed == nullptr) return kUnknownCuts;
  const PackedNode& n = packed[p];
  if ((n.flags & PackedNode::kSlow) != 0 || std::isnan(n.cut_or_value) || g >= view.width ||
      view.is_missing[g] != 0 || !view.grown_codes[g].empty())
    return kUnknownCuts;
  return CutSpan{n.cut_or_value, n.cut_or_value};
}

// Asks for node p's packed record and memo ahead of their use.
void prefetch_node(const PackedNode* packed, const NodeMemo* memo, std::uint32_t p) {
  if (packed != nullptr) __builtin_prefetch(packed + p);
  __builtin_prefetch(memo + p);
}

// Asks for the nodes a child's walk meets first below node p, a leaf or a node the parent
// straddled (whose memo holds them).
void prefetch_below(const Ensemble& e, const PackedNode* packed, const NodeMemo* memo,
                    std::uint32_t p) {
  if (packed == nullptr || (packed[p].flags & PackedNode::kLeaf) != 0) return;
  for (const std::uint32_t q : memo[p].next) {
    if (q < e.n_nodes()) prefetch_node(packed, memo, q);
  }
}

bool same_range(const TreeRange& a, const TreeRange& b) {
  return a.known == b.known && same_bits(a.min, b.min) && same_bits(a.max, b.max);
}

}  // namespace

SlabWorkspace::SlabWorkspace() = default;
SlabWorkspace::~SlabWorkspace() = default;

void SlabWorkspace::MemoFree::operator()(NodeMemo* p) const {
  ::operator delete[](p, std::align_val_t{64});
}

NodeMemo* SlabWorkspace::memos(bool isolation, std::size_t n) {
  const std::size_t k = isolation ? 1 : 0;
  if (memos_[k] == nullptr || sizes_[k] < n) {
    memos_[k].reset();
    memos_[k].reset(static_cast<NodeMemo*>(
        ::operator new[](std::max<std::size_t>(n, 1) * sizeof(NodeMemo), std::align_val_t{64})));
    sizes_[k] = n;
  }
  return memos_[k].get();
}

void PieceWalker::PrefetchRing::push(std::uint32_t node, std::uint64_t visit) {
  if (tail_ - head_ == kSize) ++head_;
  node_[tail_ % kSize] = node;
  visit_[tail_ % kSize] = visit;
  ++tail_;
}

bool PieceWalker::PrefetchRing::due(std::uint64_t visit) const {
  return head_ != tail_ && visit - visit_[head_ % kSize] >= kLag;
}

std::uint32_t PieceWalker::PrefetchRing::pop() {
  return node_[head_++ % kSize];
}

PieceWalker::PieceWalker(const RegionContext& context, detail::SlabEvaluation evaluation,
                         std::size_t width, SlabWorkspace& workspace)
    : ctx_(context), width_(width), n_model_(context.ensemble->n_trees()), workspace_(workspace) {
  const Ensemble* iso = ctx_.isolation;
  if (ctx_.model_shared == nullptr) model_shared_ = shared_nodes(*ctx_.ensemble);
  const std::vector<std::uint8_t>& model_shared =
      ctx_.model_shared != nullptr ? *ctx_.model_shared : model_shared_;
  model_walker_.emplace(*ctx_.ensemble, ctx_.missing_defined, model_shared);
  reuse_ = evaluation == detail::SlabEvaluation::Incremental && model_shared.empty();
  if (iso != nullptr) {
    if (ctx_.isolation_shared == nullptr) iso_shared_ = shared_nodes(*iso);
    const std::vector<std::uint8_t>& iso_shared =
        ctx_.isolation_shared != nullptr ? *ctx_.isolation_shared : iso_shared_;
    iso_walker_.emplace(*iso, ctx_.if_missing_defined, iso_shared);
    reuse_ = reuse_ && iso_shared.empty();
  }
  const std::size_t n_trees = n_model_ + (iso != nullptr ? iso->n_trees() : 0);
  ranges_.assign(n_trees, TreeRange{});
  mask_.assign(n_trees, 0);
  root_next_.assign(n_trees, 0);
  walk_list_.assign(n_trees, 0);
}

PieceWalker::~PieceWalker() = default;

std::uint64_t PieceWalker::visits() const {
  return visits_ + model_walker_->visits() + (iso_walker_ ? iso_walker_->visits() : 0);
}

const Ensemble& PieceWalker::ensemble_of(std::size_t u) const {
  return u >= n_model_ ? *ctx_.isolation : *ctx_.ensemble;
}

std::uint32_t PieceWalker::root_of(std::size_t u) const {
  return u >= n_model_ ? ctx_.isolation->tree_roots[u - n_model_] : ctx_.ensemble->tree_roots[u];
}

// Every tree from its root, with the walkers: the plain form, and the road for ensembles with
// shared nodes.
bool PieceWalker::walk_every_tree(const RegionBox& box) {
  counts_.assign(width_, 0);
  for (std::size_t u = 0; u < ranges_.size(); ++u) {
    BoxWalker& walker = u >= n_model_ ? *iso_walker_ : *model_walker_;
    ranges_[u] = walker.range(root_of(u), box, &counts_);
    if (!ranges_[u].known) return false;
  }
  return true;
}

bool PieceWalker::evaluate_root(RegionBox& box) {
  ranges_moved_ = true;
  if (!reuse_) return walk_every_tree(box);
  counts_.assign(width_, 0);
  model_memo_ = workspace_.memos(false, ctx_.ensemble->n_nodes());
  if (ctx_.isolation != nullptr) iso_memo_ = workspace_.memos(true, ctx_.isolation->n_nodes());
  if (ranges_.size() * width_ <= kMaxTreeCuts) tree_cuts_.assign(ranges_.size() * width_, {});
  for (std::size_t u = 0; u < ranges_.size(); ++u) {
    if (!walk_tree(u, box, false)) return false;
  }
  list_feature_trees();
  return true;
}

// Per feature, the trees whose walk over the root piece straddled a split on it (by the bit in
// their masks): a piece inside the root straddles no more, so a child bisecting the feature looks
// at these trees only. Every tree for each feature when those lists would be too long.
void PieceWalker::list_feature_trees() {
  const std::size_t n_trees = ranges_.size();
  feature_trees_.clear();
  feature_trees_at_.assign(width_, {0, n_trees});
  if (n_trees * width_ > kMaxTreeCuts) {
    for (std::size_t u = 0; u < n_trees; ++u)
      feature_trees_.push_back(static_cast<std::uint32_t>(u));
    return;
  }
  // The trees of each mask bit, ascending, in one pass: features 64 apart share a bit and a list.
  std::array<std::size_t, 65> start{};
  for (std::size_t u = 0; u < n_trees; ++u) {
    for (std::uint64_t m = mask_[u]; m != 0; m &= m - 1) ++start[std::countr_zero(m) + 1];
  }
  for (std::size_t b = 0; b < 64; ++b) start[b + 1] += start[b];
  feature_trees_.resize(start[64]);
  std::array<std::size_t, 65> fill = start;
  for (std::size_t u = 0; u < n_trees; ++u) {
    for (std::uint64_t m = mask_[u]; m != 0; m &= m - 1)
      feature_trees_[fill[std::countr_zero(m)]++] = static_cast<std::uint32_t>(u);
  }
  for (std::size_t g = 0; g < width_; ++g)
    feature_trees_at_[g] = {start[g % 64], start[g % 64 + 1]};
}

// Fills walk_list_ with the trees a child bisecting f walks again and gives their number: those
// whose walk over the parent straddled f and, with cut bounds, whose straddled cuts on f the
// child does not straddle all. Picked without branches: the scan runs at every search node.
[[gnu::always_inline]] inline std::size_t PieceWalker::pick_child_trees(const RegionBox& box,
                                                                        std::size_t f,
                                                                        bool bounded) {
  const std::uint64_t bit = bit_in_word(f);
  const std::size_t n_trees = ranges_.size();
  std::uint32_t* list = walk_list_.data();
  std::size_t n_walk = 0;
  const auto [from, to] = feature_trees_at_[f];
  const std::uint32_t* trees = feature_trees_.data();
  if (bounded) {
    const double f_lo = box.lo[f];
    const double f_hi = box.hi[f];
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
  return n_walk;
}

[[gnu::always_inline]] inline void PieceWalker::prefetch_start(std::uint32_t u) const {
  prefetch_node(packed_nodes(ensemble_of(u)), u >= n_model_ ? iso_memo_ : model_memo_,
                root_next_[u]);
}

[[gnu::always_inline]] inline void PieceWalker::prefetch_below_start(std::uint32_t u) const {
  const Ensemble& e = ensemble_of(u);
  prefetch_below(e, packed_nodes(e), u >= n_model_ ? iso_memo_ : model_memo_, root_next_[u]);
}

bool PieceWalker::evaluate_child(RegionBox& box) {
  ranges_moved_ = true;
  if (!reuse_) return walk_every_tree(box);
  ranges_moved_ = false;
  const std::size_t f = parent_.feature;
  const bool bounded = !tree_cuts_.empty() && parent_.codes == nullptr;
  const std::size_t n_walk = pick_child_trees(box, f, bounded);
  const std::uint32_t* list = walk_list_.data();
  for (std::size_t i = 0; i < std::min(n_walk, kStartAhead); ++i) prefetch_start(list[i]);
  for (std::size_t i = 0; i < std::min(n_walk, kBelowAhead); ++i) prefetch_below_start(list[i]);
  for (std::size_t i = 0; i < n_walk; ++i) {
    const std::uint32_t u = list[i];
    if (i + kStartAhead < n_walk) prefetch_start(list[i + kStartAhead]);
    if (i + kBelowAhead < n_walk) prefetch_below_start(list[i + kBelowAhead]);
    const CutSpan cuts = bounded ? tree_cuts_[f * ranges_.size() + u] : CutSpan{};
    const TreeRange was = ranges_[u];
    tree_undo_.push_back(TreeUndo{u, was, mask_[u], cuts, root_next_[u]});
    if (!walk_tree(u, box, true)) return false;
    ranges_moved_ = ranges_moved_ || !same_range(was, ranges_[u]);
  }
  return true;
}

ChildMark PieceWalker::enter_child(std::size_t depth, const ParentEnds& parent) {
  ChildMark mark{depth, tree_undo_.size(), node_undo_.size(), arena_.size(), parent_};
  if (!reuse_) return mark;
  if (saved_counts_.size() <= depth) saved_counts_.resize(depth + 1);
  saved_counts_[depth] = counts_;
  parent_ = parent;
  return mark;
}

void PieceWalker::leave_child(const ChildMark& mark) {
  if (!reuse_) return;
  const bool numeric = parent_.codes == nullptr;
  const std::size_t f = parent_.feature;
  parent_ = mark.outer;
  counts_ = saved_counts_[mark.depth];
  while (tree_undo_.size() > mark.trees) {
    const TreeUndo& was = tree_undo_.back();
    ranges_[was.tree] = was.range;
    mask_[was.tree] = was.mask;
    root_next_[was.tree] = was.root_next;
    if (!tree_cuts_.empty() && numeric) tree_cuts_[f * ranges_.size() + was.tree] = was.cuts;
    tree_undo_.pop_back();
  }
  while (node_undo_.size() > mark.nodes) {
    const NodeUndo& was = node_undo_.back();
    (was.iso ? iso_memo_ : model_memo_)[was.node] = was.old;
    node_undo_.pop_back();
  }
  arena_.resize(mark.arena);
}

// Tree u over the piece, leaving a NodeMemo at every straddled node. At the root piece every
// straddle is counted. A child piece differs from its parent only in feature f, inside the
// parent's interval: a straddled node whose subtree straddled no split on f is taken from its
// memo as it stands, its straddles copied; a split on f that the parent straddled and the child
// does not takes itself and the side it no longer reaches off the counts. False when the tree is
// unresolved.
bool PieceWalker::walk_tree(std::size_t u, RegionBox& box, bool child) {
  TreeWalk w = start_walk(u, box, child);
  open_.clear();
  for (;;) {
    if (!descend(w, box)) return false;
    if (!climb(w)) return true;
  }
}

[[gnu::always_inline]] inline PieceWalker::TreeWalk PieceWalker::start_walk(std::size_t u,
                                                                            const RegionBox& box,
                                                                            bool child) {
  const bool iso = u >= n_model_;
  const Ensemble& e = ensemble_of(u);
  const BoxView view(box);
  const PackedNode* packed = packed_nodes(e);
  const std::size_t f = child ? parent_.feature : 0;
  // Cuts are kept for a numeric feature read off the packed layout only.
  const bool track = child && packed != nullptr && parent_.codes == nullptr && f < view.width &&
                     view.is_missing[f] == 0 && view.grown_codes[f].empty();
  return TreeWalk{
      .tree = u,
      .iso = iso,
      .e = &e,
      .md = iso ? ctx_.if_missing_defined : ctx_.missing_defined,
      .memo = iso ? iso_memo_ : model_memo_,
      .packed = packed,
      .view = view,
      .child = child,
      .f = f,
      .bit = bit_in_word(f),
      .track = track,
      .cut_feature = track ? static_cast<std::uint32_t>(f) : kNoCutFeature,
      .f_lo = track ? view.lo[f] : 0.0,
      .f_hi = track ? view.hi[f] : 0.0,
      // Nodes a piece does not straddle send its children's rows the same way, so a child starts
      // where the parent's walk met its first leaf or straddled node.
      .node = child ? root_next_[u] : root_of(u),
      .done = {},
      .ring = {},
  };
}

// Records q as the first leaf or straddled node the walk meets down the side being walked.
[[gnu::always_inline]] inline void PieceWalker::met(TreeWalk& w, std::uint32_t q) {
  if (open_.empty()) {
    root_next_[w.tree] = q;
  } else {
    OpenNode& top = open_.back();
    top.next[top.right ? 1 : 0] = q;
  }
}

// Down from w.node to a leaf or a memo that stands, opening the straddled nodes on the way;
// w.done then holds what that leaf or memo gives. False when the tree is unresolved.
[[gnu::always_inline]] inline bool PieceWalker::descend(TreeWalk& w, RegionBox& box) {
  const Ensemble& e = *w.e;
  for (;;) {
    const std::uint32_t p = w.node;
    ++visits_;
    if (w.ring.due(visits_)) prefetch_below(e, w.packed, w.memo, w.ring.pop());
    const NodeLinks links = node_links(e, w.packed, p);
    if (links.leaf) {
      met(w, p);
      w.done = Subtree{links.value, links.value, 0, CutSpan{}};
      return true;
    }
    const std::size_t g = links.feature;
    const BoxStep step = step_over_box(e, w.md, p, w.packed, w.view, box);
    if (step == BoxStep::Unresolved) return false;
    if (step == BoxStep::Both) {
      met(w, p);
      if (!w.child) {
        ++at_checked(counts_, g);
        if (!tree_cuts_.empty())
          tree_cuts_[g * ranges_.size() + w.tree].join(plain_cut(w.packed, p, g, w.view));
        open_node(w, p, g, links.left, links.right);
        continue;
      }
      const NodeMemo& m = w.memo[p];
      if (memo_stands(w, m, g)) {
        take_memo(w, m, g);
        return true;
      }
      node_undo_.push_back(NodeUndo{p, w.iso, m});
      open_node(w, p, g, m.next[0], m.next[1]);
      continue;
    }
    if (w.child && g == w.f && parent_straddles(w, box, p)) {
      w.node = drop_unreached_side(p, step, w.memo);
      continue;
    }
    w.node = step == BoxStep::Left ? links.left : links.right;
  }
}

// Whether the parent's memo at straddled node p (on feature g) holds for the child: no split on
// f was straddled below it, or every straddled cut on f below lies inside the child's interval.
[[gnu::always_inline]] inline bool PieceWalker::memo_stands(const TreeWalk& w, const NodeMemo& m,
                                                            std::size_t g) const {
  if (g != w.f && (m.mask & w.bit) == 0) return true;
  return w.track && m.cut_feature == w.cut_feature &&
         CutSpan{m.cut_lo, m.cut_hi}.inside(w.f_lo, w.f_hi);
}

// The subtree at a standing memo, its straddled features copied to the arena.
[[gnu::always_inline]] inline void PieceWalker::take_memo(TreeWalk& w, const NodeMemo& m,
                                                          std::size_t g) {
  const std::size_t at = arena_.size();
  arena_.resize(at + (m.end - m.begin));
  std::copy(arena_.begin() + m.begin, arena_.begin() + m.end, arena_.begin() + at);
  const bool none_on_f = g != w.f && (m.mask & w.bit) == 0;
  w.done = Subtree{m.min, m.max, m.mask, none_on_f ? CutSpan{} : CutSpan{m.cut_lo, m.cut_hi}};
}

// Opens straddled node p on feature g; the walk goes on down its left side from `left_from`.
[[gnu::always_inline]] inline void PieceWalker::open_node(TreeWalk& w, std::uint32_t p,
                                                          std::size_t g, std::uint32_t left_from,
                                                          std::uint32_t right_from) {
  open_.push_back(OpenNode{
      .node = p,
      .begin = static_cast<std::uint32_t>(arena_.size()),
      .mid = 0,
      .right = false,
      .left_min = 0.0,
      .left_max = 0.0,
      .mask = bit_in_word(g),
      .cuts = w.track && g == w.f ? plain_cut(w.packed, p, g, w.view) : CutSpan{},
      .right_from = right_from,
      .next = {0, 0},
  });
  arena_.push_back(static_cast<std::uint32_t>(g));
  // The walk is bound by memory: fetch the right side while the left one is walked.
  prefetch_node(w.packed, w.memo, right_from);
  prefetch_node(w.packed, w.memo, left_from);
  if (w.child && w.packed != nullptr) w.ring.push(right_from, visits_);
  w.node = left_from;
}

// A split on the bisected feature that the parent straddled and the child sends one way (`step`):
// it and the side no longer reached come off the counts. The splits down to the parent's next
// leaf or straddled node on the side kept sent the parent's rows one way, and so send the
// child's: the walk goes on there.
[[gnu::always_inline]] inline std::uint32_t PieceWalker::drop_unreached_side(std::uint32_t p,
                                                                             BoxStep step,
                                                                             const NodeMemo* memo) {
  const NodeMemo& m = memo[p];
  --counts_[parent_.feature];
  const bool left = step == BoxStep::Left;
  const std::uint32_t from = left ? m.mid : m.begin + 1;
  const std::uint32_t to = left ? m.end : m.mid;
  for (std::uint32_t i = from; i < to; ++i) --counts_[arena_[i]];
  return m.next[left ? 0 : 1];
}

// Whether the parent piece straddled split node p on the bisected feature.
[[gnu::always_inline]] inline bool PieceWalker::parent_straddles(const TreeWalk& w, RegionBox& box,
                                                                 std::uint32_t p) {
  const std::size_t f = parent_.feature;
  std::swap(box.lo[f], parent_.lo);
  std::swap(box.hi[f], parent_.hi);
  if (parent_.codes != nullptr) std::swap(box.grown_codes[f], *parent_.codes);
  const bool both = step_over_box(*w.e, w.md, p, w.packed, w.view, box) == BoxStep::Both;
  std::swap(box.lo[f], parent_.lo);
  std::swap(box.hi[f], parent_.hi);
  if (parent_.codes != nullptr) std::swap(box.grown_codes[f], *parent_.codes);
  return both;
}

// Up from w.done through the open nodes whose both sides are done, leaving their memos. True
// with w.node set when a right side is left to walk; false when the root is closed and the tree's
// range, mask and cut bounds are stored.
[[gnu::always_inline]] inline bool PieceWalker::climb(TreeWalk& w) {
  Subtree& sub = w.done;
  for (;;) {
    if (open_.empty()) {
      ranges_[w.tree] = TreeRange{true, sub.min, sub.max};
      mask_[w.tree] = sub.mask;
      if (w.track && !tree_cuts_.empty()) tree_cuts_[w.f * ranges_.size() + w.tree] = sub.cuts;
      return false;
    }
    OpenNode& top = open_.back();
    top.mask |= sub.mask;
    top.cuts.join(sub.cuts);
    if (!top.right) {
      top.right = true;
      top.left_min = sub.min;
      top.left_max = sub.max;
      top.mid = static_cast<std::uint32_t>(arena_.size());
      w.node = top.right_from;
      return true;
    }
    // Joined as BoxWalker joins, so that a range built from memos is the one it gives.
    sub.min = NanWinsJoin::lo(top.left_min, sub.min);
    sub.max = NanWinsJoin::hi(top.left_max, sub.max);
    sub.mask = top.mask;
    sub.cuts = top.cuts;
    w.memo[top.node] = NodeMemo{sub.min,       sub.max,
                                sub.mask,      top.begin,
                                top.mid,       static_cast<std::uint32_t>(arena_.size()),
                                w.cut_feature, sub.cuts.lo,
                                sub.cuts.hi,   {top.next[0], top.next[1]}};
    open_.pop_back();
  }
}

}  // namespace vorqel
