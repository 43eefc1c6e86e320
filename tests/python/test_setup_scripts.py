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
    the scripts run (the C++ compiler among them) fail under it. Without
    LUMOX_TOOLKIT_HIDDEN: when the suite itself runs under the hiding script
    (as on a machine checked for running without a toolkit), the script
    called by a test would take the mounts as made and hide nothing of the
    test's own toolkits."""
    env = {k: v for k, v in os.environ.items()
           if k not in USER_VARIABLES and k not in ("LD_PRELOAD", "LUMOX_TOOLKIT_HIDDEN")}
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


def run_hidden(env, command, *args):
    """Runs `bash -c command - args...` with the toolkit hidden; returns the
    exit status, the output lines but the script's own "== hiding", and the
    whole output for the message of a failed assertion."""
    run = subprocess.run(
        ["bash", str(SCRIPTS / "without_cuda_toolkit.sh"), "bash", "-c", command, "-", *args],
        env=env, capture_output=True, text=True)
    lines = [line for line in run.stdout.splitlines() if not line.startswith("== hiding")]
    return run.returncode, lines, run.stdout + run.stderr


def make_program(path, output):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\necho %s\n" % shlex.quote(output))
    path.chmod(0o755)
    return path


# An nvcc outside any toolkit, in the bin/ of a home directory that holds a
# checkout: a wrapper script, or a link to another program (as ccache sets
# them up). Only that path is hidden: the home directory and the program the
# link leads to stay.
@needs_mount_namespace
@pytest.mark.parametrize("found_by", ["CUDACXX", "PATH"])
@pytest.mark.parametrize("kind", ["wrapper", "link"])
def test_nvcc_outside_a_toolkit_is_hidden_alone(tmp_path, kind, found_by):
    if kind == "link" and not overlay_permitted(tmp_path):
        pytest.skip("overlay mounts are not permitted here")
    home = tmp_path / "home"
    (home / "checkout").mkdir(parents=True)
    (home / "checkout" / "README").write_text("the checkout\n")
    other = make_program(tmp_path / "tools" / "bin" / "ccache", "ccache ran")
    nvcc = home / "bin" / "nvcc"
    if kind == "wrapper":
        make_program(nvcc, "wrapper ran")
    else:
        nvcc.parent.mkdir()
        nvcc.symlink_to(other)
    if found_by == "CUDACXX":
        env = clean_env(CUDACXX=str(nvcc))
    else:
        env = clean_env()
        env["PATH"] = "%s:%s" % (nvcc.parent, env["PATH"])
    status, lines, output = run_hidden(
        env, 'cat "$1/checkout/README"; "$2"; "$3" 2>/dev/null && echo "nvcc ran"; '
             '[ -L "$3" ] && echo "still a link"; echo probed',
        str(home), str(other), str(nvcc))
    assert (status, lines) == (0, ["the checkout", "ccache ran", "probed"]), output


# NVIDIA's wheels in a Python environment, named as DEVELOPING.md tells a
# developer without a toolkit: the build without a toolkit takes their CCCL
# headers (.ci/run), so only their nvcc is hidden.
@needs_mount_namespace
@pytest.mark.parametrize("variables", [
    ("CUDAToolkit_ROOT", "CUDACXX"), ("CUDAToolkit_ROOT",), ("CUDACXX",)])
def test_wheels_keep_their_headers_and_lose_their_nvcc(tmp_path, variables):
    wheels = make_toolkit(tmp_path / "venv" / "lib" / "python3.11" / "site-packages"
                          / "nvidia" / "cu13")
    (wheels / "include" / "cccl" / "thrust").mkdir(parents=True)
    (wheels / "include" / "cccl" / "thrust" / "version.h").write_text("/* thrust */\n")
    values = {"CUDAToolkit_ROOT": str(wheels), "CUDACXX": str(wheels / "bin" / "nvcc")}
    status, lines, output = run_hidden(
        clean_env(**{v: values[v] for v in variables}),
        'cat "$1/include/cccl/thrust/version.h"; [ -x "$1/bin/nvcc" ] && echo "can run nvcc"; '
        'echo probed', str(wheels))
    assert (status, lines) == (0, ["/* thrust */", "probed"]), output


# Two variables naming a toolkit and a directory inside it (the real layout's
# targets/x86_64-linux holds the headers and no nvcc; a stand-in with both):
# the outer one is hidden, and the inner with it.
@needs_mount_namespace
@pytest.mark.parametrize("outer, inner, inner_has_nvcc", [
    ("CUDAToolkit_ROOT", "CUDA_HOME", False),
    ("CUDAToolkit_ROOT", "CUDA_HOME", True),
    ("CUDA_HOME", "CUDAToolkit_ROOT", True),
])
def test_nested_toolkit_directories_are_hidden(tmp_path, outer, inner, inner_has_nvcc):
    toolkit = make_toolkit(tmp_path / "x" / "tk")
    targets = make_toolkit(toolkit / "targets" / "x86_64-linux", nvcc=inner_has_nvcc)
    paths = [toolkit / "bin" / "nvcc", toolkit / "include" / "cuda_runtime.h",
             targets / "bin" / "nvcc", targets / "include" / "cuda_runtime.h"]
    status, lines, output = run_hidden(
        clean_env(**{outer: str(toolkit), inner: str(targets)}),
        'for p; do [ -e "$p" ] && echo "in sight: $p"; done; echo probed',
        *map(str, paths))
    assert (status, lines) == (0, ["probed"]), output
