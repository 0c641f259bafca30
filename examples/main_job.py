"""Main job: a scikit-learn gradient-boosting model, trained on the breast-cancer dataset that
ships with scikit-learn, flattened into a NativeEnsemble. Its raw scores must equal the model's
own decision function bit for bit; then a batch of genetic counterfactuals, one exact, proven
counterfactual, and the recourse region grown around it, each answer checked with the model's
own prediction too.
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


def load_model():
    """The dataset, its feature names, the trained model and its flattened ensemble."""
    data = load_breast_cancer()
    x = data.data.astype(np.float32).astype(np.float64)  # scikit-learn's trees compare in float32
    y = data.target
    model = GradientBoostingClassifier(n_estimators=100, max_depth=3, random_state=0).fit(x, y)
    arrays = models.flatten_sklearn_gradient_boosting(model, x)
    ensemble = core.NativeEnsemble(**arrays)
    # Trained without missing values: every node's missing direction is simply its flag.
    missing_defined = np.ones(len(arrays["feature"]), np.uint8)
    return x, y, data.feature_names, model, ensemble, missing_defined


def data_range_constraints(x, frozen=(), decreasing=()):
    """Every feature within the range seen in `x`; `frozen` features fixed, `decreasing` ones
    allowed only to go down."""
    n = x.shape[1]
    u32 = lambda v: np.array(v, np.uint32)
    f64 = lambda v: np.array(v, np.float64)
    return core.NativeConstraints(
        n, u32(frozen), u32(range(n)), x.min(axis=0), x.max(axis=0), u32([]), f64([]),
        u32(decreasing), np.full(len(decreasing), -1, np.int8), u32([0]), u32([]), f64([]),
        np.array([], np.uint8), f64([]), np.array([], np.uint8), u32([]), f64([]), u32([]),
        f64([]), u32([0]), u32([]), u32([]), f64([]), f64([]))


def change_cost(factual, row, sigma, weights, lam):
    """The solver's change cost: |c - v| * w / s + lam per changed feature, summed in order."""
    total = 0.0
    for v, c, s, w in zip(factual, row, sigma, weights):
        if c != v:
            total += (abs(c - v) * w) / s + lam
    return total


def scoring_job(x, y, model, ensemble):
    start = time.perf_counter()
    scores = ensemble.raw_score_batch(x)
    elapsed = time.perf_counter() - start

    expected = model.decision_function(x)
    exact = bool(np.array_equal(scores, expected))
    accuracy = float(np.mean((scores > 0) == y))
    print(f"model: scikit-learn GradientBoostingClassifier, {len(model.estimators_)} trees, on the "
          f"breast-cancer data ({x.shape[0]} rows, {x.shape[1]} features; class 0 malignant, "
          f"1 benign)")
    print("raw score of a row = the model's decision_function (log-odds of benign; above 0 "
          "predicts benign)")
    print(f"raw scores of all {len(scores)} rows, computed here in {elapsed * 1e3:.2f} ms; the "
          f"first five: {np.round(scores[:5], 4).tolist()}")
    print(f"  bit for bit equal to scikit-learn's decision_function: {exact}")
    print(f"  training accuracy of \"raw score above 0 means benign\": {accuracy:.4f}")
    return 0 if exact else 1


# ---- a batch of genetic counterfactuals --------------------------------------------------------


def genetic_batch_job(x, model, ensemble):
    """Counterfactuals for every row the model calls malignant: the cheapest change found that
    moves its raw score to at least +0.5 (scikit-learn's too), each feature kept within the range
    seen in the data."""
    n = x.shape[1]
    constraints = data_range_constraints(x)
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
    costs = [change_cost(v, c, sigma, weights, lam) for v, c in zip(factual, found)]
    valid = all(constraints.check(found[i:i + 1], factual[i])[0] for i in range(len(found)))
    valid = valid and bool((ensemble.raw_score_batch(found) >= 0.5).all())
    valid = valid and (len(found) == 0 or bool((model.decision_function(found) >= 0.5).all()))
    print()
    print(f"genetic counterfactuals (a heuristic search, one per row) for the {len(rows)} rows "
          f"predicted malignant: {elapsed:.2f} s in all")
    print("  asked for: the cheapest change to the row that brings its raw score to +0.5 or more "
          "(benign with a margin), every feature kept within the range seen in the data")
    print(f"  found for {int(feasible.sum())} of {len(rows)} rows; every one meets the ranges and "
          f"scores +0.5 or more here and in scikit-learn's decision_function: {valid}")
    if len(found):
        print(f"  median cost of a change: {float(np.median(costs)):.3f} (per changed feature, "
              f"|change| / the feature's standard deviation + {lam}); median features changed: "
              f"{float(np.median(changed)):.0f}; median generations of the search: "
              f"{float(np.median(generations)):.0f}")
    return 0 if valid else 1


