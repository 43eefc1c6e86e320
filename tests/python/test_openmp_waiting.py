"""How echon loads the OpenMP runtime: with sleeping waits unless the user
chose otherwise or the runtime was already loaded, and without leaving the
variable in the environment of child processes."""
import os
import subprocess
import sys

import pytest

# Imports a module of echon, then prints the spin count that libgomp settled
# on (0 = waiting threads sleep at once) and whether OMP_WAIT_POLICY is left
# in the environment.
PROBE = """
import ctypes, os, sys
%s
from echon.core.ext.imaging.das import vanta
sys.stderr.flush()
ctypes.CDLL("libgomp.so.1").omp_display_env(1)
print("left in environment:", os.environ.get("OMP_WAIT_POLICY"))
"""


def probe(before="", **env):
    full_env = {k: v for k, v in os.environ.items() if k not in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT")}
    full_env.update(env)
    proc = subprocess.run([sys.executable, "-c", PROBE % before], capture_output=True, text=True,
                          env=full_env, timeout=120)
    assert proc.returncode == 0, proc.stderr
    spin = [line.split("=")[1].strip().strip("'") for line in proc.stderr.splitlines()
            if line.strip().startswith("GOMP_SPINCOUNT")]
    assert len(spin) == 1, proc.stderr
    return spin[0], proc.stdout.strip()


@pytest.mark.parametrize("before, env, spin, left", [
    # nothing set: echon loads the runtime with passive waiting, and takes the
    # variable out of the environment again
    ("", {}, "0", "None"),
    # the user's choice stands, whichever variable states it
    ("", {"OMP_WAIT_POLICY": "active"}, "30000000000", "active"),
    ("", {"OMP_WAIT_POLICY": "passive"}, "0", "passive"),
    ("", {"GOMP_SPINCOUNT": "1234"}, "1234", "None"),
    # another library loaded the runtime first: its settings stand
    ("ctypes.CDLL('libgomp.so.1')", {}, "300000", "None"),
])
def test_wait_policy(before, env, spin, left):
    got_spin, out = probe(before, **env)
    assert got_spin == spin
    assert out == "left in environment: %s" % left
