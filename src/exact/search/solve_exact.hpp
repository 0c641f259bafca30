// The exact solver's single entry point. It validates the arguments that would make the answer
// meaningless (a negative or NaN gap, a NaN warm-start cost, an infinite factual value), runs the
// set-up, answers the early outcomes, and hands the ready set-up to the search the mode names.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "constraints/constraint_set.hpp"
#include "exact/inputs.hpp"
#include "exact/search/result.hpp"
#include "ir/ensemble.hpp"
#include "support/errors.hpp"
#include "support/interrupt.hpp"

namespace vorqel {

SearchResult solve_exact(const Ensemble& model, std::span<const double> x, double lo_t, double hi_t,
                         const ConstraintSet& constraints, std::span<const double> sigma,
                         std::span<const double> weights, double lam,
                         std::span<const ValuePolicy> policies,
                         const std::optional<IsolationCheck>& isolation,
                         const SearchOptions& options, const std::optional<Incumbent>& incumbent,
                         const InterruptCheck& probe);

// The message naming the first infinite value of x, if any. The solve and the domain dump
// both call it before building anything.
std::optional<ErrorText> check_factual_finite(std::span<const double> x);

}  // namespace vorqel
