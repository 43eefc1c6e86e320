"""What the three modules accept as arrays: misaligned NumPy buffers, GPU
array objects that state strided layouts, shapes too small for what the
library writes, flat shapes, empty and negative extents.

Every buffer lies inside a larger byte buffer whose other bytes hold a
pattern (guards), so that a write outside the array handed over is seen.
On the emulated back end GPU memory is host memory: a GPU call's writes are
read back through FakeGPUArray.get() on the whole buffer, the point where a
real device would be synchronised."""
import re
import warnings
from types import SimpleNamespace

import numpy as np
import pytest

from echon.core.ext.imaging.das import vanta
from echon.core.ext.imaging.functors import delays, windows
from echon.core.ext.imaging.interpolator import interpolator, prefilter
from echon.core.ext.signal import convolution
from conftest import BACKEND, run_python
from gpuarray_helper import FakeGPUArray, device_copy

GUARD = 64      # pattern bytes before and after each array
PATTERN = 0xA5
OK_ERRORS = (TypeError, ValueError, IndexError, OverflowError, AttributeError)


class Block:
    """An array at a chosen byte offset inside a guarded byte buffer.

    layout: "c" (C-contiguous), "misaligned" (C-contiguous at an address
    that is not a multiple of the element's alignment), "strided" (every
    other element of the last axis) or "transposed" (axes reversed)."""

    def __init__(self, shape, dtype, layout="c", rng=None, misalign=1, fill=None):
        dtype = np.dtype(dtype)
        shape = tuple(shape)
        if layout == "strided":
            stored = shape[:-1] + (2 * shape[-1],)
        elif layout == "transposed":
            stored = shape[::-1]
        else:
            stored = shape
        nbytes = int(np.prod(stored)) * dtype.itemsize
        offset = GUARD + (misalign if layout == "misaligned" else 0)
        # In device memory, where GPU methods may also copy it (see device_copy).
        self.base = device_copy(np.full(nbytes + 2 * GUARD + 8, PATTERN, np.uint8))
        self.span = (offset, offset + nbytes)
        flat = self.base[offset:offset + nbytes].view(dtype)
        array = flat.reshape(stored)
        if layout == "strided":
            array = array[..., ::2]
        elif layout == "transposed":
            array = array.transpose()
        if rng is not None:
            values = rng.uniform(-1, 1, shape)
            if dtype.kind == "c":
                values = values + 1j * rng.uniform(-1, 1, shape)
            array[...] = values
        elif fill is not None:
            array[...] = fill
        self.array = array
        self.initial = array.copy()
        self.before = self.base.copy()

    @property
    def ptr(self):
        return self.array.__array_interface__["data"][0]

    def now(self):
        """The whole buffer, read back as after a device synchronisation."""
        return FakeGPUArray(self.base).get()

    def current(self):
        """The array's values after a device synchronisation."""
        self.now()
        return self.array

    def untouched(self):
        return np.array_equal(self.now(), self.before)

    def guards_kept(self):
        """No byte outside the array's span changed."""
        now, (lo, hi) = self.now(), self.span
        return np.array_equal(now[:lo], self.before[:lo]) and np.array_equal(now[hi:], self.before[hi:])


class GPUObject:
    """A GPU array object over a Block: `ptr`, `dtype` and a `shape` (none
    with shapeless=True), and its layout stated by one of the ways real GPU
    arrays state it."""

    def __init__(self, block, shape=None, states="strides", ptr=None, shapeless=False):
        array = block.array
        self.block = block
        if not shapeless:
            self.shape = array.shape if shape is None else shape
        self.dtype = array.dtype
        self.ptr = block.ptr if ptr is None else ptr
        strides = array.strides
        if shape is not None and array.flags.c_contiguous and states in ("strides", "cai"):
            # the dense strides of the shape the object states
            strides, step = [], array.itemsize
            for extent in reversed(shape):
                strides.insert(0, step)
                step *= int(extent)
            strides = tuple(strides)
        if states == "strides":
            self.strides = strides
        elif states == "flags":
            self.flags = SimpleNamespace(c_contiguous=array.flags.c_contiguous)
        elif states == "cai":
            self.__cuda_array_interface__ = {
                "shape": array.shape if shapeless else tuple(self.shape),
                "typestr": array.dtype.str, "data": (self.ptr, False), "version": 3,
                "strides": None if array.flags.c_contiguous else strides}


def restrided(obj, strides):
    """`obj`, stating `strides` in place of its own."""
    obj.strides = strides
    return obj


def interface_shape(obj, shape):
    """`obj` (an object without `shape` stating its layout through its CUDA
    array interface), its interface stating `shape` instead."""
    obj.__cuda_array_interface__["shape"] = shape
    return obj


# --- convolution ------------------------------------------------------------

Host = convolution._conv_direct_1D_host
Device = convolution._conv_direct_1D_device
MISMATCH = "Error: Shape mismatch, only NxN, 1xN and Nx1 batched convolutions are valid"


