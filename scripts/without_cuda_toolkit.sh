#!/usr/bin/env bash
# Runs a command as on a machine without a CUDA toolkit, to check that the
# set-up and the build do without one:
#   bash scripts/without_cuda_toolkit.sh bash examples/run_demo.sh
# Needs root. In a private mount namespace, an empty directory is bound over
# every toolkit directory (/usr/local/cuda*, /opt/cuda*, the ones named by
# $CUDAToolkit_ROOT, $CUDA_PATH and $CUDA_HOME, the one of $CUDACXX and of each
# nvcc on PATH) and an empty, non-executable file over every nvcc still in
# sight. Where such a directory is a system prefix (/usr with a distribution's
# CUDA packages, /usr/local, /opt, /), only its bin/nvcc and its CUDA headers
# (include/cuda*.h, taken out by an overlay) are hidden: the command needs the
# rest. The mounts end with the command and nothing outside changes. Before
# running the command it checks that no nvcc can be run and that no CUDA
# runtime header is on the C++ compiler's search path.
set -euo pipefail

case "${LUMOX_TOOLKIT_HIDDEN:-}" in
  # Called again from a command that already runs with the toolkit hidden
  # (.ci/run run this way): the mounts are in place.
  done) exec "$@" ;;
  1) ;;
  *) exec env LUMOX_TOOLKIT_HIDDEN=1 unshare --mount --propagation private \
       bash "$(readlink -f "$0")" "$@" ;;
esac

[ "$#" -gt 0 ] || { echo "usage: $0 command [args...]" >&2; exit 2; }
empty_dir="$(mktemp -d /tmp/no-cuda-toolkit.XXXXXX)"
empty_file="$empty_dir.nvcc"
# A tmpfs for the upper layers of the overlays, made only when needed: an
# overlay's upper layer cannot lie on an overlay (a container's /tmp may).
layers="$empty_dir.layers"
layers_mounted=""
cleanup() {
  # The tmpfs is unmounted first, or its mount point could not be removed.
  if [ -n "$layers_mounted" ]; then umount -l "$layers" || true; fi
  rm -rf "$empty_dir" "$empty_file" "$layers"
}
trap cleanup EXIT
: > "$empty_file"
chmod 644 "$empty_file"

is_system_prefix() {
  case "$1" in /|/usr|/usr/local|/opt) return 0 ;; *) return 1 ;; esac
}
toolkits=()   # bound over with the empty directory
prefixes=()   # system prefixes: only their nvcc and CUDA headers are hidden
add_toolkit() {
  local dir t
  dir="$(readlink -f "$1")" || return 0
  [ -d "$dir" ] || return 0
  if is_system_prefix "$dir"; then
    for t in "${prefixes[@]}"; do [ "$t" = "$dir" ] && return 0; done
    prefixes+=("$dir")
  else
    for t in "${toolkits[@]}"; do [ "$t" = "$dir" ] && return 0; done
    toolkits+=("$dir")
  fi
}
# The directory above an nvcc's bin/ (a wrapper script or link in
# /usr/local/bin names the system prefix /usr/local).
add_toolkit_of() {
  local nvcc
  nvcc="$(readlink -f "$1")" || return 0
  [ -f "$nvcc" ] || return 0
  add_toolkit "$(dirname "$(dirname "$nvcc")")"
}
# Every nvcc that the set-up or CMake could take (echon_system_nvcc in
# scripts/python_env.sh, the top-level CMakeLists.txt).
nvcc_candidates() {
  local dir
  if [ -n "${CUDACXX:-}" ]; then echo "$CUDACXX"; fi
  for dir in "${CUDAToolkit_ROOT:-}" "${CUDA_PATH:-}" "${CUDA_HOME:-}" "${prefixes[@]}" /usr/local/cuda; do
    if [ -n "$dir" ]; then echo "${dir%/}/bin/nvcc"; fi
  done
  type -ap nvcc || true
}

for dir in /usr/local/cuda /usr/local/cuda-* /opt/cuda /opt/cuda-* \
           "${CUDAToolkit_ROOT:-}" "${CUDA_PATH:-}" "${CUDA_HOME:-}"; do
  if [ -n "$dir" ] && [ -e "$dir" ]; then add_toolkit "$dir"; fi
done
while IFS= read -r nvcc; do add_toolkit_of "$nvcc"; done < <(nvcc_candidates)
for dir in "${toolkits[@]}"; do
  echo "== hiding $dir"
  mount --bind "$empty_dir" "$dir"
done
while IFS= read -r nvcc; do
  [ -f "$nvcc" ] && [ -x "$nvcc" ] || continue
  echo "== hiding $nvcc"
  mount --bind "$empty_file" "$nvcc"
done < <(nvcc_candidates | sort -u)
# The CUDA headers of a system prefix (links into a toolkit hidden above
# dangle and need nothing): an overlay whose upper layer holds a whiteout
# (character device 0/0) for each.
n=0
for prefix in "${prefixes[@]}"; do
  inc="${prefix%/}/include"
  headers=()
  for h in "$inc"/cuda*.h; do
    if [ -e "$h" ]; then headers+=("$(basename "$h")"); fi
  done
  [ "${#headers[@]}" -gt 0 ] || continue
  if [ -z "$layers_mounted" ]; then
    mkdir "$layers"
    mount -t tmpfs -o mode=700 no-cuda-toolkit "$layers"
    layers_mounted=1
  fi
  n=$((n + 1))
  mkdir "$layers/$n" "$layers/$n/upper" "$layers/$n/work"
  for h in "${headers[@]}"; do mknod "$layers/$n/upper/$h" c 0 0; done
  echo "== hiding ${headers[*]} in $inc"
  mount -t overlay no-cuda-toolkit \
    -o "lowerdir=$inc,upperdir=$layers/$n/upper,workdir=$layers/$n/work" "$inc"
done

# Nothing of the toolkit may be left in sight.
left=""
while IFS= read -r nvcc; do
  if [ -f "$nvcc" ] && [ -x "$nvcc" ]; then left="$left $nvcc"; fi
done < <(nvcc_candidates | sort -u)
while IFS= read -r dir; do
  if [ -e "$dir/cuda_runtime_api.h" ]; then left="$left $dir/cuda_runtime_api.h"; fi
done < <(echo | c++ -xc++ -E -v - 2>&1 | sed -n '/^#include <...>/,/^End of search list/{s/^ //p}')
if [ -n "$left" ]; then
  echo "without_cuda_toolkit: still in sight:$left" >&2
  exit 1
fi

LUMOX_TOOLKIT_HIDDEN=done "$@"
