"""Set-up shared by several test files: constraint sets from plain lists, an exception for
signal handlers to raise, and a call made with a signal pending."""

import _thread
import functools
import operator
import signal
import threading
import types

import numpy as np

import _vorqel_core as core


def constraint_args(n, freeze=(), ranges=(), equals=(), mono=(), linear=(), implications=(),
                    one_hot=(), missing=(), allowed=None):
    """The NativeConstraints arguments, by name in parameter order, for constraints given as
    plain lists: ranges (idx, lo, hi), equals (idx, val), mono (idx, dir), linear (indices,
    coefs, op, rhs[, nan_policy]), implications (cond_idx, cond_val, cons_idx, cons_val),
    one_hot [members], missing (idx, to, from), allowed (idx, [words]). With no lists it is the
    set with no constraints; the allowed-category arrays are passed only when `allowed` is."""
    u32 = lambda v: np.array(v, np.uint32)
    f64 = lambda v: np.array(v, np.float64)
    lin_off, lin_idx, lin_coef = [0], [], []
    for idx, coefs, *_ in linear:
        lin_idx += list(idx)
        lin_coef += list(coefs)
        lin_off.append(len(lin_idx))
    oh_off, oh_idx = [0], []
    for g in one_hot:
        oh_idx += list(g)
        oh_off.append(len(oh_idx))
    args = dict(
        n_features=n, freeze=u32(freeze),
        range_idx=u32([r[0] for r in ranges]), range_lo=f64([r[1] for r in ranges]),
        range_hi=f64([r[2] for r in ranges]),
        equals_idx=u32([e[0] for e in equals]), equals_val=f64([e[1] for e in equals]),
        mono_idx=u32([m[0] for m in mono]), mono_dir=np.array([m[1] for m in mono], np.int8),
        lin_offsets=u32(lin_off), lin_indices=u32(lin_idx), lin_coefs=f64(lin_coef),
        lin_op=np.array([l[2] for l in linear], np.uint8), lin_rhs=f64([l[3] for l in linear]),
        lin_policy=np.array([l[4] if len(l) > 4 else 0 for l in linear], np.uint8),
        imp_cond_idx=u32([i[0] for i in implications]),
        imp_cond_val=f64([i[1] for i in implications]),
        imp_cons_idx=u32([i[2] for i in implications]),
        imp_cons_val=f64([i[3] for i in implications]),
        oh_offsets=u32(oh_off if one_hot else []), oh_indices=u32(oh_idx),
        am_idx=u32([m[0] for m in missing]), am_to=f64([m[1] for m in missing]),
        am_from=f64([m[2] for m in missing]))
    if allowed is not None:
        ac_off, ac_words = [0], []
        for _, words in allowed:
            ac_words += list(words)
            ac_off.append(len(ac_words))
        args.update(ac_idx=u32([a for a, _ in allowed]), ac_offsets=u32(ac_off),
                    ac_words=np.array(ac_words, np.uint64))
    return args


def constraints(n, **lists):
    """NativeConstraints from plain lists (see constraint_args)."""
    return core.NativeConstraints(**constraint_args(n, **lists))


class Stop(Exception):
    pass


def raising_handler(err):
    """A handler for call_with_signal_pending that raises `err`, and the list of what it was
    told at each run (whether the call had ended)."""
    seen = []

    def handler(ended):
        seen.append(ended)
        raise err

    return handler, seen


def call_with_signal_pending(handler, builtin, *args, **kwargs):
    """`builtin(*args, **kwargs)` with SIGUSR1 pending from the call's first instruction, so
    that where its handler runs does not depend on how fast the call is: `_thread.interrupt_main`
    marks the signal as arrived without running the handler, and `map` then makes the call from
    C, with no Python code in between that would run the handler first (a Python function would
    run it at its first line, so `builtin` must be a builtin). `handler` is the signal's
    handler; its argument says whether the call had ended (returned or raised) when it ran."""
    assert threading.current_thread() is threading.main_thread()  # only it runs handlers
    assert isinstance(builtin, types.BuiltinFunctionType)
    # The first array argument of the process imports NumPy's interface, which runs Python code
    # (and so the handler): get that done first.
    constraints(1)
    ended = []
    steps = [functools.partial(_thread.interrupt_main, signal.SIGUSR1),
             functools.partial(builtin, *args, **kwargs), functools.partial(ended.append, True)]
    old = signal.signal(signal.SIGUSR1, lambda signum, frame: handler(bool(ended)))
    try:
        return list(map(operator.call, steps))[1]
    except BaseException:
        ended.append(True)  # before any handler left pending by a call that raised
        raise
    finally:
        signal.signal(signal.SIGUSR1, old)
