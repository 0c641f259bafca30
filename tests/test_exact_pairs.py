"""Order pairs x_a <= x_b against a HiGHS MILP of the same problem.

The MILP (`milp_optimum`) is also what bench/bench_exact.py measures the solver against: one
binary per distinct split condition (which side the feature's value lies on), leaf indicators
tied to the conditions on their path, the score window, an L1 change cost through split
variables with one binary per feature carrying `lam`, bounds, frozen features and the pairs.
An open cell end is moved inward the way the solver does (the float32 step when it fits the
cell), so both optimise over the same values. The tests keep thresholds away from 0, where that
step would fall below HiGHS's feasibility tolerance.
"""

import math

import numpy as np
import pytest

highspy = pytest.importorskip("highspy")

from test_exact_oracle import (INF, TreeBuilder, assert_valid, constraints, dyadic, inward,  # noqa: E402
                               policies, random_problem, solve)


def milp_optimum(kw, x, lo_t, hi_t, sigma, weights, lam, lo=None, hi=None, frozen=(), pairs=(),
                 time_limit=None, min_step=0.0):
    """(optimal cost, row, seconds) of the problem as a MILP; cost None when infeasible."""
    feature = np.asarray(kw["feature"])
    threshold = np.asarray(kw["threshold"], np.float64)
    is_lt = np.asarray(kw["is_lt"])
    left, right = np.asarray(kw["left"]), np.asarray(kw["right"])
    value = np.asarray(kw["value"], np.float64)
    roots = np.asarray(kw["tree_roots"])
    base = float(kw["base_score"])
    n = len(x)
    lo = np.full(n, -INF) if lo is None else np.asarray(lo, np.float64)
    hi = np.full(n, INF) if hi is None else np.asarray(hi, np.float64)

    ts = {f: sorted({float(t) for g, t in zip(feature, threshold) if g == f}) for f in range(n)}
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    h.setOptionValue("mip_rel_gap", 0.0)
    h.setOptionValue("mip_abs_gap", 0.0)
    h.setOptionValue("primal_feasibility_tolerance", 1e-9)
    h.setOptionValue("mip_feasibility_tolerance", 1e-9)
    if time_limit is not None:
        h.setOptionValue("time_limit", float(time_limit))
    inf = highspy.kHighsInf

    cols_lb, cols_ub, cols_cost, integer = [], [], [], []

    def var(lb, ub, cost=0.0, is_int=False):
        cols_lb.append(lb)
        cols_ub.append(ub)
        cols_cost.append(cost)
        integer.append(is_int)
        return len(cols_lb) - 1

    rows = []  # (lower, upper, {col: coef})

    v, big = [], []
    for f in range(n):
        span = ts[f] + ([x[f]] if math.isfinite(x[f]) else [])
        span += [b for b in (lo[f], hi[f]) if math.isfinite(b)]
        L = max(lo[f], min(span, default=0.0) - 1.0)
        U = min(hi[f], max(span, default=0.0) + 1.0)
        if f in frozen:
            L = U = x[f]
        if L > U:
            return None, None, 0.0
        v.append(var(L, U))
        big.append(U - L + 1.0)
        p = var(0.0, inf, weights[f] / sigma[f])
        m = var(0.0, inf, weights[f] / sigma[f])
        d = var(0.0, 1.0, lam, True)
        rows.append((x[f], x[f], {v[f]: 1.0, p: -1.0, m: 1.0}))
        rows.append((-inf, 0.0, {p: 1.0, m: 1.0, d: -big[f]}))

    cond = {}

    def condition(node):
        f, t, lt = int(feature[node]), float(threshold[node]), int(is_lt[node])
        key = (f, t, lt)
        if key not in cond:
            k = ts[f].index(t)
            prv = ts[f][k - 1] if k > 0 else -INF
            nxt = ts[f][k + 1] if k + 1 < len(ts[f]) else INF
            # The largest value that goes left and the smallest that goes right; `min_step`
            # widens a step that HiGHS's tolerances could cross (a threshold at 0).
            t_left = min(inward(t, prv, -INF), t - min_step) if lt else t
            t_right = t if lt else max(inward(t, nxt, INF), t + min_step)
            g = var(0.0, 1.0, 0.0, True)  # 1: left
            M = big[f]
            rows.append((-inf, t_left + M, {v[f]: 1.0, g: M}))
            rows.append((t_right, inf, {v[f]: 1.0, g: M}))
            cond[key] = g
        return cond[key]

    score = {}
    const = base
    for root in roots:
        leaves = []
        stack = [(int(root), [])]
        while stack:
            node, path = stack.pop()
            if feature[node] < 0:
                leaves.append((node, path))
                continue
            g = condition(node)
            stack.append((int(right[node]), path + [(g, False)]))
            stack.append((int(left[node]), path + [(g, True)]))
        if len(leaves) == 1:
            const += float(value[leaves[0][0]])
            continue
        lams = []
        for node, path in leaves:
            lv = var(0.0, 1.0)
            lams.append(lv)
            score[lv] = score.get(lv, 0.0) + float(value[node])
            for g, go_left in path:
                if go_left:
                    rows.append((-inf, 0.0, {lv: 1.0, g: -1.0}))
                else:
                    rows.append((-inf, 1.0, {lv: 1.0, g: 1.0}))
        rows.append((1.0, 1.0, {lv: 1.0 for lv in lams}))
    rows.append((lo_t - const if math.isfinite(lo_t) else -inf,
                 hi_t - const if math.isfinite(hi_t) else inf, score))
    for a, b in pairs:
        if a != b:
            rows.append((-inf, 1e-9, {v[a]: 1.0, v[b]: -1.0}))

    nc = len(cols_lb)
    h.addVars(nc, np.array(cols_lb), np.array(cols_ub))
    h.changeColsCost(nc, np.arange(nc, dtype=np.int32), np.array(cols_cost))
    ints = [i for i in range(nc) if integer[i]]
    if ints:
        h.changeColsIntegrality(len(ints), np.array(ints, np.int32),
                                np.array([highspy.HighsVarType.kInteger] * len(ints)))
    for lo_r, hi_r, coefs in rows:
        idx = np.array(list(coefs.keys()), np.int32)
        val = np.array(list(coefs.values()), np.float64)
        h.addRow(lo_r, hi_r, len(idx), idx, val)
    h.run()
    status = h.getModelStatus()
    seconds = h.getRunTime()
    if status == highspy.HighsModelStatus.kInfeasible:
        return None, None, seconds
    assert status == highspy.HighsModelStatus.kOptimal, h.modelStatusToString(status)
    sol = np.array(h.getSolution().col_value)
    return float(h.getInfo().objective_function_value), sol[v], seconds


