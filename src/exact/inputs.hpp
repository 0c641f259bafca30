// The small records that carry a solve's options from the binding layer into the solvers.
// None of them is validated when formed; the solvers only read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "ir/isolation.hpp"

namespace vorqel {

enum class SearchMode : std::uint8_t {
  Classic,  // "classic": depth-first branch and bound
  Refine,   // "refine": coarse-to-fine search
};

// The mode for its text, or none for any other text.
inline std::optional<SearchMode> parse_search_mode(std::string_view text) {
  if (text == "classic") return SearchMode::Classic;
  if (text == "refine") return SearchMode::Refine;
  return std::nullopt;
}

inline const char* search_mode_text(SearchMode mode) {
  return mode == SearchMode::Refine ? "refine" : "classic";
}

// Budgets of one exact solve; the defaults are those of an omitted argument.
struct SearchOptions {
  std::uint64_t node_budget = 2000000;  // nodes expanded before stopping
  double gap = 0.0;                     // relative optimality gap; 0 prunes at the incumbent
  double time_budget_s = 10.0;          // seconds, set-up included
  SearchMode search = SearchMode::Classic;
};

// Warm start of the exact solver: the cost is trusted as given, the row is not checked.
struct Incumbent {
  double cost = 0.0;
  std::vector<double> row;
};

// Per-feature value policies shaping the exact solver's candidate values.
namespace policy {
struct Continuous {};  // representative left as is
struct Integer {};     // snapped to floor or ceiling
struct Grid {          // snapped to anchor + k * step; a zero, infinite or NaN step snaps nowhere
  double step = 0.0;
  double anchor = 0.0;
};
}  // namespace policy

using ValuePolicy = std::variant<policy::Continuous, policy::Integer, policy::Grid>;

inline bool is_continuous(const ValuePolicy& p) {
  return std::holds_alternative<policy::Continuous>(p);
}

}  // namespace vorqel
