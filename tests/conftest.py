"""Shared test set-up.

The model libraries start one OpenMP thread per core at their first parallel loop; on a busy
machine that oversubscription makes training tiny test models take minutes. One thread each,
unless the caller chose otherwise (set before any of them is imported).
"""

import os

for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")
