"""Raw scores of real models, flattened by tests/models.py, against each library's own."""

import numpy as np
import pytest

import _vorqel_core as core
import models


def _data(n_rows=400, n_features=6, seed=0, categorical=(), nan_rate=0.0, n_codes=5):
    """float32-exact rows (libraries that compare in float32 then route alike)."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, n_features)).astype(np.float32).astype(np.float64)
    for f in categorical:
        x[:, f] = rng.integers(0, n_codes, size=n_rows)
    if nan_rate:
        x[rng.random(x.shape) < nan_rate] = np.nan
    y = np.nan_to_num(x[:, 0]) * 2 + np.nan_to_num(x[:, 1]) ** 2 - np.nan_to_num(x[:, 2])
    for f in categorical:
        y += np.where(np.nan_to_num(x[:, f]) % 2 == 1, 1.5, -0.5)
    return x, y


def _scores(kw, x):
    return core.NativeEnsemble(**kw).raw_score_batch(np.ascontiguousarray(x))


def test_sklearn_gradient_boosting_bit_exact():
    from sklearn.datasets import load_breast_cancer
    from sklearn.ensemble import GradientBoostingClassifier, GradientBoostingRegressor

    x, y = load_breast_cancer(return_X_y=True)
    x = x.astype(np.float32).astype(np.float64)
    clf = GradientBoostingClassifier(n_estimators=40, max_depth=3, random_state=0).fit(x, y)
    np.testing.assert_array_equal(_scores(models.flatten_sklearn_gradient_boosting(clf, x), x),
                                  clf.decision_function(x))
    reg = GradientBoostingRegressor(n_estimators=30, max_depth=4, random_state=0).fit(x, x[:, 0])
    np.testing.assert_array_equal(_scores(models.flatten_sklearn_gradient_boosting(reg, x), x),
                                  reg.predict(x))


def test_sklearn_random_forest():
    from sklearn.ensemble import RandomForestRegressor

    x, y = _data()
    rf = RandomForestRegressor(n_estimators=25, max_depth=6, random_state=0).fit(x, y)
    # sklearn averages after summing; we add pre-divided leaves, so allow a few ulps.
    np.testing.assert_allclose(_scores(models.flatten_sklearn_random_forest(rf), x),
                               rf.predict(x), rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("kind", ["regressor", "classifier"])
def test_sklearn_hist_gradient_boosting_categorical_nan(kind):
    from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor

    x, y = _data(categorical=(3, 4), nan_rate=0.05, n_codes=7)
    if kind == "regressor":
        model = HistGradientBoostingRegressor(max_iter=40, categorical_features=[3, 4],
                                              random_state=0).fit(x, y)
        expected = model.predict(x)
    else:
        model = HistGradientBoostingClassifier(max_iter=40, categorical_features=[3, 4],
                                               random_state=0).fit(x, y > np.median(y))
        expected = model.decision_function(x)
    kw = models.flatten_sklearn_hist_gradient_boosting(model)
    assert "node_set" in kw
    np.testing.assert_array_equal(_scores(kw, x), expected)


@pytest.mark.parametrize("objective", ["reg:squarederror", "binary:logistic"])
def test_xgboost_categorical(objective):
    import xgboost as xgb

    x, y = _data(categorical=(3,), nan_rate=0.05, n_codes=9)
    if objective == "binary:logistic":
        y = (y > np.median(y)).astype(float)
    types = ["q", "q", "q", "c", "q", "q"]
    d = xgb.DMatrix(x, y, feature_types=types, enable_categorical=True)
    booster = xgb.train({"objective": objective, "max_depth": 5, "max_cat_to_onehot": 1,
                         "tree_method": "hist", "nthread": 1}, d, num_boost_round=30)
    kw = models.flatten_xgboost(booster)
    assert "node_set" in kw
    expected = booster.predict(xgb.DMatrix(x, feature_types=types, enable_categorical=True),
                               output_margin=True)
    # XGBoost sums its leaves in float32.
    np.testing.assert_allclose(_scores(kw, x), expected, rtol=1e-5, atol=1e-5)


def test_lightgbm_categorical():
    import lightgbm as lgb

    x, y = _data(categorical=(3,), nan_rate=0.05, n_codes=9)
    x[:, 5] = np.nan_to_num(x[:, 5])  # a feature without NaN in training: NaN scores as 0.0
    ds = lgb.Dataset(x, y, categorical_feature=[3], params={"verbose": -1})
    booster = lgb.train({"objective": "regression", "num_leaves": 15, "verbose": -1,
                         "num_threads": 1, "min_data_per_group": 5, "cat_smooth": 1}, ds,
                        num_boost_round=30)
    kw = models.flatten_lightgbm(booster)
    assert "node_set" in kw
    x_test = x.copy()
    x_test[::7, 5] = np.nan
    np.testing.assert_allclose(_scores(kw, x_test), booster.predict(x_test, raw_score=True),
                               rtol=1e-12, atol=1e-12)


def test_lightgbm_infinite_threshold():
    import lightgbm as lgb

    # Feature 0 is -inf on a quarter of the rows: the split that isolates them sits at the
    # lowest float64, which the dump writes as -1e300.
    x, y = _data()
    x[:100, 0] = -np.inf
    y[:100] = -10.0
    booster = lgb.train({"objective": "regression", "num_leaves": 4, "verbose": -1,
                         "num_threads": 1, "min_data_in_leaf": 5}, lgb.Dataset(x, y),
                        num_boost_round=3)
    kw = models.flatten_lightgbm(booster)
    lowest = -np.finfo(np.float64).max
    assert lowest in kw["threshold"]
    q = np.zeros((6, x.shape[1]))
    q[:, 0] = [-np.inf, lowest, -1e301, -1e300, 0.5, np.inf]
    np.testing.assert_allclose(_scores(kw, q), booster.predict(q, raw_score=True),
                               rtol=1e-12, atol=1e-12)


# ---- float64 rows at and around thresholds ----------------------------------------------------

F32_MAX = float(np.finfo(np.float32).max)
OVERFLOW = (F32_MAX + 2.0**128) / 2  # float64 values from here on cast to float32 +inf


def _f32(x):
    with np.errstate(over="ignore"):
        return np.asarray(x, np.float64).astype(np.float32)


def _around(v):
    """v and its float64 neighbours."""
    return [np.nextafter(v, -np.inf), v, np.nextafter(v, np.inf)]


def _library_test(x, t, strict):
    """The libraries' test: the float32 cast of x against t, compared in float64."""
    x32 = _f32(x).astype(np.float64)
    return x32 < t if strict else x32 <= t


