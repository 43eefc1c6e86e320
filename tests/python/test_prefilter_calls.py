"""The four functions of `prefilter` once a variant is chosen: in-place
filtering against a double-precision reference of the spline prefilter,
boundary strings, buffer and argument errors with their messages, results,
and the GPU functions on GPU array objects."""
import re

import numpy as np
import pytest

from conftest import BACKEND, run_python
from gpuarray_helper import FakeGPUArray, device_copy

from echon.core.ext.imaging.interpolator import interpolator, prefilter

NAMES = ["_Nearest", "_Linear", "_Keys", "_Bspline3", "_Bspline4", "_Bspline5", "_Omoms3"]
SPLINES = NAMES[3:]
PASS_THROUGH = NAMES[:3]
T_AXIS = np.arange(16) / 1e6
HOST, IQ_HOST = prefilter.call_prefilter_host, prefilter.call_prefilter_iq_host
DEVICE, IQ_DEVICE = prefilter.call_prefilter_device, prefilter.call_prefilter_iq_device
INTERP_PATH = "echon.core.ext.imaging.interpolator.interpolator"


def make(name):
    return getattr(interpolator, name)(T_AXIS)


# --- reference: the inverse of the sampled basis function, as a linear solve
# over the boundary rule's extension of the channel, in double precision ----

KERNELS = {"_Bspline3": np.array([1, 4, 1]) / 6,
           "_Bspline4": np.array([1, 76, 230, 76, 1]) / 384,
           "_Bspline5": np.array([1, 26, 66, 26, 1]) / 120,
           "_Omoms3": np.array([4, 13, 4]) / 21}


def extended(k, n, rule):
    """(index, sign) of sample k of the extended channel; (None, 0) for a zero."""
    if rule == "m":    # whole-sample mirror, period 2n - 2
        k %= 2 * n - 2
        return (2 * n - 2 - k if k >= n else k), 1.0
    if rule == "c":    # half-sample symmetric, period 2n
        k %= 2 * n
        return (2 * n - 1 - k if k >= n else k), 1.0
    k %= 2 * n + 2     # antisymmetric about virtual zeros at -1 and n
    if k < n:
        return k, 1.0
    if k in (n, 2 * n + 1):
        return None, 0.0
    return 2 * n - k, -1.0


def reference(samples, scheme, rule):
    kernel, n = KERNELS[scheme], samples.shape[-1]
    half = len(kernel) // 2
    a = np.zeros((n, n))
    for i in range(n):
        for j, w in enumerate(kernel):
            idx, sign = extended(i + j - half, n, rule)
            if idx is not None:
                a[i, idx] += sign * w
    flat = samples.reshape(-1, n).astype(np.float64)
    return np.linalg.solve(a, flat.T).T.reshape(samples.shape)


def assert_close(got, ref):
    # The two-pole schemes use single-precision poles (off by ~3e-5).
    np.testing.assert_allclose(got, ref, rtol=0, atol=2e-4 * np.abs(ref).max())


@pytest.mark.parametrize("scheme", SPLINES)
@pytest.mark.parametrize("rule", ["m", "c", "z"])
@pytest.mark.parametrize("n", [6, 40])
def test_host_filter_matches_reference(scheme, rule, n):
    rng = np.random.default_rng(n)
    data = rng.standard_normal((2, 3, 4, n)).astype(np.float32)
    ref = reference(data, scheme, rule)
    out = HOST(data, rule, make(scheme))
    assert_close(data, ref)
    # A new array over the caller's memory, not a copy, not the same object.
    assert out is not data and np.shares_memory(out, data)
    assert out.shape == data.shape and out.dtype == np.float32
    # The complex function filters real and imaginary parts independently.
    iq = (rng.standard_normal(data.shape) + 1j * rng.standard_normal(data.shape)).astype(np.complex64)
    expected_re, expected_im = reference(iq.real, scheme, rule), reference(iq.imag, scheme, rule)
    out = IQ_HOST(iq, rule, make(scheme))
    assert out is not iq and np.shares_memory(out, iq) and out.dtype == np.complex64
    assert_close(iq.real, expected_re)
    assert_close(iq.imag, expected_im)


