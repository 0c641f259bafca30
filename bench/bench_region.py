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

The maximal-growth lines take scikit-learn random forests of 500 full-depth trees (regressors,
on the breast-cancer, digits and diabetes data) and grow a maximal region, every feature open
within the range seen in the data, around rows of the data themselves, the target being the
side of the median score the row lies on. They print the median time per region, the slab
nodes certified per second of growth and, as the other lines, sampling the final box at
`--samples` rows with raw_score_batch against growing it.

    python bench/bench_region.py            # every configuration
    python bench/bench_region.py --quick    # two small ones
    python bench/bench_region.py --forests  # only the maximal growth on the random forests
    python bench/bench_region.py --forests --baseline DIR --baseline-budget 20000

With `--baseline DIR` each maximal line is followed by one that grows the same regions with the
module built in DIR (run in a subprocess) and with this one, both at `--baseline-budget` (the
forest budget if not given), and prints the ratios of their times and slab node rates.

    python bench/bench_region.py --compare DIR [DIR ...] [--rounds 7] [--compare-budget 1000]

times the same regions with this module and with each module built in DIR, side by side: the
gradient-boosting rows of the lines above (plain and maximal) and the forests' rows (plain, and
maximal at `--compare-budget`), each region many times in one process per module, the processes
alternating over `--rounds` rounds. Small regions are where set-up shows, so each line prints the
median over rows of a region's median time and of the other module's time over this one's.
"""

import argparse
import json
import os
import statistics
import subprocess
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


def problem(kw, x):
    """The model, its split thresholds per feature, missing flags, an unconstrained set, the
    data's range per feature as instance bounds, and the scores of the data."""
    model = core.NativeEnsemble(**kw)
    n = x.shape[1]
    thresholds = [sorted({float(t) for g, t in zip(kw["feature"], kw["threshold"]) if g == f})
                  for f in range(n)]
    md = np.ones(len(kw["feature"]), np.uint8)
    return (model, n, thresholds, md, range_constraints(core, n), x.min(axis=0), x.max(axis=0),
            model.raw_score_batch(x))


def run(kind, n_trees, depth, n_features, n_rows, samples, budget):
    from sklearn.datasets import load_breast_cancer
    x, y = load_breast_cancer(return_X_y=True)
    x, kw, cut = build(kind, n_trees, depth, n_features, x, y)
    model, n, thresholds, md, cons, lo_b, hi_b, scores = problem(kw, x)
    sigma = x.std(axis=0)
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


def forest_model(dataset, n_trees):
    """The dataset's rows and the NativeEnsemble arguments of a forest trained on them."""
    from sklearn import datasets
    from sklearn.ensemble import RandomForestRegressor

    import models
    x, y = getattr(datasets, "load_" + dataset)(return_X_y=True)
    x = np.ascontiguousarray(x, np.float64)
    forest = RandomForestRegressor(n_estimators=n_trees, random_state=0, n_jobs=1).fit(x, y)
    return x, models.flatten_sklearn_random_forest(forest)


def forest_problem(dataset, n_trees):
    x, kw = forest_model(dataset, n_trees)
    return x, problem(kw, x)


def grow_forest_regions(x, prob, n_rows, budget):
    """The maximal regions around the first rows, with their growth times and slab nodes."""
    model, n, _, md, cons, lo_b, hi_b, scores = prob
    cut = float(np.median(scores))
    out = []
    for i in range(n_rows):
        lo_t, hi_t = (cut, INF) if scores[i] >= cut else (-INF, cut)
        t0 = time.perf_counter()
        reg = core.compute_region_raw(model, md, cons, x[i], lo_t, hi_t, lo_b, hi_b,
                                      np.arange(n, dtype=np.uint32), maximal=True, budget=budget)
        out.append((time.perf_counter() - t0, int(reg["used_lo"].sum() + reg["used_hi"].sum()),
                    lo_t, hi_t, reg))
    return out


def forest_rates(grown):
    times = [g[0] for g in grown]
    return statistics.median(times), sum(g[1] for g in grown) / sum(times)


