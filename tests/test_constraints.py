"""NativeConstraints.check and .repair against a plain-Python model of the constraint rules.

The model below works on Python floats, which are IEEE doubles with one rounding per operation,
so its sums and projections are bit-identical to the compiled ones when formed in the same order.
Results are compared bit for bit, NaN payloads and signs of zero included.
"""

import math
import os
import subprocess
import sys

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from fixtures import constraints

NAN = math.nan
INF = math.inf


# ---- the model --------------------------------------------------------------------------------


class Cons:
    """Constraint records, as plain lists of tuples."""

    def __init__(self, n_features, freeze=(), ranges=(), equals=(), monotone=(), linear=(),
                 implications=(), one_hot=(), missing=(), allowed=()):
        self.n_features = n_features
        self.freeze = list(freeze)            # [idx]
        self.ranges = list(ranges)            # [(idx, lo, hi)]
        self.equals = list(equals)            # [(idx, val)]
        self.monotone = list(monotone)        # [(idx, dir)]
        self.linear = list(linear)            # [(indices, coefs, op, rhs, policy)]
        self.implications = list(implications)  # [(cond_idx, cond_val, cons_idx, cons_val)]
        self.one_hot = list(one_hot)          # [[members]]
        self.missing = list(missing)          # [(idx, to, from)]
        self.allowed = list(allowed)          # [(idx, [words])]

    def native(self):
        return constraints(self.n_features, freeze=self.freeze, ranges=self.ranges,
                           equals=self.equals, mono=self.monotone, linear=self.linear,
                           implications=self.implications, one_hot=self.one_hot,
                           missing=self.missing, allowed=self.allowed)


# The bound is kept unless the value is strictly beyond it: NaN never wins, ties keep the bound.
def max_keep(bound, v):
    return v if v > bound else bound


def min_keep(bound, v):
    return v if v < bound else bound


def bounds(cs, x):
    nf = cs.n_features
    lo, hi, frozen = [-INF] * nf, [INF] * nf, [0] * nf
    for f in cs.freeze:
        lo[f] = max_keep(lo[f], x[f])
        hi[f] = min_keep(hi[f], x[f])
        frozen[f] = 1
    for f, a, b in cs.ranges:
        lo[f] = max_keep(lo[f], a)
        hi[f] = min_keep(hi[f], b)
    for f, v in cs.equals:
        lo[f] = max_keep(lo[f], v)
        hi[f] = min_keep(hi[f], v)
    for f, d in cs.monotone:
        if d <= 0:
            hi[f] = min_keep(hi[f], x[f])
        else:
            lo[f] = max_keep(lo[f], x[f])
    return lo, hi, frozen


def code_allowed(v, words):
    if math.isinf(v):
        return False
    c = math.trunc(v)
    if c < 0 or float(c) != v:
        return False
    return (c >> 6) < len(words) and (words[c >> 6] >> (c & 63)) & 1 == 1


def check_row(cs, row, x, lo, hi):
    nf = cs.n_features
    for f in range(nf):
        v = row[f]
        if not math.isnan(v) and not (lo[f] <= v <= hi[f]):
            return False
    may_go_missing = {m[0] for m in cs.missing}
    for f in range(nf):
        xf = x[f]
        if f not in may_go_missing and math.isnan(row[f]) != math.isnan(xf):
            return False
    for indices, coefs, op, rhs, policy in cs.linear:
        products = [coefs[k] * row[i] for k, i in enumerate(indices)]
        if any(math.isnan(p) for p in products):
            if policy != 0:
                return False
            continue
        s = 0.0
        for p in products:
            s += p
        if op == 0:
            ok = s <= rhs + 1e-9
        elif op == 1:
            ok = s >= rhs - 1e-9
        else:
            ok = abs(s - rhs) <= 1e-9
        if not ok:
            return False
    for ci, cv, ki, kv in cs.implications:
        if row[ci] == cv and not row[ki] == kv:
            return False
    for g in cs.one_hot:
        if not g:
            return False
        s = 0.0
        for m in g:
            s += row[m]
        if not s == 1.0:
            return False
    for f, words in cs.allowed:
        v = row[f]
        if not math.isnan(v) and not code_allowed(v, words):
            return False
    return True


def order_pair(indices, coefs, op, rhs):
    if op != 0 or rhs != 0.0 or len(coefs) != 2:
        return None
    if coefs == [1.0, -1.0]:
        return indices[0], indices[1]
    if coefs == [-1.0, 1.0]:
        return indices[1], indices[0]
    return None


