// The batch genetic driver without Python: one independent seeded search per task, in chunks of
// at most 256 tasks, each chunk one indexed map on the pool, with a stop check before each chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ga/genetic.hpp"
#include "support/interrupt.hpp"

namespace vorqel {

inline constexpr std::size_t kBatchChunk = 256;

struct BatchTask {
  std::uint64_t row = 0;   // index into the factual rows, already checked
  std::uint64_t seed = 0;  // the task's own generator seed
};

// The arguments every task of one batch shares.
struct BatchInputs {
  const Ensemble* ensemble = nullptr;
  const ConstraintSet* constraints = nullptr;
  std::span<const double> x_rows;  // rows of `width` values
  std::size_t width = 0;
  double lo_t = 0.0;
  double hi_t = 0.0;
  std::span<const double> sigma;
  std::span<const double> weights;
  double lam = 0.0;
  std::optional<Background> background;
  const IsolationCheck* isolation = nullptr;
  GeneticConfig config;
};

// The results in task order, or none when `should_stop` (asked before each chunk, never with no
// tasks) said stop; the results gathered so far are then dropped. A search that throws ends the
// whole batch with its exception.
std::optional<std::vector<GeneticResult>> solve_batch_tasks(const BatchInputs& in,
                                                            std::span<const BatchTask> tasks,
                                                            const InterruptCheck& should_stop);

}  // namespace vorqel
