"""Argument binding, conversion notes, array views and the internal-error exception.

Binding texts are checked against the interpreter's own messages for a Python function of the
same signature; the deliberate deviations are the plural "arguments", the instance never
being counted and no "Did you mean" suggestion for a misspelt keyword (newer interpreters add one).
"""

import inspect
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import _vorqel_core as core
import test_region_binding as region
from test_constraints_errors import make as make_constraints
from test_ensemble import stump
from test_exact_oracle import INF, policies
from test_exact_search import stump_problem

# Parameter and required counts of every entry point, as shown in binding messages.
ENTRIES = {
    "NativeEnsemble.__new__": (16, 11),
    "NativeEnsemble.raw_score_batch": (1, 1),
    "NativeConstraints.__new__": (27, 24),
    "NativeConstraints.check": (2, 2),
    "NativeConstraints.repair": (2, 2),
    "solve_exact_raw": (19, 11),
    "debug_domains_raw": (10, 9),
    "solve_genetic_raw": (16, 8),
    "solve_genetic_batch_raw": (17, 10),
    "compute_region_raw": (18, 9),
}


def _target(shown):
    """(callable taking the call's arguments, parameter names)."""
    owner, _, attr = shown.rpartition(".")
    if owner:
        cls = getattr(core, owner)
        if attr == "__new__":
            return cls, list(inspect.signature(cls).parameters)
        instance = (core.NativeEnsemble(**stump()) if owner == "NativeEnsemble"
                    else make_constraints())
        names = list(inspect.signature(getattr(cls, attr)).parameters)[1:]
        return getattr(instance, attr), names
    fn = getattr(core, attr)
    return fn, list(inspect.signature(fn).parameters)


def _mirror(shown, names, required):
    """A Python function with the same parameters whose code is named `shown`."""
    params = ", ".join(names[:required] + [f"{n}=None" for n in names[required:]])
    scope = {}
    exec(f"def f({params}):\n    return None", scope)
    f = scope["f"]
    f.__code__ = f.__code__.replace(co_name=shown.rpartition(".")[2], co_qualname=shown)
    f.__name__, f.__qualname__ = shown.rpartition(".")[2], shown
    return f


def _message(fn, args, kwargs):
    try:
        fn(*args, **kwargs)
    except TypeError as e:
        return str(e), getattr(e, "__notes__", None)
    except BaseException as e:  # a conversion further on: binding succeeded
        return None, type(e)
    return None, None


@pytest.mark.parametrize("shown", ENTRIES)
def test_signature_counts(shown):
    fn, names = _target(shown)
    n, required = ENTRIES[shown]
    assert len(names) == n
    sig = inspect.signature(fn)
    defaults = [p for p in sig.parameters.values() if p.default is not inspect.Parameter.empty]
    assert n - len(defaults) == required


@st.composite
def calls(draw, names):
    n = len(names)
    if draw(st.integers(0, 9)) == 0:  # surplus positionals, no keywords
        return [object()] * draw(st.integers(n + 1, n + 3)), {}
    n_pos = draw(st.integers(0, n))
    kw_names = draw(st.lists(st.sampled_from(names + ["bogus", "X"]), unique=True, max_size=6))
    return [object()] * n_pos, {k: object() for k in kw_names}


@pytest.mark.parametrize("shown", ENTRIES)
@settings(max_examples=120, deadline=None)
@given(data=st.data())
def test_binding_texts_match_the_interpreter(shown, data):
    fn, names = _target(shown)
    mirror = _mirror(shown, names, ENTRIES[shown][1])
    args, kwargs = data.draw(calls(names))
    expected, _ = _message(mirror, args, kwargs)
    got, notes = _message(fn, args, kwargs)
    if expected is None:
        # Bound: whatever fails now is a conversion, which carries the argument note.
        assert got is None or notes, got
        return
    expected = expected.replace("positional argument but", "positional arguments but")
    expected = re.sub(r"\. Did you mean '[^']*'\?$", "", expected)
    assert got == expected


