#!/usr/bin/env bash
# The emulated back end under AddressSanitizer (leak checking on) and
# UndefinedBehaviorSanitizer: builds liblumox, the stand-in, the C++ tests and
# the Python modules with -fsanitize=address,undefined (LUMOX_SANITIZE=ON) in
# build/sanitize, runs every C++ test, then the Python tests against the
# modules installed into build/sanitize/site.
#   PYTHON  interpreter to build the modules for and run the tests with
#           (default: python3); it needs the packages of requirements-dev.txt.
#   JOBS    parallel compile jobs and tests (default: all cores).
# Any sanitizer report fails the run. The only reports let through are listed,
# each with its reason, in scripts/sanitizers/; UBSan's null check is off in
# the units that include thrust (cuda_standin/CMakeLists.txt says why).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# The interpreter itself, not a wrapper script (the sanitizer runtime is
# preloaded into the process that runs the tests, and only into it).
PY="$("${PYTHON:-python3}" -c 'import sys; print(sys.executable)')"
JOBS="${JOBS:-$(nproc)}"
build="$root/build/sanitize"
. "$root/scripts/python_env.sh"
echon_cuda_env   # no CUDA toolkit: the CCCL headers from the wheels in $PY's environment
site="$build/site"
supp="$root/scripts/sanitizers"

step() { echo; echo "=== sanitizers: $* ($(date +%H:%M:%S))"; }

step "build (library, stand-in, C++ tests, Python modules)"
# -O1: a quicker build and run than -O3, with the frames the reports need.
cmake -S "$root" -B "$build" -DLUMOX_GPU=emulated -DLUMOX_SANITIZE=ON \
  -DLUMOX_BUILD_TESTS=ON -DLUMOX_BUILD_BENCH=OFF -DLUMOX_BUILD_PYTHON=ON \
  -DPython_EXECUTABLE="$PY" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" >/dev/null
cmake --build "$build" -j "$JOBS"
rm -rf "$site"
cmake --install "$build" --prefix "$site" >/dev/null
(cd "$root" && find echon -name '*.py' -exec cp --parents {} "$site" \;)

# Reports end the program with an error. UBSan would otherwise print and go
# on, so halt_on_error makes its findings fail the tests too.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS=""

step "C++ tests"
ctest --test-dir "$build" --output-on-failure -j "$JOBS"

step "Python tests"
# The interpreter is not instrumented: the sanitizer runtime must be loaded
# before anything else, and libstdc++ with it so that its C++ exception
# functions are found when the runtime starts. The modules' own dependencies
# name the runtime and libstdc++ to load.
module="$(find "$site/echon" -name 'vanta*.so' | head -n 1)"
preload=""
for lib in libasan libstdc++; do
  path="$(ldd "$module" | awk -v lib="$lib" 'index($1, lib ".so") == 1 { print $3; exit }')"
  if [ -z "$path" ]; then echo "sanitizers: $module does not load $lib" >&2; exit 1; fi
  preload="${preload:+$preload:}$path"
done
# The suppressions for what the interpreter keeps until exit name its
# allocator functions, so they need an interpreter with its symbol table. A
# stripped one (a distribution's /usr/bin/python3) reports those objects
# under bare addresses that no suppression can name: there the Python tests
# run without the leak check (ASan's other checks and UBSan stay on; the C++
# tests above checked the library's leaks).
# The sanitizers split their options at spaces and colons: the path is quoted
# for a checkout whose path holds a space.
lsan_python="suppressions='$supp/lsan_python.supp':print_suppressions=0"
if nm "$(readlink -f "$PY")" 2>&1 | grep -q "no symbols"; then
  echo "sanitizers: $(readlink -f "$PY") has no symbol table: Python tests without the leak check"
  lsan_python="detect_leaks=0"
  asan_python="${ASAN_OPTIONS/detect_leaks=1/detect_leaks=0}"
else
  asan_python="$ASAN_OPTIONS"
fi
# Python's own small-object allocator hides objects (and the pointers they
# hold) from the leak checker: plain malloc lets it see them.
(cd "$root/tests/python" &&
  LD_PRELOAD="$preload" PYTHONMALLOC=malloc PYTHONPATH="$site" \
  ASAN_OPTIONS="$asan_python" LSAN_OPTIONS="$lsan_python" \
  "$PY" -m pytest -q -p no:cacheprovider .)

step "passed"
