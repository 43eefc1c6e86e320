"""Batched direct 1-D convolution from Python: the CPU class on NumPy arrays,
the GPU class on GPU array objects (on the emulated back end NumPy arrays
over the emulated device's memory, see gpuarray_helper.device_copy)."""
import copy
import pickle
import re

import numpy as np
import pytest

from conftest import run_python
from echon.core.ext.signal import convolution
from gpuarray_helper import FakeGPUArray, PtrOnly, device_copy

Host = convolution._conv_direct_1D_host
Device = convolution._conv_direct_1D_device

MISMATCH = "Error: Shape mismatch, only NxN, 1xN and Nx1 batched convolutions are valid\n"


def reference(mode, x, h):
    """Row-wise convolution in double precision with the batching and swap
    rules: full keeps the operand order, same/valid put the longer row first."""
    rows = max(len(x), len(h))
    out = []
    for r in range(rows):
        xr = x[0 if len(x) == 1 else r].astype(np.complex128)
        hr = h[0 if len(h) == 1 else r].astype(np.complex128)
        if mode != "full" and len(xr) < len(hr):
            xr, hr = hr, xr
        full = np.convolve(xr, hr)
        nx, nh = len(xr), len(hr)
        if mode == "full":
            out.append(full)
        elif mode == "same":
            c = (nh - 1) // 2
            out.append(full[c:c + nx])
        else:
            out.append(full[nh - 1:nx])
    return np.array(out)


def out_shape(mode, x, h):
    nx, nh = x.shape[1], h.shape[1]
    length = {"full": nx + nh - 1, "same": max(nx, nh), "valid": abs(nx - nh) + 1}[mode]
    return (max(x.shape[0], h.shape[0]), length)


def random_block(shape, dtype, seed):
    rng = np.random.default_rng(seed)
    block = rng.uniform(-1, 1, shape)
    if np.dtype(dtype).kind == "c":
        block = block + 1j * rng.uniform(-1, 1, shape)
    return np.ascontiguousarray(block.astype(dtype))


# (input shape, filter shape): N x N, 1 x N, N x 1, the same/valid swap,
# equal lengths, a one-tap filter, a row longer than one GPU block.
SHAPES = [((3, 100), (1, 11)), ((1, 12), (4, 5)), ((4, 9), (4, 6)), ((2, 3), (2, 8)),
          ((1, 7), (1, 7)), ((3, 5), (1, 1)), ((1, 600), (1, 31)), ((2, 4), (1, 9))]
MODES = ["full", "same", "valid"]
DTYPES = [np.float32, np.complex64]


def run_cpu(mode, x, h):
    y = np.full(out_shape(mode, x, h), 99, x.dtype)
    result = Host().call_convolve(x, h, y, mode)
    assert result.base is not None and np.shares_memory(result, y) and result is not y
    return y


def run_gpu(mode, x, h):
    y = device_copy(np.full(out_shape(mode, x, h), 99, x.dtype))
    out = FakeGPUArray(y)
    assert Device().call_convolve(FakeGPUArray(device_copy(x)), FakeGPUArray(device_copy(h)), out, mode) is out
    return y


@pytest.mark.parametrize("run", [run_cpu, pytest.param(run_gpu, marks=pytest.mark.gpu)], ids=["cpu", "gpu"])
@pytest.mark.parametrize("dtype", DTYPES, ids=["float", "complex"])
@pytest.mark.parametrize("mode", MODES)
def test_matches_reference(run, mode, dtype):
    for n, (xs, hs) in enumerate(SHAPES):
        x, h = random_block(xs, dtype, n), random_block(hs, dtype, 100 + n)
        y = run(mode, x, h)
        expected = reference(mode, x, h)
        assert y.dtype == dtype
        np.testing.assert_allclose(y, expected, atol=2e-6 * min(xs[1], hs[1]), err_msg=f"{mode} {xs} {hs}")


