#!/usr/bin/env bash
# Every test: C++ unit tests under CTest, the Python tests with the installed wheel against
# NumPy 2.x and (where a wheel exists for the interpreter) NumPy 1.26, and the Python tests
# against an AddressSanitizer + UndefinedBehaviorSanitizer build of the module. Every build
# treats warnings as errors. Exits non-zero on any failure.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$ROOT"
export PATH="$VENV/bin:$PATH"
JOBS="${JOBS:-$(nproc)}"  # build and CTest jobs

echo "== C++ tests"
# The module is built here too, so that the binding layer is compiled with warnings as errors
# at full optimisation; the tests below use the installed wheel.
cmake -S . -B build-ci -G Ninja -DVORQEL_BUILD_TESTS=ON -DVORQEL_BUILD_MODULE=ON -DVORQEL_WERROR=ON \
  -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$VENV/bin/python" >/dev/null
cmake --build build-ci -j "$JOBS"
ctest --test-dir build-ci --output-on-failure -j "$JOBS"

# pytest exits 5 when it collects nothing; with -e that fails the run like any other failure.
run_pytest() { (cd "$ROOT" && "$1" -m pytest -p no:cacheprovider --durations=10 "${@:2}" tests); }

echo "== Python tests, NumPy $("$VENV/bin/python" -c 'import numpy; print(numpy.__version__)')"
run_pytest "$VENV/bin/python"

# NumPy 1.x has wheels up to Python 3.12 only.
if "$VENV/bin/python" -c 'import sys; sys.exit(sys.version_info < (3, 13))'; then
  echo "== Python tests, NumPy 1.x: skipped, no NumPy 1.x wheel exists for Python $PYVER"
else
  echo "== Python tests, NumPy 1.x"
  VENV1="$ROOT/.venv-np1"
  [ -x "$VENV1/bin/python" ] || "$VENV/bin/python" -m venv "$VENV1"
  "$VENV1/bin/python" -m pip install -q --upgrade pip
  "$VENV1/bin/python" -m pip install -q --force-reinstall "${WHEEL}[test]" "numpy<2"
  "$VENV1/bin/python" -c 'import numpy, sys; sys.exit(numpy.__version__.startswith("1."))' \
    && { echo "numpy<2 was not installed" >&2; exit 1; }
  echo "   NumPy $("$VENV1/bin/python" -c 'import numpy; print(numpy.__version__)')"
  run_pytest "$VENV1/bin/python"
fi

echo "== Python tests, AddressSanitizer + UndefinedBehaviorSanitizer build"
cmake -S . -B build-asan -G Ninja -DVORQEL_BUILD_MODULE=ON -DVORQEL_SANITIZE=ON -DVORQEL_WERROR=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$VENV/bin/python" >/dev/null
cmake --build build-asan -j "$JOBS"
# libstdc++ is preloaded too: loaded only later with the module, its __cxa_throw is missed by
# the sanitizer's interceptor, and the first C++ exception then aborts the interpreter.
ASAN_LIB="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
# The interpreter itself is not instrumented and keeps some memory to exit: no leak report.
export PYTHONPATH="$ROOT/build-asan" LD_PRELOAD="$ASAN_LIB" PYTHONMALLOC=malloc \
  ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:abort_on_error=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 VORQEL_SANITIZED=1
"$VENV/bin/python" -c 'import _vorqel_core, sys; print("   module:", _vorqel_core.__file__);
sys.exit("build-asan" not in _vorqel_core.__file__)'
# Sanitizer reports are written to fd 2; capture at the sys level so they reach the log.
run_pytest "$VENV/bin/python" --capture=sys
unset PYTHONPATH LD_PRELOAD

echo "== all tests passed"
