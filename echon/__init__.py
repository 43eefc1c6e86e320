"""echon: ultrasound delay-and-sum beamforming on the CPU and the GPU.

The compiled modules live under ``echon.core.ext``; the shared library they
use, liblumox, is installed in ``echon/core/lib``.

OpenMP's waiting threads: when the OpenMP runtime that liblumox links
(libgomp for a GCC build) is not loaded yet and the process environment sets
none of ``OMP_WAIT_POLICY``, ``GOMP_SPINCOUNT`` and ``KMP_BLOCKTIME`` (an empty
value counts as unset), the runtime is loaded with the settings in
``_OPENMP_WAITS``. Another OpenMP runtime in the process does not matter:
liblumox loads its own all the same. The setting is the runtime's, for the
life of the process: it applies to every library that uses the same runtime
(with libgomp: NumPy or SciPy builds linked against it, scikit-learn,
PyTorch's CPU ops, ...). See the README for what it costs and gains. Set one
of the variables before importing echon to choose otherwise.
"""

import os as _os

# Waiting threads spin briefly, then sleep. libgomp: 2500 spins (about 0.1 ms
# on an AMD EPYC, where a spin takes 40 ns and libgomp's own 300000 take
# 12 ms; less on cores with a faster pause) before a thread waiting at a
# barrier or for the next call sleeps, so that on a machine shared with other
# work the spinning threads soon give back the cores that their team's
# descheduled threads need (spinning for milliseconds made a call on all
# threads no faster than on one). Idle, what it costs or gains depends on the
# host (bench/README.md). LLVM's runtime counts in milliseconds: its threads
# sleep at once. Each runtime reads only its own variable.
_OPENMP_WAITS = (("GOMP_SPINCOUNT", "2500"), ("KMP_BLOCKTIME", "0"))

# Variables by which a user states how OpenMP threads wait (libgomp and
# LLVM's runtime); any of them, set and not empty, leaves the choice to the
# user. libgomp rejects an empty value and waits as with none.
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


def _needed_libraries(path):
    """The libraries that the ELF shared object `path` names as needed (its
    DT_NEEDED entries), found as the dynamic loader finds them: through the
    program headers. None where the file cannot be read so (or is not a
    64-bit object)."""
    import mmap
    import struct

    try:
        with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as elf:
            # 64-bit objects only (ELFCLASS64), of either byte order.
            if elf[:5] != b"\x7fELF\x02" or elf[5] not in (1, 2):
                return None
            order = "<" if elf[5] == 1 else ">"
            (phoff,) = struct.unpack_from(order + "Q", elf, 32)
            phentsize, phnum = struct.unpack_from(order + "HH", elf, 54)
            # p_type, p_offset, p_vaddr, p_filesz; d_tag, d_val
            segment, entry = order + "I4xQQ8xQ", order + "qQ"
            loads, dynamic = [], None
            for i in range(phnum):
                kind, offset, address, size = struct.unpack_from(segment, elf, phoff + i * phentsize)
                if kind == 1:  # PT_LOAD
                    loads.append((address, offset, size))
                elif kind == 2:  # PT_DYNAMIC
                    dynamic = (offset, size)
            if dynamic is None:
                return []
            needed, strtab = [], None
            step = struct.calcsize(entry)
            for at in range(dynamic[0], dynamic[0] + dynamic[1] - step + 1, step):
                tag, value = struct.unpack_from(entry, elf, at)
                if tag == 0:  # DT_NULL
                    break
                if tag == 1:  # DT_NEEDED: a name's offset in the string table
                    needed.append(value)
                elif tag == 5:  # DT_STRTAB: the string table's address
                    strtab = value
            if not needed:
                return []
            # The string table's address, as where it lies in the file.
            base = next((offset + strtab - address for address, offset, size in loads
                         if strtab is not None and address <= strtab < address + size), None)
            if base is None:
                return None
            names = []
            for value in needed:
                end = elf.find(b"\0", base + value)
                if end < 0:
                    return None
                names.append(_os.fsdecode(elf[base + value:end]))
            return names
    except (OSError, ValueError, struct.error):
        return None


def _c_getenv():
    """getenv of the C library: the environment that the runtime reads,
    including what ``os.putenv`` or native code set there, which os.environ
    never holds. Returns bytes, or None for a variable not set."""
    import ctypes

    getenv = ctypes.CDLL(None).getenv
    getenv.restype = ctypes.c_char_p
    getenv.argtypes = (ctypes.c_char_p,)
    return lambda name: getenv(_os.fsencode(name))


def _user_chose_waits(getenv):
    return any(getenv(name) for name in _USER_WAIT_VARIABLES)  # b"" is unset


def _load_openmp_runtime(lib, settings=_OPENMP_WAITS):
    """Loads `lib` and with it the OpenMP runtime it links, with `settings`
    in the process environment while the runtime reads them, unless the user
    chose or that runtime was loaded already (it read its settings then)."""
    import ctypes

    getenv = _c_getenv()
    if _user_chose_waits(getenv):
        return
    # Only the runtime that `lib` links matters: another one in the process
    # (LLVM's or Intel's, as some NumPy, SciPy or PyTorch builds bring) does
    # not keep `lib` from loading its own, fresh, which reads its settings
    # then. Where `lib` cannot be read or names none of the known runtimes,
    # any of them loaded leaves the settings alone.
    linked = [name for name in _needed_libraries(lib) or () if name in _OPENMP_RUNTIMES]
    for runtime in linked or _OPENMP_RUNTIMES:
        try:
            ctypes.CDLL(runtime, mode=_os.RTLD_NOLOAD)
            return
        except OSError:
            pass
    # The variables are set only at the C level (putenv), so os.environ and
    # the environments Python builds from it never hold them, and only for
    # the load and the first call: libgomp reads them when it is loaded,
    # LLVM's runtime at its first use. Native code of another thread that
    # reads the process environment in that window sees them. A variable
    # that the user had set empty is set empty again afterwards, so that the
    # environment is as the user left it (os.environ still holds it so).
    previous = {name: getenv(name) for name, _ in settings}
    for name, value in settings:
        _os.putenv(name, value)
    try:
        handle = ctypes.CDLL(lib)
        handle.omp_get_max_threads()
    except (OSError, AttributeError):
        pass  # importing a module reports why the library cannot be loaded
    finally:
        for name, _ in settings:
            if previous[name] is None:
                _os.unsetenv(name)
            else:
                _os.putenv(name, _os.fsdecode(previous[name]))


def _choose_openmp_waits():
    if _user_chose_waits(_c_getenv()):
        return  # the user's choice stands
    lib = _liblumox_path()
    if lib is not None and _os.path.exists(lib):
        _load_openmp_runtime(lib)


_choose_openmp_waits()
