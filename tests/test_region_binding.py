"""compute_region_raw at the Python boundary: binding and conversion, the categorical block
arrays, when isolation applies, the result dictionary, and bad input that must end in
InternalError."""

import math

import numpy as np
import pytest

import _vorqel_core as vc
from fixtures import constraints
from test_exact_oracle import INF, TreeBuilder
from test_region import KEYS, grown_sets, u32

F64 = np.float64


def stump_problem():
    """x0 < 1 scores 0, else 5; target [-1, 1]; x_cf = 0."""
    tb = TreeBuilder()
    tb.stump(0, 1.0, 0.0, 5.0)
    model = tb.ensemble(1)
    return [model, np.ones(3, np.uint8), constraints(1), np.zeros(1), -1.0, 1.0,
            np.full(1, -INF), np.full(1, INF), u32([0])]


def flat_problem(n=6):
    """A constant model over n features: every block and every cell is certified."""
    tb = TreeBuilder()
    tb.roots.append(tb.leaf(0.5))
    model = tb.ensemble(n)
    return [model, np.ones(1, np.uint8), constraints(n), np.full(n, 2.0), 0.0, 1.0,
            np.full(n, -INF), np.full(n, INF), u32([])]


def internal_error_type():
    a = stump_problem()
    a[8] = u32([3])
    try:
        vc.compute_region_raw(*a)
    except BaseException as e:  # noqa: B036
        return type(e)
    raise AssertionError("expected InternalError")


def mirror(ensemble, missing_defined, constraints, x_cf, lo_t, hi_t, lo_b, hi_b, open_set,
           if_ensemble=None, if_missing_defined=None, min_total_path=None, cat_open=None,
           cat_feat_offsets=None, cat_block_offsets=None, cat_members=None, maximal=False,
           budget=100000):
    """The interpreter's own binding of the same signature."""


def same(r1, r2):
    return list(r1) == list(r2) and all(
        r1[k].dtype == r2[k].dtype and np.array_equal(r1[k], r2[k], equal_nan=True) for k in r1)


def test_registered_last_with_its_signature():
    assert vc.__all__[-1] == "compute_region_raw"
    assert vc.compute_region_raw.__module__ == "_vorqel_core"
    sig = vc.compute_region_raw.__text_signature__
    assert sig.startswith("(ensemble, missing_defined, constraints, x_cf, lo_t, hi_t")
    assert sig.endswith("cat_members=None, maximal=False, budget=100000)")
    doc = vc.compute_region_raw.__doc__
    for word in ("witness_points", "missing_defined", "open_set", "lo_b", "interrupt"):
        assert word in doc


def test_result_dictionary_keys_types_and_shapes():
    res = vc.compute_region_raw(*stump_problem(), maximal=True)
    assert list(res) == KEYS
    dtypes = dict(lo=F64, hi=F64, grown_offsets=np.uint32, grown_members=np.uint32,
                  maximal_lo=np.uint8, maximal_hi=np.uint8, maximal_cat=np.uint8,
                  used_lo=np.uint64, used_hi=np.uint64, used_cat=np.uint64,
                  witness_features=np.uint32, witness_sides=np.uint8, witness_points=F64)
    for k, v in res.items():
        assert type(v) is np.ndarray and v.ndim == 1 and v.dtype == dtypes[k], k
    assert list(res["grown_offsets"]) == [0] and res["grown_members"].size == 0
    assert res["maximal_cat"].size == 0 and res["used_cat"].size == 0
    assert len(res["witness_points"]) == len(res["witness_features"]) * 1
    # No open feature: the point box, no witnesses, empty witness arrays.
    a = stump_problem()
    a[8] = u32([])
    point = vc.compute_region_raw(*a, maximal=True)
    assert list(point["lo"]) == [0.0] and list(point["hi"]) == [0.0]
    for k in ("witness_features", "witness_sides", "witness_points"):
        assert point[k].size == 0


def test_keywords_positions_and_defaults_agree():
    a = stump_problem()
    names = ["ensemble", "missing_defined", "constraints", "x_cf", "lo_t", "hi_t", "lo_b",
             "hi_b", "open_set"]
    by_kw = vc.compute_region_raw(**dict(zip(names, a)))
    by_pos = vc.compute_region_raw(*a, None, None, None, None, None, None, None, False, 100000)
    assert same(by_kw, by_pos)
    assert same(vc.compute_region_raw(*a, maximal=True),
                vc.compute_region_raw(*a, maximal=True, budget=100000))


