// Time of the exact search's per-decision bound work (update the trees that test the chosen
// feature, read the totals, undo) along a generated depth-first path over a 500-tree model,
// against the straightforward form of the same steps as the peer: one bit per model feature in
// every node's set, a recursive walk, an undo list allocated per update and the totals summed
// afresh after every update and every undo. Both must read bit-identical totals at every
// decision before any figure is printed. Also prints the node-set memory of both, and a solve's
// set-up with and without the ensemble's cached index.
// Build and run: bench/bench_tree_bounds.sh
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <span>
#include <tuple>
#include <vector>

#include "bench_common.hpp"
#include "exact/propagation/tree_bounds.hpp"
#include "ir/ensemble.hpp"

using namespace vorqel;

namespace {

constexpr std::size_t kTrees = 500;
constexpr int kDepth = 6;

// The peer: the steps as first written, one model-wide bitset per node.
struct Plain {
  const Ensemble* e;
  std::size_t words;
  std::vector<double> node_min, node_max, tree_lo, tree_hi;
  std::vector<std::uint64_t> node_features;
  std::vector<std::vector<std::uint32_t>> trees_of_feature;
  double total_lo = 0, total_hi = 0;

  void subtree(std::uint32_t n) {
    if (e->feature[n] < 0) {
      node_min[n] = node_max[n] = e->value[n];
      return;
    }
    const std::uint32_t l = e->left[n], r = e->right[n];
    subtree(l);
    subtree(r);
    node_min[n] = node_min[r] < node_min[l] ? node_min[r] : node_min[l];
    node_max[n] = node_max[r] > node_max[l] ? node_max[r] : node_max[l];
    for (std::size_t k = 0; k < words; ++k) {
      node_features[n * words + k] = node_features[l * words + k] | node_features[r * words + k];
    }
    const auto f = static_cast<std::size_t>(e->feature[n]);
    node_features[n * words + f / 64] |= std::uint64_t{1} << (f % 64);
  }
  explicit Plain(const Ensemble& en)
      : e(&en), words(std::max<std::size_t>(1, (en.n_features + 63) / 64)) {
    node_min.assign(en.n_nodes(), 0.0);
    node_max.assign(en.n_nodes(), 0.0);
    node_features.assign(en.n_nodes() * words, 0);
    for (std::uint32_t root : en.tree_roots) subtree(root);
    trees_of_feature.resize(en.n_features);
    for (std::uint32_t t = 0; t < en.n_trees(); ++t) {
      for (std::size_t f = 0; f < en.n_features; ++f) {
        if ((node_features[en.tree_roots[t] * words + f / 64] >> (f % 64)) & 1u) {
          trees_of_feature[f].push_back(t);
        }
      }
      tree_lo.push_back(node_min[en.tree_roots[t]]);
      tree_hi.push_back(node_max[en.tree_roots[t]]);
    }
    sum();
  }
  void sum() {
    total_lo = total_hi = e->base_score;
    for (std::size_t t = 0; t < tree_lo.size(); ++t) {
      total_lo += tree_lo[t];
      total_hi += tree_hi[t];
    }
  }
  std::pair<double, double> bound(std::uint32_t n, const std::vector<std::uint64_t>& mask,
                                  const std::vector<std::uint8_t>& assigned,
                                  const std::vector<double>& values) const {
    for (;;) {
      bool any = false;
      for (std::size_t k = 0; k < words; ++k) any |= (node_features[n * words + k] & mask[k]) != 0;
      if (!any) return {node_min[n], node_max[n]};
      const auto f = static_cast<std::size_t>(e->feature[n]);
      if (!assigned[f]) {
        auto [a, b] = bound(e->left[n], mask, assigned, values);
        auto [c, d] = bound(e->right[n], mask, assigned, values);
        return {c < a ? c : a, d > b ? d : b};
      }
      n = e->goes_left(n, values[f]) ? e->left[n] : e->right[n];
    }
  }
  struct Undo {
    std::uint32_t t;
    double lo, hi;
  };
  std::vector<Undo> update(std::size_t f, const std::vector<std::uint64_t>& mask,
                           const std::vector<std::uint8_t>& assigned,
                           const std::vector<double>& values) {
    std::vector<Undo> log;
    for (std::uint32_t t : trees_of_feature[f]) {
      log.push_back({t, tree_lo[t], tree_hi[t]});
      std::tie(tree_lo[t], tree_hi[t]) = bound(e->tree_roots[t], mask, assigned, values);
    }
    sum();
    return log;
  }
  void undo(const std::vector<Undo>& log) {
    for (const Undo& u : log) {
      tree_lo[u.t] = u.lo;
      tree_hi[u.t] = u.hi;
    }
    sum();
  }
};

std::uint64_t mix(std::uint64_t h, double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, 8);
  return (h ^ b) * 0x100000001b3ull;
}

