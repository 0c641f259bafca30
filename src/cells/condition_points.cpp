#include "cells/condition_points.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "cells/partition.hpp"
#include "support/errors.hpp"
#include "support/float_util.hpp"

namespace vorqel {

std::vector<CellPartition> build_cells_with_condition_points(const ConstraintSet& cs,
                                                             const Ensemble& model,
                                                             const Ensemble* isolation) {
  std::vector<CellPartition> parts = build_cell_partitions(model, isolation);
  split_at_condition_points(cs, parts);
  return parts;
}

void split_at_condition_points(const ConstraintSet& cs, std::vector<CellPartition>& parts) {
  if (cs.implications.empty()) return;
  std::vector<std::vector<double>> conds(cs.n_features);
  std::vector<std::uint8_t> named(cs.n_features, 0);
  for (const Implication& imp : cs.implications) {
    auto& list = at_checked(conds, imp.cond_idx);
    named[imp.cond_idx] = 1;
    const double o = imp.cond_val;
    // NaN and infinite values lie in no cell and change nothing, but the feature still needs
    // a partition of its own.
    if (!std::isfinite(o)) continue;
    if (std::find(list.begin(), list.end(), o) == list.end()) list.push_back(o);
  }
  for (std::size_t f = 0; f < conds.size(); ++f) {
    if (!named[f]) continue;
    CellPartition& cells = at_checked(parts, f);
    std::vector<double>& os = conds[f];
    if (os.empty()) continue;
    std::stable_sort(os.begin(), os.end(), [](double a, double b) { return a < b; });
    CellPartition out;
    out.reserve(cells.size() + 2 * os.size());
    for (const Cell& cell : cells) {
      // The values inside the cell are a run of the ascending list; split the remaining piece
      // at each of them in turn.
      Cell rest = cell;
      bool has_rest = true;
      auto it = std::lower_bound(os.begin(), os.end(), cell.lo);
      for (; it != os.end() && !(*it > cell.hi) && has_rest; ++it) {
        const double o = *it;
        if (!cell_contains(rest, o) || (rest.lo == o && rest.hi == o)) continue;
        if (o > rest.lo) out.push_back(Cell{rest.lo, o, rest.lo_open, true});
        out.push_back(Cell{o, o, false, false});
        if (rest.hi > o) {
          rest = Cell{o, rest.hi, true, rest.hi_open};
        } else {
          has_rest = false;
        }
      }
      if (has_rest) out.push_back(rest);
    }
    cells = std::move(out);
  }
}

// Named codes are collected per feature, then each block holding one or more of them is replaced
// by the named codes as single blocks and the rest of the block as one; a stable sort by first
// code restores the block order. A value that is no code of the feature (fractional, negative, at
// or above its cardinality, NaN) names nothing.
std::vector<FeatureBlocks> build_blocks_with_named_codes(const ConstraintSet& cs,
                                                         std::span<const double> x,
                                                         const FeatureBounds& bounds,
                                                         const Ensemble& model,
                                                         const Ensemble* isolation) {
  std::vector<FeatureBlocks> blocks = build_category_blocks(model, isolation);
  std::vector<std::vector<std::uint32_t>> named(blocks.size());
  const auto name = [&](std::size_t f, double v) {
    if (f >= blocks.size() || blocks[f].empty()) return;
    std::uint64_t code = 0;
    if (!category_code(v, code) || code > UINT32_MAX) return;
    named[f].push_back(static_cast<std::uint32_t>(code));
  };
  for (const Implication& imp : cs.implications) {
    name(imp.cond_idx, imp.cond_val);
    name(imp.cons_idx, imp.cons_val);
  }
  // Features a one-term equality row pins to a negative value; a row past the features is left
  // to the domains, which report it.
  std::vector<std::uint8_t> row_negative(cs.n_features, 0);
  for (const LinearConstraint& row : cs.linear) {
    const std::optional<double> q = pinned_value(row);
    if (!q) continue;
    name(row.indices[0], *q);
    if (*q < 0.0 && row.indices[0] < row_negative.size()) row_negative[row.indices[0]] = 1;
  }
  for (const OneHotGroup& g : cs.one_hot) {
    // Members sum to 1, so beside 0 and 1 a code c >= 2 is only ever part of a valid row when
    // another member takes a negative value; then every code of the group is told apart. A
    // member's domain holds no value but 0, 1, its factual value, the one value bounds with
    // lo == hi leave (a fixed value, a point range, two one-term rows) and the value of an
    // equality row, so those are the values that can be negative.
    const auto may_be_negative = [&](std::uint32_t m) {
      if (at_checked(x, m) < 0.0 || at_checked(row_negative, m)) return true;
      const double lo = at_checked(bounds.lo, m);
      return lo == at_checked(bounds.hi, m) && lo < 0.0;
    };
    bool negative = false;
    for (std::uint32_t m : g.members) negative = negative || may_be_negative(m);
    for (std::uint32_t m : g.members) {
      name(m, 0.0);
      name(m, 1.0);
      if (!negative || m >= blocks.size()) continue;
      for (const CategoryBlock& block : blocks[m]) {
        for (std::uint32_t c : block) named[m].push_back(c);
      }
    }
  }
  for (std::size_t f = 0; f < blocks.size(); ++f) {
    std::vector<std::uint32_t>& codes = named[f];
    if (codes.empty()) continue;
    std::sort(codes.begin(), codes.end());
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    FeatureBlocks out;
    for (const CategoryBlock& block : blocks[f]) {
      CategoryBlock rest;
      for (std::uint32_t c : block) {
        if (std::binary_search(codes.begin(), codes.end(), c) && block.size() > 1) {
          out.push_back(CategoryBlock{c});
        } else {
          rest.push_back(c);
        }
      }
      if (!rest.empty()) out.push_back(std::move(rest));
    }
    std::stable_sort(out.begin(), out.end(), [](const CategoryBlock& a, const CategoryBlock& b) {
      return a.front() < b.front();
    });
    blocks[f] = std::move(out);
  }
  return blocks;
}

}  // namespace vorqel