def test_bspline3_impulse():
    data = np.zeros((1, 1, 1, 64), np.float32)
    data[0, 0, 0, 32] = 1
    HOST(data, "m", make("_Bspline3"))
    np.testing.assert_allclose(
        data[0, 0, 0, 29:36],
        [-0.0333210, 0.1243557, -0.4641017, 1.7320509, -0.4641017, 0.1243557, -0.0333210],
        rtol=2e-6)


@pytest.mark.parametrize("fn,dtype", [(HOST, np.float32), (IQ_HOST, np.complex64)],
                         ids=["rf", "iq"])
@pytest.mark.parametrize("scheme", PASS_THROUGH)
def test_pass_through_schemes_leave_data_unchanged(fn, dtype, scheme):
    data = (np.arange(2 * 3 * 5, dtype=np.float32).reshape(2, 1, 3, 5) - 7).astype(dtype)
    before = data.copy()
    for boundary in ("m", "q", "\x00"):
        out = fn(data, boundary, make(scheme))
        np.testing.assert_array_equal(data, before)
        assert np.shares_memory(out, data)


@pytest.mark.parametrize("same", ["M", "mirror", "Mx"])
def test_only_the_first_character_counts(same):
    rng = np.random.default_rng(3)
    data = rng.standard_normal((1, 2, 2, 20)).astype(np.float32)
    ref, got = data.copy(), data.copy()
    HOST(ref, "m", make("_Bspline5"))
    HOST(got, same, make("_Bspline5"))
    np.testing.assert_array_equal(got, ref)


BOUNDARY_ERRORS = [
    ("", IndexError, None),
    ("\u00e9t\u00e9", OverflowError, "^value too large to convert to char$"),
    ("\u20ac", OverflowError, "^value too large to convert to char$"),
    ("\ud800", UnicodeEncodeError, None),
    (b"m", AttributeError, "encode"),
    (None, AttributeError, "encode"),
]


@pytest.mark.parametrize("scheme", ["_Nearest", "_Bspline3"])
@pytest.mark.parametrize("boundary,exc,match", BOUNDARY_ERRORS,
                         ids=["empty", "accented", "euro", "lone surrogate", "bytes", "None"])
def test_boundary_errors(scheme, boundary, exc, match):
    data = np.ones((1, 1, 2, 8), np.float32)
    with pytest.raises(exc, match=match):
        HOST(data, boundary, make(scheme))
    assert (data == 1).all()
    gpu = FakeGPUArray(data)
    with pytest.raises(exc, match=match):
        DEVICE(gpu, boundary, make(scheme))
    assert (data == 1).all()


def test_unrecognised_boundary_prints_per_channel_and_pole():
    # Three channels; the two-pole scheme prints four lines per channel.
    code = ("import numpy as np\n"
            "from echon.core.ext.imaging.interpolator import interpolator as I, prefilter as P\n"
            "t = np.arange(16) / 1e6\n"
            "for name in %r:\n"
            "    d = np.ones((1, 1, 3, 8), np.float32)\n"
            "    P.call_prefilter_host(d, 'q', getattr(I, name)(t))\n"
            "    print('DONE', name, flush=True)\n")
    for name, per_channel in [("_Nearest", 0), ("_Keys", 0), ("_Bspline3", 2), ("_Bspline4", 4)]:
        proc = run_python(code % ([name],))
        assert proc.returncode == 0, proc.stderr
        lines = proc.stdout.splitlines()
        assert lines.count("Wrong boundary condition causal") == 3 * per_channel // 2
        assert lines.count("Wrong boundary condition anticausal") == 3 * per_channel // 2
        assert "DONE " + name in lines


def count_message(name, given):
    return "^" + re.escape("%s() takes exactly 3 positional arguments (%d given)" % (name, given)) + "$"