# ---- an exact counterfactual ---------------------------------------------------------------------


FROZEN, DECREASING = [0], [1]
PROOF_MEANING = {
    "optimal": "no allowed row that scores +0.5 or more costs less",
    "optimal_within_gap": "the cheapest within the requested gap",
    "heuristic": "the best found before a budget ran out, not proven cheapest",
}


def exact_counterfactual_job(x, names, model, ensemble):
    """The cheapest change that moves a row the model calls malignant to a raw score of at least
    +0.5, with a proof label. Feature 0 (mean radius) is frozen, feature 1 (mean texture) may
    only decrease, and every feature stays within the range seen in the data. A seeded genetic
    search gives the warm start; the exact search then proves or improves it. scikit-learn must
    agree: its decision function at least +0.5 and its prediction benign. Returns the exit
    status, the factual row and the counterfactual (None when there is none)."""
    n = x.shape[1]
    constraints = data_range_constraints(x, frozen=FROZEN, decreasing=DECREASING)
    sigma = x.std(axis=0)
    weights = np.ones(n)
    lam = 0.1
    continuous = np.zeros(n, np.uint8), np.zeros(n), np.zeros(n)

    scores = ensemble.raw_score_batch(x)
    malignant = np.flatnonzero(scores < 0)
    row = int(malignant[np.argsort(-scores[malignant], kind="stable")[6]])
    factual = x[row]
    print()
    print(f"exact counterfactual (a branch-and-bound search that proves its answer cheapest) for "
          f"row {row}, raw score {scores[row]:.4f} (malignant)")
    print(f"  asked for: a raw score of +0.5 or more; {names[FROZEN[0]]} unchanged, "
          f"{names[DECREASING[0]]} no higher than now, every feature within the data's range")

    start = time.perf_counter()
    warm, _ = core.solve_genetic_raw(ensemble, constraints, factual, 0.5, np.inf, sigma, weights,
                                     lam, seed=7)
    kw = {}
    if warm is not None:
        kw = dict(incumbent_cost=change_cost(factual, warm, sigma, weights, lam),
                  incumbent_row=warm)
        print(f"  warm start: a seeded genetic search's answer, cost {kw['incumbent_cost']:.6f}, "
              f"the cost the exact search must beat")
    x_cf, distance, proof, stats, snapped, trace = core.solve_exact_raw(
        ensemble, constraints, factual, 0.5, np.inf, sigma, weights, lam, *continuous,
        node_budget=20_000_000, time_budget_s=30.0, **kw)
    elapsed = time.perf_counter() - start
    print(f"  {elapsed:.2f} s, {stats[0]} search nodes; {len(trace[0])} trace points (the best "
          f"cost and the proven lower bound, recorded as the search went)")
    if x_cf is None:
        print(f"  no counterfactual; proof {proof}")
        return (0 if proof == "optimal" else 1), factual, None
    print("  the change (feature: now -> counterfactual):")
    for f in np.flatnonzero(x_cf != factual):
        print(f"    {names[f]}: {factual[f]:.6g} -> {x_cf[f]:.6g}")
    new_score = float(ensemble.raw_score_batch(x_cf.reshape(1, -1))[0])
    valid = bool(constraints.check(x_cf.reshape(1, -1), factual)[0]) and new_score >= 0.5
    print(f"  new raw score {new_score:.4f}; cost {distance:.6f}; proof {proof} "
          f"({PROOF_MEANING.get(proof, '')}); proven lower bound on the cost {stats[3]:.6f}")
    print(f"  the counterfactual meets the constraints and scores +0.5 or more: {valid}")
    own_score = float(model.decision_function(x_cf.reshape(1, -1))[0])
    own_class = model.predict(x_cf.reshape(1, -1))[0]
    benign = own_class == model.classes_[1]
    agrees = own_score >= 0.5 and benign
    print(f"  scikit-learn on the counterfactual: decision_function {own_score:.4f}, predict "
          f"{'benign' if benign else 'malignant'}; agrees: {agrees}")
    return (0 if valid and agrees else 1), factual, x_cf


