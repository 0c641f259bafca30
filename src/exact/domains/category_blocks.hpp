// The category blocks the exact solver searches. A categorical feature's Domain offers one code
// per block, and the model's splits alone decide the blocks; a code that a constraint tells apart
// from its block mates (an implication's condition or consequence, a one-term equality row, the
// 0 and 1 of a one-hot member) would then never be tried. Such a code is split off into a block of
// its own, as a condition value becomes a point cell of a numeric feature. A feature no such
// record names keeps its blocks as they are.
#pragma once

#include <vector>

#include "cells/cell.hpp"
#include "constraints/constraint_set.hpp"
#include "ir/ensemble.hpp"

namespace vorqel {

// `build_category_blocks` over `model` (and `isolation`, may be null), then every code the
// constraints name alone in a block. The blocks of a feature stay ordered by their first code.
std::vector<FeatureBlocks> build_exact_category_blocks(const ConstraintSet& cs,
                                                       const Ensemble& model,
                                                       const Ensemble* isolation = nullptr);

}  // namespace vorqel
