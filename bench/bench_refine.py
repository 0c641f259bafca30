"""Benchmark of the refine search against the classic search, on the real models of the exact
benchmark (bench_exact.py: scikit-learn random forests and gradient boosting, XGBoost; 10 to 500
trees, depth 3 to 6, 10 to 30 features of the breast-cancer data), the same rows (on the wrong
side of the decision threshold, nearest it first), the same constraints and costs.

Both searches run with the default budgets (2,000,000 nodes, 10 s, gap 0). Printed per model,
refine measured against classic in the same run:
  - the share of rows proven optimal by each search;
  - the nodes per second of each over every row, and their ratio refine/classic;
  - nodes and wall time summed over the rows both prove optimal, and their ratio refine/classic;
  - on rows where a budget stopped either search: how often refine's row is cheaper or dearer,
    the mean distance minus proven bound of each, and the time of each.
Every returned row is checked (constraints, target), two optimal answers must agree on the
distance, and neither search's lower bound may exceed the other's row, before any figure is
printed.

    PYTHONPATH=<module build dir> python3 bench/bench_refine.py            # every model
    PYTHONPATH=<module build dir> python3 bench/bench_refine.py --quick    # two small ones
"""

import argparse
import math
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

INF = math.inf


def solve(core, model, cons, row, lo_t, hi_t, sigma, weights, lam, mode):
    codes = np.zeros(len(row), np.uint8)
    zeros = np.zeros(len(row))
    t0 = time.perf_counter()
    res = core.solve_exact_raw(model, cons, row, lo_t, hi_t, sigma, weights, lam, codes, zeros,
                               zeros, search=mode)
    return res, time.perf_counter() - t0


def check_row(model, cons, x, lo_t, hi_t, x_cf):
    m = x_cf.reshape(1, -1)
    s = model.raw_score_batch(m)[0]
    if not (cons.check(m, x)[0] and lo_t <= s <= hi_t):
        raise SystemExit("returned row fails its constraints or target")


def bench_model(core, name, kw, x, cut, cons, n_rows):
    model = core.NativeEnsemble(**kw)
    n = x.shape[1]
    sigma, weights, lam = x.std(axis=0), np.ones(n), 0.1
    scores = model.raw_score_batch(x)
    below = np.flatnonzero(scores < cut)
    below = below[np.argsort(-scores[below], kind="stable")]
    picks = below[np.linspace(0, len(below) - 1, min(n_rows, len(below))).astype(int)]
    lo_t, hi_t = cut, INF
    rec = []
    for i in picks:
        row = np.ascontiguousarray(x[i])
        r = {}
        for mode in ("classic", "refine"):
            res, dt = solve(core, model, cons, row, lo_t, hi_t, sigma, weights, lam, mode)
            x_cf, dist, proof, stats = res[:4]
            if x_cf is not None:
                check_row(model, cons, row, lo_t, hi_t, x_cf)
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
    rate = {m: sum(r[m]["nodes"] for r in rec) / max(sum(r[m]["time"] for r in rec), 1e-9)
            for m in ("classic", "refine")}
    print(f"  nodes per second over every row: classic {rate['classic']:,.0f} refine "
          f"{rate['refine']:,.0f}, ratio refine/classic {rate['refine'] / rate['classic']:.2f}")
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
        found = {m: sum(r[m]["dist"] < INF for r in open_rows) for m in ("classic", "refine")}
        pairs = [r for r in open_rows if r["classic"]["dist"] < INF and r["refine"]["dist"] < INF]
        cheaper = sum(r["refine"]["dist"] < r["classic"]["dist"] for r in pairs)
        dearer = sum(r["refine"]["dist"] > r["classic"]["dist"] for r in pairs)
        ratio = [r["refine"]["dist"] / r["classic"]["dist"] for r in pairs if r["classic"]["dist"] > 0]
        gap = {m: [r[m]["dist"] - r[m]["lb"] for r in pairs] for m in ("classic", "refine")}
        ct = sum(r["classic"]["time"] for r in open_rows)
        ft = sum(r["refine"]["time"] for r in open_rows)
        cn = sum(r["classic"]["nodes"] for r in open_rows)
        fn = sum(r["refine"]["nodes"] for r in open_rows)
        print(f"  rows a budget stopped ({len(open_rows)}): a row found by classic "
              f"{found['classic']}, by refine {found['refine']}; time classic {ct:.2f}s refine "
              f"{ft:.2f}s; nodes per second classic {cn / ct:,.0f} refine {fn / ft:,.0f}")
        if pairs:
            print(f"    where both found one ({len(pairs)}): refine's row cheaper on {cheaper}, "
                  f"dearer on {dearer}, median distance ratio refine/classic "
                  f"{np.median(ratio) if ratio else float('nan'):.3f}; mean distance - bound "
                  f"classic {np.mean(gap['classic']):.4f} refine {np.mean(gap['refine']):.4f}")


def main():
    import _vorqel_core as core
    from sklearn.datasets import load_breast_cancer

    from bench_exact import CONFIGS, QUICK, build, constraints_for

    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--rows", type=int, default=12)
    args = ap.parse_args()
    data_x, data_y = load_breast_cancer(return_X_y=True)
    data_x = data_x.astype(np.float32).astype(np.float64)  # the libraries split in float32
    print("refine search against classic, default budgets (2M nodes, 10 s, gap 0)")
    for kind, n_trees, depth, n_features in (QUICK if args.quick else CONFIGS):
        x, kw, cut = build(kind, n_trees, depth, n_features, data_x, data_y.astype(np.float64))
        cons, _, _ = constraints_for(x)
        bench_model(core, f"{kind} {n_trees} trees depth {depth}", kw, x, cut, cons, args.rows)


if __name__ == "__main__":
    main()
