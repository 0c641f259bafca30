"""Rows per second of NativeConstraints.check and .repair against vectorised NumPy peers.

The constraint set is the kind a user writes for tabular data: value ranges, frozen and
monotone features, a few linear rows (one of them an order pair), one-hot groups, implications,
features allowed to go missing and one categorical feature. The NumPy peers compute the same
answers column-wise over all rows at once; both are checked to agree with the module bit for bit
before anything is timed. Each configuration runs in its own process, so the pool's thread count
(VORQEL_NUM_THREADS, read once) differs between them; the peer is timed in the same process.

    PYTHONPATH=<module build dir> python3 bench/bench_constraints.py [--rows N]
"""

import argparse
import json
import os
import subprocess
import sys

import numpy as np

from bench_common import best_time

N_FEATURES = 40


def problem(n_rows, seed=0):
    rng = np.random.default_rng(seed)
    nf = N_FEATURES
    x = rng.normal(0.0, 2.0, nf)
    x[[7, 8]] = np.nan  # missing in the factual row
    onehot = [list(range(20, 24)), list(range(24, 28)), list(range(28, 31))]
    for g in onehot:
        x[g] = 0.0
        x[g[1]] = 1.0
    x[35] = 3.0  # categorical code
    x[[5, 6, 9, 11]] = [0.5, 1.0, 0.0, 1.0]  # the factual row meets the linear rows
    x[[14, 15, 16, 17, 18]] = [0.0, 0.0, 0.0, 1.0, 1.0]
    cs = dict(
        n_features=nf,
        freeze=[0, 1, 2, 3, 4],
        ranges=[(f, -5.0, 5.0) for f in range(5, 20)] + [(10, 0.0, 4.0)],
        equals=[(19, 1.5)],
        monotone=[(5, 1), (6, 0), (9, 1), (11, 0), (12, 1)],
        linear=[([5, 6, 9, 11], [1.0, 2.0, -1.0, 0.5], 0, 6.0, 0),
                ([12, 13], [1.0, -1.0], 0, 0.0, 0),
                ([14, 15, 16], [1.0, 1.0, 1.0], 1, -2.0, 1),
                ([17, 18], [2.0, -1.0], 2, 1.0, 0)],
        implications=[(35, 0.0, 32, 0.0), (35, 2.0, 33, 1.0), (34, 2.0, 36, 0.0)],
        one_hot=onehot,
        missing=[(7, 1.0, 1.0), (8, 1.0, 1.0), (37, 2.0, 2.0)],
        allowed=[(35, [0b1011101])],
    )
    # Candidate rows as a search proposes them: the factual row with a handful of features moved.
    rows = np.tile(x, (n_rows, 1))
    moved = rng.random((n_rows, nf)) < 0.25
    rows[moved] = (rows + rng.normal(0.0, 1.5, (n_rows, nf)))[moved]
    rows[rng.random((n_rows, nf)) < 0.02] = np.nan
    rows[:, 35] = rng.integers(0, 8, n_rows)
    for g in onehot:
        rows[:, g] = rng.random((n_rows, len(g)))
    return cs, rows, x


def native_set(core, cs):
    u32 = lambda v: np.array(v, dtype=np.uint32)
    f64 = lambda v: np.array(v, dtype=np.float64)
    lin_offsets = np.cumsum([0] + [len(lc[0]) for lc in cs["linear"]])
    oh_offsets = np.cumsum([0] + [len(g) for g in cs["one_hot"]])
    ac_offsets = np.cumsum([0] + [len(w) for _, w in cs["allowed"]])
    return core.NativeConstraints(
        cs["n_features"], u32(cs["freeze"]),
        u32([r[0] for r in cs["ranges"]]), f64([r[1] for r in cs["ranges"]]),
        f64([r[2] for r in cs["ranges"]]),
        u32([e[0] for e in cs["equals"]]), f64([e[1] for e in cs["equals"]]),
        u32([m[0] for m in cs["monotone"]]), np.array([m[1] for m in cs["monotone"]], np.int8),
        u32(lin_offsets), u32([i for lc in cs["linear"] for i in lc[0]]),
        f64([c for lc in cs["linear"] for c in lc[1]]),
        np.array([lc[2] for lc in cs["linear"]], np.uint8), f64([lc[3] for lc in cs["linear"]]),
        np.array([lc[4] for lc in cs["linear"]], np.uint8),
        u32([i[0] for i in cs["implications"]]), f64([i[1] for i in cs["implications"]]),
        u32([i[2] for i in cs["implications"]]), f64([i[3] for i in cs["implications"]]),
        u32(oh_offsets), u32([m for g in cs["one_hot"] for m in g]),
        u32([m[0] for m in cs["missing"]]), f64([m[1] for m in cs["missing"]]),
        f64([m[2] for m in cs["missing"]]),
        u32([a[0] for a in cs["allowed"]]), u32(ac_offsets),
        np.array([w for a in cs["allowed"] for w in a[1]], np.uint64))


