#!/usr/bin/env bash
# The full test suite, on a fresh machine: installs what it needs, builds the
# library with both GPU back ends, and runs the C++ and Python tests.
#   emulated : GPU sources compiled as C++ against the stand-in runtime; all
#              C++ tests, then the package installed with pip and pytest.
#   cuda     : real nvcc build; host tests and the no-GPU failure tests.
set -euo pipefail
cd "$(dirname "$0")"
root="$PWD"
JOBS="${JOBS:-$(nproc)}"
export CMAKE_BUILD_PARALLEL_LEVEL="$JOBS"

bash scripts/setup_machine.sh

step() { echo; echo "=== $* ($(date +%H:%M:%S))"; }

step "emulated back end: build library, C++ tests and Python package"
python3 -m pip install -q --no-build-isolation --no-deps --disable-pip-version-check \
  -C build-dir="$root/build/emulated" \
  -C cmake.define.LUMOX_GPU=emulated \
  -C cmake.define.LUMOX_BUILD_TESTS=ON \
  -C cmake.define.LUMOX_BUILD_BENCH=ON \
  "$root"

step "emulated back end: C++ tests"
ctest --test-dir "$root/build/emulated" --output-on-failure -j "$JOBS"

step "emulated back end: Python tests"
(cd "$root/tests/python" && python3 -m pytest -q .)

step "cuda back end: build library, C++ tests and Python package"
python3 -m pip install -q --no-build-isolation --no-deps --disable-pip-version-check \
  --upgrade --target "$root/build/cuda-site" \
  -C build-dir="$root/build/cuda" \
  -C cmake.define.LUMOX_GPU=cuda \
  -C cmake.define.LUMOX_BUILD_TESTS=ON \
  -C cmake.define.LUMOX_BUILD_BENCH=OFF \
  "$root"

step "cuda back end: C++ tests (no GPU on this machine)"
ctest --test-dir "$root/build/cuda" --output-on-failure -j "$JOBS"

step "cuda back end: Python tests (no GPU on this machine)"
(cd "$root/tests/python" &&
  PYTHONPATH="$root/build/cuda-site" LUMOX_TEST_BACKEND=cuda python3 -m pytest -q .)

step "all tests passed"
