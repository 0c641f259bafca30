// Region growth: sweeps of a numeric pass then a categorical pass until no face and no feature
// grew. Each step is applied to the box, the tree ranges are refreshed for the one feature that
// moved, and the box is certified; a rejected step is rolled back from the undo logs.
//
// Growth starts only from a point that is itself certified: maximal mode keeps a step inside the
// face's own cell without a test, which is sound only when the box it extends was covered. For
// the same reason the shortcut is not taken for a feature that some set split tests, since cells
// do not follow set splits. A categorical feature that is missing in x_cf is never grown: no tree
// reads its codes, so none of them would be tested.
//
// The cells hold every number (close_cell_gaps), so a face is flagged maximal only at an instance
// bound, at an infinity or before a cell with a failing row, never before values no cell holds.
#include "regions/region.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "cells/condition_points.hpp"
#include "cells/partition.hpp"
#include "region_slab/slab.hpp"
#include "regions/box_ranges.hpp"
#include "regions/face_steps.hpp"
#include "support/errors.hpp"

namespace vorqel {
namespace {

enum class SlabKind : std::uint8_t { Certified, Refuted, Undecided, Interrupted };

struct SlabAnswer {
  SlabKind kind = SlabKind::Undecided;
  std::vector<double> point;  // Refuted only
  std::uint64_t nodes = 0;
};

SlabAnswer run_slab(const RegionContext& ctx, std::vector<double> lo, std::vector<double> hi,
                    const std::vector<CodeList>& grown_codes, bool categorical, std::size_t k,
                    const CodeList& new_codes, std::uint64_t budget, const InterruptCheck& probe,
                    SlabWorkspace& workspace) {
  Slab slab = build_slab(ctx, std::move(lo), std::move(hi), grown_codes,
                         categorical ? SlabMode::Categorical : SlabMode::Numeric, k, new_codes);
  SlabCertification done = certify_slab(slab, budget, probe, &workspace);
  SlabOutcome& outcome = done.outcome;
  SlabAnswer out;
  out.nodes = done.nodes;
  if (std::holds_alternative<SlabCertified>(outcome)) {
    out.kind = SlabKind::Certified;
  } else if (auto* r = std::get_if<SlabRefuted>(&outcome)) {
    out.kind = SlabKind::Refuted;
    out.point = std::move(r->point);
  } else if (std::holds_alternative<SlabInterrupted>(outcome)) {
    out.kind = SlabKind::Interrupted;
  }
  return out;
}

// The corner of the tentative box where the constraint is worst: the high corner for an
// at-most row, and for an equality whose upper sum overshoots; the low corner otherwise.
std::vector<double> linear_corner(const LinearConstraint& lc, std::span<const double> x_cf,
                                  const RegionBox& box) {
  double s_max = 0.0;
  for (std::size_t k = 0; k < lc.indices.size(); ++k) {
    const double coef = at_checked(lc.coefs, k);
    double lo = 0.0;
    double hi = 0.0;
    region_member_interval(box, lc.indices[k], lo, hi);
    const double a = coef * lo;
    const double b = coef * hi;
    s_max += b > a ? b : a;
  }
  const bool high = lc.op == 0 || (lc.op != 1 && s_max > lc.rhs + kLinearTolerance);
  std::vector<double> point(x_cf.begin(), x_cf.end());
  for (std::size_t k = 0; k < lc.indices.size(); ++k) {
    double lo = 0.0;
    double hi = 0.0;
    region_member_interval(box, lc.indices[k], lo, hi);
    const bool positive = at_checked(lc.coefs, k) > 0.0;
    at_checked(point, lc.indices[k]) = (positive == high) ? hi : lo;
  }
  return point;
}

const LinearConstraint* first_failing_linear(std::span<const LinearConstraint> linear,
                                             std::span<const double> x_cf, const RegionBox& box) {
  for (const LinearConstraint& lc : linear) {
    if (!linear_holds_on_region(lc, x_cf, box)) return &lc;
  }
  return nullptr;
}

// Per feature of the model: whether a set split of either ensemble tests it.
std::vector<std::uint8_t> set_split_features(const TreeRanges& model, const TreeRanges* isolation) {
  std::vector<std::uint8_t> out = model.index.set_split;
  if (isolation != nullptr) {
    const std::vector<std::uint8_t>& iso = isolation->index.set_split;
    for (std::size_t f = 0; f < out.size() && f < iso.size(); ++f) out[f] |= iso[f];
  }
  return out;
}

class Growth {
 public:
  Growth(const RegionRequest& req, const InterruptCheck& probe) : req_(req), probe_(probe) {}

