/*
 * Builds the per-feature lookup tables that propagation reads, then for each exact choice updates
 * one-hot group counters and applies implications, logging every change on trails that
 * undo_propagation rewinds. build_propagation_state runs once; after that, propagate_assignment
 * and undo_propagation pair up in stack order, each log naming the trail slice its step wrote.
 * force_feature_value is the one place a value gets forced, checked against held ranges,
 * assignments and earlier forced values.
 */
#include "exact/propagation/propagation.hpp"

#include <cmath>

#include "support/errors.hpp"

namespace vorqel {
namespace {

// The loop keeps going after a non-binary value so that every member index still gets its bounds
// check.
bool tracked(const OneHotGroup& group, std::span<const Domain> domains, std::size_t n) {
  bool all_binary = true;
  for (std::uint32_t m : group.members) {
    if (m >= n) throw_index_error(m, n);
    for (const DomainState& s : at_checked(domains, m)) {
      if (!(s.value == 0.0 || s.value == 1.0)) all_binary = false;
    }
  }
  return all_binary;
}

bool range_holds(const Cell& r, double v) {
  if (std::isnan(v)) return false;
  if (v < r.lo || (v == r.lo && r.lo_open)) return false;
  if (v > r.hi || (v == r.hi && r.hi_open)) return false;
  return true;
}

}  // namespace

PropagationState build_propagation_state(const ConstraintSet& cs, std::span<const Domain> domains) {
  const std::size_t n = cs.n_features;
  PropagationState st;
  st.group_of.assign(n, std::nullopt);
  st.forced.assign(n, std::nullopt);
  st.ones.assign(cs.one_hot.size(), 0);
  st.zeros.assign(cs.one_hot.size(), 0);
  st.implications = cs.implications;
  st.groups = cs.one_hot;

  // Memberships per feature, counted with repeats; built group by group so each feature's list
  // is ascending in group index.
  std::vector<std::vector<GroupMembership>> per_feature(n);
  for (std::size_t g = 0; g < cs.one_hot.size(); ++g) {
    const OneHotGroup& group = cs.one_hot[g];
    if (!tracked(group, domains, n)) continue;
    for (std::uint32_t m : group.members) {
      st.group_of[m] = g;
      auto& list = per_feature[m];
      // Groups are visited in order, so a repeat of m within group g always finds g as its list's
      // last entry and only raises slots.
      if (!list.empty() && list.back().group == g) {
        ++list.back().slots;
      } else {
        list.push_back({static_cast<std::uint32_t>(g), 1});
      }
    }
  }
  // Flattens the lists into offsets: list sizes 2, 0, 1 give membership_begin 0, 2, 2, 3.
  st.membership_begin.assign(n + 1, 0);
  for (std::size_t f = 0; f < n; ++f) {
    st.membership_begin[f + 1] = st.membership_begin[f] + per_feature[f].size();
    st.memberships.insert(st.memberships.end(), per_feature[f].begin(), per_feature[f].end());
  }

  // Implications by condition feature; one whose condition lies beyond the features never fires.
  st.implication_begin.assign(n + 1, 0);
  for (const Implication& imp : cs.implications) {
    if (imp.cond_idx < n) ++st.implication_begin[imp.cond_idx + 1];
  }
  // The prefix sum turns counts into start offsets, and fill acts as each feature's write cursor,
  // so ids land in stored order.
  for (std::size_t f = 0; f < n; ++f) st.implication_begin[f + 1] += st.implication_begin[f];
  st.implication_ids.resize(st.implication_begin[n]);
  std::vector<std::size_t> fill(st.implication_begin.begin(), st.implication_begin.end() - 1);
  for (std::size_t i = 0; i < cs.implications.size(); ++i) {
    const std::uint32_t c = cs.implications[i].cond_idx;
    if (c < n) st.implication_ids[fill[c]++] = static_cast<std::uint32_t>(i);
  }
  return st;
}

bool force_feature_value(PropagationState& st, std::span<const std::uint8_t> assigned,
                         std::span<const double> values,
                         std::span<const std::optional<Cell>> held_ranges, std::size_t p,
                         double v) {
  if (p >= assigned.size()) throw_index_error(p, assigned.size());
  if (p >= values.size()) throw_index_error(p, values.size());
  if (p >= st.forced.size()) throw_index_error(p, st.forced.size());
  // A held range only rejects out-of-range values and then falls through to the forced check.
  // Without one, an assigned feature is decided by its own value and records nothing.
  if (p < held_ranges.size() && held_ranges[p].has_value()) {
    if (!range_holds(*held_ranges[p], v)) return false;
  } else if (assigned[p] == 1) {
    return v == values[p];
  }
  // Forcing the same value again adds no trail entry; forcing a different one is a conflict.
  if (st.forced[p].has_value()) return v == *st.forced[p];
  st.forced[p] = v;
  st.forced_trail.push_back(p);
  return true;
}

PropagationLog propagate_assignment(PropagationState& st, std::size_t f, double x,
                                    std::span<const std::uint8_t> assigned,
                                    std::span<const double> values,
                                    std::span<const std::optional<Cell>> held_ranges) {
  PropagationLog log;
  // Trail heads are taken before any push, and finish records the ends on every exit, conflicts
  // included, so the step can always be undone.
  log.forced_begin = st.forced_trail.size();
  log.group_begin = st.group_trail.size();
  auto finish = [&](bool conflict) {
    log.forced_end = st.forced_trail.size();
    log.group_end = st.group_trail.size();
    log.conflict = conflict;
    return log;
  };

  const std::optional<double>& fv = at_checked(st.forced, f);
  if (fv.has_value() && !(x == *fv)) return finish(true);

  const std::size_t mb = at_checked(st.membership_begin, f);
  const std::size_t me = at_checked(st.membership_begin, f + 1);
  for (std::size_t k = mb; k < me; ++k) {
    const GroupMembership gm = st.memberships[k];
    const std::size_t g = gm.group;
    std::size_t& ones = at_checked(st.ones, g);
    std::size_t& zeros = at_checked(st.zeros, g);
    st.group_trail.push_back({g, ones, zeros});
    // Only exactly 1.0 counts as a one; every other value, NaN included, counts as a zero.
    if (x == 1.0) {
      ones += gm.slots;
    } else {
      zeros += gm.slots;
    }
    const std::vector<std::uint32_t>& members = at_checked(st.groups, g).members;
    // Two ones, or every slot zero, breaks exactly-one. With 3 slots, zeros 2 and ones 0, the
    // block below forces the last free member to 1.
    if (ones >= 2) return finish(true);
    if (zeros == members.size()) return finish(true);
    if (ones == 0 && zeros + 1 == members.size()) {
      // Every slot but one is counted, so the one left belongs to a feature listed once that
      // has no choice yet.
      bool found = false;
      for (std::uint32_t m : members) {
        if (m == f) continue;
        if (m >= assigned.size()) throw_index_error(m, assigned.size());
        if (assigned[m] == 1) continue;
        found = true;
        if (!force_feature_value(st, assigned, values, held_ranges, m, 1.0)) return finish(true);
        break;
      }
      if (!found) throw InternalError("a group one short of all-zeros has a free member");
    }
  }

  const std::size_t ib = st.implication_begin[f];
  const std::size_t ie = st.implication_begin[f + 1];
  for (std::size_t k = ib; k < ie; ++k) {
    const Implication& imp = st.implications[st.implication_ids[k]];
    // The consequence is forced only when the choice equals cond_val exactly.
    if (!(imp.cond_val == x)) continue;
    if (!force_feature_value(st, assigned, values, held_ranges, imp.cons_idx, imp.cons_val)) {
      return finish(true);
    }
  }
  return finish(false);
}

void undo_propagation(PropagationState& st, const PropagationLog& log) {
  const bool has_forced = log.forced_end != log.forced_begin;
  const bool has_groups = log.group_end != log.group_begin;
  // Only a log that wrote entries is checked against the trail tops, so the empty logs of
  // propagate_choice pass wherever they fall.
  if ((has_forced && log.forced_end != st.forced_trail.size()) ||
      (has_groups && log.group_end != st.group_trail.size()) || log.forced_begin > log.forced_end ||
      log.group_begin > log.group_end) {
    throw InternalError("propagation steps are undone in reverse order");
  }
  for (std::size_t k = log.forced_end; k > log.forced_begin; --k) {
    st.forced[st.forced_trail[k - 1]].reset();
  }
  // Shrinking keeps the vector's capacity, so later steps reuse it without allocating.
  if (has_forced) st.forced_trail.resize(log.forced_begin);
  for (std::size_t k = log.group_end; k > log.group_begin; --k) {
    const GroupTrailEntry& e = st.group_trail[k - 1];
    st.ones[e.group] = e.ones_before;
    st.zeros[e.group] = e.zeros_before;
  }
  if (has_groups) st.group_trail.resize(log.group_begin);
}

std::span<const std::size_t> forced_features(const PropagationState& st,
                                             const PropagationLog& log) {
  // A slice that is reversed or reaches past the current trail yields an empty span.
  if (log.forced_end > st.forced_trail.size() || log.forced_begin > log.forced_end) return {};
  return std::span<const std::size_t>(st.forced_trail)
      .subspan(log.forced_begin, log.forced_end - log.forced_begin);
}

std::span<const GroupTrailEntry> group_entries(const PropagationState& st,
                                               const PropagationLog& log) {
  if (log.group_end > st.group_trail.size() || log.group_begin > log.group_end) return {};
  return std::span<const GroupTrailEntry>(st.group_trail)
      .subspan(log.group_begin, log.group_end - log.group_begin);
}

}  // namespace vorqel
