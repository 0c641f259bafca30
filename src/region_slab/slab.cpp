// Slab search. One piece box is kept for the whole search and changed in place: a child piece
// differs from its parent only in the bisected feature, whose entry is set on the way down and
// put back on the way up. Per depth a frame keeps the tree ranges and straddle counts of its
// piece, so a child can recompute only the trees that split on the bisected feature: its counts
// are the parent's, less what those trees counted over the parent piece, plus what they count
// over the child. That walks those trees twice, so it is done only when they are fewer than half
// of all trees; otherwise the child walks every tree. The sums are formed afresh over every tree
// in tree order either way, so the outcome and the node count are those of evaluating every tree
// at every node. Frames are reused across nodes; after the first descent to a depth the search
// allocates nothing.
//
// A free categorical feature is split along its candidate blocks cut to the slab's codes. Codes
// the slab admits that no candidate block holds (the counterfactual's own code, typically) form
// one more block, so that every admitted code is scored.
#include "region_slab/slab.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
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

// What one node knows about its piece.
struct Frame {
  std::vector<TreeRange> model;       // per model tree
  std::vector<TreeRange> isolation;   // per isolation tree
  std::vector<std::uint64_t> counts;  // per position: straddled splits over the piece
  std::vector<std::uint64_t> sub;     // per position: the split feature's trees' share
  CodeList saved_codes;               // the split feature's piece codes, while a child runs
};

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
    return model_walker_->visits() + (iso_walker_ ? iso_walker_->visits() : 0);
  }

  void set_up() {
    if (slab_.ensemble == nullptr || slab_.cells == nullptr || slab_.candidate_blocks == nullptr)
      throw InternalError("slab without its region context");
    model_walker_.emplace(model(), slab_.missing_defined, slab_.model_shared);
    if (slab_.isolation != nullptr)
      iso_walker_.emplace(*slab_.isolation, slab_.if_missing_defined, slab_.isolation_shared);
    width_ = slab_.x_cf.size();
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

  Frame& frame(std::size_t depth) {
    while (frames_.size() <= depth) frames_.emplace_back();
    return frames_[depth];
  }

  // Whether the children of a split on f recompute only f's trees. That walks those trees
  // twice (their share of the parent's counts, then the child) against every tree once.
  bool incremental_split(std::size_t f) {
    if (evaluation_ == detail::SlabEvaluation::EveryTree) return false;
    if (evaluation_ == detail::SlabEvaluation::Incremental) return true;
    std::size_t all = model().n_trees();
    std::size_t own = model_trees(f).size();
    if (slab_.isolation != nullptr) {
      all += slab_.isolation->n_trees();
      own += isolation_trees(f).size();
    }
    return 2 * own < all;
  }

  // Tree ranges and counts of the current piece into frame `depth`; false when a tree is
  // unresolved. `changed`, when given, is the one feature in which the piece differs from its
  // parent's, whose share of the counts the parent has put in its frame.
  bool evaluate(std::size_t depth, std::optional<std::size_t> changed) {
    Frame& fr = frame(depth);
    const Ensemble* iso = slab_.isolation;
    if (!changed) {
      fr.counts.assign(width_, 0);
      fr.model.resize(model().n_trees());
      for (std::size_t t = 0; t < model().n_trees(); ++t) {
        fr.model[t] = model_walker_->range(model().tree_roots[t], box_, &fr.counts);
        if (!fr.model[t].known) return false;
      }
      if (iso != nullptr) {
        fr.isolation.resize(iso->n_trees());
        for (std::size_t t = 0; t < iso->n_trees(); ++t) {
          fr.isolation[t] = iso_walker_->range(iso->tree_roots[t], box_, &fr.counts);
          if (!fr.isolation[t].known) return false;
        }
      }
      return true;
    }
    const std::size_t f = *changed;
    const Frame& parent = frames_[depth - 1];
    fr.model = parent.model;
    fr.isolation = parent.isolation;
    fr.counts = parent.counts;
    for (std::size_t j = 0; j < width_; ++j) fr.counts[j] -= parent.sub[j];
    for (std::uint64_t t : model_trees(f)) {
      fr.model[t] = model_walker_->range(model().tree_roots[t], box_, &fr.counts);
      if (!fr.model[t].known) return false;
    }
    if (iso != nullptr) {
      for (std::uint64_t t : isolation_trees(f)) {
        fr.isolation[t] = iso_walker_->range(iso->tree_roots[t], box_, &fr.counts);
        if (!fr.isolation[t].known) return false;
      }
    }
    return true;
  }

  // What the trees that split on f count over the current piece, into frame `depth`'s sub.
  void count_share(std::size_t depth, std::size_t f) {
    Frame& fr = frame(depth);
    fr.sub.assign(width_, 0);
    for (std::uint64_t t : model_trees(f)) {
      model_walker_->range(model().tree_roots[t], box_, &fr.sub);
    }
    if (slab_.isolation != nullptr) {
      for (std::uint64_t t : isolation_trees(f)) {
        iso_walker_->range(slab_.isolation->tree_roots[t], box_, &fr.sub);
      }
    }
  }

  const std::vector<std::uint64_t>& model_trees(std::size_t f) {
    if (!model_lists_) model_lists_ = trees_of_features(model());
    return f < model_lists_->size() ? (*model_lists_)[f] : kNoTrees;
  }

  const std::vector<std::uint64_t>& isolation_trees(std::size_t f) {
    if (!isolation_lists_) isolation_lists_ = trees_of_features(*slab_.isolation);
    return f < isolation_lists_->size() ? (*isolation_lists_)[f] : kNoTrees;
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

    if (!evaluate(depth, changed)) return SlabUndecided{};
    const Frame& fr = frames_[depth];
    double low = model().base_score;
    double high = model().base_score;
    for (const TreeRange& r : fr.model) {
      low += r.min;
      high += r.max;
    }
    double iso_low = 0.0;
    double iso_high = 0.0;
    if (slab_.isolation != nullptr) {
      iso_low = slab_.isolation->base_score;
      iso_high = iso_low;
      for (const TreeRange& r : fr.isolation) {
        iso_low += r.min;
        iso_high += r.max;
      }
    }
    const bool inside = high <= slab_.hi_t && slab_.lo_t <= low;
    const bool outside = high < slab_.lo_t || slab_.hi_t < low;
    const bool iso_given = slab_.isolation != nullptr;
    if (inside && (!iso_given || iso_low >= slab_.min_total_path)) return SlabCertified{};
    if (outside || (iso_given && slab_.min_total_path > iso_high)) return test_and_answer();

    // The free feature whose splits the piece straddles most; numeric before categorical,
    // the earlier before the later, a categorical one only when strictly ahead.
    std::uint64_t best = 0;
    std::optional<std::size_t> chosen;
    bool chosen_categorical = false;
    for (std::size_t j : slab_.free_numeric) {
      const std::optional<IndexRange>& r = at_checked(cell_ranges_, j);
      if (!r) throw InternalError("free feature has a range");
      const std::uint64_t count = at_checked(fr.counts, j);
      if (r->a < r->b && count > best) {
        chosen = j;
        best = count;
      }
    }
    for (std::size_t j : slab_.free_categorical) {
      const std::optional<IndexRange>& r = at_checked(block_ranges_, j);
      if (!r) throw InternalError("free categorical has a range");
      const std::uint64_t count = at_checked(fr.counts, j);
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
    const bool incremental = incremental_split(f);
    if (incremental) count_share(depth, f);
    const double lo = box_.lo[f];
    const double hi = box_.hi[f];
    const auto [first, second] = halves(whole, k);
    for (const IndexRange& half : {first, second}) {
      slot = half;
      set_numeric_piece(f);
      // A half that is one cell holding no value (between adjacent doubles) has no rows.
      if (box_.lo[f] > box_.hi[f]) continue;
      SlabOutcome out =
          search(depth + 1, incremental ? std::optional<std::size_t>(f) : std::nullopt);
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
    const bool incremental = incremental_split(f);
    if (incremental) count_share(depth, f);
    CodeList& saved = frame(depth).saved_codes;
    std::swap(saved, box_.grown_codes[f]);
    const auto [first, second] = halves(whole, k);
    SlabOutcome out = SlabCertified{};
    for (const IndexRange& half : {first, second}) {
      slot = half;
      set_categorical_piece(f, box_.grown_codes[f]);
      out = search(depth + 1, incremental ? std::optional<std::size_t>(f) : std::nullopt);
      if (!std::holds_alternative<SlabCertified>(out)) break;
    }
    slot = whole;
    // frames_ may have grown below; a deque keeps this frame in place.
    std::swap(frames_[depth].saved_codes, box_.grown_codes[f]);
    return out;
  }

  static inline const std::vector<std::uint64_t> kNoTrees{};

  const Slab& slab_;
  const std::uint64_t budget_;
  const InterruptCheck& probe_;
  const detail::SlabEvaluation evaluation_;
  std::uint64_t nodes_ = 0;
  std::uint64_t probed_at_ = 0;  // walked() at the last probe
  std::size_t width_ = 0;
  std::optional<BoxWalker> model_walker_;
  std::optional<BoxWalker> iso_walker_;

  RegionBox box_;                                        // the current piece
  std::vector<std::optional<IndexRange>> cell_ranges_;   // per position: free numeric cells
  std::vector<std::vector<CodeList>> slab_blocks_;       // per position: free categorical blocks
  std::vector<std::optional<IndexRange>> block_ranges_;  // per position: blocks in the piece
  std::deque<Frame> frames_;                             // per depth
  std::optional<std::vector<std::vector<std::uint64_t>>> model_lists_;
  std::optional<std::vector<std::vector<std::uint64_t>>> isolation_lists_;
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
  return SlabSearch(slab, budget, probe, detail::SlabEvaluation::Auto).run();
}

namespace detail {

SlabCertification certify_slab_evaluating(const Slab& slab, std::uint64_t budget,
                                          const InterruptCheck& probe, SlabEvaluation evaluation) {
  return SlabSearch(slab, budget, probe, evaluation).run();
}

}  // namespace detail
}  // namespace vorqel