  RegionOutcome run() {
    set_up();
    if (!open_numeric_.empty() || any_categorical_open()) {
      // A point outside the target, or one whose trees cannot be resolved, grows nothing.
      if (certify_step(cert_, box_)) {
        while (!open_numeric_.empty() || any_categorical_open()) {
          if (!(req_.maximal ? numeric_pass_maximal() : numeric_pass_plain())) return Interrupted{};
          if (!categorical_pass()) return Interrupted{};
        }
      }
    }
    return finish();
  }

 private:
  void set_up() {
    const Ensemble& model = *req_.ensemble;
    const std::size_t n = req_.x_cf.size();
    const Ensemble* iso = req_.isolation ? req_.isolation->if_ensemble : nullptr;

    ctx_.ensemble = &model;
    ctx_.missing_defined = req_.missing_defined;
    ctx_.linear = req_.constraints->linear;
    ctx_.x_cf = req_.x_cf;
    ctx_.cells = build_cell_partitions(model, iso);
    for (CellPartition& cells : ctx_.cells) close_cell_gaps(cells);
    split_at_condition_points(*req_.constraints, ctx_.cells);
    ctx_.is_fixed.assign(n, 1);
    for (std::size_t f : req_.open_set) at_checked(ctx_.is_fixed, f) = 0;
    ctx_.candidate_blocks.assign(n, {});
    for (std::size_t k = 0; k < req_.cat_open.size(); ++k) {
      const std::vector<CodeList>& blocks = at_checked(req_.cat_blocks, k);
      at_checked(ctx_.candidate_blocks, req_.cat_open[k]) = blocks;
    }
    if (iso != nullptr) {
      if (!req_.isolation->if_missing_defined)
        throw InternalError("isolation without missing flags");
      ctx_.isolation = iso;
      ctx_.if_missing_defined = *req_.isolation->if_missing_defined;
      ctx_.min_total_path = req_.isolation->min_total_path;
    }
    ctx_.lo_t = req_.lo_t;
    ctx_.hi_t = req_.hi_t;
    ctx_.slab_budget = req_.maximal ? req_.budget : 0;

    const std::size_t n_cat = req_.cat_open.size();
    refuted_.resize(n_cat);
    for (std::size_t k = 0; k < n_cat; ++k) refuted_[k].assign(req_.cat_blocks[k].size(), 0);
    exhausted_.assign(n_cat, 0);
    used_cat_.assign(n_cat, 0);
    closed_lo_.assign(n, 0);
    closed_hi_.assign(n, 0);
    maximal_lo_.assign(n, 0);
    maximal_hi_.assign(n, 0);
    used_lo_.assign(n, 0);
    used_hi_.assign(n, 0);

    box_.lo = req_.x_cf;
    box_.hi = req_.x_cf;
    box_.is_missing.resize(n);
    for (std::size_t i = 0; i < n; ++i) box_.is_missing[i] = std::isnan(req_.x_cf[i]) ? 1 : 0;
    ctx_.is_missing = box_.is_missing;
    box_.grown_codes.assign(model.n_features, {});
    for (std::size_t f : req_.cat_open) {
      const double v = at_checked(req_.x_cf, f);
      at_checked(box_.grown_codes, f) = CodeList{box_code(v)};
    }

    model_ranges_ = init_tree_ranges(model, req_.missing_defined, box_);
    if (iso != nullptr) iso_ranges_ = init_tree_ranges(*iso, ctx_.if_missing_defined, box_);
    ctx_.model_shared = &model_ranges_.index.shared;
    cert_.context = &ctx_;
    cert_.model_ranges = &model_ranges_;
    cert_.model_walker.emplace(model, req_.missing_defined, model_ranges_.index.shared);
    if (iso != nullptr) {
      ctx_.isolation_shared = &iso_ranges_.index.shared;
      cert_.isolation_ranges = &iso_ranges_;
      cert_.isolation_walker.emplace(*iso, ctx_.if_missing_defined, iso_ranges_.index.shared);
    }
    set_split_ = set_split_features(model_ranges_, iso != nullptr ? &iso_ranges_ : nullptr);

    open_numeric_ = req_.open_set;
    disjoint_.assign(ctx_.cells.size(), 0);
    for (std::size_t f : open_numeric_) {
      if (f < ctx_.cells.size()) disjoint_[f] = cells_disjoint(ctx_.cells[f]) ? 1 : 0;
    }
    cat_now_.assign(n, 0);
    for (std::size_t f : req_.cat_open) cat_now_[f] = box_.is_missing[f] ? 0 : 1;
  }

