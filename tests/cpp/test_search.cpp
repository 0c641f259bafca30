/*
 * Tests the classic exact search: how often it probes for interrupts, which arguments it refuses,
 * and two of its helpers, the stack lower bound and the snapped-feature listing. Most cases run
 * solve_exact on loose_model through run, whose target lies just above the model's reachable
 * maximum. The search can therefore only finish by proving there is no answer. This makes the node
 * count large and predictable for a given feature count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "constraints/constraint_set.hpp"
#include "exact/search/classic.hpp"
#include "exact/search/search_steps.hpp"
#include "exact/search/solve_exact.hpp"
#include "ir/ensemble.hpp"
#include "test_probe.hpp"

using namespace vorqel;

namespace {

// Per feature three stumps whose per-tree bounds are loose (two of them always sum to 1), so a
// target just above the reachable maximum is refuted only at the leaves: about 3^n nodes.
Ensemble loose_model(std::size_t n) {
  std::vector<std::int32_t> feature;
  std::vector<double> threshold, value;
  std::vector<std::uint8_t> is_lt, missing_left;
  std::vector<std::uint32_t> left, right, roots;
  // Each stump is three nodes: a split at base whose left (x < t) leaf holds lo at base + 1 and
  // whose right leaf holds hi at base + 2; missing values go right.
  auto stump = [&](std::int32_t f, double t, double lo, double hi) {
    const auto base = static_cast<std::uint32_t>(feature.size());
    roots.push_back(base);
    feature.insert(feature.end(), {f, -1, -1});
    threshold.insert(threshold.end(), {t, 0, 0});
    is_lt.insert(is_lt.end(), {1, 0, 0});
    missing_left.insert(missing_left.end(), {0, 0, 0});
    left.insert(left.end(), {base + 1, 0, 0});
    right.insert(right.end(), {base + 2, 0, 0});
    value.insert(value.end(), {0, lo, hi});
  };
  // Per feature the first two stumps always sum to exactly 1 and the third adds at most 0.25, so
  // the real maximum is 1.25 per feature while per-tree maxima add to 2.25.
  for (std::size_t f = 0; f < n; ++f) {
    stump(static_cast<std::int32_t>(f), 1.0, 1.0, 0.0);
    stump(static_cast<std::int32_t>(f), 1.0, 0.0, 1.0);
    stump(static_cast<std::int32_t>(f), 2.0, 0.0, 0.25);
  }
  // std::get throws if the build returned an error instead of an Ensemble.
  auto r =
      build_ensemble(feature, threshold, is_lt, missing_left, left, right, value, roots, 0.0, 0, n);
  return std::move(std::get<Ensemble>(r));
}

using Probe = testing_probe::CountingProbe;

// The factual row is all zeros with unit weights, and the time budget is effectively unlimited, so
// only the node budget or the probe can stop the search; the lower target 1.25n + 0.5 is 0.5 above
// the reachable maximum.
SearchResult run(const Ensemble& model, std::size_t n, std::uint64_t budget, Probe& probe,
                 std::optional<Incumbent> incumbent = std::nullopt, double gap = 0.0) {
  ConstraintSet cs;
  cs.n_features = n;
  std::vector<double> x(n, 0.0), ones(n, 1.0);
  std::vector<ValuePolicy> pol(n, policy::Continuous{});
  SearchOptions opt;
  opt.node_budget = budget;
  opt.time_budget_s = 1e9;
  opt.gap = gap;
  return solve_exact(model, x, 1.25 * double(n) + 0.5, kInf, cs, ones, ones, 0.0, pol, std::nullopt,
                     opt, incumbent, probe.check());
}

}  // namespace

TEST(ClassicSearch, ProbesEveryTwoToTheEighteenNodes) {
  const std::size_t n = 13;
  Ensemble model = loose_model(n);
  Probe quiet;
  SearchResult r = run(model, n, std::uint64_t{1} << 40, quiet);
  const auto& a = std::get<SearchAnswer>(r);
  const std::uint64_t total = a.stats.nodes_expanded;
  // The search must pass at least one probe point for the count check below to mean anything.
  ASSERT_GT(total, kExactProbeEvery);
  EXPECT_EQ(a.proof, ProofLabel::Optimal);
  EXPECT_FALSE(a.x_cf.has_value());
  // A probe runs at each multiple of kExactProbeEvery strictly below the final node count, hence
  // total - 1.
  EXPECT_EQ(std::uint64_t(quiet.calls), (total - 1) / kExactProbeEvery);

  // Stopping exactly at 2^18 nodes: the budget test comes first, so no probe.
  Probe never;
  r = run(model, n, kExactProbeEvery, never);
  EXPECT_EQ(never.calls, 0);
  EXPECT_EQ(std::get<SearchAnswer>(r).stats.nodes_expanded, kExactProbeEvery);

  // A probe that answers true on its first call ends the search as Interrupted after exactly one
  // call.
  Probe stop;
  stop.stop = true;
  r = run(model, n, std::uint64_t{1} << 40, stop);
  EXPECT_TRUE(std::holds_alternative<Interrupted>(r));
  EXPECT_EQ(stop.calls, 1);
}

// With n = 4 the search needs roughly 3^4 nodes, far below kExactProbeEvery, so even a stopping
// probe is never asked.
TEST(ClassicSearch, ShortSearchNeverProbes) {
  Ensemble model = loose_model(4);
  Probe p;
  p.stop = true;
  SearchResult r = run(model, 4, std::uint64_t{1} << 40, p);
  EXPECT_TRUE(std::holds_alternative<SearchAnswer>(r));
  EXPECT_EQ(p.calls, 0);
}

// Arguments that would make the claim meaningless are refused before any work.
TEST(ClassicSearch, RefusesMeaninglessArguments) {
  Ensemble model = loose_model(2);
  Probe p;
  const double nan = std::nan("");
  struct Case {
    double gap;
    std::optional<Incumbent> inc;
    const char* text;
  } cases[] = {
      {-0.5, std::nullopt, "gap must be a non-negative number, got -0.5"},
      {-2.0, std::nullopt, "gap must be a non-negative number, got -2"},
      {nan, std::nullopt, "gap must be a non-negative number, got nan"},
      {0.0, Incumbent{nan, {0.0, 0.0}}, "incumbent_cost must be a number, got nan"},
  };
  for (const Case& c : cases) {
    SearchResult r = run(model, 2, 100, p, c.inc, c.gap);
    ASSERT_TRUE(std::holds_alternative<ErrorText>(r)) << c.text;
    EXPECT_EQ(std::get<ErrorText>(r).text, c.text);
  }
  // NaN is accepted as a missing value; only an infinity is refused, and the message names its
  // index, 2.
  EXPECT_FALSE(check_factual_finite(std::vector<double>{0.0, nan}).has_value());
  auto err = check_factual_finite(std::vector<double>{0.0, nan, -kInf});
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text, "x holds an infinite value at feature 2; use NaN for a missing value");
}

TEST(ClassicSearch, StackLowerBound) {
  // Two levels with domains of costs {0, 1, 4} and {0, 2}; suffix = [0, 0, 0] for simplicity.
  std::vector<Domain> domains(2);
  domains[0] = {{0.0, 0.0, 0, 0, 0}, {1.0, 1.0, 1, 0, 0}, {4.0, 4.0, 2, 0, 0}};
  domains[1] = {{0.0, 0.0, 0, 0, 0}, {2.0, 2.0, 1, 0, 0}};
  std::vector<std::size_t> order = {0, 1};
  std::vector<double> suffix = {0.0, 0.0, 0.0};
  std::vector<std::size_t> choice = {1, 0};
  std::vector<double> prefix = {0.0, 1.0};
  // Level 0 next state costs 4; level 1 state 1 costs 1 + 2.
  EXPECT_EQ(lower_bound_classic_stack(domains, order, suffix, choice, 1, 1, prefix), 3.0);
  // Level 1 exhausted: only level 0's next state remains.
  EXPECT_EQ(lower_bound_classic_stack(domains, order, suffix, choice, 1, 2, prefix), 4.0);
  // Level 0 is already at its last state (index 2 of 3), so no next state exists at any level and
  // the bound is kInf.
  choice = {2, 0};
  EXPECT_EQ(lower_bound_classic_stack(domains, order, suffix, choice, 1, 2, prefix), kInf);
}

TEST(ClassicSearch, SnappedFeatures) {
  const double nan = std::nan("");
  std::vector<std::size_t> order = {2, 0, 1};
  std::vector<DomainState> snap = {
      {3.0, 1.0, 0, 0, 1},  // feature 2: snapped and moved
      {0.0, 0.0, 0, 0, 1},  // feature 0: snapped but equal to x
      {nan, 1.0, 3, 1, 1},  // feature 1: NaN counts as differing
  };
  std::vector<double> x = {0.0, 5.0, 1.0};
  std::vector<double> row = {0.0, nan, 3.0};
  using Snap = std::optional<std::vector<DomainState>>;
  using Row = std::optional<std::vector<double>>;
  // NaN in the row never equals the state's NaN value.
  EXPECT_EQ(collect_snapped_features(order, Snap(snap), Row(row), x),
            (std::vector<std::uint64_t>{2}));
  // Without a row, states are compared to x in the given order: feature 0 drops out because 0
  // equals x[0], while feature 1's NaN differs from 5.
  EXPECT_EQ(collect_snapped_features(order, Snap(snap), std::nullopt, x),
            (std::vector<std::uint64_t>{2, 1}));
  // Without snapped states nothing is reported, whatever the row holds.
  EXPECT_TRUE(collect_snapped_features(order, std::nullopt, Row(row), x).empty());
}
