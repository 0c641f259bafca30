"""Benchmark of the refine search against the classic search, on real tree models.

Models: scikit-learn gradient boosting, XGBoost and LightGBM on scikit-learn's bundled breast
cancer data, and scikit-learn gradient boosting on its digits data. For each model the same rows
(asked to cross the decision threshold of the raw margin) are solved by both searches with the
default budgets (2,000,000 nodes, 10 s, gap 0). Printed per model, refine measured against
classic in the same run:
  - the share of rows proven optimal by each search;
  - nodes and wall time summed over the rows both prove optimal, and their ratio refine/classic;
  - on rows where a budget stopped either search: the best distance found and the proven lower
    bound of each, and how often refine's row is cheaper or dearer.
Every returned row is checked (constraints, target) and two optimal answers must agree on the
distance before any figure is printed.

Run: PYTHONPATH=<module build dir>:tests python3 bench/bench_refine.py [rows_per_model]
"""

import math
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

INF = math.inf


def no_constraints(core, n):
    u32 = lambda v: np.array(v, np.uint32)
    f64 = lambda v: np.array(v, np.float64)
    return core.NativeConstraints(
        n, u32([]), u32([]), f64([]), f64([]), u32([]), f64([]), u32([]), np.array([], np.int8),
        u32([0]), u32([]), f64([]), np.array([], np.uint8), f64([]), np.array([], np.uint8),
        u32([]), f64([]), u32([]), f64([]), u32([0]), u32([]), u32([]), f64([]), f64([]))


def build_models():
    import models
    from sklearn.datasets import load_breast_cancer, load_digits
    from sklearn.ensemble import GradientBoostingClassifier

    out = []
    X, y = load_breast_cancer(return_X_y=True)
    gb = GradientBoostingClassifier(n_estimators=50, max_depth=3, random_state=0).fit(X, y)
    out.append(("sklearn-gb breast_cancer 50x3", models.flatten_sklearn_gradient_boosting(gb, X),
                X))
    import xgboost as xgb

    booster = xgb.train({"max_depth": 4, "eta": 0.3, "objective": "binary:logistic",
                         "verbosity": 0}, xgb.DMatrix(X, label=y), num_boost_round=50)
    out.append(("xgboost breast_cancer 50x4", models.flatten_xgboost(booster), X))
    import lightgbm as lgb

    booster = lgb.train({"objective": "binary", "num_leaves": 15, "verbose": -1},
                        lgb.Dataset(X, label=y), num_boost_round=50)
    out.append(("lightgbm breast_cancer 50x15", models.flatten_lightgbm(booster), X))
    Xd, yd = load_digits(return_X_y=True)
    Xd = Xd.astype(np.float64)
    gd = GradientBoostingClassifier(n_estimators=50, max_depth=3, random_state=0).fit(Xd, yd >= 5)
    out.append(("sklearn-gb digits 50x3", models.flatten_sklearn_gradient_boosting(gd, Xd), Xd))
    return out


def solve(core, model, cons, row, lo_t, hi_t, sigma, weights, mode):
    codes = np.zeros(len(row), np.uint8)
    zeros = np.zeros(len(row))
    t0 = time.perf_counter()
    res = core.solve_exact_raw(model, cons, row, lo_t, hi_t, sigma, weights, 0.0, codes, zeros,
                               zeros, search=mode)
    return res, time.perf_counter() - t0


def check_row(model, cons, x, lo_t, hi_t, x_cf):
    m = x_cf.reshape(1, -1)
    s = model.raw_score_batch(m)[0]
    if not (cons.check(m, x)[0] and lo_t <= s <= hi_t):
        raise SystemExit("returned row fails its constraints or target")


