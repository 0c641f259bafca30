#!/usr/bin/env bash
# Everything a fresh Debian machine lacks, then a virtual environment at .venv with the module
# installed the way users install it (`pip install .`). Sourced by the other scripts; safe to
# run again. Set PYTHON to pick the interpreter (3.11 or later).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

apt_install() {
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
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
# Virtual environments made by another interpreter version are made again.
if [ -x "$VENV/bin/python" ] \
  && [ "$("$VENV/bin/python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')" != "$PYVER" ]; then
  rm -rf "$VENV" "$ROOT/.venv-np1"
fi
if [ ! -x "$VENV/bin/python" ]; then "$PYTHON" -m venv "$VENV"; fi
"$VENV/bin/python" -m pip install -q --upgrade pip
# Build the wheel once (abi3, NumPy 2 headers); both test environments install this same file.
rm -rf dist
"$VENV/bin/python" -m pip wheel -q --no-deps -w dist .
WHEEL="$(ls "$ROOT"/dist/vorqel_core-*-cp311-abi3-*.whl)"
"$VENV/bin/python" -m pip install -q --force-reinstall "${WHEEL}[test]" cmake ninja
export ROOT VENV WHEEL PYVER
