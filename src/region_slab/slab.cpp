// Slab search. Each search node takes the tree ranges of its piece from the piece walker
// (slab_walk.hpp), sums them into score bounds, and either decides the piece or bisects the free
// feature whose splits the piece straddles most; the half holding the counterfactual goes first
// and the first half not certified answers for the node.
//
// A free categorical feature is split along its candidate blocks cut to the slab's codes. Codes
// the slab admits that no candidate block holds (the counterfactual's own code, typically) form
// one more block, so that every admitted code is scored.
//
// The score bounds of a child whose trees mostly kept their ranges are moved from its parent's by
// the changed trees, with a bound on the rounding that this adds; only a piece those running sums
// leave in doubt is summed afresh in tree order, so every decision is the one the sums in tree
// order give.
#include "region_slab/slab.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <optional>
#include <utility>

#include "cells/partition.hpp"
#include "region_slab/slab_walk.hpp"
#include "regions/box_ranges.hpp"
#include "regions/face_steps.hpp"
#include "support/errors.hpp"

namespace vorqel {
namespace {

// The unit roundoff of double: a rounded addition is off by at most this times its result.
constexpr double kUnitRoundoff = 0x1p-53;
// Running sums are kept only below this magnitude, far enough from the largest double that
// their error bounds stay finite.
constexpr double kMaxRunningMagnitude = 1e300;

struct IndexRange {
  std::size_t a = 0;
  std::size_t b = 0;
};

// The two halves of (a, b) at the lower middle, the one holding k first.
std::pair<IndexRange, IndexRange> halves(IndexRange r, std::size_t k) {
  const std::size_t mid = (r.a + r.b) >> 1;
  const IndexRange low{r.a, mid};
  const IndexRange high{mid + 1, r.b};
  if (k <= mid) return {low, high};
  return {high, low};
}

// The first (last, with `up`) cell that holds a value within [lo, hi]: where an infinite end of
// a slab lies. An infinite threshold leaves an empty cell at that end, which is passed over.
std::size_t outer_cell(const CellPartition& cells, double lo, double hi, bool up) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const std::size_t k = up ? cells.size() - 1 - i : i;
    if (holds_a_value(clip_to_bounds(cells[k], lo, hi))) return k;
  }
  throw InternalError("value not covered by cells (should be impossible)");
}

// The score bounds of the trees in tree order from the base scores.
struct Sums {
  double low = 0.0;
  double high = 0.0;
  double iso_low = 0.0;
  double iso_high = 0.0;
};

// The sums of a piece, exact (summed in tree order) or running: moved by each changed tree's ends
// from the parent's, within `err` of the real sum, with no isolation ensemble.
struct PieceSums {
  Sums exact;
  bool exact_known = false;
  double low = 0.0;
  double high = 0.0;
  double err = 0.0;
};

// What a search node's score bounds say of its piece.
struct Verdict {
  bool inside = false;   // every row keeps the target
  bool outside = false;  // every row leaves it
};

class SlabSearch {
 public:
  SlabSearch(const Slab& slab, std::uint64_t budget, const InterruptCheck& probe,
             detail::SlabEvaluation evaluation, SlabWorkspace& workspace)
      : slab_(slab),
        ctx_(*slab.context),
        budget_(budget),
        probe_(probe),
        evaluation_(evaluation),
        workspace_(workspace) {}

  SlabCertification run() {
    set_up();
    SlabOutcome outcome = search(0);
    return {std::move(outcome), nodes_};
  }

 private:
  const Ensemble& model() const { return *ctx_.ensemble; }

  void set_up() {
    width_ = ctx_.x_cf.size();
    walker_.emplace(ctx_, evaluation_, width_, workspace_);
    box_.lo = slab_.lo;
    box_.hi = slab_.hi;
    box_.is_missing = ctx_.is_missing;
    box_.grown_codes = slab_.codes;
    cell_ranges_.assign(width_, std::nullopt);
    block_ranges_.assign(width_, std::nullopt);
    slab_blocks_.assign(width_, {});
    for (std::size_t j : slab_.free_numeric) set_up_numeric(j);
    for (std::size_t j : slab_.free_categorical) set_up_categorical(j);
  }

