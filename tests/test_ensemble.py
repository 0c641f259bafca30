"""NativeEnsemble: construction, validation texts and raw scoring against a plain walker."""

import math
import os
import struct

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import _vorqel_core as core
import models

NAN = float("nan")


def stump(**over):
    """Feature 0 at 1.0: leaves -1 (left) and +1 (right), base 0.5."""
    kw = dict(
        feature=np.array([0, -1, -1], np.int32),
        threshold=np.array([1.0, 0, 0]),
        is_lt=np.array([1, 0, 0], np.uint8),
        missing_left=np.array([1, 0, 0], np.uint8),
        left=np.array([1, 0, 0], np.uint32),
        right=np.array([2, 0, 0], np.uint32),
        value=np.array([0, -1.0, 1.0]),
        tree_roots=np.array([0], np.uint32),
        base_score=0.5,
        link="identity",
        n_features=1,
    )
    kw.update(over)
    return kw


def set_stump(words, **over):
    """Feature 0 tested against one category set of the given words."""
    return stump(node_set=np.array([0, -1, -1], np.int32),
                 set_offsets=np.array([0, len(words)], np.uint32),
                 set_words=np.array(words, np.uint64), **over)


def score(kw, rows):
    return core.NativeEnsemble(**kw).raw_score_batch(np.array(rows, dtype=np.float64))


def bits(values):
    return [struct.pack("<d", v) for v in values]


# ---- generated ensembles against the walker ----------------------------------------------------

SPECIAL = [NAN, -0.0, 0.0, 1.0, 2.5, -1.0, math.inf, -math.inf, 63.0, 64.0, 127.0, 128.0, 1e300,
           2.0**63, 0.1, 0.2, 0.3]


@st.composite
def ensembles(draw):
    n_features = draw(st.integers(1, 3))
    n_sets = draw(st.integers(0, 3))
    set_words = []
    set_offsets = [0]
    for _ in range(n_sets):
        set_words += draw(st.lists(st.integers(0, 2**64 - 1), max_size=2))
        set_offsets.append(len(set_words))
    forest = {"feature": [], "threshold": [], "is_lt": [], "missing_left": [], "left": [],
              "right": [], "value": [], "node_set": []}

    def node(depth):
        i = len(forest["feature"])
        for k in forest:
            forest[k].append(0)
        if depth == 0 or draw(st.booleans()):
            forest["feature"][i] = -1
            forest["node_set"][i] = -1
            forest["value"][i] = draw(st.sampled_from([0.1, 0.2, 0.3, -1.5, 1e-17, 3.0]))
            # Leaves' children and thresholds are free; garbage must be ignored.
            forest["left"][i] = draw(st.sampled_from([0, 2**32 - 1]))
            forest["threshold"][i] = NAN
            return i
        forest["feature"][i] = draw(st.integers(0, n_features - 1))
        forest["threshold"][i] = draw(st.sampled_from(SPECIAL))
        forest["is_lt"][i] = draw(st.integers(0, 1))
        forest["missing_left"][i] = draw(st.sampled_from([0, 1, 7]))
        forest["node_set"][i] = draw(st.integers(-1, n_sets - 1)) if n_sets else -1
        forest["left"][i] = node(depth - 1)
        forest["right"][i] = node(depth - 1)
        return i

    roots = [node(draw(st.integers(0, 3))) for _ in range(draw(st.integers(0, 4)))]
    if roots and draw(st.booleans()):
        roots += draw(st.lists(st.sampled_from(roots), max_size=3))  # repeated roots
    kw = dict(
        feature=np.array(forest["feature"], np.int32),
        threshold=np.array(forest["threshold"], np.float64),
        is_lt=np.array(forest["is_lt"], np.uint8),
        missing_left=np.array(forest["missing_left"], np.uint8),
        left=np.array(forest["left"], np.uint32),
        right=np.array(forest["right"], np.uint32),
        value=np.array(forest["value"], np.float64),
        tree_roots=np.array(roots, np.uint32),
        base_score=draw(st.sampled_from([0.0, 0.1, -2.0])),
        link="identity",
        n_features=n_features,
    )
    if n_sets:
        kw.update(node_set=np.array(forest["node_set"], np.int32),
                  set_offsets=np.array(set_offsets, np.uint32),
                  set_words=np.array(set_words, np.uint64))
    rows = draw(st.lists(st.lists(st.sampled_from(SPECIAL), min_size=n_features,
                                  max_size=n_features), max_size=6))
    return kw, rows


