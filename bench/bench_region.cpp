// Time of plain region growth (cell set-up included) around a counterfactual of a 500-tree model,
// depth 6 over 20 open numeric features and depth 3 over 50, against the straightforward form of
// the same steps as the peer: after every tentative face move, every tree's range is recomputed
// from its root, and a rejected move is rolled back by recomputing them all again. Both must end
// with bit-identical boxes before any figure is printed.
// Build and run: bench/bench_region.sh
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <variant>
#include <vector>

#include "bench_common.hpp"
#include "cells/condition_points.hpp"
#include "constraints/constraint_set.hpp"
#include "ir/ensemble.hpp"
#include "regions/box_ranges.hpp"
#include "regions/face_steps.hpp"
#include "regions/region.hpp"

using namespace vorqel;

namespace {

constexpr std::size_t kTrees = 500;

// The peer: plain growth with every tree recomputed after each move and each rollback.
std::vector<double> peer_grow(const RegionRequest& req) {
  const Ensemble& e = *req.ensemble;
  const std::vector<CellPartition> cells = build_cells_with_condition_points(*req.constraints, e);
  RegionBox box;
  box.lo = req.x_cf;
  box.hi = req.x_cf;
  box.is_missing.assign(req.x_cf.size(), 0);
  box.grown_codes.assign(e.n_features, {});
  TreeRanges ranges;
  BoxWalker walker(e, req.missing_defined, {});  // plain trees: nothing shared
  auto recompute = [&] {
    ranges.ranges.clear();
    for (std::uint32_t root : e.tree_roots) ranges.ranges.push_back(walker.range(root, box));
  };
  recompute();
  std::vector<std::size_t> open = req.open_set;
  while (!open.empty()) {
    std::vector<std::size_t> next;
    for (std::size_t f : open) {
      bool grew = false;
      for (bool up : {true, false}) {
        double& face = up ? box.hi[f] : box.lo[f];
        const double v = face;
        auto b = find_next_cell_boundary(cells[f], v, req.lo_b[f], req.hi_b[f], up);
        if (!b) continue;
        face = b->value;
        recompute();
        if (certify_box(e, ranges, nullptr, nullptr, 0.0, req.lo_t, req.hi_t, {}, req.x_cf, box)) {
          grew = true;
        } else {
          face = v;
          recompute();
        }
      }
      if (grew) next.push_back(f);
    }
    open = std::move(next);
  }
  std::vector<double> out = box.lo;
  out.insert(out.end(), box.hi.begin(), box.hi.end());
  return out;
}

void run(int depth, std::size_t kFeatures) {
  double ours_total = 0.0, peer_total = 0.0;
  for (std::uint64_t seed = 1; seed <= 5; ++seed) {
    Ensemble e = bench::complete_trees(seed, kTrees, depth, kFeatures, 50.0);
    ConstraintSet cs;
    cs.n_features = kFeatures;
    std::mt19937_64 rng(seed * 77);
    RegionRequest req;
    req.ensemble = &e;
    req.missing_defined.assign(e.n_nodes(), 1);
    req.constraints = &cs;
    for (std::size_t f = 0; f < kFeatures; ++f) {
      req.x_cf.push_back(static_cast<double>(rng() % 16) + 0.5);
      req.open_set.push_back(f);
    }
    req.lo_b.assign(kFeatures, -1.0);
    req.hi_b.assign(kFeatures, 17.0);
    const double s = raw_score_row(e, req.x_cf);
    req.lo_t = s - 0.04;
    req.hi_t = s + 0.04;

    std::vector<double> ours_box, peer_box;
    const double ours = bench::best_seconds(7, [&] {
      RegionResult r = std::get<RegionResult>(grow_recourse_region(req, {}));
      ours_box = r.lo;
      ours_box.insert(ours_box.end(), r.hi.begin(), r.hi.end());
    });
    const double peer = bench::best_seconds(7, [&] { peer_box = peer_grow(req); });
    for (std::size_t i = 0; i < ours_box.size(); ++i) {
      if (std::bit_cast<std::uint64_t>(ours_box[i]) != std::bit_cast<std::uint64_t>(peer_box[i])) {
        std::printf("MISMATCH seed %llu at %zu\n", static_cast<unsigned long long>(seed), i);
        std::exit(1);
      }
    }
    std::size_t open_faces = 0;
    for (std::size_t f = 0; f < kFeatures; ++f) {
      open_faces += (ours_box[f] < req.x_cf[f]) + (ours_box[kFeatures + f] > req.x_cf[f]);
    }
    std::printf("seed %llu: ours %.4f s, peer %.4f s, ratio %.2f, faces moved %zu of %zu\n",
                static_cast<unsigned long long>(seed), ours, peer, peer / ours, open_faces,
                2 * kFeatures);
    ours_total += ours;
    peer_total += peer;
  }
  std::printf("plain growth, %zu trees of depth %d, %zu open features: peer / ours = %.2f\n\n",
              kTrees, depth, kFeatures, peer_total / ours_total);
}

}  // namespace

int main() {
  run(6, 20);
  run(3, 50);
  return 0;
}