  bool any_categorical_open() const {
    return std::any_of(cat_now_.begin(), cat_now_.end(), [](std::uint8_t v) { return v != 0; });
  }

  std::uint64_t walked() const {
    return cert_.model_walker->visits() +
           (cert_.isolation_walker ? cert_.isolation_walker->visits() : 0);
  }

  // Advances the step counter; false when a probe asks to stop. The probe runs on a crossed
  // multiple of 64 steps, and also once the steps since the last one have walked many nodes.
  bool advance(std::uint64_t by) {
    const std::uint64_t before = steps_;
    steps_ += by;
    const std::uint64_t now = walked();
    if (steps_ / kRegionProbeEvery != before / kRegionProbeEvery ||
        now - probed_at_ >= kWalkProbeEvery) {
      probed_at_ = now;
      return !probe_();
    }
    return true;
  }

  void check_numeric(std::size_t f) const {
    if (f >= ctx_.cells.size()) throw_index_error(f, ctx_.cells.size());
    if (f >= req_.lo_b.size()) throw_index_error(f, req_.lo_b.size());
    if (f >= req_.hi_b.size()) throw_index_error(f, req_.hi_b.size());
  }

  // A stuck face is not tried again: the box only grows, so the step would fail again.
  bool plain_face(std::size_t f, bool up) {
    std::uint8_t& stuck = at_checked(up ? closed_hi_ : closed_lo_, f);
    if (stuck != 0) return false;
    const FaceStep s = grow_face_one_cell(f, up, box_, ctx_.cells[f], req_.lo_b[f], req_.hi_b[f],
                                          cert_, at_checked(disjoint_, f) != 0);
    stuck = s == FaceStep::Stuck ? 1 : 0;
    return s == FaceStep::Grew;
  }

  bool numeric_pass_plain() {
    std::vector<std::size_t> next;
    for (std::size_t f : open_numeric_) {
      check_numeric(f);
      const bool grew_hi = plain_face(f, true);
      const bool grew_lo = plain_face(f, false);
      if (grew_hi || grew_lo) next.push_back(f);
      if (!advance(2)) return false;
    }
    open_numeric_ = std::move(next);
    return true;
  }

  enum class Side : std::uint8_t { Grew, Stopped, Interrupted };

