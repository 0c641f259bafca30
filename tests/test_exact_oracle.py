"""Optimality of the exact solver against an independent brute force.

The brute force enumerates, per feature, the factual value, every split threshold, the value just
inside each open cell end (the float32 step inward when it fits the cell, else the float64 step),
the bound values and NaN for features that may go missing, and keeps the cheapest row that
`check`, `raw_score_batch` and the isolation model accept. With dyadic thresholds, weights and
sigmas every cost is exact, so "optimal" answers compare with ==.

The helpers here are shared by the other exact test files.
"""

import itertools
import math

import numpy as np
import pytest

import _vorqel_core as vc
import models
from fixtures import constraints

INF = math.inf

# ---- flat models ------------------------------------------------------------------------------


class TreeBuilder:
    """Accumulates trees as flat node arrays."""

    def __init__(self):
        self.feature, self.threshold, self.is_lt, self.missing_left = [], [], [], []
        self.left, self.right, self.value, self.roots = [], [], [], []

    def node(self, feature=-1, threshold=0.0, is_lt=1, missing_left=0, value=0.0):
        self.feature.append(feature)
        self.threshold.append(threshold)
        self.is_lt.append(is_lt)
        self.missing_left.append(missing_left)
        self.left.append(0)
        self.right.append(0)
        self.value.append(value)
        return len(self.feature) - 1

    def split(self, feature, threshold, left, right, is_lt=1, missing_left=0):
        n = self.node(feature, threshold, is_lt, missing_left)
        self.left[n], self.right[n] = left, right
        return n

    def leaf(self, value):
        return self.node(value=value)

    def stump(self, feature, threshold, lo_value, hi_value, is_lt=1):
        l = self.leaf(lo_value)
        r = self.leaf(hi_value)
        self.roots.append(self.split(feature, threshold, l, r, is_lt))

    def ensemble(self, n_features, base_score=0.0):
        return vc.NativeEnsemble(
            np.array(self.feature, np.int32), np.array(self.threshold, np.float64),
            np.array(self.is_lt, np.uint8), np.array(self.missing_left, np.uint8),
            np.array(self.left, np.uint32), np.array(self.right, np.uint32),
            np.array(self.value, np.float64), np.array(self.roots, np.uint32),
            float(base_score), "identity", n_features)

    def splits(self):
        """(feature, threshold) of every split node."""
        return [(f, t) for f, t in zip(self.feature, self.threshold) if f >= 0]


def random_model(rng, n_features, n_trees, depth, thresholds=(-2, -1, -0.5, 0, 0.5, 1, 1.5, 2, 3)):
    """Random trees over dyadic thresholds and leaf values; returns the builder."""
    tb = TreeBuilder()

    def grow(level):
        if level == depth or rng.random() < 0.2:
            return tb.leaf(float(rng.integers(-8, 9)) / 4)
        f = int(rng.integers(n_features))
        t = float(rng.choice(thresholds))
        l = grow(level + 1)
        r = grow(level + 1)
        return tb.split(f, t, l, r, is_lt=int(rng.integers(2)), missing_left=int(rng.integers(2)))

    for _ in range(n_trees):
        tb.roots.append(grow(0))
    return tb


def policies(n, codes=None, steps=None, anchors=None):
    codes = np.zeros(n, np.uint8) if codes is None else np.array(codes, np.uint8)
    steps = np.zeros(n) if steps is None else np.array(steps, np.float64)
    anchors = np.zeros(n) if anchors is None else np.array(anchors, np.float64)
    return codes, steps, anchors


def solve(model, cons, x, lo_t, hi_t, sigma, weights, lam, pol=None, **kw):
    pol = policies(len(x)) if pol is None else pol
    return vc.solve_exact_raw(model, cons, np.asarray(x, np.float64), lo_t, hi_t,
                              np.asarray(sigma, np.float64), np.asarray(weights, np.float64),
                              lam, *pol, **kw)


# ---- the oracle -------------------------------------------------------------------------------


def change_cost(x, rows, sigma, weights, lam, moves=None, categorical=()):
    """Cost of each row, summed left to right over features from +0.0 (as the solver sums)."""
    moves = moves or {}
    total = np.zeros(len(rows))
    for i in range(len(x)):
        v, c = x[i], rows[:, i]
        to, frm = moves.get(i, (0.0, 0.0))
        w, s = weights[i], sigma[i]
        d = np.ones_like(c) if i in categorical else np.abs(c - v)
        with np.errstate(invalid="ignore"):
            cost = (d * w) / s + lam
            cost = np.where(c == v, 0.0, cost)
            cost = np.where(np.isnan(c), (to * w) / s + lam, cost)
            if math.isnan(v):
                cost = np.where(np.isnan(c), 0.0, (frm * w) / s + lam)
        total = total + cost
    return total