@pytest.mark.parametrize("args,kwargs,message", [
    ((), {}, "NativeEnsemble.raw_score_batch() missing 1 required positional argument: 'x'"),
    ((1, 2), {}, "NativeEnsemble.raw_score_batch() takes 1 positional arguments but 2 were given"),
    ((1,), {"x": 1}, "NativeEnsemble.raw_score_batch() got multiple values for argument 'x'"),
    ((), {"y": 1}, "NativeEnsemble.raw_score_batch() got an unexpected keyword argument 'y'"),
])
def test_binding_texts_of_a_method(args, kwargs, message):
    e = core.NativeEnsemble(**stump())
    with pytest.raises(TypeError) as info:
        e.raw_score_batch(*args, **kwargs)
    assert str(info.value) == message


def test_unexpected_keyword_wins_over_missing_and_surrogates_are_named():
    with pytest.raises(TypeError, match=r"^NativeEnsemble\.__new__\(\) got an unexpected keyword "
                                        r"argument 'bogus'$"):
        core.NativeEnsemble(bogus=1)
    with pytest.raises(TypeError, match="unexpected keyword argument"):
        core.NativeEnsemble(**{"\udcff": 1})


# ---- conversions and the argument note -----------------------------------------------------------

@pytest.mark.parametrize("over,exc,text,note", [
    (dict(threshold=[1.0, 0, 0]), TypeError, "'list' object is not an instance of 'ndarray'",
     "threshold"),
    (dict(feature=None), TypeError, "'None' is not an instance of 'ndarray'", "feature"),
    (dict(threshold=np.zeros(3, np.float32)), TypeError, None, "threshold"),
    (dict(is_lt=np.zeros(3, bool)), TypeError, None, "is_lt"),
    (dict(left=np.zeros(3, np.int64)), TypeError, None, "left"),
    (dict(threshold=np.zeros(3, ">f8")), TypeError, None, "threshold"),
    (dict(threshold=np.zeros((3, 1))), TypeError, None, "threshold"),
    (dict(node_set=np.zeros(3, np.uint32)), TypeError, None, "node_set"),
    (dict(base_score="0.5"), TypeError, None, "base_score"),
    (dict(base_score=None), TypeError, None, "base_score"),
    (dict(link=b"identity"), TypeError, "'bytes' object is not an instance of 'str'", "link"),
    (dict(link=None), TypeError, "'None' is not an instance of 'str'", "link"),
    (dict(link="\udcff"), UnicodeEncodeError, None, "link"),
    (dict(n_features=-1), OverflowError, None, "n_features"),
    (dict(n_features=2**64), OverflowError, None, "n_features"),
    (dict(n_features=1.0), TypeError, None, "n_features"),
])
def test_conversion_failures_carry_the_note(over, exc, text, note):
    with pytest.raises(exc) as info:
        core.NativeEnsemble(**stump(**over))
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value) == text
    assert info.value.__notes__ == [f"while processing '{note}'"]


def test_ndarray_type_name_is_qualified():
    class Row(list):
        pass

    with pytest.raises(TypeError) as info:
        core.NativeEnsemble(**stump()).raw_score_batch(Row())
    assert str(info.value).startswith("'test_ndarray_type_name_is_qualified.<locals>.Row' object")


def test_accepted_conversions():
    class Index:
        def __index__(self):
            return 1

    class Sub(np.ndarray):
        pass

    kw = stump(base_score=np.float32(0.5), n_features=Index(), link=type("S", (str,), {})("identity"),
               threshold=np.array([1.0, 0, 0]).view(Sub), node_set=None, cat_idx=None)
    e = core.NativeEnsemble(**kw)
    assert e.raw_score_batch(np.array([[0.0], [2.0]]).view(Sub)).tolist() == [-0.5, 1.5]
    # One array may serve several parameters.
    same = np.array([1, 0, 0], np.uint32)
    kw = stump(left=same, right=same)
    assert core.NativeEnsemble(**kw).raw_score_batch(np.zeros((1, 1))).tolist() == [-0.5]


def _misaligned(n):
    raw = np.zeros(n * 8 + 1, np.uint8)
    return np.frombuffer(raw.data, dtype=np.float64, count=n, offset=1)


