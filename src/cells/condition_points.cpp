#include "cells/condition_points.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "cells/partition.hpp"
#include "support/errors.hpp"

namespace vorqel {

std::vector<CellPartition> build_cells_with_condition_points(const ConstraintSet& cs,
                                                             const Ensemble& model,
                                                             const Ensemble* isolation) {
  std::vector<CellPartition> parts = build_cell_partitions(model, isolation);
  if (cs.implications.empty()) return parts;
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
  return parts;
}

}  // namespace vorqel
