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

    # Feature 0 is -inf on a quarter of the rows: the split that isolates them sits at -inf,
    # which the dump writes as -1e300.
    x, y = _data()
    x[:100, 0] = -np.inf
    y[:100] = -10.0
    booster = lgb.train({"objective": "regression", "num_leaves": 4, "verbose": -1,
                         "num_threads": 1, "min_data_in_leaf": 5}, lgb.Dataset(x, y),
                        num_boost_round=3)
    kw = models.flatten_lightgbm(booster)
    assert -np.inf in kw["threshold"]
    q = np.zeros((5, x.shape[1]))
    q[:, 0] = [-np.inf, -1e301, -1e300, 0.5, np.inf]
    np.testing.assert_allclose(_scores(kw, q), booster.predict(q, raw_score=True),
                               rtol=1e-12, atol=1e-12)
