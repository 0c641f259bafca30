// The score-window comparisons against totals summed in tree order: a quick placement from an
// unordered sum must never disagree with the ordered total, near a tie, at NaN and infinity, or
// when only a suffix of the trees changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "exact/propagation/tree_bounds.hpp"
#include "ir/ensemble.hpp"
#include "test_tree_bounds_nodes.hpp"

using namespace vorqel;
using vorqel::testing_nodes::Nodes;

namespace {

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Lone-leaf trees, so tree_lo and tree_hi are whatever a case writes into them.
Ensemble leaves(std::size_t n, double base) {
  Nodes nodes;
  std::vector<std::uint32_t> roots;
  for (std::size_t t = 0; t < n; ++t) roots.push_back(nodes.leaf(0.0));
  return nodes.build(roots, base, 1);
}

// Writes tree values as an update would: from tree `first` on, keeping the sum before it. The
// values stand for leaves, so the finiteness flag is what leaves of these values would give.
void set_trees(TreeBounds& tb, std::size_t first, const std::vector<double>& lo,
               const std::vector<double>& hi, double base) {
  for (std::size_t t = first; t < lo.size(); ++t) {
    tb.tree_lo[t] = lo[t];
    tb.tree_hi[t] = hi[t];
  }
  tb.prefix_valid = std::min(tb.prefix_valid, first);
  bool finite = true;
  double largest = 0.0;
  for (const std::vector<double>* v : {&lo, &hi}) {
    for (double x : *v) {
      finite = finite && std::isfinite(x);
      largest = std::max(largest, std::fabs(x));
    }
  }
  tb.totals_finite = finite && std::fabs(base) + double(lo.size()) * largest <= 0x1p1000;
  reset_running_totals(tb);
}

// Every probe against the ordered total: the total itself, its neighbours, a few ulps and
// magnitudes away, the unordered sum, zero, infinities and NaN.
void expect_exact(const TreeBounds& tb, const std::vector<double>& lo,
                  const std::vector<double>& hi, double base) {
  for (int side = 0; side < 2; ++side) {
    const std::vector<double>& v = side == 0 ? lo : hi;
    double total = base, loose = base;
    for (double x : v) total += x;
    for (std::size_t t = v.size(); t-- > 0;) loose += v[t];
    std::vector<double> probes = {total, loose, 0.0, -0.0, kInf, -kInf, kNan, 1e300, -1e300};
    for (double p : {total, loose}) {
      double up = p, down = p;
      for (int k = 0; k < 40; ++k) {
        up = std::nextafter(up, kInf);
        down = std::nextafter(down, -kInf);
        probes.push_back(up);
        probes.push_back(down);
      }
      probes.push_back(p * (1 + 1e-12));
      probes.push_back(p * (1 - 1e-12));
    }
    for (double t : probes) {
      // The quick path first, so a slip cannot hide behind a refreshed cache.
      const std::partial_ordering got =
          side == 0 ? compare_total_lo(tb, t) : compare_total_hi(tb, t);
      const double want_total = side == 0 ? total_lo(tb) : total_hi(tb);
      ASSERT_EQ(std::bit_cast<std::uint64_t>(want_total), std::bit_cast<std::uint64_t>(total));
      ASSERT_TRUE(got == (total <=> t)) << "side " << side << " t " << t << " total " << total;
    }
  }
}

TEST(TreeBoundTotals, ComparisonsAgreeWithTheOrderedTotal) {
  std::mt19937_64 rng(11);
  const double base = 0.1;
  for (std::size_t n : {1u, 7u, 8u, 9u, 50u, 301u}) {
    const Ensemble e = leaves(n, base);
    TreeBounds tb = init_tree_bounds(e);
    std::vector<double> lo(n), hi(n);
    for (int round = 0; round < 30; ++round) {
      SCOPED_TRACE(testing::Message() << "trees " << n << " round " << round);
      const int kind = round % 6;
      for (std::size_t t = 0; t < n; ++t) {
        const double u = static_cast<double>(rng() % 2001) / 1000.0 - 1.0;
        switch (kind) {
          case 0:  // plain values
            lo[t] = u;
            break;
          case 1:  // cancellation: large terms that sum to about nothing
            lo[t] = (t % 2 ? -1e16 : 1e16) + u;
            break;
          case 2:  // wide magnitudes
            lo[t] = std::ldexp(u, static_cast<int>(rng() % 200) - 100);
            break;
          case 3:  // tiny, subnormal included
            lo[t] = std::ldexp(u, -1060 + static_cast<int>(rng() % 40));
            break;
          case 4:  // near overflow
            lo[t] = u * 1e307;
            break;
          default:  // a NaN or an infinity among plain values
            lo[t] = t == n / 2 ? (round % 2 ? kNan : -kInf) : u;
        }
        hi[t] = lo[t] * 0.5 + 0.25;
      }
      set_trees(tb, 0, lo, hi, base);
      // A partly valid prefix: refresh, then change only a suffix.
      (void)total_lo(tb);
      const std::size_t first = static_cast<std::size_t>(rng() % n);
      for (std::size_t t = first; t < n; ++t) lo[t] = -lo[t];
      set_trees(tb, first, lo, hi, base);
      expect_exact(tb, lo, hi, base);
      if (HasFatalFailure()) return;
    }
  }
}

// The running sums an update moves (and an undo restores) place the totals exactly as the
// ordered sum does, on leaves whose sums round, up and down a random path of choices.
TEST(TreeBoundTotals, RunningSumsAgreeWithTheOrderedTotalAlongUpdates) {
  std::mt19937_64 rng(5);
  const std::size_t n_features = 6;
  for (int model = 0; model < 6; ++model) {
    SCOPED_TRACE(testing::Message() << "model " << model);
    const double scale = std::ldexp(1.0, (model % 3) * 40 - 40) * (model < 3 ? 1.0 : -1.0);
    Nodes nodes;
    std::vector<std::uint32_t> roots;
    for (int t = 0; t < 200; ++t) {
      auto leaf = [&] {
        return nodes.leaf(scale * (static_cast<double>(rng() % 2001) / 997.0 - 1.0));
      };
      const std::uint32_t a = leaf(), b = leaf(), c = leaf();
      const std::uint32_t low =
          nodes.split(static_cast<std::int32_t>(rng() % n_features), 0.5, true, false, a, b);
      roots.push_back(
          nodes.split(static_cast<std::int32_t>(rng() % n_features), 0.0, true, false, low, c));
    }
    const Ensemble e = nodes.build(roots, 0.1 * scale, n_features);
    TreeBounds tb = init_tree_bounds(e);
    ASSERT_TRUE(tb.totals_finite);
    std::vector<std::uint8_t> assigned(n_features, 0);
    std::vector<double> values(n_features, 0.0);
    std::vector<std::uint64_t> mask(tb.words_per_node, 0);
    std::vector<std::pair<std::size_t, TreeBoundUndoList>> path;
    for (int op = 0; op < 60; ++op) {
      const std::size_t f = rng() % n_features;
      if (!path.empty() && (assigned[f] || rng() % 3 == 0)) {
        undo_tree_bounds(tb, path.back().second);
        assigned[path.back().first] = 0;
        mask[0] &= ~(std::uint64_t{1} << path.back().first);
        path.pop_back();
      } else if (!assigned[f]) {
        assigned[f] = 1;
        values[f] = static_cast<double>(rng() % 3) * 0.5 - 0.25;
        mask[0] |= std::uint64_t{1} << f;
        path.push_back({f, update_tree_bounds(tb, f, mask, assigned, values, {})});
      }
      for (int side = 0; side < 2; ++side) {
        const std::vector<double>& v = side == 0 ? tb.tree_lo : tb.tree_hi;
        double sum = e.base_score;
        for (double x : v) sum += x;
        std::vector<double> probes = {sum};
        for (double up = sum, down = sum; probes.size() < 41;) {
          probes.push_back(up = std::nextafter(up, kInf));
          probes.push_back(down = std::nextafter(down, -kInf));
        }
        for (double t : probes) {
          const std::partial_ordering got =
              side == 0 ? compare_total_lo(tb, t) : compare_total_hi(tb, t);
          ASSERT_TRUE(got == (sum <=> t)) << "op " << op << " side " << side << " t " << t;
        }
      }
    }
  }
}

TEST(TreeBoundTotals, FinitenessFlagFromTheLeaves) {
  struct Case {
    double leaf, base;
    bool finite;
  };
  const Case cases[] = {{1.5, 0.0, true},      {-1e300, 1.0, true}, {kNan, 0.0, false},
                        {kInf, 0.0, false},    {1.0, kInf, false},  {0x1p999, 0.0, true},
                        {0x1p1000, 0.0, false}};
  for (const Case& c : cases) {
    Nodes n;
    const std::uint32_t root = n.split(0, 0.0, true, false, n.leaf(0.25), n.leaf(c.leaf));
    const Ensemble e = n.build({root, root}, c.base, 1);
    EXPECT_EQ(init_tree_bounds(e).totals_finite, c.finite) << c.leaf << " " << c.base;
  }
}

}  // namespace
