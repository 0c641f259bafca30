// The genetic solver's Python surface. `solve_genetic_raw` runs one search on the calling thread
// with the lock released and no interrupt check (its generation count and time budget bound
// it); `solve_genetic_batch_raw` runs one seeded search per task on the pool, probing for a
// Ctrl-C between chunks of tasks. Widths the search would otherwise read past or misalign are
// refused with ValueError before any search runs.
#include "ga/genetic.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "constraints/constraint_set.hpp"
#include "exact/inputs.hpp"
#include "ga/batch.hpp"
#include "py/binding.hpp"
#include "py/constraints.hpp"
#include "py/entries.hpp"
#include "py/exact_args.hpp"
#include "py/interrupt.hpp"
#include "support/errors.hpp"
#include "support/pool.hpp"

namespace vorqel::py {

namespace {

// The names are read back positionally by the `a.read` calls in `solve_genetic_raw`, so their
// order must match that sequence: ensemble, constraints and x, then `read_search_args`, seed, then
// `read_config`. The 8 matches the eight leading parameters, ensemble through lam, that the
// signature in `kSingleMethod` lists without defaults.
const ParamSpec kSingleParams{
    "solve_genetic_raw",
    nullptr,
    {"ensemble", "constraints", "x", "lo_t", "hi_t", "sigma", "weights", "lam", "background",
     "if_ensemble", "min_total_path", "seed", "population", "max_generations", "stall_generations",
     "time_budget_s"},
    8};

// Same positional rule as `kSingleParams`, with x_rows, task_row and task_seed in place of x, and
// no seed. The 10 matches the ten parameters before background that the signature in
// `kBatchMethod` lists without defaults.
const ParamSpec kBatchParams{
    "solve_genetic_batch_raw",
    nullptr,
    {"ensemble", "constraints", "x_rows", "task_row", "task_seed", "lo_t", "hi_t", "sigma",
     "weights", "lam", "background", "if_ensemble", "min_total_path", "population",
     "max_generations", "stall_generations", "time_budget_s"},
    10};

// The four genetic settings; omitted ones keep their defaults.
GeneticConfig read_config(BoundArgs& a) {
  // Starts from a default-constructed config; `read_or` keeps that default when the argument was
  // omitted. The four reads must stay in this order, because it is the order of the last four
  // names in both parameter lists.
  GeneticConfig cfg;
  cfg.population = a.read_or(arg_u64, cfg.population);
  cfg.max_generations = a.read_or(arg_u64, cfg.max_generations);
  cfg.stall_generations = a.read_or(arg_u64, cfg.stall_generations);
  cfg.time_budget_s = a.read_or(arg_f64, cfg.time_budget_s);
  return cfg;
}

// The background rows copied out of the Python matrix, kept with their shape. `cols` is used only
// for the width check; `background_view` passes on data and rows.
struct BackgroundCopy {
  std::vector<double> data;
  std::size_t rows = 0;
  std::size_t cols = 0;
};

// No background given yields nullopt. Otherwise the rows are copied here, while the lock is still
// held.
std::optional<BackgroundCopy> copy_background(const std::optional<Matrix>& m) {
  if (!m) return std::nullopt;
  const Matrix::Shape shape = m->shape();
  return BackgroundCopy{m->copy_rows(), shape.rows, shape.cols};
}

// Returns a view that borrows `b->data`. In both entry points the owning `SearchInputs` lives
// until after the search, so the view stays valid for the whole run.
std::optional<Background> background_view(const std::optional<BackgroundCopy>& b) {
  if (!b) return std::nullopt;
  return Background{b->data, b->rows};
}

// The arguments both entry points share, lo_t to min_total_path, as views.
struct SearchArgs {
  // Views into the caller's Python objects, read while the lock is held; the searches are given
  // the copies in `SearchInputs` instead.
  double lo_t = 0.0, hi_t = 0.0;
  Array1<double> sigma, weights;
  double lam = 0.0;
  std::optional<Matrix> background;
  const Ensemble* if_ensemble = nullptr;
  std::optional<double> min_total_path;
};

// Reads lo_t through min_total_path in the order they appear in both parameter lists, so one
// reader serves both entry points.
SearchArgs read_search_args(BoundArgs& a) {
  SearchArgs s;
  s.lo_t = a.read(arg_f64);
  s.hi_t = a.read(arg_f64);
  s.sigma = a.read(arg_array<double>);
  s.weights = a.read(arg_array<double>);
  s.lam = a.read(arg_f64);
  s.background = a.read(arg_matrix_opt);
  s.if_ensemble = a.read(extract_ensemble_argument_opt);
  s.min_total_path = a.read(arg_f64_opt);
  return s;
}

// The copies, in the order sigma, weights, background (so their errors come in that order).
struct SearchInputs {
  std::vector<double> sigma, weights;
  std::optional<BackgroundCopy> background;
  std::optional<IsolationCheck> isolation;
};

// isolation is set only when both if_ensemble and min_total_path were passed; either one alone
// gives no check.
SearchInputs copy_search_inputs(const SearchArgs& s) {
  SearchInputs in;
  in.sigma = s.sigma.copy();
  in.weights = s.weights.copy();
  in.background = copy_background(s.background);
  in.isolation = isolation_of(s.if_ensemble, s.min_total_path);
  return in;
}

// Packs (x_cf, generations). A failed search gives None in place of x_cf, and the found row is
// moved into the new array.
PyObject* build_genetic_result_tuple(GeneticResult&& r) {
  PyRef x_cf = r.x_cf ? PyRef(check(to_array(std::move(*r.x_cf)))) : PyRef::borrow(Py_None);
  PyRef generations(check(PyLong_FromUnsignedLongLong(r.generations)));
  return pack(x_cf, generations);
}

// Lays out one row of width p per task in an n×p buffer. A feasible task gets its counterfactual;
// an infeasible one gets its factual row. Example: p = 3, task j = 2 with row 5 and no result, so
// slots 6..8 receive x_rows[15..17]. `checked_mul` guards n·p against overflow.
PyObject* build_batch_result_tuple(std::vector<GeneticResult>&& results,
                                   std::span<const BatchTask> tasks, std::span<const double> x_rows,
                                   std::size_t p) {
  const std::size_t n = tasks.size();
  std::vector<double> x_cf(checked_mul(n, p), 0.0);
  std::vector<std::uint8_t> feasible(n, 0);
  std::vector<std::uint64_t> generations(n, 0);
  for (std::size_t j = 0; j < n; ++j) {
    GeneticResult& r = results[j];
    generations[j] = r.generations;
    double* out = x_cf.data() + j * p;
    if (r.x_cf) {
      // A row of the wrong width is a broken promise of the solver, so it raises InternalError
      // rather than ValueError.
      if (r.x_cf->size() != p) throw InternalError("counterfactual row of the wrong length");
      std::copy(r.x_cf->begin(), r.x_cf->end(), out);
      feasible[j] = 1;
    } else {
      const double* factual = x_rows.data() + tasks[j].row * p;
      std::copy(factual, factual + p, out);
    }
  }
  PyRef rows(check(to_matrix(std::move(x_cf), n, p)));
  PyRef mask(check(to_bool_array(std::move(feasible))));
  PyRef gens(check(to_array(std::move(generations))));
  return pack(rows, mask, gens);
}

// Every argument is read and `finish` is called before any copying or checking, so argument errors
// come before width errors.
PyObject* solve_genetic_raw(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    BoundArgs a = bind_fastcall(kSingleParams, args, nargs, kw);
    const Ensemble& model = a.read(extract_ensemble_argument);
    const ConstraintSet& cs = a.read(extract_constraints_argument);
    Array1<double> x_view = a.read(arg_array<double>);
    const SearchArgs s = read_search_args(a);
    const std::optional<std::uint64_t> seed = a.read(arg_u64_opt);
    GeneticConfig cfg = read_config(a);
    a.finish();
    // One search cannot fill the pool by itself, so its nested row maps are always enabled;
    // compare the batch rule further down.
    cfg.parallel = true;

    // x is copied while the lock is held, because the search runs after the lock is released.
    std::vector<double> x = x_view.copy();
    const SearchInputs copies = copy_search_inputs(s);
    const std::optional<BackgroundCopy>& bg = copies.background;
    const std::optional<IsolationCheck>& isolation = copies.isolation;
    // Widths come from the copies, not the views. Any mismatch becomes a ValueError before the
    // search starts.
    if (auto err =
            check_genetic_widths(model, cs, x.size(), copies.sigma.size(), copies.weights.size(),
                                 bg ? std::optional<std::size_t>(bg->cols) : std::nullopt,
                                 isolation ? isolation->if_ensemble : nullptr)) {
      raise_value_error(err->text);
    }

    GeneticResult result;
    {
      // Only the search itself runs without the lock. Building the result tuple creates Python
      // objects, so it waits until this scope has taken the lock back.
      GilRelease unlocked;
      result = solve_genetic(model, x, s.lo_t, s.hi_t, cs, copies.sigma, copies.weights, s.lam,
                             background_view(bg), isolation ? &*isolation : nullptr, seed, cfg);
    }
    return build_genetic_result_tuple(std::move(result));
  });
}

