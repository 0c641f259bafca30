// Growth of a certified recourse region around a counterfactual row. The box starts as the
// point x_cf and is enlarged one cell of an open numeric face, or one candidate block of an open
// categorical feature, at a time; a step stays only when the whole enlarged box is certified. In
// maximal mode a step that fails the box-wide test is decided further: a violated linear
// constraint yields a witness row, otherwise slab certification settles the new piece under a
// node budget, and the result says which faces and features cannot grow any further.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "cells/cell.hpp"
#include "constraints/constraint_set.hpp"
#include "ir/ensemble.hpp"
#include "ir/isolation.hpp"
#include "support/interrupt.hpp"

namespace vorqel {

// A list of category codes, in the caller's order.
using CodeList = std::vector<std::uint32_t>;

struct RegionRequest {
  const Ensemble* ensemble = nullptr;          // the model, borrowed
  std::vector<std::uint8_t> missing_defined;   // per model node; nonzero: missing_left applies
  const ConstraintSet* constraints = nullptr;  // borrowed
  std::vector<double> x_cf;                    // the counterfactual; its length is the row width
  double lo_t = 0.0;                           // target interval of the raw score
  double hi_t = 0.0;
  std::vector<double> lo_b;  // per feature: instance bounds of the faces
  std::vector<double> hi_b;
  std::vector<std::size_t> open_set;              // numeric features that may move, in order
  std::optional<IsolationCheck> isolation;        // with if_missing_defined set
  std::vector<std::size_t> cat_open;              // categorical features that may grow, in order
  std::vector<std::vector<CodeList>> cat_blocks;  // per cat_open entry: its candidate blocks
  bool maximal = false;
  std::uint64_t budget = 100000;  // slab nodes per face and per categorical entry
};

// What growth holds fixed for one call; slab certification reads it.
struct RegionContext {
  const Ensemble* ensemble = nullptr;
  std::span<const std::uint8_t> missing_defined;  // per model node
  std::span<const LinearConstraint> linear;
  std::span<const double> x_cf;
  std::vector<std::uint8_t> is_missing;  // per position of x_cf: 1 where x_cf is NaN
  std::vector<CellPartition> cells;      // per feature: close_cell_gaps, then condition points
  std::vector<std::uint8_t> is_fixed;    // per position of x_cf: 1 unless listed in open_set
  std::vector<std::vector<CodeList>> candidate_blocks;      // per position of x_cf; last entry wins
  const std::vector<std::uint8_t>* model_shared = nullptr;  // shared_nodes; null: not known
  const Ensemble* isolation = nullptr;                      // may be null
  std::span<const std::uint8_t> if_missing_defined;         // per isolation node
  const std::vector<std::uint8_t>* isolation_shared = nullptr;  // the same, isolation ensemble
  double min_total_path = 0.0;
  double lo_t = 0.0;
  double hi_t = 0.0;
  std::uint64_t slab_budget = 0;  // budget in maximal mode, 0 in plain mode
};

enum class WitnessSide : std::uint8_t {
  LowFace = 0,           // a row that stops a low face
  HighFace = 1,          // a row that stops a high face
  CategoricalBlock = 2,  // a row that refutes a categorical block
};

struct Witness {
  std::uint32_t feature = 0;
  WitnessSide side = WitnessSide::LowFace;
  std::vector<double> point;  // one value per position of x_cf
};

struct RegionResult {
  std::vector<double> lo;  // per position of x_cf: the final box
  std::vector<double> hi;
  std::vector<CodeList> grown;           // per cat_open entry: its codes, ascending
  std::vector<std::uint8_t> maximal_lo;  // per position: 1 when the face provably stops
  std::vector<std::uint8_t> maximal_hi;
  std::vector<std::uint8_t> maximal_cat;  // per cat_open entry
  std::vector<std::uint64_t> used_lo;     // per position: slab nodes spent on the face
  std::vector<std::uint64_t> used_hi;
  std::vector<std::uint64_t> used_cat;  // per cat_open entry
  std::vector<Witness> witnesses;       // in the order found
};

// The region, or Interrupted when the probe asked to stop (nothing of the box is kept).
using RegionOutcome = std::variant<RegionResult, Interrupted>;

// Steps between two interrupt probes of growth (numeric visits count 2, blocks tried 1).
inline constexpr std::uint64_t kRegionProbeEvery = 64;
// Tree nodes walked between two probes at most, growth and slab certification alike, so that a
// large model still hears an interrupt within a fraction of a second.
inline constexpr std::uint64_t kWalkProbeEvery = std::uint64_t{1} << 22;

// Runs on the calling thread. Index errors in the request throw InternalError.
RegionOutcome grow_recourse_region(const RegionRequest& request, const InterruptCheck& probe);

}  // namespace vorqel