# ---- NumPy peers ------------------------------------------------------------------------------

def bounds(cs, x):
    nf = cs["n_features"]
    lo, hi = np.full(nf, -np.inf), np.full(nf, np.inf)
    frozen = np.zeros(nf, bool)

    def narrow(f, a, b):
        if a > lo[f]:
            lo[f] = a
        if b < hi[f]:
            hi[f] = b

    for f in cs["freeze"]:
        narrow(f, x[f], x[f])
        frozen[f] = True
    for f, a, b in cs["ranges"]:
        narrow(f, a, b)
    for f, v in cs["equals"]:
        narrow(f, v, v)
    for f, d in cs["monotone"]:
        narrow(f, -np.inf, x[f]) if d <= 0 else narrow(f, x[f], np.inf)
    return lo, hi, frozen


def categories_ok(v, words):
    with np.errstate(invalid="ignore"):
        whole = np.isfinite(v) & (v >= 0) & (np.trunc(v) == v) & (v < 64 * len(words))
        code = np.where(whole, v, 0).astype(np.uint64)
        table = np.array(words, dtype=np.uint64)
        bit = (table[code >> np.uint64(6)] >> (code & np.uint64(63))) & np.uint64(1)
    return whole & (bit == 1)


def numpy_check(cs, rows, x):
    lo, hi, _ = bounds(cs, x)
    nan = np.isnan(rows)
    ok = ((lo <= rows) & (rows <= hi) | nan).all(axis=1)
    may_go_missing = np.zeros(cs["n_features"], bool)
    may_go_missing[[m[0] for m in cs["missing"]]] = True
    ok &= ((nan == np.isnan(x)) | may_go_missing).all(axis=1)
    with np.errstate(invalid="ignore"):
        for idx, coefs, op, rhs, policy in cs["linear"]:
            products = rows[:, idx] * np.array(coefs)
            s = np.zeros(len(rows))
            for k in range(len(idx)):
                s = s + products[:, k]
            if op == 0:
                holds = s <= rhs + 1e-9
            elif op == 1:
                holds = s >= rhs - 1e-9
            else:
                holds = np.abs(s - rhs) <= 1e-9
            ok &= np.where(np.isnan(products).any(axis=1), policy == 0, holds)
    for ci, cv, ki, kv in cs["implications"]:
        ok &= (rows[:, ci] != cv) | (rows[:, ki] == kv)
    for g in cs["one_hot"]:
        s = np.zeros(len(rows))
        for m in g:
            s = s + rows[:, m]
        ok &= (s == 1.0) & (len(g) > 0)
    for f, words in cs["allowed"]:
        v = rows[:, f]
        ok &= np.isnan(v) | categories_ok(v, words)
    return ok


def keep_clamp(v, lo, hi):
    # The bound is kept unless the value is strictly beyond it; NaN is left alone.
    c = np.where(v > lo, v, lo)
    c = np.where(c < hi, c, hi)
    return np.where(np.isnan(v), v, c)


