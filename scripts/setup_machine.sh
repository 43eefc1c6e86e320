#!/usr/bin/env bash
# Installs what building and testing liblumox/echon needs on a fresh Debian
# machine: compilers and libraries from apt, then the pinned Python packages
# (requirements-dev.txt) into the project's Python environment (see
# scripts/python_env.sh: .venv at the repository root, or the active one),
# and, where no CUDA toolkit is found (scripts/python_env.sh,
# echon_system_nvcc), NVIDIA's CUDA wheels pinned in requirements-cuda.txt into
# the same environment.
#   bash scripts/setup_machine.sh [emulated] [cuda]   # GPU back ends to build (both)
# Safe to run again: both package managers skip what is already there.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
backends=("$@")
if [ "${#backends[@]}" -eq 0 ]; then backends=(emulated cuda); fi

SUDO=""
if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi

# python3-venv and python3-dev: the environment and the headers that the
# extension modules compile against, for the distribution's own Python.
# libomp5: LLVM's OpenMP runtime, which a test loads before echon as another
# library would (the test is skipped without it).
apt_packages=(build-essential cmake libfftw3-dev libsleef-dev libboost-context-dev
              googletest libgtest-dev python3 python3-venv python3-dev libomp5)
missing=()
for p in "${apt_packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "== apt-get install ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

. "$root/scripts/python_env.sh"
echon_python_env
echo "== pip install into $("$PY" -c 'import sys; print(sys.prefix)') (pinned versions from requirements-dev.txt)"
"${PIP[@]}" install -r "$root/requirements-dev.txt"

# CUDA: a toolkit named by the user ($CUDACXX, $CUDAToolkit_ROOT, $CUDA_PATH,
# $CUDA_HOME) or of the machine's own is used as it is. Without one, both back
# ends take the CCCL headers from the nvidia-cuda-cccl wheel, and the cuda back
# end the compiler, runtime and cuFFT from their wheels.
if nvcc="$(echon_system_nvcc)"; then
  echo "== CUDA toolkit: $nvcc"
else
  wheels=(nvidia-cuda-cccl)
  for b in "${backends[@]}"; do
    if [ "$b" = cuda ]; then wheels+=(nvidia-cuda-nvcc nvidia-cuda-runtime nvidia-cufft); fi
  done
  echo "== no CUDA toolkit found (looked at \$CUDACXX, \$CUDAToolkit_ROOT, \$CUDA_PATH, \$CUDA_HOME, nvcc on PATH, /usr/local/cuda)"
  echo "== pip install ${wheels[*]} (versions from requirements-cuda.txt)"
  "${PIP[@]}" install -c "$root/requirements-cuda.txt" "${wheels[@]}"
  cu13="$(echon_cuda_wheel_dir)"
  if [ -d "$cu13/bin" ]; then
    # The wheels hold no symbolic links: nvcc looks for its libraries in lib64,
    # CMake's FindCUDAToolkit for libcudart.so and libcufft.so.
    ln -sfn lib "$cu13/lib64"
    for lib in cudart cufft; do
      for so in "$cu13/lib/lib$lib.so."*; do
        ln -sf "$(basename "$so")" "$cu13/lib/lib$lib.so"
      done
    done
  fi
fi
