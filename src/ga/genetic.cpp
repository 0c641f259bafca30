// One generation scores, checks and (for hits) costs every row, ranks them by (tier, objective),
// keeps the best hit, and breeds the next population from the ranking. The ranked population is
// never copied: elites and parents are read through the order array, which gives the same rows
// at half the memory of a ranked copy. Two population buffers are swapped between generations
// so that breeding allocates nothing once they have grown.
#include "ga/genetic.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "cells/partition.hpp"
#include "exact/domains/cost.hpp"
#include "ga/rng.hpp"
#include "support/bitset.hpp"
#include "support/clock.hpp"
#include "support/float_util.hpp"

namespace vorqel {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Per-feature working data of one search.
struct Features {
  std::size_t n = 0;
  std::vector<std::uint8_t> fixed;              // per feature
  std::vector<std::size_t> mutable_list;        // ascending features that may change
  std::vector<std::size_t> fixed_list;          // the others, ascending
  std::vector<std::uint8_t> may_go_missing;     // per feature
  std::vector<std::uint8_t> categorical;        // per feature: model cardinality non-zero
  std::vector<MissingMoveCost> moves;           // per feature: first missing-move record naming it
  std::vector<double> x;                        // per feature: the factual value
  std::vector<double> x0;                       // per feature: factual value, NaN read as 0.0
  std::vector<std::vector<double>> candidates;  // per feature; empty when fixed
};

std::vector<double> categorical_candidates(const FeatureBlocks& blocks, const AllowedCategories* a,
                                           double factual) {
  std::vector<double> out;
  for (const CategoryBlock& block : blocks) {
    if (a == nullptr) {
      if (!block.empty()) out.push_back(static_cast<double>(block.front()));
      continue;
    }
    for (std::uint32_t code : block) {
      if (test_bit(a->words, code)) {
        out.push_back(static_cast<double>(code));
        break;
      }
    }
  }
  if (std::isnan(factual)) return out;
  if (a != nullptr) {
    std::uint64_t code;
    if (!std::isfinite(factual) || !category_code(factual, code) || !test_bit(a->words, code))
      return out;
  }
  if (std::find(out.begin(), out.end(), factual) == out.end()) out.push_back(factual);
  return out;
}

Features prepare_features(const Ensemble& ensemble, std::span<const double> x,
                          const ConstraintSet& cs) {
  Features fs;
  const std::size_t n = ensemble.n_features;
  fs.n = n;
  if (x.size() < n) throw_index_error(x.size(), x.size());
  fs.x.assign(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n));

  const FeatureBounds bounds = compute_feature_bounds(cs, x);
  std::vector<std::uint8_t> has_move(n, 0);
  fs.moves.assign(n, MissingMoveCost{});
  for (const MissingMove& mv : cs.missing_moves) {
    if (mv.idx < n && !has_move[mv.idx]) {
      has_move[mv.idx] = 1;
      fs.moves[mv.idx] = MissingMoveCost{mv.to, mv.from};
    }
  }
  fs.fixed.assign(n, 0);
  fs.may_go_missing.assign(n, 0);
  fs.x0.assign(n, 0.0);
  for (std::size_t f = 0; f < n; ++f) {
    const bool frozen = at_checked(bounds.frozen, f) != 0;
    fs.fixed[f] = frozen || (std::isnan(fs.x[f]) && !has_move[f]);
    (fs.fixed[f] ? fs.fixed_list : fs.mutable_list).push_back(f);
    fs.may_go_missing[f] = has_move[f] && !fs.fixed[f];
    fs.x0[f] = std::isnan(fs.x[f]) ? 0.0 : fs.x[f];
  }

  init_cell_partitions_once(ensemble);
  init_category_blocks_once(ensemble);
  const auto& cells = cell_partitions(ensemble);
  const auto& blocks = category_blocks(ensemble);
  fs.categorical.assign(n, 0);
  for (std::size_t f = 0; f < n; ++f) fs.categorical[f] = at_checked(ensemble.cardinality, f) != 0;

