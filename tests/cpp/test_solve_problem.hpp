// The inputs of one exact solve as the search tests draw them, and its isolation check.
#pragma once

#include <limits>
#include <optional>
#include <vector>

#include "constraints/constraint_set.hpp"
#include "exact/inputs.hpp"
#include "ir/ensemble.hpp"

namespace vorqel::testing_problem {

struct Problem {
  Ensemble model;
  std::optional<Ensemble> iso;  // the isolation ensemble, when the solve checks one
  double min_total_path = 0.0;
  ConstraintSet cs;
  std::vector<double> x, sigma, weights;
  double lam = 0.0;
  double lo_t = -std::numeric_limits<double>::infinity();
  double hi_t = std::numeric_limits<double>::infinity();
};

inline std::optional<IsolationCheck> isolation_of(const Problem& p) {
  if (!p.iso) return std::nullopt;
  IsolationCheck c;
  c.if_ensemble = &*p.iso;
  c.min_total_path = p.min_total_path;
  return c;
}

}  // namespace vorqel::testing_problem