def test_argument_binding():
    data = np.ones((1, 1, 1, 4), np.float32)
    spline = make("_Bspline3")
    variant = "fuse_3call_prefilter_host"
    with pytest.raises(TypeError, match=count_message(variant, 4)):
        HOST(data, "m", spline, 1)
    with pytest.raises(TypeError, match=count_message(variant, 1)):
        HOST(data, interpolator=spline)
    with pytest.raises(TypeError, match="^%s\\(\\) got multiple values for keyword argument 'raw_data'$" % variant):
        HOST(data, "m", spline, raw_data=data)
    with pytest.raises(TypeError, match="^%s\\(\\) got an unexpected keyword argument 'bc'$" % variant):
        HOST(data, "m", interpolator=spline, bc="m")
    with pytest.raises(TypeError, match=count_message("fuse_0call_prefilter_iq_device", 1)):
        # raw_data bound, boundary missing: 1 given
        IQ_DEVICE["_Nearest"](raw_data=data, interpolator=None, boundary_condition="m")
    assert (data == 1).all()


def type_message(expected, got):
    return "^" + re.escape("Argument 'interpolator' has incorrect type (expected %s.%s, got %s)"
                           % (INTERP_PATH, expected, got)) + "$"


@pytest.mark.parametrize("fn", [HOST, IQ_HOST, DEVICE, IQ_DEVICE],
                         ids=lambda f: f.__name__)
def test_variant_type_test(fn):
    # A variant taken by key refuses another of the seven classes ...
    data = np.ones((1, 1, 2, 6), np.complex64 if "iq" in fn.__name__ else np.float32)
    arg = data if "host" in fn.__name__ else FakeGPUArray(data)
    with pytest.raises(TypeError, match=type_message("_Bspline3", INTERP_PATH + "._Nearest")):
        fn["_Bspline3"](arg, "m", make("_Nearest"))
    with pytest.raises(TypeError, match=type_message("_Omoms3", "int")):
        fn["_Omoms3"](arg, "m", 7)
    assert (data == 1).all()


def test_variant_with_none_interpolator_filters_with_its_scheme():
    rng = np.random.default_rng(5)
    data = rng.standard_normal((1, 2, 1, 30)).astype(np.float32)
    for scheme in NAMES:
        by_none, by_object = data.copy(), data.copy()
        HOST[scheme](by_none, "c", None)
        HOST(by_object, "c", make(scheme))
        np.testing.assert_array_equal(by_none, by_object)
        if scheme in SPLINES:
            assert_close(by_none, reference(data, scheme, "c"))


BUFFER_ERRORS = [
    # (array, function, exception, message)
    (np.ones((2, 3, 4), np.float32), HOST, ValueError,
     r"^Buffer has wrong number of dimensions \(expected 4, got 3\)$"),
    (np.ones((1, 2, 3, 4), np.float64), HOST, ValueError,
     r"^Buffer dtype mismatch, expected 'float' but got 'double'$"),
    (np.ones((1, 2, 3, 4), np.complex64), HOST, ValueError,
     r"^Buffer dtype mismatch, expected 'float' but got 'complex float'$"),
    (np.ones((1, 2, 3, 4), np.float32), IQ_HOST, ValueError,
     r"^Buffer dtype mismatch, expected 'float complex' but got 'float'$"),
    (np.ones((1, 2, 3, 4), ">f4"), HOST, ValueError,
     r"^Big-endian buffer not supported on little-endian compiler$"),
    (np.ones((1, 2, 3, 4), np.float16), HOST, ValueError,
     r"^Unexpected format string character: 'e'$"),
    (np.asfortranarray(np.ones((2, 2, 3, 4), np.float32)), HOST, ValueError, "contiguous"),
    (np.ones((2, 2, 3, 8), np.float32)[..., ::2], HOST, ValueError, "contiguous"),
    ([[[[1.0]]]], HOST, TypeError, None),
]


@pytest.mark.parametrize("array,fn,exc,match", BUFFER_ERRORS,
                         ids=["3-D", "float64", "complex64 for rf", "float32 for iq", "big-endian",
                              "float16", "column-major", "strided", "list"])
