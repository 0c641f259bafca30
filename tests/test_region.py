"""compute_region_raw: regions grown around exact counterfactuals are certified.

The oracle scores rows of the returned box with raw_score_batch: per open numeric feature its
two ends, every split threshold inside it with its two float neighbours, and values drawn
inside; per open categorical feature every grown code; every other feature at x_cf. Scores are
constant between thresholds, so for small models the full product of these values is an
enumeration of the box; for larger ones rows are drawn from the product. Linear constraints
are tested at the two extreme corners of the box.

The helpers here are shared by the other region test files.
"""

import itertools
import math
import signal

import numpy as np
import pytest

import _vorqel_core as vc
from fixtures import Stop, call_with_signal_pending, constraints, raising_handler
from models import _Forest, library_raw_score
from test_exact_oracle import INF, TreeBuilder, random_model, solve

KEYS = ["lo", "hi", "grown_offsets", "grown_members", "maximal_lo", "maximal_hi", "maximal_cat",
        "used_lo", "used_hi", "used_cat", "witness_features", "witness_sides", "witness_points"]


def u32(v):
    return np.array(v, np.uint32)


def flat_blocks(blocks_per_feature):
    """The three flat arrays of candidate blocks, one list of blocks per open feature."""
    feat, block, members = [0], [0], []
    for blocks in blocks_per_feature:
        for b in blocks:
            members += list(b)
            block.append(len(members))
        feat.append(len(block) - 1)
    return u32(feat), u32(block), u32(members)


def grow(model, cons, x_cf, lo_t, hi_t, open_set, lo_b=None, hi_b=None, md=(), cat_open=None,
         blocks=None, iso=None, min_total_path=None, **kw):
    n = len(x_cf)
    lo_b = np.full(n, -INF) if lo_b is None else np.asarray(lo_b, np.float64)
    hi_b = np.full(n, INF) if hi_b is None else np.asarray(hi_b, np.float64)
    args = dict(kw)
    if iso is not None:
        args.update(if_ensemble=iso[0], if_missing_defined=iso[1], min_total_path=min_total_path)
    if cat_open is not None:
        f, b, m = flat_blocks(blocks)
        args.update(cat_open=u32(cat_open), cat_feat_offsets=f, cat_block_offsets=b,
                    cat_members=m)
    return vc.compute_region_raw(model, np.asarray(md, np.uint8), cons,
                                 np.asarray(x_cf, np.float64), lo_t, hi_t,
                                 lo_b, hi_b, u32(open_set), **args)


def ones_for(tb):
    return np.ones(len(tb.feature), np.uint8)


def grown_sets(res):
    off = res["grown_offsets"]
    return [list(res["grown_members"][off[i]:off[i + 1]]) for i in range(len(off) - 1)]


def probe_values(lo, hi, thresholds, rng, draws=6):
    if lo == hi:
        return [lo]
    vals = {lo, hi}
    for t in thresholds:
        for v in (np.nextafter(t, -INF), t, np.nextafter(t, INF)):
            if lo <= v <= hi:
                vals.add(float(v))
    a = -1e300 if math.isinf(lo) else lo
    b = 1e300 if math.isinf(hi) else hi
    vals |= {float(v) for v in rng.uniform(a, b, draws)}
    # float32 values too: the ends of open cells are nudged onto them.
    near = [v for v in rng.uniform(a, b, draws) if abs(v) < 3e38]
    vals |= {float(np.float32(v)) for v in near if lo <= np.float32(v) <= hi}
    return sorted(vals)


def box_rows(res, x_cf, open_set, cat_open, splits, rng, limit=20000):
    """Rows of the box: the whole product of probe values, or `limit` rows drawn from it."""
    values = [[float(v)] for v in x_cf]
    for f in open_set:
        ts = sorted({t for g, t in splits if g == f})
        values[f] = probe_values(float(res["lo"][f]), float(res["hi"][f]), ts, rng)
    for k, f in enumerate(cat_open or []):
        values[f] = [float(c) for c in grown_sets(res)[k]]
    size = math.prod(len(v) for v in values)
    if size <= limit:
        return np.array(list(itertools.product(*values)), np.float64).reshape(-1, len(x_cf))
    cols = [rng.choice(np.array(v), limit) for v in values]
    return np.column_stack(cols)


def linear_sums(rows, linear):
    """Per linear constraint, the row sums as check_row forms them (left to right)."""
    out = []
    for idx, coefs, op, rhs, *_ in linear:
        s = np.zeros(len(rows))
        for i, c in zip(idx, coefs):
            s = s + c * rows[:, i]
        out.append((s, op, rhs))
    return out


