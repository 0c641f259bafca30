#!/usr/bin/env bash
# Everything a fresh Debian machine lacks, then the module built once as a wheel. Sourced by the
# other scripts; each step is skipped when its inputs are unchanged, so a second run on an
# unchanged checkout builds and installs nothing. Set PYTHON to pick the interpreter (3.11 or
# later) and JOBS for the number of build jobs.
#
# .venv builds the wheel (its pyproject build requirements plus cmake and ninja, with no build
# isolation, so the build directory build/<wheel tag> is reused and a changed source recompiles
# only what it touches); the test command adds the test requirements to it. Consumers of the
# wheel call install_requirements and install_module (below) on their own environments.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
JOBS="${JOBS:-$(nproc)}"

apt_install() {
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "== installing Debian packages: $* (a minute or two)"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "$@"
}

need=()
for pkg in build-essential libtbb-dev libgtest-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
PYTHON="${PYTHON:-python3}"
if ! command -v "$PYTHON" >/dev/null 2>&1; then need+=(python3 python3-venv python3-dev); fi
if [ ${#need[@]} -gt 0 ]; then apt_install "${need[@]}"; fi
"$PYTHON" -c 'import sys; assert sys.version_info >= (3, 11), sys.version' \
  || { echo "$PYTHON does not run as Python 3.11 or later (set PYTHON=...)" >&2; exit 1; }

# venv and the C headers come in separate Debian packages; the headers are needed to build the
# module whichever way the interpreter was installed.
has_venv() { "$PYTHON" -m venv --help >/dev/null 2>&1 && "$PYTHON" -c 'import ensurepip' 2>/dev/null; }
has_headers() {
  "$PYTHON" -c 'import os, sys, sysconfig
sys.exit(not os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h")))'
}
PYVER="$("$PYTHON" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
need=()
has_venv || need+=("python$PYVER-venv")
has_headers || need+=("python$PYVER-dev")
if [ ${#need[@]} -gt 0 ]; then apt_install "${need[@]}"; fi
has_headers || { echo "$PYTHON has no Python.h (install its development headers)" >&2; exit 1; }

export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore
VENV="$ROOT/.venv"
venv_current() {
  [ -x "$1/bin/python" ] \
    && [ "$("$1/bin/python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')" = "$PYVER" ]
}
# make_venv DIR: a virtual environment of $PYTHON at DIR; one made by another Python version is
# made again.
make_venv() {
  venv_current "$1" && return 0
  echo "== creating ${1#"$ROOT"/} (Python $PYVER)"
  rm -rf "$1"
  "$PYTHON" -m venv "$1"
  "$1/bin/python" -m pip install -q --upgrade pip
}

# One list of pyproject.toml, one requirement a line: "build" (the build system's requirements),
# "dependencies" or an optional-dependencies name such as "test".
pyproject_list() {
  "$VENV/bin/python" -c 'import sys, tomllib
p = tomllib.load(open("pyproject.toml", "rb"))
print("\n".join(p["build-system"]["requires"] if sys.argv[1] == "build" else
                p["project"]["dependencies"] if sys.argv[1] == "dependencies" else
                p["project"]["optional-dependencies"][sys.argv[1]]))' "$1"
}

# install_requirements VENV WHAT REQUIREMENT...: pip installs the requirements into VENV unless
# this same list went in before (a hash of each list that went in is kept inside VENV). Never a
# forced reinstall: what is installed and fits stays.
install_requirements() {
  local venv="$1" what="$2"
  shift 2
  local stamp="$venv/.requirements" want
  want="$(printf '%s\n' "$@" | sha256sum | cut -d' ' -f1)"
  if grep -qx "$want" "$stamp" 2>/dev/null; then return 0; fi
  echo "== installing $what into ${venv#"$ROOT"/} (minutes on a fresh machine)"
  # The CPU-only XGBoost package owns the same files as the full one, which older set-ups
  # installed: the full one goes first.
  if [[ " $* " == *xgboost-cpu* ]] && [ "$(uname -sm)" = "Linux x86_64" ] \
    && "$venv/bin/python" -m pip show xgboost >/dev/null 2>&1; then
    "$venv/bin/python" -m pip uninstall -y xgboost nvidia-nccl-cu12
  fi
  "$venv/bin/python" -m pip install "$@"
  echo "$want" >>"$stamp"
}

# What was built with an earlier build environment is built again.
venv_current "$VENV" || rm -rf "$ROOT/build" "$ROOT/dist" "$ROOT/build-asan"
make_venv "$VENV"
mapfile -t BUILD_REQUIREMENTS < <(pyproject_list build)
install_requirements "$VENV" "the build requirements" "${BUILD_REQUIREMENTS[@]}" cmake ninja

# The wheel (abi3, NumPy 2 headers, warnings as errors) is built again only when a file it is
# built from, the build environment or these settings changed; every environment installs
# this same file.
BUILD_SETTINGS=(-C cmake.define.VORQEL_WERROR=ON)
SOURCE_HASH="$(
  {
    printf '%s\n' "${BUILD_SETTINGS[@]}"
    "$VENV/bin/python" -c 'import sys, numpy; print(sys.version, numpy.__version__)'
    find src CMakeLists.txt pyproject.toml -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum
  } | sha256sum | cut -d' ' -f1
)"
wheel_path() {
  local w
  for w in "$ROOT"/dist/vorqel_core-*-cp311-abi3-*.whl; do [ -f "$w" ] && echo "$w"; done
  return 0
}
WHEEL="$(wheel_path)"
if [ -z "$WHEEL" ] || [ "$(cat "$ROOT/dist/.source-hash" 2>/dev/null)" != "$SOURCE_HASH" ]; then
  echo "== building the module wheel (minutes on a fresh checkout; after a change, only what it" \
    "touches)"
  rm -f "$ROOT"/dist/vorqel_core-*.whl "$ROOT/dist/.source-hash"
  PATH="$VENV/bin:$PATH" CMAKE_BUILD_PARALLEL_LEVEL="$JOBS" "$VENV/bin/python" -m pip wheel \
    --no-build-isolation --no-deps --progress-bar off -w dist "${BUILD_SETTINGS[@]}" .
  WHEEL="$(wheel_path)"
  echo "$SOURCE_HASH" >"$ROOT/dist/.source-hash"
fi

# install_module VENV: the wheel into VENV unless this same build is already there.
install_module() {
  local stamp="$1/.module"
  if [ "$(cat "$stamp" 2>/dev/null)" = "$SOURCE_HASH" ]; then return 0; fi
  echo "== installing the module into ${1#"$ROOT"/}"
  rm -f "$stamp"
  "$1/bin/python" -m pip install -q --no-deps --force-reinstall "$WHEEL"
  echo "$SOURCE_HASH" >"$stamp"
}

export ROOT VENV WHEEL PYVER JOBS
