"""The refine search through solve_exact_raw: optimal answers against the brute force, agreement
with the classic search on generated and real models, and its statistics."""

import math

import numpy as np
import pytest

import _vorqel_core as vc
from fixtures import constraints
from test_exact_oracle import (INF, assert_valid, brute_force, change_cost, dyadic,
                               feature_candidates, random_problem, solve)

# Many thresholds per feature, so that features get more than eight cells and first choices
# offer ranges.
WIDE = tuple(float(t) for t in np.arange(-2.0, 3.01, 0.25))


def stats_dict(stats):
    names = ("nodes_expanded", "nodes_pruned_score", "nodes_pruned_cost", "lower_bound", "gap",
             "completed", "warm_start_used", "presolve_removed", "presolve_certified", "search",
             "coarse_accepts", "refinements")
    return dict(zip(names, stats))


@pytest.mark.parametrize("seed", range(40))
def test_refine_optimal_matches_brute_force(seed):
    rng, tb, model, x, lo_t, hi_t = random_problem(5000 + seed, n_features=3, n_trees=6,
                                                   thresholds=WIDE)
    n = len(x)
    sigma, weights = dyadic(rng, n), dyadic(rng, n)
    lam = float(rng.choice([0.0, 0.25]))
    cons = constraints(n, ranges=[(n - 1, -1.0, 2.5)] if seed % 3 == 0 else [])
    extra = {n - 1: [-1.0, 2.5]} if seed % 3 == 0 else None
    x_cf, dist, proof, stats, _, trace = solve(model, cons, x, lo_t, hi_t, sigma, weights, lam,
                                               search="refine")
    st = stats_dict(stats)
    best, _ = brute_force(model, cons, x, lo_t, hi_t, sigma, weights, lam,
                          feature_candidates(x, tb.splits(), n, extra))
    assert proof == "optimal" and st["completed"] and st["search"] == "refine"
    assert st["coarse_accepts"] + st["refinements"] <= st["nodes_expanded"]
    assert int(trace[0][-1]) == st["nodes_expanded"]
    if best is None:
        assert x_cf is None and st["lower_bound"] == INF
        return
    assert dist == best
    assert st["lower_bound"] == dist
    assert_valid(model, cons, x, lo_t, hi_t, x_cf)
    assert change_cost(x, x_cf.reshape(1, -1), sigma, weights, lam)[0] == dist


def test_generated_models_exercise_ranges():
    """The fixture of the brute-force test really holds and splits ranges."""
    accepts = refinements = 0
    for seed in range(40):
        rng, tb, model, x, lo_t, hi_t = random_problem(5000 + seed, n_features=3, n_trees=6,
                                                       thresholds=WIDE)
        n = len(x)
        st = stats_dict(solve(model, constraints(n), x, lo_t, hi_t, dyadic(rng, n),
                              dyadic(rng, n), 0.0, search="refine")[3])
        accepts += st["coarse_accepts"] > 0
        refinements += st["refinements"] > 0
    assert accepts >= 5 and refinements >= 5


@pytest.mark.parametrize("seed", range(15))
def test_refine_with_isolation_and_pairs_agrees_with_classic(seed):
    rng, tb, model, x, lo_t, hi_t = random_problem(6000 + seed, n_features=4, n_trees=6,
                                                   thresholds=WIDE)
    n = len(x)
    iso = random_problem(7000 + seed, n_features=4, n_trees=2, depth=2, thresholds=WIDE)[1]
    min_total_path = float(np.median(iso.value))
    sigma, weights = dyadic(rng, n), dyadic(rng, n)
    cons = constraints(n, linear=[([0, 1], [1.0, -1.0], 0, 0.0)] if seed % 2 else [])
    kw = dict(if_ensemble=iso.ensemble(n), min_total_path=min_total_path)
    c = solve(model, cons, x, lo_t, hi_t, sigma, weights, 0.25, **kw)
    r = solve(model, cons, x, lo_t, hi_t, sigma, weights, 0.25, search="refine", **kw)
    cs, rs = stats_dict(c[3]), stats_dict(r[3])
    # Each search's bound holds for the other's row.
    if c[0] is not None:
        assert rs["lower_bound"] <= c[1]
    if r[0] is not None:
        assert cs["lower_bound"] <= r[1]
        assert_valid(model, cons, x, lo_t, hi_t, r[0], kw["if_ensemble"], min_total_path)
    if c[2] == "optimal" and r[2] == "optimal":
        assert (c[0] is None) == (r[0] is None)
        if r[0] is not None:
            assert r[1] == pytest.approx(c[1], rel=1e-12, abs=0)