@pytest.mark.parametrize("call", [
    lambda f: f(),
    lambda f: f(*stump_problem()[:8]),
    lambda f: f(*stump_problem(), None, None, None, None, None, None, None, False, 1, 2),
    lambda f: f(*stump_problem(), bogus=1),
    lambda f: f(*stump_problem(), open_set=u32([0])),
    lambda f: f(*stump_problem()[:3], bogus=1),
])
def test_binding_errors_read_as_the_interpreter_writes_them(call):
    with pytest.raises(TypeError) as want:
        call(mirror)
    with pytest.raises(TypeError) as got:
        call(vc.compute_region_raw)
    assert str(got.value) == str(want.value).replace("mirror()", "compute_region_raw()")


def fake_numpy_bool(name, result=None):
    """An object whose type claims to be NumPy's boolean scalar type."""
    ns = {} if result is None else {"__bool__": lambda self: result}
    t = type(name, (), ns)
    t.__module__ = "numpy"
    return t()


@pytest.mark.parametrize("value, flag", [
    (True, 1), (False, 0), (np.True_, 1), (np.False_, 0),
    (fake_numpy_bool("bool_", True), 1), (fake_numpy_bool("bool", False), 0),
])
def test_maximal_accepts_python_and_numpy_bools(value, flag):
    res = vc.compute_region_raw(*stump_problem(), maximal=value)
    assert list(res["maximal_hi"]) == [flag]


@pytest.mark.parametrize("value, text", [
    (1, "'int' object is not an instance of 'bool'"),
    (None, "'None' is not an instance of 'bool'"),
    (np.array([True]), "'ndarray' object is not an instance of 'bool'"),
    (fake_numpy_bool("int8", True), "'int8' object is not an instance of 'bool'"),
    (fake_numpy_bool("bool_", 1), "'int' object is not an instance of 'bool'"),
    (fake_numpy_bool("bool_"),
     "object of type '<class 'numpy.bool_'>' does not define a '__bool__' conversion"),
])
def test_maximal_refusals(value, text):
    with pytest.raises(TypeError) as ei:
        vc.compute_region_raw(*stump_problem(), maximal=value)
    assert str(ei.value) == text
    assert ei.value.__notes__ == ["while processing 'maximal'"]


@pytest.mark.parametrize("kw, exc, note", [
    (dict(budget=None), TypeError, "budget"),
    (dict(budget=-1), OverflowError, "budget"),
    (dict(budget=2**64), OverflowError, "budget"),
    (dict(min_total_path="x"), TypeError, "min_total_path"),
    (dict(if_ensemble=1), TypeError, "if_ensemble"),
])
def test_scalar_conversion_failures_name_their_argument(kw, exc, note):
    with pytest.raises(exc) as ei:
        vc.compute_region_raw(*stump_problem(), **kw)
    assert ei.value.__notes__ == [f"while processing '{note}'"]


@pytest.mark.parametrize("pos, value, text", [
    (0, None, "'None' is not an instance of 'NativeEnsemble'"),
    (1, np.ones(3, bool), "'ndarray' object is not an instance of 'ndarray'"),
    (2, None, "'None' is not an instance of 'NativeConstraints'"),
    (3, [0.0], "'list' object is not an instance of 'ndarray'"),
    (3, np.zeros(1, np.float32), None),
    (4, "a", None),
    (6, np.zeros((1, 1)), None),
    (8, np.array([0], np.int64), None),
])
def test_required_argument_conversion(pos, value, text):
    a = stump_problem()
    a[pos] = value
    with pytest.raises(TypeError) as ei:
        vc.compute_region_raw(*a)
    names = ["ensemble", "missing_defined", "constraints", "x_cf", "lo_t", "hi_t", "lo_b",
             "hi_b", "open_set"]
    assert ei.value.__notes__ == [f"while processing '{names[pos]}'"]
    if text is not None:
        assert str(ei.value) == text


@pytest.mark.parametrize("name", ["if_missing_defined", "cat_open", "cat_feat_offsets",
                                  "cat_block_offsets", "cat_members"])
def test_optional_arrays_are_type_checked_even_when_unused(name):
    with pytest.raises(TypeError) as ei:
        vc.compute_region_raw(*stump_problem(), **{name: np.zeros(2, np.int64)})
    assert str(ei.value) == "'ndarray' object is not an instance of 'ndarray'"
    assert ei.value.__notes__ == [f"while processing '{name}'"]


@pytest.mark.parametrize("pos, kw", [
    (1, {}), (3, {}), (6, {}), (7, {}), (8, {}),
    (None, dict(if_missing_defined=np.ones(6, np.uint8)[::2])),
    (None, dict(cat_open=u32([0, 0, 0, 0])[::2], cat_feat_offsets=u32([0, 0]),
                cat_block_offsets=u32([0]), cat_members=u32([]))),
])
def test_strided_arrays_are_refused(pos, kw):
    a = stump_problem()
    if pos is not None:
        a[pos] = np.repeat(a[pos], 4)[::2]  # a one-element view would count as contiguous
    with pytest.raises(TypeError) as ei:
        vc.compute_region_raw(*a, **kw)
    assert str(ei.value) == "The given array is not contiguous or is misaligned."
    assert not getattr(ei.value, "__notes__", None)