def inward(t, upper_neighbour, toward):
    """The value just inside an open cell end t, toward +inf or -inf (float32 step if it fits)."""
    step32 = float(np.nextafter(np.float32(t), np.float32(toward)))
    if (t < step32 < upper_neighbour) if toward > 0 else (upper_neighbour < step32 < t):
        return step32
    return float(np.nextafter(t, toward))


def feature_candidates(x, splits, n, extra=None, missing=()):
    extra = extra or {}
    out = []
    for f in range(n):
        ts = sorted({t for g, t in splits if g == f})
        vals = {x[f]} | set(extra.get(f, ()))
        for k, t in enumerate(ts):
            nxt = ts[k + 1] if k + 1 < len(ts) else INF
            prv = ts[k - 1] if k > 0 else -INF
            vals |= {t, inward(t, nxt, INF), inward(t, prv, -INF)}
        vals = sorted(v for v in vals if not math.isnan(v))
        if f in missing or math.isnan(x[f]):
            vals.append(math.nan)
        out.append(vals)
    return out


def brute_force(model, cons, x, lo_t, hi_t, sigma, weights, lam, cands, moves=None,
                iso=None, min_total_path=None, categorical=()):
    """The least cost over the product of candidates, and one row reaching it (or None)."""
    x = np.asarray(x, np.float64)
    rows = np.array(list(itertools.product(*cands)), np.float64).reshape(-1, len(x))
    ok = cons.check(rows, x)
    score = model.raw_score_batch(rows)
    ok &= (score >= lo_t) & (score <= hi_t)
    if iso is not None:
        ok &= iso.raw_score_batch(rows) >= min_total_path
    if not ok.any():
        return None, None
    costs = change_cost(x, rows[ok], sigma, weights, lam, moves, categorical)
    j = int(np.argmin(costs))
    return float(costs[j]), rows[ok][j]


def assert_valid(model, cons, x, lo_t, hi_t, row, iso=None, min_total_path=None, library=None,
                 tol=0.0):
    """`row` meets the constraints and the target; with `library`, the model that `model` was
    flattened from scores it inside the target too, give or take `tol` (for libraries that sum
    their leaves in another order or precision)."""
    row = np.asarray(row).reshape(1, -1)
    assert cons.check(row, np.asarray(x, np.float64))[0]
    s = model.raw_score_batch(row)[0]
    assert lo_t <= s <= hi_t
    if iso is not None:
        assert iso.raw_score_batch(row)[0] >= min_total_path
    if library is not None:
        own = models.library_raw_score(library, row)[0]
        assert lo_t - tol <= own <= hi_t + tol, (row, s, own)


def dyadic(rng, n, choices=(0.5, 1.0, 2.0, 4.0)):
    return np.array([float(rng.choice(choices)) for _ in range(n)])


def random_problem(seed, n_features=3, n_trees=4, depth=3, **kw):
    """A small random model, a factual row and a target on the other side of its score."""
    rng = np.random.default_rng(seed)
    tb = random_model(rng, n_features, n_trees, depth, **kw)
    model = tb.ensemble(n_features)
    x = np.array([float(rng.integers(-8, 13)) / 4 for _ in range(n_features)])
    s = model.raw_score_batch(x.reshape(1, -1))[0]
    lo_t, hi_t = (s + 0.25, INF) if rng.random() < 0.5 else (-INF, s - 0.25)
    return rng, tb, model, x, lo_t, hi_t


# ---- tests ------------------------------------------------------------------------------------


