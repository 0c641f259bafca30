"""The genetic entry points: validity of what they return, bit-for-bit reproducibility across
repeats, thread counts and batch positions, the stop rules, interrupts between batch chunks and
the refusal of bad input."""

import _thread
import collections
import functools
import math
import os
import signal
import subprocess
import sys

import numpy as np
import pytest

import _vorqel_core as core
from fixtures import Stop, call_with_signal_pending, constraints as make_constraints
from models import (flatten_sklearn_gradient_boosting, flatten_sklearn_random_forest,
                    library_raw_score, walk_score)

INF = math.inf
HERE = os.path.dirname(os.path.abspath(__file__))


class Problem:
    """A boosted model on scikit-learn's diabetes data, an isolation model, and constraints."""

    def __init__(self):
        from sklearn.datasets import load_diabetes
        from sklearn.ensemble import GradientBoostingRegressor, RandomForestRegressor

        X, y = load_diabetes(return_X_y=True)
        self.X = X
        self.n = X.shape[1]
        self.gb = GradientBoostingRegressor(n_estimators=30, max_depth=3, random_state=0).fit(X, y)
        self.model_kw = flatten_sklearn_gradient_boosting(self.gb, X)
        self.model = core.NativeEnsemble(**self.model_kw)
        # "Typicality": a forest predicting one feature from the others; rows must keep it high.
        rf = RandomForestRegressor(n_estimators=5, max_depth=3, random_state=0).fit(X, X[:, 2])
        self.iso_kw = flatten_sklearn_random_forest(rf)
        self.iso = core.NativeEnsemble(**self.iso_kw)
        self.min_total_path = float(np.quantile(self.iso.raw_score_batch(X), 0.3))
        # Sex (column 1) frozen, BMI (column 2) bounded, BP + S1 (columns 3, 4) capped.
        self.cons = make_constraints(self.n, freeze=[1], ranges=[(2, -0.09, 0.17)],
                                     linear=[([3, 4], [1.0, 1.0], 0, 0.2)])
        self.sigma = X.std(axis=0)
        self.weights = np.ones(self.n)
        self.lam = 0.05
        self.scores = self.model.raw_score_batch(X)

    def target(self, i):
        """Raise the prediction of row i by 40."""
        return float(self.scores[i]) + 40.0, INF

    def single(self, i, **kw):
        lo, hi = kw.pop("target", self.target(i))
        kw.setdefault("time_budget_s", INF)
        return core.solve_genetic_raw(self.model, self.cons, self.X[i].copy(), lo, hi,
                                      self.sigma, self.weights, self.lam, **kw)

    def batch_args(self, rows, seeds, lo, hi, **kw):
        """The arguments of solve_genetic_batch_raw, positional and by name."""
        kw.setdefault("time_budget_s", INF)
        return (self.model, self.cons, self.X, np.array(rows, np.uint64),
                np.array(seeds, np.uint64), lo, hi, self.sigma, self.weights, self.lam), kw

    def batch(self, rows, seeds, lo, hi, **kw):
        args, kw = self.batch_args(rows, seeds, lo, hi, **kw)
        return core.solve_genetic_batch_raw(*args, **kw)

    def assert_valid(self, x, row, lo, hi, iso=True):
        assert row.shape == (self.n,) and row.dtype == np.float64
        assert self.cons.check(row[None, :], x)[0]
        s = self.model.raw_score_batch(row[None, :])[0]
        assert lo <= s <= hi
        assert walk_score(self.model_kw, row) == s
        assert library_raw_score(self.gb, row[None, :])[0] == s
        if iso:
            assert self.iso.raw_score_batch(row[None, :])[0] >= self.min_total_path
        assert row[1] == x[1]


@functools.lru_cache(maxsize=None)
def problem():
    return Problem()


def digest(result):
    """Bytes that change with any bit of a result."""
    if isinstance(result, tuple) and len(result) == 2:
        x_cf, gens = result
        return (b"none" if x_cf is None else x_cf.tobytes()) + str(gens).encode()
    x_cf, feasible, gens = result
    return x_cf.tobytes() + feasible.tobytes() + gens.tobytes()


# ---- validity ---------------------------------------------------------------------------------


