// The search trace: how the incumbent and the proven lower bound evolved with the node count.
// Points land at power-of-two node counts, at every improvement and at the end. The list is kept
// near 256 points by thinning: improvement points always stay, the other points are halved, so
// the trace's size does not grow with the node count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vorqel {

struct TracePoint {
  std::optional<double> incumbent;  // incumbent cost at that moment; none before the first row
  std::uint64_t nodes;              // nodes expanded when the point was taken
  double lower_bound;               // proven lower bound at that moment
};

// Points plus one flag per point (1: recorded at an improvement); the flags never leave the
// search.
struct Trace {
  std::vector<TracePoint> points;
  std::vector<std::uint8_t> improved;  // parallel to points
};

// Thinning starts once the trace holds this many points.
inline constexpr std::size_t kTraceThinAt = 256;

// Records a point. A point with the node count of the last one overwrites it (and ORs the flag);
// otherwise a full trace is thinned first, then the point is appended.
void push_trace_point(Trace& trace, std::uint64_t nodes, bool has_incumbent, double incumbent_cost,
                      double lower_bound, bool improved);

// The points without their flags.
std::vector<TracePoint> finish_trace(Trace&& trace);

}  // namespace vorqel
