"""Repeated calls of every entry point, failing ones included, leave reference counts, live
Python objects and resident memory flat.

The arrays are large enough that an owned copy or a result leaked per call would add far more
resident memory than the allowance; a leaked Python object shows in the allocated blocks.
"""

import gc
import os
import sys

import numpy as np
import pytest

import _vorqel_core as core
import test_region_binding as region
from test_constraints_errors import empty_args, u32
from test_ensemble import stump
from test_exact_oracle import INF, policies
from test_exact_search import stump_problem

CALLS = 2000
BIG = 10_000  # elements of the large arrays: 40 to 80 kB each
SANITIZED = os.environ.get("VORQEL_SANITIZED") == "1"  # freed memory is held back: no RSS test


def forest_kw(n_trees=BIG // 3):
    """`n_trees` copies of the stump, one after the other."""
    one = stump()
    kw = {k: np.tile(one[k], n_trees) for k in ("feature", "threshold", "is_lt", "missing_left",
                                               "value")}
    shift = np.repeat(np.arange(n_trees, dtype=np.uint32) * 3, 3)
    for k in ("left", "right"):
        kw[k] = np.where(np.tile(one[k], n_trees) > 0, np.tile(one[k], n_trees) + shift, 0
                         ).astype(np.uint32)
    kw["tree_roots"] = np.arange(n_trees, dtype=np.uint32) * 3
    kw.update(base_score=0.5, link="identity", n_features=1)
    return kw


def entry_calls():
    """(name, call that succeeds, call that fails after its copies or in a conversion)."""
    model, cons, x = stump_problem()
    kw = forest_kw()
    bad_kw = dict(kw, n_features=0)  # fails in the build, after every copy
    ens = core.NativeEnsemble(**stump())
    rows = np.asfortranarray(np.zeros((BIG, 1)))  # F order: the copying road
    wide = np.zeros((BIG, 2))
    c_kw = dict(empty_args(1), freeze=np.zeros(BIG, np.uint32))
    c_bad = dict(c_kw, lin_offsets=u32())  # InternalError after the copies
    base = [model, cons, x, 0.5, INF, np.ones(1), np.ones(1), 0.0, *policies(1)]
    row = np.zeros(BIG)  # copied even though unused without a cost
    ga = dict(population=4, max_generations=1)
    one = np.array([0], np.uint64)
    r_args = region.stump_problem()
    r_bad = list(r_args)
    r_bad[8] = u32(3)
    return [
        ("NativeEnsemble", lambda: core.NativeEnsemble(**kw), lambda: core.NativeEnsemble(**bad_kw)),
        ("raw_score_batch", lambda: ens.raw_score_batch(rows), lambda: ens.raw_score_batch(wide)),
        ("NativeConstraints", lambda: core.NativeConstraints(**c_kw),
         lambda: core.NativeConstraints(**c_bad)),
        ("check", lambda: cons.check(rows, x), lambda: cons.check(wide, x)),
        ("repair", lambda: cons.repair(rows, x), lambda: cons.repair(wide, x)),
        ("solve_exact_raw", lambda: core.solve_exact_raw(*base, incumbent_row=row),
         lambda: core.solve_exact_raw(*base, gap=-1.0, incumbent_row=row)),
        ("debug_domains_raw", lambda: core.debug_domains_raw(*base[:3], *base[5:]),
         lambda: core.debug_domains_raw(*base[:3], *base[5:8], *policies(2))),
        ("solve_genetic_raw", lambda: core.solve_genetic_raw(*base[:8], rows, seed=1, **ga),
         lambda: core.solve_genetic_raw(*base[:8], wide, seed=1, **ga)),
        ("solve_genetic_batch_raw",
         lambda: core.solve_genetic_batch_raw(model, cons, rows, one, one, *base[3:8], **ga),
         lambda: core.solve_genetic_batch_raw(model, cons, rows, one + BIG, one, *base[3:8],
                                              **ga)),
        ("compute_region_raw", lambda: core.compute_region_raw(*r_args),
         lambda: core.compute_region_raw(*r_bad)),
        # A conversion failure: the exception carries the argument note.
        ("note", lambda: None, lambda: core.solve_exact_raw(*base[:3], "x", *base[4:])),
    ]


def _internal_error():
    try:
        core.compute_region_raw(*region.stump_problem()[:8], u32(3))
    except BaseException as e:  # noqa: B036
        return type(e)
    raise AssertionError("expected InternalError")


INTERNAL = _internal_error()


def repeat(call, n):
    for _ in range(n):
        try:
            call()
        except (Exception, INTERNAL):
            pass


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.parametrize("name,ok,fail", entry_calls(), ids=[c[0] for c in entry_calls()])
def test_repeated_calls_leak_nothing(name, ok, fail):
    def both():
        ok()
        fail()

    ok()
    with pytest.raises(BaseException) as info:
        fail()
    assert isinstance(info.value, (Exception, INTERNAL)), repr(info.value)
    # The calls' arrays and instances: their reference counts must come back unchanged.
    watched = []
    for f in (ok, fail):
        for cell in f.__closure__ or ():
            v = cell.cell_contents
            watched += list(v.values()) if isinstance(v, dict) else (
                list(v) if isinstance(v, list) else [v])
    watched = [o for o in watched
               if isinstance(o, (np.ndarray, core.NativeEnsemble, core.NativeConstraints))]
    assert watched
    repeat(both, 100)  # warm-up: caches, first-use type objects, allocator pools
    gc.collect()
    refs = [sys.getrefcount(o) for o in watched]
    blocks, rss = sys.getallocatedblocks(), resident_bytes()
    repeat(both, CALLS)
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == refs
    assert sys.getallocatedblocks() - blocks < CALLS // 4
    if not SANITIZED:
        assert resident_bytes() - rss < 8 << 20
