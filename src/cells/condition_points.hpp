// Cell partitions and category blocks that also hold what the constraints name. A condition
// compares a feature with one value, so a search or a region that moves the feature one cell at a
// time must find that value alone in a cell, or it could not tell the rows where the implication
// applies from those where it does not. Categorical features are split the same way: a code that
// a constraint tells apart from its block mates (an implication's condition or consequence, a
// one-term equality row, the 0 and 1 of a one-hot member) gets a block of its own, else the
// exact solver, which offers one code per block, would never try it.
#pragma once

#include <span>
#include <vector>

#include "cells/cell.hpp"
#include "constraints/constraint_set.hpp"
#include "ir/ensemble.hpp"

namespace vorqel {

// The cell partitions of `model` (and `isolation`, may be null), each feature further split at
// its implication condition values so that each finite one is a point cell of its own.
std::vector<CellPartition> build_cells_with_condition_points(const ConstraintSet& cs,
                                                             const Ensemble& model,
                                                             const Ensemble* isolation = nullptr);

// The second half of the above: splits the given partitions at the condition values.
void split_at_condition_points(const ConstraintSet& cs, std::vector<CellPartition>& parts);

// `build_category_blocks` over `model` (and `isolation`, may be null), then every code the
// constraints name alone in a block. A one-hot member names 0 and 1, and every code of its
// feature when some member may be negative: its factual value in x is, or `bounds` (the exact
// solver's, one-term rows folded in) or a one-term equality row pin it to one negative value.
// The blocks of a feature stay ordered by their first code; a feature no such record names
// keeps its blocks as they are.
std::vector<FeatureBlocks> build_blocks_with_named_codes(const ConstraintSet& cs,
                                                         std::span<const double> x,
                                                         const FeatureBounds& bounds,
                                                         const Ensemble& model,
                                                         const Ensemble* isolation = nullptr);

}  // namespace vorqel
