"""Interrupt probes of solve_exact_raw whose signal handler does not raise."""

import signal
import threading

import numpy as np
import pytest

from test_exact_oracle import INF, solve
from test_exact_search import hard_problem


@pytest.mark.skipif(not hasattr(signal, "SIGUSR1"), reason="needs SIGUSR1")
def test_a_handler_that_returns_lets_the_search_go_on():
    assert threading.current_thread() is threading.main_thread()
    n = 16
    tb, model, cons, x = hard_problem(n)
    budget = 2**22  # sixteen probe periods: a fraction of a second
    frames, sent = [], []
    done = threading.Event()

    def handler(signum, frame):
        frames.append(frame.f_code.co_name)

    def send():
        if not done.is_set():
            sent.append(True)
            signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)

    old = signal.signal(signal.SIGUSR1, handler)
    timer = threading.Timer(0.01, send)
    try:
        timer.start()
        res = solve(model, cons, x, 1.25 * n + 0.5, INF, np.ones(n), np.ones(n), 0.0,
                    node_budget=budget, time_budget_s=600.0)
        done.set()
        timer.join()
    finally:
        timer.cancel()
        signal.signal(signal.SIGUSR1, old)
    # The answer of the whole budget comes back, with no exception pending.
    assert res[2] == "heuristic" and res[3][0] == budget and res[3][5] is False
    if frames != ["solve"]:
        pytest.skip("the signal did not arrive during the solve")
