// Named codes are collected per feature, then each block holding one or more of them is replaced
// by the named codes as single blocks and the rest of the block as one; a stable sort by first
// code restores the block order. A value that is no code of the feature (fractional, negative, at
// or above its cardinality, NaN) names nothing.
#include "exact/domains/category_blocks.hpp"

#include <algorithm>
#include <cstdint>

#include "cells/partition.hpp"
#include "support/errors.hpp"
#include "support/float_util.hpp"

namespace vorqel {

std::vector<FeatureBlocks> build_exact_category_blocks(const ConstraintSet& cs,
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
  for (const LinearConstraint& row : cs.linear) {
    if (row.indices.size() != 1 || row.op != 2) continue;
    name(row.indices[0], row.rhs / at_checked(row.coefs, 0));
  }
  for (const OneHotGroup& g : cs.one_hot) {
    for (std::uint32_t m : g.members) {
      name(m, 0.0);
      name(m, 1.0);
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