@pytest.mark.parametrize("threshold,error", [
    (np.array([1.0, 0, 0, 0, 0, 0])[::2], "The given array is not contiguous or is misaligned."),
    (_misaligned(3), "The given array is not contiguous or is misaligned."),
    # An empty view is never refused for its layout: the build then sees its length.
    (np.zeros(0)[::2], "array threshold has length 0, expected 3"),
    (np.array([1.0, 0, 0])[::-1][::-1], None),
])
def test_array_layouts(threshold, error):
    if error is None:
        core.NativeEnsemble(**stump(threshold=threshold))
        return
    with pytest.raises((TypeError, ValueError)) as info:
        core.NativeEnsemble(**stump(threshold=threshold))
    assert str(info.value) == error
    assert not getattr(info.value, "__notes__", None)


@pytest.mark.parametrize("layout", ["F", "strided", "misaligned", "empty-strided"])
def test_matrix_layouts(layout):
    e = core.NativeEnsemble(**stump(n_features=3))
    x = np.random.default_rng(0).normal(size=(7, 3)) + 1
    expected = e.raw_score_batch(x)
    if layout == "F":
        assert e.raw_score_batch(np.asfortranarray(x)).tolist() == expected.tolist()
    elif layout == "strided":
        with pytest.raises(TypeError, match="not contiguous"):
            e.raw_score_batch(np.vstack([x, x])[::2])
    elif layout == "misaligned":
        m = _misaligned(21).reshape(7, 3)
        with pytest.raises(TypeError, match="not contiguous"):
            e.raw_score_batch(m)
    else:
        assert e.raw_score_batch(np.zeros((0, 6))[:, ::2]).shape == (0,)


def test_result_owns_its_memory():
    e = core.NativeEnsemble(**stump())
    out = e.raw_score_batch(np.zeros((3, 1)))
    assert out.flags.c_contiguous and out.base is not None and out.flags.writeable
    del e
    assert out.tolist() == [-0.5] * 3


# ---- caller code during conversion, caller text in messages ------------------------------------

class Shrinks:
    """A scalar whose conversion first resizes `array` in place (its old buffer is freed)."""

    def __init__(self, array, value, shape=0):
        self.array, self.value, self.shape = array, value, shape

    def __float__(self):
        self.array.resize(self.shape, refcheck=False)
        return float(self.value)

    def __index__(self):
        self.array.resize(self.shape, refcheck=False)
        return int(self.value)


def _ensemble(shape):
    kw = stump()
    kw["base_score"] = Shrinks(kw["threshold"], 0.5, shape)
    return core.NativeEnsemble(**kw)


def _exact():
    model, cons, x = stump_problem()
    return core.solve_exact_raw(model, cons, x, Shrinks(x, 0.5), INF, np.ones(1), np.ones(1), 0.0,
                                *policies(1))


def _domains():
    model, cons, x = stump_problem()
    sigma = np.ones(1)
    return core.debug_domains_raw(model, cons, x, sigma, np.ones(1), Shrinks(sigma, 0.0),
                                  *policies(1))


def _genetic():
    model, cons, x = stump_problem()
    return core.solve_genetic_raw(model, cons, x, Shrinks(x, 0.5), INF, np.ones(1), np.ones(1),
                                  0.0, seed=1)


def _batch():
    model, cons, _ = stump_problem()
    rows = np.zeros((2, 1))
    one = np.array([1], np.uint64)
    return core.solve_genetic_batch_raw(model, cons, rows, one, one, Shrinks(rows, 0.5, (1, 1)),
                                        INF, np.ones(1), np.ones(1), 0.0)


def _region():
    a = region.stump_problem()
    return core.compute_region_raw(*a, budget=Shrinks(a[3], 10))


@pytest.mark.parametrize("call,exc,text", [
    (lambda: _ensemble(0), ValueError, "array threshold has length 0, expected 3"),
    # Reshaped to two dimensions: the repeated type test refuses it, with the note.
    (lambda: _ensemble((3, 1)), TypeError, "'ndarray' object is not an instance of 'ndarray'"),
    (_exact, RuntimeError, "expected 0 value-policy entries, got 1"),
    (_domains, "InternalError", "index out of bounds: the len is 0 but the index is 0"),
    (_genetic, ValueError, "expected 1 features, got 0"),
    (_batch, ValueError, "task_row index out of range"),
    (_region, "InternalError", "index out of bounds: the len is 0 but the index is 0"),
], ids=["ensemble", "ensemble-2d", "exact", "domains", "genetic", "batch", "region"])
def test_an_array_shrunk_by_a_later_conversion_is_read_as_it_now_is(call, exc, text):
    # The old buffer is freed before any copy: reading it would be a use after free.
    with pytest.raises(BaseException) as info:
        call()
    e = info.value
    assert (type(e).__name__ == exc) if isinstance(exc, str) else (type(e) is exc), repr(e)
    assert str(e) == text


