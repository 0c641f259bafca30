#!/usr/bin/env bash
# Set-up on a fresh machine, then the main job: examples/main_job.py.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
exec "$VENV/bin/python" "$ROOT/examples/main_job.py" "$@"
