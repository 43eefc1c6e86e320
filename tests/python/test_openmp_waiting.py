"""How echon loads the OpenMP runtime: with its own wait setting unless the
user chose otherwise (in os.environ or at the C level only; an empty value is
no choice) or the runtime that liblumox links was already loaded (another
runtime in the process does not count), for GCC's runtime (read when it is
loaded) and LLVM's (read at its first use), from where the compiled modules
are even when the package's Python files are elsewhere, and leaving the
environment as the user had it."""
import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import echon

WAIT_VARIABLES = ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "KMP_BLOCKTIME")

# libgomp's spin count for echon's own setting, as omp_display_env prints it.
ECHON_SPIN = "2500"

# Prints the spin count that libgomp settled on (0 = waiting threads sleep at
# once) and the wait variables left in the environment with their values, as
# Python and as native code see them.
PROBE = """
import ctypes, json, os, sys
%s
from echon.core.ext.imaging.das import vanta
sys.stderr.flush()
ctypes.CDLL("libgomp.so.1").omp_display_env(1)
libc = ctypes.CDLL(None)
libc.getenv.restype = ctypes.c_char_p
names = ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "KMP_BLOCKTIME")
print(json.dumps({n: os.environ[n] for n in names if n in os.environ}))
print(json.dumps({n: libc.getenv(n.encode()).decode() for n in names
                  if libc.getenv(n.encode()) is not None}))
"""


def clean_env(**env):
    full = {k: v for k, v in os.environ.items() if k not in WAIT_VARIABLES}
    full.update(env)
    return full


def run_python(code, env, cwd=None):
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=env, cwd=cwd, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return proc


def spin_of(stderr):
    spin = [line.split("=")[1].strip().strip("'") for line in stderr.splitlines()
            if line.strip().startswith("GOMP_SPINCOUNT")]
    assert len(spin) == 1, stderr
    return spin[0]


def left_in_environment(stdout):
    """What PROBE printed: the wait variables in os.environ and in the
    process environment."""
    return tuple(json.loads(line) for line in stdout.splitlines())


# `left`: the wait variables in the process environment afterwards; os.environ
# holds those of them that the process started with.
@pytest.mark.parametrize("before, env, spin, left", [
    # nothing set: echon's setting, gone from the environment again
    ("", {}, ECHON_SPIN, {}),
    # the user's choice stands, whichever variable states it
    ("", {"OMP_WAIT_POLICY": "active"}, "30000000000", {"OMP_WAIT_POLICY": "active"}),
    ("", {"OMP_WAIT_POLICY": "passive"}, "0", {"OMP_WAIT_POLICY": "passive"}),
    ("", {"GOMP_SPINCOUNT": "1234"}, "1234", {"GOMP_SPINCOUNT": "1234"}),
    ("", {"KMP_BLOCKTIME": "0"}, "300000", {"KMP_BLOCKTIME": "0"}),
    # ... also when set at the C level only (as native code sets it), which
    # os.environ does not show: the value stands and stays
    ("os.putenv('GOMP_SPINCOUNT', '1234')", {}, "1234", {"GOMP_SPINCOUNT": "1234"}),
    ("os.putenv('OMP_WAIT_POLICY', 'passive')", {}, "0", {"OMP_WAIT_POLICY": "passive"}),
    # an empty value is no choice (libgomp rejects it and spins 300000):
    # echon's setting, and the empty value is there again afterwards
    ("", {"GOMP_SPINCOUNT": ""}, ECHON_SPIN, {"GOMP_SPINCOUNT": ""}),
    ("", {"OMP_WAIT_POLICY": ""}, ECHON_SPIN, {"OMP_WAIT_POLICY": ""}),
    ("", {"KMP_BLOCKTIME": ""}, ECHON_SPIN, {"KMP_BLOCKTIME": ""}),
    # another library loaded the runtime first: its settings stand
    ("ctypes.CDLL('libgomp.so.1')", {}, "300000", {}),
])
def test_wait_setting(before, env, spin, left):
    proc = run_python(PROBE % before, clean_env(**env))
    assert spin_of(proc.stderr) == spin
    environ, process = left_in_environment(proc.stdout)
    assert process == left
    assert environ == {k: v for k, v in left.items() if k in env}