# ---- the recourse region around it ---------------------------------------------------------------


def region_job(x, names, model, ensemble, missing_defined, factual, x_cf):
    """The box around the exact counterfactual in which every row keeps a raw score of at least
    +0.5, grown cell by cell, plain and maximal. Every feature the constraints leave free may
    move within what they allow this row (the data range; mean texture no higher than the
    factual value). Rows drawn from each box, and the counterfactual moved to each face of it,
    are scored by the ensemble and by scikit-learn as a check."""
    n = x.shape[1]
    constraints = data_range_constraints(x, frozen=FROZEN, decreasing=DECREASING)
    lo_b, hi_b = x.min(axis=0), x.max(axis=0)
    lo_b[FROZEN] = hi_b[FROZEN] = factual[FROZEN]
    hi_b[DECREASING] = factual[DECREASING]
    open_set = np.flatnonzero(lo_b < hi_b).astype(np.uint32)
    changed = np.flatnonzero(x_cf != factual)
    rng = np.random.default_rng(0)
    status = 0
    for maximal in (False, True):
        start = time.perf_counter()
        region = core.compute_region_raw(ensemble, missing_defined, constraints, x_cf, 0.5,
                                         np.inf, lo_b, hi_b, open_set, maximal=maximal)
        elapsed = time.perf_counter() - start
        lo, hi = region["lo"], region["hi"]
        print()
        if maximal:
            print(f"recourse region, maximal: the box grown further where a finer search proves "
                  f"it safe, each face marked when it provably cannot move out; {elapsed:.2f} s")
        else:
            print(f"recourse region: a box around the counterfactual in which every row scores "
                  f"+0.5 or more, grown while that is proven; {elapsed:.2f} s")
        print(f"  {int((lo < hi).sum())} of the {len(open_set)} features the constraints let "
              f"move have a range wider than one value; the changed features' ranges:")
        for f in changed:
            faces = [side for side, key in (("low", "maximal_lo"), ("high", "maximal_hi"))
                     if region[key][f]]
            shown = f"; ends that cannot move out: {', '.join(faces) or 'none'}" if maximal else ""
            print(f"    {names[f]}: [{lo[f]:.6g}, {hi[f]:.6g}]{shown}")
        if maximal:
            n_maximal = int(region["maximal_lo"].sum() + region["maximal_hi"].sum())
            print(f"  faces (a feature's low or high end) proven unable to move out: {n_maximal} "
                  f"of {2 * len(open_set)}, at the end of the allowed range or stopped by a "
                  f"witness row; witness rows (rows just past a face that score below +0.5 or "
                  f"break a constraint): {len(region['witness_features'])}")
        rows = lo + (hi - lo) * rng.random((10_000, n))
        kept = int((ensemble.raw_score_batch(rows) >= 0.5).sum())
        own_kept = int((model.decision_function(rows) >= 0.5).sum())
        allowed = int(constraints.check(rows, factual).sum())
        print(f"  {len(rows)} random rows from the box: {kept} score +0.5 or more here, "
              f"{own_kept} in scikit-learn's decision_function; {allowed} meet the constraints")
        faces = np.repeat(x_cf[None, :], 2 * len(open_set), axis=0)
        faces[np.arange(len(open_set)), open_set] = lo[open_set]
        faces[len(open_set) + np.arange(len(open_set)), open_set] = hi[open_set]
        faces_kept = int((ensemble.raw_score_batch(faces) >= 0.5).sum())
        own_faces_kept = int((model.decision_function(faces) >= 0.5).sum())
        print(f"  the counterfactual with one feature moved to the box's low or high end, "
              f"{len(faces)} rows: {faces_kept} score +0.5 or more here, {own_faces_kept} in "
              f"scikit-learn's decision_function")
        contains = bool((lo <= x_cf).all() and (x_cf <= hi).all())
        if not (contains and allowed == len(rows)
                and kept == own_kept == len(rows) and faces_kept == own_faces_kept == len(faces)):
            status = 1
    return status


def main():
    x, y, names, model, ensemble, missing_defined = load_model()
    status = scoring_job(x, y, model, ensemble) or genetic_batch_job(x, model, ensemble)
    if status:
        return status
    status, factual, x_cf = exact_counterfactual_job(x, names, model, ensemble)
    if status or x_cf is None:
        return status
    return region_job(x, names, model, ensemble, missing_defined, factual, x_cf)


if __name__ == "__main__":
    sys.exit(main())
