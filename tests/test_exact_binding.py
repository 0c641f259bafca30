"""solve_exact_raw and debug_domains_raw at the Python boundary: argument handling, the order of
the checks, every validation message, and bad input that must end in InternalError."""

import math

import numpy as np
import pytest

import _vorqel_core as vc
from fixtures import constraints
from test_exact_oracle import INF, TreeBuilder, policies, solve
from test_exact_search import stump_problem

MULTI = ('Linear constraint over multiple features is not supported by the exact backend yet; '
         'use backend="genetic".')


def internal_error():
    # Not an attribute of the module: reach it through a failing call.
    model, cons, x = stump_problem()
    try:
        vc.solve_exact_raw(model, cons, x, 0.5, INF, np.ones(0), np.ones(1), 0.0, *policies(1))
    except BaseException as e:  # noqa: B036
        return type(e)
    raise AssertionError("expected InternalError")


def base_args():
    model, cons, x = stump_problem()
    return [model, cons, x, 0.5, INF, np.ones(1), np.ones(1), 0.0, *policies(1)]


def test_registered_in_order():
    assert vc.__all__.index("solve_exact_raw") + 1 == vc.__all__.index("debug_domains_raw")
    assert vc.solve_exact_raw.__text_signature__.startswith("(ensemble, constraints, x, lo_t")
    assert vc.debug_domains_raw.__text_signature__.endswith("policy_anchor, if_ensemble=None)")
    assert "nodes_expanded" in vc.solve_exact_raw.__doc__


def test_keyword_arguments_and_defaults():
    a = base_args()
    names = ["ensemble", "constraints", "x", "lo_t", "hi_t", "sigma", "weights", "lam",
             "policy_code", "policy_step", "policy_anchor"]
    by_kw = vc.solve_exact_raw(**dict(zip(names, a)))
    by_pos = vc.solve_exact_raw(*a, None, None, 2000000, 0.0, 10.0, None, None, "classic")
    assert by_kw[:3] == by_pos[:3] and by_kw[3] == by_pos[3]
    assert by_kw[3][4] == 0.0 and by_kw[3][9] == "classic"


@pytest.mark.parametrize("kw, exc, text", [
    (dict(search="Classic"), RuntimeError, 'unknown search mode "Classic"'),
    (dict(search='a"b\\c\n'), RuntimeError, 'unknown search mode "a\\"b\\\\c\\n"'),
    (dict(search="\x01\x85\u00e9"), RuntimeError, 'unknown search mode "\\u{1}\\u{85}\u00e9"'),
    (dict(gap=-0.5), ValueError, "gap must be a non-negative number, got -0.5"),
    (dict(gap=-2.0), ValueError, "gap must be a non-negative number, got -2"),
    (dict(gap=math.nan), ValueError, "gap must be a non-negative number, got nan"),
    (dict(incumbent_cost=math.nan, incumbent_row=np.array([1.0])), ValueError,
     "incumbent_cost must be a number, got nan"),
])
def test_option_messages(kw, exc, text):
    with pytest.raises(exc) as ei:
        vc.solve_exact_raw(*base_args(), **kw)
    assert str(ei.value) == text


def test_search_mode_is_checked_before_any_copy():
    a = base_args()
    a[2] = np.zeros(4)[::2]  # not contiguous
    with pytest.raises(RuntimeError, match='unknown search mode "Classic"'):
        vc.solve_exact_raw(*a, search="Classic")
    with pytest.raises(TypeError, match="not contiguous"):
        vc.solve_exact_raw(*a)


@pytest.mark.parametrize("name", ["search", "gap", "node_budget", "time_budget_s"])
def test_explicit_none_for_a_value_default_fails_conversion(name):
    with pytest.raises(TypeError) as ei:
        vc.solve_exact_raw(*base_args(), **{name: None})
    assert f"while processing '{name}'" in getattr(ei.value, "__notes__", [])


def test_negative_node_budget_fails_conversion():
    with pytest.raises(OverflowError):
        vc.solve_exact_raw(*base_args(), node_budget=-1)


@pytest.mark.parametrize("pol, text", [
    (policies(0), "expected 1 value-policy entries, got 0"),
    ((np.array([0, 7, 9], np.uint8), np.zeros(3), np.zeros(3)), "unknown value policy code 7"),
    ((np.array([0, 7, 9], np.uint8), np.zeros(3), np.zeros(2)),
     "value policy code/step/anchor arrays must have equal length"),
    (policies(2), "expected 1 value-policy entries, got 2"),
])
def test_policy_messages_on_both_roads(pol, text):
    a = base_args()
    with pytest.raises(RuntimeError) as ei:
        vc.solve_exact_raw(*a[:8], *pol)
    assert str(ei.value) == text
    model, cons, x = a[:3]
    with pytest.raises(RuntimeError) as ei:
        vc.debug_domains_raw(model, cons, x, a[5], a[6], 0.0, *pol)
    assert str(ei.value) == text