PyObject* solve_genetic_batch_raw(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kw) {
  return guarded([&]() -> PyObject* {
    BoundArgs a = bind_fastcall(kBatchParams, args, nargs, kw);
    const Ensemble& model = a.read(extract_ensemble_argument);
    const ConstraintSet& cs = a.read(extract_constraints_argument);
    Matrix rows_view = a.read(arg_matrix);
    Array1<std::uint64_t> row_view = a.read(arg_array<std::uint64_t>);
    Array1<std::uint64_t> seed_view = a.read(arg_array<std::uint64_t>);
    const SearchArgs s = read_search_args(a);
    GeneticConfig cfg = read_config(a);
    a.finish();

    // p is the column count of x_rows and must equal the model's feature count.
    const Matrix::Shape shape = rows_view.shape();
    const std::size_t n_rows = shape.rows;
    const std::size_t p = shape.cols;
    require_feature_count(model.n_features, p);
    std::vector<double> x_rows = rows_view.copy_rows();
    std::vector<std::uint64_t> task_row = row_view.copy();
    std::vector<std::uint64_t> task_seed = seed_view.copy();
    // The length check comes before the range check. Each task_row value must be below n_rows,
    // because `build_batch_result_tuple` reads the factual row at `row * p`. Example: with 4 rows,
    // the index 4 is refused.
    if (task_row.size() != task_seed.size()) {
      raise_value_error("task_row and task_seed must have the same length");
    }
    for (std::uint64_t r : task_row) {
      if (r >= n_rows) raise_value_error("task_row index out of range");
    }
    std::vector<BatchTask> tasks(task_row.size());
    for (std::size_t j = 0; j < tasks.size(); ++j) tasks[j] = {task_row[j], task_seed[j]};

    const SearchInputs copies = copy_search_inputs(s);
    const std::optional<BackgroundCopy>& bg = copies.background;
    const std::optional<IsolationCheck>& isolation = copies.isolation;
    if (auto err = check_genetic_widths(model, cs, std::nullopt, model.n_features, model.n_features,
                                        bg ? std::optional<std::size_t>(bg->cols) : std::nullopt,
                                        isolation ? isolation->if_ensemble : nullptr)) {
      raise_value_error(err->text);
    }

    // Nested row maps pay only when the tasks alone cannot fill the pool.
    cfg.parallel = tasks.size() < pool_thread_count();
    // Filled only from the copies made while the lock was held, never from the Python views.
    BatchInputs in;
    in.ensemble = &model;
    in.constraints = &cs;
    in.x_rows = x_rows;
    in.width = p;
    in.lo_t = s.lo_t;
    in.hi_t = s.hi_t;
    in.sigma = copies.sigma;
    in.weights = copies.weights;
    in.lam = s.lam;
    in.background = background_view(bg);
    in.isolation = isolation ? &*isolation : nullptr;
    in.config = cfg;

    // An interrupted run re-raises the parked exception inside `run_interruptible` and never
    // returns here. So `*results` is reached only when the optional holds a value.
    std::optional<std::vector<GeneticResult>> results = run_interruptible(
        [&](InterruptCheck probe) { return solve_batch_tasks(in, tasks, probe); });
    return build_batch_result_tuple(std::move(*results), tasks, x_rows, p);
  });
}

