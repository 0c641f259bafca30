"""Exact counterfactuals against a MILP of the same problem solved by HiGHS.

For real models (scikit-learn random forests and gradient boosting, XGBoost; 10 to 500 trees,
depth 3 to 6, 10 to 30 features of the breast-cancer data) and many rows on the wrong side of
the decision threshold, both solvers look for the cheapest row whose raw score crosses it, each
feature kept within the range seen in the data. Where both prove optimality the costs must agree;
the figure is the median, over those rows, of HiGHS's time divided by ours.

    python bench/bench_exact.py            # every configuration
    python bench/bench_exact.py --quick    # two small ones
"""

import argparse
import os
import statistics
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import _vorqel_core as core  # noqa: E402
import models  # noqa: E402
from test_exact_pairs import milp_optimum  # noqa: E402


def constraints_for(x):
    n = x.shape[1]
    u32 = lambda v: np.array(v, np.uint32)
    f64 = lambda v: np.array(v, np.float64)
    lo, hi = x.min(axis=0), x.max(axis=0)
    cons = core.NativeConstraints(
        n, u32([]), u32(range(n)), lo, hi, u32([]), f64([]), u32([]), np.array([], np.int8),
        u32([0]), u32([]), f64([]), np.array([], np.uint8), f64([]), np.array([], np.uint8),
        u32([]), f64([]), u32([]), f64([]), u32([0]), u32([]), u32([]), f64([]), f64([]))
    return cons, lo, hi


def build(kind, n_trees, depth, n_features, x, y):
    x = np.ascontiguousarray(x[:, :n_features])
    if kind == "sklearn-rf":
        from sklearn.ensemble import RandomForestRegressor
        m = RandomForestRegressor(n_estimators=n_trees, max_depth=depth, random_state=0,
                                  n_jobs=1).fit(x, y)
        return x, models.flatten_sklearn_random_forest(m), 0.5
    if kind == "sklearn-gb":
        from sklearn.ensemble import GradientBoostingClassifier
        m = GradientBoostingClassifier(n_estimators=n_trees, max_depth=depth,
                                       random_state=0).fit(x, y)
        return x, models.flatten_sklearn_gradient_boosting(m, x), 0.0
    import xgboost as xgb
    booster = xgb.train(dict(max_depth=depth, eta=0.3, objective="binary:logistic", nthread=1,
                             seed=0), xgb.DMatrix(x, label=y), num_boost_round=n_trees)
    return x, models.flatten_xgboost(booster), 0.0


CONFIGS = [
    ("sklearn-rf", 10, 3, 10), ("sklearn-rf", 50, 5, 20), ("sklearn-rf", 100, 6, 30),
    ("sklearn-gb", 50, 3, 10), ("sklearn-gb", 100, 4, 20), ("sklearn-gb", 500, 3, 30),
    ("xgboost", 20, 6, 10), ("xgboost", 100, 4, 20), ("xgboost", 300, 3, 30),
]
QUICK = [("sklearn-gb", 50, 3, 10), ("xgboost", 20, 4, 10)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--rows", type=int, default=12)
    ap.add_argument("--time-limit", type=float, default=60.0)
    args = ap.parse_args()
    from sklearn.datasets import load_breast_cancer

    data_x, data_y = load_breast_cancer(return_X_y=True)
    data_x = data_x.astype(np.float32).astype(np.float64)  # the libraries split in float32
    ratios, mismatches, skipped = [], 0, 0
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
        mine, theirs = [], []
        for r in picks:
            t0 = time.perf_counter()
            res = core.solve_exact_raw(ensemble, cons, x[r], cut, np.inf, sigma, weights, lam,
                                       *pol, node_budget=10**9, time_budget_s=args.time_limit)
            t_exact = time.perf_counter() - t0
            t0 = time.perf_counter()
            opt, _, _ = milp_optimum(kw, x[r], cut, np.inf, sigma, weights, lam, lo, hi,
                                     time_limit=args.time_limit)
            t_milp = time.perf_counter() - t0
            if res[2] != "optimal" or opt is None:
                skipped += 1
                continue
            if abs(res[1] - opt) > 1e-5 + 1e-6 * abs(opt):  # HiGHS's tolerances
                mismatches += 1
                print(f"  row {r}: cost {res[1]!r} but HiGHS {opt!r}")
                continue
            mine.append(t_exact)
            theirs.append(t_milp)
            ratios.append(t_milp / t_exact)
        if mine:
            med = statistics.median(t / m for t, m in zip(theirs, mine))
            print(f"{kind:11s} {n_trees:4d} trees depth {depth} {n_features:2d} features: "
                  f"{len(mine):2d} rows proven by both, median exact {statistics.median(mine):.4f} s, "
                  f"HiGHS {statistics.median(theirs):.4f} s, ratio {med:.1f}x")
        else:
            print(f"{kind:11s} {n_trees:4d} trees depth {depth} {n_features:2d} features: no row "
                  f"proven by both")
    if ratios:
        print(f"median time ratio HiGHS / exact over {len(ratios)} rows: "
              f"{statistics.median(ratios):.1f}x (target >= 10x); cost mismatches: {mismatches}; "
              f"rows not proven by both: {skipped}")
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main())