def conv_blocks(x=((1, 7), "c"), h=((1, 4), "c"), y=((1, 10), "c"), dtype=np.float32, misalign=1):
    rng = np.random.default_rng(0)
    return [Block(shape, dtype, layout, rng, misalign) for shape, layout in (x, h, y)]


CONV_HOST_ROWS = [
    # (blocks, mode, exception, message)
    (dict(x=((1, 7), "misaligned")), ValueError, "input is not aligned"),
    (dict(h=((1, 4), "misaligned")), ValueError, "filter is not aligned"),
    (dict(y=((1, 10), "misaligned")), ValueError, "output is not aligned"),
    (dict(dtype=np.complex64, misalign=2, y=((1, 10), "misaligned")), ValueError, "output is not aligned"),
    (dict(y=((1, 4), "c")), ValueError, "output holds 4 samples, the convolution writes 10"),
    (dict(x=((2, 7), "c"), h=((3, 4), "c"), y=((3, 10), "c")), ValueError, MISMATCH),
    (dict(y=((1, 10), "strided")), ValueError, "ndarray is not C-contiguous"),
]


@pytest.mark.parametrize("blocks, exc, message", CONV_HOST_ROWS,
                         ids=["input misaligned", "filter misaligned", "output misaligned", "complex output misaligned",
                              "output too small", "batch mismatch", "output strided"])
def test_convolution_host_refusals(blocks, exc, message):
    bx, bh, by = conv_blocks(**blocks)
    with pytest.raises(exc, match="^" + re.escape(message)):
        Host().call_convolve(bx.array, bh.array, by.array, "full")
    assert all(b.untouched() for b in (bx, bh, by))


def conv_gpu_rows():
    f, c = np.float32, np.complex64
    return [
        # (make the three objects, exception, message)
        (lambda x, h, y: (x, h, GPUObject(y.block, shape=(1, 4))), ValueError,
         "output holds 4 samples, the convolution writes 10 (1 rows of 10)"),
        (lambda x, h, y: (x, h, GPUObject(y.block, shape=(10, 0))), ValueError, "output holds 0 samples"),
        (lambda x, h, y: (x, h, GPUObject(Block((1, 10), f, "strided"))), ValueError,
         "output is not C-contiguous (shape (1, 10), strides (80, 8))"),
        (lambda x, h, y: (GPUObject(Block((2, 7), f, "transposed"), states="flags"), h, y), ValueError,
         "input is not C-contiguous (flags.c_contiguous is False)"),
        (lambda x, h, y: (x, GPUObject(Block((2, 2), f, "transposed"), states="cai"), y), ValueError,
         "filter is not C-contiguous (shape (2, 2), strides (4, 8) in __cuda_array_interface__)"),
        (lambda x, h, y: (GPUObject(x.block, ptr=x.ptr + 1), h, y), ValueError,
         "input is not aligned: its address is not a multiple of 4 bytes"),
        (lambda x, h, y: (x, GPUObject(h.block, shape=(-1, 4)), y), ValueError,
         "filter has shape (-1, 4), an extent is negative"),
        (lambda x, h, y: (GPUObject(Block((2, 7), f)), GPUObject(Block((3, 4), f)), GPUObject(Block((3, 10), f))),
         ValueError, MISMATCH),
        # no shape: the strides are judged against the 1 x 10 block written
        (lambda x, h, y: (x, h, GPUObject(Block((1, 10), f, "strided"), shapeless=True)), ValueError,
         "output is not C-contiguous (no shape, strides (80, 8); the call writes (1, 10) densely)"),
        (lambda x, h, y: (GPUObject(Block((2, 7), f)), h,
                          restrided(GPUObject(Block((2, 10), f), shapeless=True), (80, 4))), ValueError,
         "output is not C-contiguous (no shape, strides (80, 4); the call writes (2, 10) densely)"),
        (lambda x, h, y: (x, h, GPUObject(Block((1, 10), f, "strided"), states="flags", shapeless=True)), ValueError,
         "output is not C-contiguous (flags.c_contiguous is False)"),
        (lambda x, h, y: (x, h, GPUObject(Block((1, 10), f, "strided"), states="cai", shapeless=True)), ValueError,
         "output is not C-contiguous (shape (1, 10), strides (80, 8) in __cuda_array_interface__)"),
        # no shape but the one of the interface: it gives the output's size
        (lambda x, h, y: (x, h, interface_shape(GPUObject(y.block, states="cai", shapeless=True), (1, 4))),
         ValueError, "output holds 4 samples, the convolution writes 10 (1 rows of 10)"),
    ], [
        (lambda x, h, y: (x, h, GPUObject(y.block, ptr=y.ptr + 4)), ValueError,
         "output is not aligned: its address is not a multiple of 8 bytes"),
    ]


