"""A stand-in GPU array for the emulated GPU back end.

In the emulated back end device memory is host memory, so a NumPy array over
device memory can play a GPU array: the reconstruct methods of
`_vanta_device` read only `shape` and `ptr` (the address of element 0);
`dtype` is there for callers that read it.  The wrapper keeps the array
alive.

The emulated device runs queued work (such as the GPU prefilter, which
returns with its kernel queued on the default stream) only when the host
synchronises, as a GPU does not finish it earlier.  So, like a GPU array,
`get()` waits for the device before it hands out the data, and the wrapper
waits for the device before it lets go of the array, as freeing GPU memory
does.  Tests read GPU results through `get()`, or call `synchronize()` first.

NumPy's own memory is host memory to the emulated device, as to a GPU: a
copy the library makes with an explicit device kind (the reconstructor's
copy of each event of the raw data) is refused, and a kernel or cuFFT
transform handed its address fails with cudaErrorIllegalAddress.  So every
array a GPU method reads or writes goes in `device_copy`, a NumPy array over
a cudaMalloc block of the emulated device.
"""

import ctypes
import os

import numpy as np

_BACKEND = os.environ.get("LUMOX_TEST_BACKEND", "emulated")
_runtime = None


def _device():
    global _runtime
    if _runtime is None:
        import echon  # the installed package; its library holds the emulated runtime
        path = os.path.join(os.path.dirname(echon.__file__), "core", "lib", "liblumox.so")
        _runtime = ctypes.CDLL(path)
        _runtime.cudaDeviceSynchronize.restype = ctypes.c_int
        _runtime.cudaMalloc.restype = ctypes.c_int
        _runtime.cudaMalloc.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_size_t]
        _runtime.cudaFree.restype = ctypes.c_int
        _runtime.cudaFree.argtypes = [ctypes.c_void_p]
    return _runtime


def synchronize():
    """Waits until the emulated device has run all queued work."""
    if _BACKEND != "emulated":
        return
    status = _device().cudaDeviceSynchronize()
    if status != 0:
        raise RuntimeError("cudaDeviceSynchronize() returned %d" % status)


class _DeviceMemory:
    """A cudaMalloc block seen as an array; released (cudaFree, which waits
    for the device) when the last array over it goes."""

    def __init__(self, shape, dtype):
        dtype = np.dtype(dtype)
        nbytes = max(int(np.prod(shape, dtype=np.int64)) * dtype.itemsize, 1)
        self._ptr = ctypes.c_void_p()
        self._runtime = _device()
        status = self._runtime.cudaMalloc(ctypes.byref(self._ptr), nbytes)
        if status != 0:
            raise RuntimeError("cudaMalloc(%d) returned %d" % (nbytes, status))
        self.__array_interface__ = dict(shape=tuple(shape), typestr=dtype.str,
                                        data=(self._ptr.value, False), version=3)

    def __del__(self):
        if self._ptr.value is not None:
            self._runtime.cudaFree(self._ptr)


def device_copy(array):
    """A C-contiguous copy of `array` in emulated device memory (on the
    cuda back end, which runs no GPU method here: the array itself)."""
    array = np.asarray(array)
    if _BACKEND != "emulated":
        return array
    synchronize()  # queued work may still write into `array`
    copy = np.asarray(_DeviceMemory(array.shape, array.dtype))
    copy[...] = array
    return copy


class FakeGPUArray:
    """Exposes `shape`, `ptr` and `dtype` of a C-contiguous NumPy array (for a
    GPU method to use it, one over device memory: `device_copy`)."""

    def __init__(self, array):
        if not array.flags.c_contiguous:
            raise ValueError("FakeGPUArray needs a C-contiguous array")
        self.array = array
        self.shape = array.shape
        self.dtype = array.dtype
        self.ptr = array.__array_interface__["data"][0]

    def get(self):
        """The array itself (what GPUArray.get() returns, without a copy),
        once the device has finished the work queued on it."""
        synchronize()
        return self.array

    def __del__(self):
        # Work still queued may write into the array.
        try:
            synchronize()
        except Exception:
            pass


class PtrOnly:
    """An object with a device address and nothing else."""

    def __init__(self, array):
        self.array = array
        self.ptr = array.__array_interface__["data"][0]