@settings(max_examples=300, deadline=None)
@given(ensembles())
def test_scores_match_walker_bit_for_bit(case):
    kw, rows = case
    x = np.array(rows, dtype=np.float64).reshape(len(rows), kw["n_features"])
    got = core.NativeEnsemble(**kw).raw_score_batch(x)
    assert bits(got) == bits([models.walk_score(kw, r) for r in x])
    assert bits(core.NativeEnsemble(**kw).raw_score_batch(np.asfortranarray(x))) == bits(got)


def test_sum_runs_left_to_right():
    kw = stump(feature=np.array([-1, -1], np.int32), threshold=np.zeros(2), is_lt=np.zeros(2, np.uint8),
               missing_left=np.zeros(2, np.uint8), left=np.zeros(2, np.uint32),
               right=np.zeros(2, np.uint32), value=np.array([0.2, 0.3]),
               tree_roots=np.array([0, 1], np.uint32), base_score=0.1)
    (s,) = score(kw, [[0.0]])
    assert s == (0.1 + 0.2) + 0.3 and s != 0.1 + (0.2 + 0.3)


@pytest.mark.parametrize("is_lt,value,expected", [
    (1, 1.0, 1.5),   # x < t fails at equality: right
    (0, 1.0, -0.5),  # x <= t holds at equality: left
    (1, NAN, -0.5),  # NaN by missing_left
    (1, -math.inf, -0.5),
    (1, math.inf, 1.5),
])
def test_numeric_routing(is_lt, value, expected):
    assert score(stump(is_lt=np.array([is_lt, 0, 0], np.uint8)), [[value]])[0] == expected


def test_category_sets():
    words = [2**64 - 1, 2**64 - 1]  # codes 0..127 in the set
    rows = [[0.0], [-0.0], [127.0], [128.0], [2.5], [-1.0], [math.inf], [-math.inf], [NAN]]
    got = score(set_stump(words, missing_left=np.array([0, 0, 0], np.uint8)), rows)
    assert list(got) == [-0.5, -0.5, -0.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5]
    assert score(set_stump([]), [[0.0], [NAN]]).tolist() == [1.5, -0.5]


def test_no_trees_and_no_rows():
    kw = stump(tree_roots=np.array([], np.uint32), base_score=0.25)
    assert score(kw, [[3.0], [NAN]]).tolist() == [0.25, 0.25]
    empty = core.NativeEnsemble(**stump()).raw_score_batch(np.zeros((0, 1)))
    assert empty.dtype == np.float64 and empty.shape == (0,)
    leaves_only = stump(feature=np.array([-1], np.int32), threshold=np.zeros(1),
                        is_lt=np.zeros(1, np.uint8), missing_left=np.zeros(1, np.uint8),
                        left=np.zeros(1, np.uint32), right=np.zeros(1, np.uint32),
                        value=np.array([2.0]), n_features=0)
    assert core.NativeEnsemble(**leaves_only).raw_score_batch(np.zeros((3, 0))).tolist() == [2.5] * 3


def test_parallel_rows_equal_single_rows():
    from sklearn.ensemble import GradientBoostingRegressor

    x = np.random.default_rng(1).normal(size=(3000, 4))
    reg = GradientBoostingRegressor(n_estimators=20, random_state=0).fit(x[:300], x[:300, 0])
    e = core.NativeEnsemble(**models.flatten_sklearn_gradient_boosting(reg, x))
    singles = [e.raw_score_batch(x[i:i + 1])[0] for i in range(0, 3000, 97)]
    assert bits(e.raw_score_batch(x)[::97]) == bits(singles)


