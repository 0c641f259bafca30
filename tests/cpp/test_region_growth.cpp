#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "cells/condition_points.hpp"
#include "constraints/constraint_set.hpp"
#include "ir/ensemble.hpp"
#include "regions/box_ranges.hpp"
#include "regions/face_steps.hpp"
#include "regions/region.hpp"
#include "support/errors.hpp"
#include "test_probe.hpp"
#include "test_region_fixtures.hpp"
#include "test_tree_bounds_nodes.hpp"

using namespace vorqel;
using namespace vorqel::region_testing;
using vorqel::testing_nodes::Nodes;

namespace {

struct Growing {
  Ensemble model;
  ConstraintSet cs;
  RegionRequest req;

  Growing(Ensemble m, std::vector<double> x) : model(std::move(m)) {
    cs.n_features = model.n_features;
    req.ensemble = &model;
    req.missing_defined.assign(model.n_nodes(), 1);
    req.constraints = &cs;
    req.x_cf = std::move(x);
    req.lo_b.assign(req.x_cf.size(), -kInf);
    req.hi_b.assign(req.x_cf.size(), kInf);
    req.lo_t = -1.0;
    req.hi_t = 1.0;
  }
  RegionResult grow(const InterruptCheck& probe = {}) {
    RegionOutcome out = grow_recourse_region(req, probe);
    return std::get<RegionResult>(std::move(out));
  }
};

// x0 < 1 scores 0, otherwise 5.
Ensemble step_model(std::size_t n_features) {
  Nodes n;
  std::uint32_t l = n.leaf(0.0), r = n.leaf(5.0);
  return n.build({n.split(0, 1.0, true, false, l, r)}, 0.0, n_features);
}

// Code 3 of feature 0 scores 10, every other value 0.
Ensemble code_model() {
  Nodes n;
  std::uint32_t l = n.leaf(10.0), r = n.leaf(0.0);
  return n.build({n.set_split(0, 1u << 3, false, l, r, 0.0)}, 0.0, 1, {8});
}

std::string internal_message(Growing& s) {
  try {
    s.grow();
  } catch (const InternalError& e) {
    return e.what();
  }
  return "no error";
}

TEST(RegionGrowth, NothingOpenGivesThePointBox) {
  Growing s(step_model(3), {0.5, kNan, 2.7});
  s.req.cat_open = {2, 1};
  s.req.cat_blocks = {{}, {}};
  for (bool maximal : {false, true}) {
    s.req.maximal = maximal;
    RegionResult r = s.grow();
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(bits(r.lo[i]), bits(s.req.x_cf[i]));
      EXPECT_EQ(bits(r.hi[i]), bits(s.req.x_cf[i]));
    }
    EXPECT_EQ(r.grown, (std::vector<CodeList>{{2}, {0}}));
    EXPECT_TRUE(r.witnesses.empty());
    EXPECT_EQ(r.maximal_lo, std::vector<std::uint8_t>(3, 0));
    EXPECT_EQ(r.maximal_cat, std::vector<std::uint8_t>(2, maximal ? 1 : 0));
    EXPECT_EQ(r.used_hi, std::vector<std::uint64_t>(3, 0));
  }
}

// Numeric faces: the plain steps stop where the score leaves the target; maximal mode settles the
// stopped face by a slab (refuted with a witness row, or undecided at budget 0) and flags a face
// standing on its bound without a witness.
TEST(RegionGrowth, NumericFacesPlainAndMaximal) {
  const double below_one = 1.0 - std::ldexp(1.0, -24);
  Growing s(step_model(1), {0.0});
  s.req.open_set = {0};
  RegionResult plain = s.grow();
  EXPECT_EQ(plain.lo[0], -kInf);
  EXPECT_EQ(plain.hi[0], below_one);
  EXPECT_TRUE(plain.witnesses.empty());
  EXPECT_EQ(plain.maximal_hi[0], 0);

  s.req.maximal = true;
  RegionResult m = s.grow();
  EXPECT_EQ(m.hi[0], below_one);
  EXPECT_EQ(m.maximal_hi[0], 1);
  EXPECT_EQ(m.maximal_lo[0], 1);  // stands on -inf
  ASSERT_EQ(m.witnesses.size(), 1u);
  EXPECT_EQ(m.witnesses[0].side, WitnessSide::HighFace);
  EXPECT_EQ(m.witnesses[0].point, std::vector<double>{1.0});
  EXPECT_GT(m.used_hi[0], 0u);
  EXPECT_LE(m.used_hi[0], s.req.budget);

  s.req.budget = 0;
  RegionResult b0 = s.grow();
  EXPECT_EQ(b0.hi[0], below_one);
  EXPECT_EQ(b0.maximal_hi[0], 0);
  EXPECT_EQ(b0.used_hi[0], 0u);
  EXPECT_TRUE(b0.witnesses.empty());

  s.req.hi_b = {0.0};
  s.req.budget = 100;
  RegionResult bound = s.grow();
  EXPECT_EQ(bound.hi[0], 0.0);
  EXPECT_EQ(bound.maximal_hi[0], 1);
  EXPECT_TRUE(bound.witnesses.empty());
}

