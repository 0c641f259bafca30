"""flatten_lightgbm against LightGBM's own predict: the leaf and raw score of float64 rows at and
around every split, the models and objects it refuses, and solver answers on a model that
splits next to zero, scored by LightGBM."""

import math

import numpy as np
import pytest
from sklearn.tree import DecisionTreeRegressor

import _vorqel_core as core
import models
from fixtures import constraints
from test_ensemble_models import _around, _first_rows_reaching
from test_exact_oracle import INF, assert_valid, solve
from test_region import assert_certified, assert_witnesses, grow

lgb = pytest.importorskip("lightgbm")

BAND = 1.0000000180025095e-35  # LightGBM reads every value within this of zero as 0.0
DBL_MAX = float(np.finfo(np.float64).max)

# Values every numeric split is probed with, besides its threshold and neighbours.
NUMERIC_PROBES = [*_around(BAND), *_around(-BAND), 1e-35, -1e-35, 1e-36, -1e-36, 5e-324,
                  -5e-324, 0.0, -0.0, math.nan, INF, -INF, *_around(1e300), *_around(-1e300),
                  *[s * v for s in (1, -1) for v in (DBL_MAX, np.nextafter(DBL_MAX, 0))]]
# ... and every categorical one, besides the codes from -2 to two past its set.
CATEGORICAL_PROBES = [math.nan, INF, -INF, -0.0, 2.0**31 - 1, 2.0**31, -2.0**31, 2.0**32, 1e300]
# Values LightGBM truncates toward zero to a code, which a category set sends right.
FRACTIONAL_PROBES = [-0.99999, -0.5, -BAND, -1e-36, 1e-36, BAND, 0.5, 0.999, 2.25, 3.5, 5.75]

PARAMS = {"objective": "regression", "num_leaves": 6, "min_data_in_leaf": 3, "verbose": -1,
          "num_threads": 1, "seed": 0, "min_data_per_group": 3, "cat_smooth": 1,
          "max_cat_to_onehot": 1}


def _train(x, y, rounds=6, categorical=(), **params):
    ds = lgb.Dataset(x, y, categorical_feature=list(categorical) or "auto",
                     params={"verbose": -1})
    return lgb.train(dict(PARAMS, **params), ds, num_boost_round=rounds)


def _rows(n=160, seed=0, nan=False, categorical=False, huge=False):
    """Feature 0 takes {-1, 0} (LightGBM splits it at -BAND), feature 1 {0, 1} (at +BAND),
    feature 2 is normal; feature 3 holds codes 0 to 5, or values beyond 1e300 and infinities."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    x[:, 0] = rng.choice([-1.0, 0.0], n)
    x[:, 1] = rng.choice([0.0, 1.0], n)
    y = 2.0 * x[:, 0] - 1.5 * x[:, 1] + x[:, 2]
    if categorical:
        x[:, 3] = rng.integers(0, 6, n)
        y += np.where(np.isin(x[:, 3], [0, 3]), 2.0, -1.0)
    elif huge:
        x[:, 3] = rng.choice([-INF, -1e302, -1e301, 1.5e300, 1e301, 1e302, INF], n)
        y += np.sign(x[:, 3]) * (np.abs(x[:, 3]) > 1e301)
    if nan:
        x[rng.random(x.shape) < 0.1] = np.nan
        y[np.isnan(x[:, 3])] += 3.0
    return x, y


def _numeric(**kw):
    x, y = _rows(nan=kw.pop("nan", False))
    return _train(x, y, **kw), x


def _categorical(nan):
    x, y = _rows(nan=nan, categorical=True)
    booster = _train(x, y, categorical=[3])
    splits = [n for n in _nodes(booster) if n.get("decision_type") == "=="]
    if nan:
        assert splits and all(n["missing_type"] == "NaN" for n in splits)
    else:  # NaN is read as 0 at numeric splits, but not at a set holding code 0
        assert any("0" in str(n["threshold"]).split("||") for n in splits)
    return booster, x


def _huge():
    x, y = _rows(huge=True)
    booster = _train(x, y, max_bin=8)
    thresholds = [float(t) for t in models.flatten_lightgbm(booster)["threshold"]]
    assert any(1e300 < abs(t) < INF for t in thresholds)  # the dump writes +-1e300 there
    return booster, x


ROUTING_MODELS = {
    "numeric": lambda: _numeric(),
    "numeric-nan-in-training": lambda: _numeric(nan=True),
    "categorical": lambda: _categorical(nan=False),
    "categorical-nan-in-training": lambda: _categorical(nan=True),
    "thresholds-beyond-1e300": _huge,
    "binary": lambda: _numeric(objective="binary", nan=True),
    "dart": lambda: _numeric(boosting="dart", nan=True),
    "rf": lambda: _numeric(boosting="rf", bagging_freq=1, bagging_fraction=0.7),
}


def _nodes(booster):
    """Every node of every tree, in the adapter's order (preorder, left first)."""
    out = []

    def visit(node):
        out.append(node)
        if "split_index" in node:
            visit(node["left_child"])
            visit(node["right_child"])

    for info in booster.dump_model()["tree_info"]:
        visit(info["tree_structure"])
    return out