def linear_ok(rows, linear):
    ok = np.ones(len(rows), bool)
    for s, op, rhs in linear_sums(rows, linear):
        if op == 0:
            ok &= s <= rhs + 1e-9
        elif op == 1:
            ok &= s >= rhs - 1e-9
        else:
            ok &= np.abs(s - rhs) <= 1e-9
    return ok


def corners(res, x_cf, linear):
    """Per linear constraint, its maximising and minimising corner of the box."""
    out = []
    for idx, coefs, *_ in linear:
        hi_c, lo_c = np.array(x_cf, np.float64), np.array(x_cf, np.float64)
        for i, c in zip(idx, coefs):
            hi_c[i] = res["hi"][i] if c > 0 else res["lo"][i]
            lo_c[i] = res["lo"][i] if c > 0 else res["hi"][i]
        out += [hi_c, lo_c]
    return np.array(out).reshape(-1, len(x_cf))


def assert_certified(res, model, x_cf, lo_t, hi_t, open_set, splits, rng, cat_open=None,
                     iso=None, min_total_path=0.0, linear=(), library=None):
    """The box holds x_cf and keeps every row drawn from it inside the target; `library`, the
    model the ensemble was flattened from, must score those rows as the ensemble does."""
    x_cf = np.asarray(x_cf, np.float64)
    assert list(res) == KEYS
    lo, hi = res["lo"], res["hi"]
    assert np.all(lo <= x_cf) and np.all(x_cf <= hi)
    fixed = [j for j in range(len(x_cf)) if j not in open_set]
    assert np.array_equal(lo[fixed], x_cf[fixed]) and np.array_equal(hi[fixed], x_cf[fixed])
    rows = box_rows(res, x_cf, open_set, cat_open, splits, rng)
    s = model.raw_score_batch(rows)
    bad = ~((s >= lo_t) & (s <= hi_t))
    assert not bad.any(), (rows[bad][:3], s[bad][:3])
    if library is not None:
        np.testing.assert_array_equal(library_raw_score(library, rows), s)
    if iso is not None:
        p = iso[0].raw_score_batch(rows)
        assert np.all(p >= min_total_path), rows[p < min_total_path][:3]
    if linear:
        assert linear_ok(corners(res, x_cf, linear), linear).all()
        assert linear_ok(rows, linear).all()


def assert_witnesses(res, model, x_cf, lo_t, hi_t, lo_b, hi_b, splits, cat_open=(),
                     iso=None, min_total_path=0.0, linear=(), library=None):
    """Each witness lies just past its face (or in its block) and leaves the target; `library`
    scores it as the ensemble does."""
    n = len(x_cf)
    lo, hi = res["lo"], res["hi"]
    points = res["witness_points"].reshape(-1, n)
    feats, sides = res["witness_features"], res["witness_sides"]
    assert len(points) == len(feats) == len(sides)
    sets = grown_sets(res)
    for f, side, p in zip(feats, sides, points):
        f = int(f)
        for j in range(n):
            if j == f:
                continue
            if j in cat_open:
                assert p[j] in sets[list(cat_open).index(j)]
            else:
                assert lo[j] <= p[j] <= hi[j] or (math.isnan(p[j]) and math.isnan(x_cf[j]))
        if side == 1:
            assert hi[f] < p[f] <= hi_b[f]
            assert res["maximal_hi"][f] == 1
        elif side == 0:
            assert lo_b[f] <= p[f] < lo[f]
            assert res["maximal_lo"][f] == 1
        else:
            assert side == 2 and f in cat_open
        row = p.reshape(1, -1)
        s = model.raw_score_batch(row)[0]
        if library is not None:
            assert library_raw_score(library, row)[0] == s, (f, side, p)
        leaves = not (lo_t <= s <= hi_t)
        if iso is not None:
            leaves |= not (iso[0].raw_score_batch(row)[0] >= min_total_path)
        if linear:
            leaves |= not linear_ok(row, linear)[0]
        assert leaves, (f, side, p, s)
    # A face flagged maximal without a witness has no further cell inside its bounds.
    for f in range(n):
        if res["maximal_hi"][f] and not any((feats == f) & (sides == 1)):
            assert not any(hi[f] < t < hi_b[f] for g, t in splits if g == f) or hi[f] == INF
        if res["maximal_lo"][f] and not any((feats == f) & (sides == 0)):
            assert not any(lo_b[f] < t < lo[f] for g, t in splits if g == f) or lo[f] == -INF


