/*
 * Checks push_trace_point, which appends search progress points (node count, optional incumbent,
 * lower bound) to a Trace next to a parallel list of improved flags. A point at the same node
 * count as the last one replaces it and ORs the flag; past 256 points the trace is thinned,
 * keeping every flagged point and every other unflagged one; flags and points of unequal length
 * are an internal error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "exact/trace/trace.hpp"
#include "support/errors.hpp"

using namespace vorqel;

TEST(Trace, SameNodeCountOverwritesAndOrsTheFlag) {
  Trace t;
  push_trace_point(t, 1, false, 0.0, 1.0, false);
  push_trace_point(t, 4, false, 0.0, 2.0, false);
  push_trace_point(t, 4, true, 7.0, 3.0, true);
  push_trace_point(t, 4, true, 6.0, 3.5, false);
  ASSERT_EQ(t.points.size(), 2u);
  // Passing false as the second argument leaves the incumbent empty.
  EXPECT_FALSE(t.points[0].incumbent.has_value());
  EXPECT_EQ(t.points[1].incumbent, 6.0);
  EXPECT_EQ(t.points[1].lower_bound, 3.5);
  // The replacing push passed false, yet the flag set by the earlier push at node count 4 stays 1.
  EXPECT_EQ(t.improved[1], 1);
}

// A trace of 256 points gets its flagged points plus every other unflagged one, then the new one.
TEST(Trace, ThinsPastTheLimitKeepingImprovements) {
  Trace t;
  for (std::uint64_t n = 1; n <= 256; ++n) {
    const bool flag = n % 10 == 0;  // 25 flagged points
    push_trace_point(t, n, true, double(1000 - n), 0.0, flag);
  }
  ASSERT_EQ(t.points.size(), 256u);
  push_trace_point(t, 1000, true, 1.0, 0.0, false);
  // 231 unflagged: 116 kept (1st, 3rd, ...); 25 flagged; 1 new.
  ASSERT_EQ(t.points.size(), 116u + 25u + 1u);
  std::size_t unflagged_seen = 0;
  std::uint64_t prev = 0;
  // The last point is the new one, checked on its own below.
  for (std::size_t i = 0; i + 1 < t.points.size(); ++i) {
    EXPECT_GT(t.points[i].nodes, prev);
    prev = t.points[i].nodes;
    if (t.points[i].nodes % 10 == 0) {
      EXPECT_EQ(t.improved[i], 1);
    } else {
      EXPECT_EQ(t.improved[i], 0);
      ++unflagged_seen;
    }
  }
  EXPECT_EQ(unflagged_seen, 116u);
  EXPECT_EQ(t.points[0].nodes, 1u);  // first unflagged point stays
  EXPECT_EQ(t.points[1].nodes, 3u);  // second unflagged point goes
  EXPECT_EQ(t.points.back().nodes, 1000u);
  EXPECT_EQ(t.improved.back(), 0);
}

TEST(Trace, AllImprovementsGrowsPastTheLimit) {
  Trace t;
  // With every point flagged none may be dropped, so the trace grows past the limit.
  for (std::uint64_t n = 1; n <= 300; ++n) push_trace_point(t, n, true, double(n), 0.0, true);
  EXPECT_EQ(t.points.size(), 300u);
}

TEST(Trace, MismatchedFlagsAreAnInternalError) {
  Trace t;
  push_trace_point(t, 1, false, 0.0, 0.0, false);
  // Emptying improved leaves it shorter than points.
  t.improved.clear();
  EXPECT_THROW(push_trace_point(t, 1, false, 0.0, 0.0, false), InternalError);
}
