"""NativeConstraints: the class object, the constructor's assembly and bad input to check/repair."""

import math

import numpy as np
import pytest

import _vorqel_core as core
from fixtures import constraint_args

u32 = lambda *v: np.array(v, dtype=np.uint32)
f64 = lambda *v: np.array(v, dtype=np.float64)
u8 = lambda *v: np.array(v, dtype=np.uint8)

NAMES = ["n_features", "freeze", "range_idx", "range_lo", "range_hi", "equals_idx", "equals_val",
         "mono_idx", "mono_dir", "lin_offsets", "lin_indices", "lin_coefs", "lin_op", "lin_rhs",
         "lin_policy", "imp_cond_idx", "imp_cond_val", "imp_cons_idx", "imp_cons_val",
         "oh_offsets", "oh_indices", "am_idx", "am_to", "am_from", "ac_idx", "ac_offsets",
         "ac_words"]


def empty_args(n_features=3):
    """Keyword arguments of a set with no constraints."""
    return constraint_args(n_features)


def make(**changes):
    args = empty_args()
    args.update(changes)
    return core.NativeConstraints(**args)


def raises_internal(fn, *args, match=None):
    with pytest.raises(BaseException) as info:
        fn(*args)
    e = info.value
    assert type(e).__name__ == "InternalError", repr(e)
    assert not isinstance(e, Exception)
    if match is not None:
        assert match in str(e)
    return e


def test_class_object():
    C = core.NativeConstraints
    assert core.__all__[:2] == ["NativeEnsemble", "NativeConstraints"]
    assert (C.__name__, C.__qualname__, C.__module__) == (
        "NativeConstraints", "NativeConstraints", "builtins")
    assert C.__doc__ is None
    assert C.__text_signature__ == "(" + ", ".join(
        NAMES[:24] + ["ac_idx=None", "ac_offsets=None", "ac_words=None"]) + ")"
    for name in ("check", "repair"):
        method = getattr(C, name)
        assert method.__text_signature__ == "($self, x_matrix, x)"
        assert method.__doc__ is None
    with pytest.raises(TypeError):
        type("Sub", (C,), {})
    c = make()
    with pytest.raises(AttributeError):
        c.anything = 1
    assert not hasattr(c, "__dict__")


def test_constructor_binding_and_conversion():
    args = empty_args()
    with pytest.raises(TypeError) as info:
        core.NativeConstraints(*list(args.values())[:23])
    assert str(info.value) == ("NativeConstraints.__new__() missing 1 required positional "
                               "argument: 'am_from'")
    for name, bad, text in [
        ("freeze", np.array([1], dtype=np.int64), "'ndarray' object is not an instance of 'ndarray'"),
        ("lin_op", np.array([True]), "'ndarray' object is not an instance of 'ndarray'"),
        ("mono_dir", u8(1), "'ndarray' object is not an instance of 'ndarray'"),
        ("range_lo", None, "'None' is not an instance of 'ndarray'"),
        ("oh_indices", [0, 1], "'list' object is not an instance of 'ndarray'"),
    ]:
        with pytest.raises(TypeError) as info:
            make(**{name: bad})
        assert str(info.value) == text
        assert info.value.__notes__ == [f"while processing '{name}'"]
    with pytest.raises(OverflowError):
        make(n_features=-1)
    with pytest.raises(TypeError) as info:
        make(range_lo=np.zeros(4)[::2])
    assert str(info.value) == "The given array is not contiguous or is misaligned."
    assert not getattr(info.value, "__notes__", None)