@pytest.mark.gpu
@pytest.mark.parametrize("dtype, row", [(np.float32, r) for r in conv_gpu_rows()[0]]
                         + [(np.complex64, r) for r in conv_gpu_rows()[1]],
                         ids=["output shape too small", "output shape empty", "output strides", "input flags",
                              "filter interface strides", "input address", "negative extent", "batch mismatch",
                              "shapeless output strides", "shapeless output row gaps", "shapeless output flags",
                              "shapeless output interface", "shapeless output interface shape",
                              "complex output address"])
def test_convolution_device_refusals(dtype, row):
    make, exc, message = row
    blocks = conv_blocks(dtype=dtype)
    x, h, y = make(*(GPUObject(b) for b in blocks))
    with pytest.raises(exc, match="^" + re.escape(message)):
        Device().call_convolve(x, h, y, "full")
    assert all(b.untouched() for b in blocks + [o.block for o in (x, h, y)])


# A filter longer than the input: "same" and "valid" swap the operands, so an
# output row takes its length from the filter ("same": 10 samples of a
# 4-sample input and a 10-tap filter, "valid": 7). An output that holds
# rows of the input's length only is refused before anything is written.
# (The shapes keep what a wrong length would let the library write past the
# output within the block's guard: the test fails, not the process.)
@pytest.mark.parametrize("dtype", [np.float32, np.complex64], ids=["float", "complex"])
@pytest.mark.parametrize("xs, hs, mode, message", [
    ((1, 4), (1, 10), "same", "output holds 4 samples, the convolution writes 10 (1 rows of 10)"),
    ((2, 2), (1, 6), "same", "output holds 4 samples, the convolution writes 12 (2 rows of 6)"),
    ((1, 4), (1, 10), "valid", "output holds 4 samples, the convolution writes 7 (1 rows of 7)"),
], ids=["same", "same two rows", "valid"])
@pytest.mark.parametrize("on_gpu", [False, True], ids=["host", "device"])
def test_convolution_longer_filter_needs_its_length(on_gpu, xs, hs, mode, message, dtype):
    bx, bh, by = conv_blocks(x=(xs, "c"), h=(hs, "c"), y=(xs, "c"), dtype=dtype)
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        if on_gpu:
            Device().call_convolve(GPUObject(bx), GPUObject(bh), GPUObject(by), mode)
        else:
            Host().call_convolve(bx.array, bh.array, by.array, mode)
    assert all(b.untouched() for b in (bx, bh, by))


# input and filter shapes of other than two axes, among them empty ones
CONV_AXES = [((2, 4, 3), (1, 3)), ((2, 4, 0), (1, 3)), ((8,), (1, 3)),
             ((2, 4), (1, 3, 2)), ((2, 4), (1, 3, 0)), ((2, 4), (3,)), ((1, 2, 4), (1, 1, 3))]


@pytest.mark.parametrize("dtype", [np.float32, np.complex64])
@pytest.mark.parametrize("xs, hs", CONV_AXES, ids=[
    "input 3 axes", "input empty third axis", "input 1 axis", "filter 3 axes", "filter empty third axis",
    "filter 1 axis", "both 3 axes"])
def test_convolution_device_refuses_the_axes_the_host_refuses(dtype, xs, hs):
    # The GPU class takes rows and samples from two axes as the CPU class
    # does: other numbers of axes are refused with the CPU class's exception
    # type (input: TypeError of the dispatch, filter: ValueError of the
    # buffer), before anything is read or written.
    rng = np.random.default_rng(0)
    bx, bh = Block(xs, dtype, "c", rng), Block(hs, dtype, "c", rng)
    by = Block((2, 20), dtype, "c", fill=5)  # holds what the first two extents would give
    with pytest.raises((TypeError, ValueError)) as host:
        Host().call_convolve(bx.array, bh.array, by.array, "full")
    name, axes = ("input", len(xs)) if len(xs) != 2 else ("filter", len(hs))
    assert host.type is (TypeError if name == "input" else ValueError)
    with pytest.raises(host.type, match="^%s has wrong number of dimensions \\(expected 2, got %d\\)$" % (name, axes)):
        Device().call_convolve(GPUObject(bx), GPUObject(bh), GPUObject(by), "full")
    assert all(b.untouched() for b in (bx, bh, by))


@pytest.mark.parametrize("xs, hs", [((2, 4, 0), (1, 3)), ((1, 4), (1, 3, 0))], ids=["input", "filter"])
def test_convolution_device_empty_block_at_address_zero(xs, hs):
    # An object holding nothing may have address 0 (CuPy's empty arrays do);
    # the call must refuse it rather than read through it. Run apart, so that
    # a crash fails this test alone.
    code = f"""
import numpy as np
from echon.core.ext.signal import convolution

class Obj:
    def __init__(self, array, shape, ptr):
        self.array, self.shape, self.dtype, self.ptr = array, shape, array.dtype, ptr

def obj(shape):
    if 0 in shape:
        return Obj(np.zeros(0, np.float32), shape, 0)
    array = np.ones(shape, np.float32)
    return Obj(array, shape, array.ctypes.data)

try:
    convolution._conv_direct_1D_device().call_convolve(obj({xs!r}), obj({hs!r}), obj((2, 20)), "full")
except (TypeError, ValueError) as e:
    print(type(e).__name__, e)
"""
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    name = "input" if len(xs) != 2 else "filter"
    assert proc.stdout == "%s %s has wrong number of dimensions (expected 2, got 3)\n" % (
        "TypeError" if name == "input" else "ValueError", name)