def _probe_rows(kw, x):
    """Per split, a training row reaching it with the split's feature set to each probe; with the
    row LightGBM should read (a fractional category value truncated)."""
    reach = _first_rows_reaching(kw, x)
    node_set = kw.get("node_set", np.full(len(kw["feature"]), -1))
    rows, read = [], []
    for n, f in enumerate(kw["feature"]):
        if f < 0:
            continue
        if node_set[n] < 0:
            values = [(v, v) for v in _around(float(kw["threshold"][n])) + NUMERIC_PROBES]
        else:
            top = int(kw["cat_card"][list(kw["cat_idx"]).index(f)])
            values = [(float(c), float(c)) for c in range(-2, top + 2)]
            values += [(v, v) for v in CATEGORICAL_PROBES]
            values += [(v, float(math.trunc(v))) for v in FRACTIONAL_PROBES]
        for v, r in values:
            rows.append(x[reach.get(n, 0)].copy())
            rows[-1][f] = v
            read.append(rows[-1].copy())
            read[-1][f] = r
    return np.array(rows), np.array(read)


@pytest.mark.parametrize("name", ROUTING_MODELS)
def test_rows_reach_the_leaf_and_score_lightgbm_gives_them(name):
    booster, x = ROUTING_MODELS[name]()
    kw = models.flatten_lightgbm(booster)
    rows, read = _probe_rows(kw, x)
    leaf_ids = np.array([n.get("leaf_index", 0) for n in _nodes(booster)])
    walked = np.array([[leaf_ids[p[-1]] for p in models.walk_paths(kw, r)] for r in read])
    theirs = booster.predict(rows, pred_leaf=True).reshape(walked.shape)
    wrong = np.flatnonzero((walked != theirs).any(axis=1))
    assert len(wrong) == 0, f"{len(wrong)} of {len(rows)} rows, first {rows[wrong[0]]}"
    # Scores: the rows the arrays read as LightGBM does (no fractional category value).
    same = np.all((rows == read) | (np.isnan(rows) & np.isnan(read)), axis=1)
    ours = core.NativeEnsemble(**kw).raw_score_batch(rows[same])
    assert np.array_equal(ours, [models.walk_score(kw, r) for r in rows[same]])
    expected = models.library_raw_score(booster, rows[same])
    if name == "rf":  # the mean of the trees, summed from pre-divided leaves here
        np.testing.assert_allclose(ours, expected, rtol=1e-14, atol=1e-14)
        np.testing.assert_array_equal(expected, booster.predict(rows[same]))
    else:
        np.testing.assert_array_equal(ours, expected)


@pytest.mark.parametrize("kind", ["LGBMRegressor", "LGBMClassifier"])
def test_scikit_learn_wrappers_flatten_as_their_booster(kind):
    x, y = _rows(nan=True)
    if kind == "LGBMClassifier":
        y = y > np.median(y)
    params = {k: v for k, v in PARAMS.items() if k != "objective"}
    model = getattr(lgb, kind)(n_estimators=5, **params).fit(x, y)
    kw = models.flatten_lightgbm(model)
    for key, value in models.flatten_lightgbm(model.booster_).items():
        np.testing.assert_array_equal(kw[key], value)
    np.testing.assert_array_equal(core.NativeEnsemble(**kw).raw_score_batch(x),
                                  model.predict(x, raw_score=True))
    np.testing.assert_array_equal(models.library_raw_score(model, x),
                                  model.predict(x, raw_score=True))


def _refused_booster(**params):
    x, y = _rows()
    if params.get("objective", "").startswith("multiclass"):
        y = np.digitize(y, np.quantile(y, [0.33, 0.66]))
    if params.get("zero_as_missing"):
        x[::3, 2] = 0.0
    return _train(x, y, rounds=2, **params)


def _fitted_multiclass_classifier():
    x, y = _rows()
    return lgb.LGBMClassifier(n_estimators=2, verbose=-1).fit(x, np.digitize(y, [-1, 1]))


REFUSED = [
    ("multiclass", lambda: _refused_booster(objective="multiclass", num_class=3),
     ValueError, r"num_class=3 \(objective multiclass.*one output"),
    ("multiclassova", lambda: _refused_booster(objective="multiclassova", num_class=3),
     ValueError, r"num_class=3 \(objective multiclassova.*one output"),
    ("multiclass-wrapper", _fitted_multiclass_classifier, ValueError, r"num_class=3"),
    ("linear_tree", lambda: _refused_booster(linear_tree=True), ValueError,
     r"linear_tree: flatten_lightgbm takes constant leaves"),
    ("zero_as_missing", lambda: _refused_booster(zero_as_missing=True), ValueError,
     r"zero_as_missing=True: flatten_lightgbm takes missing types None and NaN"),
    ("unfitted-wrapper", lambda: lgb.LGBMRegressor(), TypeError,
     r"takes a fitted LGBMRegressor: this one is not fitted"),
    ("booster-dump", lambda: _refused_booster().dump_model(), TypeError,
     r"takes a lightgbm.Booster or a fitted LGBMRegressor / LGBMClassifier, not builtins.dict"),
    ("scikit-learn-tree", lambda: DecisionTreeRegressor().fit([[0.0], [1.0]], [0.0, 1.0]),
     TypeError, r"lightgbm.Booster .*not sklearn\.tree\..*DecisionTreeRegressor"),
]