def test_mode_is_lower_cased_and_rows_packed():
    x, h = random_block((2, 15), np.float32, 1), random_block((1, 5), np.float32, 2)
    y = np.full((2, 20), -1, np.float32)
    Host().call_convolve(x, h, y, "Same")
    np.testing.assert_allclose(y.ravel()[:30].reshape(2, 15), reference("same", x, h), atol=1e-5)
    assert (y.ravel()[30:] == -1).all()


def test_keywords_and_subscription():
    conv = Host()
    x, h = random_block((2, 6), np.complex64, 3), random_block((2, 3), np.complex64, 4)
    y1, y2, y3 = (np.zeros((2, 8), np.complex64) for _ in range(3))
    conv.call_convolve(mode_str="FULL", output=y1, filter=h, input=x)
    conv.call_convolve["float complex"](x, h, y2, "full")
    Host.call_convolve.__signatures__["float complex"](conv, x, h, y3, "full")
    np.testing.assert_allclose(y1, reference("full", x, h), atol=1e-5)
    assert (y1 == y2).all() and (y1 == y3).all()


F32 = np.zeros((2, 4), np.float32)


@pytest.mark.parametrize("args, message", [
    ((np.zeros((2, 4)), F32, F32, "full"), "No matching signature found"),
    ((np.zeros(4, np.float32), F32, F32, "full"), "No matching signature found"),
    ((np.zeros((2, 4), np.int32), F32, F32, "full"), "No matching signature found"),
    (([[1.0, 2.0]], F32, F32, "full"), "No matching signature found"),
    ((), "Expected at least 5 arguments, got 1"),
    ((F32, F32, F32), "fuse_0call_convolve() takes exactly 4 positional arguments (3 given)"),
    ((F32, np.zeros((1, 3), np.complex64), F32, "full"),
     "Buffer dtype mismatch, expected 'float' but got 'complex float'"),
    ((F32.T, F32, F32, "full"), "ndarray is not C-contiguous"),
    ((F32, np.zeros((2, 2, 2), np.float32), F32, "full"),
     "Buffer has wrong number of dimensions (expected 2, got 3)"),
    ((F32, F32, F32, b"full"), "'bytes' object has no attribute 'encode'"),
])
def test_cpu_refused_arguments(args, message):
    with pytest.raises((TypeError, ValueError, AttributeError), match=re.escape(message)):
        Host().call_convolve(*args)


def test_cpu_read_only_input_refused():
    x = np.zeros((1, 4), np.float32)
    x.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        Host().call_convolve(x, F32, np.zeros((2, 7), np.float32), "full")


def gpu_float(shape=(1, 4), dtype=np.float32):
    return FakeGPUArray(np.zeros(shape, dtype))


class Fake:
    def __init__(self, **attrs):
        self.__dict__.update(attrs)


@pytest.mark.parametrize("make_args, exc, message", [
    (lambda: (gpu_float(dtype=np.float64), gpu_float(), gpu_float(), "circular"), TypeError,
     "Unsupported type: float64"),
    (lambda: (gpu_float(), gpu_float(), gpu_float(), "circular"), ValueError, "Invalid mode: b'circular'"),
    (lambda: (gpu_float(), gpu_float(), gpu_float(), b"full"), AttributeError, "encode"),
    (lambda: (gpu_float(), gpu_float(), gpu_float()), TypeError,
     "call_convolve() takes exactly 4 positional arguments (3 given)"),
    (lambda: (Fake(shape=(4,), ptr=0, dtype=np.float32), gpu_float(), gpu_float(), "full"), TypeError,
     "input has wrong number of dimensions (expected 2, got 1)"),
    (lambda: (Fake(ptr=0, dtype=np.float32), gpu_float(), gpu_float(), "full"), AttributeError, "shape"),
    (lambda: (gpu_float(), gpu_float(), Fake(ptr=-1), "full"), OverflowError,
     "can't convert negative value to size_t"),
    (lambda: (Fake(shape=(2 ** 31, 4), ptr=0, dtype=np.float32), gpu_float(), gpu_float(), "full"),
     OverflowError, "value too large to convert to int"),
    (lambda: (Fake(shape=(1, 4), ptr=0), gpu_float(), gpu_float(), "full"), AttributeError, "dtype"),
    # a filter or output of another element type than the input
    (lambda: (gpu_float(), gpu_float(dtype=np.complex64), gpu_float(), "full"), TypeError,
     "filter has dtype complex64, expected float32"),
    (lambda: (gpu_float(dtype=np.complex64), gpu_float(dtype=np.complex64), gpu_float(), "full"), TypeError,
     "output has dtype float32, expected complex64"),
    # a block without rows whose row the library would read
    (lambda: (Fake(shape=(0, 4), ptr=0, dtype=np.float32), gpu_float((1, 3)), gpu_float(), "full"),
     IndexError, "Out of bounds on buffer access (axis 0)"),
])
def test_gpu_refused_arguments(make_args, exc, message):
    # Every one fails before the library is called, so no GPU is needed.
    with pytest.raises(exc, match=re.escape(message)):
        Device().call_convolve(*make_args())


