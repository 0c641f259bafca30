// The answer of one exact solve, shared by the classic and the refine search: the row and its
// cost, how strong the claim is (`ProofLabel`), twelve statistics and the trace.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "exact/inputs.hpp"
#include "exact/trace/trace.hpp"
#include "support/errors.hpp"
#include "support/interrupt.hpp"

namespace vorqel {

enum class ProofLabel : std::uint8_t {
  Optimal,           // exhausted: nothing cheaper exists
  OptimalWithinGap,  // exhausted, but some nodes were cut only thanks to the gap
  Heuristic,         // a budget or the proof cap stopped the proof
};

inline const char* proof_label_text(ProofLabel p) {
  switch (p) {
    case ProofLabel::Optimal:
      return "optimal";
    case ProofLabel::OptimalWithinGap:
      return "optimal_within_gap";
    case ProofLabel::Heuristic:
      break;
  }
  return "heuristic";
}

// In the order the binding layer reports them.
struct SearchStats {
  std::uint64_t nodes_expanded = 0;      // candidate states tried, pruned or not
  std::uint64_t nodes_pruned_score = 0;  // cut by the score window or the isolation bound
  std::uint64_t nodes_pruned_cost = 0;   // cut by a conflict, a blocked pair or the cost bound
  double lower_bound = 0.0;              // proven bound on the cost of any valid row
  double gap = 0.0;                      // the requested gap, echoed
  bool completed = false;                // ended with a proof
  bool warm_start_used = false;          // an Incumbent was passed (false on early outcomes)
  std::uint64_t presolve_removed = 0;    // candidate states presolve dropped
  bool presolve_certified = false;       // presolve alone proved that no row exists
  SearchMode search = SearchMode::Classic;
  std::uint64_t coarse_accepts = 0;  // refine search only
  std::uint64_t refinements = 0;     // refine search only
};

struct SearchAnswer {
  std::optional<std::vector<double>> x_cf;  // one value per position of x
  double distance = 0.0;                    // cost of x_cf; meaningful only with a row
  ProofLabel proof = ProofLabel::Heuristic;
  SearchStats stats;
  std::vector<std::uint64_t> snapped;  // snapped feature indices, in search order
  std::vector<TracePoint> trace;
};

// A validation message (ValueError), interrupted, or an answer.
using SearchResult = std::variant<SearchAnswer, ErrorText, Interrupted>;

}  // namespace vorqel
