// The optional second model every answer must also satisfy: the exact search, the genetic search
// and region growth all take it with the model.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ir/ensemble.hpp"

namespace vorqel {

// The ensemble is borrowed from the caller's object, which outlives the call.
struct IsolationCheck {
  const Ensemble* if_ensemble = nullptr;  // never null once formed
  double min_total_path = 0.0;            // least admissible raw score of if_ensemble
  // Region growth only: per node of if_ensemble, whether its missing direction is defined.
  std::optional<std::vector<std::uint8_t>> if_missing_defined;
};

// Whether one row passes: its isolation score is at least min_total_path (NaN fails).
inline bool isolation_passes(const IsolationCheck& check, std::span<const double> row) {
  return raw_score_row(*check.if_ensemble, row) >= check.min_total_path;
}

}  // namespace vorqel