def test_infinite_factual_value_is_refused_on_both_roads():
    # Frozen at +inf used to reach an internal "should be impossible" error.
    model = stump_problem()[0]
    cons = constraints(1, freeze=[0])
    for v in (INF, -INF):
        x = np.array([v])
        with pytest.raises(ValueError) as ei:
            solve(model, cons, x, 0.5, INF, [1.0], [1.0], 0.0)
        assert str(ei.value) == "x holds an infinite value at feature 0; use NaN for a missing value"
        with pytest.raises(ValueError, match="infinite value at feature 0"):
            vc.debug_domains_raw(model, cons, x, np.ones(1), np.ones(1), 0.0, *policies(1))


@pytest.mark.parametrize("linear", [
    [([], [], 0, 0.0)],
    [([0, 1, 2], [1.0, -1.0, 1.0], 0, 0.0)],
    [([0, 1], [1.0, -1.0], 1, 0.0)],
    [([0, 1], [1.0, -1.0], 0, 0.5)],
    [([0, 1], [2.0, -2.0], 0, 0.0)],
    [([0, 1], [1.0, -1.0], 0, math.nan)],
])
def test_multi_feature_linear_rows_are_refused(linear):
    tb = TreeBuilder()
    tb.stump(0, 1.0, 0.0, 1.0)
    model = tb.ensemble(3)
    with pytest.raises(ValueError) as ei:
        solve(model, constraints(3, linear=linear), np.zeros(3), 0.5, INF, np.ones(3),
              np.ones(3), 0.0)
    assert str(ei.value) == MULTI and len(MULTI) == 106


def test_incumbent_row_without_cost_is_copied_but_unused():
    a = base_args()
    cold = vc.solve_exact_raw(*a)
    alone = vc.solve_exact_raw(*a, incumbent_row=np.array([99.0]))
    assert alone[3][6] is False and alone[1] == cold[1]
    with pytest.raises(TypeError, match="not contiguous"):
        vc.solve_exact_raw(*a, incumbent_row=np.zeros(4)[::2])


def test_isolation_needs_both_arguments():
    model, cons, x = stump_problem()
    iso_tb = TreeBuilder()
    iso_tb.stump(0, 20.0, 5.0, -5.0)  # passes only below 20 with min_total_path 0
    iso = iso_tb.ensemble(1)
    a = [model, cons, x, 0.5, INF, np.ones(1), np.ones(1), 0.0, *policies(1)]
    plain = vc.solve_exact_raw(*a)
    assert vc.solve_exact_raw(*a, if_ensemble=iso)[:2] == plain[:2]
    assert vc.solve_exact_raw(*a, min_total_path=100.0)[:2] == plain[:2]
    # With both, the isolation model also decides: min_total_path 6 lets no row pass.
    res = vc.solve_exact_raw(*a, if_ensemble=iso, min_total_path=6.0)
    assert res[0] is None and res[2] == "optimal"


@pytest.mark.parametrize("which", ["sigma", "weights"])
def test_short_cost_arrays_end_in_internal_error(which):
    model, cons, x = stump_problem()
    sigma = np.ones(0) if which == "sigma" else np.ones(1)
    weights = np.ones(0) if which == "weights" else np.ones(1)
    err = internal_error()
    assert not issubclass(err, Exception) and issubclass(err, BaseException)
    with pytest.raises(err):
        vc.solve_exact_raw(model, cons, x, 0.5, INF, sigma, weights, 0.0, *policies(1))
    with pytest.raises(err):
        vc.debug_domains_raw(model, cons, x, sigma, weights, 0.0, *policies(1))


@pytest.mark.parametrize("kw", [
    dict(freeze=[5]), dict(ranges=[(7, 0.0, 1.0)]), dict(mono=[(9, 1)]),
    dict(implications=[(0, 1.0, 8, 1.0)]), dict(one_hot=[[0, 6]]),
    dict(missing=[(4, 1.0, 1.0)]), dict(linear=[([0, 5], [1.0, -1.0], 0, 0.0)]),
])
def test_out_of_range_constraint_index_ends_in_internal_error(kw):
    model, _, x = stump_problem()
    cons = constraints(1, **kw)
    with pytest.raises(internal_error()):
        solve(model, cons, x, 0.5, INF, [1.0], [1.0], 0.0)
