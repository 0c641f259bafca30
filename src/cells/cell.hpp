// One interval of a feature's value line, and the category blocks of a categorical feature.
// A value x lies in a cell when (x > lo, or x == lo with lo closed) and (x < hi, or x == hi with
// hi closed). NaN lies in no cell.
#pragma once

#include <cstdint>
#include <vector>

namespace vorqel {

struct Cell {
  double lo;     // lower end, may be -inf
  double hi;     // upper end, may be +inf
  bool lo_open;  // lower end excluded
  bool hi_open;  // upper end excluded
};

// A feature's cells in ascending order; the position in the list is the cell's identity.
using CellPartition = std::vector<Cell>;

// Ascending category codes that every split routes the same way.
using CategoryBlock = std::vector<std::uint32_t>;

// Per feature: its blocks (empty for a numeric feature).
using FeatureBlocks = std::vector<CategoryBlock>;

}  // namespace vorqel
