#!/usr/bin/env bash
# Every test: the Python tests with the installed wheel against NumPy 2.x (.venv) and, where a
# wheel exists for the interpreter, NumPy 1.26 (.venv-np1), then the C++ unit tests under CTest
# and the Python tests against an AddressSanitizer + UndefinedBehaviorSanitizer build. Every
# build here, the wheel included, treats warnings as errors. Build directories persist (build/,
# build-asan/), so a second run recompiles only what changed. Exits non-zero on any failure.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$ROOT"
export PATH="$VENV/bin:$PATH"

mapfile -t DEPENDENCIES < <(pyproject_list dependencies)
mapfile -t TEST_REQUIREMENTS < <(pyproject_list test)
install_requirements "$VENV" "the test requirements" "${BUILD_REQUIREMENTS[@]}" cmake ninja \
  "${DEPENDENCIES[@]}" "${TEST_REQUIREMENTS[@]}"
install_module "$VENV"

# A configured tree is configured again only when these options change; cmake itself notices
# edited CMake files when it builds.
configure() {
  local dir="$1" options
  shift
  options="$(printf '%s\n' "$@")"
  if [ -f "$dir/build.ninja" ] && [ "$(cat "$dir/.options" 2>/dev/null)" = "$options" ]; then
    return 0
  fi
  rm -f "$dir/.options"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  echo "$options" >"$dir/.options"
}

# pytest exits 5 when it collects nothing; with -e that fails the run like any other failure.
run_pytest() { (cd "$ROOT" && "$1" -m pytest -p no:cacheprovider --durations=10 "${@:2}" tests); }

numpy_version() { "$1" -c 'import numpy; print(numpy.__version__)'; }
echo "== Python tests, NumPy $(numpy_version "$VENV/bin/python") (a minute or more)"
run_pytest "$VENV/bin/python"

# NumPy 1.x has wheels up to Python 3.12 only.
if "$VENV/bin/python" -c 'import sys; sys.exit(sys.version_info < (3, 13))'; then
  echo "== Python tests, NumPy 1.x: skipped, no NumPy 1.x wheel exists for Python $PYVER"
else
  VENV1="$ROOT/.venv-np1"
  make_venv "$VENV1"
  install_requirements "$VENV1" "the test requirements with NumPy 1.x" "${DEPENDENCIES[@]}" \
    "${TEST_REQUIREMENTS[@]}" "numpy<2"
  install_module "$VENV1"
  "$VENV1/bin/python" -c 'import numpy, sys; sys.exit(numpy.__version__.startswith("1."))' \
    && { echo "numpy<2 was not installed" >&2; exit 1; }
  echo "== Python tests, NumPy $(numpy_version "$VENV1/bin/python") (a minute or more)"
  run_pytest "$VENV1/bin/python"
fi

# The C++ tests run here only: under the sanitizers, and with VORQEL_CHECKED_WRITES, which the
# sanitizer build defines, checking writes past a reserved count that no sanitizer sees inside
# one allocation. An optimised build of them as well would take more of CI's time on two cores
# than it has.
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build (the first build takes minutes)"
configure build-asan -DVORQEL_BUILD_MODULE=ON -DVORQEL_BUILD_TESTS=ON -DVORQEL_SANITIZE=ON \
  -DVORQEL_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$VENV/bin/python"
cmake --build build-asan -j "$JOBS"
# No leak report: the interpreter is not instrumented and keeps some memory to exit.
export ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:abort_on_error=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 VORQEL_SANITIZED=1
echo "== C++ tests, sanitizer build"
ctest --test-dir build-asan --output-on-failure -j "$JOBS"

# libstdc++ is preloaded too: loaded only later with the module, its __cxa_throw is missed by
# the sanitizer's interceptor, and the first C++ exception then aborts the interpreter.
ASAN_LIB="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
export PYTHONPATH="$ROOT/build-asan" LD_PRELOAD="$ASAN_LIB" PYTHONMALLOC=malloc
echo "== Python tests, sanitizer build (several minutes)"
"$VENV/bin/python" -c 'import _vorqel_core, sys; print("   module:", _vorqel_core.__file__);
sys.exit("build-asan" not in _vorqel_core.__file__)'
# Sanitizer reports are written to fd 2; capture at the sys level so they reach the log.
run_pytest "$VENV/bin/python" --capture=sys
unset PYTHONPATH LD_PRELOAD

echo "== all tests passed"