  fs.candidates.assign(n, {});
  for (std::size_t f = 0; f < n; ++f) {
    if (fs.fixed[f]) continue;
    if (fs.categorical[f]) {
      const AllowedCategories* a = nullptr;
      for (const AllowedCategories& rec : cs.allowed_categories) {
        if (rec.idx == f) {
          a = &rec;
          break;
        }
      }
      fs.candidates[f] = categorical_candidates(at_checked(blocks, f), a, fs.x[f]);
    } else {
      const CellPartition& part = at_checked(cells, f);
      auto& out = fs.candidates[f];
      out.reserve(part.size());
      for (const Cell& cell : part) out.push_back(clamp_into_cell(cell, fs.x0[f]));
    }
  }
  return fs;
}

// Appends one row: a copy of the factual row.
double* append_factual(std::vector<double>& pop, const Features& fs) {
  const std::size_t at = pop.size();
  pop.insert(pop.end(), fs.x.begin(), fs.x.end());
  return pop.data() + at;
}

void reset_fixed(std::span<double> pop, const Features& fs) {
  if (fs.n == 0 || fs.fixed_list.empty()) return;
  for (std::size_t base = 0; base + fs.n <= pop.size(); base += fs.n) {
    for (std::size_t f : fs.fixed_list) pop[base + f] = fs.x[f];
  }
}

double mutate(GeneticRng& rng, const Features& fs, std::span<const double> sigma, std::size_t f,
              double current) {
  return mutate_gene(rng, current, fs.candidates[f], at_checked(sigma, f), fs.may_go_missing[f],
                     fs.categorical[f]);
}

// The search's fixed rules, one number each.
constexpr std::size_t kMaxBackgroundRows = 20;  // background mixes in the initial population
constexpr double kTakeBackground = 0.5;         // chance that a mix takes a background value
constexpr std::uint64_t kMinRandomRows = 10;    // random mutants, however full the population
constexpr std::uint64_t kEliteShare = 8;        // elites are population / 8 ...
constexpr std::uint64_t kMinElites = 4;         // ... but at least 4
constexpr std::size_t kMinParents = 2;          // parents are the better half, but at least 2
constexpr double kMutate = 0.15;                // chance that a child's mutable feature mutates
constexpr double kBackToFactual = 0.30;         // else, below this, it goes back to x's value
// An infinite distance from the target (an infinite score) is capped, so that every miss has a
// finite objective.
constexpr double kMissCap = 1e18;
// A hit becomes the best only when cheaper by more than 1e-12, so that rounding noise between
// equal rows does not reset the stall count.
constexpr double kImprovement = 1e-12;

// Hits rank before feasible misses, and those before infeasible rows.
enum Tier : std::uint8_t { kHit = 0, kFeasibleMiss = 1, kInfeasible = 2 };

// The single-feature variants: per mutable feature one row per candidate, and one with the
// feature missing when it may go missing.
std::size_t variant_count(const Features& fs) {
  std::size_t variants = 0;
  for (std::size_t f : fs.mutable_list) {
    variants = checked_add(variants, fs.candidates[f].size() + fs.may_go_missing[f]);
  }
  return variants;
}

void append_variants(std::vector<double>& pop, const Features& fs) {
  for (std::size_t f : fs.mutable_list) {
    for (double c : fs.candidates[f]) append_factual(pop, fs)[f] = c;
    if (fs.may_go_missing[f]) append_factual(pop, fs)[f] = kNaN;
  }
}

// `rows` copies of x, each mixed with one background row drawn with replacement: a coin per
// mutable feature says whether it takes that row's value.
void append_background_mixes(GeneticRng& rng, std::vector<double>& pop, const Features& fs,
                             const Background& background, std::size_t rows) {
  for (std::size_t k = 0; k < rows; ++k) {
    const std::size_t i = uniform_index(rng, 0, background.n_rows);
    double* row = append_factual(pop, fs);
    for (std::size_t f : fs.mutable_list) {
      if (uniform_unit(rng) < kTakeBackground) {
        row[f] = at_checked(background.data, checked_add(checked_mul(i, fs.n), f));
      }
    }
  }
}

