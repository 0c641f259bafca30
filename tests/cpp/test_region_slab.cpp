#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cells/partition.hpp"
#include "ir/ensemble.hpp"
#include "region_slab/slab.hpp"
#include "regions/region.hpp"
#include "support/errors.hpp"
#include "test_region_fixtures.hpp"
#include "test_tree_bounds_nodes.hpp"

using namespace vorqel;
using namespace vorqel::region_testing;
using vorqel::testing_nodes::Nodes;

namespace {

// A region context over `model` (and `isolation`) with every feature open; the caller adjusts.
RegionContext context_for(const Ensemble& model, const std::vector<std::uint8_t>& md,
                          const std::vector<double>& x_cf, double lo_t, double hi_t,
                          const Ensemble* isolation = nullptr,
                          const std::vector<std::uint8_t>* if_md = nullptr,
                          double min_total_path = 0.0) {
  RegionContext c;
  c.ensemble = &model;
  c.missing_defined = md;
  c.x_cf = x_cf;
  c.is_missing.resize(x_cf.size());
  for (std::size_t j = 0; j < x_cf.size(); ++j) c.is_missing[j] = std::isnan(x_cf[j]) ? 1 : 0;
  c.cells = build_cell_partitions(model, isolation);
  c.is_fixed.assign(x_cf.size(), 0);
  c.candidate_blocks.assign(x_cf.size(), {});
  c.isolation = isolation;
  if (if_md != nullptr) c.if_missing_defined = *if_md;
  c.min_total_path = min_total_path;
  c.lo_t = lo_t;
  c.hi_t = hi_t;
  return c;
}

constexpr detail::SlabEvaluation kEveryTree = detail::SlabEvaluation::EveryTree;

int kind(const SlabOutcome& o) {
  return static_cast<int>(o.index());
}

// Two trees over feature 0 with thresholds 1..n-1 (x < t goes left): in cell i the first tree
// gives i % 2 and the second 1 - i % 2. Every single cell scores exactly 1; any two cells
// together have the box-wide range [0, 2], so a slab over n cells with target [1, 1] needs
// 2n - 1 nodes to certify.
struct Staircase {
  Ensemble model;
  std::vector<std::uint8_t> md;
};

// A balanced tree over feature 0 with thresholds a+1..b-1 (x < t goes left); cell i, the values
// in [i, i + 1), reaches the leaf leaf(i).
template <class Leaf>
std::uint32_t cell_tree(Nodes& nodes, std::uint32_t a, std::uint32_t b, const Leaf& leaf) {
  if (a + 1 == b) return nodes.leaf(leaf(a));
  const std::uint32_t mid = (a + b) / 2;
  const std::uint32_t l = cell_tree(nodes, a, mid, leaf);
  const std::uint32_t r = cell_tree(nodes, mid, b, leaf);
  return nodes.split(0, static_cast<double>(mid), true, false, l, r);
}

// The two trees of the staircase over cells 0..n-1.
std::pair<std::uint32_t, std::uint32_t> stair_trees(Nodes& nodes, std::uint32_t n) {
  const std::uint32_t r0 =
      cell_tree(nodes, 0, n, [](std::uint32_t i) { return static_cast<double>(i % 2); });
  const std::uint32_t r1 =
      cell_tree(nodes, 0, n, [](std::uint32_t i) { return static_cast<double>((i % 2) ^ 1u); });
  return {r0, r1};
}

Staircase staircase(std::uint32_t n) {
  Nodes nodes;
  const auto [r0, r1] = stair_trees(nodes, n);
  Staircase s;
  s.model = nodes.build({r0, r1}, 0.0, 1);
  s.md.assign(s.model.n_nodes(), 1);
  return s;
}

struct CountingProbe {
  int calls = 0;
  int stop_at = 0;  // answer true at this call (1-based); 0 never
  static bool fn(void* self) {
    auto* p = static_cast<CountingProbe*>(self);
    ++p->calls;
    return p->calls == p->stop_at;
  }
  InterruptCheck check() { return {fn, this}; }
};

TEST(RegionSlab, BudgetsAndProbeCadence) {
  const Staircase s = staircase(8192);
  const std::vector<double> x{0.5};
  const RegionContext ctx = context_for(s.model, s.md, x, 1.0, 1.0);
  const Slab slab = build_slab(ctx, {0.0}, {8192.0}, {{}}, SlabMode::Numeric);
  ASSERT_EQ(slab.free_numeric, std::vector<std::size_t>{0});

  struct Case {
    std::uint64_t budget;
    int stop_at;
    int want_kind;
    std::uint64_t want_nodes;
    int want_calls;
  };
  const int certified = 0, undecided = 2, interrupted = 3;
  // 8192 cells certify in 16383 nodes; the probe runs at 4096, 8192 and 12288.
  const Case cases[] = {
      {0, 0, undecided, 0, 0},           {1, 0, undecided, 1, 0},
      {4095, 0, undecided, 4095, 0},     {100000, 0, certified, 16383, 3},
      {16383, 0, certified, 16383, 3},   {16382, 0, undecided, 16382, 3},
      {100000, 1, interrupted, 4096, 1}, {100000, 2, interrupted, 8192, 2},
  };
  for (const Case& c : cases) {
    CountingProbe probe{0, c.stop_at};
    const SlabCertification got = certify_slab(slab, c.budget, probe.check());
    EXPECT_EQ(kind(got.outcome), c.want_kind) << c.budget << " " << c.stop_at;
    EXPECT_EQ(got.nodes, c.want_nodes) << c.budget << " " << c.stop_at;
    EXPECT_EQ(probe.calls, c.want_calls) << c.budget << " " << c.stop_at;
  }

  // Budget 0 answers before any cell is looked up.
  RegionContext no_cells = ctx;
  no_cells.cells.clear();
  const Slab bare = build_slab(no_cells, {0.0}, {8192.0}, {{}}, SlabMode::Numeric);
  EXPECT_EQ(kind(certify_slab(bare, 0, {}).outcome), undecided);
  EXPECT_THROW(certify_slab(bare, 1, {}), InternalError);
}

TEST(RegionSlab, HalfHoldingTheCounterfactualFirst) {
  // Cells 0..7 of the staircase; target [1, 1] but cells 2 and 6 score 5 through a third tree.
  // The staircase trees next to the bump tree in one node list.
  Nodes nodes;
  const auto [r0, r1] = stair_trees(nodes, 8);
  const std::uint32_t r2 =
      cell_tree(nodes, 0, 8, [](std::uint32_t i) { return i == 2 || i == 6 ? 4.0 : 0.0; });
  const Ensemble model = nodes.build({r0, r1, r2}, 0.0, 1);
  const std::vector<std::uint8_t> md(model.n_nodes(), 1);

  for (double x : {0.5, 7.5}) {
    const std::vector<double> xv{x};
    const RegionContext ctx = context_for(model, md, xv, 1.0, 1.0);
    const Slab slab = build_slab(ctx, {0.0}, {8.0}, {{}}, SlabMode::Numeric);
    const SlabCertification got = certify_slab(slab, 1000, {});
    ASSERT_TRUE(std::holds_alternative<SlabRefuted>(got.outcome)) << x;
    const double p = std::get<SlabRefuted>(got.outcome).point[0];
    // The refuting row is x moved into the offending cell of the half searched first: from
    // below onto the closed end 2 of [2, 3), from above onto the last float32 inside [6, 7).
    if (x < 4.0) {
      EXPECT_EQ(p, 2.0);
    } else {
      EXPECT_EQ(p, static_cast<double>(std::nextafter(7.0f, 0.0f)));
    }
  }
}

// A piece decided by sums within rounding of the target end: on x0 < 1 the high sum in tree
// order is 1 + 0.75, above the target end 1.5, but the parent's high sum 2^60 swallowed the 1,
// so moving it by the x0 tree's change gives 0. The x0 < 1 half must not be certified: it is
// split on x1 and refuted on x1 >= 1.
TEST(RegionSlab, SumsNearATargetEndAreTakenInTreeOrder) {
  Nodes nodes;
  const std::uint32_t a = nodes.split(1, 1.0, true, false, nodes.leaf(0.0), nodes.leaf(1.0));
  const std::uint32_t d = nodes.split(0, 1.0, true, false, nodes.leaf(0.75), nodes.leaf(0x1p60));
  const Ensemble model = nodes.build({a, d}, 0.0, 2);
  const std::vector<std::uint8_t> md(model.n_nodes(), 1);
  const std::vector<double> x{0.5, 0.5};
  const RegionContext ctx = context_for(model, md, x, -kInf, 1.5);
  const Slab slab = build_slab(ctx, {0.0, 0.0}, {2.0, 2.0}, {{}, {}}, SlabMode::Numeric);
  for (detail::SlabEvaluation how : {kEveryTree, detail::SlabEvaluation::Incremental}) {
    const SlabCertification got = detail::certify_slab_evaluating(slab, 100, {}, how);
    ASSERT_TRUE(std::holds_alternative<SlabRefuted>(got.outcome));
    EXPECT_EQ(got.nodes, 4u);
    EXPECT_EQ(std::get<SlabRefuted>(got.outcome).point, (std::vector<double>{0.5, 1.0}));
  }
}

// Which feature a piece is split on shows in the refuting row: the feature split second is the
// one that leaves x_cf. Target [0, 0]; each tree adds 1 when its feature leaves x_cf's side.
TEST(RegionSlab, SplitChoiceOnEqualAndGreaterCounts) {
  struct Case {
    const char* name;
    bool second_code_tree;  // a second tree on the code: its count beats the numeric one
    std::vector<double> lo, hi;
    std::vector<CodeList> codes;
    std::vector<double> want;
  };
  const Case cases[] = {
      // Equal counts: the earlier numeric feature goes first.
      {"numeric tie", false, {0.0, 0.0, 0.0}, {2.0, 2.0, 0.0}, {{}, {}, {0}}, {0.5, 1.0, 0.0}},
      // Equal counts: numeric before categorical.
      {"numeric before categorical",
       false,
       {0.0, 0.5, 0.0},
       {2.0, 0.5, 0.0},
       {{}, {}, {0, 1}},
       {0.5, 0.5, 1.0}},
      // A categorical feature goes first only when strictly ahead.
      {"categorical ahead",
       true,
       {0.0, 0.5, 0.0},
       {2.0, 0.5, 0.0},
       {{}, {}, {0, 1}},
       {1.0, 0.5, 0.0}},
  };
  for (const Case& c : cases) {
    Nodes n;
    std::vector<std::uint32_t> roots;
    for (std::int32_t f : {0, 1}) {
      const std::uint32_t l = n.leaf(0.0);
      const std::uint32_t r = n.leaf(1.0);
      roots.push_back(n.split(f, 1.0, true, false, l, r));
    }
    for (int t = 0; t < (c.second_code_tree ? 2 : 1); ++t) {
      const std::uint32_t in = n.leaf(1.0);
      const std::uint32_t out = n.leaf(0.0);
      roots.push_back(n.set_split(2, 0b10, false, in, out, 0.0));
    }
    const Ensemble model = n.build(roots, 0.0, 3, {0, 0, 2});
    const std::vector<std::uint8_t> md(model.n_nodes(), 1);
    const std::vector<double> x{0.5, 0.5, 0.0};
    RegionContext ctx = context_for(model, md, x, 0.0, 0.0);
    ctx.candidate_blocks[2] = {{0}, {1}};
    const Slab slab = build_slab(ctx, c.lo, c.hi, c.codes, SlabMode::Numeric);
    for (auto evaluation : {kEveryTree, detail::SlabEvaluation::Incremental}) {
      const SlabCertification got = detail::certify_slab_evaluating(slab, 100, {}, evaluation);
      ASSERT_TRUE(std::holds_alternative<SlabRefuted>(got.outcome)) << c.name;
      EXPECT_EQ(std::get<SlabRefuted>(got.outcome).point, c.want) << c.name;
      EXPECT_EQ(got.nodes, 4u) << c.name;
    }
  }
}

TEST(RegionSlab, CodesOutsideEveryCandidateBlockAreScored) {
  // Feature 0 numeric, feature 1 categorical. Code 0 together with x0 >= 1 leaves the target;
  // the candidate blocks only list the codes 3 and 5 that growth added to the code 0 of x_cf.
  Nodes nodes;
  const std::uint32_t bad = nodes.leaf(10.0);
  const std::uint32_t good = nodes.leaf(0.0);
  const std::uint32_t by_code = nodes.set_split(1, 0b101000, false, good, bad, 0.0);
  const std::uint32_t low = nodes.leaf(0.0);
  const std::uint32_t root = nodes.split(0, 1.0, true, false, low, by_code);
  const Ensemble model = nodes.build({root}, 0.0, 2, {0, 8});
  const std::vector<std::uint8_t> md(model.n_nodes(), 1);
  const std::vector<double> x{0.5, 0.0};
  RegionContext ctx = context_for(model, md, x, -1.0, 1.0);
  ctx.candidate_blocks[1] = {{3}, {5}};
  const Slab slab = build_slab(ctx, {1.0, 0.0}, {2.0, 0.0}, {{}, {0, 3, 5}}, SlabMode::Numeric);
  ASSERT_EQ(slab.free_categorical, std::vector<std::size_t>{1});
  const SlabCertification got = certify_slab(slab, 1000, {});
  ASSERT_TRUE(std::holds_alternative<SlabRefuted>(got.outcome));
  const std::vector<double>& p = std::get<SlabRefuted>(got.outcome).point;
  EXPECT_EQ(p[0], 1.0);
  EXPECT_EQ(p[1], 0.0);

  // In categorical mode the stepped feature's new codes are one list, never split.
  const Slab step =
      build_slab(ctx, {1.0, 0.0}, {1.0, 0.0}, {{}, {0}}, SlabMode::Categorical, 1, {3, 5});
  EXPECT_TRUE(step.free_categorical.empty());
  EXPECT_TRUE(std::holds_alternative<SlabCertified>(certify_slab(step, 1000, {}).outcome));
}

TEST(RegionSlab, IsolationBelowThresholdIsSplitOrRefuted) {
  // The model is constant inside the target; the isolation score is 0 below x0 = 1, 2 above.
  Nodes m;
  const Ensemble model = m.build({m.leaf(0.0)}, 0.0, 1);
  Nodes i;
  const std::uint32_t l = i.leaf(0.0);
  const std::uint32_t r = i.leaf(2.0);
  const Ensemble iso = i.build({i.split(0, 1.0, true, false, l, r)}, 0.0, 1);
  const std::vector<std::uint8_t> md(model.n_nodes(), 1);
  const std::vector<std::uint8_t> if_md(iso.n_nodes(), 1);
  const std::vector<double> x{2.0};
  struct Case {
    double lo, hi, threshold;
    int want_kind;
    std::uint64_t want_nodes;
  };
  const Case cases[] = {
      {1.0, 3.0, 1.0, 0, 1},   // wholly above: certified at the root
      {0.0, 3.0, 1.0, 1, 3},   // straddles: split, the upper half first, then the lower refutes
      {0.0, 0.5, 1.0, 1, 1},   // wholly below: the test row refutes at once
      {0.0, 3.0, -1.0, 0, 1},  // threshold under every score
  };
  for (const Case& c : cases) {
    const RegionContext ctx = context_for(model, md, x, -1.0, 1.0, &iso, &if_md, c.threshold);
    const Slab slab = build_slab(ctx, {c.lo}, {c.hi}, {{}}, SlabMode::Numeric);
    const SlabCertification got = certify_slab(slab, 100, {});
    EXPECT_EQ(kind(got.outcome), c.want_kind) << c.lo << " " << c.hi;
    EXPECT_EQ(got.nodes, c.want_nodes) << c.lo << " " << c.hi;
  }
}

TEST(RegionSlab, BadSlabsEndInInternalError) {
  Nodes n;
  const std::uint32_t l = n.leaf(0.0);
  const std::uint32_t r = n.leaf(1.0);
  const Ensemble model = n.build({n.split(0, 1.0, true, false, l, r)}, 0.0, 2);
  const std::vector<std::uint8_t> md(model.n_nodes(), 1);
  const std::vector<double> x{0.5, 0.0};
  const RegionContext ok = context_for(model, md, x, 0.0, 0.5);

  auto message = [](const Slab& slab) -> std::string {
    try {
      certify_slab(slab, 100, {});
    } catch (const InternalError& e) {
      return e.what();
    }
    return "no error";
  };
  RegionContext gap = ok;
  gap.cells[0] = {{-kInf, 1.0, true, true}, {2.0, kInf, false, true}};  // 1.5 lies in no cell
  EXPECT_EQ(message(build_slab(gap, {0.0, 0.0}, {1.5, 0.0}, {{}, {}}, SlabMode::Numeric)),
            "value not covered by cells (should be impossible)");
  RegionContext few_cells = ok;
  few_cells.cells.resize(1);
  EXPECT_NE(message(build_slab(few_cells, {0.5, 0.0}, {0.5, 1.0}, {{}, {}}, SlabMode::Numeric)),
            "no error");
  RegionContext few_blocks = ok;
  few_blocks.candidate_blocks.resize(1);
  EXPECT_NE(
      message(build_slab(few_blocks, {0.5, 0.0}, {0.5, 0.0}, {{}, {1, 2}}, SlabMode::Numeric)),
      "no error");
  // A row wider than the model's features: the test row reads a code list per position.
  const std::vector<double> wide{0.5, 0.0, 0.0};
  RegionContext wider = context_for(model, md, wide, 5.0, 6.0);
  wider.cells.resize(3);
  EXPECT_THROW(build_slab(wider, {0.5, 0.0, 0.0}, {0.5, 0.0, 0.0}, {{}, {}}, SlabMode::Numeric),
               InternalError);
  EXPECT_THROW(build_slab(ok, {0.5}, {0.5}, {{}, {}}, SlabMode::Numeric), InternalError);
}

// Every row of the slab: the probe values of each free numeric interval, the point of every
// other interval, the codes of each coded feature.
std::vector<std::vector<double>> slab_values(const Slab& slab, const RandomModel& m,
                                             std::mt19937_64& rng) {
  std::vector<std::vector<double>> values(slab.context->x_cf.size());
  for (std::size_t j = 0; j < values.size(); ++j) {
    if (slab.context->is_missing[j] != 0) {
      values[j] = {kNan};
    } else if (!slab.codes[j].empty()) {
      for (std::uint32_t c : slab.codes[j]) values[j].push_back(static_cast<double>(c));
    } else {
      values[j] = probe_values(slab.lo[j], slab.hi[j], m.thresholds, rng);
    }
  }
  return values;
}

bool row_in_slab(const Slab& slab, const std::vector<double>& p) {
  for (std::size_t j = 0; j < p.size(); ++j) {
    if (slab.context->is_missing[j] != 0) {
      if (!std::isnan(p[j])) return false;
    } else if (!slab.codes[j].empty()) {
      if (std::find(slab.codes[j].begin(), slab.codes[j].end(), p[j]) == slab.codes[j].end())
        return false;
    } else if (!(slab.lo[j] <= p[j] && p[j] <= slab.hi[j])) {
      return false;
    }
  }
  return true;
}

TEST(RegionSlab, RandomSlabsAgreeWithEnumerationAndTheEveryTreeSearch) {
  const double ends[] = {-kInf, -1.5, -1.0, -0.25, 0.0, 0.5, 0.75, 1.0, 2.0, 2.5, 3.0, 4.0, kInf};
  const std::uint64_t budgets[] = {1, 3, 20, 100000};
  int counts[4] = {0, 0, 0, 0};
  for (std::uint64_t seed = 0; seed < 300; ++seed) {
    std::mt19937_64 rng(seed * 7919 + 13);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    const RandomModel m = random_model(seed, 3, true, 1 + seed % 6, 3);
    const bool with_iso = seed % 3 == 0;
    const RandomModel iso = random_model(seed + 1000, 3, true, 2, 2);

    std::vector<double> x(4);
    std::vector<double> lo(4), hi(4);
    std::vector<CodeList> codes(4);
    RegionContext ctx;
    for (std::size_t j = 0; j < 3; ++j) {
      x[j] = pick(10) == 0 ? kNan : ends[1 + pick(11)];
      double a = ends[pick(13)];
      double b = ends[pick(13)];
      if (b < a) std::swap(a, b);
      lo[j] = std::isnan(x[j]) || pick(4) == 0 ? x[j] : a;
      hi[j] = std::isnan(x[j]) || lo[j] == x[j] ? x[j] : b;
    }
    x[3] = static_cast<double>(pick(8));
    lo[3] = hi[3] = x[3];
    const bool categorical_step = pick(3) == 0;
    codes[3] = {static_cast<std::uint32_t>(x[3])};
    for (std::size_t k = pick(4); k > 0; --k)
      codes[3].push_back(static_cast<std::uint32_t>(pick(8)));

    std::vector<double> probe_row(x);
    for (std::size_t j = 0; j < 3; ++j) {
      if (!std::isnan(x[j])) probe_row[j] = std::clamp(0.0, lo[j], hi[j]);
    }
    probe_row[3] = static_cast<double>(codes[3].back());
    const double s = raw_score_row(m.ensemble, probe_row);
    const double lo_t = s - 0.5 * static_cast<double>(pick(6));
    const double hi_t = s + 0.5 * static_cast<double>(pick(6));
    const double min_path = raw_score_row(iso.ensemble, probe_row) - static_cast<double>(pick(3));

    ctx = context_for(m.ensemble, m.missing_defined, x, lo_t, hi_t,
                      with_iso ? &iso.ensemble : nullptr, with_iso ? &iso.missing_defined : nullptr,
                      min_path);
    for (std::size_t j = 0; j < 3; ++j) ctx.is_fixed[j] = pick(5) == 0 ? 1 : 0;
    std::vector<CodeList> blocks;
    for (std::uint32_t c = 0; c < 8; c += 1 + static_cast<std::uint32_t>(pick(3))) {
      blocks.push_back({c, static_cast<std::uint32_t>(pick(8))});
    }
    ctx.candidate_blocks[3] = blocks;

    const Slab slab = categorical_step ? build_slab(ctx, lo, hi, {{}, {}, {}, {codes[3][0]}},
                                                    SlabMode::Categorical, 3, codes[3])
                                       : build_slab(ctx, lo, hi, codes, SlabMode::Numeric);
    for (std::uint64_t budget : budgets) {
      SlabCertification got;
      try {
        got = certify_slab(slab, budget, {});
      } catch (const InternalError&) {
        EXPECT_THROW(detail::certify_slab_evaluating(slab, budget, {}, kEveryTree), InternalError);
        continue;
      }
      // Recomputing only the bisected feature's trees changes nothing that can be seen.
      for (detail::SlabEvaluation how : {kEveryTree, detail::SlabEvaluation::Incremental}) {
        const SlabCertification other = detail::certify_slab_evaluating(slab, budget, {}, how);
        ASSERT_EQ(kind(got.outcome), kind(other.outcome)) << seed << " " << budget;
        ASSERT_EQ(got.nodes, other.nodes) << seed << " " << budget;
        if (auto* r = std::get_if<SlabRefuted>(&got.outcome)) {
          for (std::size_t j = 0; j < r->point.size(); ++j)
            EXPECT_EQ(bits(r->point[j]), bits(std::get<SlabRefuted>(other.outcome).point[j]));
        }
      }
      EXPECT_LE(got.nodes, budget);
      ++counts[kind(got.outcome)];
      if (auto* r = std::get_if<SlabRefuted>(&got.outcome)) {
        const std::vector<double>& p = r->point;
        ASSERT_EQ(p.size(), 4u);
        EXPECT_TRUE(row_in_slab(slab, p)) << seed;
        const double ps = raw_score_row(m.ensemble, p);
        const bool breaks = !(lo_t <= ps && ps <= hi_t) ||
                            (with_iso && !(raw_score_row(iso.ensemble, p) >= min_path));
        EXPECT_TRUE(breaks) << seed;
      }
      if (std::holds_alternative<SlabCertified>(got.outcome)) {
        for_each_row(slab_values(slab, m, rng), [&](const std::vector<double>& row) {
          const double rs = raw_score_row(m.ensemble, row);
          EXPECT_TRUE(lo_t <= rs && rs <= hi_t) << seed << " score " << rs;
          if (with_iso) {
            EXPECT_GE(raw_score_row(iso.ensemble, row), min_path) << seed;
          }
        });
      }
    }
  }
  // The draw reaches every outcome but an interrupt.
  EXPECT_GT(counts[0], 0);
  EXPECT_GT(counts[1], 0);
  EXPECT_GT(counts[2], 0);
}

}  // namespace
