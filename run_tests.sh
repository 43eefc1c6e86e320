#!/usr/bin/env bash
# The full test suite, on a fresh machine: installs what it needs, builds the
# library with both GPU back ends, and runs the C++ and Python tests.
#   emulated : GPU sources compiled as C++ against the stand-in runtime; all
#              C++ tests, then the package installed with pip and pytest.
#   cuda     : real nvcc build; host tests and the no-GPU failure tests.
# Without a CUDA toolkit on the machine, both use NVIDIA's pinned CUDA wheels,
# which the set-up installs into the project's environment.
set -euo pipefail
cd "$(dirname "$0")"
root="$PWD"
JOBS="${JOBS:-$(nproc)}"
export CMAKE_BUILD_PARALLEL_LEVEL="$JOBS"

bash scripts/setup_machine.sh
. scripts/python_env.sh
echon_python_env   # PY, PIP: the project's Python environment (.venv)

step() { echo; echo "=== $* ($(date +%H:%M:%S))"; }

step "emulated back end: build library, C++ tests and Python package"
"${PIP[@]}" install --no-build-isolation --no-deps \
  --config-settings=build-dir="$root/build/emulated" \
  --config-settings=cmake.define.LUMOX_GPU=emulated \
  --config-settings=cmake.define.LUMOX_BUILD_TESTS=ON \
  --config-settings=cmake.define.LUMOX_BUILD_BENCH=ON \
  "$root"

step "emulated back end: C++ tests"
ctest --test-dir "$root/build/emulated" --output-on-failure -j "$JOBS"

step "emulated back end: Python tests"
(cd "$root/tests/python" && "$PY" -m pytest -q .)

# The GPU tests again, with the stand-in running the ready streams in a
# random order: with the default order (fifo) a missing wait between streams
# goes unseen. The seed changes from run to run; a failure replays with the
# printed LUMOX_STANDIN_STREAM_SEED set. C++: the suites named *Device* and
# CheckRelease; Python: the tests marked gpu.
shuffle_seed="${LUMOX_STANDIN_STREAM_SEED:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}"
step "emulated back end: GPU tests, LUMOX_STANDIN_STREAM_ORDER=shuffle LUMOX_STANDIN_STREAM_SEED=$shuffle_seed"
(export LUMOX_STANDIN_STREAM_ORDER=shuffle LUMOX_STANDIN_STREAM_SEED="$shuffle_seed"
  ctest --test-dir "$root/build/emulated" --output-on-failure -j "$JOBS" --no-tests=error \
    -R '[A-Za-z]Device|^CheckRelease[.]'
  cd "$root/tests/python" && "$PY" -m pytest -q -m gpu .)

step "cuda back end: build library, C++ tests and Python package"
"${PIP[@]}" install --no-build-isolation --no-deps \
  --upgrade --target "$root/build/cuda-site" \
  --config-settings=build-dir="$root/build/cuda" \
  --config-settings=cmake.define.LUMOX_GPU=cuda \
  --config-settings=cmake.define.LUMOX_BUILD_TESTS=ON \
  --config-settings=cmake.define.LUMOX_BUILD_BENCH=OFF \
  "$root"

step "cuda back end: C++ tests (no GPU on this machine)"
ctest --test-dir "$root/build/cuda" --output-on-failure -j "$JOBS"

step "cuda back end: Python tests (no GPU on this machine)"
(cd "$root/tests/python" &&
  PYTHONPATH="$root/build/cuda-site" LUMOX_TEST_BACKEND=cuda "$PY" -m pytest -q .)

PYTHON="$PY" JOBS="$JOBS" bash "$root/scripts/run_sanitizers.sh"  # emulated back end under ASan + UBSan

step "all tests passed"