def bench_model(core, name, kw, X, n_rows):
    model = core.NativeEnsemble(**kw)
    n = X.shape[1]
    cons = no_constraints(core, n)
    sd = X.std(axis=0)
    sigma = np.ascontiguousarray(np.where(sd > 0, sd, 1.0))
    weights = np.ones(n)
    scores = model.raw_score_batch(X)
    rows = np.linspace(0, len(X) - 1, n_rows).astype(int)
    rec = []
    for i in rows:
        x = np.ascontiguousarray(X[i])
        lo_t, hi_t = (0.0, INF) if scores[i] < 0 else (-INF, -1e-9)
        r = {}
        for mode in ("classic", "refine"):
            res, dt = solve(core, model, cons, x, lo_t, hi_t, sigma, weights, mode)
            x_cf, dist, proof, stats = res[:4]
            if x_cf is not None:
                check_row(model, cons, x, lo_t, hi_t, x_cf)
            r[mode] = dict(dist=dist if x_cf is not None else INF, proof=proof, nodes=stats[0],
                           lb=stats[3], time=dt, accepts=stats[10], refinements=stats[11])
        c, f = r["classic"], r["refine"]
        if c["proof"] == "optimal" and f["proof"] == "optimal":
            if not math.isclose(c["dist"], f["dist"], rel_tol=1e-12, abs_tol=0.0) and \
                    c["dist"] != f["dist"]:
                raise SystemExit(f"{name} row {i}: optimal distances differ: {c} {f}")
        for a, b in ((c, f), (f, c)):
            if b["dist"] < INF and a["lb"] > b["dist"] * (1 + 1e-12):
                raise SystemExit(f"{name} row {i}: a lower bound exceeds the other's row")
        rec.append(r)
    report(name, n, len(kw["tree_roots"]), rec)


def report(name, n_features, n_trees, rec):
    k = len(rec)
    opt = {m: sum(r[m]["proof"] == "optimal" for r in rec) for m in ("classic", "refine")}
    both = [r for r in rec if r["classic"]["proof"] == "optimal" and r["refine"]["proof"] == "optimal"]
    print(f"\n{name}: {n_features} features, {n_trees} trees, {k} rows")
    print(f"  proven optimal: classic {opt['classic']}/{k} ({opt['classic'] / k:.0%}), "
          f"refine {opt['refine']}/{k} ({opt['refine'] / k:.0%})")
    if both:
        cn = sum(r["classic"]["nodes"] for r in both)
        fn = sum(r["refine"]["nodes"] for r in both)
        ct = sum(r["classic"]["time"] for r in both)
        ft = sum(r["refine"]["time"] for r in both)
        fewer = sum(r["refine"]["nodes"] < r["classic"]["nodes"] for r in both)
        print(f"  rows both prove ({len(both)}): nodes classic {cn:,} refine {fn:,} "
              f"ratio refine/classic {fn / cn:.3f}; time classic {ct:.3f}s refine {ft:.3f}s "
              f"ratio {ft / ct:.3f}; refine needs fewer nodes on {fewer}/{len(both)}")
        ra = sum(r["refine"]["accepts"] for r in both)
        rr = sum(r["refine"]["refinements"] for r in both)
        print(f"  refine on those rows: {ra:,} coarse accepts, {rr:,} refinements")
    open_rows = [r for r in rec if r not in both]
    if open_rows:
        cheaper = sum(r["refine"]["dist"] < r["classic"]["dist"] for r in open_rows)
        dearer = sum(r["refine"]["dist"] > r["classic"]["dist"] for r in open_rows)
        gap_c = [r["classic"]["dist"] - r["classic"]["lb"] for r in open_rows
                 if r["classic"]["dist"] < INF]
        gap_f = [r["refine"]["dist"] - r["refine"]["lb"] for r in open_rows
                 if r["refine"]["dist"] < INF]
        ct = sum(r["classic"]["time"] for r in open_rows)
        ft = sum(r["refine"]["time"] for r in open_rows)
        print(f"  rows a budget stopped ({len(open_rows)}): refine's row cheaper on {cheaper}, "
              f"dearer on {dearer}; mean distance - bound: classic "
              f"{np.mean(gap_c) if gap_c else float('nan'):.4f} refine "
              f"{np.mean(gap_f) if gap_f else float('nan'):.4f}; time classic {ct:.2f}s "
              f"refine {ft:.2f}s")


def main():
    import _vorqel_core as core

    n_rows = int(sys.argv[1]) if len(sys.argv) > 1 else 30
    print("refine search against classic, default budgets (2M nodes, 10 s, gap 0)")
    for name, kw, X in build_models():
        bench_model(core, name, kw, X, n_rows)


if __name__ == "__main__":
    main()