@pytest.mark.gpu
@pytest.mark.parametrize("states", ["strides", "flags", "cai", None])
def test_convolution_device_accepts_stated_dense_layouts(states):
    # A flat output shape holding more than enough samples, an input whose
    # axis of extent 1 has an odd stride, each layout stated in its own way.
    bx, bh, by = conv_blocks(y=((1, 12), "c"))
    x = GPUObject(bx, states=states)
    if states == "strides":
        x.strides = (1000, 4)
    elif states == "cai":
        x.__cuda_array_interface__["strides"] = (1000, 4)
    y = GPUObject(by, shape=(12,), states=states)
    assert Device().call_convolve(x, GPUObject(bh, states=states), y, "full") is y
    expected = np.zeros((1, 10), np.float32)
    Host().call_convolve(bx.initial, bh.initial, expected, "full")
    got = by.current()
    np.testing.assert_allclose(got[0, :10], expected[0], atol=1e-5)
    assert (got[0, 10:] == by.initial[0, 10:]).all()
    assert by.guards_kept() and bx.untouched()


@pytest.mark.gpu
@pytest.mark.parametrize("strides", [(40, 4), (4,), (1000, 4)], ids=["dense", "flat", "odd stride of extent 1"])
def test_convolution_device_accepts_dense_strides_without_shape(strides):
    bx, bh, by = conv_blocks()
    y = restrided(GPUObject(by, shapeless=True), strides)
    assert Device().call_convolve(GPUObject(bx), GPUObject(bh), y, "full") is y
    expected = np.zeros((1, 10), np.float32)
    Host().call_convolve(bx.initial, bh.initial, expected, "full")
    np.testing.assert_allclose(by.current(), expected, atol=1e-5)
    assert by.guards_kept()


LAYOUTS = ["c", "c", "misaligned", "strided", "transposed"]


def random_conv_call(rng):
    dtype = rng.choice([np.float32, np.complex64])
    mode = rng.choice(["full", "same", "valid"])
    rows = [int(rng.integers(0, 3)), int(rng.integers(0, 3))]
    sizes = [int(rng.integers(0, 6)), int(rng.integers(0, 6))]
    out_shape = (int(rng.integers(0, 4)), int(rng.integers(0, 12)))
    shapes = [(rows[0], sizes[0]), (rows[1], sizes[1]), out_shape]
    layouts = [LAYOUTS[rng.integers(len(LAYOUTS))] for _ in range(3)]
    blocks = [Block(s, dtype, layout if min(s) > 0 else "c", rng, misalign=int(rng.integers(1, 4)))
              for s, layout in zip(shapes, layouts)]
    return dtype, str(mode), blocks


def test_convolution_random_host_calls():
    rng = np.random.default_rng(1234)
    accepted = 0
    for _ in range(300):
        dtype, mode, (bx, bh, by) = random_conv_call(rng)
        try:
            Host().call_convolve(bx.array, bh.array, by.array, mode)
        except OK_ERRORS:
            assert by.untouched()
        else:
            accepted += 1
            expected = by.initial.copy()
            Host().call_convolve(bx.initial, bh.initial, expected, mode)
            np.testing.assert_array_equal(by.current(), expected)
            assert by.guards_kept()
        assert bx.untouched() and bh.untouched()
    assert accepted > 20


@pytest.mark.gpu
def test_convolution_random_device_calls():
    rng = np.random.default_rng(4321)
    accepted = 0
    for _ in range(300):
        dtype, mode, blocks = random_conv_call(rng)
        states = [rng.choice(["strides", "flags", "cai", "none"]) for _ in blocks]
        objects = [GPUObject(b, states=s if s != "none" or b.array.flags.c_contiguous else "strides")
                   for b, s in zip(blocks, states)]
        bx, bh, by = blocks
        try:
            Device().call_convolve(*objects, mode)
        except OK_ERRORS:
            assert by.untouched()
        else:
            accepted += 1
            expected = by.initial.copy()
            Host().call_convolve(bx.initial, bh.initial, expected, mode)
            np.testing.assert_allclose(by.current(), expected, rtol=1e-5, atol=1e-5)
            assert by.guards_kept()
        assert bx.untouched() and bh.untouched()
    assert accepted > 20


# --- prefilter --------------------------------------------------------------

T_AXIS = np.arange(8) / 1e6
BSPLINE = interpolator._Bspline3(T_AXIS)
PREFILTER = {np.float32: (prefilter.call_prefilter_host, prefilter.call_prefilter_device),
             np.complex64: (prefilter.call_prefilter_iq_host, prefilter.call_prefilter_iq_device)}