NONZERO = (-2, -1, -0.5, 0.5, 1, 1.5, 2, 3)


def kw_of(tb, base=0.0):
    return dict(feature=tb.feature, threshold=tb.threshold, is_lt=tb.is_lt, left=tb.left,
                right=tb.right, value=tb.value, tree_roots=tb.roots, base_score=base)


@pytest.mark.parametrize("seed", range(30))
def test_repairable_pair_matches_milp(seed):
    rng, tb, model, x, lo_t, hi_t = random_problem(4000 + seed, n_features=3, n_trees=5, thresholds=NONZERO)
    pair = (0, 1) if seed % 2 else (1, 0)
    sigma, weights = dyadic(rng, 3), dyadic(rng, 3)
    lam = 0.25
    cons = constraints(3, linear=[([pair[0], pair[1]], [1.0, -1.0], 0, 0.0)])
    # Start from a row that satisfies the pair, so the factual row is not trivially invalid.
    x[pair[1]] = max(x[pair[0]], x[pair[1]])
    s = model.raw_score_batch(x.reshape(1, -1))[0]
    lo_t, hi_t = (s + 0.25, INF) if seed % 3 else (-INF, s - 0.25)
    x_cf, dist, proof, stats = solve(model, cons, x, lo_t, hi_t, sigma, weights, lam)[:4]
    opt, row, _ = milp_optimum(kw_of(tb), x, lo_t, hi_t, sigma, weights, lam, pairs=[pair])
    if proof == "optimal":
        if opt is None:
            assert x_cf is None
        else:
            assert dist == pytest.approx(opt, rel=1e-7, abs=1e-7)
    else:
        assert proof == "heuristic" and (opt is None or stats[3] <= opt + 1e-7)
    if x_cf is not None:
        assert_valid(model, cons, x, lo_t, hi_t, x_cf)
        assert x_cf[pair[0]] - x_cf[pair[1]] <= 1e-9


