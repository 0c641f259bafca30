"""raw_score_batch rows/s against XGBoost's and LightGBM's own raw predictors.

The same trained models (300 trees of depth 6 and of depth 8 by default) are flattened into
NativeEnsembles and scored on the same rows. Each thread setting runs in its own subprocess,
pinned to that many of the cores this process may use, since the pool and the libraries read
their thread counts once. Prints rows/s and the ratio ours / theirs per thread setting, then
each thread setting's speed-up over one thread, ours beside the peers'.

    taskset -c 4-7 python bench/bench_scoring.py [--rows 200000] [--trees 300] [--depths 6,8]
        [--threads 1,2,3,4]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import bench_common  # noqa: E402


def best_time(fn, repeat):
    return bench_common.best_time(fn, repeat, warm_up=True)  # warm-up: pool start, caches


def worker(workdir, threads, repeat):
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
    n = len(x)
    result = {
        "ours_xgb_model": n / best_time(lambda: ours_x.raw_score_batch(x), repeat),
        "xgboost": n / best_time(lambda: booster.inplace_predict(x, predict_type="margin"), repeat),
        "ours_lgb_model": n / best_time(lambda: ours_l.raw_score_batch(x), repeat),
        "lightgbm": n / best_time(lambda: gbm.predict(x, raw_score=True, num_threads=threads),
                                  repeat),
    }
    print(json.dumps(result))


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


def run_worker(workdir, threads, cores, repeat):
    env = dict(os.environ, VORQEL_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads))
    pin = ["taskset", "-c", ",".join(map(str, cores[:threads]))]
    out = subprocess.run(pin + [sys.executable, __file__, "--worker", workdir, str(threads),
                                "--repeat", str(repeat)], env=env, check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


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
    ap.add_argument("--worker", nargs=2, metavar=("DIR", "THREADS"))
    args = ap.parse_args()
    if args.worker:
        worker(args.worker[0], int(args.worker[1]), args.repeat)
        return

    thread_counts = sorted({int(t) for t in args.threads.split(",")} | {1})
    if thread_counts[-1] > len(cores):
        raise SystemExit(f"{thread_counts[-1]} threads need as many cores; this process has "
                         f"{len(cores)}")
    rng = np.random.default_rng(0)
    x_train = rng.normal(size=(20_000, args.features)).astype(np.float32).astype(np.float64)
    y = np.sin(x_train[:, 0]) + x_train[:, 1] * x_train[:, 2] + 0.1 * rng.normal(size=len(x_train))
    x = rng.normal(size=(args.rows, args.features)).astype(np.float32).astype(np.float64)

    for depth in (int(d) for d in args.depths.split(",")):
        with tempfile.TemporaryDirectory() as workdir:
            np.save(os.path.join(workdir, "rows.npy"), x)
            t0 = time.perf_counter()
            train(workdir, depth, args.trees, x_train, y)
            print(f"{args.trees} trees of depth {depth}, {args.rows} rows x {args.features} "
                  f"features (trained in {time.perf_counter() - t0:.1f}s)", flush=True)
            runs = {t: run_worker(workdir, t, cores, args.repeat) for t in thread_counts}
        for t, r in runs.items():
            print(f"  threads={t}:")
            print(f"    XGBoost model:  ours {r['ours_xgb_model']:12,.0f} rows/s, inplace_predict "
                  f"{r['xgboost']:12,.0f} rows/s, ratio {r['ours_xgb_model'] / r['xgboost']:.2f}")
            print(f"    LightGBM model: ours {r['ours_lgb_model']:12,.0f} rows/s, predict(raw) "
                  f"{r['lightgbm']:12,.0f} rows/s, ratio {r['ours_lgb_model'] / r['lightgbm']:.2f}")
        one = runs[1]
        for t in thread_counts[1:]:
            r = runs[t]
            up = lambda key: r[key] / one[key]
            print(f"  speed-up {t} threads / 1 thread: ours {up('ours_xgb_model'):.2f} "
                  f"(XGBoost model), {up('ours_lgb_model'):.2f} (LightGBM model); "
                  f"inplace_predict {up('xgboost'):.2f}, LightGBM {up('lightgbm'):.2f}; "
                  f"per thread ours {up('ours_xgb_model') / t:.2f}")
        print(flush=True)


if __name__ == "__main__":
    main()
