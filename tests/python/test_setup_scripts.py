"""The set-up scripts' choice of CUDA toolkit (scripts/python_env.sh) and the
hiding of a toolkit (scripts/without_cuda_toolkit.sh).

These run the shell scripts in bash and need no built package. The tests that
hide the machine's toolkit need root and a private mount namespace (unshare);
they are skipped where that is not permitted.
"""
import os
import pathlib
import shlex
import shutil
import subprocess

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
SCRIPTS = REPO / "scripts"
USER_VARIABLES = ("CUDACXX", "CUDAToolkit_ROOT", "CUDA_PATH", "CUDA_HOME")


def make_toolkit(root, nvcc=True):
    """A toolkit's layout, as far as the scripts look: bin/nvcc (a small
    program) and include/cuda_runtime.h."""
    (root / "include").mkdir(parents=True)
    (root / "include" / "cuda_runtime.h").write_text("/* stand-in */\n")
    if nvcc:
        (root / "bin").mkdir()
        (root / "bin" / "nvcc").write_text("#!/bin/sh\necho nvcc stand-in\n")
        (root / "bin" / "nvcc").chmod(0o755)
    return root


def clean_env(**variables):
    """The environment with none of the toolkit variables but `variables`,
    and a PATH without the usual places of a toolkit. Without LD_PRELOAD: the
    sanitizer run preloads its runtime into the interpreter, and the tools
    the scripts run (the C++ compiler among them) fail under it."""
    env = {k: v for k, v in os.environ.items()
           if k not in USER_VARIABLES and k != "LD_PRELOAD"}
    env["PATH"] = "/usr/bin:/bin"
    env.update(variables)
    return env


# After echon_cuda_env, prints what echon_system_nvcc found and the variables,
# one "NAME=value" a line. The wheels in the environment are those of
# $FAKE_WHEELS, so no Python environment is made.
PROBE = r"""
set -euo pipefail
root="$REPO"
. "$root/scripts/python_env.sh"
echon_cuda_wheel_dir() { echo "$FAKE_WHEELS"; }
echo "nvcc=$(echon_system_nvcc || echo NONE)"
echon_cuda_env
for v in CUDACXX CUDAToolkit_ROOT CUDA_PATH CUDA_HOME; do
  echo "$v=${!v-UNSET}"
done
"""


def probe(env, hidden=False, exports=None):
    """Runs PROBE, after exporting `exports` in the same shell."""
    env = dict(env, REPO=str(REPO))
    exported = "".join("export %s=%s\n" % (v, shlex.quote(x))
                       for v, x in (exports or {}).items())
    cmd = ["bash", "-c", exported + PROBE]
    if hidden:
        cmd = ["bash", str(SCRIPTS / "without_cuda_toolkit.sh")] + cmd
    run = subprocess.run(cmd, env=env, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    lines = [line for line in run.stdout.splitlines() if not line.startswith("== hiding")]
    return dict(line.split("=", 1) for line in lines)


@pytest.mark.parametrize("variable", USER_VARIABLES)
def test_toolkit_named_by_user_is_used_as_it_is(tmp_path, variable):
    toolkit = make_toolkit(tmp_path / "opt" / "my toolkit")
    wheels = make_toolkit(tmp_path / "site" / "nvidia" / "cu13")
    value = str(toolkit / "bin" / "nvcc") if variable == "CUDACXX" else str(toolkit)
    got = probe(clean_env(**{variable: value}, FAKE_WHEELS=str(wheels)))
    # Found before nvcc on PATH or in /usr/local/cuda, as CMake takes it.
    assert got["nvcc"] == str(toolkit / "bin" / "nvcc")
    expected = {v: "UNSET" for v in USER_VARIABLES}
    expected[variable] = value
    assert {v: got[v] for v in USER_VARIABLES} == expected


def mount_namespace_permitted():
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    return subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                          capture_output=True).returncode == 0


needs_mount_namespace = pytest.mark.skipif(
    not mount_namespace_permitted(),
    reason="hiding the toolkit needs root and a private mount namespace (unshare)")


# Without a toolkit anywhere, the wheels fill in only what the user left
# unset. Values: "wheels" is the wheels' directory, "wheels nvcc" its nvcc,
# "cccl" a directory with headers and no compiler.
@needs_mount_namespace
@pytest.mark.parametrize("user, expected", [
    ({}, {"CUDAToolkit_ROOT": "wheels", "CUDACXX": "wheels nvcc"}),
    ({"CUDAToolkit_ROOT": "cccl"}, {"CUDAToolkit_ROOT": "cccl", "CUDACXX": "wheels nvcc"}),
    ({"CUDACXX": "/nowhere/nvcc"}, {"CUDAToolkit_ROOT": "wheels", "CUDACXX": "/nowhere/nvcc"}),
    ({"CUDA_HOME": "cccl"}, {"CUDAToolkit_ROOT": "wheels", "CUDACXX": "wheels nvcc",
                             "CUDA_HOME": "cccl"}),
    # As an earlier echon_cuda_env exported them: the wheels are no toolkit
    # of the machine's own.
    ({"CUDAToolkit_ROOT": "wheels", "CUDACXX": "wheels nvcc"},
     {"CUDAToolkit_ROOT": "wheels", "CUDACXX": "wheels nvcc"}),
], ids=["none set", "root set", "compiler set", "home set", "wheels set"])
def test_wheels_fill_in_only_variables_the_user_left_unset(tmp_path, user, expected):
    wheels = make_toolkit(tmp_path / "site" / "nvidia" / "cu13")
    cccl = make_toolkit(tmp_path / "cccl", nvcc=False)
    names = {"wheels": str(wheels), "wheels nvcc": str(wheels / "bin" / "nvcc"),
             "cccl": str(cccl)}
    user = {v: names.get(x, x) for v, x in user.items()}
    # Set inside the namespace, so that the hiding does not take them for a
    # toolkit to hide.
    got = probe(clean_env(FAKE_WHEELS=str(wheels)), hidden=True, exports=user)
    assert got["nvcc"] == "NONE"
    want = {v: "UNSET" for v in USER_VARIABLES}
    want.update({v: names.get(x, x) for v, x in expected.items()})
    assert {v: got[v] for v in USER_VARIABLES} == want


