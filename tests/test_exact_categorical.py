"""Proof labels of both exact searches on categorical inputs that are not plain codes of a model's
categorical feature: factual values that are no code (fractional, negative, tiny, at or beyond the
cardinality), and features categorical only in the isolation model, which the change cost charges
by distance.

The oracle enumerates every row of a pool per feature: every code and the factual value of a
categorical feature (and NaN where it may go missing); for a numeric one its factual value, the
values the constraints name, each split threshold and the values just inside it, shared by the
features of an order pair. An "optimal" answer must cost what the cheapest valid pool row costs,
"optimal_within_gap" at most its factor more, and the two searches' proven optima must agree.
"""

import itertools
import math

import numpy as np
import pytest

from fixtures import constraints
from test_exact_linked import SEARCHES, _splits, categorical_model
from test_exact_oracle import (INF, assert_valid, brute_force, change_cost, dyadic,
                               feature_candidates, solve)

# ---- the two faults as fixtures ---------------------------------------------------------------

# x0 in {0} goes left to +1, anything else right to -1.
CODE_0 = categorical_model(1, [("set", 0, [0], 1.0, -1.0)], {0: 2})
# Both codes go left, so there is one block; a value that is no code goes right.
ONE_BLOCK = categorical_model(1, [("set", 0, [0, 1], 1.0, -1.0)], {0: 2})
# Feature 1 joins x0 to the same link constraints.
CODE_0_LINKED = categorical_model(2, [("set", 0, [0], 1.0, -1.0)], {0: 2, 1: 2})


@pytest.mark.parametrize("search", SEARCHES)
@pytest.mark.parametrize("x0", [0.5, -1.0, -0.5, 1e-300, 2.0, 7.0, 4294967296.0])
@pytest.mark.parametrize("model", [CODE_0, ONE_BLOCK], ids=["two-blocks", "one-block"])
def test_factual_that_is_no_code_can_move_to_every_code(search, x0, model):
    res = solve(model, constraints(1), [x0], 0.5, INF, [1.0], [1.0], 0.0, search=search)
    assert (list(res[0]), res[1], res[2], res[3][3]) == ([0.0], 1.0, "optimal", 1.0)


@pytest.mark.parametrize("search", SEARCHES)
@pytest.mark.parametrize("cons", [
    constraints(2, implications=[(1, 1.0, 0, 0.0)]),
    constraints(2, linear=[([0], [1.0], 2, 0.0)]),
    constraints(2, one_hot=[(0, 1)]),
], ids=["implication", "equality-row", "one-hot"])
def test_hidden_code_a_constraint_names(search, cons):
    res = solve(CODE_0_LINKED, cons, [0.5, 0.0], 0.5, INF, [1.0, 1.0], [1.0, 1.0], 0.0,
                search=search)
    assert res[2] == "optimal"
    assert_valid(CODE_0_LINKED, cons, [0.5, 0.0], 0.5, INF, res[0])
    assert res[1] == change_cost(np.array([0.5, 0.0]), res[0].reshape(1, -1), [1.0, 1.0],
                                 [1.0, 1.0], 0.0, categorical=(0, 1))[0]
    assert res[0][0] == 0.0


@pytest.mark.parametrize("search", SEARCHES)
def test_one_hot_member_staying_negative_opens_every_code(search):
    # x1 in {2, 3} scores +1. With x0 staying at -2 the group sums to 1 only at x1 = 3, a code
    # that shares its block with 2.
    model = categorical_model(2, [("set", 1, [2, 3], 1.0, -1.0)], {0: 3, 1: 4})
    cons = constraints(2, one_hot=[(0, 1)])
    res = solve(model, cons, [-2.0, 0.0], 0.5, INF, [1.0, 1.0], [1.0, 1.0], 0.0, search=search)
    assert (list(res[0]), res[1], res[2]) == ([-2.0, 3.0], 1.0, "optimal")


# Ways to hold numeric feature f at the value b.
PINS = {
    "fixed": lambda f, b: dict(equals=[(f, b)]),
    "range": lambda f, b: dict(ranges=[(f, b, b)]),
    "one-term-rows": lambda f, b: dict(linear=[([f], [1.0], 0, b), ([f], [-1.0], 0, -b)]),
    "equality-row": lambda f, b: dict(linear=[([f], [2.0], 2, 2.0 * b)]),
}