@pytest.mark.parametrize("dtype, misalign", [(np.float32, 1), (np.float32, 2), (np.complex64, 2)])
def test_prefilter_host_refuses_misaligned_data(dtype, misalign):
    block = Block((1, 2, 1, 8), dtype, "misaligned", np.random.default_rng(0), misalign)
    with pytest.raises(ValueError, match="^raw_data is not aligned: its address is not a multiple of 4 bytes$"):
        PREFILTER[dtype][0](block.array, "m", BSPLINE)
    assert block.untouched()


PREFILTER_GPU_ROWS = [
    # (make the object from a (1, 2, 1, 8) block, message)
    (lambda b: GPUObject(b, shape=(1, 2, 1, 8, 0)), "raw_data holds 0 samples, the prefilter writes 16 (2 channels of 8)"),
    (lambda b: GPUObject(Block((1, 2, 1, 8), b.array.dtype, "strided")),
     "raw_data is not C-contiguous (shape (1, 2, 1, 8), strides"),
    (lambda b: GPUObject(Block((1, 2, 1, 8), b.array.dtype, "transposed"), states="flags"),
     "raw_data is not C-contiguous (flags.c_contiguous is False)"),
    (lambda b: GPUObject(Block((1, 2, 1, 8), b.array.dtype, "strided"), states="cai"),
     "raw_data is not C-contiguous (shape (1, 2, 1, 8), strides"),
    (lambda b: GPUObject(b, ptr=b.ptr + 2), "raw_data is not aligned: its address is not a multiple of "),
    (lambda b: GPUObject(b, shape=(1, -2, 1, -8)), "raw_data has shape (1, -2, 1, -8), an extent is negative"),
]


@pytest.mark.gpu
@pytest.mark.parametrize("dtype", [np.float32, np.complex64])
@pytest.mark.parametrize("make, message", PREFILTER_GPU_ROWS,
                         ids=["fifth extent 0", "strides", "flags", "interface strides", "address", "negative"])
def test_prefilter_device_refusals(dtype, make, message):
    block = Block((1, 2, 1, 8), dtype, "c", np.random.default_rng(0))
    obj = make(block)
    with pytest.raises(ValueError, match="^" + re.escape(message)):
        PREFILTER[dtype][1](obj, "m", BSPLINE)
    assert block.untouched() and obj.block.untouched()


def test_prefilter_random_calls():
    # Host and (on the emulated back end) GPU functions on the same layouts.
    rng = np.random.default_rng(99)
    schemes = [interpolator._Nearest, interpolator._Bspline3, interpolator._Bspline5, interpolator._Omoms3]
    gpu = BACKEND == "emulated"
    accepted = 0
    for _ in range(300):
        dtype = [np.float32, np.complex64][rng.integers(2)]
        shape = tuple(int(v) for v in rng.integers(0, 4, 3)) + (int(rng.integers(0, 10)),)
        layout = LAYOUTS[rng.integers(len(LAYOUTS))] if min(shape) > 0 else "c"
        interp = schemes[rng.integers(len(schemes))](T_AXIS)
        on_gpu = gpu and rng.random() < 0.5
        block = Block(shape, dtype, layout, rng, misalign=int(rng.integers(1, 4)))
        expected = block.initial.copy()
        try:
            if on_gpu:
                states = ["strides", "flags", "cai"][rng.integers(3)]
                PREFILTER[dtype][1](GPUObject(block, states=states), "m", interp)
            else:
                PREFILTER[dtype][0](block.array, "m", interp)
        except OK_ERRORS:
            assert block.untouched()
        else:
            accepted += 1
            PREFILTER[dtype][0](expected, "m", interp)
            np.testing.assert_allclose(block.current(), expected, rtol=1e-5, atol=1e-5)
            assert block.guards_kept()
    assert accepted > 20


# --- vanta ------------------------------------------------------------------

ELEMENTS = np.array([[-0.5, 0.0, 0.0], [0.0, 0.05, 0.0], [0.5, 0.0, 0.0]])
NS = 16
GEOMETRY = (ELEMENTS.ravel(), np.arange(NS) / 5.0, np.array([-0.3, 0.3], np.float32),
            np.array([0.0, 0.1], np.float32), np.array([0.5, 0.8, 1.1], np.float32))
RAW = (2, 2, 3, NS)
IMAGE = (2, 2, 2, 3)
LAWS = np.array([delays._PlaneWave2D(a, 1.0, -0.2) for a in (-0.2, 0.1)], dtype=object)


def vanta_call(obj, method, raw, image):
    return getattr(obj, method)(raw, LAWS[0], LAWS, interpolator._Linear(GEOMETRY[1]), windows._Boxcar(1.0), image)


@pytest.fixture(scope="module")
def beamformers():
    # a GPU reconstructor needs GPU memory: only the emulated back end has it here
    return vanta._vanta_host(*GEOMETRY), vanta._vanta_device(*GEOMETRY) if BACKEND == "emulated" else None


