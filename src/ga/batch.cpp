/*
 * Runs one seeded genetic search per task over inputs the tasks share, chunk by chunk on the pool,
 * each result going to its task's slot so task order is kept. The cell partitions are built before
 * any worker runs, so workers only read them.
 */
#include "ga/batch.hpp"

#include <algorithm>

#include "cells/partition.hpp"
#include "support/errors.hpp"
#include "support/pool.hpp"

namespace vorqel {

std::optional<std::vector<GeneticResult>> solve_batch_tasks(const BatchInputs& in,
                                                            std::span<const BatchTask> tasks,
                                                            const InterruptCheck& should_stop) {
  // Build the shared cells up front so the tasks only read them.
  init_cell_partitions_once(*in.ensemble);
  // Sized up front so each worker writes only its own slot j and needs no lock.
  std::vector<GeneticResult> results(tasks.size());
  for (std::size_t begin = 0; begin < tasks.size(); begin += kBatchChunk) {
    if (should_stop()) return std::nullopt;
    const std::size_t end = std::min(tasks.size(), begin + kBatchChunk);
    // Searches differ in length; the pool's few pieces per thread even that out.
    parallel_for_index(end - begin, [&](std::size_t k) {
      const std::size_t j = begin + k;
      const BatchTask& task = tasks[j];
      // Offset of the task's row: row 2 of width 3 starts at value 6.
      const std::size_t from = task.row * in.width;
      // Only whole rows count: 10 values of width 3 give 3 rows, so row 3 throws. With width 0 the
      // check is skipped.
      if (task.row >= in.x_rows.size() / std::max<std::size_t>(in.width, 1) && in.width != 0) {
        throw_index_error(task.row, in.x_rows.size() / in.width);
      }
      results[j] = solve_genetic(*in.ensemble, in.x_rows.subspan(from, in.width), in.lo_t, in.hi_t,
                                 *in.constraints, in.sigma, in.weights, in.lam, in.background,
                                 in.isolation, task.seed, in.config);
    });
  }
  return results;
}

}  // namespace vorqel