# ---- constructor validation ---------------------------------------------------------------------

def u32(*v):
    return np.array(v, np.uint32)


@pytest.mark.parametrize("over,message", [
    (dict(threshold=np.array([1.0, 0])), "array threshold has length 2, expected 3"),
    (dict(threshold=np.array([1.0]), value=np.array([0.0])), "array threshold has length 1, expected 3"),
    (dict(right=u32(2, 0)), "array right has length 2, expected 3"),
    (dict(feature=np.array([1, -1, -1], np.int32)), "node 0: feature index out of range"),
    (dict(left=u32(3, 0, 0)), "node 0: child index out of range"),
    (dict(tree_roots=u32(0, 3)), "tree root out of range"),
    (dict(feature=np.array([], np.int32), threshold=np.array([]), is_lt=np.array([], np.uint8),
          missing_left=np.array([], np.uint8), left=u32(), right=u32(), value=np.array([])),
     "tree root out of range"),
    (dict(left=u32(0, 0, 0)), "node 0: child links form a cycle"),
    (dict(link="Sigmoid"), "unknown link Sigmoid"),
    # The link is checked before any array is copied or validated.
    (dict(link="logit", threshold=np.zeros(6)[::2]), "unknown link logit"),
    (dict(node_set=np.array([0, -1], np.int32), set_offsets=u32(0),
          set_words=np.array([], np.uint64)), "node_set length differs from the node count"),
    (dict(node_set=np.array([-1, -1, -1], np.int32), set_offsets=u32(),
          set_words=np.array([], np.uint64)), "set_offsets must start at 0"),
    (dict(node_set=np.array([-1, -1, -1], np.int32), set_offsets=u32(1, 1),
          set_words=np.array([0], np.uint64)), "set_offsets must start at 0"),
    (dict(node_set=np.array([-1, -1, -1], np.int32), set_offsets=u32(0, 2, 1),
          set_words=np.array([0], np.uint64)), "set_offsets must be non-decreasing"),
    (dict(node_set=np.array([-1, -1, -1], np.int32), set_offsets=u32(0, 2),
          set_words=np.array([0], np.uint64)), "set_offsets must end at set_words length"),
    (dict(node_set=np.array([-1, 0, -1], np.int32), set_offsets=u32(0, 1),
          set_words=np.array([0], np.uint64)), "node 1: a leaf cannot carry a split set"),
    (dict(node_set=np.array([1, -1, -1], np.int32), set_offsets=u32(0, 1),
          set_words=np.array([0], np.uint64)), "node 0: set index out of range"),
    (dict(node_set=np.array([-1, -1, -1], np.int32), set_offsets=u32(0), set_words=np.array([], np.uint64),
          cat_idx=u32(1), cat_card=u32(4)), "categorical index out of range"),
])
def test_constructor_refusals(over, message):
    with pytest.raises(ValueError) as info:
        core.NativeEnsemble(**stump(**over))
    assert str(info.value) == message


def test_shared_subtrees_are_not_cycles():
    # Both children of the root are the same leaf, and two trees share a root.
    kw = stump(right=u32(1, 0, 0), tree_roots=u32(0, 0))
    assert score(kw, [[5.0]]).tolist() == [0.5 - 2.0]


def test_partial_category_arrays_are_ignored():
    # Without set_words every optional array is ignored, even an invalid cat_idx.
    kw = stump(node_set=np.array([5, 5, 5], np.int32), set_offsets=u32(9), cat_idx=u32(99),
               cat_card=u32(1))
    assert score(kw, [[0.0]]).tolist() == [-0.5]


