"""debug_domains_raw: the flattened candidate domains."""

import math

import numpy as np
import pytest

import _vorqel_core as vc
from fixtures import constraints
from test_exact_oracle import INF, TreeBuilder, policies, random_problem


def domains(model, cons, x, pol=None, sigma=None, weights=None, lam=0.0, **kw):
    n = len(x)
    pol = policies(n) if pol is None else pol
    sigma = np.ones(n) if sigma is None else np.asarray(sigma, np.float64)
    weights = np.ones(n) if weights is None else np.asarray(weights, np.float64)
    return vc.debug_domains_raw(model, cons, np.asarray(x, np.float64), sigma, weights, lam, *pol,
                                **kw)


def per_feature(out):
    offsets, value, cost, cell, is_nan, snapped = out
    return [list(zip(value[a:b], cost[a:b], cell[a:b], is_nan[a:b], snapped[a:b]))
            for a, b in zip(offsets[:-1], offsets[1:])]


@pytest.mark.parametrize("seed", range(10))
def test_layout_and_domain_order(seed):
    rng, tb, model, x, _, _ = random_problem(seed, n_features=4)
    x[seed % 4] = math.nan
    cons = constraints(4, missing=[(seed % 4, 1.0, 0.5), (1, 2.0, 2.0)])
    out = domains(model, cons, x, sigma=[1.0, 2.0, 0.5, 4.0], lam=0.25)
    offsets, value, cost, cell, is_nan, snapped = out
    assert [a.dtype for a in out] == [np.uint32, np.float64, np.float64, np.uint32, np.uint8,
                                      np.uint8]
    assert len(offsets) == 5 and offsets[0] == 0 and offsets[-1] == len(value)
    assert np.all(np.diff(offsets.astype(np.int64)) >= 0)
    assert len(value) == len(cost) == len(cell) == len(is_nan) == len(snapped)
    for f, states in enumerate(per_feature(out)):
        keys = [(c, int(k), 0.0 if n else v) for v, c, k, n, s in states]
        assert keys == sorted(keys), f"feature {f} out of domain order"
        for v, c, k, n, s in states:
            assert bool(n) == math.isnan(v)
        # the stay state (cost 0, factual value) leads when x[f] is present
        if not math.isnan(x[f]):
            assert states[0][0] == x[f] and states[0][1] == 0.0


def test_missing_state_and_snapped_representatives():
    # Feature 0: cells (-inf, 2.5), [2.5, 4), [4, inf); x = 1, Integer policy.
    tb = TreeBuilder()
    tb.stump(0, 2.5, 0.0, 1.0)
    tb.stump(0, 4.0, 0.0, 1.0)
    model = tb.ensemble(1)
    cons = constraints(1, missing=[(0, 3.0, 1.0)])
    out = per_feature(domains(model, cons, [1.0], pol=policies(1, codes=[1]), lam=0.5))[0]
    # stay 1.0; representatives 3 (cell 1, snapped from 2.5) and 4 (cell 2); missing: 3 + 0.5.
    assert out == [(1.0, 0.0, 0, 0, 0), (3.0, 2.5, 1, 0, 1), (4.0, 3.5, 2, 0, 1)] + [
        out[3]]
    v, c, k, n, s = out[3]
    assert math.isnan(v) and c == 3.5 and k == 3 and n == 1 and s == 0
    # Continuous: the representative of [2.5, 4) is 2.5 itself, not snapped.
    out = per_feature(domains(model, constraints(1), [1.0]))[0]
    assert out == [(1.0, 0.0, 0, 0, 0), (2.5, 1.5, 1, 0, 0), (4.0, 3.0, 2, 0, 0)]


def test_isolation_ensemble_adds_its_splits():
    tb = TreeBuilder()
    tb.stump(0, 2.0, 0.0, 1.0)
    model = tb.ensemble(2)
    iso_tb = TreeBuilder()
    iso_tb.stump(0, 5.0, 1.0, 0.0)
    iso_tb.stump(1, -1.0, 1.0, 0.0)
    iso = iso_tb.ensemble(2)
    cons = constraints(2)
    alone = per_feature(domains(model, cons, [0.0, 0.0]))
    both = per_feature(domains(model, cons, [0.0, 0.0], if_ensemble=iso))
    assert [s[0] for s in alone[0]] == [0.0, 2.0]
    assert [s[0] for s in both[0]] == [0.0, 2.0, 5.0]
    assert len(alone[1]) == 1 and [s[0] for s in both[1]][0] == 0.0 and len(both[1]) == 2
    # The cell index of feature 0's upper representative follows the merged partition.
    assert both[0][2][2] == 2


def test_bounds_and_frozen_features():
    tb = TreeBuilder()
    tb.stump(0, 1.0, 0.0, 1.0)
    tb.stump(0, 3.0, 0.0, 1.0)
    tb.stump(1, 1.0, 0.0, 1.0)
    model = tb.ensemble(2)
    cons = constraints(2, freeze=[1], ranges=[(0, -INF, 2.0)])
    f0, f1 = per_feature(domains(model, cons, [0.0, 0.0]))
    assert [s[0] for s in f0] == [0.0, 1.0]  # [3, inf) is clipped away
    assert f1 == [(0.0, 0.0, 0, 0, 0)]