def _beyond_float32():
    """Infinities, the float32 overflow boundary and its float64 neighbours, and values past it."""
    pos = [F32_MAX, *_around(OVERFLOW), 1e300, np.inf]
    return pos + [-v for v in pos]


SPLIT_CASES = [
    0.15000000223517418,  # a float64 midpoint of two float32 values, below float32(t)
    0.1, 0.5, -0.75, 1.0 + 2.0**-24, 1.0 + 3 * 2.0**-24,  # ties rounding to even down and up
    0.0, -0.0, 2.0**-149, 2.0**-150, -2.0**-150, 2.0**-126 * 1.5,
    F32_MAX, -F32_MAX, OVERFLOW, -OVERFLOW, np.nextafter(OVERFLOW, 0), 1e300, -1e300,
    np.inf, -np.inf, np.nan,
]


@pytest.mark.parametrize("strict", [False, True])
@pytest.mark.parametrize("t", SPLIT_CASES)
def test_float32_split_is_the_float32_test(t, strict):
    # Both tests send a down-set of float64 values left (the cast is monotone), so agreeing at
    # the threshold returned and its two float64 neighbours proves them equal everywhere.
    b, is_lt = models.float32_split(t, strict)
    xs = np.array(_around(b) + _around(t) + _beyond_float32() + [0.0, -0.0, np.nan])
    ours = xs < b if is_lt else xs <= b
    np.testing.assert_array_equal(ours, _library_test(xs, t, strict))


def _probes(t):
    """t and the float32 values on both sides of it, the float32 rounding boundaries between
    those, each with its float64 neighbours."""
    y = _f32(t)
    ys = [np.nextafter(y, np.float32(-np.inf)), y, np.nextafter(y, np.float32(np.inf))]
    mids = [(float(a) + float(b)) / 2 for a, b in zip(ys, ys[1:])]
    return [w for v in [t, *map(float, ys), *mids] for w in _around(v)]