# Constructor arguments that do not fit together, each ending in InternalError.
BAD_ASSEMBLY = {
    "lin_offsets too short": dict(lin_offsets=u32(0, 2), lin_indices=u32(0, 1, 2),
                                  lin_coefs=f64(1, 1, 1), lin_op=u8(0, 0), lin_rhs=f64(0, 0),
                                  lin_policy=u8(0, 0)),
    "no lin_offsets at all": dict(lin_offsets=u32()),
    "lin_offsets decrease": dict(lin_offsets=u32(2, 1), lin_indices=u32(0, 1, 2),
                                 lin_coefs=f64(1, 1, 1), lin_op=u8(0), lin_rhs=f64(0),
                                 lin_policy=u8(0)),
    "terms beyond lin_indices": dict(lin_offsets=u32(0, 3), lin_indices=u32(0, 1),
                                     lin_coefs=f64(1, 1, 1), lin_op=u8(0), lin_rhs=f64(0),
                                     lin_policy=u8(0)),
    "terms beyond lin_coefs": dict(lin_offsets=u32(0, 3), lin_indices=u32(0, 1, 2),
                                   lin_coefs=f64(1, 1), lin_op=u8(0), lin_rhs=f64(0),
                                   lin_policy=u8(0)),
    "lin_rhs too short": dict(lin_offsets=u32(0, 1), lin_indices=u32(0), lin_coefs=f64(1),
                              lin_op=u8(0), lin_rhs=f64(), lin_policy=u8(0)),
    "lin_policy too short": dict(lin_offsets=u32(0, 1), lin_indices=u32(0), lin_coefs=f64(1),
                                 lin_op=u8(0), lin_rhs=f64(0), lin_policy=u8()),
    "one-hot offsets decrease": dict(oh_offsets=u32(0, 2, 1), oh_indices=u32(0, 1)),
    "one-hot beyond its indices": dict(oh_offsets=u32(0, 3), oh_indices=u32(0, 1)),
    "ac_offsets too short": dict(ac_idx=u32(0, 1), ac_offsets=u32(0, 1),
                                 ac_words=np.array([1, 2], dtype=np.uint64)),
    "ac_offsets decrease": dict(ac_idx=u32(0), ac_offsets=u32(1, 0),
                                ac_words=np.array([1], dtype=np.uint64)),
    "words beyond ac_words": dict(ac_idx=u32(0), ac_offsets=u32(0, 2),
                                  ac_words=np.array([1], dtype=np.uint64)),
}


@pytest.mark.parametrize("changes", BAD_ASSEMBLY.values(), ids=BAD_ASSEMBLY.keys())
def test_assembly_errors(changes):
    raises_internal(lambda: make(**changes))


def test_assembly_shapes():
    x = f64(0, 0, 0)
    # Two linear constraints of two and one terms; surplus offsets, rhs and policies unused.
    c = make(lin_offsets=u32(0, 2, 3, 9), lin_indices=u32(0, 1, 2), lin_coefs=f64(1, 1, 1),
             lin_op=u8(0, 1), lin_rhs=f64(1, 2, 99), lin_policy=u8(0, 0, 7))
    np.testing.assert_array_equal(c.check(np.array([[0.5, 0.5, 2.0], [0.5, 0.6, 2.0],
                                                   [0.0, 0.0, 1.0]]), x), [True, False, False])
    # Offsets need not start at 0.
    c = make(lin_offsets=u32(1, 2), lin_indices=u32(0, 1), lin_coefs=f64(5, 1), lin_op=u8(2),
             lin_rhs=f64(3), lin_policy=u8(0))
    np.testing.assert_array_equal(c.check(np.array([[9.0, 3.0, 0.0]]), x), [True])
    # Shortest length wins for ranges: two records from range_lo's two entries.
    c = make(range_idx=u32(0, 1, 2), range_lo=f64(0, 0), range_hi=f64(1, 1, 1))
    np.testing.assert_array_equal(c.check(np.array([[1.0, 1.0, 5.0], [2.0, 0.0, 0.0]]), x),
                                  [True, False])
    # Fewer than two one-hot offsets: no groups.
    for offsets in (u32(), u32(5)):
        assert make(oh_offsets=offsets, oh_indices=u32(0)).check(np.zeros((1, 3)), x).all()
    # Allowed categories only when all three arrays are given.
    rows = np.array([[1.0, 0.0, 0.0]])
    partial = make(ac_idx=u32(0), ac_offsets=u32(0, 1))
    assert partial.check(rows, x).all()
    full = make(ac_idx=u32(0), ac_offsets=u32(0, 1), ac_words=np.array([4], dtype=np.uint64))
    assert not full.check(rows, x).any()
    np.testing.assert_array_equal(full.repair(rows, x), [[2.0, 0.0, 0.0]])
    assert make(ac_idx=None, ac_offsets=None, ac_words=None).check(rows, x).all()


def test_check_and_repair_shapes_and_layouts():
    c = make(range_idx=u32(0), range_lo=f64(0), range_hi=f64(1))
    x = f64(0.5, 0, 0)
    out = c.check(np.zeros((0, 3)), x)
    assert out.dtype == np.bool_ and out.shape == (0,)
    out = c.repair(np.zeros((0, 3)), x)
    assert out.dtype == np.float64 and out.shape == (0, 3)
    rows = np.array([[2.0, 1.0, 1.0], [0.5, 0.0, 0.0]])
    f_rows = np.asfortranarray(rows)
    np.testing.assert_array_equal(c.check(f_rows, x), c.check(rows, x))
    repaired = c.repair(f_rows, x)
    assert repaired.flags.c_contiguous
    np.testing.assert_array_equal(repaired, c.repair(rows, x))
    np.testing.assert_array_equal(f_rows, rows)  # input untouched
    # Keywords bind like positions.
    np.testing.assert_array_equal(c.check(x=x, x_matrix=rows), c.check(rows, x))


