"""raw_score_batch rows/s against XGBoost's and LightGBM's own raw predictors.

The same trained models (300 trees of depth 6 and of depth 8 by default) are flattened into
NativeEnsembles and scored on the same rows. Each thread setting runs in its own subprocess,
pinned to that many of the cores this process may use, since the pool and the libraries read
their thread counts once. Prints rows/s and the ratio ours / theirs per thread setting, then
each thread setting's speed-up over one thread, ours beside the peers', and last the speed-ups
of NativeConstraints.check and .repair on as many rows (bench_constraints.py's set). Speed-ups
are given from the best and from the median of the timed calls.

--nan sets that share of the values to NaN, in the training rows too, so that the trees learn
where missing values go. --baseline names other builds of the module (NAME=DIR, DIR the
directory to put on PYTHONPATH); each round then runs one subprocess per build in turn, in
reversed order every other round, and every line also gives ours / baseline from the median
calls of all rounds.

    taskset -c 4-7 python bench/bench_scoring.py [--rows 200000] [--trees 300] [--depths 6,8]
        [--threads 1,2,3,4] [--repeat 5] [--nan 0.2] [--baseline NAME=DIR,...] [--rounds 3]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import bench_common  # noqa: E402


def rates(n, times):
    """Rows per second from the best and from the median call."""
    return [n / min(times), n / statistics.median(times)]


def worker(workdir, threads, repeat, peers):
    import lightgbm as lgb
    import xgboost as xgb

    import _vorqel_core as core
    import models

    x = np.load(os.path.join(workdir, "rows.npy"))
    booster = xgb.Booster(model_file=os.path.join(workdir, "xgb.json"))
    booster.set_param({"nthread": threads})
    gbm = lgb.Booster(model_file=os.path.join(workdir, "lgb.txt"))
    ours_x = core.NativeEnsemble(**models.flatten_xgboost(booster))
    ours_l = core.NativeEnsemble(**models.flatten_lightgbm(gbm))

    # Same answers first (XGBoost sums in float32).
    np.testing.assert_allclose(ours_x.raw_score_batch(x[:2000]),
                               booster.inplace_predict(x[:2000], predict_type="margin"),
                               rtol=1e-4, atol=1e-4)
    np.testing.assert_allclose(ours_l.raw_score_batch(x[:2000]),
                               gbm.predict(x[:2000], raw_score=True, num_threads=threads),
                               rtol=1e-9, atol=1e-9)
    result = {
        "ours_xgb_model": bench_common.call_times(lambda: ours_x.raw_score_batch(x), repeat, True),
        "ours_lgb_model": bench_common.call_times(lambda: ours_l.raw_score_batch(x), repeat, True),
    }
    if peers:
        result["xgboost"] = bench_common.call_times(
            lambda: booster.inplace_predict(x, predict_type="margin"), repeat, True)
        result["lightgbm"] = bench_common.call_times(
            lambda: gbm.predict(x, raw_score=True, num_threads=threads), repeat, True)
    print(json.dumps(result))


def constraints_worker(n_rows, repeat):
    import _vorqel_core as core

    import bench_constraints

    cs, rows, x = bench_constraints.problem(n_rows)
    native = bench_constraints.native_set(core, cs)
    mixed = rows.copy()  # half repaired, so that check runs all its tests on many rows
    mixed[::2] = native.repair(np.ascontiguousarray(rows[::2]), x)
    times = bench_common.call_times
    print(json.dumps({"check": times(lambda: native.check(mixed, x), repeat, True),
                      "repair": times(lambda: native.repair(rows, x), repeat, True)}))


def train(workdir, depth, trees, x_train, y):
    import lightgbm as lgb
    import xgboost as xgb

    # Few training threads: OpenMP spinning on a busy machine slows training to a crawl.
    xgb.train({"max_depth": depth, "eta": 0.05, "tree_method": "hist", "nthread": 2},
              xgb.DMatrix(x_train, y), num_boost_round=trees).save_model(
                  os.path.join(workdir, "xgb.json"))
    lgb.train({"objective": "regression", "max_depth": depth, "num_leaves": 2 ** depth,
               "learning_rate": 0.05, "verbose": -1, "num_threads": 2},
              lgb.Dataset(x_train, y), num_boost_round=trees).save_model(
                  os.path.join(workdir, "lgb.txt"))


def run_worker(workdir, threads, cores, repeat, n_rows, build=None, peers=True):
    """One worker pinned to `threads` cores, importing the module from `build` when given;
    workdir None times check and repair instead. Returns the call times by key."""
    env = dict(os.environ, VORQEL_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads))
    if build:
        env["PYTHONPATH"] = os.pathsep.join([build] + [p for p in [os.environ.get("PYTHONPATH")]
                                                        if p])
    pin = ["taskset", "-c", ",".join(map(str, cores[:threads]))]
    mode = ["--worker", workdir, str(threads)] if workdir else ["--constraints-worker"]
    if not peers:
        mode.append("--no-peers")
    out = subprocess.run(pin + [sys.executable, __file__, *mode, "--repeat", str(repeat),
                                "--rows", str(n_rows)], env=env, check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def run_rounds(workdir, threads, cores, args, baselines):
    """Call times of ours (key None) and of each baseline build, pooled over the rounds; the
    builds take turns within a round, in reversed order every other round."""
    builds = [None] + baselines
    times = {b: {} for b in builds}
    for r in range(args.rounds):
        for b in (builds if r % 2 == 0 else builds[::-1]):
            out = run_worker(workdir, threads, cores, args.repeat, args.rows,
                             build=args.build_dirs.get(b), peers=b is None)
            for key, ts in out.items():
                times[b].setdefault(key, []).extend(ts)
    return {b: {key: rates(args.rows, ts) for key, ts in by_key.items()}
            for b, by_key in times.items()}


def against(runs, t, key, baselines):
    """Ours against each baseline build: our rows/s over its, from the median calls."""
    return "".join(f"; vs {b} {runs[None][t][key][1] / runs[b][t][key][1]:.3f}x"
                   for b in baselines)


def speed_ups(runs, t, key):
    """Speed-up of t threads over one: from the best calls, from the median calls."""
    return [a / b for a, b in zip(runs[t][key], runs[1][key])]


def show(pair):
    return f"{pair[0]:.2f} ({pair[1]:.2f})"


def main():
    cores = sorted(os.sched_getaffinity(0))
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=200_000)
    ap.add_argument("--trees", type=int, default=300)
    ap.add_argument("--depths", default="6,8")
    ap.add_argument("--features", type=int, default=20)
    ap.add_argument("--threads", default=f"1,{len(cores)}",
                    help="thread counts, each run on that many of this process's cores")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--nan", type=float, default=0.0,
                    help="share of the values (training and scored rows) set to NaN")
    ap.add_argument("--baseline", default="",
                    help="module builds to measure against, comma-separated NAME=DIR")
    ap.add_argument("--rounds", type=int, default=0,
                    help="subprocess rounds per build (default 1, 3 with --baseline)")
    ap.add_argument("--worker", nargs=2, metavar=("DIR", "THREADS"))
    ap.add_argument("--constraints-worker", action="store_true")
    ap.add_argument("--no-peers", action="store_true")
    args = ap.parse_args()
    if args.worker:
        worker(args.worker[0], int(args.worker[1]), args.repeat, not args.no_peers)
        return
    if args.constraints_worker:
        constraints_worker(args.rows, args.repeat)
        return

    # NAME=DIR or DIR; the name labels the ratios.
    named = [b.split("=", 1) if "=" in b else [b, b] for b in args.baseline.split(",") if b]
    baselines = [name for name, _ in named]
    args.build_dirs = {name: os.path.abspath(d) for name, d in named}
    args.rounds = args.rounds or (3 if baselines else 1)
    thread_counts = sorted({int(t) for t in args.threads.split(",")} | {1})
    if thread_counts[-1] > len(cores):
        raise SystemExit(f"{thread_counts[-1]} threads need as many cores; this process has "
                         f"{len(cores)}")
    rng = np.random.default_rng(0)
    x_train = rng.normal(size=(20_000, args.features)).astype(np.float32).astype(np.float64)
    y = np.sin(x_train[:, 0]) + x_train[:, 1] * x_train[:, 2] + 0.1 * rng.normal(size=len(x_train))
    x = rng.normal(size=(args.rows, args.features)).astype(np.float32).astype(np.float64)
    if args.nan:
        x_train[rng.random(x_train.shape) < args.nan] = np.nan
        x[rng.random(x.shape) < args.nan] = np.nan
    print(f"best of {args.repeat} calls x {args.rounds} rounds; speed-ups from the best calls "
          f"(from the median calls)" + "".join(f"; baseline {b} = {args.build_dirs[b]}"
                                               for b in baselines)
          + ("; vs NAME: our rows/s over NAME's, from the median calls" if baselines else ""))

    for depth in (int(d) for d in args.depths.split(",")):
        with tempfile.TemporaryDirectory() as workdir:
            np.save(os.path.join(workdir, "rows.npy"), x)
            t0 = time.perf_counter()
            train(workdir, depth, args.trees, x_train, y)
            print(f"{args.trees} trees of depth {depth}, {args.rows} rows x {args.features} "
                  f"features, NaN share {args.nan} (trained in {time.perf_counter() - t0:.1f}s)",
                  flush=True)
            by_build = {t: run_rounds(workdir, t, cores, args, baselines) for t in thread_counts}
        runs = {b: {t: by_build[t][b] for t in thread_counts} for b in [None] + baselines}
        for t in thread_counts:
            r = runs[None][t]
            ours_x, xgb_rate, ours_l, lgb_rate = (r[k][0] for k in (
                "ours_xgb_model", "xgboost", "ours_lgb_model", "lightgbm"))
            print(f"  threads={t}:")
            print(f"    XGBoost model:  ours {ours_x:12,.0f} rows/s, inplace_predict "
                  f"{xgb_rate:12,.0f} rows/s, ratio {ours_x / xgb_rate:.2f}"
                  + against(runs, t, "ours_xgb_model", baselines))
            print(f"    LightGBM model: ours {ours_l:12,.0f} rows/s, predict(raw) "
                  f"{lgb_rate:12,.0f} rows/s, ratio {ours_l / lgb_rate:.2f}"
                  + against(runs, t, "ours_lgb_model", baselines))
        for t in thread_counts[1:]:
            up = lambda key: speed_ups(runs[None], t, key)
            print(f"  speed-up {t} threads / 1 thread: ours {show(up('ours_xgb_model'))} "
                  f"(XGBoost model), {show(up('ours_lgb_model'))} (LightGBM model); "
                  f"inplace_predict {show(up('xgboost'))}, LightGBM {show(up('lightgbm'))}; "
                  f"per thread ours {show([v / t for v in up('ours_xgb_model')])}")
        print(flush=True)

    runs = {t: run_rounds(None, t, cores, args, [])[None] for t in thread_counts}
    print(f"NativeConstraints, {args.rows} rows (bench_constraints.py's set):")
    for t in thread_counts[1:]:
        check, repair = speed_ups(runs, t, "check"), speed_ups(runs, t, "repair")
        print(f"  speed-up {t} threads / 1 thread: check {show(check)}, repair {show(repair)}; "
              f"per thread check {show([v / t for v in check])}, "
              f"repair {show([v / t for v in repair])}")


if __name__ == "__main__":
    main()
