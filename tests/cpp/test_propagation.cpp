/*
 * Tests one-hot group and implication propagation against brute force and fixed cases. A Path
 * drives propagate_assignment and undo_propagation the way a search does: it pushes one assignment
 * at a time and pops newest first. A Snapshot of the state's forced values, group counters and
 * trail lengths is taken before each push, so every undo can be checked for an exact restore. The
 * randomized test checks each step against every satisfying completion. The fixed cases cover
 * shared and repeated members, untracked groups, held ranges, conflict undo and the internal
 * errors raised on bad input.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "cells/cell.hpp"
#include "constraints/constraint_set.hpp"
#include "exact/domains/domain.hpp"
#include "exact/propagation/propagation.hpp"
#include "support/errors.hpp"

using namespace vorqel;

namespace {

const double kNan = std::numeric_limits<double>::quiet_NaN();

Domain domain_of(std::vector<double> values) {
  Domain d;
  // Each value becomes a zero-cost state in cell 0, with the fourth field set to 1 only for NaN,
  // so domain_of({0.0, kNan}) yields one ordinary state and one marked missing.
  for (double v : values) d.push_back({v, 0.0, 0, static_cast<std::uint8_t>(std::isnan(v)), 0});
  return d;
}

std::vector<Domain> binary_domains(std::size_t n) {
  return std::vector<Domain>(n, domain_of({0.0, 1.0}));
}

ConstraintSet groups_and_implications(std::size_t n, std::vector<OneHotGroup> groups,
                                      std::vector<Implication> implications = {}) {
  ConstraintSet cs;
  cs.n_features = n;
  cs.one_hot = std::move(groups);
  cs.implications = std::move(implications);
  return cs;
}

// The search's side of propagation: the path view and the logs of its steps.
struct Path {
  std::vector<std::uint8_t> assigned;
  std::vector<double> values;
  // Left empty unless a test sizes it; the held-range test fills it with one optional Cell per
  // feature.
  std::vector<std::optional<Cell>> held;
  std::vector<std::pair<std::size_t, PropagationLog>> steps;

  explicit Path(std::size_t n) : assigned(n, 0), values(n, 0.0) {}

  // Propagation runs before f is marked assigned and its value stored, so it sees the path as it
  // stood; the log is kept with f so pop can undo exactly this step.
  PropagationLog push(PropagationState& st, std::size_t f, double x) {
    PropagationLog log = propagate_assignment(st, f, x, assigned, values, held);
    assigned[f] = 1;
    values[f] = x;
    steps.push_back({f, log});
    return log;
  }
  // Steps must be undone newest first, because undo_propagation refuses an older log while a newer
  // one is live. values[f] is left stale, and these tests read values only where assigned is set.
  void pop(PropagationState& st) {
    undo_propagation(st, steps.back().second);
    assigned[steps.back().first] = 0;
    steps.pop_back();
  }
};

struct Snapshot {
  std::vector<std::optional<std::uint64_t>> forced;
  std::vector<std::size_t> ones, zeros;
  std::size_t forced_trail, group_trail;
  bool operator==(const Snapshot&) const = default;
};

// Forced doubles are compared bit for bit, so a leftover -0.0 or NaN shows as a difference where
// == would hide it; trails are compared by length only.
Snapshot snap(const PropagationState& st) {
  Snapshot s;
  for (const auto& f : st.forced) {
    s.forced.push_back(f ? std::optional<std::uint64_t>(std::bit_cast<std::uint64_t>(*f))
                         : std::nullopt);
  }
  s.ones = st.ones;
  s.zeros = st.zeros;
  s.forced_trail = st.forced_trail.size();
  s.group_trail = st.group_trail.size();
  return s;
}

// A group is tracked only if every state of every member's domain is exactly 0.0 or 1.0. A NaN
// fails both comparisons, so a single missing state or a 0.5 untracks the group.
bool tracked(const OneHotGroup& g, const std::vector<Domain>& domains) {
  for (std::uint32_t m : g.members) {
    for (const DomainState& s : domains[m]) {
      if (!(s.value == 0.0 || s.value == 1.0)) return false;
    }
  }
  return true;
}

// Rows that fix the path's assignments, take every domain value elsewhere, and satisfy the
// tracked groups (member values summed in list order equal 1) and every implication.
std::vector<std::vector<double>> satisfying_completions(const ConstraintSet& cs,
                                                        const std::vector<Domain>& domains,
                                                        const Path& p) {
  const std::size_t n = domains.size();
  std::vector<std::vector<double>> out;
  std::vector<std::size_t> idx(n, 0);
  std::vector<double> row(n);
  for (;;) {
    bool ok = true;
    for (std::size_t f = 0; f < n; ++f) {
      row[f] = p.assigned[f] ? p.values[f] : domains[f][idx[f]].value;
    }
    for (const OneHotGroup& g : cs.one_hot) {
      if (!tracked(g, domains)) continue;
      double sum = 0.0;
      for (std::uint32_t m : g.members) sum += row[m];
      // A member listed twice is summed twice: for {0, 0, 1} only row[0] = 0 and row[1] = 1
      // satisfies the group.
      ok = ok && sum == 1.0;
    }
    for (const Implication& imp : cs.implications) {
      // The consequent is checked only when the condition matches exactly, so a NaN in the
      // condition feature never triggers it.
      if (row[imp.cond_idx] == imp.cond_val) ok = ok && row[imp.cons_idx] == imp.cons_val;
    }
    if (ok) out.push_back(row);
    // Advances an odometer over the free features: the lowest free index steps first, wraps to 0
    // and carries into the next. Two free binary features give (0,0), (1,0), (0,1), (1,1). When
    // every free feature wraps, f reaches n and the loop ends; with no free feature, the single
    // fixed row is checked once.
    std::size_t f = 0;
    for (; f < n; ++f) {
      if (p.assigned[f]) continue;
      if (++idx[f] < domains[f].size()) break;
      idx[f] = 0;
    }
    if (f == n) break;
  }
  return out;
}

}  // namespace

// Random tiny systems with shared and repeated group members, against every completion: a
// conflict means no completion satisfies the groups and implications, a forced value holds in
// every one, the group counters count member slots exactly, and undo restores everything.
TEST(Propagation, AgreesWithBruteForceClosure) {
  // A fixed seed makes every failing trial reproducible by its number.
  std::mt19937_64 rng(11);
  const std::size_t n = 5;
  for (int trial = 0; trial < 400; ++trial) {
    std::vector<Domain> domains = binary_domains(n);
    // One feature may gain a 0.5 or a NaN state, which untracks every group it belongs to.
    if (rng() % 4 == 0) domains[rng() % n] = domain_of({0.0, 1.0, 0.5});
    if (rng() % 4 == 0) domains[rng() % n] = domain_of({0.0, kNan, 1.0});
    std::vector<OneHotGroup> groups(1 + rng() % 3);
    for (OneHotGroup& g : groups) {
      const std::size_t size = 2 + rng() % 3;
      // Members are drawn with replacement, so a group can repeat a member and groups can share
      // one.
      for (std::size_t k = 0; k < size; ++k) g.members.push_back(rng() % n);
    }
    std::vector<Implication> imps(rng() % 4);
    for (Implication& imp : imps) {
      imp = {static_cast<std::uint32_t>(rng() % n), static_cast<double>(rng() % 2),
             static_cast<std::uint32_t>(rng() % n), static_cast<double>(rng() % 2)};
    }
    const ConstraintSet cs = groups_and_implications(n, groups, imps);
    PropagationState st = build_propagation_state(cs, domains);
    const Snapshot initial = snap(st);
    Path p(n);
    std::vector<Snapshot> before;
    // Eight random pushes and pops; before holds one snapshot per live step, matched on each pop.
    for (int op = 0; op < 8; ++op) {
      std::vector<std::size_t> free;
      for (std::size_t f = 0; f < n; ++f) {
        if (!p.assigned[f]) free.push_back(f);
      }
      // Pops when every feature is assigned, and otherwise on one draw in three while a step is
      // live.
      if (free.empty() || (!p.steps.empty() && rng() % 3 == 0)) {
        p.pop(st);
        ASSERT_EQ(snap(st), before.back());
        before.pop_back();
        continue;
      }
      const std::size_t f = free[rng() % free.size()];
      const double x = domains[f][rng() % domains[f].size()].value;
      before.push_back(snap(st));
      const PropagationLog log = p.push(st, f, x);
      ASSERT_LE(forced_features(st, log).size(), n);
      const auto rows = satisfying_completions(cs, domains, p);
      if (log.conflict) {
        ASSERT_TRUE(rows.empty()) << "trial " << trial << ": conflict with a satisfying row";
        p.pop(st);  // the search backs up at once
        ASSERT_EQ(snap(st), before.back());
        before.pop_back();
        continue;
      }
      for (std::size_t q = 0; q < n; ++q) {
        // Forced values are checked only on unassigned features, against every completion; with no
        // rows the check holds vacuously.
        if (!st.forced[q] || p.assigned[q]) continue;
        for (const auto& row : rows) {
          ASSERT_EQ(row[q], *st.forced[q]) << "trial " << trial << ": forced " << q;
        }
      }
      for (std::size_t g = 0; g < groups.size(); ++g) {
        if (!tracked(groups[g], domains)) {
          // Untracked groups must never be counted.
          EXPECT_EQ(st.ones[g] + st.zeros[g], 0u);
          continue;
        }
        std::size_t ones = 0, zeros = 0;
        for (std::uint32_t m : groups[g].members) {
          // Counts each membership slot, so a feature listed twice adds two to the counter its
          // value selects.
          if (p.assigned[m]) ++(p.values[m] == 1.0 ? ones : zeros);
        }
        ASSERT_EQ(st.ones[g], ones) << "trial " << trial;
        ASSERT_EQ(st.zeros[g], zeros) << "trial " << trial;
      }
    }
    while (!p.steps.empty()) p.pop(st);
    ASSERT_EQ(snap(st), initial);
  }
}

TEST(Propagation, OneHotGroupOfThree) {
  const ConstraintSet cs = groups_and_implications(3, {{{0, 1, 2}}});
  struct Case {
    std::vector<std::pair<std::size_t, double>> steps;
    std::vector<bool> conflict;        // per step
    std::optional<double> forced_two;  // forced value of feature 2 after the steps
  };
  // Case 1: zeros on 0 and 1 leave 2 as the last slot, forced to 1. Case 2: the second one
  // conflicts. Case 3: 2 = 0 against its forced 1 conflicts. Case 4: a one and then a zero leave
  // feature 2 unforced.
  const Case cases[] = {
      {{{0, 0.0}, {1, 0.0}}, {false, false}, 1.0},
      {{{0, 1.0}, {1, 1.0}}, {false, true}, std::nullopt},
      {{{0, 0.0}, {1, 0.0}, {2, 0.0}}, {false, false, true}, 1.0},
      {{{0, 1.0}, {1, 0.0}}, {false, false}, std::nullopt},
  };
  for (const Case& c : cases) {
    PropagationState st = build_propagation_state(cs, binary_domains(3));
    Path p(3);
    for (std::size_t k = 0; k < c.steps.size(); ++k) {
      EXPECT_EQ(p.push(st, c.steps[k].first, c.steps[k].second).conflict, c.conflict[k]) << k;
    }
    EXPECT_EQ(st.forced[2], c.forced_two);
    while (!p.steps.empty()) p.pop(st);
    // After popping every step, the counters and forced values must be back to their built state.
    EXPECT_EQ(st.ones[0] + st.zeros[0], 0u);
    EXPECT_FALSE(st.forced[2].has_value());
  }
}

// Groups that share a member, or list one twice, are counted per membership: no internal error,
// and the forcing follows from the sums.
TEST(Propagation, SharedAndRepeatedMembers) {
  {
    // A = {0, 1, 4}, B = {4, 2}: 4 = 0 forces 2; 0 = 0 then forces 1.
    const ConstraintSet cs = groups_and_implications(5, {{{0, 1, 4}}, {{4, 2}}});
    PropagationState st = build_propagation_state(cs, binary_domains(5));
    Path p(5);
    EXPECT_FALSE(p.push(st, 4, 0.0).conflict);
    EXPECT_EQ(st.forced[2], 1.0);
    EXPECT_FALSE(p.push(st, 0, 0.0).conflict);
    EXPECT_EQ(st.forced[1], 1.0);
    EXPECT_TRUE(p.push(st, 1, 0.0).conflict);
    // Member 4 belongs to both groups; group_of keeps the later one, index 1.
    EXPECT_EQ(*st.group_of[4], 1u);  // the later group
  }
  {
    // {0, 0, 1}: 0 = 0 fills two slots and forces 1; 0 = 1 fills two ones.
    const ConstraintSet cs = groups_and_implications(2, {{{0, 0, 1}}});
    PropagationState st = build_propagation_state(cs, binary_domains(2));
    Path p(2);
    EXPECT_FALSE(p.push(st, 0, 0.0).conflict);
    EXPECT_EQ(st.forced[1], 1.0);
    p.pop(st);
    EXPECT_TRUE(p.push(st, 0, 1.0).conflict);
  }
}

TEST(Propagation, UntrackedGroupsAndForcing) {
  // A missing state in a member's domain leaves the group untracked.
  std::vector<Domain> domains = binary_domains(3);
  domains[1] = domain_of({0.0, kNan});
  const ConstraintSet cs =
      groups_and_implications(3, {{{0, 1}}}, {{0, 1.0, 2, 5.0}, {2, 7.0, 0, 1.0}});
  PropagationState st = build_propagation_state(cs, domains);
  // Member 1's NaN state untracks the group, so feature 0 has no group.
  EXPECT_FALSE(st.group_of[0].has_value());
  Path p(3);
  EXPECT_FALSE(p.push(st, 0, 0.0).conflict);
  EXPECT_TRUE(group_entries(st, p.steps.back().second).empty());
  p.pop(st);

  // Implication forcing; the chosen value equal to its forced value keeps the entry; forcing an
  // assigned feature succeeds only on its value and records nothing.
  PropagationLog first = p.push(st, 0, 1.0);
  ASSERT_EQ(forced_features(st, first).size(), 1u);
  EXPECT_EQ(st.forced[2], 5.0);
  EXPECT_FALSE(p.push(st, 2, 5.0).conflict);
  EXPECT_EQ(st.forced[2], 5.0);
  // Forcing an assigned feature succeeds only on its own value and adds nothing, so the trail
  // keeps just the entry from the implication on feature 2.
  EXPECT_TRUE(force_feature_value(st, p.assigned, p.values, p.held, 2, 5.0));
  EXPECT_FALSE(force_feature_value(st, p.assigned, p.values, p.held, 2, 6.0));
  EXPECT_EQ(st.forced_trail.size(), 1u);
  p.pop(st);
  EXPECT_TRUE(p.push(st, 2, 7.0).conflict);  // differs from the forced 5
  p.pop(st);
  p.pop(st);

  // Forcing 1.0 twice adds one trail entry; NaN is never equal to a forced value.
  EXPECT_TRUE(force_feature_value(st, p.assigned, p.values, p.held, 1, 1.0));
  EXPECT_TRUE(force_feature_value(st, p.assigned, p.values, p.held, 1, 1.0));
  EXPECT_EQ(st.forced_trail.size(), 1u);
  // The NaN assignment conflicts with feature 1's forced 1.0 because NaN never equals it.
  EXPECT_TRUE(propagate_assignment(st, 1, kNan, p.assigned, p.values, p.held).conflict);
  // Feature 3 lies past the three features.
  EXPECT_THROW(force_feature_value(st, p.assigned, p.values, p.held, 3, 1.0), InternalError);
}

TEST(Propagation, HeldRangeDecidesAForcedValue) {
  const ConstraintSet cs = groups_and_implications(2, {}, {{0, 1.0, 1, 3.0}});
  struct Case {
    Cell range;
    bool conflict;
  };
  // Fields are lo, hi, lo_open, hi_open; the implication forces feature 1 to 3.0. Only [0, 3]
  // contains 3, while [0, 3), (3, 9] and [4, 9] exclude it, so those three conflict.
  const Case cases[] = {{{0, 3, false, false}, false},
                        {{0, 3, false, true}, true},
                        {{3, 9, true, false}, true},
                        {{4, 9, false, false}, true}};
  for (const Case& c : cases) {
    PropagationState st = build_propagation_state(cs, binary_domains(2));
    Path p(2);
    p.held.assign(2, std::nullopt);
    p.held[1] = c.range;
    p.assigned[1] = 1;
    p.values[1] = 99.0;  // not read while a range is held
    EXPECT_EQ(p.push(st, 0, 1.0).conflict, c.conflict);
  }
}

TEST(Propagation, ConflictingStepIsUndoneLikeAnyOther) {
  const ConstraintSet cs = groups_and_implications(2, {{{0, 1}}});
  PropagationState st = build_propagation_state(cs, binary_domains(2));
  Path p(2);
  p.push(st, 0, 1.0);
  const PropagationLog log = p.push(st, 1, 1.0);
  EXPECT_TRUE(log.conflict);
  // The conflicting step still logs its group entry and counts two ones, so undoing it drops the
  // count back to 1.
  EXPECT_EQ(group_entries(st, log).size(), 1u);
  EXPECT_EQ(st.ones[0], 2u);
  p.pop(st);
  EXPECT_EQ(st.ones[0], 1u);
  // Undoing out of order is refused.
  PropagationLog a = p.push(st, 1, 0.0);
  // The first step is older than the live second one, so undoing it is refused.
  EXPECT_THROW(undo_propagation(st, p.steps.front().second), InternalError);
  (void)a;
}

TEST(Propagation, MemberBeyondTheDomainsIsAnInternalError) {
  // The first call fails because member 3 exceeds three features; the second because member 2 has
  // no domain when only two are given.
  EXPECT_THROW(build_propagation_state(groups_and_implications(3, {{{0, 3}}}), binary_domains(3)),
               InternalError);
  EXPECT_THROW(build_propagation_state(groups_and_implications(3, {{{0, 2}}}), binary_domains(2)),
               InternalError);
}