  Side side_step(std::size_t f, bool up) {
    std::uint8_t& closed = up ? closed_hi_[f] : closed_lo_[f];
    std::uint8_t& maximal = up ? maximal_hi_[f] : maximal_lo_[f];
    std::uint64_t& used = up ? used_hi_[f] : used_lo_[f];
    const WitnessSide side = up ? WitnessSide::HighFace : WitnessSide::LowFace;
    double& face = up ? box_.hi[f] : box_.lo[f];
    const CellPartition& cells = ctx_.cells[f];

    closed = 1;
    const double v = face;
    const std::optional<CellBoundary> b =
        find_next_cell_boundary(cells, v, req_.lo_b[f], req_.hi_b[f], up, disjoint_[f] != 0);
    if (!b) {
      maximal = 1;
      return Side::Stopped;
    }
    face = b->value;
    refresh_face_step(cert_, f, v, face, box_);
    if (certify_step(cert_, box_)) {
      closed = 0;
      return Side::Grew;
    }
    if (const LinearConstraint* lc = first_failing_linear(ctx_.linear, req_.x_cf, box_)) {
      std::vector<double> point = linear_corner(*lc, req_.x_cf, box_);
      restore_step(cert_);
      face = v;
      // A corner that the row test accepts (a NaN product under nan_policy 0) proves nothing.
      if (!linear_row_holds(*lc, point)) {
        maximal = 1;
        witnesses_.push_back(Witness{static_cast<std::uint32_t>(f), side, std::move(point)});
      }
      return Side::Stopped;
    }
    if (b->cell == first_cell_holding(cells, v, disjoint_[f] != 0) && !at_checked(set_split_, f)) {
      closed = 0;
      return Side::Grew;
    }
    const std::optional<Cell> piece = face_cell(cells, b->cell, req_.lo_b[f], req_.hi_b[f]);
    if (!piece) throw InternalError("the edge came from this very intersection");
    std::vector<double> lo = box_.lo;
    std::vector<double> hi = box_.hi;
    lo[f] = achievable_lo(*piece);
    hi[f] = achievable_hi(*piece);
    const std::uint64_t budget = ctx_.slab_budget > used ? ctx_.slab_budget - used : 0;
    SlabAnswer answer = run_slab(ctx_, std::move(lo), std::move(hi), box_.grown_codes, false, 0,
                                 CodeList{}, budget, probe_, slab_space_);
    used += answer.nodes;
    switch (answer.kind) {
      case SlabKind::Certified:
        closed = 0;
        return Side::Grew;
      case SlabKind::Refuted:
        restore_step(cert_);
        face = v;
        maximal = 1;
        witnesses_.push_back(Witness{static_cast<std::uint32_t>(f), side, std::move(answer.point)});
        return Side::Stopped;
      case SlabKind::Undecided:
        restore_step(cert_);
        face = v;
        return Side::Stopped;
      case SlabKind::Interrupted:
        break;
    }
    return Side::Interrupted;
  }

  bool numeric_pass_maximal() {
    std::vector<std::size_t> next;
    for (std::size_t f : open_numeric_) {
      check_numeric(f);
      bool grew = false;
      for (bool up : {true, false}) {
        if ((up ? closed_hi_[f] : closed_lo_[f]) != 0) continue;
        const Side s = side_step(f, up);
        if (s == Side::Interrupted) return false;
        grew |= s == Side::Grew;
      }
      if (grew) next.push_back(f);
      if (!advance(2)) return false;
    }
    open_numeric_ = std::move(next);
    return true;
  }

  bool categorical_pass() {
    std::vector<std::uint8_t> next(cat_now_.size(), 0);
    CodeList fresh;
    for (std::size_t k = 0; k < req_.cat_open.size(); ++k) {
      const std::size_t f = req_.cat_open[k];
      if (cat_now_[f] == 0) continue;
      CodeList& codes = box_.grown_codes[f];
      const std::vector<CodeList>& blocks = req_.cat_blocks[k];
      bool grew = false;
      for (std::size_t j = 0; j < blocks.size(); ++j) {
        fresh.clear();
        for (std::uint32_t c : blocks[j]) {
          if (std::find(codes.begin(), codes.end(), c) == codes.end()) fresh.push_back(c);
        }
        if (fresh.empty() || (req_.maximal && refuted_[k][j] != 0)) continue;
        const std::size_t old_size = codes.size();
        codes.insert(codes.end(), fresh.begin(), fresh.end());
        refresh_step(cert_, f, box_);
        if (certify_step(cert_, box_)) {
          grew = true;
        } else if (!req_.maximal) {
          restore_step(cert_);
          codes.resize(old_size);
        } else {
          const int r = block_step_maximal(k, j, f, old_size, fresh);
          if (r < 0) return false;
          grew |= r > 0;
        }
        if (!advance(1)) return false;
      }
      if (grew) next[f] = 1;
    }
    cat_now_ = std::move(next);
    return true;
  }