def exact_counterfactual(seed, n_features=3, n_trees=4, depth=3):
    """A small random model and a counterfactual of a random row from the exact solver."""
    rng = np.random.default_rng(seed)
    tb = random_model(rng, n_features, n_trees, depth)
    model = tb.ensemble(n_features)
    x = np.array([float(rng.integers(-8, 13)) / 4 for _ in range(n_features)])
    s = model.raw_score_batch(x.reshape(1, -1))[0]
    lo_t, hi_t = (s + 0.25, INF) if rng.random() < 0.5 else (-INF, s - 0.25)
    cons = constraints(n_features)
    x_cf = solve(model, cons, x, lo_t, hi_t, np.ones(n_features), np.ones(n_features), 0.0)[0]
    return rng, tb, model, cons, x, x_cf, lo_t, hi_t


@pytest.mark.parametrize("maximal", [False, True])
@pytest.mark.parametrize("seed", range(30))
def test_region_around_an_exact_counterfactual_is_certified(seed, maximal):
    rng, tb, model, cons, x, x_cf, lo_t, hi_t = exact_counterfactual(seed)
    if x_cf is None:
        pytest.skip("no counterfactual for this draw")
    n = len(x)
    open_set = [j for j in range(n) if rng.random() < 0.8] or [0]
    lo_b = np.array([x_cf[j] - float(rng.integers(0, 12)) / 4 for j in range(n)])
    hi_b = np.array([x_cf[j] + float(rng.integers(0, 12)) / 4 for j in range(n)])
    if seed % 3 == 0:
        lo_b[:], hi_b[:] = -INF, INF
    res = grow(model, cons, x_cf, lo_t, hi_t, open_set, lo_b, hi_b, ones_for(tb), maximal=maximal,
               budget=5000)
    assert_certified(res, model, x_cf, lo_t, hi_t, open_set, tb.splits(), rng)
    assert np.all(res["lo"] >= np.minimum(lo_b, x_cf))
    assert np.all(res["hi"] <= np.maximum(hi_b, x_cf))
    assert np.all(res["used_lo"] <= 5000) and np.all(res["used_hi"] <= 5000)
    if not maximal:
        for k in ("maximal_lo", "maximal_hi", "used_lo", "used_hi", "witness_features"):
            assert not res[k].any()
        return
    assert_witnesses(res, model, x_cf, lo_t, hi_t, lo_b, hi_b, tb.splits())


@pytest.mark.parametrize("seed", range(12))
def test_isolation_and_linear_constraints_hold_over_the_region(seed):
    rng, tb, model, _, x, x_cf, lo_t, hi_t = exact_counterfactual(500 + seed)
    if x_cf is None:
        pytest.skip("no counterfactual for this draw")
    n = len(x)
    iso_tb = random_model(rng, n, 2, 2)
    iso = iso_tb.ensemble(n)
    min_path = float(iso.raw_score_batch(x_cf.reshape(1, -1))[0]) - float(rng.integers(0, 3))
    # x0 + x1 <= (x_cf0 + x_cf1) + slack: satisfied at x_cf, binding somewhere in the box.
    linear = [([0, 1], [1.0, 1.0], 0, float(x_cf[0] + x_cf[1]) + float(rng.integers(0, 4)) / 2)]
    cons = constraints(n, linear=linear)
    maximal = seed % 2 == 1
    res = grow(model, cons, x_cf, lo_t, hi_t, list(range(n)), md=ones_for(tb),
               iso=(iso, ones_for(iso_tb)), min_total_path=min_path, maximal=maximal, budget=3000)
    splits = tb.splits() + iso_tb.splits()
    assert_certified(res, model, x_cf, lo_t, hi_t, list(range(n)), splits, rng,
                     iso=(iso, None), min_total_path=min_path, linear=linear)
    if maximal:
        assert_witnesses(res, model, x_cf, lo_t, hi_t, np.full(n, -INF), np.full(n, INF),
                         splits, iso=(iso, None), min_total_path=min_path, linear=linear)


def categorical_model(rng, n_trees=5, card=6):
    """Features 0, 1 numeric, feature 2 categorical with `card` codes; a flat _Forest."""
    forest = _Forest(3)
    forest.cardinality[2] = card

    def node(depth):
        if depth == 0 or rng.random() < 0.2:
            return forest.add(value=float(rng.integers(-8, 9)) / 4)
        f = int(rng.integers(3))
        if f == 2:
            codes = [c for c in range(card) if rng.random() < 0.5] or [0]
            p = forest.add(feature=2, codes=codes)
        else:
            p = forest.add(feature=f, threshold=float(rng.choice([-1, 0, 0.5, 1, 2])),
                           is_lt=bool(rng.integers(2)))
        l = node(depth - 1)
        r = node(depth - 1)
        forest.link(p, l, r)
        return p

    for _ in range(n_trees):
        forest.new_tree()
        node(3)
    kw = forest.arrays(0.0)
    splits = [(f, t) for f, t, s in zip(forest.feature, forest.threshold, forest.node_set)
              if f >= 0 and s < 0]
    return vc.NativeEnsemble(**kw), len(forest.feature), splits


