// Presolve: the candidate states that cannot reach the target on their own are dropped before
// the search. A state is tried with its feature alone fixed and every other feature free; it
// stays when the score bounds can still meet [lo_t, hi_t] and the isolation bound can still
// reach min_total_path. Comparisons with NaN are false, so a NaN bound never drops a state.
//
// Tried one by one, every state of a feature recomputes every tree that tests the feature and
// sums every tree: states times trees, quadratic in a feature with many thresholds. Instead the
// states are taken in ascending value and a tree is recomputed only where the value crosses one
// of its thresholds on the feature (a value moving up never comes back across a numeric split);
// the totals are kept as running sums with a bound on their distance from the ordered sums, and
// only a total too near its target to tell is summed in tree order. The bounds and totals are
// the very ones an update of the feature alone would give, so the same states are dropped.
//
// Where this still takes long (big trees recomputed at many crossings, category-set splits,
// totals that are often too near to tell), the set-up's probe is asked as the work goes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "exact/domains/domain.hpp"
#include "exact/propagation/tree_bounds.hpp"
#include "support/clock.hpp"
#include "support/interrupt.hpp"

namespace vorqel {

// Units of set-up work (a tree bound computed, a tree added to a sum) between two questions to
// the interrupt check and the clock: about a millisecond, so a set-up that small never asks.
inline constexpr std::uint64_t kSetupProbeWork = std::uint64_t{1} << 16;

// The set-up's stop tests: every kSetupProbeWork units of work it asks the interrupt check,
// then the time budget (counted from the solve's start, as the search counts it).
class SetupProbe {
 public:
  SetupProbe(SearchClock::time_point start, double budget_s, const InterruptCheck& check)
      : budget_(start, budget_s), check_(check) {}

  void charge(std::uint64_t units) {
    work_ += units;
    if (work_ < next_ask_) return;
    next_ask_ = work_ + kSetupProbeWork;
    if (check_()) interrupted_ = true;
    if (budget_.exceeded()) out_of_time_ = true;
  }
  bool interrupted() const { return interrupted_; }
  bool stopped() const { return interrupted_ || out_of_time_; }

 private:
  TimeBudget budget_;
  const InterruptCheck& check_;
  std::uint64_t work_ = 0;
  std::uint64_t next_ask_ = kSetupProbeWork;
  bool interrupted_ = false;
  bool out_of_time_ = false;
};

struct PresolveTarget {
  double lo_t = 0.0;  // the model's score window
  double hi_t = 0.0;
  double min_total_path = 0.0;  // read only with an isolation ensemble
};

struct PresolveResult {
  std::uint64_t removed = 0;
  // The probe stopped it: out of time, the states not yet tried all stay (dropping fewer states
  // is always sound); interrupted, the set-up ends.
  bool interrupted = false;
};

// Presolves the domains of `order`, feature after feature, each with no other feature assigned.
// `assigned`, `values` and `mask` (at least the words of both ensembles) are the search states,
// all clear, and are left so; the tree bounds are read, never moved.
PresolveResult presolve_domains(std::span<const std::size_t> order, std::span<Domain> domains,
                                const PresolveTarget& target, const TreeBounds& model,
                                const TreeBounds* isolation, std::vector<std::uint8_t>& assigned,
                                std::vector<double>& values, std::vector<std::uint64_t>& mask,
                                SetupProbe& probe);

}  // namespace vorqel