def test_messages_keep_caller_text_whole():
    class Row(list):
        pass

    Row.__qualname__ = "Ro\0w"
    model, cons, x = stump_problem()
    cases = [
        (lambda: core.NativeEnsemble(**stump(link="identity\0junk")), ValueError,
         "unknown link identity\x00junk"),
        (lambda: core.NativeEnsemble(**{"a\0b": 1}), TypeError,
         "NativeEnsemble.__new__() got an unexpected keyword argument 'a\x00b'"),
        (lambda: core.NativeEnsemble(**stump()).raw_score_batch(Row()), TypeError,
         "'Ro\x00w' object is not an instance of 'ndarray'"),
        (lambda: core.solve_exact_raw(model, cons, x, 0.5, INF, np.ones(1), np.ones(1), 0.0,
                                      *policies(1), search="classic\0junk"), RuntimeError,
         'unknown search mode "classic\\0junk"'),
    ]
    for call, exc, text in cases:
        with pytest.raises(exc) as info:
            call()
        assert str(info.value) == text
    # The expected class is named by its qualified name, which a caller may change.
    old = core.NativeConstraints.__qualname__
    core.NativeConstraints.__qualname__ = "Native\0Constraints"
    try:
        with pytest.raises(TypeError) as info:
            core.solve_exact_raw(model, None, x, 0.5, INF, np.ones(1), np.ones(1), 0.0,
                                 *policies(1))
    finally:
        core.NativeConstraints.__qualname__ = old
    assert str(info.value) == "'None' is not an instance of 'Native\x00Constraints'"


# ---- NumPy absent, InternalError ------------------------------------------------------------------

NO_NUMPY = textwrap.dedent("""
    import sys
    sys.modules["numpy"] = None
    import _vorqel_core as core
    assert "numpy" not in [m for m in sys.modules if sys.modules[m] is not None]
    def call():
        try:
            core.NativeEnsemble(*([object()] * 8), 0.0, "identity", 1)
        except Exception as e:
            print("caught by except Exception:", type(e))
            sys.exit(1)
        except BaseException as e:
            return e
    first, second = call(), call()
    E = type(first)
    assert type(second) is E, (E, type(second))
    assert E.__name__ == "InternalError" and E.__module__ != "_vorqel_core"
    assert issubclass(E, BaseException) and not issubclass(E, Exception)
    assert E.__doc__ and "BaseException" in E.__doc__
    assert str(first).startswith("Failed to access NumPy array API capsule: "), str(first)
    assert "ImportError" in str(first) or "ModuleNotFoundError" in str(first), str(first)
    assert first.args == (str(first),)
    # The underlying error is rendered whole, a NUL in its text included.
    class Blocked:
        def find_spec(self, name, path=None, target=None):
            if name == "numpy":
                raise ImportError("blocked\\0here")
    del sys.modules["numpy"]
    sys.meta_path.insert(0, Blocked())
    third = call()
    assert "ImportError: blocked\\x00here" in str(third), repr(str(third))
    # The import is retried: once NumPy is reachable the call goes through.
    sys.meta_path.pop(0)
    import numpy as np
    e = core.NativeEnsemble(np.array([-1], np.int32), np.zeros(1), np.zeros(1, np.uint8),
                            np.zeros(1, np.uint8), np.zeros(1, np.uint32), np.zeros(1, np.uint32),
                            np.ones(1), np.zeros(1, np.uint32), 0.0, "identity", 1)
    assert e.raw_score_batch(np.zeros((2, 1))).tolist() == [1.0, 1.0]
    print("ok")
""")


def test_numpy_absent_then_retried():
    r = subprocess.run([sys.executable, "-c", NO_NUMPY], capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stdout + r.stderr


def test_import_does_not_touch_numpy():
    code = "import sys, _vorqel_core; print('numpy' in sys.modules)"
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.stdout.strip() == "False", r.stderr
