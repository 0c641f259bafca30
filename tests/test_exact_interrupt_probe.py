"""Interrupt probes of solve_exact_raw: where a pending signal's handler runs, and what the
search does after it.

The signal is pending from the first instruction of the call (call_with_signal_pending), so no
test depends on how fast the solver runs. A handler that runs in the wrong place fails the test;
nothing is skipped."""

import signal

import numpy as np
import pytest

import _vorqel_core as vc
from fixtures import Stop, call_with_signal_pending, raising_handler
from test_exact_oracle import INF, policies
from test_exact_search import hard_problem

PERIOD = 2**18  # nodes from one probe to the next

pytestmark = pytest.mark.skipif(not hasattr(signal, "SIGUSR1"), reason="needs SIGUSR1")


def solve_with_signal_pending(handler, n, node_budget, **kw):
    """solve_exact_raw on hard_problem(n) with SIGUSR1 pending from its start (see
    call_with_signal_pending)."""
    tb, model, cons, x = hard_problem(n)
    return call_with_signal_pending(handler, vc.solve_exact_raw, model, cons, x, 1.25 * n + 0.5,
                                    INF, np.ones(n), np.ones(n), 0.0, *policies(n),
                                    node_budget=node_budget, time_budget_s=600.0, **kw)


@pytest.mark.parametrize("search", ["classic", "refine"])
def test_a_raising_handler_ends_the_search_with_that_very_exception(search):
    err = Stop("stop now")
    handler, seen = raising_handler(err)

    # 3^40 nodes: the search cannot end before its first probe; without one it ends at the
    # budget and the handler raises after the call instead.
    with pytest.raises(Stop) as ei:
        solve_with_signal_pending(handler, 40, node_budget=4 * PERIOD, search=search)
    assert ei.value is err
    assert seen == [False]  # raised inside the call, by its first probe


@pytest.mark.parametrize("node_budget, inside", [
    (PERIOD, False),  # ends within the first period: never probes, handled after the call
    (PERIOD + 1, True),  # the probe at node 2^18 runs the handler
    (16 * PERIOD, True),  # and the later probes find nothing pending
])
def test_a_handler_that_returns_runs_at_the_first_probe_and_the_search_goes_on(node_budget,
                                                                                 inside):
    seen = []
    res = solve_with_signal_pending(seen.append, 16, node_budget)
    assert seen == [not inside]
    # The answer of the whole budget, with no exception pending.
    assert res[2] == "heuristic" and res[3][0] == node_budget and res[3][5] is False
