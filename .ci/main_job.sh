#!/usr/bin/env bash
# Set-up on a fresh machine, then the main job: examples/main_job.py, in .venv-job, which holds
# only what the job needs (NumPy, scikit-learn and the module).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
JOB_VENV="$ROOT/.venv-job"
make_venv "$JOB_VENV"
mapfile -t DEPENDENCIES < <(pyproject_list dependencies)
install_requirements "$JOB_VENV" "NumPy and scikit-learn" "${DEPENDENCIES[@]}" scikit-learn
install_module "$JOB_VENV"
echo "== main job"
exec "$JOB_VENV/bin/python" "$ROOT/examples/main_job.py" "$@"