def test_buffer_errors_come_first(array, fn, exc, match):
    # Raised before the interpolator's type test and the boundary conversion.
    before = np.array(array).copy()
    with pytest.raises(exc, match=match):
        fn["_Bspline3"](array, "", make("_Nearest"))
    np.testing.assert_array_equal(np.array(array), before)


def test_read_only_buffer_is_refused():
    data = np.ones((1, 1, 2, 8), np.float32)
    data.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        HOST(data, "m", make("_Bspline3"))
    assert (data == 1).all()


def test_size_one_axes_need_no_stride():
    base = np.ones((3, 8), np.float32)
    data = base[:, None, None, :][:1]  # extents (1, 1, 1, 8), odd outer strides
    HOST(data, "m", make("_Bspline3"))
    np.testing.assert_allclose(base[0], 1, rtol=1e-6)
    assert (base[1:] == 1).all()


@pytest.mark.parametrize("fn", [HOST, IQ_HOST], ids=["rf", "iq"])
@pytest.mark.parametrize("shape,axis", [((2, 0, 4, 0), 3), ((0, 3, 4, 5), 0),
                                        ((2, 3, 0, 5), 2), (None, 3)])
def test_empty_axis(fn, shape, axis):
    dtype = np.complex64 if fn is IQ_HOST else np.float32
    data = None if shape is None else np.zeros(shape, dtype)
    for scheme in ("_Nearest", "_Omoms3"):
        with pytest.raises(IndexError, match=r"^Out of bounds on buffer access \(axis %d\)$" % axis):
            fn(data, "m", make(scheme))
    # The boundary is converted before element 0 is taken.
    with pytest.raises(IndexError, match="index out of range"):
        fn(data, "", make("_Nearest"))


# --- GPU functions ----------------------------------------------------------

class Shape:
    """A GPU array object with a given `shape` and `ptr`."""

    def __init__(self, shape, ptr=0):
        self.shape, self.ptr = shape, ptr


GPU_ARGUMENT_ERRORS = [
    # (object, exception, message); none of them reaches the library
    (Shape((2, 3, 4)), IndexError, "tuple index out of range"),
    (Shape([2, 3]), IndexError, "list index out of range"),
    (Shape((2, 3, 4, 8), ptr=-1), OverflowError, "^can't convert negative value to size_t$"),
    (Shape((2, 3, 4, 8), ptr=2 ** 64), OverflowError, None),
    (Shape((2 ** 16, 2 ** 15, 1, 8)), OverflowError, "^value too large to convert to int$"),
    (Shape((1, 1, 1, 2 ** 31)), OverflowError, "^value too large to convert to int$"),
    (Shape((1, 1, 1, "8")), TypeError, "an integer is required"),
    (Shape((2, 3, 4, 8), ptr=None), TypeError, "an integer is required"),
    (object(), AttributeError, "shape"),
    (type("NoPtr", (), {"shape": (1, 1, 1, 8)})(), AttributeError, "ptr"),
]


@pytest.mark.parametrize("fn", [DEVICE, IQ_DEVICE], ids=["rf", "iq"])
@pytest.mark.parametrize("obj,exc,match", GPU_ARGUMENT_ERRORS,
                         ids=["3 extents", "2 extents as list", "negative ptr", "ptr 2^64",
                              "channels 2^31", "samples 2^31", "str extent", "ptr None",
                              "no shape", "no ptr"])
def test_gpu_argument_errors(fn, obj, exc, match):
    # All of them come before the boundary conversion (an empty boundary).
    with pytest.raises(exc, match=match):
        fn(obj, "", make("_Bspline3"))


def test_gpu_extents_are_multiplied_before_conversion():
    # Entries beyond 32 bits are no overflow while their product fits; this
    # block is empty, so it is then refused like an empty host block.
    obj = Shape((2 ** 40, 0, 1, 8))
    with pytest.raises(IndexError, match=r"^Out of bounds on buffer access \(axis 1\)$"):
        DEVICE(obj, "m", make("_Nearest"))