// `rows` copies of x, each with a random number k of distinct mutable features (the first k of
// a partly shuffled list) mutated from x.
void append_random_mutants(GeneticRng& rng, std::vector<double>& pop, const Features& fs,
                           std::span<const double> sigma, std::size_t rows) {
  const std::size_t m = fs.mutable_list.size();
  std::vector<std::size_t> order(m);
  for (std::size_t k = 0; k < rows; ++k) {
    double* row = append_factual(pop, fs);
    if (m == 0) continue;
    const std::size_t take = uniform_index(rng, 1, m + 1);
    std::copy(fs.mutable_list.begin(), fs.mutable_list.end(), order.begin());
    for (std::size_t j = 0; j < take; ++j) std::swap(order[j], order[uniform_index(rng, j, m)]);
    for (std::size_t j = 0; j < take; ++j) {
      const std::size_t f = order[j];
      row[f] = mutate(rng, fs, sigma, f, fs.x[f]);
    }
  }
}

// The initial population, repaired, with fixed features put back: x, its variants, the
// background mixes, then random mutants up to the population size.
std::vector<double> initial_population(GeneticRng& rng, const Features& fs, const ConstraintSet& cs,
                                       std::span<const double> sigma,
                                       const std::optional<Background>& background,
                                       const GeneticConfig& config) {
  const std::size_t n = fs.n;
  const std::size_t b = background ? background->n_rows : 0;
  const std::size_t bg_rows = std::min<std::size_t>(b, kMaxBackgroundRows);
  const std::size_t before_random = checked_add(checked_add(1, variant_count(fs)), bg_rows);
  const std::uint64_t pop_target = config.population;
  const std::uint64_t room = before_random >= pop_target ? 0 : pop_target - before_random;
  const std::size_t random_rows = std::max<std::uint64_t>(room, kMinRandomRows);
  std::vector<double> pop;
  if (n != 0) pop.reserve(checked_mul(checked_add(before_random, random_rows), n));

  append_factual(pop, fs);
  append_variants(pop, fs);
  if (bg_rows != 0) append_background_mixes(rng, pop, fs, *background, bg_rows);
  if (n == 0) throw InternalError("attempt to divide by zero");
  append_random_mutants(rng, pop, fs, sigma, random_rows);
  repair_rows(cs, pop, fs.x, config.parallel);
  reset_fixed(pop, fs);
  return pop;
}

// unit_of(o) < c exactly when (o >> 11) < units_below(c): the draw is (o >> 11) * 2^-53, and
// c * 2^53 is exact.
constexpr std::uint64_t units_below(double c) {
  const double scaled = c * 0x1p53;
  auto n = static_cast<std::uint64_t>(scaled);
  return static_cast<double>(n) < scaled ? n + 1 : n;
}
constexpr std::uint64_t kUnitBelowMutate = units_below(kMutate);
constexpr std::uint64_t kUnitBelowBack = units_below(kBackToFactual);
static_assert(kUnitBelowMutate == 1351079888211149);

// The change cost of a hit. An unchanged feature adds +0.0, which leaves the sum as it is (the
// sum is never -0.0), so fixed features, which always hold x's value, are left out, and the
// term of a numeric pair is masked to +0.0 on equality rather than branched around.
double hit_cost(const Features& fs, const double* row, std::span<const double> weights,
                std::span<const double> sigma, double lam) {
  double cost = 0.0;
  for (std::size_t f : fs.mutable_list) {
    const double v = fs.x[f];
    const double c = row[f];
    const double w = at_checked(weights, f);
    const double s = at_checked(sigma, f);
    if (std::isnan(v) || std::isnan(c)) {
      cost += feature_change_cost(v, c, w, s, lam, fs.moves[f], fs.categorical[f]);
      continue;
    }
    const double d = fs.categorical[f] ? 1.0 : std::fabs(c - v);
    const std::uint64_t changed = -static_cast<std::uint64_t>(c != v);
    cost += std::bit_cast<double>(std::bit_cast<std::uint64_t>((d * w) / s + lam) & changed);
  }
  return cost;
}

