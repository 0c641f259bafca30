/*
 * Tests the genetic counterfactual search and its batch driver on small hand-built tree ensembles.
 * A shared Problem bundles a three-feature model, an isolation model, a constraint set, the
 * all-zero factual row and the cost settings, and its solve helper forces an unlimited time budget
 * so that results depend only on the seed and the generation rules. The tests check that returned
 * rows meet the score target, the isolation threshold and the constraints, that a seed reproduces
 * bytes across runs and across sequential and parallel modes, the stop rules, width validation,
 * ranking of NaN-cost hits, categorical candidates, and that batch results match solving each task
 * alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "constraints/constraint_set.hpp"
#include "exact/domains/cost.hpp"
#include "ga/batch.hpp"
#include "ga/genetic.hpp"
#include "ir/ensemble.hpp"

using namespace vorqel;

namespace {

// Serves both as the open upper end of a score target and as an unlimited time budget.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Tree 1: x0 < 1 ? -1 : +1.  Tree 2: x1 <= 2 ? 0 : (x2 < 0.5 ? 0.5 : -0.5).
// A score of at least 1.2 needs x0 >= 1, x1 > 2 and x2 < 0.5.
Ensemble model() {
  auto r =
      build_ensemble({0, -1, -1, 1, -1, 2, -1, -1}, {1, 0, 0, 2, 0, 0.5, 0, 0},
                     {1, 0, 0, 0, 0, 1, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 4, 0, 6, 0, 0},
                     {2, 0, 0, 5, 0, 7, 0, 0}, {0, -1, 1, 0, 0, 0, 0.5, -0.5}, {0, 3}, 0.0, 0, 3);
  // build_ensemble returns a variant, so std::get throws if the arrays were rejected, and a
  // malformed model fails the test at once instead of yielding a half-built ensemble.
  return std::move(std::get<Ensemble>(r));
}

// x0 < 3 ? +1 : -1, so an isolation threshold of 0 keeps x0 below 3.
Ensemble isolation_model(std::size_t n_features = 3) {
  auto r = build_ensemble({0, -1, -1}, {3, 0, 0}, {1, 0, 0}, {0, 0, 0}, {1, 0, 0}, {2, 0, 0},
                          {0, 1, -1}, {0}, 0.0, 0, n_features);
  return std::move(std::get<Ensemble>(r));
}

// Feature 2 is frozen, which ReturnedRowsAreValid checks by requiring row[2] to stay at its
// factual 0.
ConstraintSet constraints() {
  ConstraintSet cs;
  cs.n_features = 3;
  cs.freeze = {2};
  cs.ranges = {{1, -10.0, 4.0}};
  cs.linear.push_back({{0, 1}, {1.0, 1.0}, 0, 10.0, 0});
  return cs;
}

struct Problem {
  Ensemble ens = model();
  Ensemble iso_ens = isolation_model();
  // Points at the iso_ens member above, which must be declared first so it is built before this
  // pointer is taken; a copied Problem would still point at the source's iso_ens.
  IsolationCheck iso{&iso_ens, 0.0, std::nullopt};
  ConstraintSet cs = constraints();
  std::vector<double> x = {0.0, 0.0, 0.0};
  std::vector<double> sigma = {1.0, 1.0, 1.0};
  std::vector<double> weights = {1.0, 1.0, 1.0};
  double lam = 0.1;

  // cfg is taken by value, so overriding the time budget never leaks into the caller's config;
  // with_iso false runs the search with no isolation check at all.
  GeneticResult solve(double lo_t, double hi_t, std::optional<std::uint64_t> seed,
                      GeneticConfig cfg = {}, bool with_iso = true,
                      const std::optional<Background>& bg = std::nullopt) const {
    cfg.time_budget_s = kInf;
    return solve_genetic(ens, x, lo_t, hi_t, cs, sigma, weights, lam, bg, with_iso ? &iso : nullptr,
                         seed, cfg);
  }
};

// Compares bit patterns rather than using ==, so 0.0 versus -0.0 counts as a difference;
// reproducibility tests need exact bytes.
bool same_bytes(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

}  // namespace

// Combining both models, a valid row needs x0 in [1, 3), x1 > 2 and x2 < 0.5, while x2 itself is
// frozen at 0.
TEST(GeneticSearch, ReturnedRowsAreValid) {
  Problem p;
  const std::vector<double> bg = {2.0, 3.0, 9.0, -1.0, 1.0, 0.0};
  for (std::uint64_t seed : {0ULL, 1ULL, 42ULL, 977ULL}) {
    GeneticResult r = p.solve(1.2, kInf, seed, {}, true, Background{bg, 2});
    ASSERT_TRUE(r.x_cf) << "seed " << seed;
    const std::vector<double>& row = *r.x_cf;
    EXPECT_GE(raw_score_row(p.ens, row), 1.2);
    EXPECT_GE(raw_score_row(p.iso_ens, row), 0.0);
    FeatureBounds b = compute_feature_bounds(p.cs, p.x);
    EXPECT_TRUE(check_row(p.cs, row, p.x, b.lo, b.hi));
    EXPECT_EQ(row[2], 0.0);  // frozen
    // The isolation stump scores +1 only for x0 < 3, and the threshold 0 turns that into this
    // bound.
    EXPECT_LT(row[0], 3.0);
    EXPECT_GT(r.generations, 0u);
  }
}

// Two default runs and one sequential run share each seed; equal bytes and generation counts show
// that parallelism does not change which random draws each candidate receives.
TEST(GeneticSearch, SeedReproducesBitForBit) {
  Problem p;
  GeneticConfig sequential;
  sequential.parallel = false;
  for (std::uint64_t seed : {5ULL, 6ULL}) {
    GeneticResult a = p.solve(1.2, kInf, seed);
    GeneticResult b = p.solve(1.2, kInf, seed);
    GeneticResult c = p.solve(1.2, kInf, seed, sequential);
    ASSERT_TRUE(a.x_cf && b.x_cf && c.x_cf);
    EXPECT_TRUE(same_bytes(*a.x_cf, *b.x_cf));
    EXPECT_TRUE(same_bytes(*a.x_cf, *c.x_cf));
    EXPECT_EQ(a.generations, b.generations);
    EXPECT_EQ(a.generations, c.generations);
  }
}

// The factual row scores -1 + 0 = -1, so the targets [100, inf) can never be hit while [-2, -0.5]
// is hit by the factual row itself. In "factual already hits", one finding generation plus 7
// stalled ones gives 8; a generation cap of 0 means even the factual hit is never reported; zero
// or negative budgets still allow one generation, and a NaN budget never triggers, so the cap of
// 12 decides.
TEST(GeneticSearch, StopRules) {
  struct Case {
    const char* name;
    double lo_t, hi_t;
    std::uint64_t max_generations, stall_generations;
    double time_budget_s;
    bool found;
    std::uint64_t generations;
  };
  // The factual row scores -1 and is a fixed point of repair.
  const Case cases[] = {
      {"unreachable target stalls out", 100, kInf, 200, 5, kInf, false, 5},
      {"stall 0 stops after one generation", 100, kInf, 200, 0, kInf, false, 1},
      {"generation cap", 100, kInf, 3, 30, kInf, false, 3},
      {"factual already hits", -2, -0.5, 200, 7, kInf, true, 8},
      {"factual hits, generation cap", -2, -0.5, 4, 7, kInf, true, 4},
      {"no generations", -2, -0.5, 0, 7, kInf, false, 0},
      {"negative time budget", 100, kInf, 200, 30, -1.0, false, 1},
      {"zero time budget", 100, kInf, 200, 30, 0.0, false, 1},
      {"NaN time budget never stops", 100, kInf, 12, 30, std::nan(""), false, 12},
  };
  Problem p;
  for (const Case& c : cases) {
    GeneticConfig cfg;
    cfg.max_generations = c.max_generations;
    cfg.stall_generations = c.stall_generations;
    cfg.population = 20;
    cfg.time_budget_s = c.time_budget_s;
    // A fixed seed of 3 and a population of 20 make the expected generation counts exact.
    GeneticResult r = solve_genetic(p.ens, p.x, c.lo_t, c.hi_t, p.cs, p.sigma, p.weights, p.lam,
                                    std::nullopt, &p.iso, 3, cfg);
    EXPECT_EQ(r.x_cf.has_value(), c.found) << c.name;
    EXPECT_EQ(r.generations, c.generations) << c.name;
    if (c.found) {
      // The hit reported must be the factual row unchanged, byte for byte.
      EXPECT_TRUE(same_bytes(*r.x_cf, p.x)) << c.name;
    }
  }
}

// With every feature frozen, only the factual row can be a candidate, so a miss runs exactly the 3
// stall generations and a hit returns x itself.
TEST(GeneticSearch, NoMutableFeatureGivesFactualOrNothing) {
  Problem p;
  p.cs.freeze = {0, 1, 2};
  GeneticConfig cfg;
  cfg.stall_generations = 3;
  GeneticResult miss = p.solve(1.2, kInf, 1, cfg);
  EXPECT_FALSE(miss.x_cf);
  EXPECT_EQ(miss.generations, 3u);
  GeneticResult hit = p.solve(-2, -0.5, 1, cfg);
  ASSERT_TRUE(hit.x_cf);
  EXPECT_TRUE(same_bytes(*hit.x_cf, p.x));
}

// With a zero weight over a zero scale, any change of x1 costs 0/0 = NaN. Those hits must rank
// behind the real ones, or they hold the head of the ranking and nothing is ever taken.
TEST(GeneticSearch, NaNCostHitsDoNotBlockRealHits) {
  // A single stump on x0 with threshold 1, so the target [0.5, inf) needs x0 >= 1.
  auto r = build_ensemble({0, -1, -1}, {1, 0, 0}, {1, 0, 0}, {0, 0, 0}, {1, 0, 0}, {2, 0, 0},
                          {0, -1, 1}, {0}, 0.0, 0, 2);
  Ensemble ens = std::move(std::get<Ensemble>(r));
  ConstraintSet cs;
  cs.n_features = 2;
  // Feature 1 has scale 0 and weight 0, so any move of it costs NaN, while moving x0 has a real
  // cost.
  const std::vector<double> x = {0.0, 5.0}, sigma = {1.0, 0.0}, weights = {1.0, 0.0};
  for (std::uint64_t seed = 0; seed < 8; ++seed) {
    GeneticConfig cfg;
    cfg.time_budget_s = kInf;
    GeneticResult g =
        solve_genetic(ens, x, 0.5, kInf, cs, sigma, weights, 0.0, std::nullopt, nullptr, seed, cfg);
    ASSERT_TRUE(g.x_cf) << "seed " << seed;
    // Every seed must return a hit that leaves x1 at 5 and moves x0 to at least 1.
    EXPECT_EQ((*g.x_cf)[1], 5.0) << "seed " << seed;
    EXPECT_GE((*g.x_cf)[0], 1.0) << "seed " << seed;
  }
}

// Both oversized populations must throw bad_alloc or length_error; any other exception escapes and
// fails the test, and a normal return is reported as a failure.
TEST(GeneticSearch, SizesThatCannotBeAllocatedThrow) {
  Problem p;
  for (std::uint64_t population : {~0ULL, 1ULL << 62}) {
    GeneticConfig cfg;
    cfg.population = population;
    try {
      p.solve(1.2, kInf, 1, cfg);
      ADD_FAILURE() << "population " << population << " was accepted";
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
  }
}

// An ensemble and inputs with zero features; the error text is checked verbatim.
TEST(GeneticSearch, ZeroFeaturesIsAnInternalError) {
  auto r = build_ensemble({-1}, {0}, {0}, {0}, {0}, {0}, {1.0}, {0}, 0.0, 0, 0);
  Ensemble ens = std::move(std::get<Ensemble>(r));
  ConstraintSet cs;
  try {
    solve_genetic(ens, {}, 0, 1, cs, {}, {}, 0, std::nullopt, nullptr, 1, {});
    ADD_FAILURE();
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "attempt to divide by zero");
  }
}

// The expected width comes from the ensemble (3). An absent optional length is not checked; the
// second case also expects mismatched sigma (5) and weights (4) lengths to pass when x_len is
// absent.
TEST(GeneticSearch, WidthChecks) {
  Ensemble ens = model();
  Ensemble narrow = isolation_model(2);
  Ensemble same = isolation_model(3);
  ConstraintSet cs3 = constraints(), cs4 = constraints();
  cs4.n_features = 4;
  struct Case {
    std::optional<std::size_t> x_len;
    std::size_t sigma_len, weights_len;
    std::optional<std::size_t> bg_cols;
    const Ensemble* iso;
    const char* error;  // nullptr: accepted
    // Left null, the case uses cs3, whose width matches the ensemble.
    const ConstraintSet* cs = nullptr;
  };
  const Case cases[] = {
      {3, 3, 3, std::nullopt, nullptr, nullptr},
      {std::nullopt, 5, 4, 3, &same, nullptr},
      {4, 3, 3, std::nullopt, nullptr, "expected 3 features, got 4"},
      {2, 3, 3, std::nullopt, nullptr, "expected 3 features, got 2"},
      {3, 2, 3, std::nullopt, nullptr, "expected 3 features, got 2"},
      {3, 3, 1, std::nullopt, nullptr, "expected 3 features, got 1"},
      {3, 3, 3, 5, nullptr, "expected 3 features, got 5"},
      {3, 3, 3, std::nullopt, &narrow, "expected 3 features, got 2"},
      {3, 3, 3, std::nullopt, nullptr, "expected 3 features, got 4", &cs4},
  };
  for (const Case& c : cases) {
    auto e = check_genetic_widths(ens, c.cs ? *c.cs : cs3, c.x_len, c.sigma_len, c.weights_len,
                                  c.bg_cols, c.iso);
    if (c.error == nullptr) {
      EXPECT_FALSE(e);
    } else {
      ASSERT_TRUE(e);
      EXPECT_EQ(e->text, c.error);
    }
  }
}

// rows holds two factual rows of width 3, and the 600 tasks alternate between them with seeds
// cycling through 0 to 6.
TEST(GeneticBatch, ChunksProbesAndTaskOrder) {
  Problem p;
  const std::vector<double> rows = {0.0, 0.0, 0.0, 0.5, 1.0, 0.0};
  BatchInputs in;
  in.ensemble = &p.ens;
  in.constraints = &p.cs;
  in.x_rows = rows;
  in.width = 3;
  in.lo_t = 1.2;
  in.hi_t = kInf;
  in.sigma = p.sigma;
  in.weights = p.weights;
  in.lam = p.lam;
  in.isolation = &p.iso;
  in.config.population = 12;
  in.config.max_generations = 4;
  in.config.time_budget_s = kInf;
  in.config.parallel = false;
  std::vector<BatchTask> tasks;
  for (std::uint64_t j = 0; j < 600; ++j) tasks.push_back({j % 2, j % 7});

  // Counts the probes; says stop at probe number `stop_at` (0: never).
  struct Probe {
    int calls = 0;
    int stop_at = 0;
    // A static function plus a void* context fits InterruptCheck's pair of callback and state.
    static bool ask(void* self) {
      auto* p = static_cast<Probe*>(self);
      // calls is incremented before the compare, so with stop_at 0 the probe never asks to stop;
      // otherwise it stops exactly on probe number stop_at.
      return ++p->calls == p->stop_at;
    }
  } probe;
  InterruptCheck check{Probe::ask, &probe};
  auto all = solve_batch_tasks(in, tasks, check);
  ASSERT_TRUE(all);
  EXPECT_EQ(probe.calls, 3);
  ASSERT_EQ(all->size(), 600u);
  std::size_t found = 0;
  for (const GeneticResult& r : *all) found += r.x_cf.has_value();
  EXPECT_GT(found, 0u);
  // First, middle and last tasks are re-solved alone with parallel on; matching results show that
  // a task's outcome depends only on its row and seed, not on batching or threading.
  for (std::size_t j : {0u, 299u, 599u}) {
    std::vector<double> x(rows.begin() + 3 * tasks[j].row, rows.begin() + 3 * tasks[j].row + 3);
    GeneticConfig cfg = in.config;
    cfg.parallel = true;
    GeneticResult alone = solve_genetic(p.ens, x, in.lo_t, in.hi_t, p.cs, p.sigma, p.weights, p.lam,
                                        std::nullopt, &p.iso, tasks[j].seed, cfg);
    EXPECT_EQ((*all)[j].x_cf.has_value(), alone.x_cf.has_value()) << j;
    if (alone.x_cf) {
      EXPECT_TRUE(same_bytes(*(*all)[j].x_cf, *alone.x_cf)) << j;
    }
    EXPECT_EQ((*all)[j].generations, alone.generations) << j;
  }

  // Stopping at the second probe makes the whole batch return nothing, and no third probe is made.
  probe = Probe{0, 2};
  EXPECT_FALSE(solve_batch_tasks(in, tasks, check));
  EXPECT_EQ(probe.calls, 2);
  // An empty task list returns an empty result without probing, so stop_at 1 never fires.
  probe = Probe{0, 1};
  auto none = solve_batch_tasks(in, {}, check);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(probe.calls, 0);
}

// One categorical feature of four codes; codes 1 and 3 score +1, codes 0 and 2 score -1, so its
// blocks are [0, 2] and [1, 3]. The candidates are one code per block (the first one the allowed
// set admits) plus the factual code; among equally cheap hits the earliest variant wins.
TEST(GeneticSearch, CategoricalCandidatesFollowBlocksAndAllowedCodes) {
  auto built = build_ensemble({0, -1, -1}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {2, 0, 0},
                              {0, 1, -1}, {0}, 0.0, 0, 1);
  auto with_sets = attach_category_sets(std::move(std::get<Ensemble>(built)), {0, -1, -1}, {0, 1},
                                        {0b1010}, {4});
  ASSERT_FALSE(is_error(with_sets));
  const Ensemble& ens = std::get<Ensemble>(with_sets);
  struct Case {
    const char* name;
    double factual;
    std::vector<std::uint64_t> allowed;  // empty: no allowed-codes record
    double expected;
  };
  const Case cases[] = {
      {"first code of each block", 2.0, {}, 1.0},
      {"first allowed code of each block", 0.0, {0b1001}, 3.0},
  };
  for (const Case& c : cases) {
    ConstraintSet cs;
    cs.n_features = 1;
    // An empty allowed list adds no record, so every code is admitted.
    if (!c.allowed.empty()) cs.allowed_categories.push_back({0, c.allowed});
    const std::vector<double> x = {c.factual}, ones = {1.0};
    // Both factual codes score -1, so a hit must come from the +1 block; seeds 0 to 3 must all
    // pick the same code.
    for (std::uint64_t seed = 0; seed < 4; ++seed) {
      GeneticConfig cfg;
      cfg.time_budget_s = kInf;
      GeneticResult r =
          solve_genetic(ens, x, 0.5, kInf, cs, ones, ones, 0.0, std::nullopt, nullptr, seed, cfg);
      ASSERT_TRUE(r.x_cf) << c.name;
      EXPECT_EQ((*r.x_cf)[0], c.expected) << c.name << " seed " << seed;
    }
  }
}
