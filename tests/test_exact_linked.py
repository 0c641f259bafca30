"""Proof labels of both exact searches where constraints link features: chained order pairs,
implications, one-term equality rows and one-hot groups over categorical features.

The oracle enumerates every row of a value pool per feature: all codes of a categorical feature;
for a numeric one its factual value, the values the constraints name, each split threshold and the
values just inside it; and the features of order pairs share one pool, since a repair moves them
to common values. An "optimal" answer must cost what the cheapest valid pool row costs, a
"heuristic" one must bound it from below, and two proven answers of the searches must agree.
"""

import itertools
import math

import numpy as np
import pytest

import _vorqel_core as vc
from fixtures import constraints
from test_exact_oracle import (INF, TreeBuilder, assert_valid, change_cost, dyadic,
                               feature_candidates, policies, solve)

SEARCHES = ("classic", "refine")


def categorical_model(n_features, trees, cards):
    """An ensemble from trees of nested tuples: ("num", f, t, is_lt, left, right),
    ("set", f, codes, left, right) or a leaf value; `cards` maps categorical features."""
    a = dict(feature=[], threshold=[], is_lt=[], left=[], right=[], value=[], node_set=[])
    offsets, words, roots = [0], [], []

    def add(node):
        i = len(a["feature"])
        for k in a:
            a[k].append(0)
        a["node_set"][i] = -1
        if not isinstance(node, tuple):
            a["feature"][i], a["value"][i] = -1, float(node)
            return i
        if node[0] == "num":
            _, f, t, lt, l, r = node
            a["feature"][i], a["threshold"][i], a["is_lt"][i] = f, t, lt
        else:
            _, f, codes, l, r = node
            a["feature"][i], a["node_set"][i] = f, len(offsets) - 1
            words.append(sum(1 << c for c in codes))
            offsets.append(len(words))
        a["left"][i], a["right"][i] = add(l), add(r)
        return i

    for t in trees:
        roots.append(add(t))
    n = len(a["feature"])
    return vc.NativeEnsemble(
        np.array(a["feature"], np.int32), np.array(a["threshold"], np.float64),
        np.array(a["is_lt"], np.uint8), np.zeros(n, np.uint8), np.array(a["left"], np.uint32),
        np.array(a["right"], np.uint32), np.array(a["value"], np.float64),
        np.array(roots, np.uint32), 0.0, "identity", n_features,
        node_set=np.array(a["node_set"], np.int32), set_offsets=np.array(offsets, np.uint32),
        set_words=np.array(words, np.uint64), cat_idx=np.array(sorted(cards), np.uint32),
        cat_card=np.array([cards[f] for f in sorted(cards)], np.uint32))


# x1 in {1} goes left to +1, anything else right to -1; both features take codes 0 and 1.
TWO_CODES = categorical_model(2, [("set", 1, [1], 1.0, -1.0)], {0: 2, 1: 2})


@pytest.mark.parametrize("search", SEARCHES)
@pytest.mark.parametrize("cons, x, target, row", [
    # The consequence's code 0 of x0 shares x0's only block with code 1.
    (constraints(2, implications=[(1, 1.0, 0, 0.0)]), [1.0, 0.0], (0.5, INF), [0.0, 1.0]),
    (constraints(2, linear=[([0], [1.0], 2, 0.0)]), [1.0, 0.0], (0.5, INF), [0.0, 1.0]),
    # The condition's code 0 must be left for code 1 of the same block.
    (constraints(2, freeze=[1], implications=[(0, 0.0, 1, 1.0)]), [0.0, 0.0], (-INF, 0.0),
     [1.0, 0.0]),
    (constraints(2, one_hot=[(0, 1)]), [1.0, 0.0], (0.5, INF), [0.0, 1.0]),
])
def test_codes_the_constraints_name_are_tried(search, cons, x, target, row):
    res = solve(TWO_CODES, cons, x, *target, [1.0, 1.0], [1.0, 1.0], 0.0, search=search)
    assert res[2] == "optimal"
    assert list(res[0]) == row and res[1] == sum(a != b for a, b in zip(x, row))


