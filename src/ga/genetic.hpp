// The genetic search for one factual row: a seeded initial population (the factual row, its
// single-feature variants, background mixes, random mutants), then generations of tiered ranking,
// elitism, uniform crossover from the better half, mutation toward cell and category candidates
// and repair into the constraints. Every random choice comes from one GeneticRng in a fixed
// order, and the row-wise work keeps row order, so a seeded search repeats bit for bit whatever
// the thread count, unless it stops on its time budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "constraints/constraint_set.hpp"
#include "ir/ensemble.hpp"
#include "ir/isolation.hpp"
#include "support/errors.hpp"

namespace vorqel {

struct GeneticConfig {
  std::uint64_t population = 80;         // rows each bred generation aims at
  std::uint64_t max_generations = 200;   // most generations scored
  std::uint64_t stall_generations = 30;  // generations in a row without improvement that stop it
  double time_budget_s = 10.0;           // seconds, from the end of the initial population
  bool parallel = true;                  // row-wise scoring, checking and repair on the pool
};

struct GeneticResult {
  std::optional<std::vector<double>> x_cf;  // best hit found, n_features values
  std::uint64_t generations = 0;            // generations scored
};

// Consecutive rows of n_features values.
struct Background {
  std::span<const double> data;
  std::size_t n_rows = 0;
};

// Never throws for "nothing found"; a violated internal limit throws InternalError, a size that
// cannot be allocated std::bad_alloc or std::length_error.
GeneticResult solve_genetic(const Ensemble& ensemble, std::span<const double> x, double lo_t,
                            double hi_t, const ConstraintSet& constraints,
                            std::span<const double> sigma, std::span<const double> weights,
                            double lam, const std::optional<Background>& background,
                            const IsolationCheck* isolation, std::optional<std::uint64_t> seed,
                            const GeneticConfig& config);

// The widths the genetic entry points refuse before searching: x must hold n_features values,
// sigma and weights at least as many, and the constraints, background and isolation model must
// share the model's width (rows would otherwise be checked, repaired or scored misaligned).
// Pass std::nullopt / nullptr for what is absent.
std::optional<ErrorText> check_genetic_widths(const Ensemble& ensemble,
                                              const ConstraintSet& constraints,
                                              std::optional<std::size_t> x_len,
                                              std::size_t sigma_len, std::size_t weights_len,
                                              std::optional<std::size_t> background_cols,
                                              const Ensemble* isolation);

}  // namespace vorqel
