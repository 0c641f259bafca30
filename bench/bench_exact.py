"""Exact counterfactuals against a MILP of the same problem solved by HiGHS.

For real models (scikit-learn random forests and gradient boosting, XGBoost; 10 to 500 trees,
depth 3 to 6, 10 to 30 features of the breast-cancer data) and many rows on the wrong side of
the decision threshold, both solvers look for the cheapest row whose raw score crosses it, each
feature kept within the range seen in the data. Where both prove optimality the costs must agree;
the figure is the median, over those rows, of HiGHS's time divided by ours (cold, and with a warm
start from the genetic search, its time included). Rows that only one of them proves within the
time limit are counted apart.

    python bench/bench_exact.py            # every configuration
    python bench/bench_exact.py --quick    # two small ones
"""

import argparse
import math
import os
import statistics
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import _vorqel_core as core  # noqa: E402
from bench_common import build, change_cost, range_constraints  # noqa: E402
from test_exact_pairs import milp_optimum  # noqa: E402


def constraints_for(x):
    lo, hi = x.min(axis=0), x.max(axis=0)
    return range_constraints(core, x.shape[1], lo, hi), lo, hi


CONFIGS = [
    ("sklearn-rf", 10, 3, 10), ("sklearn-rf", 50, 5, 20), ("sklearn-rf", 100, 6, 30),
    ("sklearn-gb", 50, 3, 10), ("sklearn-gb", 100, 4, 20), ("sklearn-gb", 500, 3, 30),
    ("xgboost", 20, 6, 10), ("xgboost", 100, 4, 20), ("xgboost", 300, 3, 30),
]
QUICK = [("sklearn-gb", 50, 3, 10), ("xgboost", 20, 4, 10)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--rows", type=int, default=8)
    ap.add_argument("--time-limit", type=float, default=10.0)
    args = ap.parse_args()
    from sklearn.datasets import load_breast_cancer

    data_x, data_y = load_breast_cancer(return_X_y=True)
    data_x = data_x.astype(np.float32).astype(np.float64)  # the libraries split in float32
    ratios, warm_ratios, mismatches = [], [], 0
    only_highs = only_exact = neither = 0
    for kind, n_trees, depth, n_features in (QUICK if args.quick else CONFIGS):
        x, kw, cut = build(kind, n_trees, depth, n_features, data_x, data_y.astype(np.float64))
        ensemble = core.NativeEnsemble(**kw)
        cons, lo, hi = constraints_for(x)
        n = x.shape[1]
        sigma, weights, lam = x.std(axis=0), np.ones(n), 0.1
        pol = np.zeros(n, np.uint8), np.zeros(n), np.zeros(n)
        scores = ensemble.raw_score_batch(x)
        below = np.flatnonzero(scores < cut)
        below = below[np.argsort(-scores[below], kind="stable")]  # nearest the threshold first
        picks = below[np.linspace(0, len(below) - 1, min(args.rows, len(below))).astype(int)]
        cfg, cfg_warm, times = [], [], []
        searched = [0, 0.0]  # nodes and seconds of the cold exact solves
        for r in picks:
            common = (ensemble, cons, x[r], cut, np.inf, sigma, weights, lam, *pol)
            t0 = time.perf_counter()
            res = core.solve_exact_raw(*common, node_budget=10**12, time_budget_s=args.time_limit)
            t_exact = time.perf_counter() - t0
            searched[0] += res[3][0]
            searched[1] += t_exact
            # The same with a warm start from the genetic search, its time included.
            t0 = time.perf_counter()
            g, _ = core.solve_genetic_raw(ensemble, cons, x[r], cut, np.inf, sigma, weights, lam,
                                          seed=1)
            warm = {} if g is None else dict(
                incumbent_cost=change_cost(x[r], g, sigma, weights, lam), incumbent_row=g)
            res_w = core.solve_exact_raw(*common, node_budget=10**12,
                                         time_budget_s=args.time_limit, **warm)
            t_warm = time.perf_counter() - t0
            t0 = time.perf_counter()
            opt, _, _ = milp_optimum(kw, x[r], cut, np.inf, sigma, weights, lam, lo, hi,
                                     time_limit=args.time_limit)
            t_milp = time.perf_counter() - t0
            highs_ok = opt is None or not math.isnan(opt)
            exact_ok = res[2] == "optimal"
            if not highs_ok or not exact_ok:
                only_highs += highs_ok and not exact_ok
                only_exact += exact_ok and not highs_ok
                neither += not highs_ok and not exact_ok
            else:
                d = math.inf if res[1] is None else res[1]
                o = math.inf if opt is None else opt
                if not (d == o or abs(d - o) <= 1e-5 + 1e-6 * abs(o)):  # HiGHS's tolerances
                    mismatches += 1
                    print(f"  row {r}: cost {res[1]!r} but HiGHS {opt!r}")
                else:
                    cfg.append(t_milp / t_exact)
                    times.append((t_exact, t_milp))
            if res_w[2] == "optimal" and highs_ok:
                cfg_warm.append(t_milp / t_warm)
        ratios += cfg
        warm_ratios += cfg_warm
        label = f"{kind:11s} {n_trees:4d} trees depth {depth} {n_features:2d} features:"
        print(f"{label} the exact search expanded {searched[0]} nodes, "
              f"{searched[0] / max(searched[1], 1e-9):.3g} per second", flush=True)
        if cfg:
            print(f"{label} {len(cfg)}/{len(picks)} rows proven by both, median exact "
                  f"{statistics.median(t for t, _ in times):.4f} s, HiGHS "
                  f"{statistics.median(m for _, m in times):.4f} s, ratio "
                  f"{statistics.median(cfg):.1f}x; with a genetic warm start "
                  f"{statistics.median(cfg_warm) if cfg_warm else math.nan:.1f}x "
                  f"({len(cfg_warm)} rows)", flush=True)
        else:
            print(f"{label} no row proven by both", flush=True)
    if ratios:
        print(f"median time ratio HiGHS / exact over {len(ratios)} rows proven by both: "
              f"{statistics.median(ratios):.1f}x (target >= 10x); with a genetic warm start "
              f"{statistics.median(warm_ratios):.1f}x over {len(warm_ratios)} rows")
    print(f"cost mismatches: {mismatches}; proven only by HiGHS: {only_highs}; only by the "
          f"exact search: {only_exact}; by neither: {neither} (time limit {args.time_limit} s)")
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main())