def test_cardinality_pairs_later_wins_and_surplus_ignored():
    # Seen through the exact domains: with 7 codes the set {5} splits off a block, with 4 not.
    from test_constraints_errors import make

    def codes(**cat):
        e = core.NativeEnsemble(**set_stump([1 << 5], **cat))
        one = np.ones(1)
        out = core.debug_domains_raw(e, make(n_features=1), np.zeros(1), one, one, 0.0,
                                     np.zeros(1, np.uint8), one, np.zeros(1))
        return out[1].tolist()

    assert codes(cat_idx=u32(0, 0), cat_card=u32(4, 7)) == [0.0, 5.0]
    assert codes(cat_idx=u32(0, 0), cat_card=u32(7, 4)) == [0.0]
    # A surplus index has no cardinality beside it: neither used nor range-checked.
    assert codes(cat_idx=u32(0, 9), cat_card=u32(7)) == [0.0, 5.0]
    assert codes(cat_idx=u32(0)) == [0.0]  # cat_card alone missing: no cardinality at all


def test_leaf_children_may_be_anything():
    kw = stump(left=u32(1, 2**32 - 1, 7), right=u32(2, 123456, 2**32 - 1))
    assert score(kw, [[0.0], [2.0]]).tolist() == [-0.5, 1.5]


def test_width_is_checked_before_layout():
    e = core.NativeEnsemble(**stump(n_features=4, feature=np.array([3, -1, -1], np.int32)))
    with pytest.raises(ValueError, match=r"^expected 4 features, got 5$"):
        e.raw_score_batch(np.zeros((4, 10))[:, ::2])
    with pytest.raises(TypeError, match="not contiguous"):
        e.raw_score_batch(np.zeros((4, 8))[:, ::2])


def test_huge_n_features_raises_memory_error():
    # Under AddressSanitizer a failed allocation aborts by design; the length check still runs.
    for n in (2**62,) if os.environ.get("VORQEL_SANITIZED") else (2**44, 2**62):
        with pytest.raises(MemoryError):
            core.NativeEnsemble(**stump(n_features=n))


def test_type_surface():
    T = core.NativeEnsemble
    assert (T.__module__, T.__name__, T.__qualname__, T.__doc__) == \
        ("builtins", "NativeEnsemble", "NativeEnsemble", None)
    assert T.__text_signature__.startswith("(feature, threshold, is_lt,")
    assert T.__text_signature__.endswith("cat_idx=None, cat_card=None)")
    assert T.raw_score_batch.__text_signature__ == "($self, x)"
    assert T.raw_score_batch.__doc__ == \
        "Raw scores for a C-contiguous (n_rows, n_features) float64 matrix."
    e = T(**stump())
    assert not hasattr(e, "__dict__")
    with pytest.raises(AttributeError):
        e.anything = 1
    with pytest.raises(TypeError, match="is not an acceptable base type"):
        type("Sub", (T,), {})
    assert core.__all__[0] == "NativeEnsemble"
    assert "InternalError" not in dir(core)


def test_scores_do_not_depend_on_thread_count():
    import subprocess
    import sys

    code = (
        "import numpy as np, sys, _vorqel_core as core, models\n"
        "from sklearn.ensemble import GradientBoostingRegressor\n"
        "x = np.random.default_rng(2).normal(size=(5000, 3))\n"
        "reg = GradientBoostingRegressor(n_estimators=30, random_state=0).fit(x[:500], x[:500, 1])\n"
        "e = core.NativeEnsemble(**models.flatten_sklearn_gradient_boosting(reg, x))\n"
        "sys.stdout.write(e.raw_score_batch(x).tobytes().hex())\n"
    )
    here = os.path.dirname(os.path.abspath(__file__))
    outs = []
    for threads in ("1", "3"):
        env = dict(os.environ, VORQEL_NUM_THREADS=threads,
                   PYTHONPATH=os.pathsep.join([here, os.environ.get("PYTHONPATH", "")]))
        r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                           timeout=300)
        assert r.returncode == 0, r.stderr
        outs.append(r.stdout)
    assert outs[0] == outs[1] and len(outs[0]) == 5000 * 16
