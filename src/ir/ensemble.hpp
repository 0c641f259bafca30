// One additive tree ensemble as flat per-node arrays. Built and validated once, then read
// without checks by every solver; the raw score is base_score plus one leaf per tree, summed
// strictly left to right in tree order. The link is stored, never applied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "cells/cell.hpp"
#include "support/errors.hpp"

namespace vorqel {

struct TreeBoundIndex;

// The lazily built caches of an ensemble, each filled once under its own guard.
struct EnsembleCaches {
  std::once_flag cells_once;
  std::vector<CellPartition> cells;  // per feature, this ensemble alone
  std::once_flag blocks_once;
  std::vector<FeatureBlocks> blocks;  // per feature, this ensemble alone
  std::once_flag bounds_once;
  std::shared_ptr<const TreeBoundIndex> bounds;  // the exact search's fixed tree-bound index
};

// One node as scoring reads it: 24 bytes, so a depth-6 tree of 127 nodes spans ~48 cache
// lines instead of the ~7 separate lists the record keeps. A leaf links to itself and reads
// feature 0, so a walk of exactly the tree's depth steps ends on the leaf with no test for
// leaves on the way. Built at construction; the lists stay the record's truth and every other
// reader uses them.
struct PackedNode {
  double cut_or_value;     // at a split x < cut goes left (see pack_nodes); at a leaf, its value
  std::uint32_t child[2];  // left, right; both the node itself at a leaf
  std::uint32_t feature;   // feature tested; 0 at a leaf
  std::uint32_t flags;     // kLeaf | kLe | kMissingLeft | kSet | kSlow
  static constexpr std::uint32_t kLe = 1;           // x <= threshold goes left (slow road only)
  static constexpr std::uint32_t kMissingLeft = 2;  // NaN goes left
  static constexpr std::uint32_t kSet = 4;          // category-set split
  static constexpr std::uint32_t kLeaf = 8;
  static constexpr std::uint32_t kSlow = 16;  // decided by the full rules (sets, x <= +inf)
};
static_assert(sizeof(PackedNode) == 24);

// A tree of at most kMaxDepth levels without slow nodes, laid out complete and breadth first:
// split k of the tree has its children at 2k + 1 and 2k + 2, and the 2^depth leaves follow in
// order, so a walk computes each next position instead of loading it. A leaf above the last
// level is padded with splits whose two sides hold copies of it.
struct FlatNode {
  double cut;                  // x < cut goes left, as in PackedNode; NaN on padding
  std::uint32_t feature;       // 0 on padding
  std::uint32_t missing_left;  // 1: NaN goes left
};
static_assert(sizeof(FlatNode) == 16);

struct FlatTree {
  std::uint32_t node_begin = 0;  // first split in flat_nodes (2^depth - 1 of them)
  std::uint32_t leaf_begin = 0;  // first leaf in flat_leaves (2^depth of them)
  std::uint32_t depth = 0;
  std::uint32_t kind = 0;  // kNotFlat, kNoMissingLeft or kAnyMissingLeft
  static constexpr std::uint32_t kNotFlat = 0;
  static constexpr std::uint32_t kNoMissingLeft = 1;
  static constexpr std::uint32_t kAnyMissingLeft = 2;
  static constexpr std::uint32_t kMaxDepth = 10;
  // Deeper than 6 levels, a tree is laid out complete only if that takes at most kPadding
  // positions per leaf it has.
  static constexpr std::size_t kAlwaysComplete = std::size_t{1} << 6;
  static constexpr std::size_t kPadding = 8;
};

struct Ensemble {
  std::vector<std::int32_t> feature;       // per node; negative marks a leaf
  std::vector<double> threshold;           // per node; numeric splits only
  std::vector<std::uint8_t> is_lt;         // per node; 1: x < t goes left, 0: x <= t goes left
  std::vector<std::uint8_t> missing_left;  // per node; 1: NaN goes left
  std::vector<std::uint32_t> left;         // per node; child index
  std::vector<std::uint32_t> right;        // per node; child index
  std::vector<double> value;               // per node; leaves only
  std::vector<std::uint32_t> tree_roots;   // per tree; summation order
  std::vector<std::int32_t> node_set;      // per node; -1 numeric split, k >= 0 uses set k
  std::vector<std::uint32_t> set_offsets;  // per set + 1; word ranges into set_words
  std::vector<std::uint64_t> set_words;    // bitsets: code c is bit c%64 of word c/64
  std::vector<std::uint32_t> cardinality;  // per feature; 0 marks a numeric feature
  double base_score = 0.0;
  std::uint8_t link = 0;  // 1 sigmoid, 0 identity
  std::size_t n_features = 0;
  std::unique_ptr<EnsembleCaches> caches = std::make_unique<EnsembleCaches>();
  std::vector<PackedNode> packed;    // per node, the scoring layout; empty if never packed
  std::vector<std::uint32_t> depth;  // per tree, the longest root-to-leaf path (packed)
  std::vector<FlatTree> flat_trees;  // per tree; kNotFlat walks `packed`
  std::vector<FlatNode> flat_nodes;
  std::vector<double> flat_leaves;

  std::size_t n_nodes() const { return feature.size(); }
  std::size_t n_trees() const { return tree_roots.size(); }
  // The words of category set k (k < number of sets).
  std::span<const std::uint64_t> category_set(std::size_t k) const {
    return {set_words.data() + set_offsets[k], set_offsets[k + 1] - set_offsets[k]};
  }

  // Whether the row goes left at split node `node` (v is the row's value of its feature).
  bool goes_left(std::uint32_t node, double v) const;
  // The leaf a row reaches from `root`; `row` must be at least n_features long.
  std::uint32_t leaf_of(std::uint32_t root, const double* row) const;
};

OrError<Ensemble> build_ensemble(std::vector<std::int32_t> feature, std::vector<double> threshold,
                                 std::vector<std::uint8_t> is_lt,
                                 std::vector<std::uint8_t> missing_left,
                                 std::vector<std::uint32_t> left, std::vector<std::uint32_t> right,
                                 std::vector<double> value, std::vector<std::uint32_t> tree_roots,
                                 double base_score, std::uint8_t link, std::size_t n_features);

OrError<Ensemble> attach_category_sets(Ensemble ensemble, std::vector<std::int32_t> node_set,
                                       std::vector<std::uint32_t> set_offsets,
                                       std::vector<std::uint64_t> set_words,
                                       std::vector<std::uint32_t> cardinality);

// Rebuilds `packed`, `depth` and the flat trees from the per-node lists (build and attach call it;
// code that edits the lists of a built record must call it again).
void pack_nodes(Ensemble& ensemble);

// Raw score of one row. A split on a feature beyond the row's length throws InternalError.
double raw_score_row(const Ensemble& ensemble, std::span<const double> row);

// Raw scores of n_rows consecutive rows of n_features values; on the pool when `parallel`.
std::vector<double> raw_score_rows(const Ensemble& ensemble, std::span<const double> data,
                                   std::size_t n_rows, bool parallel);

}  // namespace vorqel