@pytest.mark.parametrize("which", ["raw_data", "rf_image"])
@pytest.mark.parametrize("method, dtype", [("call_reconstruct", np.float32), ("call_reconstruct_iq", np.complex64)])
def test_vanta_host_refuses_misaligned_arrays(beamformers, which, method, dtype):
    rng = np.random.default_rng(0)
    raw = Block(RAW, dtype, "misaligned" if which == "raw_data" else "c", rng, misalign=2)
    image = Block(IMAGE, dtype, "misaligned" if which == "rf_image" else "c", misalign=2, fill=0)
    with pytest.raises(ValueError, match="^%s is not aligned" % which):
        vanta_call(beamformers[0], method, raw.array, image.array)
    assert raw.untouched() and image.untouched()


def vanta_gpu_rows():
    f = np.float32
    return [
        # (make raw and image objects from the blocks, exception, message)
        (lambda r, i: (r, GPUObject(i.block, shape=(23,))), ValueError,
         "rf_image_gpu has shape (23,), expected 24 elements (frames, ny, nx, nz)"),
        (lambda r, i: (r, GPUObject(i.block, shape=(2, 2, 2, 2))), ValueError,
         "rf_image_gpu has extents (2, 2, 2, 2), expected (2, 2, 2, 3) (frames, ny, nx, nz)"),
        (lambda r, i: (GPUObject(r.block, shape=(192,)), i), ValueError,
         "raw_data_gpu has shape (192,), expected 18432 elements (frames, events, elements, samples)"),
        (lambda r, i: (r, GPUObject(Block(IMAGE, f, "strided"))), ValueError, "rf_image_gpu is not C-contiguous"),
        (lambda r, i: (GPUObject(Block(RAW, f, "transposed"), shape=RAW, states="cai"), i), ValueError,
         "raw_data_gpu is not C-contiguous"),
        (lambda r, i: (r, GPUObject(i.block, ptr=i.ptr + 1)), ValueError, "rf_image_gpu is not aligned"),
        (lambda r, i: (r, GPUObject(i.block, shape=(2, -2, -2, 3))), ValueError,
         "rf_image_gpu has shape (2, -2, -2, 3), an extent is negative"),
        (lambda r, i: (r, GPUObject(i.block, shape=(2, 2, 0, 3))), IndexError,
         "Out of bounds on buffer access (axis 2)"),
        (lambda r, i: (r, GPUObject(i.block, shape=(3, 2, 2, 3))), ValueError, "rf_image_gpu has extents"),
        # no shape: the strides are judged against the image the call writes
        (lambda r, i: (r, GPUObject(Block(IMAGE, f, "strided"), shapeless=True)), ValueError,
         "rf_image_gpu is not C-contiguous (no shape, strides (96, 48, 24, 8); the call writes (2, 2, 2, 3) densely)"),
        (lambda r, i: (r, GPUObject(Block(IMAGE, f, "strided"), states="flags", shapeless=True)), ValueError,
         "rf_image_gpu is not C-contiguous (flags.c_contiguous is False)"),
        (lambda r, i: (r, GPUObject(Block(IMAGE, f, "transposed"), states="cai", shapeless=True)), ValueError,
         "rf_image_gpu is not C-contiguous (shape (2, 2, 2, 3), strides (4, 8, 16, 32) in __cuda_array_interface__)"),
        (lambda r, i: (r, GPUObject(Block((24,), f, "strided"), shapeless=True)), ValueError,
         "rf_image_gpu is not C-contiguous (no shape, strides (8,); the call writes (2, 2, 2, 3) densely)"),
        # no shape but the one of the interface: it is checked as `shape` is
        (lambda r, i: (r, interface_shape(GPUObject(i.block, states="cai", shapeless=True), (2, 2, 2, 2))),
         ValueError, "rf_image_gpu has extents (2, 2, 2, 2), expected (2, 2, 2, 3) (frames, ny, nx, nz)"),
        (lambda r, i: (r, interface_shape(GPUObject(i.block, states="cai", shapeless=True), (23,))),
         ValueError, "rf_image_gpu has shape (23,), expected 24 elements (frames, ny, nx, nz)"),
        (lambda r, i: (r, interface_shape(GPUObject(i.block, states="cai", shapeless=True), (2, 2, 0, 3))),
         IndexError, "Out of bounds on buffer access (axis 2)"),
    ]


@pytest.mark.gpu
@pytest.mark.parametrize("make, exc, message", vanta_gpu_rows(),
                         ids=["flat image short", "image extents", "flat raw", "image strides", "raw interface strides",
                              "image address", "negative extents", "empty image axis", "image frames",
                              "shapeless image strides", "shapeless image flags", "shapeless image interface",
                              "shapeless flat image strides", "interface image extents", "interface flat image short",
                              "interface empty image axis"])
def test_vanta_device_refusals(beamformers, make, exc, message):
    rng = np.random.default_rng(0)
    blocks = [Block(RAW, np.float32, "c", rng), Block(IMAGE, np.float32, "c", fill=0)]
    raw, image = make(*(GPUObject(b) for b in blocks))
    with pytest.raises(exc, match="^" + re.escape(message)):
        vanta_call(beamformers[1], "call_reconstruct", raw, image)
    assert all(b.untouched() for b in blocks + [raw.block, image.block])


