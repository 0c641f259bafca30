// The exact driver: argument checks, set-up, early outcomes, and the dispatch to a search.
#include "exact/search/solve_exact.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include "exact/refine/refine_search.hpp"
#include "exact/search/classic.hpp"
#include "exact/search/setup.hpp"
#include "support/float_util.hpp"

namespace vorqel {

namespace {

std::string number_text(double v) {
  char buf[64];
  // Without a format, to_chars writes the shortest text that round-trips. For example, 0.1 gives
  // "0.1"; 64 characters hold any double.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// A gap below 0 (or NaN) makes T exceed the incumbent, so "optimal" would be claimed for rows
// that are not; a NaN warm-start cost disables every cut and every improvement.
std::optional<ErrorText> check_search_arguments(const SearchOptions& options,
                                                const std::optional<Incumbent>& incumbent) {
  // Written as a negated test so that NaN, which fails every comparison, is rejected along with
  // negative values.
  if (!(options.gap >= 0.0)) {
    return ErrorText{"gap must be a non-negative number, got " + number_text(options.gap)};
  }
  if (incumbent && std::isnan(incumbent->cost)) {
    return ErrorText{"incumbent_cost must be a number, got nan"};
  }
  return std::nullopt;
}

// Both early outcomes run no search, yet report a completed, optimal answer with the requested gap
// and mode.
SearchAnswer early_answer(const SearchOptions& options) {
  SearchAnswer a;
  a.proof = ProofLabel::Optimal;
  a.stats.gap = options.gap;
  a.stats.completed = true;
  a.stats.search = options.search;
  return a;
}

}  // namespace

std::optional<ErrorText> check_factual_finite(std::span<const double> x) {
  for (std::size_t f = 0; f < x.size(); ++f) {
    if (std::isinf(x[f])) {
      return ErrorText{"x holds an infinite value at feature " + std::to_string(f) +
                       "; use NaN for a missing value"};
    }
  }
  return std::nullopt;
}

SearchResult solve_exact(const Ensemble& model, std::span<const double> x, double lo_t, double hi_t,
                         const ConstraintSet& constraints, std::span<const double> sigma,
                         std::span<const double> weights, double lam,
                         std::span<const ValuePolicy> policies,
                         const std::optional<IsolationCheck>& isolation,
                         const SearchOptions& options, const std::optional<Incumbent>& incumbent,
                         const InterruptCheck& probe) {
  if (auto err = check_search_arguments(options, incumbent)) return *err;
  if (auto err = check_factual_finite(x)) return *err;

  // Taken after the argument checks; set-up and search share this instant, so the time budget
  // covers both.
  const SearchClock::time_point start = SearchClock::now();
  SetupOutcome outcome = prepare_exact_search(model, x, lo_t, hi_t, constraints, sigma, weights,
                                              lam, policies, isolation, options, {start, probe});

  if (auto* err = std::get_if<ErrorText>(&outcome)) return *err;
  if (std::holds_alternative<Interrupted>(outcome)) return Interrupted{};
  if (std::holds_alternative<FactualValid>(outcome)) {
    SearchAnswer a = early_answer(options);
    // The factual row itself is the answer at distance 0, with a single trace point of cost 0 at 0
    // nodes.
    a.x_cf = std::vector<double>(x.begin(), x.end());
    a.distance = 0.0;
    a.stats.lower_bound = 0.0;
    a.trace.push_back(TracePoint{0.0, 0, 0.0});
    return a;
  }
  if (auto* inf = std::get_if<SetupInfeasible>(&outcome)) {
    SearchAnswer a = early_answer(options);
    // A lower bound of +inf states that no row exists; the trace point carries no incumbent.
    a.stats.lower_bound = kInf;
    a.stats.presolve_removed = inf->presolve_removed;
    a.stats.presolve_certified = inf->presolve_certified;
    a.trace.push_back(TracePoint{std::nullopt, 0, kInf});
    return a;
  }
  SearchSetup& setup = std::get<SearchSetup>(outcome);
  // Refine returns from inside the switch; Classic, and any other value, falls through to the
  // classic search.
  switch (options.search) {
    case SearchMode::Refine:
      return run_refine_search(setup, options, incumbent, start, probe);
    case SearchMode::Classic:
      break;
  }
  return run_classic_search(setup, options, incumbent, start, probe);
}

}  // namespace vorqel
