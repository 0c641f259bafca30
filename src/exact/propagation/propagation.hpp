// Constraint propagation of the exact search: after each exact choice, does it contradict a
// tracked one-hot group or an implication, and which values does it force on other features.
//
// Every group a feature belongs to is counted, with the number of times the group lists it, so
// the counters of a group are exact even when groups share members or repeat one: a group that
// is one slot short of all-zeros then always has exactly one free member to force. Propagation
// does not chain: a forced value triggers nothing and is not counted.
//
// Undo is one trail per kind of change, kept in the state as a stack that only grows to its
// deepest use; a `PropagationLog` names the slice of the trails one step wrote. Steps are undone
// strictly in the reverse order of their making, conflicting steps included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "cells/cell.hpp"
#include "constraints/constraint_set.hpp"
#include "exact/domains/domain.hpp"

namespace vorqel {

// One tracked group a feature belongs to, and how many of the group's member slots it fills.
struct GroupMembership {
  std::uint32_t group = 0;  // index into the constraint set's one-hot groups
  std::uint32_t slots = 0;  // times the group lists the feature (>= 1)
};

// Group counters before a step changed them.
struct GroupTrailEntry {
  std::size_t group = 0;
  std::size_t ones_before = 0;
  std::size_t zeros_before = 0;
};

struct PropagationState {
  // Per feature of the constraint set: the last tracked group that lists it.
  std::vector<std::optional<std::size_t>> group_of;
  // Per feature: the value propagation forced on the current path.
  std::vector<std::optional<double>> forced;
  std::vector<std::size_t> ones;          // per group: member slots assigned exactly 1.0
  std::vector<std::size_t> zeros;         // per group: member slots assigned any other value
  std::vector<Implication> implications;  // stored order
  std::vector<OneHotGroup> groups;        // stored order, members in stored order

  // Per feature f: memberships[membership_begin[f] .. membership_begin[f + 1]), groups ascending.
  std::vector<std::size_t> membership_begin;
  std::vector<GroupMembership> memberships;
  // Per feature f: indices of the implications whose cond_idx is f, in stored order, at
  // implication_ids[implication_begin[f] .. implication_begin[f + 1]).
  std::vector<std::size_t> implication_begin;
  std::vector<std::uint32_t> implication_ids;

  // Undo trails, as stacks. forced_trail: features whose forced value a step set.
  std::vector<std::size_t> forced_trail;
  std::vector<GroupTrailEntry> group_trail;
};

// The slice of the trails one step wrote, and whether it ended in a conflict.
struct PropagationLog {
  std::size_t forced_begin = 0;
  std::size_t forced_end = 0;
  std::size_t group_begin = 0;
  std::size_t group_end = 0;
  bool conflict = false;
  bool empty() const { return forced_begin == forced_end && group_begin == group_end; }
};

// Tracking as the set-up does it from the final domains: a group is tracked when every state of
// every member's Domain has the value 0.0 or 1.0. `n_features` entries per feature list (the
// constraint set's). A member at or beyond the domains or n_features throws InternalError.
PropagationState build_propagation_state(const ConstraintSet& cs, std::span<const Domain> domains);

// One exact choice f = x, called while assigned[f] is still 0. `held_ranges` is empty in the
// classic search, else one optional range per feature.
PropagationLog propagate_assignment(PropagationState& state, std::size_t f, double x,
                                    std::span<const std::uint8_t> assigned,
                                    std::span<const double> values,
                                    std::span<const std::optional<Cell>> held_ranges);

// propagate_assignment, answered without the call where it has nothing to do: f has no forced
// value and belongs to no tracked group and no implication's condition, as most features.
inline PropagationLog propagate_choice(PropagationState& state, std::size_t f, double x,
                                       std::span<const std::uint8_t> assigned,
                                       std::span<const double> values,
                                       std::span<const std::optional<Cell>> held_ranges) {
  if (f < state.forced.size() && f + 1 < state.membership_begin.size() &&
      f + 1 < state.implication_begin.size() && !state.forced[f].has_value() &&
      state.membership_begin[f] == state.membership_begin[f + 1] &&
      state.implication_begin[f] == state.implication_begin[f + 1]) {
    const std::size_t forced = state.forced_trail.size(), groups = state.group_trail.size();
    return {forced, forced, groups, groups, false};
  }
  return propagate_assignment(state, f, x, assigned, values, held_ranges);
}

// Forces p = v unless a held range, an assignment or an earlier forced value decides it; returns
// whether v holds. A new forced value is appended to the state's forced trail.
bool force_feature_value(PropagationState& state, std::span<const std::uint8_t> assigned,
                         std::span<const double> values,
                         std::span<const std::optional<Cell>> held_ranges, std::size_t p, double v);

// Undoes one step; it must be the last step not yet undone.
void undo_propagation(PropagationState& state, const PropagationLog& log);

// The features a step forced, in the order forced, and its group entries.
std::span<const std::size_t> forced_features(const PropagationState& state,
                                             const PropagationLog& log);
std::span<const GroupTrailEntry> group_entries(const PropagationState& state,
                                               const PropagationLog& log);

}  // namespace vorqel
