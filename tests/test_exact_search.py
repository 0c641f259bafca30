"""Labels, statistics, budgets, warm starts and the trace of the classic search."""

import math

import numpy as np
import pytest

from fixtures import constraints
from test_exact_oracle import (INF, TreeBuilder, brute_force, dyadic, feature_candidates,
                               random_problem, solve)

# stats positions
NODES, PR_SCORE, PR_COST, LB, GAP, DONE, WARM, PS_REMOVED, PS_CERT, MODE, COARSE, REFINE = range(12)


def stump_problem(threshold=10.5):
    """One feature, x = 0, crossing the threshold costs `threshold` and reaches the target."""
    tb = TreeBuilder()
    tb.stump(0, threshold, 0.0, 1.0)
    return tb.ensemble(1), constraints(1), np.array([0.0])


def hard_problem(n=6):
    """Per feature two opposite stumps: each tree bound is loose, so little is pruned early."""
    tb = TreeBuilder()
    for f in range(n):
        tb.stump(f, 1.0, 1.0, 0.0)
        tb.stump(f, 1.0, 0.0, 1.0)
        tb.stump(f, 2.0, 0.0, 0.25)
    model = tb.ensemble(n)
    return tb, model, constraints(n), np.zeros(n)


def check_trace(result):
    x_cf, dist, proof, stats, snapped, (nodes, inc, lb) = result
    assert nodes.dtype == np.uint64 and inc.dtype == np.float64 and lb.dtype == np.float64
    assert len(nodes) == len(inc) == len(lb) >= 1
    assert np.all(np.diff(nodes.astype(np.int64)) > 0)
    assert nodes[-1] == stats[NODES]
    assert lb[-1] == stats[LB] or (math.isnan(lb[-1]) and math.isnan(stats[LB]))
    if x_cf is None:
        assert np.isnan(inc[-1])
    else:
        assert inc[-1] == dist
    seen = ~np.isnan(inc)
    if seen.any():
        first = int(np.argmax(seen))
        assert seen[first:].all()  # no NaN after the first row
        assert np.all(np.diff(inc[first:]) <= 0)  # incumbents never increase
    # NaN bit pattern for "no incumbent yet"
    for v in inc[~seen]:
        assert np.float64(v).view(np.uint64) == 0x7FF8000000000000


@pytest.mark.parametrize("seed", range(15))
def test_trace_and_statistics_invariants(seed):
    rng, tb, model, x, lo_t, hi_t = random_problem(seed, n_features=4, n_trees=6)
    n = len(x)
    sigma, weights = dyadic(rng, n), dyadic(rng, n)
    res = solve(model, constraints(n), x, lo_t, hi_t, sigma, weights, 0.25)
    check_trace(res)
    stats = res[3]
    assert len(stats) == 12
    assert [type(v) for v in stats] == [int, int, int, float, float, bool, bool, int, bool, str,
                                        int, int]
    assert stats[PR_SCORE] + stats[PR_COST] <= stats[NODES]
    assert stats[MODE] == "classic" and stats[COARSE] == 0 and stats[REFINE] == 0
    assert stats[WARM] is False
    best, _ = brute_force(model, constraints(n), x, lo_t, hi_t, sigma, weights, 0.25,
                          feature_candidates(x, tb.splits(), n))
    if best is not None:
        assert np.all(res[5][2] <= best)  # every traced bound is a bound