// The first docstring line, followed by "--" and a blank line, is CPython's text-signature
// convention for built-in functions.
PyMethodDef kSingleMethod{
    "solve_genetic_raw", as_method(solve_genetic_raw), METH_FASTCALL | METH_KEYWORDS,
    "solve_genetic_raw(ensemble, constraints, x, lo_t, hi_t, sigma, weights, lam, "
    "background=None, if_ensemble=None, min_total_path=None, seed=None, population=80, "
    "max_generations=200, stall_generations=30, time_budget_s=10.0)\n"
    "--\n"
    "\n"
    "Full GA solve.\n"
    "Returns (x_cf | None, generations)."};

PyMethodDef kBatchMethod{
    "solve_genetic_batch_raw", as_method(solve_genetic_batch_raw), METH_FASTCALL | METH_KEYWORDS,
    "solve_genetic_batch_raw(ensemble, constraints, x_rows, task_row, task_seed, lo_t, hi_t, "
    "sigma, weights, lam, background=None, if_ensemble=None, min_total_path=None, "
    "population=80, max_generations=200, stall_generations=30, time_budget_s=10.0)\n"
    "--\n"
    "\n"
    "Runs one independent genetic search per (task_row, task_seed) pair, in parallel with the\n"
    "interpreter lock released. Returns (x_cf of shape (n_tasks, p), a factual copy where\n"
    "infeasible; the feasible mask; generations). A Ctrl-C while the lock is released surfaces\n"
    "as the exception raised by the interpreter's signal check (ordinarily KeyboardInterrupt),\n"
    "propagated unchanged, never as ValueError or RuntimeError."};

}  // namespace

// These accessors hand the static definitions to the module, which adds them in its `__all__`
// order.
PyMethodDef* solve_genetic_raw_method() {
  return &kSingleMethod;
}
PyMethodDef* solve_genetic_batch_raw_method() {
  return &kBatchMethod;
}

}  // namespace vorqel::py
