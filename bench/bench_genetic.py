"""Benchmark of the genetic solver on a 100-tree model of scikit-learn's digits data.

Prints, each against a peer measured in the same run:
  - batch throughput (counterfactuals per second) with one pool thread and with all of them,
    and the ratio between the two;
  - the cost of the genetic answers against the exact solver's proven optimum on the same rows
    of a 30-tree model (the ratio genetic / optimal), and the time per row of both;
  - the memory one running task adds (peak resident size of a one-thread batch over a baseline
    that builds everything but does not search), and per thread for an all-thread batch.
Every returned row is checked (constraints, target) before any figure is printed.

Run: PYTHONPATH=<module build dir>:tests python3 bench/bench_genetic.py [n_tasks]
"""

import json
import math
import os
import resource
import statistics
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from bench_common import change_cost, range_constraints  # noqa: E402

INF = math.inf


def build(n_trees=100):
    import _vorqel_core as core
    from sklearn.datasets import load_digits
    from sklearn.ensemble import GradientBoostingClassifier

    from models import flatten_sklearn_gradient_boosting

    X, y = load_digits(return_X_y=True)
    X = X.astype(np.float64)
    label = (y >= 5).astype(int)
    gb = GradientBoostingClassifier(n_estimators=n_trees, max_depth=3, random_state=0).fit(X, label)
    model = core.NativeEnsemble(**flatten_sklearn_gradient_boosting(gb, X))
    n = X.shape[1]
    # Pixels stay within the 0..16 grey scale.
    cons = range_constraints(core, n, np.full(n, 0.0), np.full(n, 16.0))
    sd = X.std(axis=0)
    sigma = np.where(sd > 0, sd, 1.0)
    weights = np.ones(n)
    scores = model.raw_score_batch(X)
    rows = np.flatnonzero(scores < 0)  # predicted "below 5": ask for "5 or above"
    return core, model, cons, X, sigma, weights, rows


LO_T, HI_T, LAM = 0.5, INF, 0.0
SETTINGS = dict(population=80, max_generations=200, stall_generations=30, time_budget_s=INF)


def run_batch(core, model, cons, X, sigma, weights, task_rows):
    seeds = np.arange(len(task_rows), dtype=np.uint64)
    t0 = time.perf_counter()
    out = core.solve_genetic_batch_raw(model, cons, X, task_rows.astype(np.uint64), seeds, LO_T,
                                       HI_T, sigma, weights, LAM, **SETTINGS)
    return out, time.perf_counter() - t0


def check_rows(model, cons, X, task_rows, x_cf, feasible):
    for j, r in enumerate(task_rows):
        if feasible[j]:
            row = x_cf[j:j + 1]
            assert cons.check(row, X[r])[0], f"task {j}: constraints fail"
            s = model.raw_score_batch(row)[0]
            assert LO_T <= s <= HI_T, f"task {j}: score {s} outside the target"
        else:
            assert x_cf[j].tobytes() == X[r].tobytes()


def child(mode, n_tasks):
    """One measurement in a fresh process, so the pool takes VORQEL_NUM_THREADS."""
    core, model, cons, X, sigma, weights, rows = build()
    task_rows = np.resize(rows, n_tasks)
    if mode == "baseline":
        out = {}
    else:
        (x_cf, feasible, gens), secs = run_batch(core, model, cons, X, sigma, weights, task_rows)
        check_rows(model, cons, X, task_rows, x_cf, feasible)
        costs = [change_cost(X[r], x_cf[j], sigma, weights, LAM)
                 for j, r in enumerate(task_rows) if feasible[j]]
        out = dict(secs=secs, found=int(feasible.sum()), median_cost=statistics.median(costs),
                   median_generations=float(np.median(gens)))
    out["maxrss_kb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps(out))


def spawn(mode, n_tasks, threads):
    # One BLAS thread: idle BLAS workers left spinning after training would compete with the pool.
    env = dict(os.environ, VORQEL_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1",
               OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    run = subprocess.run([sys.executable, __file__, "--child", mode, str(n_tasks)], env=env,
                         capture_output=True, text=True, check=True)
    return json.loads(run.stdout.strip().splitlines()[-1])


def exact_comparison(n_rows=12):
    # The 100-tree model is beyond the exact solver's default node budget; a 30-tree one is not.
    core, model, cons, X, sigma, weights, rows = build(n_trees=30)
    n = X.shape[1]
    pol = (np.zeros(n, np.uint8), np.zeros(n), np.zeros(n))
    picked = rows[:: max(1, len(rows) // n_rows)][:n_rows]
    ratios, t_exact, t_ga = [], 0.0, 0.0
    for r in picked:
        t0 = time.perf_counter()
        x_e, dist, proof, *_ = core.solve_exact_raw(model, cons, X[r].copy(), LO_T, HI_T, sigma,
                                                    weights, LAM, *pol, time_budget_s=20.0)
        t_exact += time.perf_counter() - t0
        t0 = time.perf_counter()
        x_g, _ = core.solve_genetic_raw(model, cons, X[r].copy(), LO_T, HI_T, sigma, weights, LAM,
                                        seed=int(r), **SETTINGS)
        t_ga += time.perf_counter() - t0
        if x_e is None or x_g is None or proof != "optimal" or dist <= 0:
            continue
        ratios.append(change_cost(X[r], x_g, sigma, weights, LAM) / dist)
    return picked, ratios, t_exact, t_ga


def main():
    n_tasks = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    threads = os.cpu_count() or 1
    one = spawn("batch", n_tasks, 1)
    two = spawn("batch", n_tasks, 2)
    many = spawn("batch", n_tasks, threads)
    base = spawn("baseline", n_tasks, 1)
    print(f"model: 100 trees of depth 3 on digits (64 features); {n_tasks} tasks, every row valid")
    print(f"found {one['found']}/{n_tasks}; median cost {one['median_cost']:.4g}; "
          f"median generations {one['median_generations']:.0f}")
    r1, r2, rn = n_tasks / one["secs"], n_tasks / two["secs"], n_tasks / many["secs"]
    print(f"throughput, 1 thread:   {r1:9.1f} counterfactuals/s ({one['secs']:.2f} s)")
    print(f"throughput, 2 threads:  {r2:9.1f} counterfactuals/s ({two['secs']:.2f} s)")
    print(f"throughput, {threads} threads: {rn:9.1f} counterfactuals/s ({many['secs']:.2f} s)")
    print(f"ratio 2 threads / 1 thread: {r2 / r1:.2f}; {threads} threads / 1 thread: {rn / r1:.2f}")
    mem1 = max(0, one["maxrss_kb"] - base["maxrss_kb"])
    memn = max(0, many["maxrss_kb"] - base["maxrss_kb"])
    print(f"memory: one running task adds {mem1 / 1024:.1f} MiB of peak RSS over the baseline; "
          f"{threads} threads add {memn / 1024:.1f} MiB ({memn / 1024 / threads:.1f} MiB per "
          f"thread; results included)")

    picked, ratios, t_exact, t_ga = exact_comparison()
    if ratios:
        print(f"cost against the exact optimum (30-tree model of the same data) on "
              f"{len(ratios)}/{len(picked)} rows proven optimal: "
              f"median ratio {statistics.median(ratios):.3f}, worst {max(ratios):.3f}")
    else:
        print("cost against the exact optimum: no row was proven optimal within its budget")
    print(f"time per row: exact {t_exact / len(picked):.3f} s, genetic {t_ga / len(picked):.3f} s "
          f"(ratio exact / genetic {t_exact / max(t_ga, 1e-9):.1f})")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]))
    else:
        main()