@pytest.mark.parametrize("on_gpu", [False, pytest.param(True, marks=pytest.mark.gpu)], ids=["cpu", "gpu"])
def test_invalid_mode_leaves_output(on_gpu):
    y = np.full((1, 7), 5, np.float32)
    x = np.ones((1, 4), np.float32)
    message = "Invalid mode: b'circular'" if on_gpu else "Invalide mode: b'circular'"
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        if on_gpu:
            Device().call_convolve(FakeGPUArray(x), FakeGPUArray(x), FakeGPUArray(y), "Circular")
        else:
            Host().call_convolve(x, x, y, "Circular")
    assert (y == 5).all()


@pytest.mark.parametrize("on_gpu", [False, True], ids=["cpu", "gpu"])
def test_batch_mismatch_is_refused(on_gpu, capfd):
    # The library would only print its line and return with nothing done;
    # the call fails with that line instead, before the library runs.
    x, h = np.ones((2, 4), np.float32), np.ones((3, 2), np.float32)
    y = np.full((3, 5), 5, np.float32)
    with pytest.raises(ValueError, match="^" + re.escape(MISMATCH.strip()) + "$"):
        if on_gpu:
            Device().call_convolve(FakeGPUArray(x), FakeGPUArray(h), FakeGPUArray(y), "full")
        else:
            Host().call_convolve(x, h, y, "full")
    assert capfd.readouterr().err == ""
    assert (y == 5).all()


# What the library would write or read must exist: an output too small for
# B x L samples, or a block without rows whose row the library would read.
@pytest.mark.parametrize("x, h, y, exc, message", [
    (np.ones((2, 4), np.float32), np.ones((1, 3), np.float32), np.zeros((2, 5), np.float32), ValueError,
     "output holds 10 samples, the convolution writes 12 (2 rows of 6)"),
    (np.ones((1, 4), np.float32), np.ones((1, 3), np.float32), None, ValueError, "output holds 0 samples"),
    (np.ones((0, 4), np.float32), np.ones((1, 3), np.float32), np.zeros((1, 6), np.float32), IndexError,
     "Out of bounds on buffer access (axis 0)"),
    (np.ones((1, 4), np.complex64), np.ones((0, 3), np.complex64), np.zeros((1, 6), np.complex64), IndexError,
     "Out of bounds on buffer access (axis 0)"),
])
def test_cpu_blocks_must_hold_what_the_library_touches(x, h, y, exc, message):
    before = None if y is None else y.copy()
    with pytest.raises(exc, match=re.escape(message)):
        Host().call_convolve(x, h, y, "full")
    if y is not None:
        assert (y == before).all()


