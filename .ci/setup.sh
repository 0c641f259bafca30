#!/usr/bin/env bash
# Everything a fresh Debian machine lacks, then a virtual environment at .venv with the module
# installed the way users install it (`pip install .`). Sourced by the other scripts; safe to
# run again. Set PYTHON to pick the interpreter (3.11 or later).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

need=()
for pkg in build-essential libtbb-dev libgtest-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
PYTHON="${PYTHON:-python3}"
if ! command -v "$PYTHON" >/dev/null 2>&1; then need+=(python3 python3-venv python3-dev); fi
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${need[@]}"
fi
"$PYTHON" -c 'import sys; assert sys.version_info >= (3, 11), sys.version' \
  || { echo "Python 3.11 or later is required (set PYTHON=...)" >&2; exit 1; }
if ! "$PYTHON" -m venv --help >/dev/null 2>&1 || ! "$PYTHON" -c 'import ensurepip' 2>/dev/null; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update && $SUDO apt-get install -y --no-install-recommends python3-venv python3-dev
fi

export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore
if [ ! -x .venv/bin/python ]; then "$PYTHON" -m venv .venv; fi
VENV="$ROOT/.venv"
"$VENV/bin/python" -m pip install -q --upgrade pip
# Build the wheel once (abi3, NumPy 2 headers); both test environments install this same file.
rm -rf dist
"$VENV/bin/python" -m pip wheel -q --no-deps -w dist .
WHEEL="$(ls "$ROOT"/dist/vorqel_core-*-cp311-abi3-*.whl)"
"$VENV/bin/python" -m pip install -q --force-reinstall "${WHEEL}[test]" cmake ninja
export ROOT VENV WHEEL