# In a private mount namespace, with a scratch directory bound over /tmp (the
# hiding's temporary files land there): a distribution's CUDA packages in /usr
# (nvcc in /usr/bin, runtime headers in /usr/include, put there by overlays)
# and a toolkit in /tmp/tk; then the command.
DISTRIBUTION_CUDA = r"""
set -euo pipefail
mount --bind "$1" /tmp
shift
mkdir /tmp/layers
mount -t tmpfs stand-in /tmp/layers
for d in bin include; do mkdir -p /tmp/layers/$d/upper /tmp/layers/$d/work; done
printf '#!/bin/sh\necho nvcc stand-in\n' > /tmp/layers/bin/upper/nvcc
chmod 755 /tmp/layers/bin/upper/nvcc
for h in cuda_runtime_api.h cuda_runtime.h; do
  echo '/* stand-in */' > /tmp/layers/include/upper/$h
done
for d in bin include; do
  mount -t overlay stand-in \
    -o lowerdir=/usr/$d,upperdir=/tmp/layers/$d/upper,workdir=/tmp/layers/$d/work /usr/$d
done
mkdir -p /tmp/tk/bin /tmp/tk/include
cp /tmp/layers/bin/upper/nvcc /tmp/tk/bin/nvcc
cp /tmp/layers/include/upper/cuda_runtime.h /tmp/tk/include/
exec "$@"
"""

# Run with the toolkit hidden: prints what is still in sight of the toolkits
# in /usr, in /usr/local/cuda and named by the variables, then "probed".
IN_SIGHT = r"""
/usr/bin/env true || echo "/usr hidden"
named=()
for dir in "${CUDAToolkit_ROOT:-}" "${CUDA_PATH:-}" "${CUDA_HOME:-}" "${CUDACXX:+${CUDACXX%/bin/nvcc}}"; do
  if [ -n "$dir" ]; then named+=("$dir"); fi
done
for nvcc in $(type -ap nvcc) /usr/bin/nvcc /usr/local/cuda/bin/nvcc "${CUDACXX:-}" "${named[@]/%//bin/nvcc}"; do
  if [ -x "$nvcc" ]; then echo "can run $nvcc"; fi
done
for dir in /usr /usr/local/cuda "${named[@]}"; do
  for h in "$dir"/include/cuda_runtime.h "$dir"/include/cuda_runtime_api.h; do
    if [ -e "$h" ]; then echo "in sight: $h"; fi
  done
done
[ -e /usr/include/stdio.h ] || echo "/usr/include/stdio.h hidden"
echo probed
"""


def overlay_permitted(tmp_path):
    d = tmp_path / "overlay-check"
    for sub in ("lower", "upper", "work", "merged"):
        (d / sub).mkdir(parents=True)
    return subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "bash", "-c",
         'mount -t tmpfs check "$1/upper" && mkdir "$1/upper/u" "$1/upper/w" && '
         'mount -t overlay check -o "lowerdir=$1/lower,upperdir=$1/upper/u,'
         'workdir=$1/upper/w" "$1/merged"', "-", str(d)],
        capture_output=True).returncode == 0


# A variable naming a system prefix hides only nvcc and the CUDA headers
# there; a toolkit elsewhere is hidden whole.
@needs_mount_namespace
@pytest.mark.parametrize("variable, value", [
    ("CUDA_HOME", "/usr"),
    ("CUDA_PATH", "/usr"),
    ("CUDAToolkit_ROOT", "/usr"),
    ("CUDAToolkit_ROOT", "/tmp/tk"),
    ("CUDACXX", "/tmp/tk/bin/nvcc"),
])
def test_hiding_a_toolkit_named_by_a_variable(tmp_path, variable, value):
    if not overlay_permitted(tmp_path):
        pytest.skip("overlay mounts are not permitted here")
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    # The script runs from the scratch directory: the checkout itself may lie
    # under /tmp, which the scratch directory covers.
    (scratch / "script").mkdir()
    shutil.copy(SCRIPTS / "without_cuda_toolkit.sh", scratch / "script")
    run = subprocess.run(
        ["unshare", "--mount", "--propagation", "private",
         "bash", "-c", DISTRIBUTION_CUDA, "-", str(scratch),
         "bash", "/tmp/script/without_cuda_toolkit.sh", "bash", "-c", IN_SIGHT],
        env=clean_env(**{variable: value}), capture_output=True, text=True)
    lines = [line for line in run.stdout.splitlines() if not line.startswith("== hiding")]
    assert (run.returncode, lines) == (0, ["probed"]), run.stdout + run.stderr
    assert sorted(p.name for p in scratch.iterdir()) == ["layers", "script", "tk"]