@pytest.mark.parametrize("seed", range(16))
def test_grown_category_sets_are_certified(seed):
    rng = np.random.default_rng(7000 + seed)
    model, n_nodes, splits = categorical_model(rng)
    x = np.array([float(rng.integers(-4, 9)) / 4, float(rng.integers(-4, 9)) / 4,
                  float(rng.integers(6))])
    s = model.raw_score_batch(x.reshape(1, -1))[0]
    lo_t, hi_t = s - float(rng.integers(0, 4)) / 4, s + float(rng.integers(0, 4)) / 4
    codes = [c for c in range(6) if c != int(x[2])]
    rng.shuffle(codes)
    blocks = [codes[:2], codes[2:3], codes[3:]]
    cons = constraints(3)
    maximal = seed % 2 == 0
    res = grow(model, cons, x, lo_t, hi_t, [0, 1], md=np.ones(n_nodes, np.uint8), cat_open=[2],
               blocks=[blocks], maximal=maximal, budget=2000)
    grown = grown_sets(res)[0]
    assert grown == sorted(grown) and int(x[2]) in grown
    assert set(grown) <= set(codes) | {int(x[2])}
    assert_certified(res, model, x, lo_t, hi_t, [0, 1], splits, rng, cat_open=[2])
    if maximal:
        assert_witnesses(res, model, x, lo_t, hi_t, np.full(3, -INF), np.full(3, INF), splits,
                         cat_open=[2])
        if res["maximal_cat"][0]:
            # Every block is inside the grown set or refuted by a witness of its own.
            refuted = res["witness_points"].reshape(-1, 3)[res["witness_sides"] == 2]
            for b in blocks:
                assert set(b) <= set(grown) or any(p[2] in b for p in refuted)


def test_real_model_region_is_certified():
    from sklearn.datasets import load_diabetes
    from sklearn.ensemble import GradientBoostingRegressor

    from models import flatten_sklearn_gradient_boosting

    X, y = load_diabetes(return_X_y=True)
    X = np.ascontiguousarray(X[:, :5])
    gb = GradientBoostingRegressor(n_estimators=25, max_depth=3, random_state=0).fit(X, y)
    kw = flatten_sklearn_gradient_boosting(gb, X)
    model = vc.NativeEnsemble(**kw)
    splits = [(int(f), float(t)) for f, t in zip(kw["feature"], kw["threshold"]) if f >= 0]
    rng = np.random.default_rng(3)
    n = X.shape[1]
    cons = constraints(n)
    for i in (0, 7, 19):
        x = X[i]
        s = model.raw_score_batch(x.reshape(1, -1))[0]
        lo_t, hi_t = s + 15.0, INF
        sigma = X.std(axis=0)
        x_cf = solve(model, cons, x, lo_t, hi_t, sigma, np.ones(n), 0.0, time_budget_s=30.0)[0]
        assert x_cf is not None
        lo_b, hi_b = X.min(axis=0), X.max(axis=0)
        lo_b, hi_b = np.minimum(lo_b, x_cf), np.maximum(hi_b, x_cf)
        for maximal in (False, True):
            res = grow(model, cons, x_cf, lo_t, hi_t, list(range(n)), lo_b, hi_b,
                       np.ones(len(kw["feature"]), np.uint8), maximal=maximal, budget=2000)
            assert_certified(res, model, x_cf, lo_t, hi_t, list(range(n)), splits, rng,
                             library=gb)
            assert np.any(res["hi"] > res["lo"])  # the region is more than the point
            if maximal:
                assert_witnesses(res, model, x_cf, lo_t, hi_t, lo_b, hi_b, splits, library=gb)


def stump(threshold=1.0, low=0.0, high=5.0):
    tb = TreeBuilder()
    tb.stump(0, threshold, low, high)
    return tb, tb.ensemble(1)


def test_a_refuted_face_leaves_its_witness_and_a_bound_face_none():
    tb, model = stump()
    res = grow(model, constraints(1), [0.0], -1.0, 1.0, [0], md=ones_for(tb), maximal=True)
    assert res["hi"][0] == np.nextafter(np.float32(1.0), np.float32(0.0))
    assert res["lo"][0] == -INF
    assert list(res["maximal_hi"]) == [1] and list(res["maximal_lo"]) == [1]
    assert list(res["witness_features"]) == [0] and list(res["witness_sides"]) == [1]
    assert list(res["witness_points"]) == [1.0]
    assert list(res["used_hi"]) == [1] and list(res["used_lo"]) == [0]
    # Plain mode stops at the same place, with nothing to show for it.
    plain = grow(model, constraints(1), [0.0], -1.0, 1.0, [0], md=ones_for(tb))
    assert plain["hi"][0] == res["hi"][0] and not plain["witness_features"].size
    assert not plain["maximal_hi"].any()


