"""Node rates of the exact search against an older build of the module, on the models of the
exact benchmark (bench_exact.py) and its cold solves: the same rows (on the wrong side of the
decision threshold, spread from nearest it outwards), constraints and costs.

Each build runs in its own worker process (PYTHONPATH set to its build directory), both train
the same models, and the parent asks them in turn, alternating, for one timed pass over a
model's rows: every row solved cold with a node budget and an ample time budget, CPU time
summed. A model's rate is its node count over the least pass time. Both builds must expand the
same number of nodes; a difference means the node sequences moved. Printed per model: classic
and refine nodes per second of this build and of the baseline, this build's over the
baseline's, and refine's over classic's.

    PYTHONPATH=<build dir> python3 bench/bench_exact_rate.py --baseline <old build dir>
    ... --models gb50d3 xgb100d4 --repeats 7
"""

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
MODES = ("classic", "refine")


def tag(kind, n_trees, depth):
    short = {"sklearn-rf": "rf", "sklearn-gb": "gb", "xgboost": "xgb"}[kind]
    return f"{short}{n_trees}d{depth}"


def breast_cancer_data():
    from sklearn.datasets import load_breast_cancer

    data_x, data_y = load_breast_cancer(return_X_y=True)
    return data_x.astype(np.float32).astype(np.float64), data_y.astype(float)  # split in float32


def cold_problem(core, name, n_rows, nearest_first):
    """Benchmark model `name` (a tag) on breast cancer, its constraints, `n_rows` rows scoring
    below the cut spread over them (ordered nearest the cut first when asked), the cut and the
    model's rows. Call it in a worker, once the module to measure is importable."""
    from bench_exact import CONFIGS, build, constraints_for

    data_x, data_y = breast_cancer_data()
    kind, n_trees, depth, n_features = next(c for c in CONFIGS if tag(*c[:3]) == name)
    x, kw, cut = build(kind, n_trees, depth, n_features, data_x, data_y)
    model = core.NativeEnsemble(**kw)
    cons, _, _ = constraints_for(x)
    scores = model.raw_score_batch(x)
    below = np.flatnonzero(scores < cut)
    if nearest_first:
        below = below[np.argsort(-scores[below], kind="stable")]
    picks = below[np.linspace(0, len(below) - 1, min(n_rows, len(below))).astype(int)]
    return model, cons, [np.ascontiguousarray(x[i]) for i in picks], cut, x


def worker(n_rows, node_budget):
    """Answers lines "tag mode" on stdin with one pass's nodes and CPU seconds."""
    sys.path.insert(0, HERE)
    sys.path.insert(0, os.path.join(HERE, "..", "tests"))
    import _vorqel_core as core

    problems = {}

    def problem(name):
        if name not in problems:
            model, cons, rows, cut, x = cold_problem(core, name, n_rows, nearest_first=True)
            problems[name] = (model, cons, rows, cut, x.std(axis=0), x.shape[1])
        return problems[name]

    print(json.dumps({"module": core.__file__}), flush=True)
    for line in sys.stdin:
        name, mode = line.split()
        model, cons, rows, cut, sigma, n = problem(name)
        weights, codes, zeros = np.ones(n), np.zeros(n, np.uint8), np.zeros(n)
        nodes, seconds = 0, 0.0
        for row in rows:
            t0 = time.process_time()
            res = core.solve_exact_raw(model, cons, row, cut, np.inf, sigma, weights, 0.1, codes,
                                       zeros, zeros, node_budget=node_budget,
                                       time_budget_s=1e6, search=mode)
            seconds += time.process_time() - t0
            nodes += res[3][0]
        print(json.dumps({"nodes": nodes, "seconds": seconds}), flush=True)


def start_worker(script, build_dir, worker_args):
    """`script --worker worker_args` importing the module of `build_dir`; prints which it loaded."""
    env = dict(os.environ, PYTHONPATH=os.path.abspath(build_dir))
    p = subprocess.Popen([sys.executable, os.path.abspath(script), "--worker", *worker_args],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
    print(f"  {build_dir}: {json.loads(p.stdout.readline())['module']}", flush=True)
    return p


def ask(p, request):
    """One request line to a worker, and its JSON answer."""
    p.stdin.write(f"{request}\n")
    p.stdin.flush()
    return json.loads(p.stdout.readline())


def main():
    sys.path.insert(0, HERE)
    from bench_exact import CONFIGS

    ap = argparse.ArgumentParser()
    ap.add_argument("--baseline", help="build directory of the older module")
    ap.add_argument("--ours", default=None, help="build directory (default: first of PYTHONPATH)")
    ap.add_argument("--models", nargs="*", default=None, help="tags such as rf10d3 gb50d3")
    ap.add_argument("--rows", type=int, default=8)
    ap.add_argument("--node-budget", type=int, default=200000)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        return worker(args.rows, args.node_budget)
    if not args.baseline:
        raise SystemExit("give --baseline, the build directory of the older module")
    ours = args.ours or os.environ.get("PYTHONPATH", "").split(os.pathsep)[0]
    if not ours:
        raise SystemExit("give --ours or set PYTHONPATH to this build's directory")
    names = [tag(*c[:3]) for c in CONFIGS]
    for m in args.models or []:
        if m not in names:
            raise SystemExit(f"unknown model {m}; known: {' '.join(names)}")
    print(f"exact search nodes per second (CPU time), {args.rows} cold solves per model, "
          f"{args.node_budget:,} nodes each at most, best of {args.repeats} alternating passes")
    worker_args = ["--rows", str(args.rows), "--node-budget", str(args.node_budget)]
    sides = {"ours": start_worker(__file__, ours, worker_args),
             "base": start_worker(__file__, args.baseline, worker_args)}
    moved = 0
    for name in args.models or names:
        best = {(s, m): float("inf") for s in sides for m in MODES}
        nodes = {}
        for _ in range(args.repeats):
            for mode in MODES:
                for side, p in sides.items():
                    r = ask(p, f"{name} {mode}")
                    best[side, mode] = min(best[side, mode], r["seconds"])
                    nodes.setdefault((side, mode), r["nodes"])
        rate = {k: nodes[k] / max(best[k], 1e-9) for k in best}
        same = all(nodes["ours", m] == nodes["base", m] for m in MODES)
        moved += not same
        print(f"{name:9s} classic {rate['ours', 'classic']:10,.0f} base "
              f"{rate['base', 'classic']:10,.0f} ratio {rate['ours', 'classic'] / rate['base', 'classic']:.2f}"
              f" | refine {rate['ours', 'refine']:10,.0f} base {rate['base', 'refine']:10,.0f} "
              f"ratio {rate['ours', 'refine'] / rate['base', 'refine']:.2f}"
              f" | refine/classic {rate['ours', 'refine'] / rate['ours', 'classic']:.2f} base "
              f"{rate['base', 'refine'] / rate['base', 'classic']:.2f}"
              + ("" if same else "  NODE COUNTS DIFFER"), flush=True)
    for p in sides.values():
        p.stdin.close()
        p.wait()
    return 1 if moved else 0


if __name__ == "__main__":
    sys.exit(main())