def test_single_rows_are_valid():
    p = problem()
    bg = np.ascontiguousarray(p.X[::20])
    found = 0
    for i in range(0, 60, 6):
        lo, hi = p.target(i)
        x_cf, gens = p.single(i, seed=i, background=bg, if_ensemble=p.iso,
                              min_total_path=p.min_total_path, max_generations=40)
        assert 1 <= gens <= 40
        if x_cf is not None:
            found += 1
            p.assert_valid(p.X[i], x_cf, lo, hi)
    assert found >= 5


def test_batch_rows_are_valid_and_misses_return_the_factual_row():
    p = problem()
    rows = list(range(0, 400, 4))
    lo = float(np.quantile(p.scores, 0.6))
    x_cf, feasible, gens = p.batch(rows, [7 * r for r in rows], lo, INF, if_ensemble=p.iso,
                                   min_total_path=p.min_total_path, max_generations=30)
    assert x_cf.shape == (len(rows), p.n) and feasible.dtype == np.bool_
    assert gens.dtype == np.uint64
    assert 0 < feasible.sum() < len(rows) or feasible.all()
    for j, r in enumerate(rows):
        if feasible[j]:
            p.assert_valid(p.X[r], x_cf[j], lo, INF)
        else:
            assert x_cf[j].tobytes() == p.X[r].tobytes()
        assert 1 <= gens[j] <= 30


def test_unreachable_batch_task_reports_factual_row():
    p = problem()
    x_cf, feasible, gens = p.batch([3, 5], [1, 2], 1e6, INF, stall_generations=4)
    assert not feasible.any()
    assert x_cf.tobytes() == p.X[[3, 5]].tobytes()
    assert list(gens) == [4, 4]


# ---- stop rules -------------------------------------------------------------------------------


@pytest.mark.parametrize("case", [
    # (target, settings, found, generations); x scores inside the "hit" target and is feasible
    ("miss", dict(stall_generations=6), False, 6),
    ("miss", dict(stall_generations=6, max_generations=3), False, 3),
    ("miss", dict(stall_generations=0), False, 1),
    ("miss", dict(time_budget_s=-1.0), False, 1),
    ("hit", dict(stall_generations=6), True, 7),
    ("hit", dict(max_generations=0), False, 0),
    ("miss", dict(population=0, stall_generations=5), False, 5),
], ids=lambda c: f"{c[0]}-{c[1]}")
def test_stop_rules(case):
    p = problem()
    kind, settings, found, generations = case
    i = 10
    s = float(p.scores[i])
    target = (s - 1.0, s + 1.0) if kind == "hit" else (1e6, INF)
    x_cf, gens = p.single(i, seed=3, target=target, **settings)
    assert gens == generations
    assert (x_cf is not None) == found
    if found:  # nothing is cheaper than the factual row itself
        assert x_cf.tobytes() == p.X[i].tobytes()
    # The batch form agrees and hands back the factual row on a miss.
    bx, bf, bg = p.batch([i], [3], *target, **settings)
    assert list(bg) == [generations] and bool(bf[0]) == found
    assert bx[0].tobytes() == p.X[i].tobytes()


# ---- reproducibility --------------------------------------------------------------------------


def test_same_seed_same_bytes_and_isolation_needs_both_halves():
    p = problem()
    a = p.single(20, seed=99, max_generations=25)
    b = p.single(20, seed=99, max_generations=25)
    assert a[0] is not None and digest(a) == digest(b)
    # Two tasks with the same row and seed agree.
    bx, bf, bg = p.batch([20, 21, 20], [99, 99, 99], *p.target(20), max_generations=25)
    assert bx[0].tobytes() == bx[2].tobytes() and bg[0] == bg[2] and bf[0] == bf[2]
    assert bx[0].tobytes() == a[0].tobytes()
    # An isolation model without its threshold, or the reverse, is ignored.
    assert digest(p.single(20, seed=99, max_generations=25, if_ensemble=p.iso)) == digest(a)
    assert digest(p.single(20, seed=99, max_generations=25, min_total_path=1e9)) == digest(a)
    # Unseeded runs still give valid rows.
    x_cf, _ = p.single(20, max_generations=25)
    if x_cf is not None:
        p.assert_valid(p.X[20], x_cf, *p.target(20), iso=False)


