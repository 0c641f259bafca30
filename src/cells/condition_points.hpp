// Cell partitions that also hold the constraints' implication conditions. A condition compares
// a feature with one value, so a search or a region that moves the feature one cell at a time
// must find that value alone in a cell, or it could not tell the rows where the implication
// applies from those where it does not.
#pragma once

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

}  // namespace vorqel