// A miss's objective: its score's distance from the target, a NaN difference counting as 0.
double miss_objective(double s, double lo_t, double hi_t) {
  const double above = s - hi_t;
  const double below = lo_t - s;
  const double miss = (above > 0 ? above : 0.0) + (below > 0 ? below : 0.0);
  return miss >= kInf ? kMissCap : miss;
}

// Hits before feasible misses before infeasible rows; inside a tier by objective in IEEE total
// order, except that every NaN ranks after every number whatever its sign, so a hit of NaN cost
// cannot sit at the head and hide the real hits behind it.
std::int64_t objective_key(double v) {
  return total_order_key(std::isnan(v) ? std::fabs(v) : v);
}

// What the steps of one search read and never change.
struct Problem {
  const Ensemble& ensemble;
  const ConstraintSet& constraints;
  const IsolationCheck* isolation;  // nullptr without an isolation check
  double lo_t, hi_t;                // the target of the raw score
  std::span<const double> sigma, weights;
  double lam;
  const Features& fs;
  bool parallel;  // row-wise work on the pool
};

struct Evaluation {
  std::uint8_t tier;
  double objective;
  std::int64_t key;
};

// The evaluation of one population: per row its tier, its objective and that objective's
// ranking key, and the ranking. The first `reused` rows are elites that came through repair bit
// for bit unchanged; their evaluation (a pure function of the row) is carried over instead of
// being recomputed.
struct Ranking {
  std::vector<std::uint8_t> tier;
  std::vector<double> objective;
  std::vector<std::int64_t> key;
  std::vector<std::size_t> order;  // row indices, best first
  std::size_t reused = 0;
  std::vector<Evaluation> carried;  // scratch of carry_unchanged_elites
};

// Whether each of `count` rows passes the constraints and, with an isolation check, has an
// isolation score of at least min_total_path (a NaN score fails).
std::vector<std::uint8_t> feasible_rows(const Problem& p, std::span<const double> rows,
                                        std::size_t count) {
  std::vector<std::uint8_t> feasible = check_rows(p.constraints, rows, count, p.fs.x, p.parallel);
  if (p.isolation != nullptr) {
    const std::vector<double> iso =
        raw_score_rows(*p.isolation->if_ensemble, rows, count, p.parallel);
    for (std::size_t r = 0; r < count; ++r) {
      if (!(iso[r] >= p.isolation->min_total_path)) feasible[r] = 0;
    }
  }
  return feasible;
}

// Scores, checks and rates the rows after the carried-over ones: a hit is rated by its change
// cost, a miss by its distance from the target.
void evaluate_fresh_rows(const Problem& p, std::span<const double> pop, Ranking& rk) {
  const std::size_t n_f = p.fs.n;
  const std::size_t n = pop.size() / n_f;
  const std::size_t fresh = n - rk.reused;
  const std::span<const double> rows = pop.subspan(rk.reused * n_f);
  const std::vector<double> score = raw_score_rows(p.ensemble, rows, fresh, p.parallel);
  const std::vector<std::uint8_t> feasible = feasible_rows(p, rows, fresh);
  rk.tier.resize(n);
  rk.objective.resize(n);
  rk.key.resize(n);
  for (std::size_t i = 0; i < fresh; ++i) {
    const std::size_t r = rk.reused + i;
    const double s = score[i];
    const bool hit = feasible[i] && p.lo_t <= s && s <= p.hi_t;
    rk.tier[r] = hit ? kHit : (feasible[i] ? kFeasibleMiss : kInfeasible);
    rk.objective[r] = hit ? hit_cost(p.fs, pop.data() + r * n_f, p.weights, p.sigma, p.lam)
                          : miss_objective(s, p.lo_t, p.hi_t);
    rk.key[r] = objective_key(rk.objective[r]);
  }
}

// The ranking order: a stable sort by (tier, objective key), so that ties keep population order.
void rank_rows(Ranking& rk) {
  rk.order.resize(rk.tier.size());
  for (std::size_t r = 0; r < rk.order.size(); ++r) rk.order[r] = r;
  std::stable_sort(rk.order.begin(), rk.order.end(), [&](std::size_t a, std::size_t b) {
    if (rk.tier[a] != rk.tier[b]) return rk.tier[a] < rk.tier[b];
    return rk.key[a] < rk.key[b];
  });
}

