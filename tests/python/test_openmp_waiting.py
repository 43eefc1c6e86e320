"""How echon loads the OpenMP runtime: with its own wait setting unless the
user chose otherwise or the runtime was already loaded, for GCC's runtime
(read when it is loaded) and LLVM's (read at its first use), from where the
compiled modules are even when the package's Python files are elsewhere, and
without leaving the variables in the environment."""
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
# once) and whether any wait variable is left in the environment, as Python
# and as native code see it.
PROBE = """
import ctypes, os, sys
%s
from echon.core.ext.imaging.das import vanta
sys.stderr.flush()
ctypes.CDLL("libgomp.so.1").omp_display_env(1)
libc = ctypes.CDLL(None)
libc.getenv.restype = ctypes.c_char_p
names = ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "KMP_BLOCKTIME")
print("os.environ:", sorted(n for n in names if n in os.environ))
print("getenv:", sorted(n for n in names if libc.getenv(n.encode())))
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


@pytest.mark.parametrize("before, env, spin, left", [
    # nothing set: echon's setting, gone from the environment again
    ("", {}, ECHON_SPIN, []),
    # the user's choice stands, whichever variable states it
    ("", {"OMP_WAIT_POLICY": "active"}, "30000000000", ["OMP_WAIT_POLICY"]),
    ("", {"OMP_WAIT_POLICY": "passive"}, "0", ["OMP_WAIT_POLICY"]),
    ("", {"GOMP_SPINCOUNT": "1234"}, "1234", ["GOMP_SPINCOUNT"]),
    ("", {"KMP_BLOCKTIME": "0"}, "300000", ["KMP_BLOCKTIME"]),
    # another library loaded the runtime first: its settings stand
    ("ctypes.CDLL('libgomp.so.1')", {}, "300000", []),
])
def test_wait_setting(before, env, spin, left):
    proc = run_python(PROBE % before, clean_env(**env))
    assert spin_of(proc.stderr) == spin
    assert proc.stdout.splitlines() == ["os.environ: %s" % left, "getenv: %s" % left]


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
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler")
    src = tmp_path / "lazy_runtime.c"
    src.write_text(LAZY_RUNTIME)
    lib = tmp_path / "liblazy_runtime.so"
    # Without the sanitizer run's preloaded runtime, which the compiler is
    # not built for.
    cc_env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    subprocess.run([cc, "-shared", "-fPIC", "-o", str(lib), str(src)], check=True, env=cc_env)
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
