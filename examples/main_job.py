"""Main job: flatten a scikit-learn gradient-boosting model into a NativeEnsemble and score.

The model is trained on the breast-cancer dataset that ships with scikit-learn; the native
raw scores must equal the model's own decision function bit for bit.
"""

import os
import sys
import time

import numpy as np
from sklearn.datasets import load_breast_cancer
from sklearn.ensemble import GradientBoostingClassifier

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import models  # noqa: E402

import _vorqel_core as core  # noqa: E402


def main():
    x, y = load_breast_cancer(return_X_y=True)
    x = x.astype(np.float32).astype(np.float64)  # scikit-learn's trees compare in float32
    model = GradientBoostingClassifier(n_estimators=100, max_depth=3, random_state=0).fit(x, y)

    ensemble = core.NativeEnsemble(**models.flatten_sklearn_gradient_boosting(model, x))
    start = time.perf_counter()
    scores = ensemble.raw_score_batch(x)
    elapsed = time.perf_counter() - start

    expected = model.decision_function(x)
    exact = bool(np.array_equal(scores, expected))
    accuracy = float(np.mean((scores > 0) == y))
    print(f"rows scored: {len(scores)} in {elapsed * 1e3:.2f} ms")
    print(f"first raw scores: {np.round(scores[:5], 4).tolist()}")
    print(f"equal to scikit-learn's decision_function: {exact}")
    print(f"training accuracy from raw scores: {accuracy:.4f}")
    return 0 if exact else 1


# ---- a batch of genetic counterfactuals --------------------------------------------------------


def genetic_batch_job():
    """Counterfactuals for every row the model calls malignant: the cheapest change found that
    moves its raw score to at least +0.5, each feature kept within the range seen in the data."""
    x, y = load_breast_cancer(return_X_y=True)
    x = x.astype(np.float32).astype(np.float64)
    model = GradientBoostingClassifier(n_estimators=100, max_depth=3, random_state=0).fit(x, y)
    ensemble = core.NativeEnsemble(**models.flatten_sklearn_gradient_boosting(model, x))
    n = x.shape[1]
    u32 = lambda v: np.array(v, np.uint32)
    f64 = lambda v: np.array(v, np.float64)
    constraints = core.NativeConstraints(
        n, u32([]), u32(range(n)), x.min(axis=0), x.max(axis=0), u32([]), f64([]), u32([]),
        np.array([], np.int8), u32([0]), u32([]), f64([]), np.array([], np.uint8), f64([]),
        np.array([], np.uint8), u32([]), f64([]), u32([]), f64([]), u32([0]), u32([]), u32([]),
        f64([]), f64([]))
    sigma = x.std(axis=0)
    weights = np.ones(n)
    lam = 0.1

    rows = np.flatnonzero(ensemble.raw_score_batch(x) < 0).astype(np.uint64)
    seeds = np.arange(len(rows), dtype=np.uint64)
    start = time.perf_counter()
    x_cf, feasible, generations = core.solve_genetic_batch_raw(
        ensemble, constraints, x, rows, seeds, 0.5, np.inf, sigma, weights, lam)
    elapsed = time.perf_counter() - start

    found = x_cf[feasible]
    factual = x[rows[feasible].astype(np.intp)]
    changed = (found != factual).sum(axis=1)
    costs = (np.abs(found - factual) / sigma * weights).sum(axis=1) + lam * changed
    valid = all(constraints.check(found[i:i + 1], factual[i])[0] for i in range(len(found)))
    valid = valid and bool((ensemble.raw_score_batch(found) >= 0.5).all())
    print(f"genetic batch: {len(rows)} rows predicted malignant, solved in {elapsed:.2f} s")
    print(f"counterfactuals found: {int(feasible.sum())} of {len(rows)}; every one valid: {valid}")
    if len(found):
        print(f"median change cost: {float(np.median(costs)):.3f}; "
              f"median features changed: {float(np.median(changed)):.0f}; "
              f"median generations: {float(np.median(generations)):.0f}")
    return 0 if valid else 1


if __name__ == "__main__":
    sys.exit(main() or genetic_batch_job())
