"""echon: ultrasound delay-and-sum beamforming on the CPU and the GPU.

The compiled modules live under ``echon.core.ext``; the shared library they
use, liblumox, is installed in ``echon/core/lib``.

OpenMP's waiting threads: when echon is the first to load the OpenMP runtime
into the process and the environment sets none of ``OMP_WAIT_POLICY``,
``GOMP_SPINCOUNT`` and ``KMP_BLOCKTIME``, the runtime is loaded with the
settings in ``_OPENMP_WAITS``. The setting is the runtime's, for the life of
the process: it applies to every library that uses the same runtime (with
libgomp: NumPy or SciPy builds linked against it, scikit-learn, PyTorch's
CPU ops, ...). See the README for what it costs and gains. Set one of the
variables before importing echon to choose otherwise.
"""

import os as _os

# Waiting threads spin briefly, then sleep. libgomp: 2500 spins (about 0.1 ms
# on an AMD EPYC, where a spin takes 40 ns and libgomp's own 300000 take
# 12 ms; less on cores with a faster pause) before a thread waiting at a
# barrier or for the next call sleeps: long enough for a team that meets on
# an idle machine, short enough that on a machine shared with other work the
# spinning threads soon give back the cores that their team's descheduled
# threads need (spinning for milliseconds made a call on all threads slower
# than on one). LLVM's runtime counts in milliseconds: its threads sleep at
# once. Each runtime reads only its own variable.
_OPENMP_WAITS = (("GOMP_SPINCOUNT", "2500"), ("KMP_BLOCKTIME", "0"))

# Variables by which a user states how OpenMP threads wait (libgomp and
# LLVM's runtime); any of them leaves the choice to the user.
_USER_WAIT_VARIABLES = ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "KMP_BLOCKTIME")

# OpenMP runtimes liblumox may be linked with (GCC's, LLVM's, Intel's).
_OPENMP_RUNTIMES = ("libgomp.so.1", "libomp.so", "libomp.so.5", "libiomp5.so")


def _liblumox_path():
    """liblumox where the compiled modules find it: their run path names
    ``core/lib`` relative to their own directory, which an editable install
    keeps apart from this file. None where the modules are not built."""
    import importlib.util

    try:
        spec = importlib.util.find_spec("echon.core.ext.imaging.das.vanta")
    except (ImportError, ValueError):
        return None
    if spec is None or not spec.origin or not spec.has_location:
        return None
    lib = _os.path.join(_os.path.dirname(spec.origin), _os.pardir, _os.pardir, _os.pardir,
                        "lib", "liblumox.so")
    return _os.path.normpath(lib)


def _load_openmp_runtime(lib, settings=_OPENMP_WAITS):
    """Loads `lib` and with it the OpenMP runtime it links, with `settings`
    in the process environment while the runtime reads them, unless the user
    chose or the runtime was loaded already (it read its settings then)."""
    if any(name in _os.environ for name in _USER_WAIT_VARIABLES):
        return
    import ctypes

    for runtime in _OPENMP_RUNTIMES:
        try:
            ctypes.CDLL(runtime, mode=_os.RTLD_NOLOAD)
            return
        except OSError:
            pass
    # The variables are set only at the C level (putenv), so os.environ and
    # the environments Python builds from it never hold them, and only for
    # the load and the first call: libgomp reads them when it is loaded,
    # LLVM's runtime at its first use. Native code of another thread that
    # reads the process environment in that window sees them.
    for name, value in settings:
        _os.putenv(name, value)
    try:
        handle = ctypes.CDLL(lib)
        handle.omp_get_max_threads()
    except (OSError, AttributeError):
        pass  # importing a module reports why the library cannot be loaded
    finally:
        for name, _ in settings:
            _os.unsetenv(name)


def _choose_openmp_waits():
    if any(name in _os.environ for name in _USER_WAIT_VARIABLES):
        return  # the user's choice stands
    lib = _liblumox_path()
    if lib is not None and _os.path.exists(lib):
        _load_openmp_runtime(lib)


_choose_openmp_waits()
