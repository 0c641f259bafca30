"""Order pairs x_a <= x_b against a HiGHS MILP of the same problem.

The MILP (`milp_optimum`) is also what bench/bench_exact.py measures the solver against: per
feature one binary per cell of its split thresholds with the value inside the chosen cell (a
convex-hull form, no big-M on the value), leaf indicators tied to the cells on their path, the
score window, an L1 change cost through split variables with one binary per feature carrying
`lam`, bounds, frozen features and the pairs. An open cell end is moved inward the way the
solver does (the float32 step when it fits the cell), so both optimise over the same values; as
HiGHS's tolerances are about that step's size, costs are compared to 1e-5. The tests keep
thresholds away from 0, where the step is far below those tolerances.
"""

import math

import numpy as np
import pytest

highspy = pytest.importorskip("highspy")

from fixtures import constraints  # noqa: E402
from test_exact_oracle import (INF, TreeBuilder, assert_valid, dyadic, inward, policies,  # noqa: E402
                               random_problem, solve)


def feature_cells(thresholds, kinds):
    """The cells of one feature as (lo, hi, lo_open, hi_open), from its split thresholds and, per
    threshold, whether some split sends it right (x < t) and whether some sends it left."""
    cells = []
    lo, lo_open = -INF, True
    for t in thresholds:
        right, left = kinds[t]
        if left and right:  # (.., t), [t, t], (t, ..)
            cells += [(lo, t, lo_open, True), (t, t, False, False)]
            lo, lo_open = t, True
        elif right:  # (.., t), [t, ..)
            cells.append((lo, t, lo_open, True))
            lo, lo_open = t, False
        else:  # (.., t], (t, ..)
            cells.append((lo, t, lo_open, False))
            lo, lo_open = t, True
    cells.append((lo, INF, lo_open, True))
    return cells


def milp_optimum(kw, x, lo_t, hi_t, sigma, weights, lam, lo=None, hi=None, frozen=(), pairs=(),
                 time_limit=None):
    """(optimal cost, row, seconds) of the problem as a MILP; cost None when infeasible, NaN when
    the time limit stopped HiGHS."""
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

    kinds = [dict() for _ in range(n)]
    for f, t, lt in zip(feature, threshold, is_lt):
        if f >= 0:
            right_at_t, left_at_t = kinds[f].get(float(t), (False, False))
            kinds[f][float(t)] = (right_at_t or bool(lt), left_at_t or not lt)
    v, z, cells_of = [], [], []
    for f in range(n):
        L, U = (x[f], x[f]) if f in frozen else (lo[f], hi[f])
        ts = sorted(kinds[f])
        cells = feature_cells(ts, kinds[f])
        cells_of.append(cells)
        # One binary per cell and the value inside it (convex hull: no big-M on the value).
        v.append(var(-inf, inf))
        p = var(0.0, inf, weights[f] / sigma[f])
        m = var(0.0, inf, weights[f] / sigma[f])
        d = var(0.0, 1.0, lam, True)
        rows.append((x[f], x[f], {v[f]: 1.0, p: -1.0, m: 1.0}))
        zs, link = [], {v[f]: -1.0}
        for k, (a, b, a_open, b_open) in enumerate(cells):
            # The values the solver can take in the cell: open ends stepped inward as it does.
            if a_open and a > -INF:
                a = inward(a, b, INF)
            if b_open and b < INF:
                b = inward(b, a, -INF)
            a, b = max(a, L), min(b, U)
            zc = var(0.0, 1.0 if a <= b else 0.0, 0.0, True)
            zs.append(zc)
            if a > b:
                continue
            y = var(-inf, inf)
            link[y] = 1.0
            rows.append((0.0, inf, {y: 1.0, zc: -a}) if math.isfinite(a) else None)
            rows.append((-inf, 0.0, {y: 1.0, zc: -b}) if math.isfinite(b) else None)
            if not math.isfinite(a) or not math.isfinite(b):
                big = 1e6 + abs(x[f])  # an unbounded outer cell: its nearest end decides
                if not math.isfinite(a):
                    rows.append((0.0, inf, {y: 1.0, zc: big}))
                if not math.isfinite(b):
                    rows.append((-inf, 0.0, {y: 1.0, zc: -big}))
            # moving off the factual value's cell always changes the feature
            inside = (x[f] > cells[k][0] or (x[f] == cells[k][0] and not cells[k][2])) and \
                     (x[f] < cells[k][1] or (x[f] == cells[k][1] and not cells[k][3]))
            if not inside:
                rows.append((-inf, 0.0, {zc: 1.0, d: -1.0}))
        rows.append((0.0, 0.0, link))
        rows.append((1.0, 1.0, {zc: 1.0 for zc in zs}))
        # a move inside the factual cell (a pair repair) also pays lam
        span = max(abs(c) for cell in cells for c in cell[:2] if math.isfinite(c)) if ts else 0.0
        rows.append((-inf, 0.0, {p: 1.0, m: 1.0, d: -(2 * (span + abs(x[f])) + 1e3)}))
        z.append(zs)

    def goes_left(f, t, lt):
        """The cells of f whose values go left at this split."""
        return [k for k, c in enumerate(cells_of[f]) if (c[1] < t or (c[1] == t and c[3]))
                or (not lt and c[1] <= t)]

    score = {}
    const = base
    for root in roots:
        leaves, stack = [], [(int(root), [])]
        while stack:
            node, path = stack.pop()
            if feature[node] < 0:
                leaves.append((node, path))
                continue
            f = int(feature[node])
            ls = set(goes_left(f, float(threshold[node]), int(is_lt[node])))
            stack.append((int(right[node]), path + [(f, [k for k in range(len(z[f])) if k not in ls])]))
            stack.append((int(left[node]), path + [(f, sorted(ls))]))
        if len(leaves) == 1:
            const += float(value[leaves[0][0]])
            continue
        lams = []
        for node, path in leaves:
            lv = var(0.0, 1.0)
            lams.append(lv)
            score[lv] = float(value[node])
            for f, ks in path:
                row = {lv: 1.0}
                for k in ks:
                    row[z[f][k]] = row.get(z[f][k], 0.0) - 1.0
                rows.append((-inf, 0.0, row))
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
    for r in rows:
        if r is None:
            continue
        lo_r, hi_r, coefs = r
        idx = np.array(list(coefs.keys()), np.int32)
        val = np.array(list(coefs.values()), np.float64)
        h.addRow(lo_r, hi_r, len(idx), idx, val)
    h.run()
    status = h.getModelStatus()
    seconds = h.getRunTime()
    if status == highspy.HighsModelStatus.kInfeasible:
        return None, None, seconds
    if status == highspy.HighsModelStatus.kTimeLimit:
        return math.nan, None, seconds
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
            assert dist == pytest.approx(opt, rel=1e-7, abs=1e-5)
    else:
        assert proof == "heuristic" and (opt is None or stats[3] <= opt + 1e-5)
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
    assert stats[3] <= opt + 1e-5
    if proof == "optimal":
        assert dist == pytest.approx(opt, rel=1e-7, abs=1e-5)
    if x_cf is not None:
        assert dist >= opt - 1e-5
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