def _real_model(name):
    """A small regression model on scikit-learn's diabetes data: the flattened arrays, the rows,
    the model and how far its own sums may stray from ours."""
    from sklearn.datasets import load_diabetes

    import models

    X, y = load_diabetes(return_X_y=True)
    X = np.ascontiguousarray(X[:, :6])
    if name == "sklearn-gb":
        from sklearn.ensemble import GradientBoostingRegressor

        gb = GradientBoostingRegressor(n_estimators=12, max_depth=3, random_state=0).fit(X, y)
        return models.flatten_sklearn_gradient_boosting(gb, X), X, gb, 0.0
    if name == "xgboost":
        xgb = pytest.importorskip("xgboost")
        booster = xgb.train({"max_depth": 3, "eta": 0.3, "verbosity": 0, "nthread": 1},
                            xgb.DMatrix(X, label=y), num_boost_round=10)
        return models.flatten_xgboost(booster), X, booster, 1e-4  # float32 sums
    lgb = pytest.importorskip("lightgbm")
    booster = lgb.train({"num_leaves": 8, "verbose": -1, "min_data_in_leaf": 5,
                         "num_threads": 1}, lgb.Dataset(X, label=y), num_boost_round=10)
    return models.flatten_lightgbm(booster), X, booster, 1e-9


@pytest.mark.parametrize("name", ["sklearn-gb", "xgboost", "lightgbm"])
def test_refine_matches_classic_on_real_models(name):
    kw, X, library, tol = _real_model(name)
    model = vc.NativeEnsemble(**kw)
    n = X.shape[1]
    cons = constraints(n)
    sigma = np.ascontiguousarray(X.std(axis=0))
    weights = np.ones(n)
    scores = model.raw_score_batch(X)
    median = float(np.median(scores))
    both_optimal = 0
    for row in X[::40]:
        s = model.raw_score_batch(row.reshape(1, -1))[0]
        lo_t, hi_t = (median + 20.0, INF) if s < median else (-INF, median - 20.0)
        c = solve(model, cons, row, lo_t, hi_t, sigma, weights, 0.0, node_budget=200000)
        r = solve(model, cons, row, lo_t, hi_t, sigma, weights, 0.0, node_budget=200000,
                  search="refine")
        cs, rs = stats_dict(c[3]), stats_dict(r[3])
        assert rs["search"] == "refine"
        if r[0] is not None:
            assert_valid(model, cons, row, lo_t, hi_t, r[0], library=library, tol=tol)
            assert cs["lower_bound"] <= r[1] * (1 + 1e-12)
        if c[0] is not None:
            assert_valid(model, cons, row, lo_t, hi_t, c[0], library=library, tol=tol)
            assert rs["lower_bound"] <= c[1] * (1 + 1e-12)
        if c[2] == "optimal" and r[2] == "optimal":
            both_optimal += 1
            assert (c[0] is None) == (r[0] is None)
            if r[0] is not None:
                assert r[1] == pytest.approx(c[1], rel=1e-12, abs=0)
    assert both_optimal > 0


def test_budget_stop_and_warm_start():
    rng, tb, model, x, lo_t, hi_t = random_problem(5003, n_features=3, n_trees=6,
                                                   thresholds=WIDE)
    n = len(x)
    sigma, weights = np.ones(n), np.ones(n)
    cons = constraints(n)
    full = solve(model, cons, x, lo_t, hi_t, sigma, weights, 0.0, search="refine")
    assert full[2] == "optimal" and full[0] is not None
    nodes = stats_dict(full[3])["nodes_expanded"]
    for budget in range(0, nodes):
        r = solve(model, cons, x, lo_t, hi_t, sigma, weights, 0.0, search="refine",
                  node_budget=budget)
        st = stats_dict(r[3])
        assert r[2] == "heuristic" and not st["completed"]
        assert st["nodes_expanded"] == budget
        assert st["lower_bound"] <= full[1]
        assert r[5][2][-1] == st["lower_bound"]
    # Feeding the optimum back as a warm start keeps it, proves it again, with no more nodes.
    r = solve(model, cons, x, lo_t, hi_t, sigma, weights, 0.0, search="refine",
              incumbent_cost=full[1], incumbent_row=full[0])
    st = stats_dict(r[3])
    assert r[2] == "optimal" and r[1] == full[1] and st["warm_start_used"]
    assert st["nodes_expanded"] <= nodes
    assert not math.isnan(r[5][1][0])  # a warm start is an incumbent from the first point