def test_empty_strided_arrays_are_accepted():
    a = stump_problem()
    a[8] = u32([0, 0])[:0:2]
    res = vc.compute_region_raw(*a)
    assert list(res["hi"]) == [0.0]


def grown_with(cat_open, feat, block, members, x_code=2.0):
    a = flat_problem()
    a[3] = np.full(6, x_code)
    res = vc.compute_region_raw(*a, cat_open=cat_open, cat_feat_offsets=feat,
                                cat_block_offsets=block, cat_members=members)
    return grown_sets(res)


@pytest.mark.parametrize("feat, block, members, want", [
    ([0, 2], [0, 2, 3], [1, 4, 7], [[1, 2, 4, 7]]),
    ([2, 0], [0, 2, 3], [1, 4, 7], [[2]]),  # a decreasing feature pair: no blocks
    ([0, 2], [0, 0, 3], [1, 4, 7], [[1, 2, 4, 7]]),  # an empty first block
    ([0, 1], [0, 3], [9, 9, 3], [[2, 3, 9, 9]]),  # a repeated code survives
    ([0, 0], [0], [], [[2]]),
])
def test_categorical_blocks_are_decoded_from_the_flat_arrays(feat, block, members, want):
    assert grown_with(u32([5]), u32(feat), u32(block), u32(members)) == want


def test_categorical_blocks_need_all_four_arrays():
    a = flat_problem()
    res = vc.compute_region_raw(*a, cat_open=u32([5]), cat_feat_offsets=u32([0, 1]),
                                cat_block_offsets=u32([0, 1]))
    assert list(res["grown_offsets"]) == [0] and res["maximal_cat"].size == 0


@pytest.mark.parametrize("cat_open, feat, block, members", [
    ([5], [0], [0, 2, 3], [1, 4, 7]),  # feature offsets one short
    ([5], [0, 2], [0, 2], [1, 4, 7]),  # block offsets one short
    ([5], [0, 2], [0, 2, 1], [1, 4, 7]),  # a decreasing block pair
    ([5], [0, 1], [0, 4], [1, 4, 7]),  # a block end past the members
    ([6], [0, 1], [0, 1], [1]),  # an open categorical feature past the row
    ([5, 4], [0, 1], [0, 1], [1]),
])
def test_bad_categorical_arrays_end_in_internal_error(cat_open, feat, block, members):
    err = internal_error_type()
    with pytest.raises(err):
        grown_with(u32(cat_open), u32(feat), u32(block), u32(members))


def iso_constant(value, n=6):
    tb = TreeBuilder()
    tb.roots.append(tb.leaf(value))
    return tb.ensemble(n)


@pytest.mark.parametrize("kw, grows", [
    (dict(if_ensemble=True, if_missing_defined=True), False),  # threshold 0.0 > -1
    (dict(if_ensemble=True, if_missing_defined=True, min_total_path=-2.0), True),
    (dict(if_ensemble=True, min_total_path=0.0), True),  # no per-node flags: no isolation
    (dict(if_missing_defined=True, min_total_path=0.0), True),
    (dict(min_total_path=5.0), True),
    (dict(if_ensemble=True, if_missing_defined=True, min_total_path=None), False),
])
def test_isolation_applies_with_ensemble_and_flags(kw, grows):
    a = flat_problem()
    a[8] = u32([0])
    args = {}
    if kw.get("if_ensemble"):
        args["if_ensemble"] = iso_constant(-1.0)
    if kw.get("if_missing_defined"):
        args["if_missing_defined"] = np.ones(1, np.uint8)
    if "min_total_path" in kw:
        args["min_total_path"] = kw["min_total_path"]
    res = vc.compute_region_raw(*a, **args)
    assert (res["hi"][0] == INF) == grows


@pytest.mark.parametrize("change", [
    lambda a: a.__setitem__(8, u32([1])),  # open feature past the row
    lambda a: a.__setitem__(3, np.zeros(0)),  # x_cf shorter than the model reads
    lambda a: a.__setitem__(7, np.zeros(0)),  # hi_b shorter than the open features
    lambda a: a.__setitem__(6, np.zeros(0)),
    lambda a: (a.__setitem__(3, np.array([math.nan])), a.__setitem__(1, np.zeros(0, np.uint8))),
    # An open feature missing in x_cf, in a target its missing direction reaches.
    lambda a: (a.__setitem__(3, np.array([math.nan])), a.__setitem__(5, 10.0)),
])
def test_out_of_range_input_ends_in_internal_error(change):
    err = internal_error_type()
    assert issubclass(err, BaseException) and not issubclass(err, Exception)
    a = stump_problem()
    change(a)
    for maximal in (False, True):
        with pytest.raises(err):
            vc.compute_region_raw(*a, maximal=maximal)
