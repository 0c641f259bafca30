// Range hierarchies for the refine search. A numeric search feature whose candidate states fall
// into two or more cells gets a binary hierarchy over its occupied cells ("positions"), built by
// repeated halving. The search may then first hold a whole run of neighbouring cells, priced at
// its cheapest state, and split it only when a complete choice cannot be settled coarsely.
//
// Everything here is built once per solve, before the first frame, and is read-only afterwards.
// A first choice offers at most eight ranges (the frontier three halvings below the root) plus
// the missing states, however many cells the feature has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "cells/cell.hpp"
#include "exact/domains/domain.hpp"

namespace vorqel {

struct Ensemble;
struct ConstraintSet;

// One range of consecutive positions. Nodes live in pre-order: a node's left child is the next
// node, its right child follows the left subtree.
struct RangeNode {
  std::optional<std::size_t> left;   // child covering first_position..mid; absent for one position
  std::optional<std::size_t> right;  // child covering mid+1..last_position; absent with left
  double lo = 0.0;                   // lower end of the clipped cell at first_position
  double hi = 0.0;                   // upper end of the clipped cell at last_position
  bool lo_open = false;
  bool hi_open = false;
  std::size_t first_position = 0;  // covered positions, both inclusive
  std::size_t last_position = 0;
  double rep_lo = 0.0;  // lo, or the value just inside it for an open finite end
  double rep_hi = 0.0;  // hi, likewise
  // Least and greatest value of the node's states. An open end's inside step is a float32 step
  // and can lie beyond a real state of the cell (a stay or snapped value), so a sound value span
  // must reach these too.
  double least_value = 0.0;
  double greatest_value = 0.0;
  double cheapest_cost = 0.0;      // cost of cheapest_state
  std::size_t cheapest_state = 0;  // index into the feature's states; smallest index = cheapest
  std::size_t state_count = 0;     // non-missing states in the covered positions

  bool has_children() const { return left.has_value(); }
  // The range the feature holds when it chooses this node.
  Cell range() const { return Cell{lo, hi, lo_open, hi_open}; }
};

enum class AlternativeKind : std::uint8_t {
  Range,  // hold the node's range, priced at its cheapest state
  Exact,  // take one state
};

// One choice at a level or in a refinement.
struct RefineAlternative {
  AlternativeKind kind = AlternativeKind::Exact;
  std::size_t node = 0;         // the RangeNode of a Range alternative; unused for Exact
  DomainState state{};          // the node's cheapest state (Range) or the state itself (Exact)
  std::size_t state_index = 0;  // index of `state` in the feature's Domain

  double cost() const { return state.cost; }
};

struct RefineFeature {
  std::vector<DomainState> states;     // the feature's Domain after presolve, domain order
  std::vector<std::size_t> positions;  // distinct cell_idx of non-missing states, ascending, >= 2
  // Per position: indices into `states` of the non-missing states in that cell, domain order.
  std::vector<std::vector<std::size_t>> position_states;
  std::vector<RangeNode> nodes;                 // the hierarchy in pre-order; root is node 0
  std::vector<RefineAlternative> alternatives;  // first-choice alternatives, sorted
};

// What eligibility and the hierarchies read of a solve, borrowed. `isolation` may be null.
struct RefineInputs {
  std::span<const Domain> domains;       // per position of x, after presolve
  std::span<const CellPartition> cells;  // per feature, with condition points
  std::span<const std::size_t> search_order;
  std::span<const double> lo;  // per feature bounds, never NaN
  std::span<const double> hi;
  const Ensemble* model = nullptr;
  const Ensemble* isolation = nullptr;
  const ConstraintSet* constraints = nullptr;
  std::size_t n_positions = 0;  // length of x
};

// One optional RefineFeature per position of x; absent where the feature is not eligible.
std::vector<std::optional<RefineFeature>> prepare_refine_features(const RefineInputs& in);

// Steps 2-4 of a feature's preparation: states, positions, hierarchy and first-choice
// alternatives. `domain` must occupy at least two cells of `cells`.
RefineFeature build_refine_feature(const Domain& domain, const CellPartition& cells,
                                   double bound_lo, double bound_hi);

// The cell at positions[p] intersected with [bound_lo, bound_hi]; the unclipped cell when the
// intersection is empty.
Cell clip_cell_to_bounds(const CellPartition& cells, std::span<const std::size_t> positions,
                         double bound_lo, double bound_hi, std::size_t p);

// Appends the frontier below node n (at most 8 nodes, ascending positions) to `out`.
void collect_frontier_alternatives(std::span<const RangeNode> nodes,
                                   std::span<const DomainState> states, std::size_t n,
                                   std::size_t depth, std::vector<RefineAlternative>& out);

// Cost, then cell key (missing: n_cells; Range: its first position's cell; Exact: its cell),
// then value (0.0 for missing). Plain comparisons.
bool alternative_less(std::size_t n_cells, std::span<const std::size_t> positions,
                      std::span<const RangeNode> nodes, const RefineAlternative& a,
                      const RefineAlternative& b);

void sort_alternatives(std::size_t n_cells, std::span<const std::size_t> positions,
                       std::span<const RangeNode> nodes, std::vector<RefineAlternative>& alts);

// The alternatives of a feature's first choice: its hierarchy's when it has one, else one Exact
// per state in domain order.
std::vector<RefineAlternative> level_alternatives(const RefineFeature* feature,
                                                  const Domain& domain);

// What replaces the held range of node n when it is split: the two children, the one holding the
// range's cheapest state first; for a one-position node, its states in domain order.
std::vector<RefineAlternative> refinement_alternatives(const RefineFeature& feature, std::size_t n);

}  // namespace vorqel