def run_baseline(dataset, n_trees, x, prob, n_rows, budget, baseline):
    """This module's and the one in `baseline`'s median time and node rate on the same regions."""
    ours = forest_rates(grow_forest_regions(x, prob, n_rows, budget))
    cmd = [sys.executable, os.path.abspath(__file__), "--baseline-child", dataset,
           "--forest-trees", str(n_trees), "--forest-rows", str(n_rows), "--forest-budget",
           str(budget)]
    env = dict(os.environ, PYTHONPATH=os.path.abspath(baseline))
    theirs = json.loads(subprocess.run(cmd, env=env, check=True, capture_output=True,
                                       text=True).stdout.splitlines()[-1])
    print(f"{'':16s} budget={budget}: median {ours[0]:7.2f} s against {theirs[0]:7.2f} s "
          f"({theirs[0] / ours[0]:6.1f}x), {ours[1]:11,.0f} slab nodes per second against "
          f"{theirs[1]:11,.0f} ({ours[1] / theirs[1]:6.1f}x)")


def run_forest(dataset, n_trees, n_rows, samples, budget):
    x, prob = forest_problem(dataset, n_trees)
    model, n, thresholds, md, cons, lo_b, hi_b, scores = prob
    rng = np.random.default_rng(0)
    times, ratios, nodes = [], [], 0
    for grow_t, used, lo_t, hi_t, reg in grow_forest_regions(x, prob, n_rows, budget):
        box = sample_box(reg["lo"], reg["hi"], thresholds, samples, rng)
        sample_t, s = best_of(lambda: model.raw_score_batch(box))
        assert np.all((s >= lo_t) & (s <= hi_t)), "a sampled row of a region leaves the target"
        times.append(grow_t)
        ratios.append(sample_t / grow_t)
        nodes += used
    print(f"rf-{dataset:13s} trees={n_trees} nodes={len(md):6d} maximal rows={n_rows} "
          f"median {statistics.median(times):7.2f} s per region, "
          f"{nodes / sum(times):11,.0f} slab nodes per second  "
          f"sampling/growth = {statistics.median(ratios):8.4f}x")
    return x, prob


def compare_regions(budget, forest_rows, forest_trees):
    """The regions timed by --compare: (line, model arguments, region arguments) per region."""
    from sklearn.datasets import load_breast_cancer
    x0, y0 = load_breast_cancer(return_X_y=True)
    out = []
    for kind, n_trees, depth, n_features, n_rows in [("sklearn-gb", 10, 3, 10, 5),
                                                      ("sklearn-gb", 100, 4, 20, 8),
                                                      ("sklearn-gb", 300, 5, 30, 5)]:
        x, kw, cut = build(kind, n_trees, depth, n_features, x0, y0)
        model, n, _, _, cons, lo_b, hi_b, scores = problem(kw, x)
        sigma = x.std(axis=0)
        for i in [i for i in range(len(x)) if scores[i] < cut][:n_rows]:
            x_cf = core.solve_exact_raw(model, cons, x[i], cut, INF, sigma, np.ones(n), 0.0,
                                        np.zeros(n, np.uint8), np.zeros(n), np.zeros(n),
                                        time_budget_s=5.0)[0]
            if x_cf is None:
                continue
            lb, hb = np.minimum(lo_b, x_cf), np.maximum(hi_b, x_cf)
            for maximal in (False, True):
                line = f"{kind} trees={n_trees:3d} depth={depth} {'maximal' if maximal else 'plain'}"
                out.append((line, kw, dict(x=np.asarray(x_cf), lo_t=cut, hi_t=INF, lb=lb, hb=hb,
                                           maximal=maximal, budget=10000)))
    for dataset in ("breast_cancer", "digits", "diabetes"):
        x, kw = forest_model(dataset, forest_trees)
        _, _, _, _, _, lo_b, hi_b, scores = problem(kw, x)
        cut = float(np.median(scores))
        for i in range(forest_rows):
            lo_t, hi_t = (cut, INF) if scores[i] >= cut else (-INF, cut)
            for maximal in (False, True):
                line = (f"rf-{dataset} trees={forest_trees} "
                        f"{'maximal budget=' + str(budget) if maximal else 'plain'}")
                out.append((line, kw, dict(x=x[i].copy(), lo_t=lo_t, hi_t=hi_t, lb=lo_b, hb=hi_b,
                                           maximal=maximal, budget=budget)))
    return out


