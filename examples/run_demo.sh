#!/usr/bin/env bash
# Sets up a fresh machine and runs the plane-wave imaging demo:
#   bash examples/run_demo.sh [demo options, e.g. --angles 75]
# Installs what the test suite installs (scripts/setup_machine.sh), builds and
# installs echon with pip, adds the demo's own Python packages, then runs
# examples/demo.py, which writes demo_bmode.png in the current directory (and
# prints where).
# The GPU back end is `cuda` when nvidia-smi sees a device, else `emulated`
# (GPU code run on the CPU); set LUMOX_GPU to choose.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
JOBS="${JOBS:-$(nproc)}"
export CMAKE_BUILD_PARALLEL_LEVEL="$JOBS"

if [ -z "${LUMOX_GPU:-}" ]; then
  if command -v nvidia-smi >/dev/null 2>&1 && nvidia-smi -L >/dev/null 2>&1; then
    LUMOX_GPU=cuda
  else
    LUMOX_GPU=emulated
  fi
fi

bash "$root/scripts/setup_machine.sh" "$LUMOX_GPU"
. "$root/scripts/python_env.sh"
echon_python_env   # PY, PIP: the project's Python environment (.venv)
"${PIP[@]}" install -r "$root/examples/requirements.txt"

echo "== building and installing echon (GPU back end: $LUMOX_GPU)"
"${PIP[@]}" install --no-build-isolation --no-deps \
  --config-settings=build-dir="$root/build/$LUMOX_GPU" \
  --config-settings=cmake.define.LUMOX_GPU="$LUMOX_GPU" \
  --config-settings=cmake.define.LUMOX_BUILD_TESTS=ON \
  --config-settings=cmake.define.LUMOX_BUILD_BENCH=ON \
  "$root"

echo "== demo"
"$PY" "$root/examples/demo.py" "$@"
