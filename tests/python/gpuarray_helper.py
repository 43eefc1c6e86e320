"""A stand-in GPU array for the emulated GPU back end.

In the emulated back end device memory is host memory, so a NumPy array can
play a GPU array: the reconstruct methods of `_vanta_device` read only
`shape` and `ptr` (the address of element 0); `dtype` is there for callers
that read it.  The wrapper keeps the array alive.
"""


class FakeGPUArray:
    """Exposes `shape`, `ptr` and `dtype` of a C-contiguous NumPy array."""

    def __init__(self, array):
        if not array.flags.c_contiguous:
            raise ValueError("FakeGPUArray needs a C-contiguous array")
        self.array = array
        self.shape = array.shape
        self.dtype = array.dtype
        self.ptr = array.__array_interface__["data"][0]

    def get(self):
        """The array itself (what GPUArray.get() returns, without a copy)."""
        return self.array


class PtrOnly:
    """An object with a device address and nothing else."""

    def __init__(self, array):
        self.array = array
        self.ptr = array.__array_interface__["data"][0]