def time_regions(path):
    """Child of --compare: each region of the pickle at `path` timed with this module."""
    import pickle
    regions = pickle.load(open(path, "rb"))
    models_, out = {}, []
    for _, kw, r in regions:
        model = models_.setdefault(id(kw), core.NativeEnsemble(**kw))
        n = len(r["x"])
        md = np.ones(len(kw["feature"]), np.uint8)
        cons = range_constraints(core, n)
        call = lambda: core.compute_region_raw(model, md, cons, r["x"], r["lo_t"], r["hi_t"],
                                               r["lb"], r["hb"], np.arange(n, dtype=np.uint32),
                                               maximal=r["maximal"], budget=r["budget"])
        first = best_of(call, 1)[0]
        times = [best_of(call, 1)[0] for _ in range(max(3, min(100, int(0.2 / first))))]
        out.append(statistics.median(times))
    print(json.dumps(out))


def run_compare(dirs, rounds, budget, forest_rows, forest_trees):
    import pickle
    import tempfile
    regions = compare_regions(budget, forest_rows, forest_trees)
    with tempfile.NamedTemporaryFile(suffix=".pkl", delete=False) as f:
        pickle.dump(regions, f)
    modules = [os.path.dirname(os.path.abspath(core.__file__))] + [os.path.abspath(d) for d in dirs]
    times = [[] for _ in modules]
    for r in range(rounds):
        order = range(len(modules)) if r % 2 == 0 else reversed(range(len(modules)))
        for k in order:
            env = dict(os.environ, PYTHONPATH=modules[k])
            cmd = [sys.executable, os.path.abspath(__file__), "--time-child", f.name]
            times[k].append(json.loads(subprocess.run(cmd, env=env, check=True, capture_output=True,
                                                      text=True).stdout.splitlines()[-1]))
    os.unlink(f.name)
    # Per region, the median over rounds; per line, the median over its regions.
    per = [[statistics.median(t[i] for t in times[k]) for i in range(len(regions))]
           for k in range(len(modules))]
    print(f"median time per region, this module against {', '.join(dirs)} "
          f"({rounds} alternating rounds; ratio above 1: this module is faster)")
    lines = list(dict.fromkeys(line for line, _, _ in regions))
    for line in lines:
        idx = [i for i, (l, _, _) in enumerate(regions) if l == line]
        ours = statistics.median(per[0][i] for i in idx)
        text = f"{line:42s} rows={len(idx):2d} {ours * 1e3:10.3f} ms"
        for k in range(1, len(modules)):
            ratio = statistics.median(per[k][i] / per[0][i] for i in idx)
            text += f" | {statistics.median(per[k][i] for i in idx) * 1e3:10.3f} ms ({ratio:5.2f}x)"
        print(text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--samples", type=int, default=200000)
    ap.add_argument("--budget", type=int, default=10000)
    ap.add_argument("--forests", action="store_true")
    ap.add_argument("--forest-rows", type=int, default=3)
    ap.add_argument("--forest-budget", type=int, default=100000)
    ap.add_argument("--forest-trees", type=int, default=500)
    ap.add_argument("--baseline", metavar="DIR", help="a build of the module to compare against")
    ap.add_argument("--baseline-budget", type=int)
    ap.add_argument("--baseline-child", metavar="DATASET", help=argparse.SUPPRESS)
    ap.add_argument("--compare", metavar="DIR", nargs="+", help="builds to time regions against")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--compare-budget", type=int, default=1000)
    ap.add_argument("--time-child", metavar="PICKLE", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.time_child:
        time_regions(args.time_child)
        return
    if args.compare:
        run_compare(args.compare, args.rounds, args.compare_budget, args.forest_rows,
                    args.forest_trees)
        return
    if args.baseline_child:
        x, prob = forest_problem(args.baseline_child, args.forest_trees)
        print(json.dumps(forest_rates(grow_forest_regions(x, prob, args.forest_rows,
                                                          args.forest_budget))))
        return
    configs = [("sklearn-gb", 10, 3, 10, 5), ("sklearn-rf", 20, 4, 10, 5)]
    if not args.quick:
        configs += [("sklearn-gb", 100, 4, 20, 8), ("sklearn-rf", 50, 4, 20, 8),
                    ("sklearn-gb", 300, 5, 30, 5)]
    if not args.forests:
        for c in configs:
            run(*c, args.samples, args.budget)
    if args.quick:
        return
    for dataset in ("breast_cancer", "digits", "diabetes"):
        x, prob = run_forest(dataset, args.forest_trees, args.forest_rows, args.samples,
                             args.forest_budget)
        if args.baseline:
            run_baseline(dataset, args.forest_trees, x, prob, args.forest_rows,
                         args.baseline_budget or args.forest_budget, args.baseline)


if __name__ == "__main__":
    main()