def test_node_budget_is_a_prefix():
    tb, model, cons, x = hard_problem(6)
    lo_t = 6.5
    full = solve(model, cons, x, lo_t, INF, np.ones(6), np.ones(6), 0.0)
    assert full[2] == "optimal"
    total, opt = full[3][NODES], full[1]
    prev = INF
    for budget in [0, 1, 2, 5, 17, 60, total // 2, total - 1, total, total + 10]:
        res = solve(model, cons, x, lo_t, INF, np.ones(6), np.ones(6), 0.0, node_budget=budget)
        check_trace(res)
        x_cf, dist, proof, stats = res[:4]
        assert stats[NODES] == min(budget, total)
        d = INF if dist is None else dist
        assert d <= prev
        prev = d
        if budget < total:
            assert proof == "heuristic" and stats[DONE] is False
            assert stats[LB] <= opt <= d
        else:
            assert proof == "optimal" and dist == opt


def test_node_budget_zero_expands_nothing():
    model, cons, x = stump_problem()
    x_cf, dist, proof, stats, snapped, (nodes, inc, lb) = solve(model, cons, x, 0.5, INF, [1.0],
                                                                [1.0], 0.0, node_budget=0)
    assert proof == "heuristic" and stats[DONE] is False and stats[NODES] == 0
    assert list(nodes) == [0] and x_cf is None and dist is None


def test_time_budget_zero_stops_at_the_first_node():
    model, cons, x = stump_problem()
    x_cf, dist, proof, stats = solve(model, cons, x, 0.5, INF, [1.0], [1.0], 0.0,
                                     time_budget_s=0.0)[:4]
    assert proof == "heuristic" and stats[NODES] == 0 and stats[LB] <= 10.5


def many_stumps(n):
    """Stumps x0 < t ? 0 : 1 for t = 0 .. n - 1, built as arrays: a long presolve."""
    tb = TreeBuilder()
    for t in range(n):
        tb.stump(0, float(t), 0.0, 1.0)
    return tb.ensemble(1)


def test_a_long_set_up_honours_the_time_budget():
    n = 40000  # presolve passes the set-up's first probe period
    model, cons, x = many_stumps(n), constraints(1), np.array([-1.0])
    full = solve(model, cons, x, n / 2, INF, [1.0], [1.0], 0.0, node_budget=0,
                 time_budget_s=600.0)
    assert full[2] == "heuristic" and full[3][PS_REMOVED] == n // 2
    # Out of time during presolve: it stops dropping states and the search stops before its
    # first node.
    cut = solve(model, cons, x, n / 2, INF, [1.0], [1.0], 0.0, time_budget_s=0.0)
    assert cut[2] == "heuristic" and cut[3][NODES] == 0 and cut[3][PS_REMOVED] < n // 2


def test_factual_valid_answers_at_once_even_with_a_warm_start():
    model, cons, x = stump_problem()
    res = solve(model, cons, x, -INF, 0.5, [1.0], [1.0], 0.0, incumbent_cost=3.0,
                incumbent_row=np.array([1.0]))
    x_cf, dist, proof, stats, snapped, (nodes, inc, lb) = res
    assert list(x_cf) == [0.0] and dist == 0.0 and proof == "optimal"
    assert stats == (0, 0, 0, 0.0, 0.0, True, False, 0, False, "classic", 0, 0)
    assert list(nodes) == [0] and list(inc) == [0.0] and list(lb) == [0.0]
    assert len(snapped) == 0 and snapped.dtype == np.uint64


def test_warm_start_below_every_bound_comes_back():
    tb, model, cons, x = hard_problem(3)
    row = np.array([5.0, 5.0, 5.0])
    x_cf, dist, proof, stats, snapped = solve(model, cons, x, 3.5, INF, np.ones(3), np.ones(3),
                                              0.0, incumbent_cost=0.0, incumbent_row=row)[:5]
    assert list(x_cf) == [5.0] * 3 and dist == 0.0 and proof == "optimal"
    assert stats[LB] == 0.0 and stats[WARM] is True and len(snapped) == 0
    assert stats[PR_COST] == stats[NODES] > 0  # every level-0 state cut by the bound


def test_optimal_warm_start_is_kept_with_no_more_nodes():
    tb, model, cons, x = hard_problem(5)
    cold = solve(model, cons, x, 5.5, INF, np.ones(5), np.ones(5), 0.0)
    warm = solve(model, cons, x, 5.5, INF, np.ones(5), np.ones(5), 0.0, incumbent_cost=cold[1],
                 incumbent_row=cold[0])
    assert warm[2] == "optimal" and warm[1] == cold[1] and warm[3][WARM] is True
    assert warm[3][NODES] <= cold[3][NODES]
    check_trace(warm)
    assert not np.isnan(warm[5][1]).any()  # a warm start means an incumbent from the first point


def test_gap_cut_is_labelled_within_gap():
    # Crossing costs 10.5; the warm start costs 11 and the gap 0.1 puts the cut at 10.
    model, cons, x = stump_problem(10.5)
    x_cf, dist, proof, stats = solve(model, cons, x, 0.5, INF, [1.0], [1.0], 0.0, gap=0.1,
                                     incumbent_cost=11.0, incumbent_row=np.array([11.0]))[:4]
    assert proof == "optimal_within_gap" and stats[LB] == 11.0 / 1.1
    assert dist == 11.0 and list(x_cf) == [11.0]
    # Without the gap the cheaper crossing is found and proven.
    x_cf, dist, proof, stats = solve(model, cons, x, 0.5, INF, [1.0], [1.0], 0.0,
                                     incumbent_cost=11.0, incumbent_row=np.array([11.0]))[:4]
    assert proof == "optimal" and dist == 10.5 and stats[LB] == 10.5


def test_no_search_feature_and_no_row():
    tb = TreeBuilder()
    tb.roots.append(tb.leaf(0.0))
    model = tb.ensemble(2)
    x_cf, dist, proof, stats, snapped, (nodes, inc, lb) = solve(
        model, constraints(2), [0.0, 0.0], 1.0, INF, [1.0, 1.0], [1.0, 1.0], 0.0)
    assert x_cf is None and dist is None and proof == "optimal"
    assert stats[LB] == INF and stats[NODES] == 0 and stats[DONE] is True
    assert list(nodes) == [0] and np.isnan(inc[0]) and lb[0] == INF


def test_presolve_certificate():
    # Feature 0 can only reach a score of 1; the target needs 2.
    tb = TreeBuilder()
    tb.stump(0, 1.0, 0.0, 1.0)
    model = tb.ensemble(1)
    x_cf, dist, proof, stats, snapped, (nodes, inc, lb) = solve(
        model, constraints(1), [0.0], 2.0, INF, [1.0], [1.0], 0.0)
    assert x_cf is None and proof == "optimal" and stats[PS_CERT] is True
    assert stats[PS_REMOVED] == 2 and stats[LB] == INF and list(nodes) == [0]


def test_power_of_two_points_and_improvements():
    tb, model, cons, x = hard_problem(5)
    res = solve(model, cons, x, 4.5, INF, np.ones(5), np.ones(5), 0.0)
    check_trace(res)
    nodes = [int(n) for n in res[5][0]]
    total = res[3][NODES]
    powers = [p for p in (2**k for k in range(40)) if p <= total]
    assert set(powers) <= set(nodes)
    assert nodes[-1] == total


def test_snapped_features_are_listed():
    # An integer policy moves feature 0 from 0.25 to 2 (cell [1.5, inf)); feature 1 stays.
    tb = TreeBuilder()
    tb.stump(0, 1.5, 0.0, 1.0)
    tb.stump(1, 5.0, 0.0, 0.0)
    model = tb.ensemble(2)
    codes = np.array([1, 1], np.uint8)
    x_cf, dist, proof, stats, snapped = solve(model, constraints(2), [0.25, 0.5], 0.5, INF,
                                              [1.0, 1.0], [1.0, 1.0], 0.0,
                                              pol=(codes, np.zeros(2), np.zeros(2)))[:5]
    assert list(x_cf) == [2.0, 0.5] and dist == 1.75
    assert list(snapped) == [0]


def test_concurrent_solves_match_sequential_ones():
    from concurrent.futures import ThreadPoolExecutor

    problems = []
    for seed in range(16):
        rng, tb, model, x, lo_t, hi_t = random_problem(7000 + seed, n_features=4, n_trees=8)
        problems.append((model, constraints(4), x, lo_t, hi_t, dyadic(rng, 4), dyadic(rng, 4)))

    def run(p):
        res = solve(*p, 0.25, time_budget_s=600.0)
        return (None if res[0] is None else res[0].tolist(), res[1], res[2], res[3],
                res[5][0].tolist())

    sequential = [run(p) for p in problems]
    with ThreadPoolExecutor(max_workers=4) as pool:
        concurrent = list(pool.map(run, problems * 3))
    assert concurrent == sequential * 3