@pytest.mark.parametrize("search", SEARCHES)
@pytest.mark.parametrize("codes", [[2, 3, 4], [2, 3]], ids=["block-2-to-4", "block-2-3"])
@pytest.mark.parametrize("b", [-1.0, -2.0, -3.0])
@pytest.mark.parametrize("pin", PINS)
def test_one_hot_member_pinned_negative_opens_every_code(search, codes, b, pin):
    # a <= 5 scores +1, c in `codes` adds 0.5 (else -1). With a held at b the group sums to 1
    # only at c = 1 - b, which may sit in a block behind its first code 2.
    model = categorical_model(2, [("num", 0, 5.0, 0, 1.0, -1.0), ("set", 1, codes, 0.5, -1.0)],
                              {1: 5})
    cons = constraints(2, one_hot=[(0, 1)], **PINS[pin](0, b))
    x = [0.0, 0.0]
    best, _ = brute_force(model, cons, x, 0.5, 2.0, [1.0, 1.0], [1.0, 1.0], 0.0,
                          [[b, 0.0, 1.0], [float(c) for c in range(5)]], categorical=(1,))
    res = solve(model, cons, x, 0.5, 2.0, [1.0, 1.0], [1.0, 1.0], 0.0, search=search)
    assert res[2] == "optimal"
    if best is None:
        assert res[0] is None and res[3][3] == INF
    else:
        assert_valid(model, cons, x, 0.5, 2.0, res[0])
        assert (res[1], res[3][3]) == (best, best)


@pytest.mark.parametrize("search", SEARCHES)
def test_feature_categorical_only_in_the_isolation_model(search):
    # Numeric in the model (x0 <= 1.5 gives +1); blocks {0, 1} and {2, 3} from the isolation
    # model. From x0 = 3 code 1 costs 2, code 0 costs 3.
    model = categorical_model(1, [("num", 0, 1.5, 0, 1.0, -1.0)], {})
    iso = categorical_model(1, [("set", 0, [0, 1], 1.0, -1.0)], {0: 4})
    res = solve(model, constraints(1), [3.0], 0.5, INF, [1.0], [1.0], 0.0, search=search,
                if_ensemble=iso, min_total_path=-10.0)
    assert (list(res[0]), res[1], res[2], res[3][3]) == ([1.0], 2.0, "optimal", 2.0)


# ---- random problems against the pool --------------------------------------------------------

NUM_THRESHOLDS = (-1.0, 0.5, 1.0, 2.0)
CAT_THRESHOLDS = (0.5, 1.0, 1.5, 2.5)


def odd_factual(rng, card):
    """A code, or a value that is none: fractional, negative, tiny, -0.0, at or beyond card."""
    return float(rng.choice([0.0, 1.0, card - 1.0, -0.0, 0.5, card - 0.5, -1.0, -0.5, 1e-300,
                             float(card), card + 3.0]))