def compile_library(directory, name, source, *flags):
    """Compiles C `source` into the shared library `directory`/`name`."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler")
    src = directory / (name + ".c")
    src.write_text(source)
    lib = directory / name
    # Without the sanitizer run's preloaded runtime, which the compiler is
    # not built for.
    cc_env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    subprocess.run([cc, "-shared", "-fPIC", "-o", str(lib), str(src), *flags], check=True,
                   env=cc_env)
    return lib


def loadable(soname):
    code = "import ctypes; ctypes.CDLL(%r)" % soname
    return subprocess.run([sys.executable, "-c", code], capture_output=True).returncode == 0


def test_liblumox_links_libgomp():
    # What the tests here take for granted, read as echon reads it.
    lib = echon._liblumox_path()
    needed = echon._needed_libraries(lib)
    assert "libgomp.so.1" in needed
    readelf = shutil.which("readelf")
    if readelf is not None:
        out = subprocess.run([readelf, "-d", lib], capture_output=True, text=True,
                             check=True).stdout
        assert needed == [line.split("[", 1)[1].rstrip("]") for line in out.splitlines()
                          if "(NEEDED)" in line]
    # Not a shared object: nothing read from it.
    assert echon._needed_libraries(__file__) is None


@pytest.mark.parametrize("runtime", [
    "libomp.so.5",  # LLVM's, where installed (Debian: libomp5)
    "libiomp5.so",  # Intel's, a stand-in of that name
])
def test_another_runtime_loaded_first(runtime, tmp_path):
    # liblumox links libgomp: a runtime of another make in the process (as a
    # conda NumPy, SciPy or PyTorch brings) does not keep it from loading
    # libgomp afresh, which then takes echon's setting.
    if runtime == "libiomp5.so":
        path = str(compile_library(tmp_path, runtime, "int omp_get_max_threads(void) { return 1; }",
                                   "-Wl,-soname," + runtime))
    elif loadable(runtime):
        path = runtime
    else:
        pytest.skip("LLVM's OpenMP runtime %s is not installed (Debian: libomp5)" % runtime)
    before = "ctypes.CDLL(%r)\nctypes.CDLL(%r, mode=os.RTLD_NOLOAD)" % (path, runtime)
    proc = run_python(PROBE % before, clean_env())
    assert spin_of(proc.stderr) == ECHON_SPIN
    assert left_in_environment(proc.stdout) == ({}, {})


# A stand-in for an OpenMP runtime that, like LLVM's, reads its settings at
# its first use rather than when it is loaded: it records what the wait
# variables held then.
LAZY_RUNTIME = r"""
#include <stdio.h>
#include <stdlib.h>
static char seen[256];
static int initialised;
int omp_get_max_threads(void) {
    if (!initialised) {
        const char* names[] = {"OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "KMP_BLOCKTIME"};
        int n = 0;
        initialised = 1;
        for (int i = 0; i < 3; ++i) {
            const char* v = getenv(names[i]);
            if (v) n += snprintf(seen + n, sizeof seen - n, "%s=%s;", names[i], v);
        }
    }
    return 1;
}
const char* lazy_runtime_seen(void) { return seen; }
"""


def test_runtime_that_reads_its_settings_at_first_use(tmp_path):
    lib = compile_library(tmp_path, "liblazy_runtime.so", LAZY_RUNTIME)
    # The import runs with a user's choice (so it loads nothing); the loader
    # is then called on the stand-in as it would be on liblumox.
    code = textwrap.dedent("""
        import ctypes, os
        import echon
        del os.environ["GOMP_SPINCOUNT"]
        echon._load_openmp_runtime(%r)
        seen = ctypes.CDLL(%r)
        seen.lazy_runtime_seen.restype = ctypes.c_char_p
        seen.omp_get_max_threads()
        print(seen.lazy_runtime_seen().decode())
        print(sorted(n for n in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "KMP_BLOCKTIME")
                     if n in os.environ or os.getenv(n)))
    """) % (str(lib), str(lib))
    proc = run_python(code, clean_env(GOMP_SPINCOUNT="7"))
    seen, left = proc.stdout.splitlines()
    assert dict(kv.split("=") for kv in seen.split(";") if kv) == dict(echon._OPENMP_WAITS)
    assert left == "[]"


@pytest.mark.parametrize("before, sees_settings", [
    ("", True),
    # another runtime in the process: the library's own is still fresh
    ("ctypes.CDLL('libgomp.so.1')", True),
    # the library's runtime was loaded already: left as it is
    ("ctypes.CDLL(RUNTIME)", False),
])
def test_runtime_the_library_links(tmp_path, before, sees_settings):
    # A build with clang links LLVM's runtime, libomp.so.5: the stand-in
    # runtime takes that name, and a stand-in library links it.
    runtime = compile_library(tmp_path, "libomp.so.5", LAZY_RUNTIME, "-Wl,-soname,libomp.so.5")
    lib = compile_library(tmp_path, "libuser.so", "", "-Wl,--no-as-needed", str(runtime),
                          "-Wl,-rpath,$ORIGIN")
    code = textwrap.dedent("""
        import ctypes, os
        import echon
        RUNTIME = %r
        %s
        del os.environ["GOMP_SPINCOUNT"]
        echon._load_openmp_runtime(%r)
        seen = ctypes.CDLL(RUNTIME)
        seen.lazy_runtime_seen.restype = ctypes.c_char_p
        seen.omp_get_max_threads()
        print(seen.lazy_runtime_seen().decode())
    """) % (str(runtime), before, str(lib))
    proc = run_python(code, clean_env(GOMP_SPINCOUNT="7"))
    seen = dict(kv.split("=") for kv in proc.stdout.strip().split(";") if kv)
    assert seen == (dict(echon._OPENMP_WAITS) if sees_settings else {})


def test_compiled_modules_apart_from_the_package(tmp_path):
    # An editable install: the package's Python files come from one
    # directory (here a copy of the installed ones), the compiled modules and
    # liblumox from another, through a finder on sys.meta_path.
    installed = os.path.dirname(echon.__file__)
    source = tmp_path / "src"
    compiled = {}
    for dirpath, _, files in os.walk(installed):
        rel = os.path.relpath(dirpath, installed)
        for f in files:
            if f.endswith(".py"):
                os.makedirs(source / "echon" / rel, exist_ok=True)
                shutil.copy(os.path.join(dirpath, f), source / "echon" / rel / f)
            elif f.endswith(".so") and not f.startswith("lib"):
                parts = ["echon"] + [p for p in rel.split(os.sep) if p != "."]
                compiled[".".join(parts + [f.split(".")[0]])] = os.path.join(dirpath, f)
    assert "echon.core.ext.imaging.das.vanta" in compiled
    code = textwrap.dedent("""
        import ctypes, importlib.abc, importlib.util, sys
        class Redirect(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path, target=None):
                if name in COMPILED:
                    return importlib.util.spec_from_file_location(name, COMPILED[name])
                return None
        COMPILED = %r
        sys.meta_path.insert(0, Redirect())
        sys.path.insert(0, %r)
        import echon
        assert echon.__file__.startswith(%r), echon.__file__
        from echon.core.ext.imaging.das import vanta
        sys.stderr.flush()
        ctypes.CDLL("libgomp.so.1").omp_display_env(1)
    """) % (compiled, str(source), str(source))
    proc = run_python(code, clean_env(), cwd=str(tmp_path))
    assert spin_of(proc.stderr) == ECHON_SPIN