def test_linear_witness_takes_the_tentative_corner():
    tb = TreeBuilder()
    tb.stump(0, 2.0, 0.0, 0.0)
    tb.stump(1, 2.0, 0.0, 0.0)
    model = tb.ensemble(2)
    linear = [([0, 1], [1.0, 1.0], 0, 1.0)]
    res = grow(model, constraints(2, linear=linear), [0.5, 0.5], -1.0, 1.0, [0, 1],
               md=ones_for(tb), maximal=True)
    feats, sides = list(res["witness_features"]), list(res["witness_sides"])
    assert (feats[0], sides[0]) == (0, 1)
    below_two = float(np.nextafter(np.float32(2.0), np.float32(0.0)))
    assert list(res["witness_points"][:2]) == [below_two, 0.5]
    assert res["maximal_hi"][0] == 1
    assert_certified(res, model, [0.5, 0.5], -1.0, 1.0, [0, 1], tb.splits(),
                     np.random.default_rng(0), linear=linear)


@pytest.mark.parametrize("budget, used, flag", [(0, 0, 0), (1, 1, 1), (100000, 1, 1)])
def test_budget_caps_the_slab_nodes_of_a_face(budget, used, flag):
    tb, model = stump()
    res = grow(model, constraints(1), [0.0], -1.0, 1.0, [0], md=ones_for(tb), maximal=True,
               budget=budget)
    assert list(res["used_hi"]) == [used]
    assert list(res["maximal_hi"]) == [flag]
    assert len(res["witness_features"]) == flag


def test_budget_is_spent_across_the_steps_of_one_face():
    # Two complementary staircases over 64 cells sum to 1 in every cell, so each step past the
    # first cell fails the box-wide test and is certified by a one-node slab, until the face's
    # budget is spent; the face then stops undecided.
    tb = TreeBuilder()
    staircase(tb, 0, 64, 0)
    staircase(tb, 0, 64, 1)
    model = tb.ensemble(1)
    res = grow(model, constraints(1), [0.5], 1.0, 1.0, [0], md=ones_for(tb), maximal=True,
               budget=10)
    assert list(res["used_hi"]) == [10] and list(res["maximal_hi"]) == [0]
    assert res["hi"][0] == float(np.nextafter(np.float32(11.0), np.float32(0.0)))
    assert list(res["used_lo"]) == [0] and list(res["maximal_lo"]) == [1]
    assert res["lo"][0] == -INF and res["witness_features"].size == 0
    full = grow(model, constraints(1), [0.5], 1.0, 1.0, [0], md=ones_for(tb), maximal=True)
    assert full["hi"][0] == INF and list(full["used_hi"]) == [63]


@pytest.mark.parametrize("maximal", [False, True])
@pytest.mark.parametrize("low, high", [(1.0, float(np.nextafter(1.0, 2.0))), (0.0, 5e-324)])
def test_a_cell_between_adjacent_doubles_is_passed_over(low, high, maximal):
    # x <= low and x < high leave the cell (low, high), which holds no double.
    tb = TreeBuilder()
    tb.stump(0, low, 0.0, 1.0, is_lt=0)
    tb.stump(0, high, 0.0, 1.0, is_lt=1)
    model = tb.ensemble(1)
    res = grow(model, constraints(1), [3.0], -10.0, 10.0, [0], md=ones_for(tb), maximal=maximal)
    assert (res["lo"][0], res["hi"][0]) == (-INF, INF)
    # Scoring 0 up to `low` and 2 from `high` on, the low face stops on `high`.
    res = grow(model, constraints(1), [3.0], 1.0, 10.0, [0], md=ones_for(tb), maximal=maximal)
    assert (res["lo"][0], res["hi"][0]) == (high, INF)
    assert_certified(res, model, [3.0], 1.0, 10.0, [0], tb.splits(), np.random.default_rng(0))
    if maximal:
        assert list(res["witness_points"]) == [low] and list(res["maximal_lo"]) == [1]
        assert_witnesses(res, model, [3.0], 1.0, 10.0, [-INF], [INF], tb.splits())


F32_MAX = float(np.finfo(np.float32).max)