def test_check_and_repair_argument_errors():
    c = make()
    x = f64(0, 0, 0)
    for method in (c.check, c.repair):
        name = method.__name__
        with pytest.raises(TypeError) as info:
            method(np.zeros((1, 3)))
        assert str(info.value) == (f"NativeConstraints.{name}() missing 1 required positional "
                                   "argument: 'x'")
        with pytest.raises(TypeError) as info:
            method(np.zeros(3), x)
        assert info.value.__notes__ == ["while processing 'x_matrix'"]
        with pytest.raises(TypeError) as info:
            method(np.zeros((1, 3)), np.zeros((1, 3)))
        assert info.value.__notes__ == ["while processing 'x'"]
        # The width test comes before the contiguity test.
        wide = np.zeros((2, 8))[:, ::2]
        with pytest.raises(ValueError, match=r"^expected 3 features, got 4$"):
            method(wide, x)
        with pytest.raises(TypeError, match="not contiguous"):
            method(np.zeros((2, 6))[:, ::2], x)
        with pytest.raises(TypeError, match="not contiguous"):
            method(np.zeros((1, 3)), np.zeros(6)[::2])
        # An empty strided view is fine.
        assert method(np.zeros((0, 6))[:, ::2], x).shape[0] == 0


def test_unvalidated_indices_end_in_internal_error():
    rows = np.array([[0.0, 1.0, 0.0], [1.0, 0.0, 0.0]])
    x = f64(0, 0, 0)
    before = rows.copy()
    cases = {
        "implication beyond the row": make(imp_cond_idx=u32(0), imp_cond_val=f64(0),
                                           imp_cons_idx=u32(3), imp_cons_val=f64(1)),
        "linear term beyond the row": make(lin_offsets=u32(0, 1), lin_indices=u32(7),
                                           lin_coefs=f64(1), lin_op=u8(0), lin_rhs=f64(0),
                                           lin_policy=u8(0)),
        "category record beyond the row": make(ac_idx=u32(3), ac_offsets=u32(0, 1),
                                               ac_words=np.array([1], dtype=np.uint64)),
        "range beyond the features": make(range_idx=u32(3), range_lo=f64(0), range_hi=f64(1)),
        "frozen beyond x": make(freeze=u32(5)),
    }
    for name, c in cases.items():
        for method in (c.check, c.repair):
            raises_internal(method, rows, x)
            np.testing.assert_array_equal(rows, before)
    # A short x: read by check once a row passes its bounds, and by repair's first step.
    c = make()
    raises_internal(c.check, rows, f64(0, 0))
    raises_internal(c.repair, rows, f64(0, 0))
    c = make(range_idx=u32(0), range_lo=f64(5), range_hi=f64(6))
    np.testing.assert_array_equal(c.check(rows, f64(0)), [False, False])
    # An empty one-hot group fails every row in check and ends repair.
    c = make(oh_offsets=u32(0, 0))
    np.testing.assert_array_equal(c.check(rows, x), [False, False])
    raises_internal(c.repair, rows, x, match="index out of bounds")
    np.testing.assert_array_equal(rows, before)
    # No features: check runs only the record tests, repair refuses the zero width.
    c = make(n_features=0)
    np.testing.assert_array_equal(c.check(np.zeros((2, 0)), f64()), [True, True])
    e = raises_internal(c.repair, np.zeros((2, 0)), f64())
    assert str(e) == "chunk_size must not be zero"
    # Nothing is left behind: the same instance still answers.
    c = make(oh_offsets=u32(0, 2), oh_indices=u32(0, 1))
    raises_internal(c.repair, rows, f64(0))
    np.testing.assert_array_equal(c.repair(rows, x), [[0, 1, 0], [1, 0, 0]])


@pytest.mark.skipif(not hasattr(core, "debug_domains_raw"), reason="exact entry points absent")
def test_constraints_argument_type():
    ensemble = core.NativeEnsemble(np.array([-1], dtype=np.int32), f64(0), u8(0), u8(0), u32(0),
                                   u32(0), f64(0.5), u32(0), 0.0, "identity", 1)
    with pytest.raises(TypeError) as info:
        core.debug_domains_raw(ensemble, ensemble, *[None] * 7)
    assert str(info.value) == "'NativeEnsemble' object is not an instance of 'NativeConstraints'"
    assert info.value.__notes__ == ["while processing 'constraints'"]
