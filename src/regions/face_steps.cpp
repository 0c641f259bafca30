// Face steps. The boundary lookup scans the partition: partitions built with infinite or NaN
// thresholds may leave gaps, and the first cell holding the value is the one that counts.
#include "regions/face_steps.hpp"

#include <cmath>

#include "cells/partition.hpp"
#include "support/errors.hpp"
#include "support/float_util.hpp"

namespace vorqel {

std::optional<Cell> clip_cell(const Cell& cell, double lo_b, double hi_b) {
  const Cell out = clip_to_bounds(cell, lo_b, hi_b);
  if (clipped_empty(out)) return std::nullopt;
  return out;
}

double achievable_lo(const Cell& clipped) {
  if (!clipped.lo_open || std::isinf(clipped.lo)) return clipped.lo;
  return clamp_into_cell(clipped, clipped.lo);
}

double achievable_hi(const Cell& clipped) {
  if (!clipped.hi_open || std::isinf(clipped.hi)) return clipped.hi;
  return clamp_into_cell(clipped, clipped.hi);
}

bool holds_a_value(const Cell& clipped) {
  // A NaN end admits no value, though clamp_into_cell answers one for it.
  return !clipped_empty(clipped) && !std::isnan(clipped.lo) && !std::isnan(clipped.hi) &&
         achievable_lo(clipped) <= achievable_hi(clipped);
}

std::optional<Cell> face_cell(const CellPartition& partition, std::size_t k, double lo_b,
                              double hi_b) {
  std::optional<Cell> out = clip_cell(at_checked(partition, k), lo_b, hi_b);
  if (!out) return out;
  // A split x < +inf (x <= -inf) sends that infinity to a cell of its own beginning there, away
  // from this cell's values: the end is cut at the first value inside, as an open end is nudged.
  Cell& c = *out;
  if (c.hi_open && c.hi == kInf && k + 1 < partition.size() && partition[k + 1].lo == kInf) {
    c.hi = clamp_into_cell(c, c.hi);
    c.hi_open = false;
  }
  if (c.lo_open && c.lo == -kInf && k > 0 && partition[k - 1].hi == -kInf) {
    c.lo = clamp_into_cell(c, c.lo);
    c.lo_open = false;
  }
  return out;
}

void detail::close_cell_gaps_at_the_ends(CellPartition& partition) {
  if (partition.empty()) return;
  if (std::isnan(partition.front().hi) || std::isnan(partition.back().lo)) {
    // A run goes from a cell with a number for its lower end and a NaN for its upper end to the
    // next cell with a number for its upper end; two runs can meet at a number (-NaN, t, +NaN).
    std::size_t out = 0;
    for (std::size_t i = 0; i < partition.size(); ++i) {
      Cell c = partition[i];
      if (std::isnan(c.hi)) {
        while (i + 1 < partition.size() && std::isnan(partition[i].hi)) ++i;
        c.hi = partition[i].hi;
        c.hi_open = partition[i].hi_open;
      }
      partition[out++] = c;
    }
    partition.resize(out);
  }
  Cell& first = partition.front();
  if (first.lo == -kInf && first.hi == -kInf && first.lo_open && !first.hi_open)
    first.lo_open = false;
  Cell& last = partition.back();
  if (last.lo == kInf && last.hi == kInf && !last.lo_open && last.hi_open) last.hi_open = false;
}

bool cells_disjoint(const CellPartition& partition) {
  const Cell* prev = nullptr;
  for (const Cell& c : partition) {
    // Cells that hold nothing: a NaN end, ends out of order, a point with an open end.
    if (std::isnan(c.lo) || std::isnan(c.hi) || c.lo > c.hi ||
        (c.lo == c.hi && (c.lo_open || c.hi_open)))
      continue;
    if (prev != nullptr && !(prev->hi < c.lo || (prev->hi == c.lo && (prev->hi_open || c.lo_open))))
      return false;
    prev = &c;
  }
  return true;
}

std::size_t first_cell_holding(const CellPartition& partition, double x, bool disjoint) {
  // A single holder is the first one; locate_cell answers a miss as the scan does.
  if (disjoint) return locate_cell(partition, x);
  for (std::size_t i = 0; i < partition.size(); ++i) {
    if (cell_contains(partition[i], x)) return i;
  }
  throw InternalError("value not covered by cells (should be impossible)");
}

// Runs at every face step: its small helpers (the cell clip above all) are inlined into it.
[[gnu::flatten]] std::optional<CellBoundary> find_next_cell_boundary(const CellPartition& partition,
                                                                     double x, double lo_b,
                                                                     double hi_b, bool up,
                                                                     bool disjoint) {
  if (std::isinf(x)) return std::nullopt;
  const std::size_t n = first_cell_holding(partition, x, disjoint);
  const std::optional<Cell> own = face_cell(partition, n, lo_b, hi_b);
  if (!own) throw InternalError("value is within the instance bounds by construction");
  // A neighbour that holds no value would answer the face's own value again, and the face
  // would never move on: it is passed over.
  if (up) {
    const double r = achievable_hi(*own);
    if (x < r) return CellBoundary{r, n};
    for (std::size_t k = n + 1; k < partition.size(); ++k) {
      const std::optional<Cell> next = face_cell(partition, k, lo_b, hi_b);
      if (!next) return std::nullopt;
      if (holds_a_value(*next)) return CellBoundary{achievable_hi(*next), k};
    }
    return std::nullopt;
  }
  const double m = achievable_lo(*own);
  if (x > m) return CellBoundary{m, n};
  for (std::size_t k = n; k-- > 0;) {
    const std::optional<Cell> next = face_cell(partition, k, lo_b, hi_b);
    if (!next) return std::nullopt;
    if (holds_a_value(*next)) return CellBoundary{achievable_lo(*next), k};
  }
  return std::nullopt;
}

namespace {

// Runs `refresh(ranges, walker, undo)` on the model, then on the isolation ensemble; a missing
// walker is made on first use and kept.
template <class Refresh>
void refresh_each(StepCertifier& c, Refresh refresh) {
  const RegionContext& ctx = *c.context;
  if (!c.model_walker)
    c.model_walker.emplace(*ctx.ensemble, ctx.missing_defined, c.model_ranges->index.shared);
  refresh(*c.model_ranges, *c.model_walker, c.model_undo);
  if (ctx.isolation == nullptr) return;
  if (!c.isolation_walker)
    c.isolation_walker.emplace(*ctx.isolation, ctx.if_missing_defined,
                               c.isolation_ranges->index.shared);
  refresh(*c.isolation_ranges, *c.isolation_walker, c.isolation_undo);
}

}  // namespace

void refresh_step(StepCertifier& c, std::size_t feature, const RegionBox& box) {
  refresh_each(c, [&](TreeRanges& ranges, BoxWalker& walker, RangeUndoLog& undo) {
    refresh_tree_ranges(ranges, walker, feature, box, undo);
  });
}

void refresh_face_step(StepCertifier& c, std::size_t feature, double from, double to,
                       const RegionBox& box) {
  refresh_each(c, [&](TreeRanges& ranges, BoxWalker& walker, RangeUndoLog& undo) {
    refresh_face_ranges(ranges, walker, feature, from, to, box, undo);
  });
}

void restore_step(StepCertifier& c) {
  restore_tree_ranges(*c.model_ranges, c.model_undo);
  if (c.context->isolation != nullptr) restore_tree_ranges(*c.isolation_ranges, c.isolation_undo);
}

bool certify_step(const StepCertifier& c, const RegionBox& box) {
  return judge_step(c, box) == BoxVerdict::Certified;
}

BoxVerdict judge_step(const StepCertifier& c, const RegionBox& box) {
  const RegionContext& ctx = *c.context;
  return judge_box_kept(*ctx.ensemble, *c.model_ranges, ctx.isolation, c.isolation_ranges,
                        ctx.min_total_path, ctx.lo_t, ctx.hi_t, ctx.linear, ctx.x_cf, box);
}

FaceStep grow_face_one_cell(std::size_t f, bool up, RegionBox& box, const CellPartition& partition,
                            double lo_b, double hi_b, StepCertifier& certifier, bool disjoint) {
  double& face = up ? at_checked(box.hi, f) : at_checked(box.lo, f);
  const double v = face;
  const std::optional<CellBoundary> b =
      find_next_cell_boundary(partition, v, lo_b, hi_b, up, disjoint);
  if (!b) return FaceStep::Stuck;
  face = b->value;
  refresh_face_step(certifier, f, v, face, box);
  const BoxVerdict verdict = judge_step(certifier, box);
  if (verdict == BoxVerdict::Certified) return FaceStep::Grew;
  restore_step(certifier);
  face = v;
  return verdict == BoxVerdict::RefusedForGood ? FaceStep::Stuck : FaceStep::Refused;
}

}  // namespace vorqel
