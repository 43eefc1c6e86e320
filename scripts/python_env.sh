# Sourced by the set-up and run scripts (not run on its own). Chooses the
# Python environment that echon is built, installed and tested in, and sets
#   PY    its interpreter
#   PIP   "$PY -m pip" with quiet, non-interactive defaults
# and, where neither the user nor the machine has a CUDA toolkit, points CMake
# at the one that scripts/setup_machine.sh installed from wheels
# (echon_cuda_env).
# An active virtual environment ($VIRTUAL_ENV) is used as it is. Otherwise the
# project's own environment .venv at the repository root is used, created on
# first use from $PYTHON (default: the python3 on PATH). Installing into a
# distribution's own interpreter is refused by Debian and Ubuntu (PEP 668), and
# needs no root inside an environment.
# Requires: $root, the repository root.

echon_python_env() {
  local base="${PYTHON:-python3}"
  if [ -n "${VIRTUAL_ENV:-}" ]; then
    PY="$VIRTUAL_ENV/bin/python"
  else
    local venv="$root/.venv"
    PY="$venv/bin/python"
    if [ -x "$PY" ] && [ -n "${PYTHON:-}" ]; then
      # An explicit $PYTHON that is not the one .venv was made from: make it anew.
      local want have
      want="$("$base" -c 'import sys; print(sys.base_prefix, sys.version_info[:2])')"
      have="$("$PY" -c 'import sys; print(sys.base_prefix, sys.version_info[:2])' 2>/dev/null || true)"
      if [ "$want" != "$have" ]; then
        echo "== $venv was made from another Python: making it anew from $base"
        rm -rf "$venv"
      fi
    fi
    if ! "$PY" -c 'import sys' >/dev/null 2>&1; then
      echo "== creating the Python environment $venv (from $(command -v "$base"))"
      rm -rf "$venv"
      "$base" -m venv "$venv"
    fi
  fi
  PIP=("$PY" -m pip --disable-pip-version-check --no-input -q)
  export PIP_ROOT_USER_ACTION=ignore
  echon_cuda_env
}

# Prints the nvcc of a CUDA toolkit of the user's or the machine's own, looked
# for in the order CMakeLists.txt looks: $CUDACXX; bin/nvcc under the toolkit
# named by $CUDAToolkit_ROOT, $CUDA_PATH or $CUDA_HOME; nvcc on PATH; the usual
# install directory. The wheels' nvcc in $PY's environment does not count,
# also where a variable names it (an earlier echon_cuda_env exports them).
# Fails if there is none.
echon_system_nvcc() {
  local nvcc dir wheels candidates=("${CUDACXX:-}")
  wheels="$(echon_cuda_wheel_dir)/bin/nvcc"
  for dir in "${CUDAToolkit_ROOT:-}" "${CUDA_PATH:-}" "${CUDA_HOME:-}"; do
    if [ -n "$dir" ]; then candidates+=("$dir/bin/nvcc"); fi
  done
  mapfile -t -O "${#candidates[@]}" candidates < <(type -ap nvcc || true)
  candidates+=(/usr/local/cuda/bin/nvcc)
  for nvcc in "${candidates[@]}"; do
    if [ -n "$nvcc" ] && [ -f "$nvcc" ] && [ -x "$nvcc" ] && ! [ "$nvcc" -ef "$wheels" ]; then
      echo "$nvcc"
      return 0
    fi
  done
  return 1
}

# The directory nvidia/cu13 in $PY's environment, where NVIDIA's CUDA 13
# wheels install (it need not exist).
echon_cuda_wheel_dir() {
  "$PY" -c 'import os, sysconfig; print(os.path.join(sysconfig.get_paths()["platlib"], "nvidia", "cu13"))'
}

# Without a toolkit of the user's or the machine's own, CMake is pointed at the
# wheels in the environment: CUDAToolkit_ROOT (CCCL headers, libraries) and, if
# the compiler is installed, CUDACXX, each only where the user has not set it.
# A machine with a toolkit keeps using it.
echon_cuda_env() {
  echon_system_nvcc >/dev/null && return 0
  local cu13
  cu13="$(echon_cuda_wheel_dir)"
  [ -d "$cu13/include" ] || return 0
  if [ -z "${CUDAToolkit_ROOT:-}" ]; then export CUDAToolkit_ROOT="$cu13"; fi
  if [ -z "${CUDACXX:-}" ] && [ -x "$cu13/bin/nvcc" ]; then export CUDACXX="$cu13/bin/nvcc"; fi
}