def test_task_in_large_batch_equals_task_alone_and_single_solve():
    p = problem()
    n_tasks = 600
    rows = [(7 * j) % len(p.X) for j in range(n_tasks)]
    seeds = [1000 + j for j in range(n_tasks)]
    lo = float(np.quantile(p.scores, 0.7))
    kw = dict(max_generations=6, population=30)
    x_cf, feasible, gens = p.batch(rows, seeds, lo, INF, **kw)
    for j in (0, 255, 256, 599):
        # A one-task batch runs its rows in parallel; the big one does not.
        one = p.batch([rows[j]], [seeds[j]], lo, INF, **kw)
        assert one[0].tobytes() == x_cf[j].tobytes()
        assert bool(one[1][0]) == bool(feasible[j]) and one[2][0] == gens[j]
        single = p.single(rows[j], seed=seeds[j], target=(lo, INF), **kw)
        assert single[1] == gens[j]
        if feasible[j]:
            assert single[0].tobytes() == x_cf[j].tobytes()
        else:
            assert single[0] is None
    assert feasible.any()


_THREADS_SCRIPT = r"""
import sys, hashlib
sys.path.insert(0, sys.argv[1])
import numpy as np
import test_genetic as t
p = t.problem()
lo = float(np.quantile(p.scores, 0.7))
out = t.digest(p.single(11, seed=5, max_generations=20))
out += t.digest(p.batch(list(range(0, 300, 3)), list(range(100)), lo, t.INF, max_generations=8))
out += t.digest(p.batch([4, 9], [1, 1], lo, t.INF, max_generations=8))
print(hashlib.sha256(out).hexdigest())
"""


def test_results_do_not_depend_on_thread_count():
    outs = []
    for threads in ("1", "4"):
        env = dict(os.environ, VORQEL_NUM_THREADS=threads)
        run = subprocess.run([sys.executable, "-c", _THREADS_SCRIPT, HERE], env=env,
                             capture_output=True, text=True)
        assert run.returncode == 0, run.stderr
        outs.append(run.stdout)
    assert outs[0] == outs[1]


# ---- interrupts -------------------------------------------------------------------------------


CHUNK = 256  # tasks run between two probes


@pytest.mark.skipif(not hasattr(signal, "SIGUSR1"), reason="needs SIGUSR1")
@pytest.mark.parametrize("raise_at", [1, 2, 3, None])
def test_interrupt_between_chunks_raises_the_handlers_exception(raise_at):
    """SIGUSR1 is pending from the call's start, and its handler makes it pending again each time
    it returns inside the call, so each probe runs the handler once: run k is the probe before
    chunk k. The handler raises at run `raise_at`, or never."""
    p = problem()
    n_tasks = 2 * CHUNK + 1  # three chunks, the last of one task
    rows = [j % len(p.X) for j in range(n_tasks)]
    args, kw = p.batch_args(rows, list(range(n_tasks)), float(np.quantile(p.scores, 0.9)), INF,
                            population=8, max_generations=3, stall_generations=3)
    err = Stop("from the handler")
    seen = []
    # The interpreter runs pending handlers at calls, so a handler that re-arms by a call runs
    # again at once, nested in the same probe. A missing key's factory is called from C, and
    # neither the subscript nor the return after it looks for signals: the signal stays pending
    # for the next probe.
    rearm = collections.defaultdict(functools.partial(_thread.interrupt_main, signal.SIGUSR1))

    def handler(ended):
        seen.append(ended)
        if len(seen) == raise_at:
            raise err
        if not ended:
            return rearm[len(seen)]

    if raise_at is not None:
        with pytest.raises(Stop) as info:
            call_with_signal_pending(handler, core.solve_genetic_batch_raw, *args, **kw)
        assert info.value is err
        assert seen == [False] * raise_at  # raised inside the call, by probe `raise_at`
        return
    out = call_with_signal_pending(handler, core.solve_genetic_batch_raw, *args, **kw)
    # One probe before each chunk, the first included; the last re-arm is handled after the call.
    assert seen == [False] * 3 + [True]
    assert digest(out) == digest(core.solve_genetic_batch_raw(*args, **kw))
    assert out[1].any() and not out[1].all()


# ---- bad input --------------------------------------------------------------------------------


def test_empty_batch():
    p = problem()
    x_cf, feasible, gens = p.batch([], [], 0.0, 1.0)
    assert x_cf.shape == (0, p.n) and feasible.shape == (0,) and gens.shape == (0,)
    assert feasible.dtype == np.bool_ and gens.dtype == np.uint64