# In "valid" mode a small output does not bound the operands, and the library
# forms offsets into each block in an int: an input or filter block of 2^31
# samples or more is refused like an output of that size, before anything is
# read. The blocks lie in an anonymous mapping that costs no memory until
# touched; the GPU objects only state the shapes (nothing is read). Run
# apart, so that a crash fails this test alone.
LARGE = 2 ** 30 + 1
BIG_OPERANDS = [((3, LARGE), (1, LARGE)), ((1, LARGE), (3, LARGE)), ((2, LARGE), (2, LARGE))]


@pytest.mark.parametrize("method", ["host", "device"])
@pytest.mark.parametrize("xs, hs", BIG_OPERANDS, ids=["input rows", "filter rows", "two rows each"])
def test_operand_blocks_of_2_31_samples_are_refused(method, xs, hs):
    code = f"""
import mmap
import numpy as np
from echon.core.ext.signal import convolution

small = np.zeros(8, np.float32)

class Obj:
    def __init__(self, shape):
        self.shape, self.dtype, self.ptr = shape, small.dtype, small.ctypes.data

def block(shape):
    if {method!r} == "device":
        return Obj(shape)
    data = mmap.mmap(-1, shape[0] * shape[1] * 4)
    return np.frombuffer(data, np.float32).reshape(shape)

xs, hs = {xs!r}, {hs!r}
rows = max(xs[0], hs[0])
length = abs(xs[1] - hs[1]) + 1
out = np.full((rows, length), 5, np.float32) if {method!r} == "host" else Obj((rows, length))
cls = convolution._conv_direct_1D_host if {method!r} == "host" else convolution._conv_direct_1D_device
try:
    cls().call_convolve(block(xs), block(hs), out, "valid")
except OverflowError as e:
    print("OverflowError", e)
if {method!r} == "host":
    print("output kept" if (out == 5).all() else "output written")
"""
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("OverflowError value too large to convert to int\n"), proc.stdout
    if method == "host":
        assert proc.stdout.endswith("output kept\n")


def test_cpu_empty_blocks_pass():
    # Nothing to compute (no rows at all; an output of None is a block of no
    # rows), or rows of no samples (zeros).
    conv = Host()
    empty = np.zeros((0, 0), np.float32)
    conv.call_convolve(empty, empty, None, "valid")
    y = np.full((1, 4), 5, np.float32)
    conv.call_convolve(np.zeros((1, 0), np.float32), np.ones((1, 5), np.float32), y, "full")
    assert (y == 0).all()


@pytest.mark.parametrize("which, dtype, mode", [
    ("input", np.float32, "full"), ("input", np.float32, "valid"),
    ("filter", np.float32, "full"), ("filter", np.complex64, "same"),
])
def test_cpu_none_block_refused(which, dtype, mode):
    # None is no block of rows: refused by name, before anything is written
    # (a view of None would count as an empty block and the call would
    # write zeros).
    blocks = dict(input=np.ones((1, 4), dtype), filter=np.ones((1, 3), dtype))
    blocks[which] = None
    y = np.full((1, 6), 5, dtype)
    with pytest.raises(TypeError, match=r"^Argument '%s' must not be None$" % which):
        Host().call_convolve(blocks["input"], blocks["filter"], y, mode)
    with pytest.raises(TypeError, match=r"^Argument '%s' must not be None$" % which):
        Host().call_convolve(mode_str=mode, output=y, **blocks)
    assert (y == 5).all()


def stating_no_shape(strides=None, interface=False):
    """An output object over `y` stating no shape, only `strides` (as an
    attribute or in a CUDA array interface without shape) or nothing."""
    def make(y):
        out = PtrOnly(y)
        if interface:
            out.__cuda_array_interface__ = {"strides": strides, "typestr": y.dtype.str,
                                            "data": (out.ptr, False), "version": 3}
        elif strides is not None:
            out.strides = strides
        return out
    return make