@pytest.mark.gpu
def test_vanta_device_accepts_a_flat_image_and_reads_the_frame_count_once(beamformers):
    class Strict(int):
        pass

    class Frames:
        # converted through __int__, which returns an int subclass: the
        # conversion warns each time it runs
        def __int__(self):
            return Strict(2)

    rng = np.random.default_rng(5)
    raw, image = Block(RAW, np.float32, "c", rng), Block(IMAGE, np.float32, "c", fill=7)
    expected = np.zeros(IMAGE, np.float32)
    vanta_call(beamformers[0], "call_reconstruct", raw.initial, expected)
    out = GPUObject(image, shape=(24,))
    raw_gpu = GPUObject(raw, shape=(Frames(),) + RAW[1:], states="flags")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert vanta_call(beamformers[1], "call_reconstruct", raw_gpu, out) is out
    assert [w.category for w in caught] == [DeprecationWarning]
    np.testing.assert_allclose(image.current(), expected, rtol=1e-5, atol=1e-6)
    assert image.guards_kept() and raw.untouched()


@pytest.mark.gpu
@pytest.mark.parametrize("states, strides", [("strides", (48, 24, 12, 4)), ("strides", (4,)), ("cai", None)],
                         ids=["dense strides", "flat strides", "interface"])
def test_vanta_device_accepts_a_dense_image_without_shape(beamformers, states, strides):
    rng = np.random.default_rng(6)
    raw, image = Block(RAW, np.float32, "c", rng), Block(IMAGE, np.float32, "c", fill=0)
    expected = np.zeros(IMAGE, np.float32)
    vanta_call(beamformers[0], "call_reconstruct", raw.initial, expected)
    out = GPUObject(image, states=states, shapeless=True)
    if strides is not None:
        restrided(out, strides)
    assert vanta_call(beamformers[1], "call_reconstruct", GPUObject(raw), out) is out
    np.testing.assert_allclose(image.current(), expected, rtol=1e-5, atol=1e-6)
    assert image.guards_kept()


def test_vanta_random_calls(beamformers):
    rng = np.random.default_rng(7)
    gpu = BACKEND == "emulated"
    accepted = 0
    for _ in range(200):
        iq = bool(rng.integers(2))
        dtype, method = (np.complex64, "call_reconstruct_iq") if iq else (np.float32, "call_reconstruct")
        if rng.random() < 0.15:  # now and then a block of another dtype
            dtype = [np.float32, np.complex64, np.float64][rng.integers(3)]
        raw_shape = RAW if rng.random() < 0.7 else (2, 2, int(rng.integers(0, 4)), NS)
        image_shape = IMAGE if rng.random() < 0.7 else (2, 2, int(rng.integers(0, 3)), 3)
        raw = Block(raw_shape, dtype, LAYOUTS[rng.integers(len(LAYOUTS))] if min(raw_shape) else "c", rng,
                    misalign=int(rng.integers(1, 8)))
        image = Block(image_shape, dtype, LAYOUTS[rng.integers(len(LAYOUTS))] if min(image_shape) else "c",
                      misalign=int(rng.integers(1, 8)), fill=0)
        on_gpu = gpu and rng.random() < 0.5
        try:
            if on_gpu:
                flat = rng.random() < 0.3
                states = ["strides", "flags", "cai"][rng.integers(3)]
                vanta_call(beamformers[1], method, GPUObject(raw, states=states),
                           GPUObject(image, shape=(image.array.size,) if flat else None, states=states))
            else:
                vanta_call(beamformers[0], method, raw.array, image.array)
        except OK_ERRORS:
            assert image.untouched()
        else:
            accepted += 1
            expected = np.zeros(image_shape, dtype)
            vanta_call(beamformers[0], method, raw.initial, expected)
            np.testing.assert_allclose(image.current(), expected, rtol=1e-5, atol=1e-5)
            assert image.guards_kept()
        assert raw.untouched()
    assert accepted > 10


# --- what a CUDA array interface states: element type, read-only data --------

def stating(obj, typestr=None, read_only=False, keep_dtype=False):
    """`obj` (stating its layout through its CUDA array interface), the
    interface stating `typestr` and read-only data as asked, and without a
    `dtype` attribute of its own unless `keep_dtype`."""
    interface = obj.__cuda_array_interface__
    if typestr is not None:
        interface["typestr"] = typestr
    if read_only:
        interface["data"] = (obj.ptr, True)
    if not keep_dtype:
        del obj.dtype
    return obj


