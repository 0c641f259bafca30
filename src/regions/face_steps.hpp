// Moving one face of an open numeric feature by one cell. A face always lands on a value its
// cell really contains: a closed end, an infinity, an instance bound (a closed cut), or the first
// value inside an open end as clamp_into_cell gives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "cells/cell.hpp"
#include "constraints/constraint_set.hpp"
#include "ir/ensemble.hpp"
#include "regions/box_ranges.hpp"
#include "regions/region.hpp"
#include "support/float_util.hpp"

namespace vorqel {

// Where a face goes next: its new value and the index of the cell holding it.
struct CellBoundary {
  double value = 0.0;
  std::uint64_t cell = 0;
};

// The cell cut to [lo_b, hi_b]: a bound inside the cell becomes a closed end. None when empty.
std::optional<Cell> clip_cell(const Cell& cell, double lo_b, double hi_b);

// Cell k of the partition clipped to [lo_b, hi_b], with an open infinite end that the cell does
// not hold (a further cell begins at that infinity) cut to a closed end at the first value inside
// it: a face stands only on values its cell holds. None when the clipped cell is empty; a cut
// cell may hold no value (holds_a_value).
std::optional<Cell> face_cell(const CellPartition& partition, std::size_t k, double lo_b,
                              double hi_b);

// The first value inside the clipped cell at its lower (upper) end: a closed or infinite end as
// is, an open finite end through clamp_into_cell.
double achievable_lo(const Cell& clipped);
double achievable_hi(const Cell& clipped);

// Makes the partition of a feature, as build_cell_partitions gives it, one in which a face can
// reach every number. A split on a NaN threshold sends every number the same way, yet its
// threshold ends cells that then hold no value: each run of cells with a NaN end (at either end
// of the partition, where NaNs sort) becomes the one cell it stands for, as if the threshold
// were not there. An infinity that a split sends apart from the finite values (x < +inf,
// x <= -inf) is left in a cell that excludes it at the open outer end; that end is closed, so
// the cell holds the infinity. Unchanged when no threshold is NaN or such an infinity.
namespace detail {
void close_cell_gaps_at_the_ends(CellPartition& partition);
}  // namespace detail
inline void close_cell_gaps(CellPartition& partition) {
  // Only a NaN or infinite inner end of the first or last cell calls for a change.
  if (!partition.empty() && !(partition.front().hi > -kInf && partition.back().lo < kInf))
    detail::close_cell_gaps_at_the_ends(partition);
}

// Whether no two cells of the partition hold a common value: those that hold any follow each
// other in order, each ending below the next one's start.
bool cells_disjoint(const CellPartition& partition);

// Index of the first cell holding x; none holding it throws InternalError
// "value not covered by cells (should be impossible)". `disjoint` (cells_disjoint of the
// partition) lets a bisection find it.
std::size_t first_cell_holding(const CellPartition& partition, double x, bool disjoint = false);

// Whether a clipped cell holds a value a face can stand on: no NaN end, and its achievable ends
// in order. Not so for a cell between adjacent doubles, one left empty by an infinite threshold,
// or one ending at a NaN threshold.
bool holds_a_value(const Cell& clipped);

// The next value of a face now at x: the far end of its own clipped cell, else the far end of the
// next clipped cell outward that holds a value. None at an infinity, past the last (first) cell,
// or when the next cell lies outside the bounds.
std::optional<CellBoundary> find_next_cell_boundary(const CellPartition& partition, double x,
                                                    double lo_b, double hi_b, bool up,
                                                    bool disjoint = false);

// The ensembles whose ranges follow the box, and what a box is certified against (the region
// context: the model, the isolation ensemble, the target, the linear constraints, x_cf); the undo
// logs of the last refresh are kept here so a step allocates nothing once they have grown.
struct StepCertifier {
  const RegionContext* context = nullptr;  // borrowed
  TreeRanges* model_ranges = nullptr;
  TreeRanges* isolation_ranges = nullptr;  // set with the context's isolation ensemble
  RangeUndoLog model_undo;
  RangeUndoLog isolation_undo;
  // Walkers kept from step to step; the first refresh makes any not given.
  std::optional<BoxWalker> model_walker;
  std::optional<BoxWalker> isolation_walker;
};

// Refreshes both ensembles' ranges for `feature` (model first), logging into the certifier.
void refresh_step(StepCertifier& c, std::size_t feature, const RegionBox& box);
// The same after one face of `feature` moved from `from` to `to` (see refresh_face_ranges).
void refresh_face_step(StepCertifier& c, std::size_t feature, double from, double to,
                       const RegionBox& box);
// Rolls the last refresh back, model first.
void restore_step(StepCertifier& c);
// certify_box over the certifier's ranges, from their running sums.
bool certify_step(const StepCertifier& c, const RegionBox& box);
// judge_box over the certifier's ranges, from their running sums.
BoxVerdict judge_step(const StepCertifier& c, const RegionBox& box);

enum class FaceStep : std::uint8_t {
  Grew,     // the face moved and stays
  Refused,  // the face stays; the same step may pass once the rest of the box is larger
  Stuck,    // the face stays, and so it would over any larger box: no next boundary, or a
            // lasting refusal
};

// The plain-mode step of one face of feature f: move it to the next boundary, refresh, certify,
// keep or roll back. Unless it grew, the box and every range are exactly as before.
FaceStep grow_face_one_cell(std::size_t f, bool up, RegionBox& box, const CellPartition& partition,
                            double lo_b, double hi_b, StepCertifier& certifier,
                            bool disjoint = false);

}  // namespace vorqel
