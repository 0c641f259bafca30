"""The scikit-learn and XGBoost adapters of tests/models.py against the libraries' own predict:
HistGradientBoosting's categories unseen in training, the base of every loss and objective taken,
the models refused and what they are told, where `predict` turns to class 1, and solves on a
model whose unseen categories matter."""

import math

import numpy as np
import pytest

import _vorqel_core as core
import models
from fixtures import constraints
from test_ensemble_models import _data, _scores
from test_exact_oracle import INF, assert_valid, solve
from test_region import assert_certified, assert_witnesses, grow

# ---- HistGradientBoosting: categories unseen in training ---------------------------------------

SEEN = (0.0, 2.0, 5.0)  # cardinality 6: codes 1, 3 and 4 never seen


def _unseen_codes_model(nan_in_training, classifier=False):
    """Column 0 takes the codes SEEN (and NaN on some rows when `nan_in_training`); code 2
    scores high, code 5 low."""
    from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor

    rng = np.random.default_rng(3)
    x = rng.normal(size=(90, 3)).astype(np.float32).astype(np.float64)
    x[:, 0] = rng.choice(SEEN, size=len(x))
    y = np.where(x[:, 0] == 2, 6.5, np.where(x[:, 0] == 5, -6.5, 0.0)) + x[:, 1]
    if nan_in_training:
        x[:12, 0] = np.nan
        y[:12] = 3.0
    kw = dict(max_iter=4, learning_rate=0.5, categorical_features=[0], min_samples_leaf=3,
              random_state=0)
    if classifier:
        return HistGradientBoostingClassifier(**kw).fit(x, y > 0), x
    return HistGradientBoostingRegressor(**kw).fit(x, y), x


# Codes 0 to card + 1, negative ones, fractional, huge and signed-zero values, NaN.
CATEGORY_VALUES = [*range(8), -1.0, -2.0, -0.5, -0.0, 0.5, 1.5, 2.0000000000000004, 4.999,
                   5.5, 255.0, 256.0, 2.0**32, 1e300, -1e300, math.nan]


@pytest.mark.parametrize("classifier", [False, True], ids=["regressor", "classifier"])
@pytest.mark.parametrize("nan_in_training", [False, True], ids=["no-nan", "nan"])
def test_hist_gradient_boosting_routes_every_category_value_as_the_library(nan_in_training,
                                                                          classifier):
    model, x = _unseen_codes_model(nan_in_training, classifier)
    nodes = [n for p in model._predictors for n in p[0].nodes if n["is_categorical"]]
    # Without NaN in training the library sends the missing way left: the complemented sets.
    assert {bool(n["missing_go_to_left"]) for n in nodes} >= {not nan_in_training}
    kw = models.flatten_sklearn_hist_gradient_boosting(model)
    assert list(kw["cat_idx"]) == [0] and list(kw["cat_card"]) == [6]
    rows = np.repeat(x[:6], len(CATEGORY_VALUES), axis=0)
    rows[:, 0] = np.tile(CATEGORY_VALUES, 6)
    np.testing.assert_array_equal(_scores(kw, rows), models.library_raw_score(model, rows))
    np.testing.assert_array_equal(_scores(kw, rows), [models.walk_score(kw, r) for r in rows])


# ---- accepted kinds: the base of every loss and objective ---------------------------------------


def _gb(kind, **params):
    from sklearn import dummy, ensemble

    x, y = _data(n_rows=120, n_features=4)
    if isinstance(params.get("init"), tuple):  # (dummy estimator, strategy)
        params["init"] = getattr(dummy, params["init"][0])(strategy=params["init"][1])
    classifier = kind.endswith("Classifier")
    model = getattr(ensemble, kind)(n_estimators=5, max_depth=2, random_state=0, **params)
    return model.fit(x, y > np.median(y) if classifier else y), x


SKLEARN_LOSSES = [
    ("GradientBoostingRegressor", dict(loss="squared_error")),
    ("GradientBoostingRegressor", dict(loss="absolute_error")),
    ("GradientBoostingRegressor", dict(loss="huber")),
    ("GradientBoostingRegressor", dict(loss="quantile", alpha=0.3)),
    ("GradientBoostingRegressor", dict(init="zero")),
    ("GradientBoostingRegressor", dict(init=("DummyRegressor", "median"))),
    ("GradientBoostingClassifier", dict(loss="log_loss")),
    ("GradientBoostingClassifier", dict(loss="exponential")),
    ("GradientBoostingClassifier", dict(init="zero")),
    ("GradientBoostingClassifier", dict(init=("DummyClassifier", "most_frequent"))),
    ("HistGradientBoostingRegressor", dict(loss="poisson")),
    ("HistGradientBoostingRegressor", dict(loss="gamma")),
    ("HistGradientBoostingRegressor", dict(loss="quantile", quantile=0.7)),
]


