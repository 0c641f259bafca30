// The exact solver's Python surface: `solve_exact_raw` (copies its inputs, releases the lock,
// runs the solver with an interrupt check, converts the answer to a 6-tuple) and
// `debug_domains_raw` (the candidate domains of one row, flattened, with the lock held).
#include <bit>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cells/condition_points.hpp"
#include "cells/partition.hpp"
#include "constraints/constraint_set.hpp"
#include "exact/domains/domain.hpp"
#include "exact/inputs.hpp"
#include "exact/search/solve_exact.hpp"
#include "py/binding.hpp"
#include "py/constraints.hpp"
#include "py/entries.hpp"
#include "py/exact_args.hpp"
#include "py/interrupt.hpp"

namespace vorqel::py {

namespace {

// Parameter names in the order solve_exact_raw reads them; the 11 matches the leading names the
// doc string lists without a default.
const ParamSpec kSolveParams{
    "solve_exact_raw",
    nullptr,
    {"ensemble", "constraints", "x", "lo_t", "hi_t", "sigma", "weights", "lam", "policy_code",
     "policy_step", "policy_anchor", "if_ensemble", "min_total_path", "node_budget", "gap",
     "time_budget_s", "incumbent_cost", "incumbent_row", "search"},
    11};

// Same layout without lo_t, hi_t and the search settings; 9 of the 10 names have no default,
// if_ensemble being the one optional.
const ParamSpec kDomainsParams{"debug_domains_raw",
                               nullptr,
                               {"ensemble", "constraints", "x", "sigma", "weights", "lam",
                                "policy_code", "policy_step", "policy_anchor", "if_ensemble"},
                               9};

// The three policy arrays, decoded and compared with the length of x (RuntimeError texts).
std::vector<ValuePolicy> read_policies(const Array1<std::uint8_t>& code, const Array1<double>& step,
                                       const Array1<double>& anchor, std::size_t x_len) {
  // Each view is copied before decoding. marshal_value_policies returns either an error text,
  // raised as RuntimeError, or the decoded list, which must then match x in length. Example: 5
  // features with 4 policy entries give "expected 5 value-policy entries, got 4".
  std::vector<std::uint8_t> codes = code.copy();
  std::vector<double> steps = step.copy();
  std::vector<double> anchors = anchor.copy();
  auto policies = marshal_value_policies(codes, steps, anchors);
  if (auto* err = std::get_if<std::string>(&policies)) raise_runtime_error(*err);
  auto& list = std::get<std::vector<ValuePolicy>>(policies);
  if (list.size() != x_len) {
    raise_runtime_error("expected " + std::to_string(x_len) + " value-policy entries, got " +
                        std::to_string(list.size()));
  }
  // list refers into the variant, so it is moved out instead of copied.
  return std::move(list);
}

// The change-cost arguments of both entry points, sigma to policy_anchor, as views.
struct CostArgs {
  Array1<double> sigma, weights;
  double lam = 0.0;
  Array1<std::uint8_t> code;
  Array1<double> step, anchor;
};

// Reads the six consecutive parameters from sigma to policy_anchor, so it must be called right
// when the binder reaches sigma in either spec.
CostArgs read_cost_args(BoundArgs& a) {
  CostArgs c;
  c.sigma = a.read(arg_array<double>);
  c.weights = a.read(arg_array<double>);
  c.lam = a.read(arg_f64);
  c.code = a.read(arg_array<std::uint8_t>);
  c.step = a.read(arg_array<double>);
  c.anchor = a.read(arg_array<double>);
  return c;
}

// The copies, in the order sigma, weights, policies (so their errors come in that order).
struct CostInputs {
  std::vector<double> sigma, weights;
  std::vector<ValuePolicy> policies;
};

// x_len is the length of the already-copied x, against which the policy count is checked.
CostInputs copy_cost_inputs(const CostArgs& c, std::size_t x_len) {
  CostInputs out;
  out.sigma = c.sigma.copy();
  out.weights = c.weights.copy();
  out.policies = read_policies(c.code, c.step, c.anchor, x_len);
  return out;
}

// The statistics in their documented order.
PyObject* stats_tuple(const SearchStats& s) {
  // Each converter turns a C-API failure into PythonErrorSet; the twelve values are packed in the
  // order the solve_exact_raw doc string lists for stats.
  auto count = [](std::uint64_t v) { return PyRef(check(PyLong_FromUnsignedLongLong(v))); };
  auto real = [](double v) { return PyRef(check(PyFloat_FromDouble(v))); };
  auto flag = [](bool v) { return PyRef(check(PyBool_FromLong(v))); };
  return pack(count(s.nodes_expanded), count(s.nodes_pruned_score), count(s.nodes_pruned_cost),
              real(s.lower_bound), real(s.gap), flag(s.completed), flag(s.warm_start_used),
              count(s.presolve_removed), flag(s.presolve_certified),
              PyRef(check(PyUnicode_FromString(search_mode_text(s.search)))),
              count(s.coarse_accepts), count(s.refinements));
}

PyObject* answer_tuple(SearchAnswer&& a) {
  // The incumbent column marks "no row yet" with this exact quiet NaN.
  const double no_incumbent = std::bit_cast<double>(std::uint64_t{0x7FF8000000000000});
  // The trace is split into three parallel columns of equal length, one entry per trace point.
  std::vector<std::uint64_t> nodes;
  std::vector<double> incumbents;
  std::vector<double> bounds;
  nodes.reserve(a.trace.size());
  incumbents.reserve(a.trace.size());
  bounds.reserve(a.trace.size());
  for (const TracePoint& p : a.trace) {
    nodes.push_back(p.nodes);
    incumbents.push_back(p.incumbent ? *p.incumbent : no_incumbent);
    bounds.push_back(p.lower_bound);
  }

  PyRef x_cf;
  PyRef distance;
  // x_cf and distance are set together: both values when a row was found, both None otherwise.
  if (a.x_cf) {
    x_cf = PyRef(check(to_array(std::move(*a.x_cf))));
    distance = PyRef(check(PyFloat_FromDouble(a.distance)));
  } else {
    x_cf = PyRef::borrow(Py_None);
    distance = PyRef::borrow(Py_None);
  }
  PyRef proof(check(PyUnicode_FromString(proof_label_text(a.proof))));
  PyRef stats(stats_tuple(a.stats));
  PyRef snapped(check(to_array(std::move(a.snapped))));
  PyRef t_nodes(check(to_array(std::move(nodes))));
  PyRef t_inc(check(to_array(std::move(incumbents))));
  PyRef t_lb(check(to_array(std::move(bounds))));
  PyRef trace(pack(t_nodes, t_inc, t_lb));
  // Packs the six results in the documented order (x_cf, distance, proof, stats, snapped, trace).
  return pack(x_cf, distance, proof, stats, snapped, trace);
}

PyObject* solve_exact_raw(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // Binds and reads every argument in spec order, checks the mode, copies all array inputs, runs
  // the solver, then maps an error text to ValueError or the answer to a tuple.
  return guarded([&]() -> PyObject* {
    BoundArgs a = bind_fastcall(kSolveParams, args, nargs, kw);
    const Ensemble& model = a.read(extract_ensemble_argument);
    const ConstraintSet& cs = a.read(extract_constraints_argument);
    Array1<double> x_view = a.read(arg_array<double>);
    const double lo_t = a.read(arg_f64);
    const double hi_t = a.read(arg_f64);
    const CostArgs cost_view = read_cost_args(a);
    const Ensemble* if_ensemble = a.read(extract_ensemble_argument_opt);
    const std::optional<double> min_total_path = a.read(arg_f64_opt);
    SearchOptions options;
    // read_or keeps the default-constructed SearchOptions value when the argument is omitted.
    options.node_budget = a.read_or(arg_u64, options.node_budget);
    options.gap = a.read_or(arg_f64, options.gap);
    options.time_budget_s = a.read_or(arg_f64, options.time_budget_s);
    const std::optional<double> incumbent_cost = a.read(arg_f64_opt);
    std::optional<Array1<double>> row_view = a.read(arg_array_opt<double>);
    const std::string mode_text = a.read_or(arg_str, std::string("classic"));
    a.finish();

    // The mode is settled before anything is copied.
    const std::optional<SearchMode> mode = parse_search_mode(mode_text);
    if (!mode) raise_runtime_error("unknown search mode " + quote_for_message(mode_text));
    options.search = *mode;

    std::vector<double> x = x_view.copy();
    const CostInputs inputs = copy_cost_inputs(cost_view, x.size());

    std::optional<Incumbent> incumbent;
    // An incumbent exists only when both row and cost are given: a row without a cost is copied
    // and then dropped, and a cost without a row is ignored.
    if (row_view) {
      std::vector<double> row = row_view->copy();
      if (incumbent_cost) incumbent = Incumbent{*incumbent_cost, std::move(row)};
    }
    const std::optional<IsolationCheck> isolation = isolation_of(if_ensemble, min_total_path);

    // The solver lambda uses only the copies made above plus the two payload sets, never an Array1
    // view; probe is the interrupt check that run_interruptible passes in.
    SearchResult result = run_interruptible([&](InterruptCheck probe) {
      return solve_exact(model, x, lo_t, hi_t, cs, inputs.sigma, inputs.weights, cost_view.lam,
                         inputs.policies, isolation, options, incumbent, probe);
    });
    // A solver error text becomes ValueError; otherwise the result holds a SearchAnswer.
    if (auto* err = std::get_if<ErrorText>(&result)) raise_value_error(err->text);
    return answer_tuple(std::move(std::get<SearchAnswer>(result)));
  });
}

PyObject* debug_domains_raw(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // Same binding and copying as solve_exact_raw, but with no thresholds, no search options and no
  // interrupt check.
  return guarded([&]() -> PyObject* {
    BoundArgs a = bind_fastcall(kDomainsParams, args, nargs, kw);
    const Ensemble& model = a.read(extract_ensemble_argument);
    const ConstraintSet& cs = a.read(extract_constraints_argument);
    Array1<double> x_view = a.read(arg_array<double>);
    const CostArgs cost_view = read_cost_args(a);
    const Ensemble* if_ensemble = a.read(extract_ensemble_argument_opt);
    a.finish();

    std::vector<double> x = x_view.copy();
    const CostInputs inputs = copy_cost_inputs(cost_view, x.size());
    // Checked after the cost inputs are copied, so a malformed policy array is reported before a
    // non-finite value in x.
    if (auto err = check_factual_finite(x)) raise_value_error(err->text);

    // Cells, then bounds, then blocks are built, since build_domains takes all three along with
    // the copied cost inputs.
    std::vector<CellPartition> cells = build_cells_with_condition_points(cs, model, if_ensemble);
    const FeatureBounds bounds = compute_exact_bounds(cs, x);
    std::vector<FeatureBlocks> blocks =
        build_blocks_with_named_codes(cs, x, bounds, model, if_ensemble);
    std::vector<Domain> domains =
        build_domains(cells, x, cs, inputs.sigma, inputs.weights, cost_view.lam, inputs.policies,
                      blocks, model.cardinality, bounds);

    // Flattens the per-feature domains into one offsets array plus five parallel arrays, packed in
    // the order the doc string gives.
    DomainArrays flat = flatten_domains(domains);
    PyRef offsets(check(to_array(std::move(flat.offsets))));
    PyRef value(check(to_array(std::move(flat.value))));
    PyRef cost(check(to_array(std::move(flat.cost))));
    PyRef cell_idx(check(to_array(std::move(flat.cell_idx))));
    PyRef is_nan(check(to_array(std::move(flat.is_nan))));
    PyRef snapped(check(to_array(std::move(flat.snapped))));
    return pack(offsets, value, cost, cell_idx, is_nan, snapped);
  });
}

PyMethodDef kSolveMethod{
    "solve_exact_raw", as_method(solve_exact_raw), METH_FASTCALL | METH_KEYWORDS,
    "solve_exact_raw(ensemble, constraints, x, lo_t, hi_t, sigma, weights, lam, policy_code, "
    "policy_step, policy_anchor, if_ensemble=None, min_total_path=None, node_budget=2000000, "
    "gap=0.0, time_budget_s=10.0, incumbent_cost=None, incumbent_row=None, search=\"classic\")\n"
    "--\n"
    "\n"
    "Cheapest counterfactual of the row x for a tree ensemble, by branch and bound.\n"
    "\n"
    "Returns (x_cf, distance, proof, stats, snapped, trace):\n"
    "  x_cf      the counterfactual row (float64 array), or None when no row was found;\n"
    "  distance  its change cost, or None without a row;\n"
    "  proof     \"optimal\", \"optimal_within_gap\" or \"heuristic\";\n"
    "  stats     (nodes_expanded, nodes_pruned_score, nodes_pruned_cost, lower_bound, gap,\n"
    "            completed, warm_start_used, presolve_removed, presolve_certified, search,\n"
    "            coarse_accepts, refinements);\n"
    "  snapped   uint64 indices, in search order, of the features whose value in x_cf was\n"
    "            snapped to an integer or grid point and differs from x;\n"
    "  trace     (nodes, incumbent, lower_bound): node counts (uint64), the incumbent cost at\n"
    "            each point (NaN before the first row) and the proven lower bound (float64).\n"
    "\n"
    "Raises ValueError for a constraint set the exact backend does not accept and for\n"
    "meaningless inputs (a negative or NaN gap, a NaN incumbent_cost, an infinite value in x);\n"
    "RuntimeError for malformed value-policy arrays or an unknown search mode; and re-raises\n"
    "the exception of an interrupt (ordinarily KeyboardInterrupt) unchanged."};

PyMethodDef kDomainsMethod{
    "debug_domains_raw", as_method(debug_domains_raw), METH_FASTCALL | METH_KEYWORDS,
    "debug_domains_raw(ensemble, constraints, x, sigma, weights, lam, policy_code, policy_step, "
    "policy_anchor, if_ensemble=None)\n"
    "--\n"
    "\n"
    "The exact solver's candidate domains for the row x, flattened.\n"
    "\n"
    "Returns (offsets, value, cost, cell_idx, is_nan, snapped): the states of feature f sit\n"
    "at positions offsets[f] up to, not including, offsets[f + 1] of the five other arrays,\n"
    "in domain order (cost, then cell, then value). offsets is uint32 with one entry per\n"
    "feature plus one; value and cost are float64; cell_idx (uint32) is the cell or category\n"
    "block of the state, one past the last for the missing state and for a categorical\n"
    "factual value that is no code; is_nan and snapped (uint8)\n"
    "mark the missing state and cell representatives snapped by an integer or grid policy."};

}  // namespace

// Both accessors return the address of a namespace-level record, which lives for the whole
// process.
PyMethodDef* solve_exact_raw_method() {
  return &kSolveMethod;
}
PyMethodDef* debug_domains_raw_method() {
  return &kDomainsMethod;
}

}  // namespace vorqel::py
