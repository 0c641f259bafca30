// Cells by the openness of their ends, for the C++ tests.
#pragma once

#include "cells/cell.hpp"

namespace vorqel::testing_cells {

inline Cell open_closed(double lo, double hi) {
  return Cell{lo, hi, true, false};
}
inline Cell open_open(double lo, double hi) {
  return Cell{lo, hi, true, true};
}
inline Cell closed_open(double lo, double hi) {
  return Cell{lo, hi, false, true};
}
inline Cell closed_closed(double lo, double hi) {
  return Cell{lo, hi, false, false};
}

}  // namespace vorqel::testing_cells
