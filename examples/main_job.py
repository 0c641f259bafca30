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


if __name__ == "__main__":
    sys.exit(main())