@pytest.mark.parametrize("seed", range(60))
def test_optimal_matches_brute_force(seed):
    rng, tb, model, x, lo_t, hi_t = random_problem(seed, n_features=3 + seed % 2)
    n = len(x)
    sigma, weights = dyadic(rng, n), dyadic(rng, n)
    lam = float(rng.choice([0.0, 0.25]))
    # A few constraints: sometimes a frozen feature, a monotone one, a range.
    freeze = [0] if seed % 3 == 0 else []
    mono = [(1, int(rng.choice([0, 1])))] if seed % 4 == 1 else []
    ranges = [(n - 1, -1.0, 2.5)] if seed % 5 == 2 else []
    cons = constraints(n, freeze=freeze, mono=mono, ranges=ranges)
    extra = {r[0]: [r[1], r[2]] for r in ranges}

    x_cf, dist, proof, stats, snapped, trace = solve(model, cons, x, lo_t, hi_t, sigma, weights,
                                                     lam)
    best, _ = brute_force(model, cons, x, lo_t, hi_t, sigma, weights, lam,
                          feature_candidates(x, tb.splits(), n, extra))
    assert proof == "optimal"
    assert stats[5] is True
    if best is None:
        assert x_cf is None and dist is None
        assert stats[3] == INF
        return
    assert dist == best
    assert stats[3] == dist  # gap 0: the proven bound is the cost itself
    assert_valid(model, cons, x, lo_t, hi_t, x_cf)
    assert change_cost(x, x_cf.reshape(1, -1), sigma, weights, lam)[0] == dist


@pytest.mark.parametrize("seed", range(25))
def test_missing_moves_and_isolation_match_brute_force(seed):
    rng, tb, model, x, lo_t, hi_t = random_problem(1000 + seed)
    n = len(x)
    iso_tb = random_model(rng, n, 2, 2)
    iso = iso_tb.ensemble(n)
    min_total_path = float(np.median(iso_tb.value))
    if seed % 2:
        x[0] = math.nan
    moves = {0: (1.0, 2.0)}
    cons = constraints(n, missing=[(0, 1.0, 2.0)])
    sigma, weights = dyadic(rng, n), dyadic(rng, n)
    res = solve(model, cons, x, lo_t, hi_t, sigma, weights, 0.5, if_ensemble=iso,
                min_total_path=min_total_path)
    x_cf, dist, proof = res[:3]
    splits = tb.splits() + iso_tb.splits()
    best, _ = brute_force(model, cons, x, lo_t, hi_t, sigma, weights, 0.5,
                          feature_candidates(x, splits, n, missing=(0,)), moves, iso,
                          min_total_path)
    assert proof == "optimal"
    if best is None:
        assert x_cf is None
    else:
        assert dist == best
        assert_valid(model, cons, x, lo_t, hi_t, x_cf, iso, min_total_path)


@pytest.mark.parametrize("seed", range(20))
def test_integer_policy_matches_integer_brute_force(seed):
    rng, tb, model, x, lo_t, hi_t = random_problem(2000 + seed)
    n = len(x)
    sigma, weights = dyadic(rng, n), dyadic(rng, n)
    cons = constraints(n)
    res = solve(model, cons, x, lo_t, hi_t, sigma, weights, 0.0,
                pol=policies(n, codes=[1] * n))
    x_cf, dist, proof, _, snapped, _ = res
    ints = [sorted({x[f]} | set(float(v) for v in range(-5, 6))) for f in range(n)]
    best, _ = brute_force(model, cons, x, lo_t, hi_t, sigma, weights, 0.0, ints)
    assert proof == "optimal"
    if best is None:
        assert x_cf is None
        return
    assert dist == best
    for g in snapped:
        assert x_cf[g] != x[g] and x_cf[g] == math.floor(x_cf[g])


@pytest.mark.parametrize("seed", range(20))
def test_gap_answer_is_within_its_factor(seed):
    rng, tb, model, x, lo_t, hi_t = random_problem(3000 + seed, n_features=4, n_trees=6)
    n = len(x)
    sigma, weights = dyadic(rng, n), dyadic(rng, n)
    cons = constraints(n)
    gap = 0.5
    x_cf, dist, proof, stats, _, _ = solve(model, cons, x, lo_t, hi_t, sigma, weights, 0.25,
                                           gap=gap)
    best, _ = brute_force(model, cons, x, lo_t, hi_t, sigma, weights, 0.25,
                          feature_candidates(x, tb.splits(), n))
    assert proof in ("optimal", "optimal_within_gap")
    assert stats[4] == gap
    if best is None:
        assert x_cf is None
        return
    assert best <= dist <= (1 + gap) * best
    assert stats[3] <= best
    assert stats[3] == dist / (1 + gap)


