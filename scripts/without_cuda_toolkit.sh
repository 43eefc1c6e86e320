#!/usr/bin/env bash
# Runs a command as on a machine without a CUDA toolkit, to check that the
# set-up and the build do without one:
#   bash scripts/without_cuda_toolkit.sh bash examples/run_demo.sh
# Needs root. In a private mount namespace, an empty directory is bound over
# every toolkit directory (/usr/local/cuda*, /opt/cuda*, $CUDA_PATH,
# $CUDA_HOME, the one of each nvcc on PATH) and an empty, non-executable file
# over every nvcc still on PATH; the mounts end with the command and nothing
# outside changes. Before running the command it checks that no nvcc can be
# run and that no CUDA runtime header is on the C++ compiler's search path.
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
: > "$empty_file"
chmod 644 "$empty_file"
trap 'rm -rf "$empty_dir" "$empty_file"' EXIT

toolkits=()
add_toolkit() {
  local dir
  dir="$(readlink -f "$1")" || return 0
  [ -d "$dir" ] || return 0
  for t in "${toolkits[@]}"; do [ "$t" = "$dir" ] && return 0; done
  toolkits+=("$dir")
}
for dir in /usr/local/cuda /usr/local/cuda-* /opt/cuda /opt/cuda-* "${CUDA_PATH:-}" "${CUDA_HOME:-}"; do
  [ -n "$dir" ] && [ -e "$dir" ] && add_toolkit "$dir"
done
# The directory above each nvcc's bin/, unless that is a system prefix (a
# wrapper script or link in /usr/local/bin must not hide all of /usr/local).
while IFS= read -r nvcc; do
  root="$(dirname "$(dirname "$(readlink -f "$nvcc")")")"
  case "$root" in /|/usr|/usr/local|/opt) ;; *) add_toolkit "$root" ;; esac
done < <(type -ap nvcc || true)
for dir in "${toolkits[@]}"; do
  echo "== hiding $dir"
  mount --bind "$empty_dir" "$dir"
done
while IFS= read -r nvcc; do
  [ -x "$nvcc" ] || continue
  echo "== hiding $nvcc"
  mount --bind "$empty_file" "$nvcc"
done < <(type -ap nvcc || true)

# Nothing of the toolkit may be left in sight.
left=""
while IFS= read -r nvcc; do
  if [ -x "$nvcc" ]; then left="$left $nvcc"; fi
done < <(type -ap nvcc || true)
while IFS= read -r dir; do
  if [ -e "$dir/cuda_runtime_api.h" ]; then left="$left $dir/cuda_runtime_api.h"; fi
done < <(echo | c++ -xc++ -E -v - 2>&1 | sed -n '/^#include <...>/,/^End of search list/{s/^ //p}')
if [ -n "$left" ]; then
  echo "without_cuda_toolkit: still in sight:$left" >&2
  exit 1
fi

LUMOX_TOOLKIT_HIDDEN=done "$@"
