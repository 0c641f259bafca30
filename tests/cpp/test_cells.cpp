/*
 * Checks the per-feature cell partitions and the categorical blocks built from tree ensembles
 * against simple references. Test models come from lists of splits, each split its own stump, with
 * category-set splits attached by index into a list of word sets. Partitions print in interval
 * notation so they can be compared with expected shapes. Randomized tests compare cells and blocks
 * with a brute-force routing string that records which way every split on a feature sends a value.
 * A final test runs the cached builders concurrently and compares them with fresh builds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cells/partition.hpp"
#include "ir/ensemble.hpp"
#include "support/errors.hpp"
#include "support/pool.hpp"
#include "test_bits.hpp"

using namespace vorqel;
using vorqel::testing_bits::bits;

namespace {

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// One split of a test model; `set` >= 0 makes it a category-set split using that set.
struct Split {
  int feature;
  double threshold;
  bool is_lt;
  int set = -1;
};

// Every split becomes its own stump: nodes (split, leaf, leaf).
Ensemble make_ensemble(std::size_t n_features, const std::vector<Split>& splits,
                       const std::vector<std::vector<std::uint64_t>>& sets = {},
                       std::vector<std::uint32_t> cardinality = {}) {
  std::vector<std::int32_t> feature, node_set;
  std::vector<double> threshold, value;
  std::vector<std::uint8_t> is_lt, missing_left;
  std::vector<std::uint32_t> left, right, roots;
  for (const Split& s : splits) {
    // base is the index of this stump's split node; its left leaf (value -1) sits at base + 1 and
    // its right leaf (value +1) at base + 2. Leaves carry 0 in the child and flag slots.
    auto base = static_cast<std::uint32_t>(feature.size());
    roots.push_back(base);
    feature.insert(feature.end(), {s.feature, -1, -1});
    node_set.insert(node_set.end(), {s.set, -1, -1});
    threshold.insert(threshold.end(), {s.threshold, 0, 0});
    value.insert(value.end(), {0, -1, 1});
    is_lt.insert(is_lt.end(), {static_cast<std::uint8_t>(s.is_lt), 0, 0});
    missing_left.insert(missing_left.end(), {1, 0, 0});
    left.insert(left.end(), {base + 1, 0, 0});
    right.insert(right.end(), {base + 2, 0, 0});
  }
  // With no splits, a lone leaf at node 0 is the only root, so the ensemble still has one node and
  // one tree.
  if (feature.empty()) {  // a single leaf
    feature = {-1}, node_set = {-1}, threshold = {0}, value = {0};
    is_lt = {0}, missing_left = {0}, left = {0}, right = {0}, roots = {0};
  }
  auto built = build_ensemble(feature, threshold, is_lt, missing_left, left, right, value, roots,
                              0.0, 0, n_features);
  // std::get throws bad_variant_access if the build returned an error, which fails the calling
  // test.
  Ensemble e = std::move(std::get<Ensemble>(built));
  // An empty list gives every feature cardinality 0, which the block tests below show as numeric:
  // no blocks.
  if (cardinality.empty()) cardinality.assign(n_features, 0);
  // Offsets start at 0 and each set appends its words, so set k spans words[offsets[k], offsets[k
  // + 1]); sets of one and three words give offsets {0, 1, 4}.
  std::vector<std::uint32_t> offsets{0};
  std::vector<std::uint64_t> words;
  for (const auto& s : sets) {
    words.insert(words.end(), s.begin(), s.end());
    offsets.push_back(static_cast<std::uint32_t>(words.size()));
  }
  // node_set holds, per node, the index of its set, or -1 for numeric splits and leaves.
  auto attached = attach_category_sets(std::move(e), node_set, offsets, words, cardinality);
  return std::move(std::get<Ensemble>(attached));
}

// One interval per cell, parentheses for open ends and brackets for closed ones. Seventeen
// significant digits keep distinct doubles apart, as in "(-inf,2) [2,inf)".
std::string show(const CellPartition& p) {
  std::string s;
  for (const Cell& c : p) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s%.17g,%.17g%s ", c.lo_open ? "(" : "[", c.lo, c.hi,
                  c.hi_open ? ")" : "]");
    s += buf;
  }
  // Drops the space after the last cell.
  if (!s.empty()) s.pop_back();
  return s;
}

// A plain reference loop: the first cell in order that holds x, or none.
std::optional<std::size_t> scan_locate(const CellPartition& p, double x) {
  // Linear reference for locate_cell: a value that lies in no cell gives nullopt.
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (cell_contains(p[i], x)) return i;
  }
  return std::nullopt;
}

// Which way each node on feature f sends v, one character per node ('L' or 'R').
std::string routing(const std::vector<const Ensemble*>& ens, int f, double v, bool numeric_only) {
  // Nodes are visited in ensemble order, then node order, so two values give equal strings exactly
  // when every node on f sends them alike. numeric_only skips category-set nodes, which the cells
  // do not separate.
  std::string out;
  for (const Ensemble* e : ens) {
    for (std::uint32_t i = 0; i < e->n_nodes(); ++i) {
      if (e->feature[i] != f || (numeric_only && e->node_set[i] >= 0)) continue;
      out.push_back(e->goes_left(i, v) ? 'L' : 'R');
    }
  }
  return out;
}

}  // namespace

// Each case splits feature 0 of a two-feature model; feature 1 has no splits and must stay one
// whole-line cell. A less-than split closes the boundary on the right cell, a less-or-equal split
// closes it on the left, and both together make a point cell.
TEST(Cells, PartitionShapes) {
  struct Case {
    const char* name;
    std::vector<Split> model;
    std::vector<Split> iso;
    const char* expected;
  };
  const Case cases[] = {
      {"lt only", {{0, 2, true}}, {}, "(-inf,2) [2,inf)"},
      {"le only", {{0, 2, false}}, {}, "(-inf,2] (2,inf)"},
      {"lt and le", {{0, 2, true}, {0, 2, false}}, {}, "(-inf,2) [2,2] (2,inf)"},
      {"no splits", {}, {}, "(-inf,inf)"},
      {"signed zeros merge", {{0, -0.0, true}, {0, 0.0, true}}, {}, "(-inf,0) [0,inf)"},
      {"sorted, duplicates merged",
       {{0, 3, false}, {0, -1, true}, {0, 3, false}, {0, 1, false}},
       {},
       "(-inf,-1) [-1,1] (1,3] (3,inf)"},
      {"model and isolation merge", {{0, 5, true}}, {{0, 5, false}}, "(-inf,5) [5,5] (5,inf)"},
      {"isolation alone", {}, {{0, 1, false}}, "(-inf,1] (1,inf)"},
      {"split at +inf", {{0, kInf, true}}, {}, "(-inf,inf) [inf,inf)"},
  };
  for (const Case& c : cases) {
    Ensemble m = make_ensemble(2, c.model);
    Ensemble iso = make_ensemble(2, c.iso);
    // An empty isolation list passes no isolation ensemble at all, not a single-leaf one.
    auto parts = build_cell_partitions(m, c.iso.empty() ? nullptr : &iso);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(show(parts[0]), c.expected) << c.name;
    EXPECT_EQ(show(parts[1]), "(-inf,inf)") << c.name;
  }
}

// A -0.0 threshold gives a boundary with the bits of +0.0 on both sides, matching the signed-zeros
// case above, where -0.0 and 0.0 thresholds make one cut.
TEST(Cells, SignedZeroBoundaryIsPositive) {
  auto p = build_cell_partitions(make_ensemble(1, {{0, -0.0, false}}))[0];
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(bits(p[0].hi), bits(0.0));
  EXPECT_EQ(bits(p[1].lo), bits(0.0));
}

// A two-feature model with a three-feature isolation ensemble must throw with this exact text.
TEST(Cells, FeatureSpaceMismatchThrows) {
  Ensemble m = make_ensemble(2, {{0, 1, true}});
  Ensemble iso = make_ensemble(3, {{0, 1, true}});
  try {
    build_cell_partitions(m, &iso);
    FAIL() << "no throw";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "all ensembles must share the same feature space");
  }
}

// A less-than split at +inf leaves (-inf,inf) and the empty [inf,inf), so +inf lies in no cell and
// locate_cell throws. locate_cell_or_zero sends both infinities to cell 0, but NaN still throws.
TEST(Cells, InfiniteAndNanGapsAreNotCovered) {
  auto p = build_cell_partitions(make_ensemble(1, {{0, kInf, true}}))[0];
  EXPECT_EQ(locate_cell(p, 1e308), 0u);
  EXPECT_THROW(locate_cell(p, kInf), InternalError);
  EXPECT_EQ(locate_cell_or_zero(p, kInf), 0u);
  EXPECT_EQ(locate_cell_or_zero(p, -kInf), 0u);
  try {
    locate_cell(p, kNan);
    FAIL() << "no throw";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "value not covered by cells (should be impossible)");
  }
  EXPECT_THROW(locate_cell_or_zero(p, kNan), InternalError);
  // A NaN threshold empties everything above the highest ordinary threshold.
  auto q = build_cell_partitions(make_ensemble(1, {{0, kNan, true}, {0, 1, true}}))[0];
  // 0.5 still lies in the first cell, while 2.0 lies in none.
  EXPECT_EQ(show(q), "(-inf,1) [1,nan) [nan,inf)");
  EXPECT_EQ(locate_cell(q, 0.5), 0u);
  EXPECT_THROW(locate_cell(q, 2.0), InternalError);
}

// Random models over a small pool of thresholds, with duplicates, signed zeros, both split
// kinds, and sometimes infinite or NaN thresholds. Values probed: every threshold, its float
// neighbours, midpoints, and far values. Cells must agree with routing: two probes share a cell
// exactly when every numeric split on the feature sends them the same way.
TEST(Cells, MatchBruteForceRouting) {
  // A fixed seed makes every failing trial reproducible.
  std::mt19937_64 rng(7);
  const double pool[] = {-3.5, -1, -0.0, 0.0, 0.25, 1, 1, 2.5, 1e-300, -1e300, 7, 1e10};
  for (int trial = 0; trial < 300; ++trial) {
    // In one trial in five, each threshold has one chance in four of becoming +inf, -inf, NaN or
    // -NaN.
    const bool exotic = trial % 5 == 0;
    std::vector<Split> ms, is;
    // Each trial draws up to eight splits, each on a random feature with a random kind; about one
    // in three goes to the isolation ensemble.
    for (int k = 0, n = static_cast<int>(rng() % 9); k < n; ++k) {
      double t = pool[rng() % std::size(pool)];
      if (exotic && rng() % 4 == 0) t = std::array{kInf, -kInf, kNan, -kNan}[rng() % 4];
      (rng() % 3 == 0 ? is : ms).push_back({static_cast<int>(rng() % 2), t, rng() % 2 == 0});
    }
    Ensemble m = make_ensemble(2, ms);
    Ensemble iso = make_ensemble(2, is);
    // The isolation ensemble is passed only when it has splits, as in PartitionShapes.
    const bool two = !is.empty();
    auto parts = build_cell_partitions(m, two ? &iso : nullptr);
    std::vector<const Ensemble*> ens{&m};
    if (two) ens.push_back(&iso);
    for (int f = 0; f < 2; ++f) {
      const CellPartition& p = parts[f];
      // Shape: from (-inf to +inf), each cell starting where the previous ends, flipped.
      ASSERT_FALSE(p.empty());
      EXPECT_EQ(p.front().lo, -kInf);
      EXPECT_TRUE(p.front().lo_open);
      EXPECT_EQ(p.back().hi, kInf);
      EXPECT_TRUE(p.back().hi_open);
      // Boundaries are compared by bits, so a -0.0 end next to a +0.0 start fails; openness must
      // flip between neighbours, so the shared boundary belongs to exactly one of them.
      for (std::size_t i = 1; i < p.size(); ++i) {
        EXPECT_EQ(bits(p[i].lo), bits(p[i - 1].hi)) << show(p);
        EXPECT_NE(p[i].lo_open, p[i - 1].hi_open) << show(p);
      }
      // Fixed probes: both infinities, NaN, values near the double range and both signed zeros.
      std::vector<double> probes{-kInf, kInf, kNan, -1e308, 1e308, 0.0, -0.0};
      std::vector<double> ts;
      for (const Ensemble* e : ens) {
        for (std::uint32_t i = 0; i < e->n_nodes(); ++i) {
          // Only finite thresholds seed probes; nextafter gives the adjacent doubles on either
          // side of each.
          if (e->feature[i] == f && std::isfinite(e->threshold[i])) ts.push_back(e->threshold[i]);
        }
      }
      std::sort(ts.begin(), ts.end());
      for (std::size_t i = 0; i < ts.size(); ++i) {
        probes.insert(probes.end(), {ts[i], std::nextafter(ts[i], -kInf),
                                     std::nextafter(ts[i], kInf), ts[i] - 1, ts[i] + 1});
        // Halves are summed rather than the sum halved, so thresholds near the double range cannot
        // overflow.
        if (i + 1 < ts.size()) probes.push_back(ts[i] / 2 + ts[i + 1] / 2);
      }
      // The two maps make cells and routings correspond one to one. A cell seen with two routings
      // mixes sides of a split, and a routing seen in two cells means the cells were cut where no
      // split differs.
      std::map<std::size_t, std::string> route_of_cell;
      std::map<std::string, std::size_t> cell_of_route;
      for (double v : probes) {
        auto expected = scan_locate(p, v);
        // A probe in no cell is allowed only for NaN or an infinity, or in an exotic trial whose
        // infinite or NaN thresholds leave gaps.
        if (!expected) {
          EXPECT_THROW(locate_cell(p, v), InternalError) << v << " in " << show(p);
          EXPECT_TRUE(std::isnan(v) || std::isinf(v) || exotic) << v << " in " << show(p);
          continue;
        }
        ASSERT_NO_THROW(locate_cell(p, v)) << v << " in " << show(p);
        ASSERT_EQ(locate_cell(p, v), *expected) << v << " in " << show(p);
        // Infinities are skipped because locate_cell_or_zero sends them to cell 0 rather than to
        // the cell scan_locate finds.
        if (!std::isinf(v)) {
          EXPECT_EQ(locate_cell_or_zero(p, v), *expected);
        }
        auto r = routing(ens, f, v, true);
        auto [it, fresh] = route_of_cell.emplace(*expected, r);
        EXPECT_EQ(it->second, r) << "cell " << *expected << " routes two ways, " << show(p);
        auto [jt, fresh2] = cell_of_route.emplace(r, *expected);
        EXPECT_EQ(jt->second, *expected) << "cells routed alike at " << v << ", " << show(p);
      }
      // Clamping lands inside, is idempotent, and keeps values already inside.
      for (std::size_t k = 0; k < p.size(); ++k) {
        const Cell& c = p[k];
        const bool empty = !(c.lo < c.hi || (c.lo == c.hi && !c.lo_open && !c.hi_open));
        if (empty) continue;  // nothing to clamp into: (-inf, -inf), [inf, inf), NaN ends
        for (double v : probes) {
          // Three properties per probe: the result lies in the cell, clamping it again changes no
          // bit, and a value already inside comes back unchanged.
          double y = clamp_into_cell(c, v);
          ASSERT_TRUE(cell_contains(c, y))
              << v << " -> " << y << " in cell " << k << " " << show(p);
          EXPECT_EQ(bits(clamp_into_cell(c, y)), bits(y));
          if (cell_contains(c, v)) {
            EXPECT_EQ(bits(y), bits(v));
          }
        }
      }
    }
  }
}

// Cells list lo, hi, lo_open and hi_open in that order, and results are compared by bits. An open
// end moves the result strictly inside. NaN goes to the high end: the end itself when it is
// closed, just below it when it is open. An open -0.0 low end clamps like 0.
TEST(Cells, ClampExamples) {
  struct Case {
    Cell cell;
    double x;
    double expected;
  };
  const Case cases[] = {
      {{0, 1, true, true}, -5, 1.401298464324817e-45},
      {{0.1, 1, false, true}, -5, 0.1},
      {{-kInf, 3, true, true}, -kInf, -3.4028234663852886e+38},
      {{1, 1.00000001, true, true}, 0, 1.0000000000000002},
      {{0.1, 1, true, true}, 0, 0.10000000894069672},
      {{0, 0.7, true, true}, 5, 0.6999999284744263},
      {{0.5, 1, true, true}, 0, 0.5000000596046448},
      {{0, 1, true, true}, kNan, 0.9999999403953552},
      {{0, 1, true, false}, kNan, 1.0},
      {{0, 1, true, true}, 0.5, 0.5},
      {{-0.0, 1, true, true}, -1, 1.401298464324817e-45},
      {{-1, 0, true, true}, 3, -1.401298464324817e-45},
      {{2, kInf, true, true}, kInf, 3.4028234663852886e+38},
      {{3.5e38, kInf, true, true}, 0, 3.5000000000000004e+38},  // beyond float32
      {{0, 1e-46, true, true}, -1, 5e-324},                     // no float32 inside
      {{-1e-46, 0, true, true}, 1, -5e-324},
      {{kInf, kInf, true, true}, 0, kInf},
  };
  for (const Case& c : cases) {
    const double got = clamp_into_cell(c.cell, c.x);
    EXPECT_EQ(bits(got), bits(c.expected))
        << "clamp " << c.x << " into " << show({c.cell}) << " gave " << got;
  }
}

// Blocks group the codes 0 to cardinality - 1 of a categorical feature that every split routes
// alike, listed by their smallest code. The set 0b101 holds codes 0 and 2, so it gives {0, 2} and
// {1}; cardinality 0 gives no blocks.
TEST(Blocks, Examples) {
  struct Case {
    const char* name;
    std::vector<Split> splits;
    std::vector<std::vector<std::uint64_t>> sets;
    std::uint32_t card;
    std::vector<std::vector<std::uint32_t>> expected;
  };
  const std::uint64_t low_and_2 = 0b101;
  const Case cases[] = {
      {"numeric", {{0, 1.5, true}}, {}, 3, {{0, 1}, {2}}},
      {"set", {{0, 0, true, 0}}, {{low_and_2}}, 3, {{0, 2}, {1}}},
      {"both", {{0, 1.5, true}, {0, 0, true, 0}}, {{low_and_2}}, 3, {{0}, {1}, {2}}},
      {"no splits", {}, {}, 3, {{0, 1, 2}}},
      {"le at code", {{0, 1, false}}, {}, 4, {{0, 1}, {2, 3}}},
      {"nan threshold", {{0, kNan, true}}, {}, 2, {{0, 1}}},
      {"numeric feature", {{0, 0, true, 0}}, {{1}}, 0, {}},
  };
  for (const Case& c : cases) {
    Ensemble e = make_ensemble(1, c.splits, c.sets, {c.card});
    auto blocks = build_category_blocks(e);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0], c.expected) << c.name;
  }
  // A one-word set on 70 codes: 64..69 read as outside it.
  Ensemble e = make_ensemble(1, {{0, 0, true, 0}}, {{~std::uint64_t{0} ^ 1}}, {70});
  // The set holds codes 1 to 63. Codes 64 to 69 lie past its one word and read as outside, like
  // code 0, so the blocks are {0, 64..69} of seven codes and 1 to 63 of 63.
  auto b = build_category_blocks(e)[0];
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].size(), 7u);
  EXPECT_EQ(b[0].front(), 0u);
  EXPECT_EQ(b[0].back(), 69u);
  EXPECT_EQ(b[1].size(), 63u);
}

// Feature 0 is numeric in the model but has three codes in the isolation ensemble, and the model's
// 0.5 split still divides them. Feature 1 has two codes and is split by the isolation ensemble.
TEST(Blocks, CardinalityMerge) {
  Ensemble m = make_ensemble(2, {{0, 0.5, true}}, {}, {0, 2});
  Ensemble iso = make_ensemble(2, {{1, 0.5, true}}, {}, {3, 0});
  auto b = build_category_blocks(m, &iso);
  EXPECT_EQ(b[0], (FeatureBlocks{{0}, {1, 2}}));  // numeric in the model, categorical in iso
  EXPECT_EQ(b[1], (FeatureBlocks{{0}, {1}}));

  // Cardinality 5 against the model's 2 must throw; rfind at position 0 checks that the message
  // starts with this text.
  Ensemble clash = make_ensemble(2, {}, {}, {0, 5});
  try {
    build_category_blocks(m, &clash);
    FAIL() << "no throw";
  } catch (const InternalError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("ensembles disagree on the cardinality of feature 1", 0),
              0u)
        << e.what();
  }
  // A one-feature ensemble beside a two-feature model must throw.
  Ensemble narrow = make_ensemble(1, {});
  EXPECT_THROW(build_category_blocks(m, &narrow), InternalError);
}

// Blocks against the routing vector of every code, over random models mixing numeric and set
// splits (sets of one to three words, shorter or longer than the cardinality needs).
TEST(Blocks, MatchBruteForceRouting) {
  std::mt19937_64 rng(11);
  for (int trial = 0; trial < 200; ++trial) {
    // Up to 140 codes, so sets of one to three words may fall short of the cardinality or exceed
    // it.
    const std::uint32_t card = 1 + static_cast<std::uint32_t>(rng() % 140);
    std::vector<std::vector<std::uint64_t>> sets;
    std::vector<Split> ms, is;
    for (int k = 0, n = static_cast<int>(rng() % 7); k < n; ++k) {
      Split s{static_cast<int>(rng() % 2), 0, rng() % 2 == 0};
      if (rng() % 2 == 0) {
        std::vector<std::uint64_t> w(1 + rng() % 3);
        // Sparse sets, so that codes often share a routing.
        for (auto& x : w) x = rng() & rng() & rng();
        s.set = static_cast<int>(sets.size());
        sets.push_back(w);
      } else {
        // Thresholds come from a fixed list that includes NaN and +inf, and half the time get a
        // random integer offset below 10.
        s.threshold = std::array{-1.0, 0.0, 0.5, 3.0, 63.5, 64.0, 200.0, kNan, kInf}[rng() % 9] +
                      (rng() % 2 ? 0.0 : static_cast<double>(rng() % 10));
      }
      (rng() % 3 == 0 ? is : ms).push_back(s);
    }
    // Feature 1 is categorical only through the isolation ensemble; both ensembles receive the
    // same set list.
    Ensemble m = make_ensemble(2, ms, sets, {card, 0});
    Ensemble iso = make_ensemble(2, is, sets, {card, card});
    std::vector<const Ensemble*> ens{&m, &iso};
    auto blocks = build_category_blocks(m, &iso);
    for (int f = 0; f < 2; ++f) {
      std::map<std::string, std::size_t> group;
      FeatureBlocks expected;
      // Codes are grouped in ascending order, and a new block opens when a routing is first seen,
      // so expected blocks are ordered by their smallest code.
      for (std::uint32_t k = 0; k < card; ++k) {
        auto [it, fresh] = group.emplace(routing(ens, f, k, false), expected.size());
        if (fresh) expected.emplace_back();
        expected[it->second].push_back(k);
      }
      EXPECT_EQ(blocks[f], expected) << "trial " << trial << " feature " << f;
    }
  }
}

// Calls outnumber the pool's pieces (four per thread), so several threads reach the cached
// builders on first use. Equal addresses show that each ensemble's cache is built once and shared.
TEST(Caches, BuiltOnceUnderConcurrentFirstUse) {
  Ensemble e = make_ensemble(2, {{0, 1, true}, {0, 0, true, 0}, {1, 2, false}}, {{0b11}}, {4, 0});
  const std::size_t n = 4 * pool_thread_count() + 8;
  std::vector<const std::vector<CellPartition>*> cells(n);
  std::vector<const std::vector<FeatureBlocks>*> blocks(n);
  parallel_for_index(n, [&](std::size_t i) {
    cells[i] = &cell_partitions(e);
    blocks[i] = &category_blocks(e);
  });
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(cells[i], cells[0]);
    EXPECT_EQ(blocks[i], blocks[0]);
  }
  // The shared cache must also match a fresh build, cell by cell and block by block.
  auto fresh = build_cell_partitions(e);
  ASSERT_EQ(cells[0]->size(), fresh.size());
  for (std::size_t f = 0; f < fresh.size(); ++f) EXPECT_EQ(show((*cells[0])[f]), show(fresh[f]));
  EXPECT_EQ(*blocks[0], build_category_blocks(e));
}