def _narrow_model():
    return core.NativeEnsemble(
        np.array([-1], np.int32), np.zeros(1), np.zeros(1, np.uint8), np.zeros(1, np.uint8),
        np.zeros(1, np.uint32), np.zeros(1, np.uint32), np.ones(1), np.zeros(1, np.uint32),
        0.0, "identity", 3)


def _narrow(args):
    if isinstance(args.get("if_ensemble"), str):
        args["if_ensemble"] = _narrow_model()
    if isinstance(args.get("constraints"), str):
        args["constraints"] = make_constraints(9)


def _entry_call(entry):
    """The entry point and arguments that the refusal cases below change."""
    p = problem()
    if entry == "single":
        return core.solve_genetic_raw, dict(
            ensemble=p.model, constraints=p.cons, x=p.X[0].copy(), lo_t=0.0, hi_t=INF,
            sigma=p.sigma, weights=p.weights, lam=0.0, seed=1)
    return core.solve_genetic_batch_raw, dict(
        ensemble=p.model, constraints=p.cons, x_rows=p.X, task_row=np.array([0, 1, 2], np.uint64),
        task_seed=np.array([1, 2, 3], np.uint64), lo_t=0.0, hi_t=INF, sigma=p.sigma,
        weights=p.weights, lam=0.0)


BAD_INPUT = [
    # (entry, overrides of its arguments, exception, message)
    ("single", dict(x=np.zeros(11)), ValueError, "expected 10 features, got 11"),
    ("single", dict(x=np.zeros(9)), ValueError, "expected 10 features, got 9"),
    ("single", dict(sigma=np.ones(9)), ValueError, "expected 10 features, got 9"),
    ("single", dict(weights=np.ones(3)), ValueError, "expected 10 features, got 3"),
    ("single", dict(background=np.zeros((4, 9))), ValueError, "expected 10 features, got 9"),
    ("single", dict(if_ensemble="narrow", min_total_path=0.0), ValueError,
     "expected 10 features, got 3"),
    ("single", dict(constraints="narrow"), ValueError, "expected 10 features, got 9"),
    ("single", dict(population=2**62), MemoryError, None),
    ("single", dict(population=2**64 - 1), MemoryError, None),
    ("single", dict(x=np.zeros(20)[::2]), TypeError,
     "The given array is not contiguous or is misaligned."),
    ("batch", dict(x_rows=np.zeros((3, 9)), task_seed=np.zeros(3, np.uint64)), ValueError,
     "expected 10 features, got 9"),
    ("batch", dict(task_seed=np.zeros(2, np.uint64)), ValueError,
     "task_row and task_seed must have the same length"),
    ("batch", dict(task_row=np.array([0, 1, 442], np.uint64)), ValueError,
     "task_row index out of range"),
    ("batch", dict(task_seed=np.zeros(6, np.uint64)[::2]), TypeError,
     "The given array is not contiguous or is misaligned."),
    ("batch", dict(background=np.zeros((2, 11))), ValueError, "expected 10 features, got 11"),
    ("batch", dict(if_ensemble="narrow", min_total_path=0.0), ValueError,
     "expected 10 features, got 3"),
    ("batch", dict(constraints="narrow"), ValueError, "expected 10 features, got 9"),
    ("batch", dict(population=2**63), MemoryError, None),
]


@pytest.mark.parametrize("entry,over,exc,msg", BAD_INPUT)
def test_refuses_bad_input(entry, over, exc, msg):
    fn, args = _entry_call(entry)
    args.update(over)
    _narrow(args)
    with pytest.raises(exc) as info:
        fn(**args)
    if msg is not None:
        assert str(info.value) == msg


def test_settings_conversion_errors_name_the_argument():
    p = problem()
    with pytest.raises(TypeError) as info:
        p.single(0, population=None)
    assert info.value.__notes__ == ["while processing 'population'"]
    with pytest.raises(OverflowError) as info:
        p.single(0, seed=-1)
    assert info.value.__notes__ == ["while processing 'seed'"]
    # Seed 0 and the largest seed are valid.
    for seed in (0, 2**64 - 1):
        assert p.single(0, seed=seed, max_generations=2)[1] >= 1