def test_named_codes_split_their_blocks_only():
    # x0 has 4 codes, the set {0, 2} makes the blocks [0, 2], [1, 3]; x1 has 3 codes, no split.
    model = categorical_model(2, [("set", 0, [0, 2], 1.0, -1.0)], {0: 4, 1: 3})
    # Code 2 of x0 is named; 7 is no code of x0, 0.5 none of x1.
    cons = constraints(2, implications=[(0, 2.0, 1, 0.5), (0, 7.0, 1, 1.5)])
    x = np.array([3.0, 1.0])
    out = vc.debug_domains_raw(model, cons, x, np.ones(2), np.ones(2), 0.0, *policies(2))
    offsets, value, cost, cell = out[:4]
    # Blocks of x0 by first code: [0], [1, 3], [2]; the factual 3 stays in block 1.
    assert list(zip(value[:offsets[1]], cell[:offsets[1]])) == [(3.0, 1), (0.0, 0), (2.0, 2)]
    assert list(zip(value[offsets[1]:], cell[offsets[1]:])) == [(1.0, 0)]


@pytest.mark.parametrize("search", SEARCHES)
@pytest.mark.parametrize("weights, codes, proof, dist, bound", [
    # Repairing (0, 1) alone at the cell end 5+ costs 6; meeting x2 at 6 costs 5, and so does
    # pulling x2 up with both to 7.
    ([2.0, 1.0, 1.0], [0, 0, 0], "optimal", 5.0, 5.0),
    # A cheaper x2 makes the pull the answer.
    ([2.0, 1.0, 0.5], [0, 0, 0], "optimal", 4.5, 4.5),
    # Under the Integer policy x2 cannot be pulled: (6, 6, 6) stands, without a proof.
    ([2.0, 1.0, 0.5], [0, 0, 1], "heuristic", 5.0, 0.0),
])
def test_chained_pair_repair_reaches_the_chain_values(search, weights, codes, proof, dist, bound):
    # x0 <= x1 <= x2 from (7, 3, 6); the target keeps x0 above 5.
    tb = TreeBuilder()
    tb.stump(0, 5.0, -1.0, 1.0, is_lt=0)
    cons = constraints(3, linear=[([0, 1], [1.0, -1.0], 0, 0.0), ([1, 2], [1.0, -1.0], 0, 0.0)])
    res = solve(tb.ensemble(3), cons, [7.0, 3.0, 6.0], 0.5, INF, [1.0] * 3, weights, 0.0,
                pol=policies(3, codes=codes), search=search)
    x_cf = res[0]
    assert (res[1], res[2], res[3][3]) == (dist, proof, bound)
    assert x_cf[0] <= x_cf[1] <= x_cf[2]


NUM_THRESHOLDS = (-1.5, -0.5, 0.5, 1.0, 2.0, 3.0)
PAIR_SHAPES = ([(0, 1), (1, 2)], [(0, 1), (0, 2)], [(0, 2), (1, 2)], [(1, 0), (1, 2), (0, 2)],
               [(0, 1)], [(0, 1), (2, 2)])