// Takes the head of the ranking as the best row when it is a hit that improves on `best` (a
// NaN or infinite cost never does). True when it did.
bool take_improving_head(const Ranking& rk, std::span<const double> pop, std::size_t n_f,
                         double& best, std::optional<std::vector<double>>& best_row) {
  const std::size_t r0 = rk.order[0];
  if (rk.tier[r0] != kHit || !(best - kImprovement > rk.objective[r0])) return false;
  const double* row = pop.data() + r0 * n_f;
  best_row.emplace(row, row + n_f);
  best = rk.objective[r0];
  return true;
}

// How many rows each bred generation aims at: the elites, then the children.
struct BreedSizes {
  std::uint64_t elites;
  std::uint64_t children;
};

BreedSizes breed_sizes(std::uint64_t population) {
  const std::uint64_t elites = std::max<std::uint64_t>(population / kEliteShare, kMinElites);
  return {elites, population > elites ? population - elites : 0};
}

// A child of parents a and b: each feature from a or b by a fair coin, then each mutable
// feature mutated, set back to x's value or kept. `coins` holds one output per feature.
void make_child(GeneticRng& rng, const Features& fs, std::span<const double> sigma,
                const double* pa, const double* pb, double* child, std::span<std::uint64_t> coins) {
  // A coin per feature, applied by a mask: a branch on it would fail half the time.
  fill_outputs(rng, coins);
  // unit_of(o) < 0.5 exactly when the top bit of o is clear: a's value then, else b's.
  for (std::size_t k = 0; k < fs.n; ++k) {
    const std::uint64_t take_b = -(coins[k] >> 63);
    child[k] = std::bit_cast<double>((std::bit_cast<std::uint64_t>(pa[k]) & ~take_b) |
                                     (std::bit_cast<std::uint64_t>(pb[k]) & take_b));
  }
  for (std::size_t f : fs.mutable_list) {
    const std::uint64_t u53 = next_output(rng) >> 11;  // the unit draw, times 2^53
    if (u53 < kUnitBelowMutate) {
      child[f] = mutate(rng, fs, sigma, f, child[f]);
      continue;
    }
    // Back to x by a mask, not a branch that fails about one time in six.
    const std::uint64_t back = -static_cast<std::uint64_t>(u53 < kUnitBelowBack);
    const std::uint64_t bits = (std::bit_cast<std::uint64_t>(fs.x[f]) & back) |
                               (std::bit_cast<std::uint64_t>(child[f]) & ~back);
    child[f] = std::bit_cast<double>(bits);
  }
}

// The next population, unrepaired, into `next`: the best ranked rows as elites, then children
// of parents drawn from the better part of the ranking. Returns the number of elites.
std::size_t breed(GeneticRng& rng, const Features& fs, std::span<const double> sigma,
                  std::span<const double> pop, std::span<const std::size_t> order,
                  const BreedSizes& sizes, std::vector<double>& next,
                  std::vector<std::uint64_t>& coins) {
  const std::size_t n_f = fs.n;
  const std::size_t n = order.size();
  const std::size_t elites = std::min<std::uint64_t>(n, sizes.elites);
  const std::size_t parents = std::max<std::size_t>(n / 2, kMinParents);
  if (parents > n) throw InternalError("parent pool larger than the population");
  const std::size_t rows = checked_add(elites, sizes.children);
  next.clear();
  next.reserve(checked_mul(rows, n_f));
  for (std::size_t e = 0; e < elites; ++e) {
    const double* row = pop.data() + order[e] * n_f;
    next.insert(next.end(), row, row + n_f);
  }
  for (std::size_t c = elites; c < rows; ++c) {
    const double* pa = pop.data() + order[uniform_index(rng, 0, parents)] * n_f;
    const double* pb = pop.data() + order[uniform_index(rng, 0, parents)] * n_f;
    const std::size_t at = next.size();
    next.resize(at + n_f);
    make_child(rng, fs, sigma, pa, pb, next.data() + at, coins);
  }
  return elites;
}