  // The cells of free numeric feature j that the slab spans.
  void set_up_numeric(std::size_t j) {
    const CellPartition& cells = at_checked(ctx_.cells, j);
    if (cells.empty()) throw InternalError("value not covered by cells (should be impossible)");
    const double lo = at_checked(slab_.lo, j);
    const double hi = at_checked(slab_.hi, j);
    const std::size_t a =
        std::isinf(lo) ? outer_cell(cells, lo, hi, false) : locate_cell(cells, lo);
    const std::size_t b = std::isinf(hi) ? outer_cell(cells, lo, hi, true) : locate_cell(cells, hi);
    at_checked(cell_ranges_, j) = IndexRange{a, b};
    set_numeric_piece(j);
  }

  // The slab blocks of free categorical feature j: its candidate blocks cut to the admitted
  // codes, and a last block of the codes no candidate block holds.
  void set_up_categorical(std::size_t j) {
    const CodeList& codes = at_checked(slab_.codes, j);
    std::vector<CodeList>& blocks = at_checked(slab_blocks_, j);
    // The admitted codes, ascending and distinct, with whether some block holds each.
    CodeList admitted(codes);
    std::sort(admitted.begin(), admitted.end());
    admitted.erase(std::unique(admitted.begin(), admitted.end()), admitted.end());
    std::vector<std::uint8_t> covered(admitted.size(), 0);
    for (const CodeList& block : at_checked(ctx_.candidate_blocks, j)) {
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

  // The piece interval of numeric feature j over its cell range.
  void set_numeric_piece(std::size_t j) {
    const IndexRange r = *cell_ranges_[j];
    const CellPartition& cells = ctx_.cells[j];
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

  // Counts a node against the budget and probes on its cadence; the outcome that ends the node
  // here, if any.
  std::optional<SlabOutcome> count_node() {
    if (nodes_ >= budget_) return SlabUndecided{};
    ++nodes_;
    const std::uint64_t walked = walker_->visits();
    if (nodes_ % kSlabProbeEvery == 0 || walked - probed_at_ >= kWalkProbeEvery) {
      probed_at_ = walked;
      if (probe_()) return SlabInterrupted{};
    }
    return std::nullopt;
  }

  // One search node over the piece now in the box; `depth` 0 is the root piece.
  SlabOutcome search(std::size_t depth) {
    if (std::optional<SlabOutcome> stop = count_node()) return std::move(*stop);
    const std::size_t undo_from = walker_->walked_log_size();
    if (!(depth == 0 ? walker_->evaluate_root(box_) : walker_->evaluate_child(box_)))
      return SlabUndecided{};
    PieceSums& sm = piece_sums(depth, undo_from);
    const Verdict v = judge(sm);
    const bool iso_given = ctx_.isolation != nullptr;
    if (v.inside && (!iso_given || sm.exact.iso_low >= ctx_.min_total_path)) return SlabCertified{};
    if (v.outside || (iso_given && ctx_.min_total_path > sm.exact.iso_high))
      return test_and_answer();
    return split(depth);
  }

  // The piece's sums at `depth`: the root's in tree order; a child's moved from its parent's by
  // the trees walked since the log held `undo_from` entries (ranges bit for bit the parent's give
  // the parent's sums).
  PieceSums& piece_sums(std::size_t depth, std::size_t undo_from) {
    if (sums_.size() <= depth) sums_.resize(depth + 1);
    PieceSums& sm = sums_[depth];
    if (depth == 0) {
      start_running();
      sm = exact_sums();
    } else {
      sm = sums_[depth - 1];
      if (walker_->ranges_moved()) move_sums(sm, undo_from);
    }
    return sm;
  }

  Sums sum_ranges() const {
    const std::vector<TreeRange>& ranges = walker_->ranges();
    const std::size_t n_model = walker_->n_model_trees();
    Sums out;
    out.low = model().base_score;
    out.high = model().base_score;
    for (std::size_t u = 0; u < n_model; ++u) {
      out.low += ranges[u].min;
      out.high += ranges[u].max;
    }
    if (ctx_.isolation != nullptr) {
      out.iso_low = ctx_.isolation->base_score;
      out.iso_high = out.iso_low;
      for (std::size_t u = n_model; u < ranges.size(); ++u) {
        out.iso_low += ranges[u].min;
        out.iso_high += ranges[u].max;
      }
    }
    return out;
  }

  PieceSums exact_sums() const {
    PieceSums out;
    out.exact = sum_ranges();
    out.exact_known = true;
    out.low = out.exact.low;
    out.high = out.exact.high;
    out.err = spread_;
    return out;
  }

  // A float sum in tree order lies within (n + 1) u times the sum of its terms' magnitudes of the
  // real sum. A child's tree ranges lie inside the root's, so the root's magnitudes bound that
  // spread for every piece; running sums are kept only while it is finite.
  void start_running() {
    running_ = false;
    if (!walker_->incremental() || ctx_.isolation != nullptr) return;
    const std::vector<TreeRange>& ranges = walker_->ranges();
    const std::size_t n_model = walker_->n_model_trees();
    double magnitude = std::fabs(model().base_score);
    for (std::size_t u = 0; u < n_model; ++u)
      magnitude += std::max(std::fabs(ranges[u].min), std::fabs(ranges[u].max));
    if (!(magnitude < kMaxRunningMagnitude)) return;
    spread_ = magnitude * (2.0 * static_cast<double>(n_model + 2) * kUnitRoundoff);
    running_ = true;
  }

  // Moves the parent's sums by the trees walked since the log held `from` entries; each rounding
  // adds at most 2u times its result's magnitude to the error.
  void move_sums(PieceSums& sm, std::size_t from) const {
    if (!running_) {
      sm = exact_sums();
      return;
    }
    const std::vector<TreeRange>& ranges = walker_->ranges();
    sm.exact_known = false;
    double low = sm.low;
    double high = sm.high;
    double err = sm.err;
    for (const TreeUndo& was : walker_->walked_since(from)) {
      const TreeRange& now = ranges[was.tree];
      const double dl = now.min - was.range.min;
      const double dh = now.max - was.range.max;
      low += dl;
      high += dh;
      err +=
          2.0 * kUnitRoundoff * (std::fabs(dl) + std::fabs(dh) + std::fabs(low) + std::fabs(high));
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
  Verdict judge(PieceSums& sm) const {
    const double lo_t = ctx_.lo_t;
    const double hi_t = ctx_.hi_t;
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

  // The row tested when the piece's bounds say it leaves the target: x_cf moved into the piece.
  std::vector<double> test_row() const {
    std::vector<double> point(ctx_.x_cf.begin(), ctx_.x_cf.end());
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
    bool breaks = !(ctx_.lo_t <= s && s <= ctx_.hi_t);
    if (!breaks && ctx_.isolation != nullptr) {
      breaks = !(raw_score_row(*ctx_.isolation, point) >= ctx_.min_total_path);
    }
    if (breaks) return SlabRefuted{std::move(point)};
    return SlabUndecided{};
  }

  // Bisects the free feature whose splits the piece straddles most; numeric before categorical,
  // the earlier before the later, a categorical one only when strictly ahead.
  SlabOutcome split(std::size_t depth) {
    const std::vector<std::uint64_t>& counts = walker_->counts();
    std::uint64_t best = 0;
    std::optional<std::size_t> chosen;
    bool chosen_categorical = false;
    for (std::size_t j : slab_.free_numeric) {
      const std::optional<IndexRange>& r = at_checked(cell_ranges_, j);
      if (!r) throw InternalError("free feature has a range");
      const std::uint64_t count = at_checked(counts, j);
      if (r->a < r->b && count > best) {
        chosen = j;
        best = count;
      }
    }
    for (std::size_t j : slab_.free_categorical) {
      const std::optional<IndexRange>& r = at_checked(block_ranges_, j);
      if (!r) throw InternalError("free categorical has a range");
      const std::uint64_t count = at_checked(counts, j);
      if (r->a < r->b && count > best) {
        chosen = j;
        chosen_categorical = true;
        best = count;
      }
    }
    if (!chosen) return SlabUndecided{};
    return chosen_categorical ? bisect_categorical(depth, *chosen) : bisect_numeric(depth, *chosen);
  }

  // Searches the child piece now set in the box (feature f, whose parent ends are in `parent`),
  // then puts the parent's state back.
  SlabOutcome search_child(std::size_t depth, const ParentEnds& parent) {
    const ChildMark mark = walker_->enter_child(depth, parent);
    SlabOutcome out = search(depth + 1);
    walker_->leave_child(mark);
    return out;
  }

  SlabOutcome bisect_numeric(std::size_t depth, std::size_t f) {
    std::optional<IndexRange>& slot = cell_ranges_[f];
    const IndexRange whole = *slot;
    double v = at_checked(ctx_.x_cf, f);
    if (v < box_.lo[f]) v = box_.lo[f];
    if (v > box_.hi[f]) v = box_.hi[f];
    const std::size_t k = locate_cell_or_zero(at_checked(ctx_.cells, f), v);
    const double lo = box_.lo[f];
    const double hi = box_.hi[f];
    const auto [first, second] = halves(whole, k);
    SlabOutcome out = SlabCertified{};
    for (const IndexRange& half : {first, second}) {
      slot = half;
      set_numeric_piece(f);
      // A half that is one cell holding no value (between adjacent doubles) has no rows.
      if (box_.lo[f] > box_.hi[f]) continue;
      out = search_child(depth, ParentEnds{f, lo, hi, nullptr});
      if (!std::holds_alternative<SlabCertified>(out)) break;
    }
    slot = whole;
    box_.lo[f] = lo;
    box_.hi[f] = hi;
    return out;
  }

  bool block_contains_code(std::size_t f, std::size_t j, std::uint32_t c) const {
    const CodeList& block = at_checked(at_checked(slab_blocks_, f), j);
    return std::find(block.begin(), block.end(), c) != block.end();
  }

  SlabOutcome bisect_categorical(std::size_t depth, std::size_t f) {
    std::optional<IndexRange>& slot = block_ranges_[f];
    const IndexRange whole = *slot;
    const std::uint32_t c = box_code(at_checked(ctx_.x_cf, f));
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
      out = search_child(depth, ParentEnds{f, box_.lo[f], box_.hi[f], &saved_codes_[depth]});
      if (!std::holds_alternative<SlabCertified>(out)) break;
    }
    slot = whole;
    // saved_codes_ may have grown below; a deque keeps this entry in place.
    std::swap(saved_codes_[depth], box_.grown_codes[f]);
    return out;
  }

  const Slab& slab_;
  const RegionContext& ctx_;
  const std::uint64_t budget_;
  const InterruptCheck& probe_;
  const detail::SlabEvaluation evaluation_;
  SlabWorkspace& workspace_;
  std::uint64_t nodes_ = 0;
  std::uint64_t probed_at_ = 0;  // the walker's visits at the last probe
  std::size_t width_ = 0;        // positions of x_cf
  std::optional<PieceWalker> walker_;

  RegionBox box_;                                        // the current piece
  std::vector<std::optional<IndexRange>> cell_ranges_;   // per position: free numeric cells
  std::vector<std::vector<CodeList>> slab_blocks_;       // per position: free categorical blocks
  std::vector<std::optional<IndexRange>> block_ranges_;  // per position: blocks in the piece
  std::deque<CodeList> saved_codes_;  // per depth: the split feature's codes, while a child runs

  std::vector<PieceSums> sums_;  // per depth
  bool running_ = false;         // sums_ may be running sums
  double spread_ = 0.0;          // bound on a sum in tree order less the real sum
};

}  // namespace

Slab build_slab(const RegionContext& context, std::vector<double> lo, std::vector<double> hi,
                const std::vector<CodeList>& grown_codes, SlabMode mode, std::size_t k,
                const CodeList& new_codes) {
  Slab slab;
  slab.context = &context;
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
  return slab;
}

SlabCertification certify_slab(const Slab& slab, std::uint64_t budget, const InterruptCheck& probe,
                               SlabWorkspace* workspace) {
  return detail::certify_slab_evaluating(slab, budget, probe, detail::SlabEvaluation::Incremental,
                                         workspace);
}

namespace detail {

SlabCertification certify_slab_evaluating(const Slab& slab, std::uint64_t budget,
                                          const InterruptCheck& probe, SlabEvaluation evaluation,
                                          SlabWorkspace* workspace) {
  if (budget == 0) return {SlabUndecided{}, 0};
  if (slab.context == nullptr || slab.context->ensemble == nullptr)
    throw InternalError("slab without its region context");
  if (workspace != nullptr) return SlabSearch(slab, budget, probe, evaluation, *workspace).run();
  SlabWorkspace own;
  return SlabSearch(slab, budget, probe, evaluation, own).run();
}

}  // namespace detail
}  // namespace vorqel