// A point outside the target grows nothing in either mode: no step from it can be certified.
TEST(RegionGrowth, UncertifiedPointGrowsNothing) {
  Growing s(step_model(1), {2.0});  // scores 5
  for (bool maximal : {false, true}) {
    s.req.maximal = maximal;
    RegionResult r = s.grow();
    EXPECT_EQ(r.lo[0], 2.0);
    EXPECT_EQ(r.hi[0], 2.0);
    EXPECT_TRUE(r.witnesses.empty());
  }
}

// A feature tested by a set split and opened as numeric: its cells ignore the split, so neither
// a box-wide pass nor the same-cell shortcut may take the interval past x_cf.
TEST(RegionGrowth, SetSplitFeatureOpenedAsNumeric) {
  Growing s(code_model(), {0.0});
  s.req.open_set = {0};
  for (bool maximal : {false, true}) {
    s.req.maximal = maximal;
    RegionResult r = s.grow();
    EXPECT_EQ(r.lo[0], 0.0) << maximal;
    EXPECT_EQ(r.hi[0], 0.0) << maximal;
  }
}

TEST(RegionGrowth, LinearWitnesses) {
  struct Case {
    LinearConstraint c;
    std::vector<double> want_lo, want_hi;
    std::vector<Witness> want;
  };
  const Case cases[] = {
      {{{0, 1}, {1, 1}, 0, 1.0, 0},
       {-kInf, -kInf},
       {0.5, 0.5},
       {{0, WitnessSide::HighFace, {kInf, 0.5}}, {1, WitnessSide::HighFace, {0.5, kInf}}}},
      {{{0, 1}, {1, -1}, 1, 0.0, 0},  // x0 >= x1: low corner, x0 low and x1 high
       {0.5, -kInf},
       {kInf, 0.5},
       {{0, WitnessSide::LowFace, {-kInf, 0.5}}, {1, WitnessSide::HighFace, {0.5, kInf}}}},
      // 0 * -inf is NaN: the box test fails, but the corner row holds under nan_policy 0, so it
      // is no witness and the face is not flagged.
      {{{0}, {0.0}, 0, 1.0, 0}, {0.5, -kInf}, {kInf, kInf}, {}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Growing s(Nodes{}.build({}, 0.0, 2), {0.5, 0.5});
    s.cs.linear = {c.c};
    s.req.open_set = {0, 1};
    s.req.maximal = true;
    RegionResult r = s.grow();
    EXPECT_EQ(r.lo, c.want_lo) << "case " << i;
    EXPECT_EQ(r.hi, c.want_hi) << "case " << i;
    ASSERT_EQ(r.witnesses.size(), c.want.size()) << "case " << i;
    for (std::size_t w = 0; w < c.want.size(); ++w) {
      EXPECT_EQ(r.witnesses[w].feature, c.want[w].feature) << "case " << i;
      EXPECT_EQ(r.witnesses[w].side, c.want[w].side) << "case " << i;
      EXPECT_EQ(r.witnesses[w].point, c.want[w].point) << "case " << i;
    }
    if (c.want.empty()) {
      EXPECT_EQ(r.maximal_lo[0], 0) << "case " << i;
    }
  }
}

TEST(RegionGrowth, CategoricalBlocks) {
  Growing s(code_model(), {0.0});
  s.req.cat_open = {0};
  s.req.cat_blocks = {{{5}, {3, 4}, {}, {3}, {1}, {5, 1}}};
  RegionResult plain = s.grow();
  EXPECT_EQ(plain.grown, (std::vector<CodeList>{{0, 1, 5}}));
  EXPECT_EQ(plain.maximal_cat, std::vector<std::uint8_t>{0});

  s.req.maximal = true;
  RegionResult m = s.grow();
  EXPECT_EQ(m.grown, (std::vector<CodeList>{{0, 1, 5}}));
  ASSERT_EQ(m.witnesses.size(), 1u);
  EXPECT_EQ(m.witnesses[0].side, WitnessSide::CategoricalBlock);
  EXPECT_EQ(raw_score_row(s.model, m.witnesses[0].point), 10.0);
  // The new codes {3, 4} are scored together and never split: undecided.
  EXPECT_EQ(m.maximal_cat, std::vector<std::uint8_t>{0});

  s.req.cat_blocks = {{{5}, {3}, {1}}};
  RegionResult decided = s.grow();
  EXPECT_EQ(decided.grown, (std::vector<CodeList>{{0, 1, 5}}));
  EXPECT_EQ(decided.maximal_cat, std::vector<std::uint8_t>{1});
  EXPECT_EQ(decided.witnesses.size(), 1u);

  // Linear constraints see the grown codes: x0 <= 3 refuses code 5 with that row as witness.
  Growing lin(Nodes{}.build({}, 0.0, 1), {1.0});
  lin.cs.linear = {{{0}, {1.0}, 0, 3.0, 0}};
  lin.req.cat_open = {0};
  lin.req.cat_blocks = {{{2}, {5}, {3}}};
  EXPECT_EQ(lin.grow().grown, (std::vector<CodeList>{{1, 2, 3}}));
  lin.req.maximal = true;
  RegionResult refused = lin.grow();
  EXPECT_EQ(refused.grown, (std::vector<CodeList>{{1, 2, 3}}));
  ASSERT_EQ(refused.witnesses.size(), 1u);
  EXPECT_EQ(refused.witnesses[0].point, std::vector<double>{5.0});
  EXPECT_EQ(refused.maximal_cat, std::vector<std::uint8_t>{1});

  // A categorical feature missing in x_cf reads no codes in any tree: it is not grown.
  Growing missing(code_model(), {kNan});
  missing.req.cat_open = {0};
  missing.req.cat_blocks = {{{3}, {1}}};
  EXPECT_EQ(missing.grow().grown, (std::vector<CodeList>{{0}}));
}

// Many open features with no splits: each sweep visits all of them; the probe runs whenever the
// step counter passes a multiple of 64, also when a block tried made it odd.
TEST(RegionGrowth, InterruptProbe) {
  using Counter = testing_probe::CountingProbe;
  for (bool with_block : {false, true}) {
    Growing s(Nodes{}.build({}, 0.0, 41), std::vector<double>(41, 0.0));
    for (std::size_t f = 0; f < 40; ++f) s.req.open_set.push_back(f);
    if (with_block) {
      s.req.cat_open = {40};
      s.req.cat_blocks = {{{1}}};
    }
    Counter counter;
    RegionResult r = s.grow(counter.check());
    EXPECT_EQ(r.lo[0], -kInf);
    EXPECT_EQ(counter.calls, 2) << with_block;  // at 64 and past 128 (80 + 80 or 81 + 80)

    Counter stop{0, true};
    EXPECT_TRUE(std::holds_alternative<Interrupted>(grow_recourse_region(s.req, stop.check())));
    EXPECT_EQ(stop.calls, 1);
  }
}

TEST(RegionGrowth, IndexErrors) {
  Growing s(step_model(2), {0.0, kNan});
  s.req.open_set = {2};
  EXPECT_NE(internal_message(s), "no error");
  s.req.open_set = {1};
  EXPECT_EQ(internal_message(s), "value not covered by cells (should be impossible)");
  s.req.open_set = {};
  s.req.cat_open = {0};
  EXPECT_NE(internal_message(s), "no error");  // no block list for the entry
  s.req.cat_open = {};
  s.req.open_set = {1, 0};
  s.req.x_cf = {0.0, 0.0};
  s.req.lo_b = {0.0};  // shorter than the open feature 1
  EXPECT_NE(internal_message(s), "no error");
}

// Random small models, targets, bounds, open features, blocks and linear constraints: every row
// of the grown region, enumerated over the cells it spans and sampled inside them, scores inside
// the target and satisfies the linear constraints; the box stays within the bounds, closed
// features keep x_cf, and in maximal mode every witness is a row that really fails.
// Plain growth as a plain reference loop: every step refreshes every tree of its feature and
// every face and block is tried again on each sweep of its feature. The box and the grown codes.
struct PlainBox {
  std::vector<double> lo, hi;
  std::vector<CodeList> grown;
};

PlainBox plain_reference(const RegionRequest& req) {
  const Ensemble& model = *req.ensemble;
  const Ensemble* iso = req.isolation ? req.isolation->if_ensemble : nullptr;
  const std::size_t n = req.x_cf.size();
  const std::vector<CellPartition> cells =
      build_cells_with_condition_points(*req.constraints, model, iso);
  RegionBox box = point_box(req.x_cf, model.n_features);
  for (std::size_t f : req.cat_open) box.grown_codes[f] = {box_code(req.x_cf[f])};
  TreeRanges mr = init_tree_ranges(model, req.missing_defined, box);
  TreeRanges ir;
  std::span<const std::uint8_t> imd;
  if (iso != nullptr) {
    imd = *req.isolation->if_missing_defined;
    ir = init_tree_ranges(*iso, imd, box);
  }
  RangeUndoLog mu, iu;
  auto refresh = [&](std::size_t f) {
    refresh_tree_ranges(mr, model, req.missing_defined, f, box, mu);
    if (iso != nullptr) refresh_tree_ranges(ir, *iso, imd, f, box, iu);
  };
  auto restore = [&] {
    restore_tree_ranges(mr, mu);
    if (iso != nullptr) restore_tree_ranges(ir, iu);
  };
  auto certified = [&] {
    return certify_box(model, mr, iso, iso != nullptr ? &ir : nullptr,
                       iso != nullptr ? req.isolation->min_total_path : 0.0, req.lo_t, req.hi_t,
                       req.constraints->linear, req.x_cf, box);
  };
  std::vector<std::size_t> numeric = req.open_set;
  std::vector<std::uint8_t> cat_now(n, 0);
  for (std::size_t f : req.cat_open) cat_now[f] = std::isnan(req.x_cf[f]) ? 0 : 1;
  auto any_cat = [&] { return std::find(cat_now.begin(), cat_now.end(), 1) != cat_now.end(); };
  if ((!numeric.empty() || any_cat()) && certified()) {
    while (!numeric.empty() || any_cat()) {
      std::vector<std::size_t> next;
      for (std::size_t f : numeric) {
        bool grew = false;
        for (bool up : {true, false}) {
          double& face = up ? box.hi[f] : box.lo[f];
          const double v = face;
          const auto b = find_next_cell_boundary(cells[f], v, req.lo_b[f], req.hi_b[f], up);
          if (!b) continue;
          face = b->value;
          refresh(f);
          if (certified()) {
            grew = true;
          } else {
            restore();
            face = v;
          }
        }
        if (grew) next.push_back(f);
      }
      numeric = next;
      std::vector<std::uint8_t> cat_next(n, 0);
      for (std::size_t k = 0; k < req.cat_open.size(); ++k) {
        const std::size_t f = req.cat_open[k];
        if (cat_now[f] == 0) continue;
        CodeList& codes = box.grown_codes[f];
        for (const CodeList& block : req.cat_blocks[k]) {
          const std::size_t old_size = codes.size();
          for (std::uint32_t c : block) {
            if (std::find(codes.begin(), codes.begin() + old_size, c) == codes.begin() + old_size)
              codes.push_back(c);
          }
          if (codes.size() == old_size) continue;
          refresh(f);
          if (certified()) {
            cat_next[f] = 1;
          } else {
            restore();
            codes.resize(old_size);
          }
        }
      }
      cat_now = cat_next;
    }
  }
  PlainBox out{box.lo, box.hi, {}};
  for (std::size_t f : req.cat_open) {
    CodeList codes = box.grown_codes[f];
    std::sort(codes.begin(), codes.end());
    out.grown.push_back(codes);
  }
  return out;
}

TEST(RegionGrowth, RandomRegionsAgainstEnumeration) {
  std::mt19937_64 rng(11);
  int grew = 0;
  for (std::uint64_t seed = 0; seed < 240; ++seed) {
    RandomModel m = random_model(seed, 2, true, 1 + seed % 4, 3);
    std::vector<double> x{static_cast<double>(rng() % 5) - 1.25,
                          static_cast<double>(rng() % 4) - 0.5, static_cast<double>(rng() % 8)};
    Growing s(std::move(m.ensemble), x);
    s.req.missing_defined = m.missing_defined;
    const bool missing = seed % 9 == 0;  // x1 missing, and closed
    if (missing) s.req.x_cf[1] = x[1] = kNan;
    const double score = raw_score_row(s.model, x);
    s.req.lo_t = score - 0.5 * static_cast<double>(rng() % 6);
    s.req.hi_t = score + 0.5 * static_cast<double>(rng() % 6);
    for (std::size_t f = 0; f < 2; ++f) {
      if (rng() % 4 != 0 && !(missing && f == 1)) s.req.open_set.push_back(f);
      s.req.lo_b[f] = rng() % 2 ? -kInf : x[f] - static_cast<double>(rng() % 3);
      s.req.hi_b[f] = rng() % 2 ? kInf : x[f] + static_cast<double>(rng() % 3);
    }
    if (rng() % 2) {
      s.req.cat_open = {2};
      s.req.cat_blocks = {{{1, 2}, {3}, {4, 5, 6}, {7}, {0}}};
    }
    if (rng() % 3 == 0) {
      const double c = x[0] + x[1] + static_cast<double>(rng() % 3);
      s.cs.linear = {{{0, 1}, {1.0, 1.0}, 0, c, 0}};
    }
    s.req.maximal = seed % 2 == 1;
    s.req.budget = 1 + rng() % 50;
    RandomModel iso = random_model(seed + 1000, 2, true, 1 + seed % 3, 2);
    if (seed % 3 == 0) {
      const double path = raw_score_row(iso.ensemble, x) - 0.5 * static_cast<double>(rng() % 4);
      s.req.isolation = IsolationCheck{&iso.ensemble, path, iso.missing_defined};
      m.thresholds.insert(m.thresholds.end(), iso.thresholds.begin(), iso.thresholds.end());
    }
    auto isolation_fails = [&](const std::vector<double>& row) {
      return s.req.isolation && !isolation_passes(*s.req.isolation, row);
    };
    RegionResult r = s.grow();

    std::vector<std::vector<double>> values(3);
    for (std::size_t f = 0; f < 2; ++f) {
      const bool open =
          std::find(s.req.open_set.begin(), s.req.open_set.end(), f) != s.req.open_set.end();
      if (!open) {
        ASSERT_EQ(bits(r.lo[f]), bits(x[f]));
        ASSERT_EQ(bits(r.hi[f]), bits(x[f]));
      }
      if (std::isnan(x[f])) {
        values[f] = {kNan};
        continue;
      }
      ASSERT_LE(r.lo[f], x[f]);
      ASSERT_GE(r.hi[f], x[f]);
      ASSERT_GE(r.lo[f], std::min(x[f], s.req.lo_b[f]));
      ASSERT_LE(r.hi[f], std::max(x[f], s.req.hi_b[f]));
      values[f] = probe_values(r.lo[f], r.hi[f], m.thresholds, rng);
      if (r.lo[f] < r.hi[f]) ++grew;
    }
    if (r.grown.empty()) {
      values[2] = {x[2]};
    } else {
      ASSERT_TRUE(std::is_sorted(r.grown[0].begin(), r.grown[0].end()));
      for (std::uint32_t c : r.grown[0]) values[2].push_back(c);
    }
    const std::vector<double> any(3, -kInf), all(3, kInf);
    for_each_row(values, [&](const std::vector<double>& row) {
      const double v = raw_score_row(s.model, row);
      ASSERT_TRUE(v >= s.req.lo_t && v <= s.req.hi_t)
          << "seed " << seed << " row " << row[0] << " " << row[1] << " " << row[2];
      ASSERT_TRUE(check_row(s.cs, row, x, any, all)) << "seed " << seed;
      ASSERT_FALSE(isolation_fails(row)) << "seed " << seed;
    });
    if (!s.req.maximal) {
      ASSERT_TRUE(r.witnesses.empty());
      const PlainBox want = plain_reference(s.req);
      for (std::size_t f = 0; f < 3; ++f) {
        EXPECT_EQ(bits(r.lo[f]), bits(want.lo[f])) << "seed " << seed << " feature " << f;
        EXPECT_EQ(bits(r.hi[f]), bits(want.hi[f])) << "seed " << seed << " feature " << f;
      }
      EXPECT_EQ(r.grown, want.grown) << "seed " << seed;
      continue;
    }
    for (const Witness& w : r.witnesses) {
      const double v = raw_score_row(s.model, w.point);
      const bool fails = !(v >= s.req.lo_t && v <= s.req.hi_t) ||
                         !check_row(s.cs, w.point, x, any, all) || isolation_fails(w.point);
      EXPECT_TRUE(fails) << "seed " << seed;
      if (w.side == WitnessSide::HighFace) {
        EXPECT_GT(w.point[w.feature], r.hi[w.feature]);
        EXPECT_EQ(r.maximal_hi[w.feature], 1);
      } else if (w.side == WitnessSide::LowFace) {
        EXPECT_LT(w.point[w.feature], r.lo[w.feature]);
        EXPECT_EQ(r.maximal_lo[w.feature], 1);
      }
    }
    for (std::size_t f = 0; f < 3; ++f) {
      EXPECT_LE(r.used_lo[f], s.req.budget);
      EXPECT_LE(r.used_hi[f], s.req.budget);
    }
  }
  EXPECT_GT(grew, 50);
}

}  // namespace