def _first_rows_reaching(kw, x):
    """Per node of kw, the index of the first row of x whose walk visits it."""
    reach = {}
    for i, row in enumerate(x):
        for path in models.walk_paths(kw, row):
            for n in path:
                reach.setdefault(n, i)
    return reach


def _probe_rows(kw, thresholds, x, rng, categorical=(), n_codes=0, n_random=200):
    """Rows at every numeric split of kw, each on a training row that reaches that node with its
    feature set to a probe of the library's threshold; every feature beyond float32's range; and
    random float64 rows, half of them a few float32 steps from a threshold."""
    reach = _first_rows_reaching(kw, x)
    node_set = kw.get("node_set", np.full(len(kw["feature"]), -1))
    rows, near = [], {}
    for n, f in enumerate(kw["feature"]):
        if f < 0 or node_set[n] >= 0:
            continue
        near.setdefault(int(f), []).append(float(thresholds[n]))
        for v in _probes(float(thresholds[n])):
            rows.append(x[reach.get(n, 0)].copy())
            rows[-1][f] = v
    for f in range(x.shape[1]):
        for v in _beyond_float32():
            rows.append(x[0].copy())
            rows[-1][f] = v
    rand = x[rng.integers(len(x), size=n_random)].copy()
    for f in range(x.shape[1]):
        if f in categorical:
            rand[:, f] = rng.integers(-2, n_codes + 3, size=n_random)
            continue
        rand[: n_random // 2, f] = rng.normal(size=n_random // 2)
        if f in near:
            t = rng.choice(near[f], size=n_random - n_random // 2)
            steps = np.spacing(np.abs(_f32(t))).astype(np.float64)
            rand[n_random // 2:, f] = t + rng.uniform(-3, 3, size=len(t)) * steps
    return np.vstack([np.array(rows), rand])


def _local_ids(kw):
    """Each node's index within its tree: the libraries' leaf ids when nodes keep their order."""
    roots = np.asarray(kw["tree_roots"], np.int64)
    sizes = np.diff(np.append(roots, len(kw["feature"])))
    return np.arange(len(kw["feature"])) - np.repeat(roots, sizes)


def _in_float32_range(x):
    """Rows that libraries casting to float32 accept: no infinity before or after the cast."""
    return ~np.isinf(_f32(x)).any(axis=1)


def _sklearn(kind):
    from sklearn import ensemble

    x, y = _data(n_rows=300, n_features=4)
    classifier = kind.endswith("Classifier")
    if classifier:
        y = y > np.median(y)
    model = getattr(ensemble, kind)(n_estimators=4, max_depth=3, random_state=0).fit(x, y)
    if kind.startswith("Gradient"):
        kw = models.flatten_sklearn_gradient_boosting(model, x)
        trees = [est.tree_ for est in model.estimators_[:, 0]]
    else:
        kw = models.flatten_sklearn_random_forest(model)
        trees = [est.tree_ for est in model.estimators_]

    def leaves(q):
        # The trees' own walk of the cast the model applies; it takes infinities, the model not.
        own = np.stack([t.apply(_f32(q)) for t in trees], axis=1)
        ok = _in_float32_range(q)
        np.testing.assert_array_equal(np.asarray(model.apply(q[ok])).reshape(ok.sum(), -1),
                                      own[ok])
        return own

    # A forest's leaves are pre-divided by the tree count: a few ulps.
    return dict(model=model, kw=kw, x=x, thresholds=np.concatenate([t.threshold for t in trees]),
                leaf_ids=_local_ids(kw), leaves=leaves, accepts=_in_float32_range,
                exact=kind.startswith("Gradient"))


def _xgboost(categorical):
    import json

    import xgboost as xgb

    cats = (3,) if categorical else ()
    x, y = _data(n_rows=300, n_features=5, categorical=cats, nan_rate=0.05, n_codes=6)
    types = ["c" if f in cats else "q" for f in range(5)]
    booster = xgb.train({"max_depth": 3, "max_cat_to_onehot": 1, "tree_method": "hist",
                         "nthread": 1, "seed": 0},
                        xgb.DMatrix(x, y, feature_types=types, enable_categorical=True),
                        num_boost_round=4)
    trees = json.loads(booster.save_raw("json"))["learner"]["gradient_booster"]["model"]["trees"]
    kw = models.flatten_xgboost(booster)
    assert ("node_set" in kw) == categorical
    return dict(
        model=booster, kw=kw, x=x, categorical=cats, n_codes=6,
        thresholds=np.array([c for tree in trees for c in tree["split_conditions"]], np.float32),
        leaf_ids=_local_ids(kw),
        leaves=lambda q: booster.predict(xgb.DMatrix(q, feature_types=types,
                                                     enable_categorical=True), pred_leaf=True),
        leaves_accepts=_in_float32_range, exact=False, rtol=1e-5)  # float32 sums


def _lightgbm():
    import lightgbm as lgb

    x, y = _data(n_rows=300, n_features=4, nan_rate=0.05)
    booster = lgb.train({"objective": "regression", "num_leaves": 8, "verbose": -1,
                         "num_threads": 1, "min_data_in_leaf": 5}, lgb.Dataset(x, y),
                        num_boost_round=4)
    ids = []

    def preorder(node):  # the adapter's node order
        ids.append(node.get("leaf_index", 0))
        if "split_index" in node:
            preorder(node["left_child"])
            preorder(node["right_child"])

    for info in booster.dump_model()["tree_info"]:
        preorder(info["tree_structure"])
    kw = models.flatten_lightgbm(booster)
    return dict(model=booster, kw=kw, x=x, thresholds=kw["threshold"], leaf_ids=np.array(ids),
                leaves=lambda q: booster.predict(q, pred_leaf=True), exact=False)


def _hist_gradient_boosting():
    from sklearn.ensemble import HistGradientBoostingRegressor

    x, y = _data(n_rows=300, n_features=4, nan_rate=0.05)
    model = HistGradientBoostingRegressor(max_iter=4, max_depth=3, random_state=0).fit(x, y)
    kw = models.flatten_sklearn_hist_gradient_boosting(model)
    return dict(model=model, kw=kw, x=x, thresholds=kw["threshold"], exact=True)


ROUTING_CASES = {
    "sklearn-gb-classifier": lambda: _sklearn("GradientBoostingClassifier"),
    "sklearn-gb-regressor": lambda: _sklearn("GradientBoostingRegressor"),
    "sklearn-rf-regressor": lambda: _sklearn("RandomForestRegressor"),
    "sklearn-et-classifier": lambda: _sklearn("ExtraTreesClassifier"),
    "xgboost": lambda: _xgboost(categorical=False),
    "xgboost-categorical": lambda: _xgboost(categorical=True),
    "lightgbm": _lightgbm,
    "hist-gradient-boosting": _hist_gradient_boosting,  # no apply: scores only
}


@pytest.mark.parametrize("name", ROUTING_CASES)
def test_float64_rows_route_as_the_library(name):
    case = ROUTING_CASES[name]()
    kw = case["kw"]
    rows = _probe_rows(kw, case["thresholds"], case["x"], np.random.default_rng(1),
                       case.get("categorical", ()), case.get("n_codes", 0))
    ours = _scores(kw, rows)
    np.testing.assert_array_equal(ours, [models.walk_score(kw, r) for r in rows])
    with np.errstate(over="ignore", invalid="ignore"):  # scikit-learn sums rows near float32's max
        _compare_with_library(case, rows, ours)


def _compare_with_library(case, rows, ours):
    kw = case["kw"]
    if "leaves" in case:
        ok = case.get("leaves_accepts", lambda q: np.ones(len(q), bool))(rows)
        walked = np.array([[p[-1] for p in models.walk_paths(kw, r)] for r in rows[ok]])
        theirs = np.asarray(case["leaves"](rows[ok])).reshape(walked.shape)
        wrong = np.flatnonzero((case["leaf_ids"][walked] != theirs).any(axis=1))
        assert len(wrong) == 0, f"{len(wrong)} of {ok.sum()} rows, first {rows[ok][wrong[0]]}"
    ok = case.get("accepts", lambda q: np.ones(len(q), bool))(rows)
    expected = models.library_raw_score(case["model"], rows[ok])
    if case["exact"]:
        np.testing.assert_array_equal(ours[ok], expected)
    else:
        rtol = case.get("rtol", 1e-12)
        np.testing.assert_allclose(ours[ok], expected, rtol=rtol, atol=rtol)