@pytest.mark.gpu
@pytest.mark.parametrize("scheme", NAMES)
def test_gpu_filter_matches_host(scheme):
    rng = np.random.default_rng(11)
    rf = rng.standard_normal((2, 2, 3, 24)).astype(np.float32)
    iq = (rng.standard_normal(rf.shape) + 1j * rng.standard_normal(rf.shape)).astype(np.complex64)
    for fn_gpu, fn_host, data in [(DEVICE, HOST, rf), (IQ_DEVICE, IQ_HOST, iq)]:
        expected = fn_host(data.copy(), "z", make(scheme))
        gpu = FakeGPUArray(device_copy(data))
        assert fn_gpu(gpu, "z", make(scheme)) is gpu
        np.testing.assert_allclose(gpu.get(), expected, rtol=1e-5, atol=1e-6)


@pytest.mark.gpu
def test_gpu_filters_only_the_first_four_extents():
    data = np.ones((4, 10), np.float32)
    data[:, 5] = 2
    before = data.copy()
    gpu = FakeGPUArray(device_copy(data))
    gpu.shape = (1, 1, 1, 10, 99)  # one channel of 10 samples; the fifth entry is ignored
    assert DEVICE(gpu, "m", make("_Bspline3")) is gpu
    data = gpu.get()  # the filtering may still be queued
    np.testing.assert_allclose(data[0], reference(before[0], "_Bspline3", "m"), rtol=0, atol=1e-5)
    np.testing.assert_array_equal(data[1:], before[1:])


def test_gpu_refused_launch():
    data = np.ones(8, np.float32)
    obj = Shape((65536, 1, 1, 8), FakeGPUArray(data).ptr)
    for fn in (DEVICE, IQ_DEVICE):
        for scheme in PASS_THROUGH:
            assert fn(obj, "m", make(scheme)) is obj
        with pytest.raises(RuntimeError, match="^CUDA error with code=%s" % (
                r"9\(cudaErrorInvalidConfiguration\)\n" if BACKEND == "emulated" else "")):
            fn(obj, "m", make("_Bspline4"))
    assert (data == 1).all()
    # The module goes on working after the library's exception.
    if BACKEND == "emulated":
        gpu = FakeGPUArray(device_copy(np.ones((1, 1, 1, 4), np.float32)))
        assert DEVICE(gpu, "m", make("_Bspline4")) is gpu


@pytest.mark.parametrize("shape, exc, message", [
    ((0, 3, 4, 8), IndexError, r"^Out of bounds on buffer access \(axis 0\)$"),
    ((2, 3, 4, 0), IndexError, r"^Out of bounds on buffer access \(axis 3\)$"),
    ((-1, 1, 1, 8), ValueError, r"^raw_data has shape \(-1, 1, 1, 8\), an extent is negative$"),
    ((-1, -1, 1, 8), ValueError, "an extent is negative"),
], ids=["no channel", "no sample", "negative", "two negatives"])
def test_gpu_empty_or_negative_blocks_are_refused(shape, exc, message):
    # Every scheme refuses them, as the host functions refuse an empty axis
    # for every scheme; nothing is queued.
    obj = Shape(shape, FakeGPUArray(np.ones(8, np.float32)).ptr)
    for fn in (DEVICE, IQ_DEVICE):
        for scheme in NAMES:
            with pytest.raises(exc, match=message):
                fn(obj, "m", make(scheme))


@pytest.mark.gpu
@pytest.mark.parametrize("fn,dtype,expected", [(DEVICE, np.complex64, "float32"),
                                               (IQ_DEVICE, np.float32, "complex64")], ids=["rf", "iq"])
def test_gpu_array_of_another_dtype_is_refused(fn, dtype, expected):
    # the library would read and write the buffer as the other element type
    data = np.ones((1, 1, 2, 8), dtype)
    with pytest.raises(TypeError, match=re.escape("raw_data has dtype %s, expected %s"
                                                  % (np.dtype(dtype), expected))):
        fn(FakeGPUArray(data), "m", make("_Bspline3"))
    assert (data == 1).all()