def interface_objects(call, changed, change, rng):
    """The blocks and GPU objects of one call of `call` ("conv", "prefilter",
    "prefilter_iq" or "vanta"), each stating its layout through its
    interface; the one named `changed` states `change`, and its block holds
    the type its interface states (unless it keeps a `dtype` of the call's
    type)."""
    names, shapes, dtype = {
        "conv": (("input", "filter", "output"), ((1, 7), (1, 4), (1, 10)), np.float32),
        "prefilter": (("raw_data",), ((1, 2, 1, 8),), np.float32),
        "prefilter_iq": (("raw_data",), ((1, 2, 1, 8),), np.complex64),
        "vanta": (("raw_data_gpu", "rf_image_gpu"), (RAW, IMAGE), np.float32),
    }[call]
    blocks, objects = [], []
    for name, shape in zip(names, shapes):
        stated = change.get("typestr") if name == changed and not change.get("keep_dtype") else None
        block = Block(shape, np.dtype(stated) if stated else dtype, "c", rng)
        obj = GPUObject(block, states="cai")
        if name == changed:
            stating(obj, **change)
        blocks.append(block)
        objects.append(obj)
    return blocks, objects


def run_interface_call(call, objects, beamformers):
    if call == "conv":
        return Device().call_convolve(*objects, "full")
    if call.startswith("prefilter"):
        return PREFILTER[np.complex64 if call == "prefilter_iq" else np.float32][1](objects[0], "m", BSPLINE)
    return vanta_call(beamformers[1], "call_reconstruct", *objects)


INTERFACE_REFUSALS = [
    # (call, object, what its interface states, exception, message)
    ("conv", "input", dict(typestr="<c8", keep_dtype=True), TypeError,
     "input has typestr <c8 in __cuda_array_interface__, expected <f4"),
    ("conv", "filter", dict(typestr="<f8"), TypeError, "filter has typestr <f8 in __cuda_array_interface__, expected <f4"),
    ("conv", "output", dict(typestr="<f2"), TypeError, "output has typestr <f2 in __cuda_array_interface__, expected <f4"),
    ("conv", "output", dict(read_only=True), ValueError,
     "output is read-only (its __cuda_array_interface__ states read-only data)"),
    ("prefilter_iq", "raw_data", dict(typestr="<f4"), TypeError,
     "raw_data has typestr <f4 in __cuda_array_interface__, expected <c8"),
    ("prefilter", "raw_data", dict(typestr=">f4"), TypeError,
     "raw_data has typestr >f4 in __cuda_array_interface__, expected <f4"),
    ("prefilter", "raw_data", dict(read_only=True), ValueError, "raw_data is read-only"),
    ("prefilter_iq", "raw_data", dict(read_only=True), ValueError, "raw_data is read-only"),
    ("vanta", "rf_image_gpu", dict(typestr="<f2"), TypeError,
     "rf_image_gpu has typestr <f2 in __cuda_array_interface__, expected <f4"),
    ("vanta", "raw_data_gpu", dict(typestr="<c8"), TypeError,
     "raw_data_gpu has typestr <c8 in __cuda_array_interface__, expected <f4"),
    ("vanta", "rf_image_gpu", dict(read_only=True), ValueError, "rf_image_gpu is read-only"),
]


@pytest.mark.gpu
@pytest.mark.parametrize("call, changed, change, exc, message", INTERFACE_REFUSALS, ids=[
    "conv input type", "conv filter type", "conv output half", "conv output read-only", "prefilter iq of floats",
    "prefilter big-endian", "prefilter read-only", "prefilter iq read-only", "vanta image half",
    "vanta raw complex", "vanta image read-only"])
def test_device_refuses_what_the_interface_states(beamformers, call, changed, change, exc, message):
    # What an object states through its CUDA array interface counts as what
    # it states through its attributes: a type other than the call's, or
    # read-only data to be written, is refused before anything is written.
    blocks, objects = interface_objects(call, changed, change, np.random.default_rng(0))
    with pytest.raises(exc, match="^" + re.escape(message)):
        run_interface_call(call, objects, beamformers)
    assert all(b.untouched() for b in blocks)


@pytest.mark.gpu
@pytest.mark.parametrize("call", ["conv", "vanta"])
def test_device_reads_read_only_inputs_and_trusts_matching_types(beamformers, call):
    # Data that is only read may be read-only, and an interface stating the
    # call's own type needs no `dtype` attribute (but for the convolution's
    # input, whose `dtype` chooses the variant).
    rng = np.random.default_rng(3)
    blocks, objects = interface_objects(call, None, {}, rng)
    for i, obj in enumerate(objects):
        stating(obj, read_only=i < len(objects) - 1, keep_dtype=call == "conv" and i == 0)
    expected = np.zeros_like(blocks[-1].initial)
    if call == "conv":
        Host().call_convolve(blocks[0].initial, blocks[1].initial, expected, "full")
    else:
        vanta_call(beamformers[0], "call_reconstruct", blocks[0].initial, expected)
    assert run_interface_call(call, objects, beamformers) is objects[-1]
    np.testing.assert_allclose(blocks[-1].current(), expected, rtol=1e-5, atol=1e-5)
    assert blocks[-1].guards_kept() and all(b.untouched() for b in blocks[:-1])