def repair_linear(lc, row, lo, hi, frozen):
    indices, coefs, op, rhs, _ = lc
    pair = order_pair(indices, coefs, op, rhs)
    if pair is not None:
        a, b = pair
        if not math.isnan(row[a]) and not math.isnan(row[b]):
            row[a] = min_keep(row[b], row[a])
        return
    if any(math.isnan(row[i]) for i in indices) or not indices:
        return
    s = 0.0
    for k, i in enumerate(indices):
        s += coefs[k] * row[i]
    s = s - rhs
    if op == 0:
        violated = s > 0.0
    elif op == 1:
        violated = s < 0.0
    else:
        violated = not s == 0.0
    if not violated:
        return
    total = 0.0
    for k, f in enumerate(indices):
        if not frozen[f] and hi[f] > lo[f]:
            total += coefs[k] * coefs[k]
    if total == 0.0:
        return
    t = s / total
    for k, f in enumerate(indices):
        if frozen[f] or lo[f] >= hi[f]:
            continue
        v = row[f] - coefs[k] * t
        if math.isnan(v):
            continue  # a present value never turns missing here
        row[f] = min_keep(hi[f], max_keep(lo[f], v))


def repair_row(cs, row, x, lo, hi, frozen):
    may_go_missing = {m[0] for m in cs.missing}
    for f in range(cs.n_features):
        if f not in may_go_missing:
            if math.isnan(x[f]):
                if not math.isnan(row[f]):
                    row[f] = x[f]  # a NaN already there keeps its own bits
                continue
            if math.isnan(row[f]):
                row[f] = x[f]
        if not math.isnan(row[f]):
            row[f] = min_keep(hi[f], max_keep(lo[f], row[f]))
    for f, words in cs.allowed:
        if not words:
            continue
        v = row[f]
        if math.isnan(v) or code_allowed(v, words):
            continue
        for i, w in enumerate(words):
            if w:
                row[f] = float(64 * i + ((w & -w).bit_length() - 1))
                break
    for _ in range(3):
        for lc in cs.linear:
            repair_linear(lc, row, lo, hi, frozen)
    for ci, cv, ki, kv in cs.implications:
        if row[ci] == cv:
            row[ki] = kv
    for g in cs.one_hot:
        winner, best = g[0], -INF  # an empty group raises IndexError
        for m in g:
            v = row[m]
            if math.isnan(v):
                v = -1.0
            if v > best:
                winner, best = m, v
        for m in g:
            row[m] = 0.0
        row[winner] = 1.0


def ref_check(cs, rows, x):
    lo, hi, _ = bounds(cs, x)
    return np.array([check_row(cs, r, x, lo, hi) for r in rows.tolist()], dtype=bool)


def ref_repair(cs, rows, x):
    lo, hi, frozen = bounds(cs, x)
    out = rows.tolist()
    for r in out:
        repair_row(cs, r, x, lo, hi, frozen)
    return np.array(out, dtype=np.float64).reshape(rows.shape)


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


# ---- generated problems -----------------------------------------------------------------------

SPECIAL = [NAN, -NAN, INF, -INF, 0.0, -0.0, 1.0, -1.0, 2.0, 3.0, 0.5, 0.25, 0.75, 1e-9, 5.0,
           64.0, 2.5, -2.0, 1.0 + 1e-9, 1.0 + 5e-10]
values = st.one_of(st.sampled_from(SPECIAL), st.floats(-10, 10),
                   st.floats(allow_nan=True, allow_infinity=True))
coefs = st.one_of(st.sampled_from([1.0, -1.0, 2.0, -0.5, 0.0, -0.0, 3.0, NAN, INF, -INF]),
                  st.floats(-5, 5))
words = st.sampled_from([0, 1, 4, 6, 2**64 - 1, 2**63, 0x10])


@st.composite
def problems(draw, max_rows=6):
    nf = draw(st.integers(1, 5))
    idx = st.integers(0, nf - 1)
    order_pairs = st.tuples(st.lists(idx, min_size=2, max_size=2),
                            st.sampled_from([[1.0, -1.0], [-1.0, 1.0]]), st.just(0),
                            st.sampled_from([0.0, -0.0]), st.integers(0, 1))
    general = st.integers(0, 3).flatmap(lambda n: st.tuples(
        st.lists(idx, min_size=n, max_size=n), st.lists(coefs, min_size=n, max_size=n),
        st.integers(0, 3), values, st.integers(0, 2)))
    cs = Cons(
        nf,
        freeze=draw(st.lists(idx, max_size=2)),
        ranges=draw(st.lists(st.tuples(idx, values, values), max_size=3)),
        equals=draw(st.lists(st.tuples(idx, values), max_size=1)),
        monotone=draw(st.lists(st.tuples(idx, st.integers(-2, 2)), max_size=2)),
        linear=draw(st.lists(st.one_of(order_pairs, general), max_size=3)),
        implications=draw(st.lists(st.tuples(idx, values, idx, values), max_size=2)),
        one_hot=draw(st.lists(st.lists(idx, max_size=3), max_size=2)),
        missing=draw(st.lists(st.tuples(idx, values, values), max_size=2)),
        allowed=draw(st.lists(st.tuples(idx, st.lists(words, max_size=2)), max_size=2)),
    )
    x = draw(st.lists(values, min_size=nf, max_size=nf))
    # Rows drawn partly from x, so that frozen, monotone and implication cases are met.
    cell = st.one_of(values, st.sampled_from(x))
    n_rows = draw(st.integers(0, max_rows))
    rows = draw(st.lists(st.lists(cell, min_size=nf, max_size=nf), min_size=n_rows,
                         max_size=n_rows))
    return cs, np.array(rows, dtype=np.float64).reshape(n_rows, nf), np.array(x)