@pytest.mark.parametrize("threshold, is_lt", [(INF, 0), (INF, 1), (-INF, 0), (-INF, 1)])
def test_an_infinite_threshold_leaves_no_value_out_of_the_box(threshold, is_lt):
    # x0's split decides nothing, but its infinite threshold leaves an empty first or last cell
    # to pass over, or (x < +inf, x <= -inf) sends the infinity to a cell of its own; either way
    # x0 spans every value, and the slab that stops x1's high face spans all of x0.
    tb = TreeBuilder()
    tb.stump(0, threshold, 0.0, 0.0, is_lt=is_lt)
    tb.stump(1, 0.0, 0.0, 5.0)
    model = tb.ensemble(2)
    res = grow(model, constraints(2), [0.0, -1.0], -1.0, 1.0, [0, 1], md=ones_for(tb),
               maximal=True)
    assert list(res["lo"]) == [-INF, -INF] and list(res["hi"]) == [INF, res["hi"][1]]
    assert list(res["witness_features"]) == [1] and res["witness_points"][1] == 0.0
    assert_witnesses(res, model, [0.0, -1.0], -1.0, 1.0, [-INF] * 2, [INF] * 2, tb.splits())


@pytest.mark.parametrize("maximal", [False, True])
@pytest.mark.parametrize("threshold, is_lt, lo, hi", [
    (INF, 1, -INF, F32_MAX), (INF, 0, -INF, INF), (-INF, 0, -F32_MAX, INF), (-INF, 1, -INF, INF)])
def test_a_box_holds_an_infinite_end_only_where_its_cell_does(threshold, is_lt, lo, hi, maximal):
    # Finite values score 1, the target; the infinity scores 0 where the split sends it apart
    # (x < +inf, x <= -inf): the box ends on the last float32 before it, and in maximal mode the
    # infinity itself is the witness. Under x <= +inf and x < -inf the infinity goes with the
    # finite values, and the box reaches it.
    tb = TreeBuilder()
    low, high = (1.0, 0.0) if threshold > 0 else (0.0, 1.0)
    tb.stump(0, threshold, low, high, is_lt=is_lt)
    model = tb.ensemble(1)
    res = grow(model, constraints(1), [0.0], 1.0, 1.0, [0], md=ones_for(tb), maximal=maximal)
    assert (res["lo"][0], res["hi"][0]) == (lo, hi)
    assert list(res["maximal_lo"]) == list(res["maximal_hi"]) == [int(maximal)]
    apart = (threshold, is_lt) in ((INF, 1), (-INF, 0))
    assert list(res["witness_points"]) == ([threshold] if maximal and apart else [])
    assert_certified(res, model, [0.0], 1.0, 1.0, [0], tb.splits(), np.random.default_rng(2))
    assert_witnesses(res, model, [0.0], 1.0, 1.0, [-INF], [INF], tb.splits())


ABOVE_ONE = float(np.nextafter(1.0, 2.0))
ABOVE_ONE_F32 = float(np.nextafter(np.float32(1.0), np.float32(2.0)))
BELOW_TWO = float(np.nextafter(np.float32(2.0), np.float32(0.0)))


def just_past(face, up, thresholds):
    """Values just past a face, into the next cell: the first threshold at or beyond it and the
    double after that threshold (an infinity stands for one past the last threshold)."""
    away = INF if up else -INF
    ts = [t for t in [*thresholds, away] if (t >= face if up else t <= face)]
    t = min(ts) if up else max(ts)
    return [float(np.nextafter(t, away))] + ([t] if t != face else [])


