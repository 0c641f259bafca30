// Time to build the cell partitions and category blocks of a generated 500-tree model, against
// the straightforward form of the same steps (pairwise threshold dedupe, whole-signature
// grouping of codes) as the peer. Both results are compared before any figure is printed.
// Build and run: bench/bench_cells.sh
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "bench_common.hpp"
#include "cells/partition.hpp"
#include "ir/ensemble.hpp"
#include "support/float_util.hpp"

using namespace vorqel;

namespace {

constexpr std::size_t kTrees = 500;
constexpr int kDepth = 6;
constexpr std::size_t kFeatures = 40;
constexpr std::size_t kCategorical = 8;  // the last features, with 60 to 250 codes

// Full trees of depth kDepth; numeric thresholds from a 255-bin grid per feature (as a
// histogram-based trainer produces), categorical splits as random code sets.
Ensemble generate(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint32_t> card(kFeatures, 0);
  for (std::size_t f = kFeatures - kCategorical; f < kFeatures; ++f) {
    // Categorical features get cardinality 60 plus 0..190, so 60 to 250 codes. Numeric features
    // keep 0, and every later test uses that 0 to tell them apart.
    card[f] = 60 + static_cast<std::uint32_t>(rng() % 191);
  }
  std::vector<std::int32_t> feature, node_set;
  std::vector<double> threshold, value;
  std::vector<std::uint8_t> is_lt, missing_left;
  std::vector<std::uint32_t> left, right, roots, offsets{0};
  std::vector<std::uint64_t> words;
  // A complete tree of depth kDepth has 2^(kDepth+1) - 1 nodes, so 127 for depth 6. The first 63
  // indices (i < per_tree / 2) are splits and indices 63 to 126 are leaves.
  const std::size_t per_tree = (std::size_t{1} << (kDepth + 1)) - 1;
  for (std::size_t t = 0; t < kTrees; ++t) {
    const auto base = static_cast<std::uint32_t>(feature.size());
    roots.push_back(base);
    for (std::size_t i = 0; i < per_tree; ++i) {
      const bool leaf = i >= per_tree / 2;
      // A feature is drawn for leaves too, so each node consumes the same draws whichever kind it
      // is.
      const auto f = static_cast<std::int32_t>(rng() % kFeatures);
      feature.push_back(leaf ? -1 : f);
      // Heap layout: the children of local node i sit at 2i+1 and 2i+2, shifted by the tree's
      // first global index.
      left.push_back(leaf ? 0 : base + static_cast<std::uint32_t>(2 * i + 1));
      right.push_back(leaf ? 0 : base + static_cast<std::uint32_t>(2 * i + 2));
      value.push_back(leaf ? static_cast<double>(rng() % 1000) / 1000 - 0.5 : 0.0);
      missing_left.push_back(rng() % 2);
      is_lt.push_back(t % 2);  // two trainers' split conventions in one model
      // About half the splits on a categorical feature get a code set. Its index is the position
      // of the offsets entry about to be appended, and it holds (card + 63) / 64 words, e.g. 3
      // words for 130 codes. Each bit of rng() & rng() is set with about a quarter chance.
      if (!leaf && card[f] != 0 && rng() % 2 == 0) {
        node_set.push_back(static_cast<std::int32_t>(offsets.size() - 1));
        for (std::uint32_t w = 0; w < (card[f] + 63) / 64; ++w) words.push_back(rng() & rng());
        offsets.push_back(static_cast<std::uint32_t>(words.size()));
        threshold.push_back(0.0);
      } else {
        node_set.push_back(-1);
        // Categorical threshold splits fall halfway between codes. Numeric thresholds come from
        // 255 grid values, -40 up to 53.98 in steps of 0.37, so the same value recurs across many
        // nodes and the dedupe has real work.
        threshold.push_back(card[f] != 0 ? static_cast<double>(rng() % card[f]) + 0.5
                                         : static_cast<double>(rng() % 255) * 0.37 - 40.0);
      }
    }
  }
  auto built = build_ensemble(feature, threshold, is_lt, missing_left, left, right, value, roots,
                              0.0, 0, kFeatures);
  // std::get throws std::bad_variant_access if either step returned something other than an
  // Ensemble.
  auto attached =
      attach_category_sets(std::move(std::get<Ensemble>(built)), node_set, offsets, words, card);
  return std::move(std::get<Ensemble>(attached));
}

// ---- the peer: every step as first written, pairwise ----

struct Distinct {
  double t;
  bool has_lt, has_le;
};

std::vector<CellPartition> peer_cells(const Ensemble& e) {
  std::vector<CellPartition> out(e.n_features);
  std::vector<std::vector<std::size_t>> nodes(e.n_features);
  for (std::size_t i = 0; i < e.n_nodes(); ++i) {
    // Only threshold splits count here; nodes with a code set are left out.
    if (e.feature[i] >= 0 && e.node_set[i] < 0) nodes[e.feature[i]].push_back(i);
  }
  for (std::size_t f = 0; f < e.n_features; ++f) {
    std::vector<Distinct> d;
    for (std::size_t i : nodes[f]) {
      // Either zero is stored as +0.0, so a threshold of -0.0 yields the same cell ends as +0.0.
      double t = e.threshold[i] == 0.0 ? 0.0 : e.threshold[i];
      bool lt = e.is_lt[i] != 0;
      // A linear search over the thresholds found so far, which makes the dedupe quadratic in
      // distinct thresholds.
      auto it = std::find_if(d.begin(), d.end(), [&](const Distinct& x) { return x.t == t; });
      if (it == d.end()) {
        d.push_back({t, lt, !lt});
      } else {
        (lt ? it->has_lt : it->has_le) = true;
      }
    }
    std::stable_sort(d.begin(), d.end(), [](const Distinct& a, const Distinct& b) {
      return total_order_less(a.t, b.t);
    });
    double lo = -INFINITY;
    bool lo_open = true;
    for (const Distinct& x : d) {
      // Cell ends follow the conventions seen at t. With only <= at t = 2, the cell is (lo, 2] and
      // the next one opens after 2. With only <, the cell is (lo, 2) and the next starts closed at
      // [2. With both, the result is (lo, 2), the point [2, 2] and an open start.
      if (x.has_lt && x.has_le) {
        out[f].push_back({lo, x.t, lo_open, true});
        out[f].push_back({x.t, x.t, false, false});
        lo_open = true;
      } else if (x.has_le) {
        out[f].push_back({lo, x.t, lo_open, false});
        lo_open = true;
      } else {
        out[f].push_back({lo, x.t, lo_open, true});
        lo_open = false;
      }
      lo = x.t;
    }
    // The last cell always reaches +inf with an open end, so a feature with no thresholds gets the
    // single cell (-inf, inf).
    out[f].push_back({lo, INFINITY, lo_open, true});
  }
  return out;
}

std::vector<FeatureBlocks> peer_blocks(const Ensemble& e) {
  std::vector<FeatureBlocks> out(e.n_features);
  std::vector<std::vector<std::size_t>> nodes(e.n_features);
  for (std::size_t i = 0; i < e.n_nodes(); ++i) {
    if (e.feature[i] >= 0) nodes[e.feature[i]].push_back(i);
  }
  for (std::size_t f = 0; f < e.n_features; ++f) {
    const std::uint32_t c = e.cardinality[f];
    if (c == 0) continue;
    // sig[k] records, for every split on f in node order, whether code k goes left. That covers
    // set splits and threshold splits on the categorical feature alike.
    std::vector<std::vector<std::uint8_t>> sig(c);
    for (std::size_t i : nodes[f]) {
      for (std::uint32_t k = 0; k < c; ++k) sig[k].push_back(e.goes_left(i, k));
    }
    std::vector<std::uint32_t> first;  // first code of each group
    for (std::uint32_t k = 0; k < c; ++k) {
      std::size_t g = 0;
      while (g < first.size() && sig[first[g]] != sig[k]) ++g;
      if (g == first.size()) {
        first.push_back(k);
        out[f].emplace_back();
      }
      out[f][g].push_back(k);
    }
  }
  return out;
}

bool same_cells(const std::vector<CellPartition>& a, const std::vector<CellPartition>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t f = 0; f < a.size(); ++f) {
    if (a[f].size() != b[f].size()) return false;
    for (std::size_t i = 0; i < a[f].size(); ++i) {
      const Cell &x = a[f][i], &y = b[f][i];
      // Ends are compared through total_order_key, so -0.0 and +0.0 count as different ends.
      if (total_order_key(x.lo) != total_order_key(y.lo) ||
          total_order_key(x.hi) != total_order_key(y.hi) || x.lo_open != y.lo_open ||
          x.hi_open != y.hi_open) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

int main() {
  // A fixed seed gives the same model on every run.
  const Ensemble e = generate(2024);
  std::size_t splits = 0;
  for (std::size_t i = 0; i < e.n_nodes(); ++i) splits += e.feature[i] >= 0;

  // Both forms must agree before any timing, or the program exits with status 1.
  if (!same_cells(build_cell_partitions(e), peer_cells(e)) ||
      build_category_blocks(e) != peer_blocks(e)) {
    std::printf("MISMATCH between the two forms\n");
    return 1;
  }
  std::vector<CellPartition> cells;
  std::vector<FeatureBlocks> blocks;
  const double ours_cells = bench::best_seconds(20, [&] { cells = build_cell_partitions(e); });
  // The peer gets fewer repetitions than ours.
  const double peer_cells_s = bench::best_seconds(5, [&] { cells = peer_cells(e); });
  const double ours_blocks = bench::best_seconds(20, [&] { blocks = build_category_blocks(e); });
  const double peer_blocks_s = bench::best_seconds(3, [&] { blocks = peer_blocks(e); });

  std::printf("model: %zu trees, %zu split nodes, %zu features (%zu categorical)\n", kTrees, splits,
              kFeatures, kCategorical);
  std::printf("cells:  ours %.3f ms, pairwise peer %.3f ms, ratio %.1fx\n", ours_cells * 1e3,
              peer_cells_s * 1e3, peer_cells_s / ours_cells);
  std::printf("blocks: ours %.3f ms, pairwise peer %.3f ms, ratio %.1fx\n", ours_blocks * 1e3,
              peer_blocks_s * 1e3, peer_blocks_s / ours_blocks);
  // The combined ratio divides summed best times, not the mean of the two ratios.
  std::printf("both:   ratio %.1fx\n", (peer_cells_s + peer_blocks_s) / (ours_cells + ours_blocks));
  return 0;
}