def test_real_forest_matches_brute_force():
    from sklearn.datasets import load_iris
    from sklearn.ensemble import RandomForestClassifier

    X, y = load_iris(return_X_y=True)
    X = np.ascontiguousarray(X[:, :3])
    clf = RandomForestClassifier(n_estimators=3, max_depth=3, random_state=0).fit(X, y == 2)
    kw = models.flatten_sklearn_random_forest(clf)
    model = vc.NativeEnsemble(**kw)
    splits = [(int(f), float(t)) for f, t in zip(kw["feature"], kw["threshold"]) if f >= 0]
    ref = clf.predict_proba(X)[:, 1]
    np.testing.assert_allclose(model.raw_score_batch(X), ref, rtol=1e-12, atol=1e-12)
    cons = constraints(3, freeze=[0])
    sigma, weights = np.ones(3), np.ones(3)
    for row in X[::15]:
        s = model.raw_score_batch(row.reshape(1, -1))[0]
        lo_t, hi_t = (0.5, INF) if s < 0.5 else (-INF, 0.4999)
        x_cf, dist, proof = solve(model, cons, row, lo_t, hi_t, sigma, weights, 0.0)[:3]
        best, _ = brute_force(model, cons, row, lo_t, hi_t, sigma, weights, 0.0,
                              feature_candidates(row, splits, 3))
        assert proof == "optimal"
        if best is None:
            assert x_cf is None
        else:
            assert dist == pytest.approx(best, rel=1e-12, abs=0)
            assert_valid(model, cons, row, lo_t, hi_t, x_cf, library=clf, tol=1e-12)


def test_counterfactual_at_a_threshold_float32_rounds_past_flips_the_model():
    # scikit-learn splits float32(0.1) from float32(0.2) at their float64 midpoint
    # t = 0.15000000223517418, and casts x = t up past t: the model sends t right.
    from sklearn.ensemble import GradientBoostingRegressor

    X = np.array([[0.1], [0.2]], np.float32).astype(np.float64)
    gb = GradientBoostingRegressor(n_estimators=1, max_depth=1, learning_rate=1.0).fit(X, [-1, 1])
    assert gb.estimators_[0, 0].tree_.threshold[0] == 0.15000000223517418
    model = vc.NativeEnsemble(**models.flatten_sklearn_gradient_boosting(gb, X))
    cons = constraints(1)
    for row, (lo_t, hi_t) in ((X[1], (-INF, 0.0)), (X[0], (0.0, INF))):
        x_cf, _, proof = solve(model, cons, row, lo_t, hi_t, np.ones(1), np.ones(1), 0.0)[:3]
        assert proof == "optimal"
        assert_valid(model, cons, row, lo_t, hi_t, x_cf, library=gb)


def _real_models():
    from sklearn.datasets import load_breast_cancer
    from sklearn.ensemble import GradientBoostingClassifier

    X, y = load_breast_cancer(return_X_y=True)
    X = np.ascontiguousarray(X[:, [0, 1, 7]].astype(np.float32).astype(np.float64))
    gb = GradientBoostingClassifier(n_estimators=6, max_depth=2, random_state=0).fit(X, y)
    out = [("sklearn-gb", X, models.flatten_sklearn_gradient_boosting(gb, X), gb, 0.0)]
    try:
        import xgboost as xgb
    except ImportError:
        return out
    booster = xgb.train(dict(max_depth=2, eta=0.5, objective="binary:logistic", nthread=1,
                             seed=0), xgb.DMatrix(X, label=y), num_boost_round=6)
    out.append(("xgboost", X, models.flatten_xgboost(booster), booster, 1e-5))  # float32 sums
    return out


@pytest.mark.parametrize("which", [0, 1])
def test_real_boosted_models_match_brute_force(which):
    cases = _real_models()
    if which >= len(cases):
        pytest.skip("xgboost is not installed")
    name, X, kw, library, tol = cases[which]
    model = vc.NativeEnsemble(**kw)
    splits = [(int(f), float(t)) for f, t in zip(kw["feature"], kw["threshold"]) if f >= 0]
    sigma, weights = X.std(axis=0), np.ones(3)
    cons = constraints(3, ranges=[(2, X[:, 2].min(), X[:, 2].max())], mono=[(1, 0)])
    extra = {2: [X[:, 2].min(), X[:, 2].max()]}
    scores = model.raw_score_batch(X)
    for r in np.flatnonzero(scores < 0)[::20]:
        row = X[r]
        x_cf, dist, proof = solve(model, cons, row, 0.0, INF, sigma, weights, 0.1)[:3]
        best, _ = brute_force(model, cons, row, 0.0, INF, sigma, weights, 0.1,
                              feature_candidates(row, splits, 3, extra))
        assert proof == "optimal", name
        if best is None:
            assert x_cf is None
        else:
            assert dist == pytest.approx(best, rel=1e-12, abs=0), name
            assert_valid(model, cons, row, 0.0, INF, x_cf, library=library, tol=tol)
