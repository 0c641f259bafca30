// Thinning keeps every improvement point and every other unflagged point (the first, third, ...
// counted among unflagged points only). With at most one unflagged point it would keep everything,
// so it is skipped then: same result, and no O(n) copy on every push of a trace made only of
// improvements.
#include "exact/trace/trace.hpp"

#include "support/errors.hpp"

namespace vorqel {

namespace {

void thin(Trace& trace) {
  std::size_t unflagged = 0;
  for (auto f : trace.improved) unflagged += f ? 0 : 1;
  if (unflagged <= 1) return;
  std::size_t out = 0;
  std::size_t seen = 0;
  for (std::size_t i = 0; i < trace.points.size(); ++i) {
    bool keep = trace.improved[i] != 0;
    if (!keep) keep = (seen++ % 2) == 0;
    if (!keep) continue;
    trace.points[out] = trace.points[i];
    trace.improved[out] = trace.improved[i];
    ++out;
  }
  trace.points.resize(out);
  trace.improved.resize(out);
}

}  // namespace

void push_trace_point(Trace& trace, std::uint64_t nodes, bool has_incumbent, double incumbent_cost,
                      double lower_bound, bool improved) {
  if (trace.improved.size() != trace.points.size()) throw InternalError("parallel vectors");
  std::optional<double> inc;
  if (has_incumbent) inc = incumbent_cost;
  if (!trace.points.empty() && trace.points.back().nodes == nodes) {
    trace.points.back().incumbent = inc;
    trace.points.back().lower_bound = lower_bound;
    trace.improved.back() |= improved ? 1 : 0;
    return;
  }
  if (trace.points.size() >= kTraceThinAt) thin(trace);
  trace.points.push_back(TracePoint{inc, nodes, lower_bound});
  trace.improved.push_back(improved ? 1 : 0);
}

std::vector<TracePoint> finish_trace(Trace&& trace) {
  return std::move(trace.points);
}

}  // namespace vorqel