// A depth-first walk: at each level try `width` values of one feature, descending from the
// middle one, to `depth` levels; the same walk drives both implementations.
template <class Push, class Pop>
void walk(std::size_t n_features, int depth, int width, Push push, Pop pop) {
  std::mt19937_64 rng(99);
  std::vector<std::size_t> order(n_features);
  for (std::size_t f = 0; f < n_features; ++f) order[f] = f;
  std::shuffle(order.begin(), order.end(), rng);
  auto rec = [&](auto&& self, int level) -> void {
    if (level == depth) return;
    for (int i = 0; i < width; ++i) {
      push(order[level], static_cast<double>(i * 16 / width) + 0.5);
      if (i == width / 2) self(self, level + 1);
      pop(order[level]);
    }
  };
  rec(rec, 0);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void run(std::size_t n_features) {
  const Ensemble e = bench::complete_trees(7, kTrees, kDepth, n_features);
  const int depth = 10, width = 6, reps = 60;
  std::vector<std::uint8_t> assigned(n_features, 0);
  std::vector<double> values(n_features, 0.0);
  std::vector<std::uint64_t> mask((n_features + 63) / 64, 0);
  auto set = [&](std::size_t f, double v) {
    assigned[f] = 1;
    values[f] = v;
    mask[f / 64] |= std::uint64_t{1} << (f % 64);
  };
  auto clear = [&](std::size_t f) {
    assigned[f] = 0;
    mask[f / 64] &= ~(std::uint64_t{1} << (f % 64));
  };

  std::uint64_t h_fast = 0, h_plain = 0;
  auto t0 = std::chrono::steady_clock::now();
  TreeBounds tb = init_tree_bounds(e);
  std::vector<TreeBoundUndoList> logs;
  const std::span<const std::optional<Cell>> no_ranges;
  for (int r = 0; r < reps; ++r) {
    walk(
        n_features, depth, width,
        [&](std::size_t f, double v) {
          set(f, v);
          logs.push_back(update_tree_bounds(tb, f, mask, assigned, values, no_ranges));
          h_fast = mix(mix(h_fast, total_lo(tb)), total_hi(tb));
        },
        [&](std::size_t f) {
          undo_tree_bounds(tb, logs.back());
          logs.pop_back();
          clear(f);
        });
  }
  const double fast = seconds_since(t0);

  t0 = std::chrono::steady_clock::now();
  Plain plain(e);
  std::vector<std::vector<Plain::Undo>> plogs;
  for (int r = 0; r < reps; ++r) {
    walk(
        n_features, depth, width,
        [&](std::size_t f, double v) {
          set(f, v);
          plogs.push_back(plain.update(f, mask, assigned, values));
          h_plain = mix(mix(h_plain, plain.total_lo), plain.total_hi);
        },
        [&](std::size_t f) {
          plain.undo(plogs.back());
          plogs.pop_back();
          clear(f);
        });
  }
  const double slow = seconds_since(t0);
  if (h_fast != h_plain) {
    std::printf("MISMATCH: totals differ\n");
    std::exit(1);
  }
  std::printf("%zu features: %.3f s vs peer %.3f s, peer/ours %.2f; node sets %zu vs %zu bytes\n",
              n_features, fast, slow, slow / fast, tb.index->node_features.size() * 8,
              plain.node_features.size() * 8);

  // Set-up of a solve: the ensemble's index is built once and cached; each solve builds only
  // its state over it.
  const int setups = 20;
  t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < setups; ++r) (void)build_tree_bound_index(e);
  const double index_ms = seconds_since(t0) * 1e3 / setups;
  t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < setups; ++r) (void)init_tree_bounds(e);
  const double state_ms = seconds_since(t0) * 1e3 / setups;
  std::printf("  set-up per solve: %.3f ms with the cached index, %.3f ms building it too\n",
              state_ms, state_ms + index_ms);
}

}  // namespace

int main() {
  run(40);
  run(400);
  run(3000);
}
