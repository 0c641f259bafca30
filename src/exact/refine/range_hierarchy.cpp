// Building the range hierarchies: eligibility, the pre-order halving recursion, the frontier of
// first choices and the split alternatives. One recursion per feature gives 2k - 1 nodes for k
// occupied cells; the alternatives are sorted once.
#include "exact/refine/range_hierarchy.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "cells/partition.hpp"
#include "constraints/constraint_set.hpp"
#include "ir/ensemble.hpp"
#include "support/errors.hpp"

namespace vorqel {

namespace {

constexpr std::size_t kNoState = std::numeric_limits<std::size_t>::max();

struct HierarchyBuilder {
  const std::vector<DomainState>& states;
  const std::vector<std::vector<std::size_t>>& position_states;
  const CellPartition& cells;
  const std::vector<std::size_t>& positions;
  double bound_lo;
  double bound_hi;
  std::vector<RangeNode>& nodes;
  std::vector<std::uint8_t>& filled;

  // Builds the node for positions [a, b] and returns its index. Its slot is reserved before the
  // recursion, so a parent always precedes its children. The node is kept in a local and stored
  // only after both children are built, because their emplace_back calls may move the vector. For
  // k = 3: build(0, 2) takes 0, build(0, 1) takes 1, its leaves take 2 and 3, and build(2, 2)
  // takes 4, giving 2k - 1 nodes.
  std::size_t build(std::size_t a, std::size_t b) {
    const std::size_t index = nodes.size();
    nodes.emplace_back();
    filled.push_back(0);

    const Cell ca = clip_cell_to_bounds(cells, positions, bound_lo, bound_hi, a);
    const Cell cb = clip_cell_to_bounds(cells, positions, bound_lo, bound_hi, b);
    RangeNode node;
    node.lo = ca.lo;
    node.lo_open = ca.lo_open;
    node.hi = cb.hi;
    node.hi_open = cb.hi_open;
    node.first_position = a;
    node.last_position = b;
    // A finite open end is replaced by a value that clamp_into_cell places inside its end cell. An
    // infinite or closed end is used as it stands.
    node.rep_lo = (node.lo_open && node.lo > -INFINITY) ? clamp_into_cell(ca, node.lo) : node.lo;
    node.rep_hi = (node.hi_open && node.hi < INFINITY) ? clamp_into_cell(cb, node.hi) : node.hi;

    if (b >= position_states.size() || a > b + 1) throw InternalError("range outside positions");
    // Each position holds at least one state, because positions are built from the states' cells.
    // cheapest is the smallest state index in the range, so it leaves kNoState.
    std::size_t cheapest = kNoState;
    std::size_t count = 0;
    double least = INFINITY;
    double greatest = -INFINITY;
    for (std::size_t p = a; p <= b; ++p) {
      for (std::size_t s : position_states[p]) {
        cheapest = std::min(cheapest, s);
        ++count;
        const double v = at_checked(states, s).value;
        if (v < least) least = v;
        if (v > greatest) greatest = v;
      }
    }
    node.cheapest_state = cheapest;
    node.state_count = count;
    node.least_value = least;
    node.greatest_value = greatest;

    // The split at the midpoint gives the left half the extra position. For a = 0, b = 2, m = 1:
    // left is [0, 1] and right is [2, 2].
    if (a < b) {
      const std::size_t m = (a + b) / 2;
      node.left = build(a, m);
      node.right = build(m + 1, b);
    }
    // This is read after the children are built, from the state chosen above.
    node.cheapest_cost = at_checked(states, node.cheapest_state).cost;
    nodes[index] = node;
    filled[index] = 1;
    return index;
  }
};

// Offers node n through its cheapest state. It is Exact only when n is a leaf whose single
// position holds exactly one state; otherwise it is a Range.
RefineAlternative node_alternative(std::span<const RangeNode> nodes,
                                   std::span<const DomainState> states, std::size_t n) {
  const RangeNode& node = at_checked(nodes, n);
  RefineAlternative alt;
  alt.kind = (node.has_children() || node.state_count != 1) ? AlternativeKind::Range
                                                            : AlternativeKind::Exact;
  alt.node = n;
  alt.state = at_checked(states, node.cheapest_state);
  alt.state_index = node.cheapest_state;
  return alt;
}

}  // namespace

// Gives the cell at sorted position p, clipped to the feature's bounds. When clipping leaves
// nothing, the unclipped cell is returned instead, so a node never takes an empty end.
Cell clip_cell_to_bounds(const CellPartition& cells, std::span<const std::size_t> positions,
                         double bound_lo, double bound_hi, std::size_t p) {
  const Cell& cell = at_checked(cells, at_checked(positions, p));
  const Cell out = clip_to_bounds(cell, bound_lo, bound_hi);
  return clipped_empty(out) ? cell : out;
}

// Walks down left by recursion and right by the loop, so nodes come out in left-to-right order.
// depth counts the root as 1, so the walk stops at tree depth 3 or at an earlier leaf. That gives
// at most 8 alternatives.
void collect_frontier_alternatives(std::span<const RangeNode> nodes,
                                   std::span<const DomainState> states, std::size_t n,
                                   std::size_t depth, std::vector<RefineAlternative>& out) {
  depth += 1;
  while (at_checked(nodes, n).has_children() && depth != 4) {
    const RangeNode& node = nodes[n];
    collect_frontier_alternatives(nodes, states, *node.left, depth, out);
    if (!node.right) throw InternalError("internal");
    n = *node.right;
    depth += 1;
  }
  out.push_back(node_alternative(nodes, states, n));
}

// Orders by state cost first. Ties go by cell: a Range uses the cell of its first position, an
// Exact uses its own cell, and a NaN state uses n_cells, which puts it after every cell. Remaining
// ties go by value, with NaN read as 0.
bool alternative_less(std::size_t n_cells, std::span<const std::size_t> positions,
                      std::span<const RangeNode> nodes, const RefineAlternative& a,
                      const RefineAlternative& b) {
  if (a.state.cost < b.state.cost) return true;
  if (a.state.cost > b.state.cost) return false;
  auto cell_key = [&](const RefineAlternative& r) -> std::uint64_t {
    if (r.state.is_nan) return n_cells;
    if (r.kind == AlternativeKind::Range) {
      return at_checked(positions, at_checked(nodes, r.node).first_position);
    }
    return r.state.cell_idx;
  };
  const std::uint64_t ka = cell_key(a);
  const std::uint64_t kb = cell_key(b);
  if (ka != kb) return ka < kb;
  const double va = a.state.is_nan ? 0.0 : a.state.value;
  const double vb = b.state.is_nan ? 0.0 : b.state.value;
  return va < vb;
}

// Stable, so alternatives that tie keep their frontier order, then their domain order.
void sort_alternatives(std::size_t n_cells, std::span<const std::size_t> positions,
                       std::span<const RangeNode> nodes, std::vector<RefineAlternative>& alts) {
  std::stable_sort(alts.begin(), alts.end(),
                   [&](const RefineAlternative& a, const RefineAlternative& b) {
                     return alternative_less(n_cells, positions, nodes, a, b);
                   });
}

// positions are the sorted distinct cells of the non-NaN states, and position_states groups state
// indices by position. For states in cells 5, 2, 5: positions are [2, 5] and the groups are [[1],
// [0, 2]]. NaN states get no node; each is added as an Exact alternative after the frontier.
RefineFeature build_refine_feature(const Domain& domain, const CellPartition& cells,
                                   double bound_lo, double bound_hi) {
  RefineFeature rf;
  rf.states.assign(domain.begin(), domain.end());
  for (const DomainState& s : rf.states) {
    if (!s.is_nan) rf.positions.push_back(static_cast<std::size_t>(s.cell_idx));
  }
  std::sort(rf.positions.begin(), rf.positions.end());
  rf.positions.erase(std::unique(rf.positions.begin(), rf.positions.end()), rf.positions.end());
  rf.position_states.resize(rf.positions.size());
  for (std::size_t i = 0; i < rf.states.size(); ++i) {
    if (rf.states[i].is_nan) continue;
    const auto it = std::lower_bound(rf.positions.begin(), rf.positions.end(),
                                     static_cast<std::size_t>(rf.states[i].cell_idx));
    rf.position_states[static_cast<std::size_t>(it - rf.positions.begin())].push_back(i);
  }
  if (rf.positions.empty()) throw InternalError("a hierarchy needs occupied cells");

  const std::size_t k = rf.positions.size();
  rf.nodes.reserve(2 * k - 1);
  std::vector<std::uint8_t> filled;
  filled.reserve(2 * k - 1);
  HierarchyBuilder builder{rf.states, rf.position_states, cells,    rf.positions,
                           bound_lo,  bound_hi,           rf.nodes, filled};
  builder.build(0, k - 1);
  // Checks that every slot reserved by build was later written.
  if (std::find(filled.begin(), filled.end(), 0) != filled.end()) {
    throw InternalError("every reserved slot is filled");
  }

  collect_frontier_alternatives(rf.nodes, rf.states, 0, 0, rf.alternatives);
  for (std::size_t i = 0; i < rf.states.size(); ++i) {
    if (!rf.states[i].is_nan) continue;
    rf.alternatives.push_back(RefineAlternative{AlternativeKind::Exact, 0, rf.states[i], i});
  }
  sort_alternatives(cells.size(), rf.positions, rf.nodes, rf.alternatives);
  return rf;
}

// Gives a hierarchy only to searched features that are categorical in neither model, belong to no
// one-hot group, and have non-NaN states in at least two distinct cells. Every other feature stays
// nullopt. Indices at or beyond n_positions in the search order or group members are ignored.
std::vector<std::optional<RefineFeature>> prepare_refine_features(const RefineInputs& in) {
  const std::size_t n = in.n_positions;
  std::vector<std::uint8_t> searched(n, 0);
  for (std::size_t f : in.search_order) {
    if (f < n) searched[f] = 1;
  }
  std::vector<std::uint8_t> one_hot(n, 0);
  if (in.constraints != nullptr) {
    for (const OneHotGroup& g : in.constraints->one_hot) {
      for (std::uint32_t m : g.members) {
        if (m < n) one_hot[m] = 1;
      }
    }
  }

  std::vector<std::optional<RefineFeature>> out(n);
  for (std::size_t f = 0; f < n; ++f) {
    if (!searched[f]) continue;
    // Categorical in either model: its states sit in category blocks, not cells.
    std::uint32_t card = at_checked(in.model->cardinality, f);
    if (card == 0 && in.isolation != nullptr && f < in.isolation->cardinality.size()) {
      card = in.isolation->cardinality[f];
    }
    if (card != 0 || one_hot[f]) continue;
    const Domain& domain = at_checked(in.domains, f);
    // kNoState here marks that no cell has been seen yet; the scan stops at the second distinct
    // cell.
    std::size_t first_cell = kNoState;
    bool two_cells = false;
    for (const DomainState& s : domain) {
      if (s.is_nan) continue;
      const auto c = static_cast<std::size_t>(s.cell_idx);
      if (first_cell == kNoState) {
        first_cell = c;
      } else if (c != first_cell) {
        two_cells = true;
        break;
      }
    }
    if (!two_cells) continue;
    out[f] = build_refine_feature(domain, at_checked(in.cells, f), at_checked(in.lo, f),
                                  at_checked(in.hi, f));
  }
  return out;
}

// A feature with a hierarchy gets its sorted alternatives. Otherwise every domain state is
// returned as an Exact alternative, in domain order.
std::vector<RefineAlternative> level_alternatives(const RefineFeature* feature,
                                                  const Domain& domain) {
  if (feature != nullptr) return feature->alternatives;
  std::vector<RefineAlternative> out;
  out.reserve(domain.size());
  for (std::size_t i = 0; i < domain.size(); ++i) {
    out.push_back(RefineAlternative{AlternativeKind::Exact, 0, domain[i], i});
  }
  return out;
}

// An internal node splits into its two children. The one whose positions hold the node's cheapest
// state's cell comes first: right_first holds when that position p lies past the left child's last
// position. A leaf yields each state at its position as Exact, in ascending state index.
std::vector<RefineAlternative> refinement_alternatives(const RefineFeature& feature,
                                                       std::size_t n) {
  const RangeNode& node = at_checked(feature.nodes, n);
  std::vector<RefineAlternative> out;
  if (node.has_children()) {
    if (!node.right) throw InternalError("internal node");
    const auto cell =
        static_cast<std::size_t>(at_checked(feature.states, node.cheapest_state).cell_idx);
    const auto it = std::lower_bound(feature.positions.begin(), feature.positions.end(), cell);
    if (it == feature.positions.end() || *it != cell) {
      throw InternalError("representative sits in a used cell");
    }
    const auto p = static_cast<std::size_t>(it - feature.positions.begin());
    const std::size_t l = *node.left;
    const std::size_t r = *node.right;
    const bool right_first = p > at_checked(feature.nodes, l).last_position;
    out.push_back(node_alternative(feature.nodes, feature.states, right_first ? r : l));
    out.push_back(node_alternative(feature.nodes, feature.states, right_first ? l : r));
    return out;
  }
  for (std::size_t s : at_checked(feature.position_states, node.first_position)) {
    out.push_back(RefineAlternative{AlternativeKind::Exact, 0, at_checked(feature.states, s), s});
  }
  return out;
}

}  // namespace vorqel
