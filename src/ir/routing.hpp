// How a value routes at a split node: the one rule that scoring, tree bounds, box ranges and
// slab walks all follow, whatever layout they hold the trees in. A NaN goes by missing_left
// before the kind of split is looked at; a numeric split sends x < t (is_lt) or x <= t left; a
// category-set split sends left exactly the codes its set holds (holds_category).
//
// The per-node lists of the Ensemble are the trees' one truth; every other layout is derived
// from them when built and exists for the speed of one reader:
//   PackedNode, FlatNode (ir/ensemble.hpp)   raw scoring: one record per node, and complete
//                                            trees that compute the next position
//   BoundNode (tree_bound_index.hpp)         exact search, walked trees: one record per node
//   MaskSplit, StraddleSplit (same)          exact search, leaf tables: a split's sides as bits
//   NodeMemo (region_slab/slab_walk.hpp)     slab search: a straddled subtree's last walk
// Each routes through the functions below, but for the hot loops that spell the rule out beside
// a comment saying why: the packed fast road, the flat trees and the box steps off the packed
// layout fold <= into a < against the next double up, and so compare with < alone; the leaf
// tables' rule for a value takes its category code once per update, not once per split.
//
// Everything here is inlined into the walks that call it, so each layout's loop compiles as if
// the rule were written in place. A split is read through a record with the list names as
// members (BoundNode, MaskSplit, or ListSplit over the lists themselves), each member loaded only
// where the rule reads it.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "cells/cell.hpp"
#include "ir/ensemble.hpp"
#include "support/bitset.hpp"

namespace vorqel {

// Where the values a split sees go: all left, all right, or some each way.
enum class Route : std::uint8_t { kLeft, kRight, kBoth };

// Split node p as it stands in the ensemble's per-node lists, read in place.
struct ListSplit {
  const std::uint8_t& missing_left;
  const std::int32_t& node_set;
  const std::uint8_t& is_lt;
  const double& threshold;
};

[[gnu::always_inline]] inline ListSplit list_split(const Ensemble& e, std::uint32_t p) {
  return {e.missing_left[p], e.node_set[p], e.is_lt[p], e.threshold[p]};
}

// The rule at split s for a NaN value, whatever the kind of split.
template <class Split>
[[gnu::always_inline]] inline bool missing_goes_left(const Split& s) {
  return s.missing_left != 0;
}

// The numeric rule at split s for a value that is not NaN; a NaN threshold sends every value
// right.
template <class Split>
[[gnu::always_inline]] inline bool numeric_goes_left(const Split& s, double v) {
  return s.is_lt ? v < s.threshold : v <= s.threshold;
}

// Copies split p's routing fields from the lists into a layout record with the list names.
template <class Split>
[[gnu::always_inline]] inline void copy_split_fields(const Ensemble& e, std::uint32_t p, Split& s) {
  s.threshold = e.threshold[p];
  s.node_set = e.node_set[p];
  s.is_lt = e.is_lt[p];
  s.missing_left = e.missing_left[p];
}

// The whole rule for value v at split s of ensemble e (whose category sets it may read).
template <class Split>
[[gnu::always_inline]] inline bool split_goes_left(const Ensemble& e, const Split& s, double v) {
  // missing_goes_left written out: called here, it leads GCC to lay the bound walks' NaN branch
  // in line, which adds a jump to every split they route by value.
  if (std::isnan(v)) return s.missing_left != 0;
  if (s.node_set < 0) return numeric_goes_left(s, v);
  return holds_category(e.category_set(static_cast<std::size_t>(s.node_set)), v);
}

// Where every value of range r (neither end NaN) goes at a numeric split. The range is read by
// reference so that an end's open flag is loaded only when the end meets the threshold.
[[gnu::always_inline]] inline Route numeric_range_route(bool is_lt, double t, const Cell& r) {
  if (is_lt) {
    if (r.hi < t || (r.hi == t && r.hi_open)) return Route::kLeft;
    if (r.lo >= t) return Route::kRight;
    return Route::kBoth;
  }
  if (r.hi <= t) return Route::kLeft;
  if (r.lo > t || (r.lo == t && r.lo_open)) return Route::kRight;
  return Route::kBoth;
}

}  // namespace vorqel
