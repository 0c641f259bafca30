// Cell partitions and category blocks derived from the splits of one ensemble, or of a model
// together with its isolation ensemble; the lookup of a value's cell; and the two caches an
// ensemble fills once for the genetic search.
//
// Thresholds are deduplicated with a sort on the IEEE total order instead of a pairwise scan,
// and codes are grouped by refining the partition one split at a time instead of comparing
// whole signatures; both give the same partitions and blocks, in the same order.
#pragma once

#include <cstddef>
#include <vector>

#include "cells/cell.hpp"
#include "ir/ensemble.hpp"

namespace vorqel {

// One partition per feature of `model`, over the numeric splits of `model` then `isolation`
// (may be null). Different feature counts throw InternalError.
std::vector<CellPartition> build_cell_partitions(const Ensemble& model,
                                                 const Ensemble* isolation = nullptr);

// Per feature of `model`, its category blocks over the splits of `model` then `isolation`
// (may be null); no blocks for a feature whose merged cardinality is 0. Disagreeing non-zero
// cardinalities, or an isolation ensemble with fewer features, throw InternalError.
std::vector<FeatureBlocks> build_category_blocks(const Ensemble& model,
                                                 const Ensemble* isolation = nullptr);

// Whether x lies in the cell; NaN lies in none.
inline bool cell_contains(const Cell& cell, double x) {
  return (x > cell.lo || (x == cell.lo && !cell.lo_open)) &&
         (x < cell.hi || (x == cell.hi && !cell.hi_open));
}

// The cell cut to closed bounds [lo, hi]: a bound inside the cell becomes a closed end.
inline Cell clip_to_bounds(const Cell& cell, double lo, double hi) {
  Cell out = cell;
  if (lo > cell.lo) {
    out.lo = lo;
    out.lo_open = false;
  }
  if (cell.hi > hi) {
    out.hi = hi;
    out.hi_open = false;
  }
  return out;
}

// Whether a clipped cell holds no value: its ends crossed, or one point with an open end.
inline bool clipped_empty(const Cell& c) {
  return c.lo > c.hi || (c.lo == c.hi && (c.lo_open || c.hi_open));
}

// Index of the cell holding x. NaN, or a value in a gap left by an infinite or NaN
// threshold, throws InternalError "value not covered by cells (should be impossible)".
std::size_t locate_cell(const CellPartition& partition, double x);

// As locate_cell, but +inf and -inf give 0.
std::size_t locate_cell_or_zero(const CellPartition& partition, double x);

// x itself when inside the cell, else the nearest end: a closed end as is, an open end
// replaced by the nearest float32 strictly inside (stepped from the end rounded to float32),
// or failing that the neighbouring float64. NaN takes the upper end's result.
double clamp_into_cell(const Cell& cell, double x);

// The ensemble's own partitions and blocks (no isolation ensemble), built on first use under
// a one-time guard; concurrent first callers wait for the one builder.
void init_cell_partitions_once(const Ensemble& ensemble);
void init_category_blocks_once(const Ensemble& ensemble);
const std::vector<CellPartition>& cell_partitions(const Ensemble& ensemble);
const std::vector<FeatureBlocks>& category_blocks(const Ensemble& ensemble);

}  // namespace vorqel