// Counts the leading elites of `next` that repair left bit for bit as they were in `pop`, and
// moves their evaluations to their new slots (through `carried`: a source slot may be the
// destination of an earlier elite).
void carry_unchanged_elites(std::span<const double> next, std::span<const double> pop,
                            std::size_t elites, std::size_t n_f, Ranking& rk) {
  rk.reused = 0;
  while (rk.reused < elites &&
         std::memcmp(next.data() + rk.reused * n_f, pop.data() + rk.order[rk.reused] * n_f,
                     n_f * sizeof(double)) == 0) {
    ++rk.reused;
  }
  rk.carried.clear();
  for (std::size_t e = 0; e < rk.reused; ++e) {
    const std::size_t from = rk.order[e];
    rk.carried.push_back({rk.tier[from], rk.objective[from], rk.key[from]});
  }
  for (std::size_t e = 0; e < rk.reused; ++e) {
    rk.tier[e] = rk.carried[e].tier;
    rk.objective[e] = rk.carried[e].objective;
    rk.key[e] = rk.carried[e].key;
  }
}

}  // namespace

GeneticResult solve_genetic(const Ensemble& ensemble, std::span<const double> x, double lo_t,
                            double hi_t, const ConstraintSet& constraints,
                            std::span<const double> sigma, std::span<const double> weights,
                            double lam, const std::optional<Background>& background,
                            const IsolationCheck* isolation, std::optional<std::uint64_t> seed,
                            const GeneticConfig& config) {
  GeneticRng rng = seed ? rng_from_seed(*seed) : rng_from_thread();
  const Features fs = prepare_features(ensemble, x, constraints);
  const Problem problem{ensemble, constraints, isolation, lo_t, hi_t,
                        sigma,    weights,     lam,       fs,   config.parallel};
  std::vector<double> pop = initial_population(rng, fs, constraints, sigma, background, config);
  const TimeBudget time_budget(SearchClock::now(), config.time_budget_s);
  const BreedSizes sizes = breed_sizes(config.population);

  GeneticResult result;
  double best = kInf;
  std::uint64_t stall = 0;
  Ranking ranking;
  std::vector<double> next;  // the bred population; swapped with `pop` each generation
  std::vector<std::uint64_t> coins(fs.n);
  while (result.generations < config.max_generations) {
    evaluate_fresh_rows(problem, pop, ranking);
    rank_rows(ranking);
    stall = take_improving_head(ranking, pop, fs.n, best, result.x_cf) ? 0 : stall + 1;
    ++result.generations;
    if (stall >= config.stall_generations) break;
    if (time_budget.exceeded()) break;
    // Breeding after the last allowed generation would never be scored.
    if (result.generations >= config.max_generations) break;
    const std::size_t elites = breed(rng, fs, sigma, pop, ranking.order, sizes, next, coins);
    repair_rows(constraints, next, fs.x, config.parallel);
    reset_fixed(next, fs);
    carry_unchanged_elites(next, pop, elites, fs.n, ranking);
    pop.swap(next);
  }
  return result;
}

std::optional<ErrorText> check_genetic_widths(const Ensemble& ensemble,
                                              const ConstraintSet& constraints,
                                              std::optional<std::size_t> x_len,
                                              std::size_t sigma_len, std::size_t weights_len,
                                              std::optional<std::size_t> background_cols,
                                              const Ensemble* isolation) {
  const std::size_t n = ensemble.n_features;
  auto mismatch = [n](std::size_t got) {
    return ErrorText{"expected " + std::to_string(n) + " features, got " + std::to_string(got)};
  };
  if (constraints.n_features != n) return mismatch(constraints.n_features);
  if (x_len && *x_len != n) return mismatch(*x_len);
  if (sigma_len < n) return mismatch(sigma_len);
  if (weights_len < n) return mismatch(weights_len);
  if (background_cols && *background_cols != n) return mismatch(*background_cols);
  if (isolation != nullptr && isolation->n_features != n) return mismatch(isolation->n_features);
  return std::nullopt;
}

}  // namespace vorqel