def numpy_repair(cs, rows, x):
    lo, hi, frozen = bounds(cs, x)
    out = rows.copy()
    may_go_missing = {m[0] for m in cs["missing"]}
    for f in range(cs["n_features"]):
        col = out[:, f]
        if f not in may_go_missing:
            if np.isnan(x[f]):
                col[~np.isnan(col)] = x[f]
                continue
            col[np.isnan(col)] = x[f]
        out[:, f] = keep_clamp(col, lo[f], hi[f])
    for f, words in cs["allowed"]:
        v = out[:, f]
        bad = ~np.isnan(v) & ~categories_ok(v, words)
        first = next((64 * i + (w & -w).bit_length() - 1 for i, w in enumerate(words) if w), None)
        if first is not None:
            v[bad] = float(first)
    with np.errstate(invalid="ignore"):
        for _ in range(3):
            for idx, coefs, op, rhs, _ in cs["linear"]:
                if op == 0 and rhs == 0.0 and sorted(coefs) == [-1.0, 1.0]:
                    a, b = (idx[0], idx[1]) if coefs[0] == 1.0 else (idx[1], idx[0])
                    va, vb = out[:, a], out[:, b]
                    both = ~np.isnan(va) & ~np.isnan(vb)
                    out[:, a] = np.where(both, np.where(va < vb, va, vb), va)
                    continue
                s = np.zeros(len(out))
                for k, f in enumerate(idx):
                    s = s + coefs[k] * out[:, f]
                s = s - rhs
                violated = s > 0 if op == 0 else s < 0 if op == 1 else ~(s == 0)
                active = violated & ~np.isnan(out[:, idx]).any(axis=1)
                free = [not frozen[f] and hi[f] > lo[f] for f in idx]
                total = 0.0
                for k, c in enumerate(coefs):
                    if free[k]:
                        total += c * c
                if total == 0.0:
                    continue
                t = s / total
                for k, f in enumerate(idx):
                    if frozen[f] or lo[f] >= hi[f]:
                        continue
                    v = out[:, f] - coefs[k] * t
                    move = active & ~np.isnan(v)
                    out[:, f] = np.where(move, keep_clamp(v, lo[f], hi[f]), out[:, f])
    for ci, cv, ki, kv in cs["implications"]:
        out[out[:, ci] == cv, ki] = kv
    for g in cs["one_hot"]:
        vals = np.nan_to_num(out[:, g], nan=-1.0, posinf=np.inf, neginf=-np.inf)
        winner = np.array(g)[np.argmax(vals, axis=1)]
        out[:, g] = 0.0
        out[np.arange(len(out)), winner] = 1.0
    return out


# ---- measurement ------------------------------------------------------------------------------


def worker(n_rows, repeats):
    import _vorqel_core as core

    cs, rows, x = problem(n_rows)
    native = native_set(core, cs)
    # Half repaired, so that check runs all its tests on many rows rather than stopping early.
    mixed = rows.copy()
    mixed[::2] = native.repair(np.ascontiguousarray(rows[::2]), x)
    if not np.array_equal(native.check(mixed, x), numpy_check(cs, mixed, x)):
        raise SystemExit("NumPy check disagrees with the module")
    if not np.array_equal(native.repair(rows, x).view(np.uint64),
                          numpy_repair(cs, rows, x).view(np.uint64)):
        raise SystemExit("NumPy repair disagrees with the module")
    times = {
        "check": best_time(lambda: native.check(mixed, x), repeats),
        "repair": best_time(lambda: native.repair(rows, x), repeats),
        "numpy_check": best_time(lambda: numpy_check(cs, mixed, x), repeats),
        "numpy_repair": best_time(lambda: numpy_repair(cs, rows, x), repeats),
        "feasible": float(native.check(mixed, x).mean()),
    }
    print(json.dumps(times))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=50_000)
    parser.add_argument("--repeats", type=int, default=10)
    parser.add_argument("--worker", action="store_true")
    args = parser.parse_args()
    if args.worker:
        worker(args.rows, args.repeats)
        return
    threads = os.cpu_count() or 1
    print(f"{args.rows} rows x {N_FEATURES} features; best of {args.repeats}")
    for label, count in (("1 thread", "1"), (f"{threads} threads", str(threads))):
        env = dict(os.environ, VORQEL_NUM_THREADS=count)
        out = subprocess.run([sys.executable, __file__, "--worker", "--rows", str(args.rows),
                              "--repeats", str(args.repeats)],
                             env=env, capture_output=True, text=True)
        if out.returncode != 0:
            raise SystemExit(out.stderr)
        t = json.loads(out.stdout)
        rate = lambda s: args.rows / s
        print(f"[{label}] rows passing check: {t['feasible']:.0%}")
        for op in ("check", "repair"):
            print(f"  {op:6s} module {rate(t[op]):14,.0f} rows/s   NumPy {rate(t['numpy_' + op]):14,.0f}"
                  f" rows/s   ratio {t['numpy_' + op] / t[op]:6.1f}x")


if __name__ == "__main__":
    main()