  // A block whose box-wide test failed, in maximal mode; 1 grew, 0 not, -1 interrupted.
  int block_step_maximal(std::size_t k, std::size_t j, std::size_t f, std::size_t old_size,
                         const CodeList& fresh) {
    CodeList& codes = box_.grown_codes[f];
    if (const LinearConstraint* lc = first_failing_linear(ctx_.linear, req_.x_cf, box_)) {
      std::vector<double> point = linear_corner(*lc, req_.x_cf, box_);
      restore_step(cert_);
      codes.resize(old_size);
      if (!linear_row_holds(*lc, point)) {
        refuted_[k][j] = 1;
        witnesses_.push_back(Witness{static_cast<std::uint32_t>(f), WitnessSide::CategoricalBlock,
                                     std::move(point)});
      } else {
        exhausted_[k] = 1;
      }
      return 0;
    }
    codes.resize(old_size);
    const std::uint64_t used = used_cat_[k];
    const std::uint64_t budget = ctx_.slab_budget > used ? ctx_.slab_budget - used : 0;
    SlabAnswer answer = run_slab(ctx_, box_.lo, box_.hi, box_.grown_codes, true, f, fresh, budget,
                                 probe_, slab_space_);
    used_cat_[k] += answer.nodes;
    switch (answer.kind) {
      case SlabKind::Certified:
        codes.insert(codes.end(), fresh.begin(), fresh.end());
        return 1;
      case SlabKind::Refuted:
        restore_step(cert_);
        refuted_[k][j] = 1;
        witnesses_.push_back(Witness{static_cast<std::uint32_t>(f), WitnessSide::CategoricalBlock,
                                     std::move(answer.point)});
        return 0;
      case SlabKind::Undecided:
        restore_step(cert_);
        exhausted_[k] = 1;
        return 0;
      case SlabKind::Interrupted:
        break;
    }
    return -1;
  }

  RegionResult finish() {
    RegionResult out;
    const std::size_t n_cat = req_.cat_open.size();
    out.grown.reserve(n_cat);
    out.maximal_cat.assign(n_cat, 0);
    for (std::size_t k = 0; k < n_cat; ++k) {
      const CodeList& codes = box_.grown_codes[req_.cat_open[k]];
      CodeList sorted = codes;
      std::sort(sorted.begin(), sorted.end());
      out.grown.push_back(std::move(sorted));
      if (!req_.maximal || exhausted_[k] != 0) continue;
      bool decided = true;
      const std::vector<CodeList>& blocks = req_.cat_blocks[k];
      for (std::size_t j = 0; j < blocks.size() && decided; ++j) {
        if (blocks[j].empty() || refuted_[k][j] != 0) continue;
        for (std::uint32_t c : blocks[j]) {
          if (std::find(codes.begin(), codes.end(), c) == codes.end()) decided = false;
        }
      }
      out.maximal_cat[k] = decided ? 1 : 0;
    }
    out.lo = std::move(box_.lo);
    out.hi = std::move(box_.hi);
    out.maximal_lo = std::move(maximal_lo_);
    out.maximal_hi = std::move(maximal_hi_);
    out.used_lo = std::move(used_lo_);
    out.used_hi = std::move(used_hi_);
    out.used_cat = std::move(used_cat_);
    out.witnesses = std::move(witnesses_);
    return out;
  }

  const RegionRequest& req_;
  const InterruptCheck& probe_;
  RegionContext ctx_;
  RegionBox box_;
  TreeRanges model_ranges_;
  TreeRanges iso_ranges_;
  StepCertifier cert_;
  SlabWorkspace slab_space_;  // shared by the slab certifications of this call
  std::vector<std::uint8_t> set_split_;                // per model feature: a set split tests it
  std::vector<std::uint8_t> disjoint_;                 // per feature: cells_disjoint of its cells
  std::vector<std::size_t> open_numeric_;              // features of this pass, in order
  std::vector<std::uint8_t> cat_now_;                  // per position: an open categorical feature
  std::vector<std::uint8_t> closed_lo_, closed_hi_;    // per position: the face is not tried
  std::vector<std::uint8_t> maximal_lo_, maximal_hi_;  // per position
  std::vector<std::uint64_t> used_lo_, used_hi_;       // per position: slab nodes
  std::vector<std::vector<std::uint8_t>> refuted_;     // per cat_open entry, per block
  std::vector<std::uint8_t> exhausted_;                // per cat_open entry
  std::vector<std::uint64_t> used_cat_;                // per cat_open entry
  std::uint64_t steps_ = 0;                            // probe counter
  std::uint64_t probed_at_ = 0;                        // walked() at the last probe
  std::vector<Witness> witnesses_;
};

}  // namespace

RegionOutcome grow_recourse_region(const RegionRequest& request, const InterruptCheck& probe) {
  if (request.ensemble == nullptr || request.constraints == nullptr) {
    throw InternalError("region request without a model or constraints");
  }
  Growth growth(request, probe);
  return growth.run();
}

}  // namespace vorqel