def linked_problem(seed):
    """Three numeric features (0-2) in order pairs, two categorical ones (3, 4) with 2 or 3 codes,
    and random links among them."""
    rng = np.random.default_rng(seed)
    cards = {3: int(rng.choice([2, 3])), 4: 2}

    def grow(level):
        if level == 3 or rng.random() < 0.25:
            return float(rng.integers(-4, 5)) / 4
        f = int(rng.integers(5))
        if f in cards:
            codes = [c for c in range(cards[f]) if rng.random() < 0.5]
            return ("set", f, codes, grow(level + 1), grow(level + 1))
        return ("num", f, float(rng.choice(NUM_THRESHOLDS)), int(rng.integers(2)),
                grow(level + 1), grow(level + 1))

    trees = [grow(0) for _ in range(4)]
    model = categorical_model(5, trees, cards)
    num_x = sorted(float(rng.integers(-8, 13)) / 4 for _ in range(3))
    if rng.random() < 0.4:
        rng.shuffle(num_x)  # the factual row may break a pair itself
    x = np.array(num_x + [float(rng.integers(cards[3])), float(rng.integers(2))])
    pairs = PAIR_SHAPES[seed % len(PAIR_SHAPES)]
    linear = [([a, b], [1.0, -1.0], 0, 0.0) for a, b in pairs]
    implications, one_hot = [], []
    if rng.random() < 0.6:  # a categorical condition, a categorical or numeric consequence
        cons_idx = int(rng.choice([4, 0, 1]))
        cons_val = float(rng.integers(2)) if cons_idx == 4 else float(rng.integers(-4, 9)) / 4
        implications.append((3, float(rng.integers(cards[3])), cons_idx, cons_val))
    if rng.random() < 0.3:
        implications.append((4, float(rng.integers(2)), 3, float(rng.integers(cards[3]))))
    if rng.random() < 0.4:
        linear.append(([3], [1.0], 2, float(rng.integers(cards[3]))))
    if cards[3] == 2 and rng.random() < 0.3:
        one_hot.append((3, 4))
    cons = constraints(5, linear=linear, implications=implications, one_hot=one_hot)
    s = model.raw_score_batch(x.reshape(1, -1))[0]
    lo_t, hi_t = (s + 0.25, INF) if rng.random() < 0.5 else (-INF, s - 0.25)
    sigma, weights = dyadic(rng, 5), dyadic(rng, 5)
    lam = float(rng.choice([0.0, 0.25]))
    named = {}
    for c, v, d, w in implications:
        named.setdefault(c, []).append(v)
        named.setdefault(d, []).append(w)
    pool = feature_candidates(x, list(zip(*_splits(trees))), 3, named)
    shared = sorted(set().union(*pool))
    cands = [shared] * 3 + [[float(c) for c in range(cards[f])] for f in (3, 4)]
    codes = [0] * 5
    if seed % 5 == 4:  # x2 takes integers only; the others may meet it there
        codes[2] = 1
        ints = [float(v) for v in range(-5, 6)]
        cands[2] = sorted(set(ints) | {x[2]})
        cands[0] = cands[1] = sorted(set(shared) | set(ints))
    return model, cons, x, lo_t, hi_t, sigma, weights, lam, cands, policies(5, codes=codes)


def _splits(trees):
    fs, ts = [], []

    def walk(node):
        if isinstance(node, tuple) and node[0] == "num":
            fs.append(node[1])
            ts.append(node[2])
        if isinstance(node, tuple):
            walk(node[-2])
            walk(node[-1])

    for t in trees:
        walk(t)
    return fs, ts


def pool_optimum(model, cons, x, lo_t, hi_t, sigma, weights, lam, cands):
    rows = np.array(list(itertools.product(*cands)), np.float64)
    ok = cons.check(rows, x)
    score = model.raw_score_batch(rows)
    ok &= (score >= lo_t) & (score <= hi_t)
    if not ok.any():
        return None
    return float(change_cost(x, rows[ok], sigma, weights, lam, categorical=(3, 4)).min())


@pytest.mark.parametrize("seed", range(120))
def test_linked_constraints_never_overclaim(seed):
    model, cons, x, lo_t, hi_t, sigma, weights, lam, cands, pol = linked_problem(seed)
    best = pool_optimum(model, cons, x, lo_t, hi_t, sigma, weights, lam, cands)
    gap = 0.5 if seed % 4 == 3 else 0.0
    proven = {}
    for search in SEARCHES:
        x_cf, dist, proof, stats = solve(model, cons, x, lo_t, hi_t, sigma, weights, lam, pol,
                                         search=search, gap=gap)[:4]
        if x_cf is not None:
            assert_valid(model, cons, x, lo_t, hi_t, x_cf)
            assert change_cost(x, x_cf.reshape(1, -1), sigma, weights, lam,
                               categorical=(3, 4))[0] == dist
            assert best is not None and dist >= best - 1e-12 * abs(best)
        if proof == "heuristic":
            assert best is None or stats[3] <= best
            continue
        if best is None:
            assert x_cf is None
            continue
        assert x_cf is not None, search
        assert dist <= (1 + gap) * best * (1 + 1e-12), search
        if proof == "optimal" and gap == 0.0:
            proven[search] = dist
    if len(proven) == 2:
        assert proven["classic"] == pytest.approx(proven["refine"], rel=1e-12)