def categorical_problem(seed):
    """Feature 0 categorical in the model, feature 1 categorical only in the isolation model
    (mostly numeric splits on it in the model), features 2 and 3 numeric; random links among
    them. Half the problems also hold a numeric feature at one value in a one-hot group with
    the categorical ones."""
    rng = np.random.default_rng(seed)
    cards = (int(rng.choice([2, 3])), int(rng.choice([3, 4])))
    # The held member is drawn from a stream of its own, so the other problems are what the
    # seed gave before. Under it feature 0 has 5 codes, mostly cut by thresholds, so that codes
    # of 2 and more share blocks, and its group's categorical members get no bounds of their
    # own, which would mostly leave no row.
    pin = np.random.default_rng([seed, 1])
    held = None
    if pin.random() < 0.5:
        held = (int(pin.integers(2, 4)), float(pin.choice([-3.0, -2.0, -1.0, 1.0])),
                [(0,), (0, 1)][int(pin.integers(2))], str(pin.choice([*PINS, "frozen"])))
        cards = (5, cards[1])

    def grow(level, iso):
        if level == 3 or rng.random() < 0.25:
            return float(rng.integers(-4, 5)) / 4
        f = int(rng.integers(4))
        sub = lambda: grow(level + 1, iso)
        # Set splits mostly, numeric ones too; the model may test feature 1 by a set as well.
        p_set = 0.1 if held is not None and f == 0 else 0.8 if iso or f == 0 else 0.2
        if f < 2 and rng.random() < p_set:
            return ("set", f, [c for c in range(cards[f]) if rng.random() < 0.5], sub(), sub())
        ts = CAT_THRESHOLDS if f < 2 else NUM_THRESHOLDS
        return ("num", f, float(rng.choice(ts)), int(rng.integers(2)), sub(), sub())

    trees = [grow(0, False) for _ in range(4)]
    iso_trees = [grow(1, True) for _ in range(2)]
    model = categorical_model(4, trees, {0: cards[0]})
    iso = categorical_model(4, iso_trees, {0: cards[0], 1: cards[1]})
    x = np.array([odd_factual(rng, cards[0]), odd_factual(rng, cards[1]),
                  float(rng.integers(-4, 9)) / 4, float(rng.integers(-4, 9)) / 4])

    kw = dict(ranges=[], equals=[], mono=[], linear=[], implications=[], one_hot=[], missing=[])
    code = lambda f: float(rng.integers(cards[f]))
    for f in (0, 1) if held is None else ():
        roll = rng.random()
        if roll < 0.15:
            lo = code(f)
            kw["ranges"].append((f, lo, lo + float(rng.integers(2))))
        elif roll < 0.25:
            kw["equals"].append((f, code(f)))
        elif roll < 0.35:
            kw["mono"].append((f, int(rng.integers(2))))
    named = {}
    if rng.random() < 0.5:  # a condition on a categorical feature, a consequence anywhere
        cond, then = int(rng.integers(2)), int(rng.integers(4))
        val = code(then) if then < 2 else float(rng.integers(-4, 9)) / 4
        kw["implications"].append((cond, code(cond), then, val))
        named.setdefault(then, []).append(val)
    if rng.random() < 0.3:
        f = int(rng.integers(2))
        kw["linear"].append(([f], [1.0], 2, code(f)))
    if rng.random() < 0.25:
        kw["one_hot"].append((0, 1))
    if rng.random() < 0.4:
        kw["linear"].append(([2, 3], [1.0, -1.0], 0, 0.0))
    moves = {}
    if rng.random() < 0.2:
        f = int(rng.integers(2))
        kw["missing"].append((f, 1.0, 2.0))
        moves[f] = (1.0, 2.0)
        if rng.random() < 0.5:
            x[f] = math.nan
    allowed = None
    if rng.random() < 0.2:
        allowed = [(int(rng.integers(2)), [int(rng.integers(1, 16))])]
    if held is not None:
        f, b, cats, way = held
        kw["one_hot"].append((*cats, f))
        if way == "frozen":
            x[f] = b
            kw["freeze"] = [f]
        else:
            for k, rows in PINS[way](f, b).items():
                kw[k] += rows
        named.setdefault(f, []).append(b)
    cons = constraints(4, allowed=allowed, **kw)

    cands = []
    for f in (0, 1):
        pool = {float(c) for c in range(cards[f])}
        if not math.isnan(x[f]):
            pool.add(x[f])
        cands.append(sorted(pool) + ([math.nan] if f in moves else []))
    fs, ts = _splits(trees + iso_trees)
    num = feature_candidates(x[2:], [(f - 2, t) for f, t in zip(fs, ts) if f >= 2], 2,
                             {f - 2: v for f, v in named.items() if f >= 2})
    # An order pair meets at common values; a one-hot member takes 0 and 1.
    shared = sorted(set(num[0]) | set(num[1]) | {0.0, 1.0})
    cands += [shared, shared]

    s = model.raw_score_batch(x.reshape(1, -1))[0]
    lo_t, hi_t = (s + 0.25, INF) if rng.random() < 0.5 else (-INF, s - 0.25)
    sigma, weights = dyadic(rng, 4), dyadic(rng, 4)
    lam = float(rng.choice([0.0, 0.25]))
    iso_kw = dict(if_ensemble=iso, min_total_path=float(rng.choice([-INF, -0.5, 0.0])))
    return model, iso, cons, x, (lo_t, hi_t), sigma, weights, lam, moves, cands, iso_kw


def pool_optimum(model, iso, cons, x, target, sigma, weights, lam, moves, cands, min_total_path):
    rows = np.array(list(itertools.product(*cands)), np.float64)
    ok = cons.check(rows, x)
    score = model.raw_score_batch(rows)
    ok &= (score >= target[0]) & (score <= target[1])
    ok &= iso.raw_score_batch(rows) >= min_total_path
    if not ok.any():
        return None
    return float(change_cost(x, rows[ok], sigma, weights, lam, moves, categorical=(0,)).min())


@pytest.mark.parametrize("seed", range(300))
def test_random_categorical_problems_never_overclaim(seed):
    model, iso, cons, x, target, sigma, weights, lam, moves, cands, iso_kw = \
        categorical_problem(seed)
    best = pool_optimum(model, iso, cons, x, target, sigma, weights, lam, moves, cands,
                        iso_kw["min_total_path"])
    gap = 0.5 if seed % 5 == 4 else 0.0
    proven = {}
    for search in SEARCHES:
        x_cf, dist, proof, stats = solve(model, cons, x, *target, sigma, weights, lam,
                                         search=search, gap=gap, **iso_kw)[:4]
        if x_cf is not None:
            assert_valid(model, cons, x, *target, x_cf, iso, iso_kw["min_total_path"])
            cost = change_cost(x, x_cf.reshape(1, -1), sigma, weights, lam, moves,
                               categorical=(0,))[0]
            assert cost == dist, search
            assert best is not None and dist >= best, search  # the pool holds every answer
        if proof == "heuristic":
            assert best is None or stats[3] <= best, search
            continue
        if best is None:
            assert x_cf is None, search
            continue
        assert x_cf is not None, search
        assert dist <= (1 + gap) * best, search
        assert stats[3] <= best, search
        if gap == 0.0:
            assert proof == "optimal" and dist == best, search
            proven[search] = dist
    if len(proven) == 2:
        assert proven["classic"] == proven["refine"]
