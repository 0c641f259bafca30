"""Pieces the Python benchmarks share: a best-of timing, the change cost, trained models and a
constraint set of ranges only. The caller puts tests/ on sys.path (for the flatteners in models.py) before
building a model."""

import time

import numpy as np


def change_cost(factual, row, sigma, weights, lam):
    """The solvers' change cost of a numeric row: |c - v| * w / s + lam per changed feature."""
    total = 0.0
    for v, c, s, w in zip(factual, row, sigma, weights):
        if c != v:
            total += (abs(c - v) * w) / s + lam
    return total


def best_time(fn, repeats, warm_up=False):
    """The least wall time of `repeats` calls of fn, after one untimed call with warm_up."""
    return min(call_times(fn, repeats, warm_up))


def call_times(fn, repeats, warm_up=False):
    """The wall times of `repeats` calls of fn, after one untimed call with warm_up."""
    if warm_up:
        fn()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return times


def range_constraints(core, n, lo=None, hi=None):
    """NativeConstraints with nothing but range bounds: [lo[f], hi[f]] on every feature, or no
    bound at all without lo and hi."""
    u32 = lambda v: np.array(v, np.uint32)
    f64 = lambda v: np.array(v, np.float64)
    if lo is None:
        idx, lo, hi = u32([]), f64([]), f64([])
    else:
        idx = u32(range(n))
    return core.NativeConstraints(
        n, u32([]), idx, lo, hi, u32([]), f64([]), u32([]), np.array([], np.int8),
        u32([0]), u32([]), f64([]), np.array([], np.uint8), f64([]), np.array([], np.uint8),
        u32([]), f64([]), u32([]), f64([]), u32([0]), u32([]), u32([]), f64([]), f64([]))


def build(kind, n_trees, depth, n_features, x, y):
    """A model trained on the first n_features columns of x: kind "sklearn-rf", "sklearn-gb" or
    "xgboost". Returns the columns used, the NativeEnsemble arguments and the score cut."""
    import models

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
