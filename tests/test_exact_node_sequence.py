"""A fixed solve on a generated 50-tree model gives the very same answer, statistics and trace,
bit for bit: the node sequence of the classic and the refine search must not drift when their
inner loops change.

PINNED is a regression snapshot: it records what the searches gave when it was taken, not an
answer derived independently (the oracle tests check optimality). Only a change meant to move a
result (a mended fault) regenerates it, with the module importable:

    python tests/test_exact_node_sequence.py

which prints the table to paste over PINNED below.
"""

import hashlib
import struct
import sys

import numpy as np
import pytest

from fixtures import constraints
from test_exact_oracle import INF, TreeBuilder, solve


class Lcg:
    """A generator of our own, so the model does not depend on NumPy's streams."""

    def __init__(self, seed):
        self.s = seed

    def next(self, n):
        self.s = (self.s * 6364136223846793005 + 1442695040888963407) % 2**64
        return (self.s >> 33) % n


def generated_model(seed, n_features=8, n_trees=50, depth=4):
    rng = Lcg(seed)
    tb = TreeBuilder()
    thresholds = [t / 4 for t in range(-8, 13)]

    def grow(level):
        if level == depth or (level > 1 and rng.next(5) == 0):
            return tb.leaf((rng.next(33) - 16) / 64)
        f, t = rng.next(n_features), thresholds[rng.next(len(thresholds))]
        left = grow(level + 1)
        return tb.split(f, t, left, grow(level + 1), is_lt=rng.next(2), missing_left=rng.next(2))

    for _ in range(n_trees):
        tb.roots.append(grow(0))
    return tb.ensemble(n_features)


def digest(result):
    x_cf, dist, proof, stats, snapped, trace = result
    h = hashlib.sha256()
    h.update(b"none" if x_cf is None else np.asarray(x_cf, np.float64).tobytes())
    h.update(struct.pack("<d", INF if dist is None else dist))
    h.update(proof.encode())
    h.update(repr(stats).encode())
    h.update(np.asarray(snapped, np.uint64).tobytes())
    for a in trace:
        h.update(np.asarray(a).tobytes())
    return h.hexdigest()[:16]


def fixed_solve(search, seed, budget, upward, n_features):
    """The solve a key names; a model over more than 64 features renumbers each tree's."""
    model = generated_model(seed, n_features)
    n = n_features
    x = np.array([((seed * 7 + 3 * i) % 17 - 8) / 4 for i in range(n)])
    s = model.raw_score_batch(x.reshape(1, -1))[0]
    lo_t, hi_t = (s + 0.75, INF) if upward else (-INF, s - 0.75)
    sigma = np.resize([0.5, 1.0, 2.0, 1.0, 0.25, 1.0, 4.0, 1.0], n)
    return solve(model, constraints(n), x, lo_t, hi_t, sigma, np.ones(n), 0.25, search=search,
                 node_budget=budget)


# (search, seed, node budget, target above the score, features): stats and a digest of the
# whole answer.
PINNED = {
    ('classic', 1, 10**9, True, 8): (
        (15076, 5787, 8863, 0.75, 0.0, True, False, 0, False, 'classic', 0, 0),
        '978022939200c208'),
    ('classic', 1, 10**9, False, 8): (
        (16255, 3088, 12705, 0.6250000149011612, 0.0, True, False, 0, False, 'classic', 0, 0),
        'e7486aa14f41e903'),
    ('classic', 2, 10**9, True, 8): (
        (42733, 14342, 27009, 0.6250000149011612, 0.0, True, False, 0, False, 'classic', 0, 0),
        '0af338598fe6b0cc'),
    ('classic', 2, 20000, False, 8): (
        (20000, 19244, 15, 0.0, 0.0, False, False, 0, False, 'classic', 0, 0),
        '20f78b12ce08e134'),
    ('classic', 3, 10**9, True, 8): (
        (36136, 8449, 26617, 0.75, 0.0, True, False, 0, False, 'classic', 0, 0),
        '58bec566925c8925'),
    ('classic', 3, 10**9, False, 8): (
        (26403, 17530, 8062, 0.5000003576278687, 0.0, True, False, 0, False, 'classic', 0, 0),
        '8c24bb597b0ccca2'),
    ('refine', 1, 10**9, True, 8): (
        (1184, 201, 543, 0.75, 0.0, True, False, 0, False, 'refine', 8, 380),
        '9e5689f66e6ea45f'),
    ('refine', 1, 10**9, False, 8): (
        (1598, 251, 693, 0.6250000149011612, 0.0, True, False, 0, False, 'refine', 9, 595),
        'ac053c28011df1b1'),
    ('refine', 2, 10**9, True, 8): (
        (1810, 216, 970, 0.6250000149011612, 0.0, True, False, 0, False, 'refine', 2, 529),
        '552631713442701a'),
    ('refine', 2, 10**9, False, 8): (
        (2768, 412, 1619, 1.0, 0.0, True, False, 0, False, 'refine', 5, 516),
        'b2d01e5099a77871'),
    ('refine', 3, 10**9, True, 8): (
        (1492, 216, 970, 0.75, 0.0, True, False, 0, False, 'refine', 2, 158),
        'fa6d91427f6b3362'),
    ('refine', 3, 10**9, False, 8): (
        (2370, 351, 1087, 0.5000003576278687, 0.0, True, False, 0, False, 'refine', 3, 845),
        '0d429bf8ba06c88d'),
    ('classic', 2, 20000, True, 8): (
        (20000, 8286, 11043, 0.0, 0.0, False, False, 0, False, 'classic', 0, 0),
        'dd17ef71eb0b31ee'),
    ('classic', 4, 30000, True, 100): (
        (30000, 7138, 14428, 0.0, 0.0, False, False, 0, False, 'classic', 0, 0),
        '5fe4aea0b6f6d622'),
    ('refine', 4, 30000, True, 100): (
        (30000, 7139, 14426, 0.0, 0.0, False, False, 0, False, 'refine', 1, 1),
        'accdd82ddbab95bc'),
    ('classic', 5, 30000, False, 100): (
        (30000, 7451, 9470, 0.0, 0.0, False, False, 0, False, 'classic', 0, 0),
        '979c08cdb38e0404'),
    ('refine', 5, 30000, False, 100): (
        (30000, 3497, 15260, 0.0, 0.0, False, False, 0, False, 'refine', 3, 453),
        '6477ae0225f98846'),
}


@pytest.mark.parametrize("key", sorted(PINNED))
def test_fixed_solve_is_unchanged(key):
    stats, want = PINNED[key]
    res = fixed_solve(*key)
    assert res[3] == stats
    assert digest(res) == want


def print_pinned(out=sys.stdout):
    """The PINNED table as the current build computes it, in the form written above."""
    out.write("PINNED = {\n")
    for key in PINNED:
        res = fixed_solve(*key)
        search, seed, budget, upward, n_features = key
        shown = "10**9" if budget == 10**9 else str(budget)
        out.write(f"    ({search!r}, {seed}, {shown}, {upward}, {n_features}): (\n"
                  f"        {res[3]!r},\n        {digest(res)!r}),\n")
    out.write("}\n")


if __name__ == "__main__":
    print_pinned()