@pytest.mark.parametrize("kind, params", SKLEARN_LOSSES)
def test_sklearn_base_of_every_loss(kind, params):
    if kind.startswith("Hist"):
        from sklearn.ensemble import HistGradientBoostingRegressor

        x, y = _data(n_rows=120, n_features=4)
        model = HistGradientBoostingRegressor(max_iter=5, random_state=0, **params)
        model.fit(x, np.exp(y / 4) if params["loss"] != "quantile" else y)
        kw = models.flatten_sklearn_hist_gradient_boosting(model)
    else:
        model, x = _gb(kind, **params)
        kw = models.flatten_sklearn_gradient_boosting(model)
    np.testing.assert_array_equal(_scores(kw, x), models.library_raw_score(model, x))


def _xgb_data(objective, n=120):
    x, y = _data(n_rows=n, n_features=4)
    if objective.startswith(("binary", "reg:logistic", "rank")):
        return x, (y > np.median(y)).astype(float)
    if objective.startswith(("count", "reg:gamma", "reg:tweedie", "survival", "reg:squaredlog")):
        return x, np.round(np.exp(y / 3), 1) + 0.1
    return x, y


def _xgb_dmatrix(xgb, objective, x, y):
    d = xgb.DMatrix(x, y)
    if objective.startswith("rank"):
        d.set_group([len(x) // 2, len(x) - len(x) // 2])
    if objective == "survival:aft":
        d.set_float_info("label_lower_bound", y)
        d.set_float_info("label_upper_bound", y)
    return d


XGB_CASES = [*sorted(models._XGB_BASE), "binary:hinge base 0.7", "count:poisson base 3",
             "binary:logistic base 0.2", "dart", "dart binary:logistic"]


@pytest.mark.parametrize("case", XGB_CASES)
def test_xgboost_margin_of_every_objective(case):
    xgb = pytest.importorskip("xgboost")
    words = case.split()
    params = dict(max_depth=2, nthread=1, seed=0)
    if words[0] == "dart":
        params.update(booster="dart", rate_drop=0.5, skip_drop=0.0)
        words = words[1:] or ["reg:squarederror"]
    objective = words[0]
    params["objective"] = objective
    if len(words) == 3:
        params["base_score"] = float(words[2])
    if objective == "reg:quantileerror":
        params["quantile_alpha"] = 0.3
    x, y = _xgb_data(objective)
    booster = xgb.train(params, _xgb_dmatrix(xgb, objective, x, y), num_boost_round=6)
    kw = models.flatten_xgboost(booster)
    expected = booster.predict(xgb.DMatrix(x), output_margin=True)
    np.testing.assert_allclose(_scores(kw, x), expected, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("kind, early_stopping", [
    ("XGBRegressor", False), ("XGBRegressor", True), ("XGBClassifier", False),
    ("XGBClassifier", True), ("XGBRFRegressor", False)])
def test_xgboost_wrappers_score_as_their_predict(kind, early_stopping):
    xgb = pytest.importorskip("xgboost")
    x, y = _data(n_rows=200, n_features=4, seed=2)
    y = y + np.random.default_rng(0).normal(scale=3.0, size=len(y))  # noise: it stops early
    if kind == "XGBClassifier":
        y = y > np.median(y)
    kw = dict(n_estimators=40, learning_rate=0.8, max_depth=3, n_jobs=1, random_state=0)
    if early_stopping:
        kw["early_stopping_rounds"] = 3
    model = getattr(xgb, kind)(**kw).fit(x[:150], y[:150], eval_set=[(x[150:], y[150:])],
                                         verbose=False)
    if early_stopping:
        assert model.best_iteration < 39
    arrays = models.flatten_xgboost(model)
    expected = model.predict(x, output_margin=True)
    np.testing.assert_allclose(_scores(arrays, x), expected, rtol=1e-5, atol=1e-5)
    np.testing.assert_array_equal(models.library_raw_score(model, x), expected)


# ---- refused kinds -----------------------------------------------------------------------------


def _sklearn_fit_xy(n_classes):
    """Rows and labels of `n_classes` classes (0 for a regression target)."""
    x, y = _data(n_rows=90, n_features=3)
    if n_classes:
        y = np.digitize(y, np.quantile(y, np.linspace(0, 1, n_classes + 1)[1:-1]))
    return x, y


def _sklearn_fit(kind, n_classes=2, n_outputs=1, **params):
    from sklearn import ensemble, tree

    x, y = _sklearn_fit_xy(n_classes if kind.endswith("Classifier") else 0)
    if n_outputs > 1:
        y = np.column_stack([y] * n_outputs)
    module = tree if kind.startswith("DecisionTree") else ensemble
    if "Hist" in kind:
        params.setdefault("max_iter", 2)
    elif not kind.startswith("DecisionTree"):
        params.setdefault("n_estimators", 2)
    return getattr(module, kind)(**params).fit(x, y)


def _hist_with_categories(values):
    from sklearn.ensemble import HistGradientBoostingRegressor

    x, y = _data(n_rows=60, n_features=3)
    x[:, 1] = np.resize(values, len(x))
    return HistGradientBoostingRegressor(max_iter=2, categorical_features=[1]).fit(x, y)


def _xgb_fit(n_targets=1, **params):
    import xgboost as xgb

    x, y = _data(n_rows=90, n_features=3)
    if params.get("num_class"):
        y = np.digitize(y, np.quantile(y, [1 / 3, 2 / 3]))
    if n_targets > 1:
        y = np.column_stack([y, -y])
    return xgb.train(dict(nthread=1, **params), xgb.DMatrix(x, y), num_boost_round=2)


def _linear():
    from sklearn.linear_model import LinearRegression

    return LinearRegression()


def _unfitted_forest():
    from sklearn.ensemble import RandomForestRegressor

    return RandomForestRegressor()


def _xgb_classifier(n_classes):
    import xgboost as xgb

    return xgb.XGBClassifier(n_estimators=2, n_jobs=1).fit(*_sklearn_fit_xy(n_classes))


def _lightgbm_booster():
    import lightgbm as lgb

    x, y = _data(n_rows=90, n_features=3)
    return lgb.train({"verbose": -1, "num_threads": 1}, lgb.Dataset(x, y), num_boost_round=2)


GB, RF, HGB = (models.flatten_sklearn_gradient_boosting, models.flatten_sklearn_random_forest,
               models.flatten_sklearn_hist_gradient_boosting)
XGB = models.flatten_xgboost

REFUSED = [  # label, adapter, the model, the error and its text
    ("gb-multiclass", GB, lambda: _sklearn_fit("GradientBoostingClassifier", 3),
     ValueError, r"multi-class GradientBoostingClassifier \(3 classes\).*regressors and binary"),
    ("gb-linear-init", GB, lambda: _gb("GradientBoostingRegressor", init=_linear())[0],
     ValueError, r"init=LinearRegression\(\).*init='zero' or a constant dummy estimator"),
    ("gb-stratified-init", GB,
     lambda: _gb("GradientBoostingClassifier", init=("DummyClassifier", "stratified"))[0],
     ValueError, r"strategy='stratified'.*differs from row to row"),
    ("gb-given-a-forest", GB, lambda: _sklearn_fit("RandomForestRegressor"),
     TypeError, r"takes a fitted GradientBoostingRegressor or GradientBoostingClassifier, "
                r"not RandomForestRegressor"),
    ("hgb-multiclass", HGB, lambda: _sklearn_fit("HistGradientBoostingClassifier", 3),
     ValueError, r"multi-class HistGradientBoostingClassifier \(3 classes\).*regressors and"),
    ("hgb-negative-category", HGB, lambda: _hist_with_categories([-1.0, 2.0, 5.0]),
     ValueError, r"feature 1 has the category -1\.0.*non-negative integer categories"),
    ("hgb-fractional-category", HGB, lambda: _hist_with_categories([0.5, 2.0, 5.0]),
     ValueError, r"feature 1 has the category 0\.5"),
    ("hgb-given-gb", HGB, lambda: _sklearn_fit("GradientBoostingRegressor"),
     TypeError, r"not GradientBoostingRegressor"),
    ("rf-two-outputs", RF, lambda: _sklearn_fit("RandomForestRegressor", n_outputs=2),
     ValueError, r"RandomForestRegressor with 2 outputs.*takes one output"),
    ("et-two-outputs", RF, lambda: _sklearn_fit("ExtraTreesClassifier", n_outputs=2),
     ValueError, r"ExtraTreesClassifier with 2 outputs"),
    ("rf-three-classes", RF, lambda: _sklearn_fit("RandomForestClassifier", 3),
     ValueError, r"RandomForestClassifier of 3 classes.*regressors and binary classifiers"),
    ("rf-one-class", RF, lambda: _sklearn_fit("RandomForestClassifier", 1),
     ValueError, r"RandomForestClassifier of 1 classes"),
    ("rf-given-a-tree", RF, lambda: _sklearn_fit("DecisionTreeRegressor"),
     TypeError, r"takes a fitted RandomForestRegressor or RandomForestClassifier or "
                r"ExtraTreesRegressor or ExtraTreesClassifier, not DecisionTreeRegressor"),
    ("rf-given-a-tree-classifier", RF, lambda: _sklearn_fit("DecisionTreeClassifier"),
     TypeError, r"not DecisionTreeClassifier"),
    ("rf-unfitted", RF, _unfitted_forest, ValueError, r"not fitted"),
    ("rf-given-an-array", RF, lambda: np.zeros(3), TypeError, r"not ndarray"),
    ("xgb-softprob", XGB, lambda: _xgb_fit(objective="multi:softprob", num_class=3),
     ValueError, r"multi-class model \(multi:softprob, num_class 3\).*one output"),
    ("xgb-softmax", XGB, lambda: _xgb_fit(objective="multi:softmax", num_class=3),
     ValueError, r"multi-class model \(multi:softmax, num_class 3\)"),
    ("xgb-multi-output-tree", XGB, lambda: _xgb_fit(2, multi_strategy="multi_output_tree"),
     ValueError, r"model of 2 targets: flatten_xgboost takes one output"),
    ("xgb-two-targets", XGB, lambda: _xgb_fit(2), ValueError, r"model of 2 targets"),
    ("xgb-gblinear", XGB, lambda: _xgb_fit(booster="gblinear"),
     ValueError, r"gblinear booster: flatten_xgboost takes gbtree and dart boosters"),
    ("xgb-multiclass-wrapper", XGB, lambda: _xgb_classifier(3),
     ValueError, r"multi-class model \(multi:softprob"),
    ("xgb-given-lightgbm", XGB, _lightgbm_booster,
     TypeError, r"takes an XGBoost Booster or a fitted XGBRegressor or XGBClassifier, not Booster"),
    ("xgb-given-gb", XGB, lambda: _sklearn_fit("GradientBoostingRegressor"),
     TypeError, r"not GradientBoostingRegressor"),
]


@pytest.mark.parametrize("adapter, make, error, message", [r[1:] for r in REFUSED],
                         ids=[r[0] for r in REFUSED])
def test_refused_models_are_told_why(adapter, make, error, message):
    if adapter is XGB:
        pytest.importorskip("xgboost")
    model = make()
    with pytest.raises(error, match=message):
        adapter(model)


# ---- where predict turns to class 1 ------------------------------------------------------------


def _sklearn_class_at(kind):
    """The sklearn classifier `kind` and a function giving its `predict` for a raw score (a
    forest's class-1 probability), the score fed to the library's own rule."""
    model = _sklearn_fit(kind)
    x = np.zeros((1, model.n_features_in_))

    def predict(score):
        if kind.startswith("Hist"):
            model._raw_predict = lambda _: np.array([[score]])
        elif kind.startswith("Gradient"):
            model.decision_function = lambda _: np.array([score])
        else:
            model.predict_proba = lambda _: np.array([[1.0 - score, score]])
        return int(model.predict(x)[0])

    return predict


def _xgb_class_at(objective):
    xgb = pytest.importorskip("xgboost")
    x, y = _sklearn_fit_xy(2)
    model = xgb.XGBClassifier(objective=objective, n_estimators=1, learning_rate=0.0,
                              n_jobs=1).fit(x, y)  # all leaves 0: the margin is the base margin
    return lambda m: int(model.predict(x[:1], base_margin=np.array([m], np.float32))[0])


# The lower end of a class-1 window the adapters' docstring gives, per classifier.
CLASS_1_FROM = [
    ("GradientBoostingClassifier", 0.0),
    ("HistGradientBoostingClassifier", float(np.nextafter(0.0, 1.0))),
    ("RandomForestClassifier", float(np.nextafter(0.5, 1.0))),
    ("ExtraTreesClassifier", float(np.nextafter(0.5, 1.0))),
    ("xgb binary:logistic", float.fromhex("0x1.800002p-24")),
    ("xgb reg:logistic", float.fromhex("0x1.800002p-24")),
    ("xgb binary:hinge", float(np.nextafter(np.float32(0), np.float32(1)))),
    ("xgb binary:logitraw", 0.50000006),
]


@pytest.mark.parametrize("kind, lower_end", CLASS_1_FROM)
def test_class_1_starts_at_the_lower_end(kind, lower_end):
    if kind.startswith("xgb"):
        predict = _xgb_class_at(kind.split()[1])
        lower_end = np.float32(lower_end)
        below = np.nextafter(lower_end, np.float32(-1))
    else:
        predict = _sklearn_class_at(kind)
        below = np.nextafter(lower_end, -1.0)
    assert (predict(below), predict(lower_end)) == (0, 1)


# ---- solves on a model whose unseen categories matter ------------------------------------------


@pytest.fixture(scope="module")
def unseen_codes_problem():
    model, x = _unseen_codes_model(nan_in_training=False)
    kw = models.flatten_sklearn_hist_gradient_boosting(model)
    ensemble = core.NativeEnsemble(**kw)
    splits = [(int(f), float(t)) for f, t, s in zip(kw["feature"], kw["threshold"], kw["node_set"])
              if f >= 0 and s < 0]
    return model, x, ensemble, splits, len(kw["feature"])


def _targets(row):
    """From code 0 up to code 2's scores or down to code 5's; from codes 2 and 5 to the middle,
    where code 0 is barred (ALLOWED) and only the unseen codes, going the missing way, score."""
    return [(4.0, INF), (-INF, -5.0)] if row[0] == 0 else [(-3.0, 3.0)]


ALLOWED = [(0, [0b111110])]  # codes 1 to 5


@pytest.mark.parametrize("search", ["classic", "refine"])
def test_exact_answers_score_as_the_library(unseen_codes_problem, search):
    model, x, ensemble, *_ = unseen_codes_problem
    n = x.shape[1]
    cons = constraints(n, allowed=ALLOWED)
    codes = set()
    for row in x[:12]:
        for lo_t, hi_t in _targets(row):
            x_cf, _, proof = solve(ensemble, cons, row, lo_t, hi_t, np.ones(n), np.ones(n), 0.1,
                                   search=search)[:3]
            assert proof == "optimal" and x_cf is not None
            assert_valid(ensemble, cons, row, lo_t, hi_t, x_cf, library=model)
            codes.add(x_cf[0])
    assert codes - set(SEEN), "no answer took an unseen code"


def test_genetic_answers_score_as_the_library(unseen_codes_problem):
    model, x, ensemble, *_ = unseen_codes_problem
    n = x.shape[1]
    cons = constraints(n, allowed=ALLOWED)
    found = 0
    for i, row in enumerate(x[:8]):
        for lo_t, hi_t in _targets(row):
            x_cf, _ = core.solve_genetic_raw(ensemble, cons, row, lo_t, hi_t, np.ones(n),
                                             np.ones(n), 0.1, seed=i, max_generations=40,
                                             time_budget_s=INF)
            if x_cf is not None:
                found += 1
                assert_valid(ensemble, cons, row, lo_t, hi_t, x_cf, library=model)
    assert found >= 8


def test_region_rows_score_as_the_library(unseen_codes_problem):
    model, x, ensemble, splits, n_nodes = unseen_codes_problem
    n = x.shape[1]
    cons = constraints(n, allowed=ALLOWED)
    md = np.ones(n_nodes, np.uint8)  # every node of the model has a missing direction
    rng = np.random.default_rng(4)
    for row in x[:6]:
        lo_t, hi_t = _targets(row)[0]
        x_cf = solve(ensemble, cons, row, lo_t, hi_t, np.ones(n), np.ones(n), 0.1)[0]
        blocks = [[c] for c in range(1, 6) if c != x_cf[0]]
        for maximal in (False, True):
            res = grow(ensemble, cons, x_cf, lo_t, hi_t, [1, 2], md=md, cat_open=[0],
                       blocks=[blocks], maximal=maximal, budget=3000)
            assert_certified(res, ensemble, x_cf, lo_t, hi_t, [1, 2], splits, rng, cat_open=[0],
                             library=model)
            if maximal:
                assert_witnesses(res, ensemble, x_cf, lo_t, hi_t, np.full(n, -INF),
                                 np.full(n, INF), splits, cat_open=[0], library=model)
