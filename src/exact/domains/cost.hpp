// The change cost of moving a row away from the factual row x. A row's cost is the sum of its
// features' costs, taken strictly left to right from +0.0 in feature order, so equal rows give
// bit-identical costs whatever path produced them. Every formula is evaluated as written:
// product, then quotient, then `lam`; nothing guards a zero sigma or non-finite inputs (a NaN
// cost is legal and is ordered by the domain sort).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "support/errors.hpp"

namespace vorqel {

// Multipliers of a move into missing (`to`) and out of missing (`from`) for one feature.
struct MissingMoveCost {
  double to = 0.0;
  double from = 0.0;
};

// Per feature of the constraint set; (0, 0) unless a missing-move record names the feature.
using MissingMoveTable = std::vector<MissingMoveCost>;

// Cost of moving one feature from v to c. `categorical` charges a flat distance of 1.
inline double feature_change_cost(double v, double c, double w, double s, double lam,
                                  MissingMoveCost move, bool categorical) {
  const bool v_nan = std::isnan(v);
  const bool c_nan = std::isnan(c);
  if (v_nan && c_nan) return 0.0;
  if (v_nan) return (move.from * w) / s + lam;
  if (c_nan) return (move.to * w) / s + lam;
  if (c == v) return 0.0;  // -0.0 and +0.0 are no change
  const double d = categorical ? 1.0 : std::fabs(c - v);
  return (d * w) / s + lam;
}

// Borrowed view of the cost inputs of one solve. `cardinality` is the model ensemble's: a feature
// is categorical here when it is non-zero (a feature categorical only in the isolation model is
// charged as numeric, on purpose).
struct CostModel {
  std::span<const double> x;
  std::span<const double> sigma;
  std::span<const double> weights;
  double lam = 0.0;
  std::span<const MissingMoveCost> missing_moves;
  std::span<const std::uint32_t> cardinality;
};

// Sum over the positions of x, ascending, from +0.0. Every per-position read is checked.
inline double compute_change_cost(const CostModel& m, std::span<const double> row) {
  double total = 0.0;
  for (std::size_t i = 0; i < m.x.size(); ++i) {
    const double c = at_checked(row, i);
    const double s = at_checked(m.sigma, i);
    const double w = at_checked(m.weights, i);
    const MissingMoveCost move = at_checked(m.missing_moves, i);
    const bool categorical = at_checked(m.cardinality, i) != 0;
    total += feature_change_cost(m.x[i], c, w, s, m.lam, move, categorical);
  }
  return total;
}

}  // namespace vorqel