@pytest.mark.parametrize("maximal", [False, True])
@pytest.mark.parametrize("sign, is_lt", [(1.0, 0), (1.0, 1), (-1.0, 0), (-1.0, 1)])
@pytest.mark.parametrize("x_cf, low, high, unreached, lo, hi, witnesses", [
    (ABOVE_ONE, 0.0, 1.0, 0.0, -INF, BELOW_TWO, [(1, 2.0)]),
    (ABOVE_ONE, 1.0, 1.0, 0.0, ABOVE_ONE, BELOW_TWO, [(0, 1.0), (1, 2.0)]),
    (ABOVE_ONE, 1.0, 0.0, 0.0, ABOVE_ONE, INF, [(0, 1.0)]),
    (0.0, 0.0, 0.0, 0.0, -INF, INF, []),
    (3.0, 1.0, 0.0, 0.0, ABOVE_ONE_F32, INF, [(0, 1.0)]),
    # The box takes both ways of a NaN split, so a leaf no number reaches still counts.
    (ABOVE_ONE, 0.0, 0.0, 1.0, ABOVE_ONE, ABOVE_ONE, []),
])
def test_a_nan_threshold_bounds_no_face(x_cf, low, high, unreached, lo, hi, witnesses, sign,
                                        is_lt, maximal):
    # Up to 1 the model scores `low`, from 2 on `high`. A NaN split sends every number right, so
    # its threshold is no cell boundary: faces move past the values it would cut off, and with
    # the unreached leaf at 0 the region is the one of the model without that split.
    def model_of(nan_split):
        tb = TreeBuilder()
        tb.stump(0, 1.0, low, 0.0, is_lt=0)
        tb.stump(0, 2.0, 0.0, high, is_lt=1)
        if nan_split:
            tb.stump(0, float(np.copysign(np.nan, sign)), unreached, 0.0, is_lt=is_lt)
        return tb, tb.ensemble(1)

    tb, model = model_of(True)
    lo_t, hi_t = -INF, 2.235e-308
    res = grow(model, constraints(1), [x_cf], lo_t, hi_t, [0], md=ones_for(tb), maximal=maximal,
               budget=1000)
    assert (res["lo"][0], res["hi"][0]) == (lo, hi)
    found = list(zip(res["witness_sides"].tolist(), res["witness_points"].tolist()))
    assert found == (witnesses if maximal else [])
    flagged = int(maximal and lo < hi)
    assert list(res["maximal_lo"]) == list(res["maximal_hi"]) == [flagged]
    if unreached == 0.0:
        plain_tb, plain_model = model_of(False)
        want = grow(plain_model, constraints(1), [x_cf], lo_t, hi_t, [0], md=ones_for(plain_tb),
                    maximal=maximal, budget=1000)
        for k in KEYS:
            np.testing.assert_array_equal(res[k], want[k], err_msg=k)
    # Every cell boundary with its neighbours (double and float32), the infinities and 1e300
    # inside the box score inside the target; just past a flagged face some value leaves it.
    grid = {-INF, -1e300, 0.0, 1e300, INF}
    for t in (1.0, 2.0):
        grid |= {float(v) for v in (np.nextafter(t, -INF), t, np.nextafter(t, INF))}
        grid |= {float(np.nextafter(np.float32(t), np.float32(d))) for d in (-INF, INF)}
    rows = np.array(sorted(v for v in grid | {lo, hi} if lo <= v <= hi)).reshape(-1, 1)
    s = model.raw_score_batch(rows)
    assert np.all((s >= lo_t) & (s <= hi_t)), rows[~((s >= lo_t) & (s <= hi_t))]
    for up, face in ((True, hi), (False, lo)):
        if flagged and math.isfinite(face):
            past = np.array(just_past(face, up, [1.0, 2.0])).reshape(-1, 1)
            assert not np.all(model.raw_score_batch(past) <= hi_t), (up, face)
    assert_witnesses(res, model, [x_cf], lo_t, hi_t, [-INF], [INF], [])


def test_hist_gradient_boosting_with_missing_values_in_maximal_mode():
    # A split that only sends missing values apart has threshold +inf, which leaves the last
    # cell of its feature empty.
    from sklearn.ensemble import HistGradientBoostingRegressor

    from models import flatten_sklearn_hist_gradient_boosting

    rng = np.random.default_rng(5)
    x = rng.normal(size=(200, 3))
    x[rng.random(x.shape) < 0.2] = np.nan
    y = np.nan_to_num(x[:, 0], nan=3.0) + np.isnan(x[:, 1]) * 2.0 + np.nan_to_num(x[:, 2])
    hgb = HistGradientBoostingRegressor(max_iter=10, max_depth=3, random_state=0).fit(x, y)
    kw = flatten_sklearn_hist_gradient_boosting(hgb)
    splits = [(int(f), float(t)) for f, t in zip(kw["feature"], kw["threshold"]) if f >= 0]
    assert any(math.isinf(t) for _, t in splits)
    model = vc.NativeEnsemble(**kw)
    md = np.ones(len(kw["feature"]), np.uint8)
    cons = constraints(3)
    rows = [i for i in range(20) if not np.isnan(x[i]).any()][:4]
    for i in rows:
        s = model.raw_score_batch(x[i].reshape(1, -1))[0]
        for lo_t, hi_t in ((s - 1.0, INF), (-INF, s + 0.5)):
            res = grow(model, cons, x[i], lo_t, hi_t, [0, 1, 2], md=md, maximal=True, budget=2000)
            assert_certified(res, model, x[i], lo_t, hi_t, [0, 1, 2], splits, rng, library=hgb)
            assert_witnesses(res, model, x[i], lo_t, hi_t, np.full(3, -INF), np.full(3, INF),
                             splits, library=hgb)


@pytest.mark.parametrize("maximal", [False, True])
def test_shared_subtrees_grow_as_fast_as_trees(maximal):
    # Thirty splits on x1 whose two links both lead to the next, then a split on x0: 2^30 paths
    # over 33 nodes. Walking every path, no growth would end.
    tb = TreeBuilder()
    node = tb.split(0, 1.0, tb.leaf(0.0), tb.leaf(5.0))
    for i in range(30):
        node = tb.split(1, float(i), node, node)
    tb.roots.append(node)
    model = tb.ensemble(2)
    res = grow(model, constraints(2), [0.0, 0.5], -1.0, 1.0, [0, 1], md=ones_for(tb),
               maximal=maximal)
    below_one = float(np.nextafter(np.float32(1.0), np.float32(0.0)))
    assert list(res["lo"]) == [-INF, -INF] and list(res["hi"]) == [below_one, INF]
    assert list(res["witness_points"]) == ([1.0, 0.5] if maximal else [])


