"""Argument conventions of `vanta` beyond the buffer checks: integer
conversions of values read from GPU array objects, the returned image, the
translation of library exceptions, and the frame count limit."""
import re

import numpy as np
import pytest

from gpuarray_helper import FakeGPUArray, device_copy
from echon.core.ext.imaging.das import vanta
from echon.core.ext.imaging.functors import delays, windows
from echon.core.ext.imaging.interpolator import interpolator

f32 = np.float32
NE, NS = 2, 8
T = np.arange(NS) / 1e6
GEOMETRY = ([0.0, 0.0, 0.0, 3e-4, 0.0, 0.0], T, np.zeros(2, f32), np.zeros(1, f32),
            np.linspace(1e-3, 2e-3, 3).astype(f32))
LAW = delays._PlaneWave2D(0.0, 1540.0)


def functors():
    return dict(dummy=LAW, delay=np.array([LAW], dtype=object),
                interp=interpolator._Linear(T), window=windows._Boxcar(1.0))


class Object:
    """A GPU array object with given `shape` and `ptr`."""

    def __init__(self, shape, ptr):
        self.shape, self.ptr = shape, ptr


class IntReturns:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class MyInt(int):
    pass


NOT_INT = "an integer is required"
CONVERSIONS = [
    # (frames entry of shape, ptr of raw_data_gpu, exception, message)
    ("1", None, TypeError, NOT_INT),
    (None, "0", TypeError, NOT_INT),
    (IntReturns("1"), None, TypeError, "__int__ returned non-int (type str)"),
    (2 ** 64, None, OverflowError, None),
    (-2 ** 31 - 1, None, OverflowError, "value too large to convert to int"),
    (None, -1, OverflowError, "can't convert negative value to size_t"),
    (None, 2 ** 64, OverflowError, None),
]


@pytest.mark.gpu
@pytest.mark.parametrize("frames,ptr,exc,message", CONVERSIONS)
def test_integer_conversions(frames, ptr, exc, message):
    raw = FakeGPUArray(device_copy(np.zeros((1, 1, NE, NS), f32)))
    image = FakeGPUArray(device_copy(np.zeros((1, 1, 2, 3), f32)))
    given = Object((raw.shape[0] if frames is None else frames,) + raw.shape[1:],
                   raw.ptr if ptr is None else ptr)
    with pytest.raises(exc) as info:
        vanta._vanta_device(*GEOMETRY).call_reconstruct(given, rf_image_gpu=image, **functors())
    if message is not None:
        assert str(info.value) == message
    assert not image.array.any()


@pytest.mark.gpu
def test_int_subclass_from_int_conversion_is_accepted_with_a_warning():
    raw = FakeGPUArray(device_copy(np.ones((1, 1, NE, NS), f32)))
    image = FakeGPUArray(device_copy(np.zeros((1, 1, 2, 3), f32)))
    given = Object((IntReturns(MyInt(1)),) + raw.shape[1:], raw.ptr)
    with pytest.warns(DeprecationWarning, match=re.escape("__int__ returned non-int (type MyInt)")):
        out = vanta._vanta_device(*GEOMETRY).call_reconstruct(given, rf_image_gpu=image, **functors())
    assert out is image and image.array.any()


def test_result_is_a_view_that_keeps_the_image_alive():
    raw = np.ones((1, 1, NE, NS), f32)
    image = np.zeros((1, 1, 2, 3), f32)
    out = vanta._vanta_host(*GEOMETRY).call_reconstruct(raw, rf_image=image, **functors())
    assert out is not image and np.shares_memory(out, image)
    assert (out.shape, out.strides, out.dtype) == (image.shape, image.strides, image.dtype)
    expected = image.copy()
    del image
    np.testing.assert_array_equal(out, expected)
    assert expected.any()


def test_frame_count_beyond_32_bits():
    # No memory behind it: an empty axis, which the frame count is read before.
    raw = np.zeros((2 ** 31, 0, NE, NS), f32)
    with pytest.raises(OverflowError, match="value too large to convert to int"):
        vanta._vanta_host(*GEOMETRY).call_reconstruct(raw, rf_image=np.zeros((1, 1, 2, 3), f32),
                                                      **functors())


def launch_beyond_grid_limit():
    # 65536 columns exceed the grid limit of the kernel launch.
    bf = vanta._vanta_device([0.0, 0.0, 0.0], T, np.zeros(65536, f32), np.zeros(1, f32),
                             np.ones(1, f32))
    raw = FakeGPUArray(device_copy(np.ones((1, 1, 1, NS), f32)))
    image = FakeGPUArray(device_copy(np.zeros((1, 1, 65536, 1), f32)))
    with pytest.raises(RuntimeError) as info:
        bf.call_reconstruct(raw, rf_image_gpu=image, **functors())
    return str(info.value)


@pytest.mark.gpu
def test_cuda_error_becomes_runtime_error():
    first, second = launch_beyond_grid_limit().split("\n")
    assert re.fullmatch(r"CUDA error with code=\d+ ?\(cudaError\w+\)", first)
    assert second.startswith(" 'cudaLaunchKernel(")


@pytest.mark.gpu
def test_module_works_after_a_cuda_error():
    # The failed launch must not be reported again by the next call.
    launch_beyond_grid_limit()
    image = FakeGPUArray(device_copy(np.zeros((1, 1, 2, 3), f32)))
    vanta._vanta_device(*GEOMETRY).call_reconstruct(FakeGPUArray(device_copy(np.ones((1, 1, NE, NS), f32))),
                                                    rf_image_gpu=image, **functors())
    assert image.array.any()


@pytest.mark.gpu
def test_exhausted_gpu_memory_becomes_memory_error(monkeypatch):
    bf = vanta._vanta_device(*GEOMETRY)
    image = FakeGPUArray(device_copy(np.zeros((1, 1, 2, 3), f32)))
    raw = FakeGPUArray(device_copy(np.ones((1, 1, NE, NS), f32)))
    monkeypatch.setenv("LUMOX_STANDIN_MEMORY_LIMIT", "64")  # no room for the scratch buffers
    with pytest.raises(MemoryError):
        bf.call_reconstruct(raw, rf_image_gpu=image, **functors())