def is_internal(e):
    return type(e).__name__ == "InternalError" and not isinstance(e, Exception)


SETTINGS = settings(max_examples=400, deadline=None,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])


@SETTINGS
@given(problems())
def test_check_matches_model(problem):
    cs, rows, x = problem
    got = cs.native().check(rows, x)
    assert got.dtype == np.bool_ and got.shape == (rows.shape[0],)
    np.testing.assert_array_equal(got, ref_check(cs, rows, x))
    np.testing.assert_array_equal(cs.native().check(np.asfortranarray(rows), x), got)


@SETTINGS
@given(problems())
def test_repair_matches_model(problem):
    cs, rows, x = problem
    before = rows.copy()
    native = cs.native()
    if any(not g for g in cs.one_hot) and rows.size:
        with pytest.raises(BaseException) as info:
            native.repair(rows, x)
        assert is_internal(info.value)
    else:
        got = native.repair(rows, x)
        want = ref_repair(cs, rows, x)
        assert got.shape == rows.shape and got.flags.c_contiguous and got.dtype == np.float64
        np.testing.assert_array_equal(bits(got), bits(want))
        np.testing.assert_array_equal(bits(native.repair(np.asfortranarray(rows), x)), bits(got))
    np.testing.assert_array_equal(bits(rows), bits(before))


def test_repaired_rows_checked():
    # A set repair can satisfy in one go: bounds, a category, an order pair, a one-hot group.
    cs = Cons(4, ranges=[(0, 0.0, 10.0)], linear=[([0, 1], [1.0, -1.0], 0, 0.0, 0)],
              one_hot=[[2, 3]], allowed=[(1, [0b1111111111])])
    x = np.array([1.0, 2.0, 1.0, 0.0])
    rows = np.array([[12.0, 3.0, 0.4, 0.6], [5.0, 2.5, 0.0, 0.0], [1.0, 9.0, 1.0, 0.0]])
    native = cs.native()
    np.testing.assert_array_equal(native.check(rows, x), [False, False, True])
    repaired = native.repair(rows, x)
    np.testing.assert_array_equal(repaired, [[3, 3, 0, 1], [0, 0, 1, 0], [1, 9, 1, 0]])
    assert native.check(repaired, x).all()


def test_linear_repair_keeps_values_present():
    # An infinite value or a NaN coefficient makes the step NaN: those features keep their value.
    x = np.zeros(3)
    sum_is_one = [0, 1, 2], [1.0, 1.0, 1.0], 2, 1.0, 0
    got = Cons(3, linear=[sum_is_one]).native().repair(np.array([[INF, 2.0, 3.0]]), x)
    np.testing.assert_array_equal(got, [[INF, -INF, -INF]])
    nan_coef = [0, 1, 2], [NAN, 1.0, 1.0], 2, 1.0, 0
    got = Cons(3, linear=[nan_coef]).native().repair(np.array([[1.0, 1.0, 1.0]]), x)
    np.testing.assert_array_equal(got, [[1.0, 1.0, 1.0]])


# ---- thread-count invariance ------------------------------------------------------------------

_BATCH = r"""
import sys, numpy as np
sys.path.insert(0, sys.argv[1])
import test_constraints as t
cs = t.Cons(6, freeze=[0], ranges=[(1, -2.0, 2.0), (2, 0.0, 5.0)], monotone=[(3, 1)],
            linear=[([1, 2, 4], [1.0, 2.0, -1.0], 0, 3.0, 0), ([4, 5], [1.0, -1.0], 0, 0.0, 0),
                    ([1, 3], [0.5, 1.0], 2, 1.0, 1)],
            implications=[(0, 1.0, 5, 2.0)], one_hot=[[2, 3]], missing=[(4, 1.0, 1.0)],
            allowed=[(5, [0b10110])])
rng = np.random.default_rng(7)
rows = rng.choice([np.nan, -np.inf, 0.0, -0.0, 1.0, 2.0, 3.0], size=(20000, 6))
mask = rng.random(rows.shape) < 0.6
rows[mask] = rng.normal(0, 3, size=int(mask.sum()))
x = np.array([1.0, 0.5, 1.0, 2.0, np.nan, 3.0])
native = cs.native()
sys.stdout.buffer.write(native.check(rows, x).tobytes() + native.repair(rows, x).tobytes())
"""


def test_thread_count_does_not_change_results(tmp_path):
    here = os.path.dirname(os.path.abspath(__file__))
    outs = []
    for threads in ("1", str(max(2, os.cpu_count() or 2))):
        env = dict(os.environ, VORQEL_NUM_THREADS=threads)
        outs.append(subprocess.run([sys.executable, "-c", _BATCH, here], env=env, check=True,
                                   capture_output=True).stdout)
    assert len(outs[0]) == 20000 + 20000 * 6 * 8
    assert outs[0] == outs[1]