def test_concurrent_calls_agree():
    from concurrent.futures import ThreadPoolExecutor

    rng, tb, model, cons, x, x_cf, lo_t, hi_t = exact_counterfactual(4)
    assert x_cf is not None
    n = len(x)

    def call(_):
        return grow(model, cons, x_cf, lo_t, hi_t, list(range(n)), md=ones_for(tb), maximal=True)

    first = call(0)
    with ThreadPoolExecutor(4) as pool:
        for res in pool.map(call, range(16)):
            assert all(np.array_equal(res[k], first[k], equal_nan=True) for k in KEYS)


def staircase(tb, feature, n, flip):
    """A tree over `feature` with thresholds 1..n-1 whose leaf in cell i is (i + flip) % 2."""
    def rec(a, b):
        if a + 1 == b:
            return tb.leaf(float((a + flip) % 2))
        mid = (a + b) // 2
        return tb.split(feature, float(mid), rec(a, mid), rec(mid, b))
    tb.roots.append(rec(0, n))


@pytest.mark.skipif(not hasattr(signal, "SIGUSR1"), reason="needs SIGUSR1")
def test_signal_during_growth_re_raises_that_very_exception():
    tb = TreeBuilder()
    staircase(tb, 1, 1 << 12, 0)
    staircase(tb, 1, 1 << 12, 1)
    # Feature 0 only needs cells: a third tree splits on it with equal leaves.
    n_before = len(tb.value)
    staircase(tb, 0, 1 << 12, 0)
    for i in range(n_before, len(tb.value)):
        tb.value[i] = 0.0
    model = tb.ensemble(2)
    err = Stop("stop now")
    handler, seen = raising_handler(err)

    with pytest.raises(Stop) as ei:
        call_with_signal_pending(handler, vc.compute_region_raw, model, ones_for(tb),
                                 constraints(2), np.array([0.5, 0.5]), 1.0, 1.0, np.full(2, -INF),
                                 np.full(2, INF), u32([1, 0]), maximal=True, budget=10**12)
    assert ei.value is err
    assert seen == [False]  # raised inside the call


def test_real_categorical_model_with_missing_values():
    from sklearn.ensemble import HistGradientBoostingRegressor

    from models import flatten_sklearn_hist_gradient_boosting

    rng = np.random.default_rng(11)
    x = rng.normal(size=(400, 5)).astype(np.float32).astype(np.float64)
    x[:, 3] = rng.integers(0, 5, size=400)
    x[rng.random(x.shape) < 0.05] = np.nan
    y = np.nan_to_num(x[:, 0]) * 2 + np.nan_to_num(x[:, 1]) ** 2
    y = y + np.where(x[:, 3] % 2 == 1, 1.5, 0.0)
    hgb = HistGradientBoostingRegressor(max_iter=30, categorical_features=[3],
                                        random_state=0).fit(x, y)
    kw = flatten_sklearn_hist_gradient_boosting(hgb)
    model = vc.NativeEnsemble(**kw)
    splits = [(int(f), float(t)) for f, t, s in zip(kw["feature"], kw["threshold"], kw["node_set"])
              if f >= 0 and s < 0]
    md = np.ones(len(kw["feature"]), np.uint8)  # every node of this model has a missing direction
    n = 5
    cons = constraints(n)
    done = 0
    for i in range(400):
        row = x[i]
        if np.isnan(row[:4]).any() or done == 3:
            continue
        s = model.raw_score_batch(row.reshape(1, -1))[0]
        lo_t, hi_t = s + 0.5, INF
        x_cf = solve(model, cons, row, lo_t, hi_t, np.ones(n), np.ones(n), 0.0,
                     time_budget_s=30.0)[0]
        if x_cf is None or np.isnan(x_cf[:4]).any():
            continue
        done += 1
        code = int(x_cf[3])
        blocks = [[c] for c in range(5) if c != code]
        open_set = [j for j in (0, 1, 2, 4) if not np.isnan(x_cf[j])]
        for maximal in (False, True):
            res = grow(model, cons, x_cf, lo_t, hi_t, open_set, md=md, cat_open=[3],
                       blocks=[blocks], maximal=maximal, budget=3000)
            assert_certified(res, model, x_cf, lo_t, hi_t, open_set, splits, rng, cat_open=[3],
                             library=hgb)
            if maximal:
                assert_witnesses(res, model, x_cf, lo_t, hi_t, np.full(n, -INF),
                                 np.full(n, INF), splits, cat_open=[3], library=hgb)
    assert done == 3