@pytest.mark.parametrize("seed", range(15))
def test_chained_pairs_never_overclaim(seed):
    rng, tb, model, x, lo_t, hi_t = random_problem(5000 + seed, n_features=3, n_trees=5, thresholds=NONZERO)
    x = np.sort(x)
    s = model.raw_score_batch(x.reshape(1, -1))[0]
    lo_t, hi_t = (s + 0.25, INF) if seed % 2 else (-INF, s - 0.25)
    pairs = [(0, 1), (1, 2)]
    cons = constraints(3, linear=[([a, b], [1.0, -1.0], 0, 0.0) for a, b in pairs])
    sigma, weights = dyadic(rng, 3), dyadic(rng, 3)
    x_cf, dist, proof, stats = solve(model, cons, x, lo_t, hi_t, sigma, weights, 0.0)[:4]
    opt, _, _ = milp_optimum(kw_of(tb), x, lo_t, hi_t, sigma, weights, 0.0, pairs=pairs)
    if opt is None:
        assert x_cf is None
        return
    assert stats[3] <= opt + 1e-7
    if proof == "optimal":
        assert dist == pytest.approx(opt, rel=1e-7, abs=1e-7)
    if x_cf is not None:
        assert dist >= opt - 1e-7
        assert_valid(model, cons, x, lo_t, hi_t, x_cf)


def test_pair_the_search_cannot_repair_gives_up_the_proof():
    # f0 must reach 1 and f0 <= f1, but f1 has only its stay state and f0 an integer policy: the
    # pair can only hold between representatives the search does not try.
    tb = TreeBuilder()
    tb.stump(0, 1.0, 0.0, 1.0)
    model = tb.ensemble(2)
    cons = constraints(2, linear=[([0, 1], [1.0, -1.0], 0, 0.0)])
    x_cf, dist, proof, stats = solve(model, cons, [0.0, 0.0], 0.5, INF, [1.0, 1.0], [1.0, 1.0],
                                     0.0, pol=policies(2, codes=[1, 0]))[:4]
    opt, _, _ = milp_optimum(kw_of(tb), [0.0, 0.0], 0.5, INF, [1.0, 1.0], [1.0, 1.0], 0.0,
                             pairs=[(0, 1)])
    assert opt == pytest.approx(2.0)
    assert x_cf is None and proof == "heuristic" and stats[5] is False
    assert stats[3] == 0.0


def test_pair_repair_moves_both_features():
    # The target needs f0 >= 3; f1 sits at 1 and must follow: both end at 3.
    tb = TreeBuilder()
    tb.stump(0, 3.0, 0.0, 1.0)
    tb.stump(1, 10.0, 0.0, 0.0)
    model = tb.ensemble(2)
    cons = constraints(2, linear=[([1, 0], [-1.0, 1.0], 0, 0.0)])
    x_cf, dist, proof = solve(model, cons, [0.0, 1.0], 0.5, INF, [1.0, 1.0], [1.0, 2.0], 0.0)[:3]
    assert proof == "optimal" and list(x_cf) == [3.0, 3.0] and dist == 3.0 + 4.0


def test_categorical_pair_is_refused():
    tb = TreeBuilder()
    tb.stump(0, 1.0, 0.0, 1.0)
    kw = dict(feature=np.array(tb.feature, np.int32), threshold=np.array(tb.threshold),
              is_lt=np.array(tb.is_lt, np.uint8), missing_left=np.array(tb.missing_left, np.uint8),
              left=np.array(tb.left, np.uint32), right=np.array(tb.right, np.uint32),
              value=np.array(tb.value), tree_roots=np.array(tb.roots, np.uint32),
              base_score=0.0, link="identity", n_features=2,
              node_set=np.full(3, -1, np.int32), set_offsets=np.array([0], np.uint32),
              set_words=np.zeros(0, np.uint64), cat_idx=np.array([1], np.uint32),
              cat_card=np.array([4], np.uint32))
    import _vorqel_core as vc
    model = vc.NativeEnsemble(**kw)
    cons = constraints(2, linear=[([0, 1], [1.0, -1.0], 0, 0.0)])
    with pytest.raises(ValueError, match="not supported by the exact backend"):
        solve(model, cons, [0.0, 0.0], 0.5, INF, [1.0, 1.0], [1.0, 1.0], 0.0)
