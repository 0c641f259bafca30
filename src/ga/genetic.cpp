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

// The initial population, repaired, with fixed features put back.
std::vector<double> initial_population(GeneticRng& rng, const Features& fs, const ConstraintSet& cs,
                                       std::span<const double> sigma,
                                       const std::optional<Background>& background,
                                       const GeneticConfig& config) {
  const std::size_t n = fs.n;
  const std::size_t m = fs.mutable_list.size();
  const std::size_t b = background ? background->n_rows : 0;
  const std::size_t bg_rows = std::min<std::size_t>(b, 20);

  std::size_t variants = 0;
  for (std::size_t f : fs.mutable_list) {
    variants = checked_add(variants, fs.candidates[f].size() + fs.may_go_missing[f]);
  }
  const std::size_t before_random = checked_add(checked_add(1, variants), bg_rows);
  const std::uint64_t pop_target = config.population;
  const std::uint64_t room = before_random >= pop_target ? 0 : pop_target - before_random;
  const std::size_t random_rows = std::max<std::uint64_t>(room, 10);
  std::vector<double> pop;
  if (n != 0) pop.reserve(checked_mul(checked_add(before_random, random_rows), n));

  append_factual(pop, fs);
  for (std::size_t f : fs.mutable_list) {
    for (double c : fs.candidates[f]) append_factual(pop, fs)[f] = c;
    if (fs.may_go_missing[f]) append_factual(pop, fs)[f] = kNaN;
  }
  for (std::size_t k = 0; k < bg_rows; ++k) {
    const std::size_t i = uniform_index(rng, 0, b);
    double* row = append_factual(pop, fs);
    for (std::size_t f : fs.mutable_list) {
      if (uniform_unit(rng) < 0.5) {
        row[f] = at_checked(background->data, checked_add(checked_mul(i, n), f));
      }
    }
  }
  if (n == 0) throw InternalError("attempt to divide by zero");
  std::vector<std::size_t> order(m);
  for (std::size_t k = 0; k < random_rows; ++k) {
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
constexpr std::uint64_t kUnitBelow015 = units_below(0.15);
constexpr std::uint64_t kUnitBelow030 = units_below(0.30);
static_assert(kUnitBelow015 == 1351079888211149);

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

// Hits before feasible misses before infeasible rows; inside a tier by objective in IEEE total
// order, except that every NaN ranks after every number whatever its sign, so a hit of NaN cost
// cannot sit at the head and hide the real hits behind it.
std::int64_t objective_key(double v) {
  return total_order_key(std::isnan(v) ? std::fabs(v) : v);
}

// The evaluations of rows order[0 .. count), moved to slots 0 .. count through `scratch`
// (a source slot may be a destination of an earlier elite).
struct Evaluation {
  std::uint8_t tier;
  double objective;
  std::int64_t key;
};

void carry_evaluations(std::span<const std::size_t> order, std::size_t count,
                       std::vector<std::uint8_t>& tier, std::vector<double>& objective,
                       std::vector<std::int64_t>& key, std::vector<Evaluation>& scratch) {
  scratch.clear();
  for (std::size_t e = 0; e < count; ++e) {
    const std::size_t from = order[e];
    scratch.push_back({tier[from], objective[from], key[from]});
  }
  for (std::size_t e = 0; e < count; ++e) {
    tier[e] = scratch[e].tier;
    objective[e] = scratch[e].objective;
    key[e] = scratch[e].key;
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
  const std::size_t n_f = fs.n;
  const std::size_t m = fs.mutable_list.size();

  std::vector<double> pop = initial_population(rng, fs, constraints, sigma, background, config);
  const TimeBudget time_budget(SearchClock::now(), config.time_budget_s);

  const std::uint64_t elite_target = std::max<std::uint64_t>(config.population / 8, 4);
  const std::uint64_t children =
      config.population > elite_target ? config.population - elite_target : 0;

  GeneticResult result;
  double best = kInf;
  std::uint64_t stall = 0;
  std::vector<double> next;
  // Per row of the population: whether it hits, is a feasible miss or is infeasible, its
  // objective and that objective's ranking key.
  std::vector<std::uint8_t> tier;
  std::vector<double> objective;
  std::vector<std::int64_t> key;
  std::vector<std::size_t> order;
  // The first `reused` rows are elites that came through repair bit for bit unchanged; their
  // evaluation (a pure function of the row) is carried over instead of being recomputed.
  std::size_t reused = 0;
  std::vector<Evaluation> carried;
  std::vector<std::uint64_t> crossover_bits(n_f);  // one output per feature of a child

  while (result.generations < config.max_generations) {
    const std::size_t n = pop.size() / n_f;
    const std::size_t fresh = n - reused;
    const std::span<const double> fresh_rows = std::span<const double>(pop).subspan(reused * n_f);
    const std::vector<double> score = raw_score_rows(ensemble, fresh_rows, fresh, config.parallel);
    std::vector<std::uint8_t> feasible =
        check_rows(constraints, fresh_rows, fresh, fs.x, config.parallel);
    if (isolation != nullptr) {
      const std::vector<double> iso =
          raw_score_rows(*isolation->if_ensemble, fresh_rows, fresh, config.parallel);
      for (std::size_t r = 0; r < fresh; ++r) {
        if (!(iso[r] >= isolation->min_total_path)) feasible[r] = 0;
      }
    }

    tier.resize(n);
    objective.resize(n);
    key.resize(n);
    for (std::size_t i = 0; i < fresh; ++i) {
      const std::size_t r = reused + i;
      const double s = score[i];
      const bool hit = feasible[i] && lo_t <= s && s <= hi_t;
      tier[r] = hit ? 0 : (feasible[i] ? 1 : 2);
      if (hit) {
        objective[r] = hit_cost(fs, pop.data() + r * n_f, weights, sigma, lam);
      } else {
        const double above = s - hi_t;
        const double below = lo_t - s;
        double miss = (above > 0 ? above : 0.0) + (below > 0 ? below : 0.0);
        if (miss >= kInf) miss = 1e18;
        objective[r] = miss;
      }
      key[r] = objective_key(objective[r]);
    }
    order.resize(n);
    for (std::size_t r = 0; r < n; ++r) order[r] = r;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      if (tier[a] != tier[b]) return tier[a] < tier[b];
      return key[a] < key[b];
    });

    const std::size_t r0 = order[0];
    if (tier[r0] == 0 && best + (-1e-12) > objective[r0]) {
      const double* row = pop.data() + r0 * n_f;
      result.x_cf.emplace(row, row + n_f);
      best = objective[r0];
      stall = 0;
    } else {
      ++stall;
    }
    ++result.generations;
    if (stall >= config.stall_generations) break;
    if (time_budget.exceeded()) break;
    // Breeding after the last allowed generation would never be scored.
    if (result.generations >= config.max_generations) break;

    const std::size_t elites = std::min<std::uint64_t>(n, elite_target);
    const std::size_t parents = std::max<std::size_t>(n / 2, 2);
    if (parents > n) throw InternalError("parent pool larger than the population");
    const std::size_t rows = checked_add(elites, children);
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
      double* child = next.data() + at;
      // A coin per feature, applied by a mask: a branch on it would fail half the time.
      fill_outputs(rng, crossover_bits);
      // unit_of(o) < 0.5 exactly when the top bit of o is clear: a's value then, else b's.
      for (std::size_t k = 0; k < n_f; ++k) {
        const std::uint64_t take_b = -(crossover_bits[k] >> 63);
        child[k] = std::bit_cast<double>((std::bit_cast<std::uint64_t>(pa[k]) & ~take_b) |
                                         (std::bit_cast<std::uint64_t>(pb[k]) & take_b));
      }
      for (std::size_t j = 0; j < m; ++j) {
        const std::size_t f = fs.mutable_list[j];
        const std::uint64_t u53 = next_output(rng) >> 11;  // the unit draw, times 2^53
        if (u53 < kUnitBelow015) {
          child[f] = mutate(rng, fs, sigma, f, child[f]);
          continue;
        }
        // Back to x below 0.30 by a mask, not a branch that fails about one time in six.
        const std::uint64_t back = -static_cast<std::uint64_t>(u53 < kUnitBelow030);
        const std::uint64_t bits = (std::bit_cast<std::uint64_t>(fs.x[f]) & back) |
                                   (std::bit_cast<std::uint64_t>(child[f]) & ~back);
        child[f] = std::bit_cast<double>(bits);
      }
    }
    repair_rows(constraints, next, fs.x, config.parallel);
    reset_fixed(next, fs);
    // Elites that repair left alone keep their evaluation in their new slots.
    reused = 0;
    while (reused < elites &&
           std::memcmp(next.data() + reused * n_f, pop.data() + order[reused] * n_f,
                       n_f * sizeof(double)) == 0) {
      ++reused;
    }
    carry_evaluations(order, reused, tier, objective, key, carried);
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