@pytest.mark.parametrize("make_output", [
    stating_no_shape(), stating_no_shape((8, 4)), stating_no_shape((4,)), stating_no_shape((8, 4), interface=True),
], ids=["ptr only", "strides", "flat strides", "interface strides"])
@pytest.mark.parametrize("x, h, mode", [
    (np.zeros((1, 0), np.float32), np.zeros((1, 0), np.float32), "same"),   # rows of no samples
    (np.zeros((2, 0), np.float32), np.zeros((2, 0), np.float32), "full"),   # rows of -1 samples
    (np.zeros((0, 3), np.float32), np.zeros((0, 2), np.float32), "full"),   # no rows
    (np.zeros((0, 0), np.complex64), np.zeros((0, 5), np.complex64), "valid"),
])
def test_gpu_empty_blocks_do_what_the_cpu_does(x, h, mode, make_output):
    # Nothing to compute: the CPU returns with the output untouched, and so
    # does the GPU class (the library would refuse an empty launch grid),
    # whatever an output without shape states of its layout: the call writes
    # no sample.
    y = np.full((1, 2), 5, x.dtype)
    assert np.shares_memory(Host().call_convolve(x, h, y, mode), y)
    shaped = FakeGPUArray(y)
    assert Device().call_convolve(FakeGPUArray(x), FakeGPUArray(h), shaped, mode) is shaped
    out = make_output(y)
    assert Device().call_convolve(FakeGPUArray(x), FakeGPUArray(h), out, mode) is out
    assert (FakeGPUArray(y).get() == 5).all()


def test_gpu_library_failure_becomes_runtime_error(backend):
    # Without a GPU every launch fails; the emulated back end has no failing
    # launch left that the module lets through.
    if backend != "cuda":
        pytest.skip("needs the cuda back end without a GPU")
    x = FakeGPUArray(np.ones((1, 4), np.float32))
    y = np.full((1, 7), 5, np.float32)
    with pytest.raises(RuntimeError, match=re.escape(
            "CUDA error with code=35(cudaErrorInsufficientDriver)\n 'cudaDeviceSynchronize()'")):
        Device().call_convolve(x, x, PtrOnly(y), "full")
    assert (y == 5).all()


@pytest.mark.parametrize("cls", [Host, Device])
def test_classes(cls):
    assert cls.__doc__ is None
    assert cls.__module__ == "echon.core.ext.signal.convolution"
    for made in (cls(), cls(1, 2, mode="x"), cls(None)):
        for refuse in (pickle.dumps, copy.copy, copy.deepcopy, lambda o: o.__setstate__({})):
            with pytest.raises(TypeError, match="no default __reduce__ due to non-trivial __cinit__"):
                refuse(made)


def test_method_tables_and_docs():
    assert list(Host.call_convolve.__signatures__) == ["float", "float complex"]
    assert Host.call_convolve.__doc__ == "_conv_direct_1D_host.call_convolve(signatures, args, kwargs, defaults)"
    assert Host.call_convolve["float"].__qualname__ == "_conv_direct_1D_host.fuse_0call_convolve"
    assert not hasattr(Device.call_convolve, "__signatures__")
    assert Device.call_convolve.__doc__ == "_conv_direct_1D_device.call_convolve(self, input, filter, output, mode_str)"


def test_subclass_with_own_initialiser():
    class Sub(Host):
        def __init__(self, a, b):
            self.ab = (a, b)

    sub = Sub(1, 2)
    x, h = random_block((2, 5), np.float32, 5), random_block((1, 3), np.float32, 6)
    y = np.zeros((2, 5), np.float32)
    sub.call_convolve(x, h, y, "same")
    np.testing.assert_allclose(y, reference("same", x, h), atol=1e-5)


def test_start_up_needs_no_companion_module():
    code = """
import sys
for name in ("echon.core.ext.imaging", "echon.core.ext.imaging.functors",
             "echon.core.ext.imaging.interpolator"):
    sys.modules[name] = None
from echon.core.ext.signal import convolution as first
del sys.modules["echon.core.ext.signal.convolution"]
from echon.core.ext.signal import convolution as second
assert first is second and second.np is sys.modules["numpy"] and second.__test__ == {}
print("OK")
"""
    proc = run_python(code)
    assert proc.stdout.strip() == "OK", proc.stderr