@pytest.mark.parametrize("name, make, error, message", REFUSED, ids=[r[0] for r in REFUSED])
def test_refused_with_a_message_naming_the_setting(name, make, error, message):
    model = make()
    with pytest.raises(error, match=message):
        models.flatten_lightgbm(model)


# ---- solver answers on a model that splits next to zero ---------------------------------------


def _solver_case(nan):
    x, y = _rows(n=200, seed=3, nan=nan)
    booster = _train(x, y, rounds=8)
    kw = models.flatten_lightgbm(booster)
    thresholds = kw["threshold"][kw["feature"] >= 0]
    assert -BAND in thresholds and BAND in thresholds
    model = core.NativeEnsemble(**kw)
    return x, booster, kw, model, model.raw_score_batch(x)


@pytest.mark.parametrize("nan", [False, True], ids=["no-missing", "missing"])
def test_answers_next_to_zero_flip_lightgbm(nan):
    # Moving feature 0 off 0 or feature 1 onto the far side of the band costs almost nothing,
    # so answers sit at the band's ends, where LightGBM's reading of a value as 0 decides.
    x, booster, kw, model, scores = _solver_case(nan)
    n = x.shape[1]
    cons = constraints(n)
    sigma, weights = np.ones(n), np.ones(n)
    splits = [(int(f), float(t)) for f, t in zip(kw["feature"], kw["threshold"]) if f >= 0]
    md = np.ones(len(kw["feature"]), np.uint8)
    rng = np.random.default_rng(0)
    at_band, grown = 0, 0
    for i in np.flatnonzero((x[:, 0] == 0) | (x[:, 1] == 0))[:8]:
        row = x[i]
        lo_t, hi_t = (-INF, scores[i] - 1.0) if x[i, 0] == 0 else (scores[i] + 1.0, INF)
        answers = [solve(model, cons, row, lo_t, hi_t, sigma, weights, 0.0, search=search)[0]
                   for search in ("classic", "refine")]
        answers.append(core.solve_genetic_raw(model, cons, row.copy(), lo_t, hi_t, sigma,
                                              weights, 0.0, seed=int(i), max_generations=30,
                                              time_budget_s=INF)[0])
        for x_cf in answers:
            if x_cf is None:
                continue
            assert_valid(model, cons, row, lo_t, hi_t, x_cf, library=booster)
            at_band += bool(np.any(np.abs(np.abs(x_cf[:2]) - BAND) <= 1e-40))  # float32 steps
        x_cf = answers[0]
        if x_cf is None or np.isnan(x_cf).any():
            continue
        open_set = list(range(n))
        lo_b = np.minimum(np.nanmin(x, axis=0), x_cf)
        hi_b = np.maximum(np.nanmax(x, axis=0), x_cf)
        for maximal in (False, True):
            res = grow(model, cons, x_cf, lo_t, hi_t, open_set, lo_b, hi_b, md,
                       maximal=maximal, budget=2000)
            assert_certified(res, model, x_cf, lo_t, hi_t, open_set, splits, rng,
                             library=booster)
            if maximal:
                assert_witnesses(res, model, x_cf, lo_t, hi_t, lo_b, hi_b, splits,
                                 library=booster)
        grown += 1
    assert at_band > 0 and grown > 0


def test_a_category_no_set_holds_is_offered_to_the_search():
    # Codes 0 and 1 score high and share every set, so code 2 is in none; lowering the score
    # takes code 2, which the search offers only if the cardinality counts it.
    rng = np.random.default_rng(0)
    x = np.column_stack([rng.integers(0, 3, 200), rng.normal(size=200)]).astype(np.float64)
    booster = _train(x, (x[:, 0] != 2) * 5.0 + 0.1 * x[:, 1], rounds=3, categorical=[0])
    assert {n["threshold"] for n in _nodes(booster) if n.get("decision_type") == "=="} == {"0||1"}
    kw = models.flatten_lightgbm(booster)
    model = core.NativeEnsemble(**kw)
    row = np.array([0.0, 0.0])
    hi_t = model.raw_score_batch(row[None])[0] - 1.0
    cons = constraints(2)
    x_cf, _, proof = solve(model, cons, row, -INF, hi_t, np.ones(2), np.ones(2), 0.0)[:3]
    assert proof == "optimal" and x_cf is not None and x_cf[0] == 2.0
    assert_valid(model, cons, row, -INF, hi_t, x_cf, library=booster)
