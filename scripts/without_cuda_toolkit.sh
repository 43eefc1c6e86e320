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
# rest. Elsewhere a directory counts as a toolkit only where it holds bin/nvcc
# and the CUDA runtime headers (include/cuda_runtime.h or cuda_runtime_api.h):
# above a wrapper script's bin/ lies, say, a home directory, and the wrapper
# alone is hidden. A link named as nvcc is hidden itself, never the program it
# leads to. A toolkit inside a Python environment (NVIDIA's wheels in
# site-packages/nvidia/cu13, which the set-up installs where a machine has no
# toolkit) keeps its directory: its headers are on no compiler's search path,
# and the build without a toolkit takes its CCCL headers; only its nvcc is
# hidden. The mounts end with the command and nothing outside changes. Before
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

n=0
layer=""
# Sets $layer to a fresh directory with upper/ and work/ for an overlay.
new_layer() {
  if [ -z "$layers_mounted" ]; then
    mkdir "$layers"
    mount -t tmpfs -o mode=700 no-cuda-toolkit "$layers"
    layers_mounted=1
  fi
  n=$((n + 1))
  layer="$layers/$n"
  mkdir "$layer" "$layer/upper" "$layer/work"
}
# Mounts an overlay of directory $1 over itself, with $layer's upper layer.
mount_overlay() {
  mount -t overlay no-cuda-toolkit \
    -o "lowerdir=$1,upperdir=$layer/upper,workdir=$layer/work" "$1"
}

is_system_prefix() {
  case "$1" in /|/usr|/usr/local|/opt) return 0 ;; *) return 1 ;; esac
}
is_toolkit() {
  [ -e "$1/bin/nvcc" ] &&
    { [ -e "$1/include/cuda_runtime.h" ] || [ -e "$1/include/cuda_runtime_api.h" ]; }
}
in_python_env() {
  case "$1/" in */site-packages/*|*/dist-packages/*) return 0 ;; *) return 1 ;; esac
}
# Whether path $1 is directory $2 or lies inside it (both resolved).
is_within() {
  case "$1/" in "${2%/}/"*) return 0 ;; *) return 1 ;; esac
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
  elif is_toolkit "$dir" && ! in_python_env "$dir"; then
    for t in "${toolkits[@]}"; do [ "$t" = "$dir" ] && return 0; done
    toolkits+=("$dir")
  fi
}
# The directory above an nvcc's bin/ (a wrapper script or link in
# /usr/local/bin names the system prefix /usr/local) and, for a link, the one
# above the bin/ of the program it leads to; either counts only if it is a
# toolkit.
add_toolkit_of() {
  local nvcc="$1"
  [ -f "$nvcc" ] || return 0
  add_toolkit "$(dirname "$nvcc")/.."
  if [ -L "$nvcc" ]; then add_toolkit "$(dirname "$(readlink -f "$nvcc")")/.."; fi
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
# Whether path $1 lies inside a toolkit that is hidden whole.
in_toolkit() {
  local t
  for t in "${toolkits[@]}"; do is_within "$1" "$t" && return 0; done
  return 1
}

# Whether $1 is one of the nvcc programs (no links) bound over below.
is_nvcc_file() {
  local nvcc
  while IFS= read -r nvcc; do
    if ! [ -L "$nvcc" ] && [ -f "$nvcc" ] && [ "$nvcc" -ef "$1" ]; then return 0; fi
  done < <(nvcc_candidates)
  return 1
}

for dir in /usr/local/cuda /usr/local/cuda-* /opt/cuda /opt/cuda-* \
           "${CUDAToolkit_ROOT:-}" "${CUDA_PATH:-}" "${CUDA_HOME:-}"; do
  if [ -n "$dir" ] && [ -e "$dir" ]; then add_toolkit "$dir"; fi
done
while IFS= read -r nvcc; do add_toolkit_of "$nvcc"; done < <(nvcc_candidates)

# A link named as nvcc: a mount over it would land on the program it leads
# to, so the link itself is replaced by the empty file in an overlay of its
# directory. Not needed where the link or its program lies in a toolkit hidden
# below, or its program is an nvcc bound over below. The overlays come first:
# an overlay shows its directory without the mounts below it.
link_dirs=()
link_names=()
while IFS= read -r nvcc; do
  [ -L "$nvcc" ] && [ -f "$nvcc" ] && [ -x "$nvcc" ] || continue
  dir="$(cd "$(dirname "$nvcc")" && pwd -P)"
  target="$(readlink -f "$nvcc")"
  if in_toolkit "$dir/$(basename "$nvcc")" || in_toolkit "$target" || is_nvcc_file "$target"; then
    continue
  fi
  link_dirs+=("$dir")
  link_names+=("$(basename "$nvcc")")
done < <(nvcc_candidates | sort -u)
while IFS= read -r dir; do
  [ -n "$dir" ] || continue
  case "$dir" in
    # The overlay's options cannot hold these; the check below reports the link.
    *[,:]*) continue ;;
  esac
  new_layer
  names=()
  for i in "${!link_dirs[@]}"; do
    if [ "${link_dirs[$i]}" = "$dir" ] && ! [ -e "$layer/upper/${link_names[$i]}" ]; then
      cp "$empty_file" "$layer/upper/${link_names[$i]}"
      names+=("$dir/${link_names[$i]}")
    fi
  done
  echo "== hiding ${names[*]} (links)"
  mount_overlay "$dir"
done < <(printf '%s\n' "${link_dirs[@]}" | sort -u)

# A toolkit inside another one is hidden with it (bound after it, its mount
# point would be gone).
mapfile -t sorted < <(printf '%s\n' "${toolkits[@]}" | sort -u)
toolkits=()
for dir in "${sorted[@]}"; do
  if [ -n "$dir" ] && ! in_toolkit "$dir"; then toolkits+=("$dir"); fi
done
for dir in "${toolkits[@]}"; do
  echo "== hiding $dir"
  mount --bind "$empty_dir" "$dir"
done
while IFS= read -r nvcc; do
  [ -f "$nvcc" ] && [ -x "$nvcc" ] && ! [ -L "$nvcc" ] || continue
  echo "== hiding $nvcc"
  mount --bind "$empty_file" "$nvcc"
done < <(nvcc_candidates | sort -u)
# The CUDA headers of a system prefix (links into a toolkit hidden above
# dangle and need nothing): an overlay whose upper layer holds a whiteout
# (character device 0/0) for each.
for prefix in "${prefixes[@]}"; do
  inc="${prefix%/}/include"
  headers=()
  for h in "$inc"/cuda*.h; do
    if [ -e "$h" ]; then headers+=("$(basename "$h")"); fi
  done
  [ "${#headers[@]}" -gt 0 ] || continue
  new_layer
  for h in "${headers[@]}"; do mknod "$layer/upper/$h" c 0 0; done
  echo "== hiding ${headers[*]} in $inc"
  mount_overlay "$inc"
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
