"""echon: ultrasound delay-and-sum beamforming on the CPU and the GPU.

The compiled modules live under ``echon.core.ext``; the shared library they
use, liblumox, is installed in ``echon/core/lib``.

OpenMP's waiting threads: when echon is the first to load the OpenMP runtime
(libgomp) into the process and the environment sets neither
``OMP_WAIT_POLICY`` nor ``GOMP_SPINCOUNT``, the runtime is loaded with
``OMP_WAIT_POLICY=PASSIVE``: threads waiting for the rest of their team, or
for the next call, sleep instead of spinning for milliseconds. On a machine
shared with other work, spinning threads hold the cores that the team's
descheduled threads need, and a call on all threads can become slower than
on one. Set ``OMP_WAIT_POLICY`` before importing echon to choose otherwise
(``OMP_WAIT_POLICY=active`` keeps them spinning).
"""

import os as _os


def _load_openmp_passive():
    if "OMP_WAIT_POLICY" in _os.environ or "GOMP_SPINCOUNT" in _os.environ:
        return  # the user's choice stands
    lib = _os.path.join(_os.path.dirname(_os.path.abspath(__file__)), "core", "lib", "liblumox.so")
    if not _os.path.exists(lib):
        return  # source tree without the built library
    import ctypes

    try:
        ctypes.CDLL("libgomp.so.1", mode=_os.RTLD_NOLOAD)
        return  # already loaded: it read its settings when it was
    except OSError:
        pass
    # libgomp reads the variable once, when it is loaded (here, as a
    # dependency of liblumox); it is removed again so that child processes
    # see the environment as the user left it.
    _os.environ["OMP_WAIT_POLICY"] = "PASSIVE"
    try:
        ctypes.CDLL(lib)
    except OSError:
        pass  # importing a module reports why the library cannot be loaded
    finally:
        del _os.environ["OMP_WAIT_POLICY"]


_load_openmp_passive()
