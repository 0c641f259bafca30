"""The exact solver's set-up (cells, domains, tree bounds, presolve) against older builds.

A solve with node_budget=0 and an ample time budget stops before its first node, so its time is
the set-up's. Models: D stumps on one feature with thresholds 0 .. D-1 (presolve tries D states
against D trees), and the exact benchmark's models on breast-cancer rows, with and without
missing values, one also with an isolation model. Each build runs in its own worker process
(PYTHONPATH set to its build directory); the parent asks them in turn, alternating, for one pass
over a model's rows (CPU time summed). Printed per model: this build's set-up time per solve
(best and median of the passes) and each baseline's best over ours; every build must give the
same answers, else the line says so.

    PYTHONPATH=<build dir> python3 bench/bench_setup.py --baseline <old build dir> [...]
    ... --models stumps3000 gb50d3 --repeats 5
"""

import argparse
import hashlib
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
STUMPS = (1000, 3000, 10000)
# (tag, exact benchmark model, missing values, with an isolation model)
REAL = [("gb50d3", "gb50d3", False, False), ("gb50d3-nan", "gb50d3", True, False),
        ("rf100d6", "rf100d6", False, False), ("rf100d6-nan", "rf100d6", True, True),
        ("xgb300d3", "xgb300d3", False, False), ("xgb20d6-nan", "xgb20d6", True, False)]
MODELS = [f"stumps{d}" for d in STUMPS] + [r[0] for r in REAL]


def worker(n_rows):
    """Answers lines naming a model with one pass's CPU seconds and a digest of the answers."""
    sys.path.insert(0, HERE)
    sys.path.insert(0, os.path.join(HERE, "..", "tests"))
    import numpy as np

    import _vorqel_core as core
    from bench_common import range_constraints
    from bench_exact import build
    from bench_exact_rate import breast_cancer_data, cold_problem

    problems = {}

    def stumps(d):
        n = 3 * d
        feature = np.full(n, -1, np.int32)
        feature[0::3] = 0
        threshold = np.zeros(n)
        threshold[0::3] = np.arange(d)
        left, right = np.zeros(n, np.uint32), np.zeros(n, np.uint32)
        left[0::3], right[0::3] = np.arange(d) * 3 + 1, np.arange(d) * 3 + 2
        value = np.zeros(n)
        value[2::3] = 1.0
        model = core.NativeEnsemble(feature, threshold, np.ones(n, np.uint8), np.zeros(n, np.uint8),
                                    left, right, value, (np.arange(d) * 3).astype(np.uint32), 0.0,
                                    "identity", 1)
        return model, range_constraints(core, 1), [np.array([-1.0])], d / 2, np.ones(1), {}

    def real(name):
        _, cfg, nan, with_iso = next(r for r in REAL if r[0] == name)
        model, cons, rows, cut, x = cold_problem(core, cfg, n_rows, nearest_first=False)
        if nan:
            rng = np.random.default_rng(0)
            for row in rows:
                row[rng.random(len(row)) < 0.2] = np.nan
        extra = {}
        if with_iso:
            data_x, data_y = breast_cancer_data()
            _, iso_kw, _ = build("sklearn-rf", 10, 3, x.shape[1], data_x, data_y)
            extra = dict(if_ensemble=core.NativeEnsemble(**iso_kw), min_total_path=0.3)
        return model, cons, rows, cut, x.std(axis=0), extra

    print(json.dumps({"module": core.__file__}), flush=True)
    for line in sys.stdin:
        name = line.strip()
        if name not in problems:
            problems[name] = stumps(int(name[6:])) if name.startswith("stumps") else real(name)
        model, cons, rows, cut, sigma, extra = problems[name]
        n = len(sigma)
        weights, codes, zeros = np.ones(n), np.zeros(n, np.uint8), np.zeros(n)
        seconds, digest = 0.0, hashlib.sha256()
        for row in rows:
            t0 = time.process_time()
            res = core.solve_exact_raw(model, cons, row, cut, np.inf, sigma, weights, 0.1, codes,
                                       zeros, zeros, node_budget=0, time_budget_s=1e6, **extra)
            seconds += time.process_time() - t0
            digest.update(repr(res).encode())
        print(json.dumps({"seconds": seconds / len(rows), "digest": digest.hexdigest()}),
              flush=True)


def main():
    from bench_exact_rate import ask, start_worker

    ap = argparse.ArgumentParser()
    ap.add_argument("--baseline", nargs="+", default=[], help="build directories to compare")
    ap.add_argument("--ours", default=None, help="build directory (default: first of PYTHONPATH)")
    ap.add_argument("--models", nargs="*", default=None, help=" ".join(MODELS))
    ap.add_argument("--rows", type=int, default=16)
    ap.add_argument("--repeats", type=int, default=7)
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        return worker(args.rows)
    if not args.baseline:
        raise SystemExit("give --baseline, the build directories of the older modules")
    ours = args.ours or os.environ.get("PYTHONPATH", "").split(os.pathsep)[0]
    if not ours:
        raise SystemExit("give --ours or set PYTHONPATH to this build's directory")
    for m in args.models or []:
        if m not in MODELS:
            raise SystemExit(f"unknown model {m}; known: {' '.join(MODELS)}")
    print(f"exact set-up per solve (CPU time, node_budget=0), {args.rows} rows per real model, "
          f"{args.repeats} alternating passes")
    worker_args = ["--rows", str(args.rows)]
    sides = {"ours": start_worker(__file__, ours, worker_args)}
    for b in args.baseline:
        sides[b] = start_worker(__file__, b, worker_args)
    for name in args.models or MODELS:
        times = {s: [] for s in sides}
        digests = {}
        for _ in range(args.repeats):
            for side, p in sides.items():
                r = ask(p, name)
                times[side].append(r["seconds"])
                digests.setdefault(side, r["digest"])
        best = {s: min(t) for s, t in times.items()}
        line = (f"{name:12s} ours {best['ours'] * 1e3:9.2f} ms "
                f"(median {statistics.median(times['ours']) * 1e3:9.2f})")
        for b in args.baseline:
            line += f" | {os.path.basename(os.path.dirname(os.path.abspath(b)))} " \
                    f"{best[b] * 1e3:9.2f} ms x{best[b] / max(best['ours'], 1e-9):7.2f}"
        if len(set(digests.values())) != 1:
            line += "  ANSWERS DIFFER"
        print(line, flush=True)
    for p in sides.values():
        p.stdin.close()
        p.wait()


if __name__ == "__main__":
    main()
