"""Region growth against certifying the same box by dense sampling.

For real models (scikit-learn gradient boosting and random forests on the breast-cancer data,
10 to 300 trees, depth 3 to 5) and rows on the wrong side of the decision threshold, the exact
solver finds a counterfactual and compute_region_raw grows a region around it, in plain and in
maximal mode, every feature open within the range seen in the data. The peer scores the final
box with raw_score_batch at `--samples` rows: for each open feature its two ends and every
threshold inside with its float neighbours, the rest drawn inside the box. Sampling can only
find faults, while growth proves the box; the figure is the median, over rows, of the sampling
time divided by the growth time (above 1: growth is the faster of the two). Rows for which the
exact solver finds no counterfactual within its budgets are skipped.

    python bench/bench_region.py            # every configuration
    python bench/bench_region.py --quick    # two small ones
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
from bench_common import build, range_constraints  # noqa: E402

INF = float("inf")


def sample_box(lo, hi, thresholds, n_rows, rng):
    """Rows inside [lo, hi]: threshold probes of each feature in turn, the rest uniform."""
    n = len(lo)
    a = np.where(np.isinf(lo), -1e300, lo)
    b = np.where(np.isinf(hi), 1e300, hi)
    rows = a + (b - a) * rng.random((n_rows, n))
    k = 0
    for f in range(n):
        for t in thresholds[f]:
            for v in (np.nextafter(t, -INF), t, np.nextafter(t, INF)):
                if lo[f] <= v <= hi[f] and k < n_rows:
                    rows[k, f] = v
                    k += 1
    return np.clip(rows, lo, hi)


def best_of(call, repeats=3):
    """The least wall time of a few calls (the machine may be shared), and the last answer."""
    best = INF
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = call()
        best = min(best, time.perf_counter() - t0)
    return best, out


def run(kind, n_trees, depth, n_features, n_rows, samples, budget):
    from sklearn.datasets import load_breast_cancer
    x, y = load_breast_cancer(return_X_y=True)
    x, kw, cut = build(kind, n_trees, depth, n_features, x, y)
    model = core.NativeEnsemble(**kw)
    n = x.shape[1]
    thresholds = [sorted({float(t) for g, t in zip(kw["feature"], kw["threshold"]) if g == f})
                  for f in range(n)]
    md = np.ones(len(kw["feature"]), np.uint8)
    cons = range_constraints(core, n)
    lo_b, hi_b = x.min(axis=0), x.max(axis=0)
    sigma = x.std(axis=0)
    scores = model.raw_score_batch(x)
    rows = [i for i in range(len(x)) if scores[i] < cut][:n_rows]
    rng = np.random.default_rng(0)
    ratios = {False: [], True: []}
    widths = {False: [], True: []}
    nodes = 0
    nodes_time = 0.0
    for i in rows:
        res = core.solve_exact_raw(model, cons, x[i], cut, INF, sigma, np.ones(n), 0.0,
                                   np.zeros(n, np.uint8), np.zeros(n), np.zeros(n),
                                   time_budget_s=5.0)
        x_cf = res[0]
        if x_cf is None:
            continue
        lb, hb = np.minimum(lo_b, x_cf), np.maximum(hi_b, x_cf)
        for maximal in (False, True):
            grow_t, reg = best_of(lambda: core.compute_region_raw(
                model, md, cons, x_cf, cut, INF, lb, hb, np.arange(n, dtype=np.uint32),
                maximal=maximal, budget=budget))
            box = sample_box(reg["lo"], reg["hi"], thresholds, samples, rng)
            sample_t, s = best_of(lambda: model.raw_score_batch(box))
            assert np.all(s >= cut), "a sampled row of a certified region leaves the target"
            ratios[maximal].append(sample_t / grow_t)
            widths[maximal].append(int(np.sum(reg["hi"] > reg["lo"])))
            if maximal:
                nodes += int(reg["used_lo"].sum() + reg["used_hi"].sum())
                nodes_time += grow_t
    if not ratios[False]:
        print(f"{kind:11s} trees={n_trees:3d} depth={depth} features={n_features:2d} "
              "no counterfactual found for any row")
        return
    for maximal in (False, True):
        mode = "maximal" if maximal else "plain"
        print(f"{kind:11s} trees={n_trees:3d} depth={depth} features={n_features:2d} {mode:7s} "
              f"rows={len(ratios[maximal]):2d} "
              f"open faces grown={statistics.median(widths[maximal]):4.1f}"
              f"  sampling/growth = {statistics.median(ratios[maximal]):8.2f}x")
    if nodes_time > 0:
        print(f"{'':11s} maximal mode: {nodes} slab nodes, {nodes / nodes_time:,.0f} per second "
              "of growth")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--samples", type=int, default=200000)
    ap.add_argument("--budget", type=int, default=10000)
    args = ap.parse_args()
    configs = [("sklearn-gb", 10, 3, 10, 5), ("sklearn-rf", 20, 4, 10, 5)]
    if not args.quick:
        configs += [("sklearn-gb", 100, 4, 20, 8), ("sklearn-rf", 50, 4, 20, 8),
                    ("sklearn-gb", 300, 5, 30, 5)]
    for c in configs:
        run(*c, args.samples, args.budget)


if __name__ == "__main__":
    main()
